/*
 * FlintorEntity in-process against the device simulator over TCP: the
 * bounds that keep a misbehaving device from holding the update forever,
 * and the replies the protocol checks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "DeviceSim.h"
#include "FlintorEntity.h"
#include "LinkTestUtil.h"
#include "Tessal.h"
#include "UeiStore.h"
#include "UpgradeSim.h"

using namespace Quenlor::Tessal;
using devsim::UpgradeSim;
using Step = devsim::UpgradeSim::Step;
using Fault = devsim::UpgradeSim::Fault;

namespace {

struct UpgradeEntity : ::testing::Test {
    std::unique_ptr<devsim::Device> dev;
    std::unique_ptr<devsim::UeiStore> uei;
    std::unique_ptr<UpgradeSim> sim;
    std::unique_ptr<Module> module;
    FlintorEntity entity;

    void start(const char* ip)
    {
        dev = std::make_unique<devsim::Device>();
        uei = std::make_unique<devsim::UeiStore>(*dev);
        sim = std::make_unique<UpgradeSim>(*dev);
        std::string err;
        ASSERT_TRUE(dev->listenTcp(ip, 0, &err)) << err;
        module = std::make_unique<Module>(6, (uint8_t)0);
        NimboConfig c;
        c.enabled = 0;
        c.fallback = 0;
        ASSERT_EQ(module->setConfig(c), aErrNone);
        linkSpec s;
        memset(&s, 0, sizeof s);
        s.type = linkTypeTCPIP;
        s.transport = dev->tcpAddress();
        s.transport2 = dev->tcpPort();
        ASSERT_EQ(module->connectFromSpec(s), aErrNone);
        entity.init(module.get(), 0, true, false);
    }
    void TearDown() override
    {
        if (module)
            module->disconnect();
        module.reset();
        sim.reset();
        uei.reset();
        if (dev)
            dev->stop();
    }
    int sent(uint8_t option)
    {
        int n = 0;
        for (const auto& p : dev->received())
            n += p.data.size() >= 2 && p.data[0] == 0x5F && p.data[1] == option;
        return n;
    }
    static double secondsSince(std::chrono::steady_clock::time_point t)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }
};

TEST_F(UpgradeEntity, PrepareRepliesAndTheirCodes)
{
    start("127.0.0.50");
    const uint8_t object[] = {0x08, 0x00, 0x40, 0x00, 1, 2, 3};
    struct Row {
        Fault fault;
        aErr expected;
        uint16_t blockSize;
    } rows[] = {
        {Fault::None, aErrNone, 256},
        {Fault::ErrorStatus, aErrInvalidOption, 0},
        {Fault::BlockSizeZero, aErrInvalidOption, 0},  /* no progress could be made */
        {Fault::ShortReply, aErrPacket, 0},
        {Fault::NoReply, aErrTimeout, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE((int)row.fault);
        sim->setFault(Step::Prepare, row.fault, 1);
        uint16_t bs = 0;
        EXPECT_EQ(entity.TransferPrepare(object, sizeof object, 0x20, &bs), row.expected);
        EXPECT_EQ(bs, row.blockSize);
    }
    /* the flags byte and the address go out as given */
    auto p = sim->prepares();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back().flags, 0x20);
    EXPECT_EQ(p.back().address, 0x08004000u);
    /* a late PREPARE reply is not taken for the next one's */
    sim->setFault(Step::Prepare, Fault::ErrorStatus, 1);
    dev->setReplyDelay(1200);
    uint16_t bs = 0;
    EXPECT_EQ(entity.TransferPrepare(object, sizeof object, 0, &bs), aErrTimeout);
    dev->setReplyDelay(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  /* the late error reply arrives */
    EXPECT_EQ(entity.TransferPrepare(object, sizeof object, 0, &bs), aErrNone);
    EXPECT_EQ(bs, 256);
}

