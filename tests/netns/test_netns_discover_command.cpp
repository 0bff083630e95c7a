// The discover command (-D) over TCP/IP end to end: the flintor binary on
// the host side of the harness, simulated devices (packet protocol over TCP
// plus discovery responders) on the device side.
#include "NetnsTest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DiscoverTestUtil.h"
#include "TestSupport.h"
#include "devsim/DiscoveryResponder.h"

using discovertest::SimHub;
using devsim::DiscoveryIdentity;
using devsim::DiscoveryOptions;
using devsim::DiscoveryResponder;
using testsupport::ProcessResult;
using testsupport::RunFlintor;
using testsupport::TempDir;

namespace {

const std::string kBanner = "Flintor (Version: 2.11.5 Oct 13 2025)\n";
const std::string kIpHeader = "    Device    Module   Router  Model          Firmware Version (Build)   "
                              "[IP address]       Device Name\n";

class DiscoverTcp : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(netns::InHarness()); }
    void TearDown() override
    {
        responders.clear();
        hubs.clear();
        for (const std::string& a : added)
            netns::Ip({"-n", netns::DeviceNs(), "addr", "del", a + "/24", "dev", "d0"});
    }

    void addAddress(const std::string& address)
    {
        if (address == netns::DeviceAddr() ||
            std::find(added.begin(), added.end(), address) != added.end())
            return;
        std::string error;
        ASSERT_TRUE(netns::Ip({"-n", netns::DeviceNs(), "addr", "add", address + "/24", "dev", "d0"},
                              &error))
            << error;
        added.push_back(address);
    }

    /* A device on the device side at `address`: TCP on a port of the
     * system's choice, announced by its discovery responder. */
    SimHub& add(const std::string& address, uint32_t serial, uint8_t module, uint8_t model,
                uint32_t replyDelayMs = 0)
    {
        addAddress(address);
        hubs.push_back(std::make_unique<SimHub>(serial, module, model));
        SimHub& hub = *hubs.back();
        {
            netns::Enter inside(netns::DeviceNsPath());
            EXPECT_TRUE(inside.ok());
            std::string error;
            EXPECT_TRUE(hub.dev->listenTcp(address, 0, &error)) << error;
        }
        announce(address, serial, module, model, hub.dev->tcpPort(), replyDelayMs);
        return hub;
    }

    /* Only a discovery answer: nothing listens on the announced port. */
    void announce(const std::string& address, uint32_t serial, uint8_t module, uint8_t model,
                  uint16_t port, uint32_t replyDelayMs = 0)
    {
        addAddress(address);
        DiscoveryIdentity id;
        id.serialNumber = serial;
        id.moduleAddress = module;
        id.model = model;
        id.tcpPort = port;
        DiscoveryOptions options;
        options.address = address;
        auto responder = std::make_unique<DiscoveryResponder>(id, options);
        responder->setReplyDelayMs(replyDelayMs);
        netns::Enter inside(netns::DeviceNsPath());
        EXPECT_TRUE(inside.ok());
        std::string error;
        EXPECT_TRUE(responder->start(&error)) << error;
        responders.push_back(std::move(responder));
    }

    ProcessResult run(const std::vector<std::string>& args)
    {
        // An empty simulated USB bus keeps the USB side of the search
        // hermetic.
        ProcessResult r = RunFlintor(args, home.path(), {{"TESSAL_SIM_USB_DIR", usb.path()}}, 60000);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    TempDir home;
    TempDir usb;
    std::vector<std::unique_ptr<SimHub>> hubs;
    std::vector<std::unique_ptr<DiscoveryResponder>> responders;
    std::vector<std::string> added;
};

/* -t TCP: the title names TCPIP, the header and every row carry the IP
 * address; rows come in the order the answers came. */
