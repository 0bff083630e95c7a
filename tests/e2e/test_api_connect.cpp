/*
 * Module and Link connection against the device simulator: TCP, simulated
 * USB, the module-address query, routers, module information and the debug
 * echo.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "ApiTestUtil.h"
#include "aTime.h"

using namespace Quenlor::Tessal;
using namespace apitest;
using devsim::Config;
using devsim::Packet;
using linktest::eventually;

namespace {

// True once the host has sent exactly Packet(0xAF, {0}) within ms milliseconds; the tests expect
// this packet when a disconnect tears the link down, and expect it absent while another Module
// still holds the link.
bool sawForceRouteZero(const devsim::Device& dev, int ms)
{
    return dev.waitFor(
        [](const std::vector<devsim::Record>& rs) {
            for (auto& r : rs)
                if (r.direction == devsim::Direction::FromHost && r.packet == Packet(0xAF, {0}))
                    return true;
            return false;
        },
        ms);
}

TEST(ApiConnect, NewModuleAndLinkAreDisconnected)
{
    Module m(6, 0);
    // A new Module and a new Link both report status 8, the same value seen after a disconnect.
    EXPECT_EQ(m.getStatus(), 8u);
    EXPECT_FALSE(m.isConnected());
    Link l;
    EXPECT_EQ(l.getStatus(), 8u);
    EXPECT_STREQ(l.getName(), "Link");
    // A serial number of 0 is refused before any connection is tried.
    EXPECT_EQ(m.connect(linkTypeTCPIP, 0), aErrParam);
    EXPECT_EQ(m.reconnect(), aErrConfiguration);  /* no stored link spec */
    linkSpec s;
    EXPECT_EQ(m.getLinkSpecifier(&s), aErrNotFound);
    uint32_t build = 1;
    EXPECT_EQ(m.getBuild(&build), aErrConnection);
    // A NULL out-pointer is checked before the connection, so it gives aErrParam rather than
    // aErrConnection.
    EXPECT_EQ(m.getBuild(nullptr), aErrParam);
    EXPECT_EQ(m.debug((const uint8_t*)"x", 1), aErrConnection);
    EXPECT_EQ(m.enablePacketLog("/tmp/never"), aErrConfiguration);
    EXPECT_EQ(m.disablePacketLog(), aErrConfiguration);
    /* Long names are cut at 1024 characters. */
    std::string longName(1500, 'n');
    Link named(longName.c_str());
    // A 1500-character name is kept as its first 1024 characters.
    EXPECT_EQ(strlen(named.getName()), 1024u);
}

TEST(ApiConnect, TcpConnectAsksForTheModuleAddress)
{
    Config cfg;
    // The simulator answers the module-address query with this value.
    cfg.moduleAddress = 10;
    SimDevice sim("127.0.9.1", cfg);
    Module m(4, 0);  /* built with a different address: the query corrects it */
    ASSERT_EQ(m.setConfig(offlineConfig()), aErrNone);
    ASSERT_EQ(m.connectFromSpec(sim.spec()), aErrNone);
    EXPECT_TRUE(m.isConnected());
    EXPECT_EQ(m.getStatus(), kLinkStatusRunning);
    EXPECT_EQ(m.getModuleAddress(), 10);
    auto got = requests(*sim.dev);
    ASSERT_GE(got.size(), 1u);
    // The first request on a fresh connection is the address query Packet(0xAD, {}), sent before
    // any other traffic.
    EXPECT_EQ(got[0], Packet(0xAD, {}));

    /* Connected: config and link spec are locked. */
    EXPECT_EQ(m.setConfig(offlineConfig()), aErrMode);
    // A second connect while connected is refused as busy, and reconnect works only from the
    // disconnected state.
    EXPECT_EQ(m.connectFromSpec(sim.spec()), aErrBusy);
    EXPECT_EQ(m.reconnect(), aErrConnection);
    linkSpec s;
    ASSERT_EQ(m.getLinkSpecifier(&s), aErrNone);
    // The stored link specifier records the simulator's TCP port in transport2.
    EXPECT_EQ(s.transport2, sim.dev->tcpPort());

    /* Link::getModuleAddress asks the same way. */
    uint8_t addr = 0;
    EXPECT_EQ(m.getLink()->getModuleAddress(&addr), aErrNone);
    EXPECT_EQ(addr, 10);

    /* Disconnect keeps the link specifier; reconnect uses it. */
    ASSERT_EQ(m.disconnect(), aErrNone);
    EXPECT_EQ(m.getStatus(), 8u);
    // Disconnecting the only holder tears the link down, which sends the packet sawForceRouteZero
    // waits for.
    EXPECT_TRUE(sawForceRouteZero(*sim.dev, 2000));
    ASSERT_EQ(m.reconnect(), aErrNone);
    EXPECT_TRUE(m.isConnected());
    EXPECT_EQ(m.debug((const uint8_t*)"ab", 2), aErrNone);
}

