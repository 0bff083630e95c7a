/*
 * Unit tests for the UEI helpers: big-endian reads of 2- and 4-byte numbers, in-place conversion
 * of a word buffer, the continue flag and sequence number carried in a chunk's last byte, and
 * classifying a packet as system, link, stream or UEI payload. Each test builds an aPacket with
 * makePacket, changes the field it wants to vary, and checks the helpers' answers, including on
 * null, empty and corrupt packets.
 */
#include "aUEI.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Packets are filled in directly (not through the packet functions) so these
// tests depend on the UEI helpers alone.
aPacket makePacket(uint8_t address, const std::vector<uint8_t>& data)
{
    aPacket packet;
    // Zeroing the whole packet first makes every byte past the payload predictable.
    memset(&packet, 0, sizeof(packet));
    packet.check = aPACKET_CHECK;
    packet.address = address;
    packet.length = (uint8_t)data.size();
    // count is set to the payload length plus two, e.g. 3 for a one-byte payload.
    packet.count = (uint8_t)(data.size() + 2);
    if (!data.empty())
        memcpy(packet.data, data.data(), data.size());
    return packet;
}

std::vector<uint8_t> chunk(size_t length, uint8_t sequenceByte)
{
    // The filler is 0x5A and the last byte carries the value under test; a length of 0 gives an
    // empty payload.
    std::vector<uint8_t> data(length, 0x5A);
    if (length > 0)
        data[length - 1] = sequenceByte;
    return data;
}

TEST(UEIBytes, NumbersAreBigEndian)
{
    const uint8_t word[] = {0x12, 0x34, 0x56, 0x78};
    // The first byte is the most significant, so these bytes give 0x12345678 on any host.
    EXPECT_EQ(aUEI_RetrieveInt(word), 0x12345678u);
    const uint8_t high[] = {0xFF, 0x00, 0x00, 0x01};
    EXPECT_EQ(aUEI_RetrieveInt(high), 0xFF000001u);
    const uint8_t shortBytes[] = {0xFF, 0x01};
    EXPECT_EQ(aUEI_RetrieveShort(shortBytes), 0xFF01);
    const uint8_t shortLow[] = {0x00, 0x80};
    EXPECT_EQ(aUEI_RetrieveShort(shortLow), 0x0080);
}

TEST(UEIBytes, ModifyIntBufferConvertsEachWordInPlace)
{
    // One spare byte in front so the words are not 4-byte aligned.
    uint8_t raw[1 + 12] = {0xEE, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00,
                           0x01, 0xFF, 0xFF, 0xFF, 0xFE};
    // Starting one byte in makes the words unaligned; raw[0] is checked afterwards to show that
    // nothing before the buffer is written.
    uint8_t* buffer = raw + 1;
    aUEI_ModifyIntBuffer(buffer, 3);
    const uint32_t expected[] = {0x12345678u, 0x00000001u, 0xFFFFFFFEu};
    for (int i = 0; i < 3; i++) {
        uint32_t value;
        // memcpy reads each native word without an unaligned pointer cast; after conversion it
        // must equal the big-endian value of the original bytes.
        memcpy(&value, buffer + 4 * i, sizeof(value));
        EXPECT_EQ(value, expected[i]) << i;
    }
    EXPECT_EQ(raw[0], 0xEE);
}

TEST(UEIBytes, ModifyIntBufferTouchesOnlyCountWords)
{
    uint8_t buffer[8] = {0x00, 0x00, 0x01, 0x02, 0xAA, 0xBB, 0xCC, 0xDD};
    const uint8_t untouched[8] = {0x00, 0x00, 0x01, 0x02, 0xAA, 0xBB, 0xCC, 0xDD};
    // A count of 0 leaves the buffer unchanged, and a count of 1 converts only the first four
    // bytes.
    aUEI_ModifyIntBuffer(buffer, 0);
    EXPECT_EQ(memcmp(buffer, untouched, sizeof(buffer)), 0);
    aUEI_ModifyIntBuffer(buffer, 1);
    uint32_t first;
    memcpy(&first, buffer, sizeof(first));
    EXPECT_EQ(first, 0x00000102u);
    EXPECT_EQ(memcmp(buffer + 4, untouched + 4, 4), 0);
    // A null buffer with a nonzero count is tolerated.
    aUEI_ModifyIntBuffer(nullptr, 4); // nothing to convert, no crash
}

TEST(UEIBytes, ChunkSequenceByte)
{
    struct Case {
        size_t length;
        uint8_t last;
        uint8_t cont;
        uint8_t sequence;
        bool full;
    };
    // From these cases, the top bit of the last payload byte is the continue flag and its low
    // seven bits are the sequence, e.g. 0x85 gives 1 and 5; lengths 27 and 28 count as full and 26
    // or fewer do not.
    const Case cases[] = {
        {28, 0x85, 1, 5, true},
        {27, 0x05, 0, 5, true},
        {28, 0xFF, 1, 127, true},
        {26, 0x80, 1, 0, false},
        {1, 0x7F, 0, 127, false},
        {3, 0x00, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << " last 0x" << std::hex << (int)c.last);
        aPacket packet = makePacket(0x06, chunk(c.length, c.last));
        EXPECT_EQ(aUEI_getBytesContinue(&packet), c.cont);
        EXPECT_EQ(aUEI_getBytesSequence(&packet), c.sequence);
        EXPECT_EQ(aUEI_getBytesFullPacket(&packet), c.full);
    }
}

