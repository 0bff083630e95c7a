/*
 * Packet log ring and the logger thread.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "aLogger.h"
#include "aPacketLog.h"

namespace {

std::vector<uint8_t> bytes(uint32_t n, uint8_t first)
{
    // Fills n bytes counting up from first and wrapping past 255, so each record's contents are
    // easy to compare.
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; i++)
        v[i] = (uint8_t)(first + i);
    return v;
}

TEST(PacketLog, RingOf16TakesLength13OnlyWhenEmpty)
{
    // In a 16-byte ring a 14-byte record never fits, and a 13-byte one fits only when the ring
    // holds nothing else.
    aPacketLogRecord* log = aPacketLog_Create(16);
    ASSERT_NE(log, nullptr);
    auto d = bytes(14, 1);
    EXPECT_EQ(aPacketLog_Put(log, 1, 14, d.data()), aErrOverrun);
    EXPECT_EQ(aPacketLog_Put(log, 1, 13, d.data()), aErrNone);
    /* A second record of 13 drops the first to make room. */
    EXPECT_EQ(aPacketLog_Put(log, 2, 13, d.data()), aErrNone);
    // The second put dropped the first record, so only tag 2 remains; len goes in as the room in
    // out and comes back as the record's length.
    uint32_t tag = 0, len = 64;
    uint8_t out[64];
    ASSERT_EQ(aPacketLog_Get(log, &tag, &len, out), aErrNone);
    EXPECT_EQ(tag, 2u);
    EXPECT_EQ(len, 13u);
    EXPECT_EQ(0, memcmp(out, d.data(), 13));
    // len is reset because Get overwrote it with 13.
    len = 64;
    EXPECT_EQ(aPacketLog_Get(log, &tag, &len, out), aErrNotFound);
    EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
    EXPECT_EQ(log, nullptr);
    // Destroy on a log pointer that is already null is accepted.
    EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
}

TEST(PacketLog, FourthRecordDropsTheFirstAndWrapsByteByByte)
{
    aPacketLogRecord* log = aPacketLog_Create(32);
    ASSERT_NE(log, nullptr);
    // Four 8-byte records with tags 1 to 4 and contents starting at 0, 10, 20 and 30; the fourth
    // needs the room of the first, and its bytes wrap past the end of the ring.
    for (uint8_t i = 0; i < 4; i++) {
        auto d = bytes(8, (uint8_t)(i * 10));
        ASSERT_EQ(aPacketLog_Put(log, (uint8_t)(i + 1), 8, d.data()), aErrNone);
    }
    // Records 2 to 4 come back whole and in order.
    for (uint8_t i = 1; i < 4; i++) {
        uint32_t tag = 0, len = 8;
        uint8_t out[8];
        ASSERT_EQ(aPacketLog_Get(log, &tag, &len, out), aErrNone);
        EXPECT_EQ(tag, (uint32_t)i + 1);
        auto want = bytes(8, (uint8_t)(i * 10));
        EXPECT_EQ(0, memcmp(out, want.data(), 8)) << (int)i;
    }
    aPacketLog_Destroy(&log);
}

TEST(PacketLog, GetWithTooLittleRoomKeepsTheRecord)
{
    aPacketLogRecord* log = aPacketLog_Create(64);
    auto d = bytes(8, 0x40);
    ASSERT_EQ(aPacketLog_Put(log, 3, 8, d.data()), aErrNone);
    uint32_t tag = 0, len = 4;
    uint8_t out[8];
    // With room for 4 bytes and a record of 8, Get fails with aErrOverrun, reports the needed
    // length and the tag, and keeps the record, so a second call with enough room gets it.
    EXPECT_EQ(aPacketLog_Get(log, &tag, &len, out), aErrOverrun);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(tag, 3u);
    len = 8;
    EXPECT_EQ(aPacketLog_Get(log, &tag, &len, out), aErrNone);
    EXPECT_EQ(0, memcmp(out, d.data(), 8));
    aPacketLog_Destroy(&log);
}

TEST(PacketLog, ZeroSizeAndOverlongRecordsRefused)
{
    EXPECT_EQ(aPacketLog_Create(0), nullptr);
    aPacketLogRecord* log = aPacketLog_Create(4096);
    auto d = bytes(300, 0);
    // 256 bytes is refused and 255 accepted; an empty record with no data pointer is also
    // accepted.
    EXPECT_EQ(aPacketLog_Put(log, 1, 256, d.data()), aErrOverrun);
    EXPECT_EQ(aPacketLog_Put(log, 1, 255, d.data()), aErrNone);
    EXPECT_EQ(aPacketLog_Put(log, 1, 0, nullptr), aErrNone);
    aPacketLog_Destroy(&log);
}

using testsupport::TempDir;

std::string slurp(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Counter {
    std::atomic<int> calls{0};
};

// Writes a line only on its first three calls and sleeps 2 ms on every call, so later calls add
// nothing and the file ends with exactly three new lines.
void countingProc(aFileRecord* file, void* ref)
{
    Counter* c = (Counter*)ref;
    int n = ++c->calls;
    if (n <= 3)
        aFile_Printf(file, "line %d\n", n);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(Logger, AppendsAndStopsCleanly)
{
    TempDir dir;
    std::string file = dir.path() + "/log.txt";
    {
        std::ofstream f(file);
        // The file exists before the logger opens it; the final check shows the logger appends
        // rather than truncates.
        f << "old\n";
    }
    Counter c;
    aLoggerRecord* logger = aLogger_Create(&c, countingProc, file.c_str());
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);  /* never enabled */
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    EXPECT_EQ(aLogger_Enable(logger), aErrNone);   /* already running */
    // Waits up to 2 s for five calls, more than the three that write, so the logger keeps calling
    // after the last line.
    for (int i = 0; i < 400 && c.calls.load() < 5; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(c.calls.load(), 5);
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);
    // The count must not move in the next 20 ms, so Disable has stopped the calls before it
    // returns.
    int after = c.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(c.calls.load(), after);
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
    EXPECT_EQ(slurp(file), "old\nline 1\nline 2\nline 3\n");
}

TEST(Logger, BadNamesAndRecords)
{
    Counter c;
    // Creation fails for a null name, a name longer than PATH_MAX, and a path whose directory does
    // not exist.
    EXPECT_EQ(aLogger_Create(&c, countingProc, nullptr), nullptr);
    std::string longName = "/tmp/" + std::string(PATH_MAX, 'x');
    EXPECT_EQ(aLogger_Create(&c, countingProc, longName.c_str()), nullptr);
    EXPECT_EQ(aLogger_Create(&c, countingProc, "/nonexistent-dir/x/log.txt"), nullptr);
    EXPECT_EQ(aLogger_Enable(nullptr), aErrParam);
    EXPECT_EQ(aLogger_Disable(nullptr), aErrParam);
    aLoggerRecord* none = nullptr;
    // Destroying through a pointer that is already null is accepted.
    EXPECT_EQ(aLogger_Destroy(&none), aErrNone);
}

}  // namespace
