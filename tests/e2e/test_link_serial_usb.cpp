/*
 * Links over a pseudo-terminal (serial) and over the simulated USB backend,
 * against the device simulator.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "DeviceSim.h"
#include "LinkTestUtil.h"
#include "aLink.h"
#include "aTime.h"

using namespace linktest;
using devsim::Config;
using devsim::Device;
using devsim::Direction;
using devsim::Packet;

namespace {

std::vector<Packet> forceRoutesAndSyncs(const std::vector<Packet>& got)
{
    std::vector<Packet> v;
    for (auto& p : got)
        if (p.address == 0xAD || p.address == 0xAF)
            v.push_back(p);
    return v;
}

uint32_t destroyAll(uint32_t id)
{
    while (id != 0 && aLink_GetStatus(id) != kLinkStatusNoStream) {
        uint32_t x = id;
        if (aLink_Destroy(&x) != aErrNone)
            break;
    }
    return 0;
}

/* ---------------- serial over a pty ---------------- */

TEST(LinkSerial, WireStartEchoHeartbeatAndStop)
{
    Config cfg;
    cfg.serialNumber = 0x5E51A1;
    Device dev(cfg);
    std::string err;
    ASSERT_TRUE(dev.openPty(&err)) << err;
    uint32_t link = aLink_CreateSerial(cfg.serialNumber, dev.ptyPath().c_str(), 115200);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    ASSERT_TRUE(dev.waitForReceived(1, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(dev.received(), std::vector<Packet>({Packet(0xAF, {1})}));  /* no sync */

    EXPECT_TRUE(echo(link, 6, {1, 2, 3, 4}));
    dev.clearRecords();
    dev.sendHeartbeat(1);
    ASSERT_TRUE(dev.waitForReceived(1, 1000));
    EXPECT_EQ(dev.received()[0], Packet(6, {0, 3}));

    /* Same serial number: the same link, one more use. */
    uint32_t again = aLink_CreateSerial(cfg.serialNumber, dev.ptyPath().c_str(), 115200);
    EXPECT_EQ(again, link);
    ASSERT_EQ(aLink_Destroy(&again), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);

    uint32_t id = link;
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    ASSERT_TRUE(dev.waitFor(
        [](const std::vector<devsim::Record>& rs) {
            return !rs.empty() && rs.back().direction == Direction::FromHost &&
                   rs.back().packet == Packet(0xAF, {0});
        },
        1000));
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusNoStream);
}

TEST(LinkSerial, ResyncAfterGarbageOnTheLine)
{
    Config cfg;
    cfg.serialNumber = 0x5E51A2;
    cfg.moduleAddress = 4;
    Device dev(cfg);
    ASSERT_TRUE(dev.openPty());
    uint32_t link = aLink_CreateSerial(cfg.serialNumber, dev.ptyPath().c_str(), 230400);
    ASSERT_NE(link, 0u);
    dev.injectBytes({0x04, 0xFF, 0x13});
    EXPECT_TRUE(eventually([&] { return echo(link, 4, {9}, 200); }, 2000));
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    link = destroyAll(link);
}

TEST(LinkSerial, ResetReopensThePort)
{
    Config cfg;
    cfg.serialNumber = 0x5E51A3;
    Device dev(cfg);
    ASSERT_TRUE(dev.openPty());
    uint32_t link = aLink_CreateSerial(cfg.serialNumber, dev.ptyPath().c_str(), 9600);
    ASSERT_NE(link, 0u);
    ASSERT_EQ(aLink_Reset(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    EXPECT_TRUE(echo(link, 6, {1}));
    link = destroyAll(link);
}

TEST(LinkSerial, BadPortsAndRatesLeaveNoEntry)
{
    Device dev;
    ASSERT_TRUE(dev.openPty());
    const uint32_t serial = 0x5E51A4;
    struct Case {
        const char* port;
        uint32_t baud;
    } bad[] = {
        {dev.ptyPath().c_str(), 1200},          /* no such rate */
        {"/dev/../dev/null", 115200},           /* ".." refused */
        {"/dev/flintor-no-such-port", 115200},  /* missing port */
        {"ttyflintor-missing", 115200},         /* bare name under /dev */
    };
    std::string path = dev.ptyPath();
    for (auto& c : bad)
        EXPECT_EQ(aLink_CreateSerial(serial, c.port, c.baud), 0u) << c.port << " " << c.baud;
    /* Nothing left behind: a good call makes a fresh, working link. */
    uint32_t link = aLink_CreateSerial(serial, path.c_str(), 115200);
    ASSERT_NE(link, 0u);
    EXPECT_TRUE(echo(link, 6, {2}));
    link = destroyAll(link);
}

/* ---------------- USB through the simulated backend ---------------- */

struct LinkUsb : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/flintor-usb-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("TESSAL_SIM_USB_DIR", dir.c_str(), 1);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

TEST_F(LinkUsb, WireStartIsForceRouteThenSync)
{
    Config cfg;
    cfg.serialNumber = 0xC0FFEE01;
    Device dev(cfg);
    std::string err;
    ASSERT_TRUE(dev.attachUsb(dir, &err)) << err;
    uint32_t link = aLink_CreateUSB(cfg.serialNumber);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    /* (the link runs once the first sync packets are answered; the device
     * may not have taken the last ones yet) */
    ASSERT_TRUE(dev.waitForReceived(7, 2000));
    auto got = dev.received();
    ASSERT_GE(got.size(), 7u);
    EXPECT_EQ(got[0], Packet(0xAF, {1}));
    for (int i = 1; i <= 6; i++)
        EXPECT_EQ(got[i], Packet(0xAD, {})) << i;
    /* The sync answer never reaches the caller's queue. */
    EXPECT_EQ(aLink_GetPacket(link), nullptr);
    EXPECT_TRUE(echo(link, 6, {1, 2}));

    /* Heartbeat both ways. */
    dev.clearRecords();
    dev.sendHeartbeat(0);
    ASSERT_TRUE(dev.waitForReceived(1, 1000));
    EXPECT_EQ(dev.received()[0], Packet(6, {0, 2}));

    /* A serial link with the same serial number shares the USB link; a TCP
     * link keyed by the same 32-bit value does not. */
    uint32_t serial = aLink_CreateSerial(cfg.serialNumber, "/dev/flintor-missing", 115200);
    EXPECT_EQ(serial, link);
    aLink_Destroy(&serial);

    uint32_t id = link;
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    ASSERT_TRUE(dev.waitFor(
        [](const std::vector<devsim::Record>& rs) {
            return !rs.empty() && rs.back().packet == Packet(0xAF, {0});
        },
        2000));
}

TEST_F(LinkUsb, DeviceThatNeverSyncsFailsWithinBound)
{
    Config cfg;
    cfg.serialNumber = 0xC0FFEE02;
    Device dev(cfg);
    ASSERT_TRUE(dev.attachUsb(dir));
    dev.setSilent(true);
    uint32_t t0 = aTime_GetMSTicks();
    EXPECT_EQ(aLink_CreateUSB(cfg.serialNumber), 0u);
    uint32_t took = aTime_GetMSTicks() - t0;
    EXPECT_GE(took, 1900u);
    EXPECT_LT(took, 6000u);
    /* Sync packets went out in rounds of six, at most one round per 100 ms. */
    auto got = forceRoutesAndSyncs(dev.received());
    size_t syncs = 0;
    for (auto& p : got)
        syncs += p.address == 0xAD;
    EXPECT_GE(syncs, 6u);
    EXPECT_LE(syncs, 6u * (took / 100 + 2));
    /* No entry stays behind: the next try with a live device works. */
    dev.setSilent(false);
    uint32_t link = aLink_CreateUSB(cfg.serialNumber);
    EXPECT_NE(link, 0u);
    link = destroyAll(link);
}

TEST_F(LinkUsb, MissingDeviceIsNotFound)
{
    EXPECT_EQ(aLink_CreateUSB(0xC0FFEE03), 0u);
}

TEST_F(LinkUsb, ResetAfterReplug)
{
    Config cfg;
    cfg.serialNumber = 0xC0FFEE04;
    Device dev(cfg);
    ASSERT_TRUE(dev.attachUsb(dir));
    uint32_t link = aLink_CreateUSB(cfg.serialNumber);
    ASSERT_NE(link, 0u);
    dev.detachUsb();
    EXPECT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusIOError; }, 3000));
    ASSERT_TRUE(dev.attachUsb(dir));
    ASSERT_EQ(aLink_Reset(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    EXPECT_TRUE(echo(link, 6, {4}));
    link = destroyAll(link);
}

}  // namespace
