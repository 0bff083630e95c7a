/*
 * Object-layer pieces that need no device: stream keys and stream packet
 * decoding, the exported wildcard constant, the reply and chunk filters, the
 * worker ring.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <vector>

#include "LocklessQueue.h"
#include "Tessal.h"

using namespace Quenlor::Tessal;

namespace {

// Builds a packet for the given address with `length` set to the data size and `count` two more
// than that; the remaining data bytes stay zero.
aPacket pkt(uint8_t address, std::vector<uint8_t> data)
{
    aPacket p{};
    p.check = aPACKET_CHECK;
    p.address = address;
    p.length = (uint8_t)data.size();
    p.count = (uint8_t)(data.size() + 2);
    std::copy(data.begin(), data.end(), p.data);
    return p;
}

TEST(ApiStatic, StreamKeys)
{
    // The expected key 0x0702120301 puts the fifth argument (0x07) in bits 32–39, the first (0x02)
    // in 24–31, the second (0x12) in 16–23, the third (0x03) in 8–15 and the fourth (0x01) in 0–7.
    uint64_t k = Link::createStreamKey(0x02, 0x12, 0x03, 0x01, 0x07);
    EXPECT_EQ(k, 0x0702120301ull);
    EXPECT_EQ(Link::getStreamKeyElement(k, Link::STREAM_KEY_MODULE), 0x02);
    EXPECT_EQ(Link::getStreamKeyElement(k, Link::STREAM_KEY_COMMAND), 0x12);
    EXPECT_EQ(Link::getStreamKeyElement(k, Link::STREAM_KEY_OPTION), 0x03);
    EXPECT_EQ(Link::getStreamKeyElement(k, Link::STREAM_KEY_INDEX), 0x01);
    EXPECT_EQ(Link::getStreamKeyElement(k, Link::STREAM_KEY_SUBINDEX), 0x07);
    // A selector outside the five named ones yields 0 rather than some byte of the key.
    EXPECT_EQ(Link::getStreamKeyElement(k, (Link::STREAM_KEY)9), 0);
    uint32_t hi = 0, lo = 0;
    Link::getTimestampParts(0x0102030405060708ull, &hi, &lo);
    EXPECT_EQ(hi, 0x01020304u);
    EXPECT_EQ(lo, 0x05060708u);
    // Null output pointers must be accepted without writing through them.
    Link::getTimestampParts(1, nullptr, nullptr);
}

/* Takes its arguments by reference, as std::max does, and keeps the first
 * one's address: the constant must exist as an object, not only as a value
 * the compiler folds in. */
template <typename T>
__attribute__((noinline)) T largerByReference(const T& a, const T& b)
{
    // Storing the address through a volatile pointer forces the argument to be a real object, so a
    // constant that is only declared and never defined would fail to link here.
    const T* volatile kept = &a;
    return std::max(*kept, b);
}

