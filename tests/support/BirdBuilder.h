/*
 * Builds BIRD firmware files for tests: magic, format word, and a zlib
 * stream of the payload (block count, typed objects, checksum).  Every part
 * can be overridden to make malformed files.
 */
#ifndef FLINTOR_TEST_BIRDBUILDER_H
#define FLINTOR_TEST_BIRDBUILDER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flintor_test {

using Bytes = std::vector<uint8_t>;

class BirdBuilder {
public:
    /* Typed objects (flags 0..7 go into the high 3 bits of the type byte). */
    BirdBuilder& loader(uint32_t address, const Bytes& image, uint8_t flags = 0);
    BirdBuilder& image(uint32_t address, const Bytes& image, uint8_t flags = 0);
    BirdBuilder& offsets(uint32_t serialNumberOffset, uint32_t descriptorOffset);
    /* 64-byte description: label, version, model number (8 hex digits) and
     * model name, each field blank-padded to 16 bytes. */
    BirdBuilder& description(const std::string& version, uint32_t modelNumber,
                             const std::string& modelName,
                             const std::string& label = "Test build");
    BirdBuilder& jumpAddress(uint32_t address);
    /* Any object: the type/flags byte and the data as given; `length`
     * overrides the length field (for objects that claim more than they hold). */
    BirdBuilder& raw(uint8_t typeFlags, const Bytes& data,
                     std::optional<uint32_t> length = std::nullopt);

    /* Overrides. */
    BirdBuilder& magic(const std::string& fourBytes);
    BirdBuilder& format(uint8_t high, uint8_t low);
    BirdBuilder& blockCount(uint32_t count);
    BirdBuilder& checksum(uint32_t value);
    /* Leaves the checksum out of the payload. */
    BirdBuilder& noChecksum();

    /* The inflated payload. */
    Bytes payload() const;
    /* The whole file: header + zlib stream of payload(). */
    Bytes build() const;
    /* Writes build() to a file; false on any error. */
    bool writeTo(const std::string& path) const;

    /* Helpers for hand-made files. */
    static Bytes compress(const Bytes& payload);
    static Bytes wrap(const Bytes& zlibStream, const std::string& magic = "bird",
                      uint8_t formatHigh = 1, uint8_t formatLow = 1);
    static void putBE32(Bytes& out, uint32_t value);

private:
    Bytes m_objects;
    uint32_t m_count = 0;
    std::string m_magic = "bird";
    uint8_t m_format[2] = {1, 1};
    std::optional<uint32_t> m_blockCount;
    std::optional<uint32_t> m_checksum;
    bool m_noChecksum = false;
};

/* Writes bytes to a file; false on any error. */
bool writeBytes(const std::string& path, const Bytes& bytes);

/* n pseudo-random bytes, the same for the same seed (test images that do not
 * compress too well). */
Bytes patternBytes(size_t n, uint8_t seed);

} // namespace flintor_test

#endif