TEST(ApiConnect, ResetReportsWhatTheLinkTableAnswered)
{
    Link unconnected;
    EXPECT_EQ(unconnected.reset(), aErrConnection);

    auto sim = std::make_unique<SimDevice>("127.0.11.31");
    Module m(6, 0);
    ASSERT_EQ(m.setConfig(offlineConfig()), aErrNone);
    ASSERT_EQ(m.connectFromSpec(sim->spec()), aErrNone);
    EXPECT_EQ(m.getLink()->reset(), aErrNone);
    // Reset returns at once but the link comes back asynchronously, so the status is polled for up
    // to 3000 ms.
    EXPECT_TRUE(eventually([&] { return m.getStatus() == kLinkStatusRunning; }, 3000));

    /* The device is gone: the link cannot be made again, and reset says so. */
    sim.reset();
    EXPECT_NE(m.getLink()->reset(), aErrNone);
}

TEST(ApiConnect, SilentDeviceFailsTheAddressQueryButStaysConnected)
{
    SimDevice sim("127.0.9.2");
    // A silent device accepts the TCP connection but answers nothing.
    sim.dev->setSilent(true);
    Module m(6, 0);
    m.setConfig(offlineConfig());
    uint32_t t0 = aTime_GetMSTicks();
    // The address query fails with aErrNotReady, yet the connection itself stays up, as
    // isConnected shows below.
    EXPECT_EQ(m.connectFromSpec(sim.spec()), aErrNotReady);
    uint32_t took = aTime_GetMSTicks() - t0;
    // The whole wait over every try falls between 4 and 6 seconds; the request check below shows
    // exactly four queries were sent.
    EXPECT_GE(took, 4000u);
    EXPECT_LT(took, 6000u);
    EXPECT_TRUE(m.isConnected());
    auto got = requests(*sim.dev);
    EXPECT_EQ(got, std::vector<Packet>(4, Packet(0xAD, {})));
}

TEST(ApiConnect, NetworkingOffSkipsTheQuery)
{
    SimDevice sim("127.0.9.3");
    // With false as the second argument the connect sends no address query; the 50 ms sleep gives
    // any stray request time to reach the simulator before the check.
    Module m(6, false, 0);
    m.setConfig(offlineConfig());
    ASSERT_EQ(m.connectFromSpec(sim.spec()), aErrNone);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(requests(*sim.dev).empty());
}

TEST(ApiConnect, UnreachableAndRefusedConfigurations)
{
    Module m(6, 0);
    /* Default configuration: a local link server for a device that is not
     * there, and a Nimbo link spec without a server port, connect to nothing. */
    linkSpec usb;
    // Zeroing leaves transport and transport2 at 0 in every spec copied from this one.
    memset(&usb, 0, sizeof usb);
    usb.type = linkTypeUSB;
    usb.serialNumber = 0x1234;
    EXPECT_EQ(m.connectFromSpec(usb), aErrConnection);
    linkSpec nimbo = usb;
    nimbo.type = linkTypeNimbo;
    EXPECT_EQ(m.connectFromSpec(nimbo), aErrConnection);
    linkSpec odd = usb;
    // 9 is not one of the link types, so the spec is refused as aErrMode before any connection
    // attempt.
    odd.type = 9;
    EXPECT_EQ(m.connectFromSpec(odd), aErrMode);
    /* Nothing listens there. */
    linkSpec tcp = usb;
    tcp.type = linkTypeTCPIP;
    tcp.transport = linktest::ipv4("127.0.9.250");
    // Port 9 on an address no SimDevice serves: the TCP connect fails and the module stays at
    // status 8.
    tcp.transport2 = 9;
    EXPECT_EQ(m.connectFromSpec(tcp), aErrConnection);
    EXPECT_EQ(m.getStatus(), 8u);
    /* Without the server configuration, Nimbo is refused at once, without
     * a fallback. */
    NimboConfig off;
    off.enabled = 0;
    ASSERT_EQ(m.setConfig(off), aErrNone);
    // Both connectFromSpec and discoverAndConnect check the configuration first, so neither of
    // them tries to connect.
    EXPECT_EQ(m.connectFromSpec(nimbo), aErrConfiguration);
    EXPECT_EQ(m.discoverAndConnect(linkTypeNimbo, 5), aErrConfiguration);
}