TEST(ApiStatic, StreamWildcardIsAnExportedConstant)
{
    EXPECT_EQ(largerByReference(Link::STREAM_WILDCARD, (uint8_t)3), 0xFF);
    EXPECT_EQ(std::max(Link::STREAM_WILDCARD, (uint8_t)0), 0xFF);
    const uint8_t* volatile where = &Link::STREAM_WILDCARD;
    EXPECT_EQ(*where, 0xFF);

    /* The library itself exports it (not only this program's copy). */
    Dl_info info{};
    // dladdr on a function the library exports gives the path of the shared object it was loaded
    // from.
    ASSERT_NE(dladdr((void*)&aLink_GetStatus, &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    // RTLD_NOLOAD returns a handle only for an object already loaded, so this reopens the same
    // library instead of loading a second copy.
    void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    // The mangled name of Quenlor::Tessal::Link::STREAM_WILDCARD, looked up in the library rather
    // than in this program.
    const void* symbol = dlsym(library, "_ZN7Quenlor6Tessal4Link15STREAM_WILDCARDE");
    EXPECT_NE(symbol, nullptr);
    if (symbol != nullptr) {
        EXPECT_EQ(*(const uint8_t*)symbol, 0xFF);
    }
    dlclose(library);
}

TEST(ApiStatic, StreamPacketKinds)
{
    const std::vector<uint8_t> ts{1, 2, 3, 4, 5, 6, 7, 8};
    // Sample layout: 0x12, 3, 0x41, the kind byte, an optional subindex byte, an 8-byte big-endian
    // timestamp, the value bytes and a trailing 0. Kinds 5–7 are kinds 1–3 with the subindex byte.
    // A kind-1 sample is 4 + 8 + 1 + 1 = 14 bytes long.
    auto sample = [&](uint8_t kind, std::vector<uint8_t> value, bool sub) {
        std::vector<uint8_t> d{0x12, 3, 0x41, kind};
        if (sub)
            d.push_back(9);
        d.insert(d.end(), ts.begin(), ts.end());
        d.insert(d.end(), value.begin(), value.end());
        d.push_back(0);
        return pkt(2, d);
    };
    struct Case {
        aPacket p;
        Link::STREAM_PACKET kind;
        uint32_t value;
        uint8_t sub;
    } cases[] = {
        {sample(1, {0xAB}, false), Link::STREAM_PACKET_U8, 0xAB, 0},
        {sample(2, {0xAB, 0xCD}, false), Link::STREAM_PACKET_U16, 0xABCD, 0},
        {sample(3, {1, 2, 3, 4}, false), Link::STREAM_PACKET_U32, 0x01020304, 0},
        {sample(5, {0xAB}, true), Link::STREAM_PACKET_U8_SUBINDEX, 0xAB, 9},
        {sample(6, {0xAB, 0xCD}, true), Link::STREAM_PACKET_U16_SUBINDEX, 0xABCD, 9},
        {sample(7, {1, 2, 3, 4}, true), Link::STREAM_PACKET_U32_SUBINDEX, 0x01020304, 9},
    };
    for (auto& c : cases) {
        Link::STREAM_PACKET k;
        ASSERT_TRUE(Link::getStreamPacketType(&c.p, &k));
        EXPECT_EQ(k, c.kind);
        EXPECT_TRUE(Link::isStreamSample(&c.p));
        EXPECT_EQ(Link::isSubindexType(k), c.sub != 0);
        uint64_t t = 0;
        uint32_t v = 0;
        // The value 0xEE is a sentinel: kinds without a subindex must overwrite it with 0.
        uint8_t s = 0xEE;
        ASSERT_EQ(Link::getStreamSample(&c.p, &t, &v, &s), aErrNone);
        EXPECT_EQ(t, 0x0102030405060708ull);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(s, c.sub);
    }
    /* A kind-1 packet of length 15 is a stream packet but no sample. */
    aPacket longer = sample(1, {0xAB, 0}, false);
    EXPECT_TRUE(Link::isStreamPacket(&longer));
    EXPECT_FALSE(Link::isStreamSample(&longer));
    EXPECT_EQ(Link::getStreamSample(&longer, nullptr, nullptr, nullptr), aErrPacket);
    /* Status packets: last byte non-zero. */
    aPacket status = sample(2, {0, 0}, false);
    // Setting the trailing byte to a non-zero value turns the sample into a status packet, which
    // getStreamSample rejects with aErrSize instead of aErrPacket.
    status.data[status.length - 1] = 5;
    Link::STREAM_PACKET k;
    ASSERT_TRUE(Link::getStreamPacketType(&status, &k));
    EXPECT_EQ(k, Link::STREAM_PACKET_STATUS);
    EXPECT_EQ(Link::getStreamSample(&status, nullptr, nullptr, nullptr), aErrSize);
    /* Not stream packets at all. */
    aPacket notStream[] = {pkt(2, {0x0A, 3, 0x40, 1}), pkt(2, {95, 3, 0x40, 1, 0}),
                           pkt(2, {0x0A, 0x40, 0x40, 1, 0}), pkt(2, {0x0A, 3, 0x20, 1, 0}),
                           pkt(2, {0x0A, 3, 0x40, 0, 0})};
    // Each packet differs from an accepted shape in one place: it has only four bytes, its first
    // byte is 95, its second byte is 0x40, its third byte is 0x20 instead of 0x41, or its kind is
    // 0. The kind is reset to NONE even when the call returns false.
    for (auto& p : notStream) {
        EXPECT_FALSE(Link::getStreamPacketType(&p, &k));
        EXPECT_EQ(k, Link::STREAM_PACKET_NONE);
        EXPECT_EQ(Link::getStreamSample(&p, nullptr, nullptr, nullptr), aErrPacket);
    }
    EXPECT_FALSE(Link::isStreamPacket(nullptr));
}

TEST(ApiStatic, ReplyFilterDecodesByLength)
{
    struct Case {
        std::vector<uint8_t> data;
        uint8_t match;
        uint32_t type;
        uint32_t value;
    } cases[] = {
        {{3, 9, 0}, 1, ueiTypeVoid, 0x77},
        {{3, 9, 0, 0x12}, 1, ueiTypeByte, 0x12},
        {{3, 9, 0, 0x12, 0x34}, 1, ueiTypeShort, 0x1234},
        {{3, 9, 0, 1, 2, 3, 4}, 1, ueiTypeInt, 0x01020304},
        {{3, 9, 0, 1, 2, 3}, 1, 0xFF, 0x77},        /* matched, nothing decoded */
        {{3, 9, 0x80, 29}, 1, 0xFF, 29},            /* error reply */
        {{3, 9, 0x40, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, 0, 0xFF, 0x77},  /* stream sample */
        {{3, 0x49, 0, 1}, 0, 0xFF, 0x77},
        {{4, 9, 0, 1}, 0, 0xFF, 0x77},
        {{3, 9}, 0, 0xFF, 0x77},
    };
    // The packet address 6 must equal the module, and the first two data bytes must equal the
    // command and option. A payload after the third byte of 0, 1, 2 or 4 bytes decodes big-endian
    // as void, byte, short or int. The type 0xFF and value 0x77 are sentinels that show which
    // fields the filter wrote.
    for (auto& c : cases) {
        aPacket p = pkt(6, c.data);
        uei u;
        u.module = 6;
        u.command = 3;
        u.option = 9;
        u.specifier = 0;
        u.type = 0xFF;
        u.value.intVal = 0x77;
        EXPECT_EQ(Link::sUEIReplyFilter(&p, &u), c.match) << c.data.size();
        EXPECT_EQ(u.type, c.type);
        EXPECT_EQ(u.value.intVal, c.value);
    }
    aPacket other = pkt(8, {3, 9, 0, 1});
    uei u;
    u.module = 6;
    u.command = 3;
    u.option = 9;
    // Address 8 does not match module 6, so the packet is not taken even though its bytes match.
    EXPECT_EQ(Link::sUEIReplyFilter(&other, &u), 0);
}

TEST(ApiStatic, ChunkFilterSequencesModulo128)
{
    uint8_t buffer[100] = {0};
    uint32_t received = 0;
    uei c;
    c.module = 6;
    c.command = 0x30;
    c.option = 2;
    c.specifier = 1;
    c.value.bytePtr = buffer;
    c.byteCount = sizeof buffer;
    c.received = &received;
    // The last data byte of a chunk holds the sequence number in its low 7 bits and 0x80 when more
    // chunks follow. Here chunk 127 is expected.
    c.sequence = 127;
    aPacket tooShort = pkt(6, {0x30, 2, 1});
    EXPECT_EQ(EntityClass::sUEIBytesFilter(&tooShort, &c), 0);
    /* A chunk that is not the one expected ends the get with an error (its
     * bytes are not taken), noting that more of the reply follows. */
    aPacket wrong = pkt(6, {0x30, 2, 1, 0xAA, 0x80 | 126});
    // Chunk 126 arrives while 127 is expected. The filter still claims the packet, but it stores
    // aErrPacket in the value union over the buffer pointer and marks the sequence with 0x100.
    EXPECT_EQ(EntityClass::sUEIBytesFilter(&wrong, &c), 1);
    EXPECT_EQ(c.specifier, 1u | 0x80u);
    EXPECT_EQ(c.value.intVal, (uint32_t)aErrPacket);
    EXPECT_EQ(c.sequence, 127u | 0x100u);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(buffer[0], 0);
    // Restores the specifier and the pointer, because the error path overwrote both.
    c.specifier = 1;
    c.value.bytePtr = buffer;
    aPacket right = pkt(6, {0x30, 2, 1, 0xAA, 0xBB, 0x80 | 127});
    EXPECT_EQ(EntityClass::sUEIBytesFilter(&right, &c), 1);
    // The two payload bytes between the header and the sequence byte are appended at the received
    // offset, which goes from 0 to 2.
    EXPECT_EQ(received, 2u);
    EXPECT_EQ(buffer[1], 0xBB);
    EXPECT_EQ(c.sequence, 127u | 0x100u);
    /* The next chunk after 127 is 0. */
    c.sequence = 0;
    // A sequence byte of 0x00 is chunk 0 with no continuation, and its one byte lands at buffer[2]
    // after the two already received.
    aPacket wrapped = pkt(6, {0x30, 2, 1, 0xCC, 0x00});
    EXPECT_EQ(EntityClass::sUEIBytesFilter(&wrapped, &c), 1);
    EXPECT_EQ(buffer[2], 0xCC);
    EXPECT_EQ(EntityClass::getUEIBytesSequence(&right), 127);
    EXPECT_TRUE(EntityClass::getUEIBytesContinue(&right));
    EXPECT_FALSE(EntityClass::getUEIBytesContinue(nullptr));
}

TEST(ApiStatic, RingHoldsCapacityMinusOne)
{
    // A ring built with size 500 accepts only 499 pushes before refusing. Popping one element
    // frees room for exactly one more push.
    Quenlor::LocklessQueue_SPSC<int> ring(500);
    int pushed = 0;
    for (int i = 0; i < 500; i++)
        pushed += ring.push(int(i)) ? 1 : 0;
    EXPECT_EQ(pushed, 499);
    int v = -1;
    ASSERT_TRUE(ring.pop(v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(ring.push(500));
    int last = -1, n = 0;
    while (ring.pop(v)) {
        last = v;
        n++;
    }
    EXPECT_EQ(n, 499);
    EXPECT_EQ(last, 500);
    EXPECT_TRUE(ring.empty());
}

}  // namespace
