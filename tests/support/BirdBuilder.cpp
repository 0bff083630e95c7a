/*
 * Builds a test firmware file in three layers. Each object call appends a typed object to
 * m_objects and bumps m_count. payload() puts the block count in front of those bytes and a
 * checksum after them. build() deflates that with compress() and puts the magic and two format
 * bytes in front with wrap(). The override setters only store values that payload() and build()
 * read later, so their order does not matter, and each build() starts again from the current
 * state.
 */
#include "BirdBuilder.h"

#include <cstdio>
#include <zlib.h>

namespace flintor_test {

// Most significant byte first: 0x12345678 is written as 12 34 56 78.
void BirdBuilder::putBE32(Bytes& out, uint32_t value)
{
    out.push_back(uint8_t(value >> 24));
    out.push_back(uint8_t(value >> 16));
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

// Each object is one type byte, a 4-byte big-endian length and the data; the count grows even when
// `length` claims more bytes than the data holds.
BirdBuilder& BirdBuilder::raw(uint8_t typeFlags, const Bytes& data, std::optional<uint32_t> length)
{
    m_objects.push_back(typeFlags);
    putBE32(m_objects, length ? *length : uint32_t(data.size()));
    m_objects.insert(m_objects.end(), data.begin(), data.end());
    ++m_count;
    return *this;
}

BirdBuilder& BirdBuilder::loader(uint32_t address, const Bytes& image, uint8_t flags)
{
    Bytes d;
    putBE32(d, address);
    d.insert(d.end(), image.begin(), image.end());
    // The flags go into the top three bits: flags 1 makes type byte 0x20 here and 0x21 for
    // image(); flags above 7 lose their high bits in the uint8_t cast.
    return raw(uint8_t((flags << 5) | 0), d);
}

BirdBuilder& BirdBuilder::image(uint32_t address, const Bytes& image, uint8_t flags)
{
    Bytes d;
    putBE32(d, address);
    d.insert(d.end(), image.begin(), image.end());
    return raw(uint8_t((flags << 5) | 1), d);
}

BirdBuilder& BirdBuilder::offsets(uint32_t serialNumberOffset, uint32_t descriptorOffset)
{
    Bytes d;
    putBE32(d, serialNumberOffset);
    putBE32(d, descriptorOffset);
    return raw(2, d);
}

BirdBuilder& BirdBuilder::description(const std::string& version, uint32_t modelNumber,
                                      const std::string& modelName, const std::string& label)
{
    auto field = [](const std::string& s) {
        Bytes f(16, ' ');
        for (size_t i = 0; i < s.size() && i < 16; ++i)
            f[i] = uint8_t(s[i]);
        return f;
    };
    Bytes d;
    // The label comes before the version, although version is the first parameter; 16 + 16 + 8 + 8
    // + 16 bytes make the 64-byte record.
    for (const std::string& s : {label, version}) {
        Bytes f = field(s);
        d.insert(d.end(), f.begin(), f.end());
    }
    char hex[9];
    // Nine bytes hold eight digits and the terminator; model 19 is written as "00000013", followed
    // by eight blanks.
    snprintf(hex, sizeof hex, "%08X", modelNumber);
    d.insert(d.end(), hex, hex + 8);
    d.insert(d.end(), 8, ' ');
    Bytes f = field(modelName);
    d.insert(d.end(), f.begin(), f.end());
    return raw(4, d);
}

BirdBuilder& BirdBuilder::jumpAddress(uint32_t address)
{
    Bytes d;
    putBE32(d, address);
    return raw(5, d);
}

BirdBuilder& BirdBuilder::magic(const std::string& fourBytes)
{
    m_magic = fourBytes;
    return *this;
}

BirdBuilder& BirdBuilder::format(uint8_t high, uint8_t low)
{
    m_format[0] = high;
    m_format[1] = low;
    return *this;
}

BirdBuilder& BirdBuilder::blockCount(uint32_t count)
{
    m_blockCount = count;
    return *this;
}

BirdBuilder& BirdBuilder::checksum(uint32_t value)
{
    m_checksum = value;
    return *this;
}

BirdBuilder& BirdBuilder::noChecksum()
{
    m_noChecksum = true;
    return *this;
}

Bytes BirdBuilder::payload() const
{
    Bytes p;
    // An overridden block count replaces m_count, so the count can disagree with the objects that
    // follow.
    putBE32(p, m_blockCount ? *m_blockCount : m_count);
    p.insert(p.end(), m_objects.begin(), m_objects.end());
    if (!m_noChecksum) {
        // Nothing verifies the checksum; by default it is the CRC-32 of the
        // bytes before it.
        uint32_t sum = m_checksum ? *m_checksum : uint32_t(crc32(0L, p.data(), uInt(p.size())));
        putBE32(p, sum);
    }
    return p;
}

Bytes BirdBuilder::compress(const Bytes& payload)
{
    uLongf size = compressBound(uLong(payload.size()));
    Bytes out(size);
    // On failure the result is empty, and build() then gives only the six header bytes.
    if (::compress2(out.data(), &size, payload.data(), uLong(payload.size()), 9) != Z_OK)
        return Bytes();
    out.resize(size);
    return out;
}

Bytes BirdBuilder::wrap(const Bytes& zlibStream, const std::string& magic, uint8_t formatHigh,
                        uint8_t formatLow)
{
    Bytes out(magic.begin(), magic.end());
    out.push_back(formatHigh);
    out.push_back(formatLow);
    out.insert(out.end(), zlibStream.begin(), zlibStream.end());
    return out;
}

Bytes BirdBuilder::build() const
{
    return wrap(compress(payload()), m_magic, m_format[0], m_format[1]);
}

bool BirdBuilder::writeTo(const std::string& path) const
{
    return writeBytes(path, build());
}

bool writeBytes(const std::string& path, const Bytes& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    // An empty vector skips fwrite; fclose is still checked, so a failed flush also gives false.
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = (fclose(f) == 0) && ok;
    return ok;
}

Bytes patternBytes(size_t n, uint8_t seed)
{
    Bytes b(n);
    // The seed only scales the start value; each step is a linear congruential update whose top
    // byte is kept.
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        b[i] = uint8_t(x >> 24);
    }
    return b;
}

} // namespace flintor_test