TEST(ApiConnect, ModuleInformationAndEcho)
{
    SimDevice sim("127.0.9.4");
    Module m(6, 0);
    m.setConfig(offlineConfig());
    ASSERT_EQ(m.connectFromSpec(sim.spec()), aErrNone);
    // The store is filled after connecting and the records are cleared, so requests()[0] below is
    // the getBuild request.
    sim.store->setBuild(6, 0x01020304);
    sim.store->setClassQuantity(6, 18, 2);
    sim.store->setSubClassQuantity(6, 18, 1, 7);
    sim.store->setEntityGroup(6, 18, 1, 3);
    sim.dev->clearRecords();

    uint32_t build = 0;
    ASSERT_EQ(m.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 0x01020304u);
    EXPECT_EQ(requests(*sim.dev)[0], Packet(6, {0x49, 0xFF}));

    EXPECT_EQ(m.hasUEI(3, 9, 0, 0x40), aErrNone);
    // Option bytes 0x40 and 0x80 pass the local check; class 77 is then rejected by the device as
    // aErrInvalidOption.
    EXPECT_EQ(m.hasUEI(77, 9, 0, 0x80), aErrInvalidOption);
    for (uint8_t bad : {0xC0, 0x41, 0x01})
        EXPECT_EQ(m.hasUEI(3, 9, 0, bad), aErrParam) << (int)bad;
    uint8_t n = 99;
    EXPECT_EQ(m.classQuantity(18, &n), aErrNone);
    EXPECT_EQ(n, 2);
    // Class 3 was not set in the store here; the simulator answers 1 for it.
    EXPECT_EQ(m.classQuantity(3, &n), aErrNone);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(m.subClassQuantity(18, 1, &n), aErrNone);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(m.entityGroup(18, 1, &n), aErrNone);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(m.classQuantity(18, nullptr), aErrParam);

    /* Replies of the wrong size or echo. */
    struct Case {
        std::vector<uint8_t> prefix;
        Packet reply;
        std::function<aErr()> call;
        aErr want;
    } cases[] = {
        {{0x49, 0xFF}, Packet(6, {0x49, 0xFF, 1, 2, 3}), [&] { return m.getBuild(&build); }, aErrSize},
        {{0x49, 0xFF}, Packet(6, {0x49, 0xFF, 1, 2, 3, 4, 5}), [&] { return m.getBuild(&build); }, aErrSize},
        {{0x49, 4}, Packet(6, {0x49, 4, 19, 1}), [&] { return m.classQuantity(18, &n); }, aErrUnknown},
        {{0x49, 5}, Packet(6, {0x49, 5, 18, 2, 1}), [&] { return m.subClassQuantity(18, 1, &n); }, aErrUnknown},
        {{0x49, 6}, Packet(6, {0x49, 6, 18}), [&] { return m.entityGroup(18, 1, &n); }, aErrUnknown},
        {{0x49, 1}, Packet(6, {0x49, 1, 3, 9, 1, 0}), [&] { return m.hasUEI(3, 9, 0, 0); }, aErrUnknown},
        /* From another module: never taken. */
        {{0x49, 0xFF}, Packet(8, {0x49, 0xFF, 1, 2, 3, 4}), [&] { return m.getBuild(&build); }, aErrTimeout},
        {{0x17}, Packet(6, {0x17, 'a'}), [&] { return m.debug((const uint8_t*)"ab", 2); }, aErrIO},
        {{0x17}, Packet(6, {0x17, 'a', 'c'}), [&] { return m.debug((const uint8_t*)"ab", 2); }, aErrIO},
    };
    for (auto& c : cases) {
        // Overrides are cleared per case, so only that case's reply applies.
        sim.store->clearOverrides();
        sim.store->overrideReply(6, c.prefix, {c.reply}, 1);
        // The reply's data size goes into the failure message to tell cases apart.
        EXPECT_EQ(c.call(), c.want) << c.reply.data.size();
    }
    sim.store->clearOverrides();
    n = 55;
    // An empty reply list leaves the device silent for this request.
    sim.store->overrideReply(6, {0x49, 4}, {}, 1);
    EXPECT_EQ(m.classQuantity(18, &n), aErrTimeout);
    EXPECT_EQ(n, 0);  /* zeroed first */
    EXPECT_EQ(m.getBuild(&build), aErrNone);  /* the stray reply from 8 is not taken later either */
    EXPECT_EQ(build, 0x01020304u);
    std::vector<uint8_t> big(27, 7);
    // 27 bytes is the largest debug payload accepted; 28 is refused before sending.
    EXPECT_EQ(m.debug(big.data(), 27), aErrNone);
    std::vector<uint8_t> tooBig(28, 7);
    EXPECT_EQ(m.debug(tooBig.data(), 28), aErrParam);
}