TEST(UEIBytes, EmptyOrMissingPacketHasNoSequence)
{
    // With no payload there is no last byte, so all three helpers give 0 or false, as they do for
    // null.
    aPacket empty = makePacket(0x06, {});
    EXPECT_EQ(aUEI_getBytesContinue(&empty), 0);
    EXPECT_EQ(aUEI_getBytesSequence(&empty), 0);
    EXPECT_FALSE(aUEI_getBytesFullPacket(&empty));

    EXPECT_EQ(aUEI_getBytesContinue(nullptr), 0);
    EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
    EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
}

TEST(UEIBytes, CorruptLengthIsNotReadPastThePacket)
{
    aPacket packet = makePacket(0x06, chunk(28, 0x83));
    // A length beyond the data area makes the helpers answer 0 and false instead of reading past
    // the packet.
    packet.length = 200; // more than a packet can hold
    EXPECT_EQ(aUEI_getBytesContinue(&packet), 0);
    EXPECT_EQ(aUEI_getBytesSequence(&packet), 0);
    EXPECT_FALSE(aUEI_getBytesFullPacket(&packet));
}

TEST(UEIBytes, SystemCommandsAreNotUEIPayloads)
{
    const uint8_t system[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    // Every command value from 0 to 255 is tried as the first payload byte; only the listed ones
    // count as not a UEI payload, and for these packets isUEIPayload is the exact opposite.
    for (int command = 0; command <= 255; command++) {
        bool isSystem = false;
        for (uint8_t s : system)
            isSystem = isSystem || s == command;
        aPacket packet = makePacket(0x06, {(uint8_t)command, 0x01, 0x00});
        EXPECT_EQ(aUEI_isNotUEIPayload(&packet), isSystem) << command;
        EXPECT_EQ(aUEI_isUEIPayload(&packet), !isSystem) << command;
    }
}

TEST(UEIBytes, LinkPacketsAreNotUEIPayloads)
{
    aPacket forceRouteOff = makePacket(aPACKET_ADDR_FORCEROUTE, {0});
    aPacket forceRouteOn = makePacket(aPACKET_ADDR_FORCEROUTE, {1});
    aPacket empty = makePacket(aPACKET_ADDR_SYNC, {});
    // Packets sent to the force-route or sync address are not UEI payloads, whatever their data.
    for (const aPacket* packet : {&forceRouteOff, &forceRouteOn, &empty}) {
        EXPECT_TRUE(aUEI_isNotUEIPayload(packet));
        EXPECT_FALSE(aUEI_isUEIPayload(packet));
    }
    // On null the two answers are not opposites of each other's meaning: null is not reported as a
    // non-UEI payload, yet is reported as a UEI payload.
    EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
    EXPECT_TRUE(aUEI_isUEIPayload(nullptr));
}

TEST(UEIBytes, StreamPacketRecognition)
{
    struct Case {
        std::vector<uint8_t> data;
        bool stream;
    };
    // From these cases a stream packet needs at least five bytes, a first byte that is not a
    // system command, data[1] below 64, and bit 6 (0x40) of data[2] set.
    const Case cases[] = {
        {{0x0A, 0x03, 0x40, 0x11, 0x22}, true},
        {{0x0A, 0x3F, 0x5F, 0x11, 0x22, 0x33, 0x44}, true},
        {{0x0A, 0x03, 0x40, 0x11}, false},       // length 4
        {{95, 0x03, 0x40, 0x11, 0x22}, false},   // upgrade command: a system command
        {{0x0A, 0x40, 0x40, 0x11, 0x22}, false}, // option byte 64
        {{0x0A, 0xC3, 0x40, 0x11, 0x22}, false}, // option byte above 64
        {{0x0A, 0x03, 0x20, 0x11, 0x22}, false}, // bit 6 of data[2] clear
        {{0x0A, 0x03, 0xBF, 0x11, 0x22}, false}, // every bit but 6
        {{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.data.size());
        aPacket packet = makePacket(0x06, c.data);
        EXPECT_EQ(aUEI_isStreamPacket(&packet), c.stream);
    }
    EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

TEST(UEIBytes, CheckWordIsNotExamined)
{
    aPacket packet = makePacket(0x06, {0x0A, 0x03, 0x40, 0x11, 0x85});
    // With the check field zeroed the helpers still answer as usual, so they do not look at it.
    packet.check = 0;
    EXPECT_TRUE(aUEI_isStreamPacket(&packet));
    EXPECT_EQ(aUEI_getBytesSequence(&packet), 5);
    EXPECT_EQ(aUEI_getBytesContinue(&packet), 1);
}

} // namespace
