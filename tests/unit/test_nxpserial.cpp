/*
 * The NXP ISP client against the boot-loader stand-in, in process: helpers,
 * argument checks that send nothing, checksum groups, return codes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "IspSim.h"
#include "NXPSerial.h"
#include "aStream.h"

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
        SCOPED_TRACE(resends);
        /* The boot-loader's replies are awaited 100 ms: a busy machine can
         * hold the simulator's thread back longer than that.  Such a run
         * (no reply, where the resends are not what ended the write) says
         * nothing about resends and is run again, at most three times. */
        for (int run = 1;; ++run) {
            ispsim::IspConfig config;
            for (int k = 1; k <= resends; ++k)
                config.resendOnChecksum.push_back(k);
            ispsim::IspSim sim(config);
            ASSERT_TRUE(sim.start());
            NXPSerial isp;
            ASSERT_EQ(isp.Open(sim.ptyPath().c_str(), 115200), aErrNone);
            const aErr synced = isp.Synchronize();
            if (synced != aErrNone && run < 3)
                continue;
            ASSERT_EQ(synced, aErrNone) << isp.failure;
            std::vector<uint8_t> data(400, 0x5A);
            const aErr err = isp.Write(NXPSerial::kRamBuffer, 400, data.data());
            const bool exhausted = isp.failure.find("answered RESEND 3 times") != std::string::npos;
            if (err != aErrNone && !exhausted && run < 3)
                continue;
            EXPECT_EQ(err, resends == 3 ? aErrTimeout : aErrNone) << isp.failure;
            EXPECT_EQ(exhausted, resends == 3) << isp.failure;
            EXPECT_EQ(sim.resends(), resends);
            break;
        }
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

namespace {

/* A line over a fixed text: each read takes the next byte; a '|' is a
 * quiet line (that read times out); at the end the port is gone. */
struct ScriptedLine {
    std::string text;
    size_t at = 0;

    static aErr get(uint8_t* byte, void* ref)
    {
        ScriptedLine* line = static_cast<ScriptedLine*>(ref);
        if (line->at >= line->text.size())
            return aErrIO;
        char c = line->text[line->at++];
        if (c == '|')
            return aErrTimeout;
        *byte = (uint8_t)c;
        return aErrNone;
    }
    static aErr put(const uint8_t*, void*) { return aErrNone; }
    static aErr write(const uint8_t*, uint32_t, void*) { return aErrNone; }
    static aErr del(void*) { return aErrNone; }
};

/* What the client says about a failure names the command and what came
 * back (echo off: the replies are the lines alone). */
TEST(NXPSerialAttached, FailuresSayWhatCameBack)
{
    const uint8_t data[48] = {1, 2, 3};
    struct Case {
        const char* name;
        std::string line;
        aErr (*operation)(NXPSerial&, const uint8_t*);
        aErr result;
        std::string why;
    } cases[] = {
        {"sync: silence", "", [](NXPSerial& isp, const uint8_t*) { return isp.Synchronize(); },
         aErrIO, "NXP ISP synchronisation \"?\" got no reply"},
        {"sync: something else", "Synchr|", [](NXPSerial& isp, const uint8_t*) { return isp.Synchronize(); },
         aErrTimeout, "NXP ISP synchronisation \"?\" got \"Synchr\""},
        {"unlock: no reply", "|", [](NXPSerial& isp, const uint8_t*) { return isp.Unlock(); },
         aErrTimeout, "NXP ISP command \"U 23130\" got no reply"},
        {"unlock: cut short", "1|", [](NXPSerial& isp, const uint8_t*) { return isp.Unlock(); },
         aErrTimeout, "NXP ISP command \"U 23130\" got an incomplete reply \"1\""},
        {"copy: code 25", "25\r\n", [](NXPSerial& isp, const uint8_t*) { return isp.Copy(0, 0x10001000u, 256); },
         aErrParam, "NXP ISP command \"C 0 268439552 256\" failed with code 25 (Unknown error)"},
        {"write: odd answer to the checksum", "0\r\nOKAY\r\n",
         [](NXPSerial& isp, const uint8_t* d) { return isp.Write(0x10001000u, 48, d); }, aErrIO,
         "NXP ISP command \"W 268439552 48\": the checksum of its data was answered \"OKAY\""},
        {"write: no answer to the checksum", "0\r\n|",
         [](NXPSerial& isp, const uint8_t* d) { return isp.Write(0x10001000u, 48, d); }, aErrTimeout,
         "NXP ISP command \"W 268439552 48\": no answer to the checksum of its data"},
        {"serial number: cut short", "0\r\n1\r\n2\r\n|",
         [](NXPSerial& isp, const uint8_t*) { return isp.ReadSerialNumber(); }, aErrTimeout,
         "NXP ISP command \"N\" gave 2 of the 4 serial number words"},
        {"serial number: too big", "0\r\n1\r\n4294967296\r\n",
         [](NXPSerial& isp, const uint8_t*) { return isp.ReadSerialNumber(); }, aErrParse,
         "NXP ISP command \"N\" gave serial number word 2 of 4 as \"4294967296\", not a 32-bit number"},
        {"serial number: whole", "0\r\n1\r\n2\r\n3\r\n4294967295\r\n",
         [](NXPSerial& isp, const uint8_t*) { return isp.ReadSerialNumber(); }, aErrNone, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLine line{c.line};
        NXPSerial isp;
        isp.Attach(aStream_Create(ScriptedLine::get, ScriptedLine::put, ScriptedLine::write,
                                  ScriptedLine::del, &line),
                   115200);
        isp.echo = 0;
        EXPECT_EQ(c.operation(isp, data), c.result);
        EXPECT_EQ(isp.failure, c.why);
    }
}

}  // namespace