TEST(ApiConnect, RouterSharesItsLink)
{
    SimDevice sim("127.0.9.5");
    // The simulator also serves module 8, with serial 0x8888 and model 19.
    sim.store->addModule(8, 0x8888, 19);
    auto router = std::make_unique<Module>(6, 0);
    router->setConfig(offlineConfig());
    ASSERT_EQ(router->connectFromSpec(sim.spec()), aErrNone);
    Module child(8, 0);
    ASSERT_EQ(child.connectThroughLinkModule(router.get()), aErrNone);
    EXPECT_EQ(child.getModuleAddress(), 8);
    // The child uses the router's link handle, and the simulator has accepted only one TCP
    // connection.
    EXPECT_EQ(child.getLink()->getLinkHandle(), router->getLink()->getLinkHandle());
    EXPECT_EQ(sim.dev->connectionsAccepted(), 1);
    /* Already running: nothing happens. */
    EXPECT_EQ(child.connectThroughLinkModule(router.get()), aErrNone);

    SystemClass sys;
    sys.init(&child, 0);
    uint32_t serial = 0;
    // A SystemClass on the child reaches module 8 through the shared link, hence serial 0x8888.
    ASSERT_EQ(sys.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x8888u);

    /* Releasing the router's Module keeps the shared link up. */
    router.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The link outlives the router's Module because the child still holds it, so no teardown
    // packet is seen.
    EXPECT_FALSE(sawForceRouteZero(*sim.dev, 10));
    EXPECT_TRUE(child.isConnected());
    uint8_t model = 0;
    ASSERT_EQ(sys.getModel(&model), aErrNone);
    EXPECT_EQ(model, 19);
    /* The networking query stays off for later connects of the child. */
    ASSERT_EQ(child.disconnect(), aErrNone);
    EXPECT_TRUE(sawForceRouteZero(*sim.dev, 2000));
    sim.dev->clearRecords();
    ASSERT_EQ(child.reconnect(), aErrNone);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // No request at all after reconnect: the address query is not sent, and the address stays 8.
    EXPECT_TRUE(requests(*sim.dev).empty());
    EXPECT_EQ(child.getModuleAddress(), 8);
}

TEST(ApiConnect, RouterWithoutLinkOrLinkSpec)
{
    Module router(6, 0), child(8, 0);
    // A router that never connected has no link spec (aErrNotFound); a NULL router and a
    // disconnected one both give aErrInitialization.
    EXPECT_EQ(child.connectThroughLinkModule(&router), aErrNotFound);
    EXPECT_EQ(child.connectThroughLinkModule(nullptr), aErrInitialization);
    SimDevice sim("127.0.9.6");
    router.setConfig(offlineConfig());
    ASSERT_EQ(router.connectFromSpec(sim.spec()), aErrNone);
    router.disconnect();
    EXPECT_EQ(child.connectThroughLinkModule(&router), aErrInitialization);
}