TEST_F(DiscoverTcp, TableWithTheIpColumn)
{
    SimHub& a = add(netns::DeviceAddr(), 0x3C000001, 6, 17);
    a.firmware(2, 11, 5, 31337);
    a.name("Rack \x1b]0;pwned\x07 A");
    SimHub& b = add("10.9.0.3", 0x3C000002, 8, 19, 300);
    b.oldFirmware(3, 12);
    // Announced, but refuses the connection: its row shows the error, not
    // a device with version 0.0.0.
    announce("10.9.0.4", 0x3C000003, 0x0A, 21, 1, 600);
    SimHub& d = add("10.9.0.123", 0x3C000004, 0x0C, 27, 900);
    d.firmware(2, 12, 7, 4000000000u);
    d.name("0123456789012345678901234567890123");  // longer than the 32-byte buffer

    ProcessResult r = run({"-D", "-t", "TCP"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + "Searching for Tessal devices\nDiscovered Devices: (TCPIP)\n" +
                         kIpHeader +
                         "    3C000001  06       06      Gavrin         2.11.5 (     31337)        "
                         "[10.9.0.2]         Rack ?]0;pwned? A\n"
                         "    3C000002  08       08      Istrel         2.10.3 (        12)        "
                         "[10.9.0.3]         \n"
                         "    3C000003  [Error (25): Is someone else connected to this device?]\n"
                         // A name that does not fit fails the read, as on USB.
                         "    3C000004  [Error (1): Is someone else connected to this device?]\n");
    EXPECT_EQ(b.nameRequests(), 0u);
    EXPECT_EQ(d.nameRequests(), 1u);  // asked, but the name did not fit
}

TEST_F(DiscoverTcp, NoDeviceGivesTheEmptyTable)
{
    ProcessResult r = run({"-D", "-t", "TCPIP"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner +
                         "Searching for Tessal devices\nDiscovered Devices: (TCPIP)\n    No devices found.\n");
}

/* A router reached over TCP/IP: every record carries the router's IP
 * address. */
TEST_F(DiscoverTcp, RouterWalk)
{
    SimHub& router = add(netns::DeviceAddr(), 0x3C000010, 8, 20);
    router.behind(2, 0x3C000012, 18);
    router.firmware(2, 11, 3, 77, 2);
    router.behind(0x40, 0x3C000050, 19);
    router.oldFirmware(1, 78, 0x40);
    router.router().setSilent(0x42, true);

    ProcessResult r = run({"-D", "-r", "3C000010", "-t", "TCP"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + "Searching for Tessal Network devices connected to 3C000010\n"
                               "Discovered Devices: (TCPIP)\n" +
                         kIpHeader +
                         "    3C000012  02       08      Holmet         2.11.3 (        77)        "
                         "[10.9.0.2]         \n"
                         "    3C000050  40       08      Istrel         2.10.1 (        78)        "
                         "[10.9.0.2]         \n");
    EXPECT_EQ(router.router().probes(), discovertest::walkOrder(8));
    discovertest::expectRoutedWalk(router);
}

/* Without -t the router is looked for over USB first, then over TCP/IP. */
TEST_F(DiscoverTcp, RouterFoundOverTcpWithoutTransport)
{
    SimHub& router = add(netns::DeviceAddr(), 0x3C000020, 2, 20);
    router.behind(4, 0x3C000024, 21);
    router.firmware(2, 11, 0, 5, 4);
    add("10.9.0.3", 0x3C000021, 6, 17);  // another device answering discovery

    ProcessResult r = run({"-D", "-r", "3C000020", "-X", "0x100"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "NETWORK: Found device [3C000020] via link type [2]\n");
    EXPECT_EQ(r.out, kBanner + "Searching for Tessal Network devices connected to 3C000020\n"
                               "Discovered Devices: (Unknown)\n" +
                         kIpHeader +
                         "    3C000024  04       02      Kaspen         2.11.0 (         5)        "
                         "[10.9.0.2]         \n");
    EXPECT_EQ(router.router().probes(), discovertest::walkOrder(2));
}

}  // namespace