TEST_F(UpgradeEntity, ChunkWithWrongCountsIsResentAtMostFiveTimes)
{
    start("127.0.0.51");
    std::vector<uint8_t> block(60, 7);
    uint32_t count = 0;
    /* four wrong counts, then right: the block goes through */
    sim->setFault(Step::Data, Fault::WrongCount, 4);
    EXPECT_EQ(entity.blockTransfer(block.data(), (uint32_t)block.size(), &count), aErrNone);
    EXPECT_EQ(count, 3u);  /* 26 + 26 + 8 */
    EXPECT_EQ(sent(1), 4 + 3);
    /* always wrong: the first chunk is sent 1 + 5 times, then aErrPacket */
    dev->clearRecords();
    sim->setFault(Step::Data, Fault::WrongCount);
    count = 0;
    EXPECT_EQ(entity.blockTransfer(block.data(), (uint32_t)block.size(), &count), aErrPacket);
    EXPECT_EQ(sent(1), 1 + FlintorEntity::kMaxChunkResends);
    EXPECT_EQ(sent(4), 0);  /* no SUM after a failed transfer */
}

TEST_F(UpgradeEntity, RebootWaitIsBoundedWhenTheLinkStaysUp)
{
    start("127.0.0.52");
    sim->setRebootDrops(false);
    entity.rebootWaitMs = 1000;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(entity.loaderReboot(nullptr), aErrTimeout);
    double s = secondsSince(t0);
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 2.5);
    EXPECT_EQ(FlintorEntity::kRebootWaitMs, 30000u);
}

TEST_F(UpgradeEntity, FastRebootOverTcpCountsAsADrop)
{
    /* The device resets the connection and is back at once: the TCP stream
     * reconnects inside its next read, so the link may never look down. */
    start("127.0.0.53");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(entity.loaderReboot(nullptr), aErrNone);
    EXPECT_LT(secondsSince(t0), 5.0);
    EXPECT_EQ(sim->mode(), UpgradeSim::Mode::Rebooted);
}

TEST_F(UpgradeEntity, RebootThroughARouterWaitsOnePass)
{
    start("127.0.0.54");
    sim->setRebootDrops(false);
    entity.init(module.get(), 0, true, true);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(entity.loaderReboot(nullptr), aErrNone);
    EXPECT_LT(secondsSince(t0), 1.0);
}

TEST_F(UpgradeEntity, LoadWithoutReplyReconnectsOnceThenTimesOut)
{
    start("127.0.0.55");
    sim->setFault(Step::Load, Fault::NoReply);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(entity.loaderStart(), aErrTimeout);
    EXPECT_LT(secondsSince(t0), 4.0);
    EXPECT_EQ(dev->connectionsAccepted(), 2);  /* one reconnect */
    EXPECT_TRUE(module->isConnected());
}

TEST_F(UpgradeEntity, UeiDataAndPooledPacketsFollowTheDevice)
{
    start("127.0.0.56");
    EXPECT_NE(entity.CheckUEIDataSupport(), aErrNone);
    EXPECT_FALSE(entity.useUEIData);
    uei->define(0x5F, 10, devsim::ValueKind::Bytes);
    EXPECT_EQ(entity.CheckUEIDataSupport(), aErrNone);
    EXPECT_TRUE(entity.useUEIData);
    EXPECT_EQ(entity.checkProtocolVersion(), aErrNone);  /* bit 31 set by default */
    std::vector<uint8_t> block(1000);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = (uint8_t)(i * 31);
    uint32_t count = 0;
    EXPECT_EQ(entity.blockTransfer(block.data(), (uint32_t)block.size(), &count), aErrNone);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(sent(1), 0);
    EXPECT_EQ(sim->requests(Step::DataUei), 1);
    /* a wrong sum from the device is caught */
    sim->setFault(Step::Sum, Fault::WrongSum, 1);
    EXPECT_EQ(entity.blockTransfer(block.data(), (uint32_t)block.size(), &count), aErrInvalidOption);
}

}  // namespace
