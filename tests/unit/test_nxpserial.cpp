/*
 * The NXP ISP client against the boot-loader stand-in, in process: helpers,
 * argument checks that send nothing, checksum groups, return codes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "IspSim.h"
#include "NXPSerial.h"

namespace {

TEST(NXPSerialHelpers, SectorsAndCopyLengths)
{
    const std::pair<uint32_t, uint32_t> sectors[] = {
        {0x0, 0}, {0xFFF, 0}, {0x1000, 1}, {0xFFFF, 15}, {0x10000, 16}, {0x17FFF, 16},
        {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFFu, 30}};
    for (const auto& c : sectors)
        EXPECT_EQ(NXPSerial::SectorOf(c.first), c.second) << std::hex << c.first;
    const std::pair<uint32_t, uint32_t> copies[] = {
        {1, 256}, {256, 256}, {257, 512}, {512, 512}, {513, 1024}, {1025, 4096}, {4096, 4096}, {5000, 5000}};
    for (const auto& c : copies)
        EXPECT_EQ(NXPSerial::CopyLength(c.first), c.second) << c.first;
}

TEST(NXPSerialHelpers, UUEncodedLines)
{
    uint8_t data[45];
    for (int i = 0; i < 45; ++i)
        data[i] = (uint8_t)(i * 5);
    char line[80];
    EXPECT_EQ(NXPSerial::UUEncodeLine(line, data, 45), 45);
    EXPECT_EQ(strlen(line), 61u);
    EXPECT_EQ(line[0], 'M');  /* 45 + 0x20 */
    const uint8_t zeros[3] = {0, 0, 0};
    EXPECT_EQ(NXPSerial::UUEncodeLine(line, zeros, 3), 3);
    EXPECT_STREQ(line, "#````");
    const uint8_t abc[3] = {'C', 'a', 't'};
    NXPSerial::UUEncodeLine(line, abc, 3);
    EXPECT_STREQ(line, "#0V%T");
}

TEST(NXPSerialHelpers, ReturnCodesAreWholeNumbers)
{
    struct Case {
        const char* reply;
        bool echo;
        bool ok;
        long code;
    } cases[] = {
        {"0\r\n", false, true, 0},   {"10\r\n", true, true, 10},   {"10\r\n", false, true, 10},
        {"P 0 29\r0\r\n", true, true, 0}, {"P 0 29\r19\r\n", true, true, 19},
        {"\r\n", false, false, 0},   {"0x\r\n", false, false, 0},  {"OK\r\n", true, false, 0},
    };
    for (const Case& c : cases) {
        long code = -1;
        EXPECT_EQ(NXPSerial::ParseReturnCode(c.reply, c.echo, &code), c.ok) << c.reply;
        if (c.ok) {
            EXPECT_EQ(code, c.code) << c.reply;
        }
    }
    EXPECT_STREQ(NXPSerial::ErrorText("1\r\n"), "INVALID_COMMAND");
    EXPECT_STREQ(NXPSerial::ErrorText("25\r\n"), "Unknown error");
    EXPECT_STREQ(NXPSerial::ErrorText("10\r\n"), "COMPARE_ERROR");
}

class NXPSerialSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
    }
    void open()
    {
        ASSERT_EQ(isp.Open(sim.ptyPath().c_str(), 115200), aErrNone);
        ASSERT_EQ(isp.Synchronize(), aErrNone);
    }
    ispsim::IspSim sim;
    NXPSerial isp;
};

TEST_F(NXPSerialSim, RatesAreChosenFromTheTable)
{
    const std::pair<uint32_t, uint32_t> rates[] = {{0, 2400}, {1, 2400}, {2400, 2400}, {2401, 4800},
                                                   {100000, 115200}, {230400, 230400}};
    for (const auto& r : rates) {
        ASSERT_EQ(isp.Open(sim.ptyPath().c_str(), r.first), aErrNone);
        EXPECT_EQ(isp.baud, r.second) << r.first;
    }
    EXPECT_EQ(isp.Open(sim.ptyPath().c_str(), 230401), aErrRange);
    EXPECT_EQ(sim.bytesReceived(), 0u);
}

TEST_F(NXPSerialSim, ArgumentChecksSendNothing)
{
    open();
    const uint64_t before = sim.bytesReceived();
    uint8_t data[8] = {};
    EXPECT_EQ(isp.Write(NXPSerial::kRamBuffer, 0, data), aErrParam);
    EXPECT_EQ(isp.Write(NXPSerial::kRamBuffer, 6, data), aErrParam);
    EXPECT_EQ(isp.Copy(0x10080, NXPSerial::kRamBuffer, 256), aErrParam);
    EXPECT_EQ(isp.Copy(0x10000, NXPSerial::kRamBuffer, 300), aErrParam);
    EXPECT_EQ(isp.Prepare(3, 2), aErrParam);
    EXPECT_EQ(isp.Erase(3, 2), aErrParam);
    EXPECT_EQ(sim.bytesReceived(), before);
}

TEST_F(NXPSerialSim, ChecksumEveryTwentyLinesAndResendsBounded)
{
    open();
    std::vector<uint8_t> data(908);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t)(i * 13);
    EXPECT_EQ(isp.Write(NXPSerial::kRamBuffer, 900, data.data()), aErrNone);
    EXPECT_EQ(sim.checksums(), 1);
    EXPECT_EQ(isp.Write(NXPSerial::kRamBuffer, 908, data.data()), aErrNone);
    EXPECT_EQ(sim.checksums(), 3);
    /* With echo off as during a recovery. */
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    EXPECT_EQ(isp.echo, 0);
    EXPECT_EQ(isp.Write(NXPSerial::kRamBuffer, 908, data.data()), aErrNone);
    EXPECT_EQ(sim.checksums(), 5);
    EXPECT_EQ(sim.resends(), 0);
}

TEST(NXPSerialResend, ThirdResendFailsTheWrite)
{
    for (int resends : {2, 3}) {
        ispsim::IspConfig config;
        for (int k = 1; k <= resends; ++k)
            config.resendOnChecksum.push_back(k);
        ispsim::IspSim sim(config);
        ASSERT_TRUE(sim.start());
        NXPSerial isp;
        ASSERT_EQ(isp.Open(sim.ptyPath().c_str(), 115200), aErrNone);
        ASSERT_EQ(isp.Synchronize(), aErrNone);
        std::vector<uint8_t> data(400, 0x5A);
        EXPECT_EQ(isp.Write(NXPSerial::kRamBuffer, 400, data.data()),
                  resends == 3 ? aErrTimeout : aErrNone);
        EXPECT_EQ(sim.resends(), resends);
    }
}

TEST(NXPSerialSilent, EveryWaitEndsOnItsDeadline)
{
    ispsim::IspConfig config;
    config.silent = true;
    ispsim::IspSim sim(config);
    ASSERT_TRUE(sim.start());
    NXPSerial isp;
    ASSERT_EQ(isp.Open(sim.ptyPath().c_str(), 115200), aErrNone);
    EXPECT_NE(isp.Synchronize(), aErrNone);
    EXPECT_NE(isp.ReadSerialNumber(), aErrNone);
    EXPECT_NE(isp.Unlock(), aErrNone);
    std::vector<uint8_t> data(256, 1);
    EXPECT_NE(isp.Write(NXPSerial::kRamBuffer, 256, data.data()), aErrNone);
}

}  // namespace