TEST(ApiConnect, CopiesShareOneConnectionTornDownOnce)
{
    SimDevice sim("127.0.9.7");
    auto a = std::make_unique<Module>(6, 0);
    a->setConfig(offlineConfig());
    ASSERT_EQ(a->connectFromSpec(sim.spec()), aErrNone);
    auto b = std::make_unique<Module>(*a);
    Module c(2, 0);
    c = *b;
    // Copy construction and assignment share one Link object rather than making new ones.
    EXPECT_EQ(b->getLink(), a->getLink());
    EXPECT_EQ(c.getLink(), a->getLink());
    Link l1 = *a->getLink();
    Link l2("other");
    l2 = l1;
    // A copied and then assigned Link carries the same underlying handle.
    EXPECT_EQ(l2.getLinkHandle(), a->getLink()->getLinkHandle());
    a.reset();
    b.reset();
    // With two of the three holders gone, the last copy still talks to the device and no teardown
    // packet has been sent.
    EXPECT_TRUE(c.isConnected());
    EXPECT_EQ(c.debug((const uint8_t*)"z", 1), aErrNone);
    EXPECT_FALSE(sawForceRouteZero(*sim.dev, 10));
}

// Each test gets a fresh temporary directory, exported as TESSAL_SIM_USB_DIR for the simulated USB
// backend and removed afterwards.
struct ApiUsb : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/flintor-apiusb-XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl holds the created path afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("TESSAL_SIM_USB_DIR", dir.c_str(), 1);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        // Removal runs through the shell; a non-zero exit status fails the test.
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

TEST_F(ApiUsb, ConnectBySerialNumberAndFirstOfModel)
{
#ifndef TESSAL_SIM_USB
    // Without the simulated backend the test is skipped rather than failed.
    GTEST_SKIP() << "simulated USB backend not built";
#endif
    Config cfg;
    cfg.serialNumber = 0xA51C0001;
    cfg.model = 17;
    cfg.moduleAddress = 12;
    devsim::Device dev(cfg);
    devsim::UeiStore store(dev);
    // attachUsb makes the simulated device appear as a USB device under dir.
    ASSERT_TRUE(dev.attachUsb(dir));

    Module m(6, 0);
    /* The default configuration serves the device and connects through
     * the server. */
    ASSERT_EQ(m.connect(linkTypeUSB, cfg.serialNumber), aErrNone);
    EXPECT_EQ(m.getModuleAddress(), 12);
    ASSERT_EQ(m.disconnect(), aErrNone);
    // The address is set back to 6 so the next connect shows the query learning 12 again.
    m.setModuleAddress(6);
    ASSERT_EQ(m.setConfig(offlineConfig()), aErrNone);
    // With the offline configuration the module looks for the USB device itself; a serial that no
    // attached device has gives aErrNotFound.
    EXPECT_EQ(m.connect(linkTypeUSB, 0x5555), aErrNotFound);
    ASSERT_EQ(m.connect(linkTypeUSB, cfg.serialNumber), aErrNone);
    EXPECT_EQ(m.getModuleAddress(), 12);
    SystemClass sys;
    sys.init(&m, 0);
    uint32_t serial = 0;
    ASSERT_EQ(sys.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, cfg.serialNumber);
    ASSERT_EQ(m.disconnect(), aErrNone);

    // The second argument 17 matches cfg.model; discoverAndConnect with serial 0 then takes a
    // device of that model and records its serial in the link spec.
    Module any(6, 17);
    any.setConfig(offlineConfig());
    ASSERT_EQ(any.discoverAndConnect(linkTypeUSB, 0), aErrNone);
    linkSpec s;
    ASSERT_EQ(any.getLinkSpecifier(&s), aErrNone);
    EXPECT_EQ(s.serialNumber, cfg.serialNumber);
    Module wrongModel(6, 99);
    wrongModel.setConfig(offlineConfig());
    // No attached device has model 99.
    EXPECT_EQ(wrongModel.discoverAndConnect(linkTypeUSB, 0), aErrNotFound);
    std::list<linkSpec> found;
    // Discovery lists exactly the one simulated device.
    EXPECT_EQ(Link::sDiscover(linkTypeUSB, &found, 0), aErrNone);
    EXPECT_EQ(found.size(), 1u);
}

}  // namespace
