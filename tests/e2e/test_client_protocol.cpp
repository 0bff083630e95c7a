// Client links and the link-server protocol: a client link works with a
// server that speaks the plain protocol (no greeting) and sends nothing of
// its own to that server's device but the requests that tell it which device
// it is (its serial number; its module address first only when nothing else
// tells it); it keeps to its own device across losses; and connection
// events from before the server's answer never end the connection the
// answer came on.  The servers here are the plain stand-in (tests/support/
// PlainServer.h), with and without its greeting knob, in front of simulated
// USB devices, on ports the test holds.
#include "TestSupport.h"

#include "HeldPort.h"
#include "LinkTestUtil.h"
#include "PlainServer.h"
#include "StreamTestUtil.h"

#include "EntityClass.h"
#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "aLink.h"
#include "aPacket.h"
#include "aStream_Client.h"
#include "devsim/DeviceSim.h"
#include "devsim/UeiStore.h"

#include <czmq.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using devsim::Config;
using devsim::Device;
using devsim::UeiStore;
using linktest::LinkGuard;
using testsupport::HeldPort;
using testsupport::PlainServer;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kAddr = 6;
constexpr uint8_t kEcho = 0x17;
constexpr uint32_t kSerialA = 0x5E4E0201;
constexpr uint32_t kSerialB = 0x5E4E0202;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

/* What a client link sends to a plain server's device on its own, once per
 * connection: the serial-number get, after the module-address query when
 * neither its link spec nor another client link of the server tells it. */
const Bytes kSerialQuery{kAddr, 3, 0x03, 0x49, 0x20};
const std::vector<Bytes> kIdentityQueries{{0xAD, 0}, kSerialQuery};

using Clock = std::chrono::steady_clock;

using linktest::msSince;

uint32_t lossesOf(uint32_t link)
{
    uint32_t n = 0;
    aLink_GetLossCount(link, &n);
    return n;
}

[[maybe_unused]] uint32_t connectionsOf(uint32_t link)  /* (not every build runs the test that uses it) */
{
    uint32_t n = 0;
    aLink_GetStreamConnectionCount(link, &n);
    return n;
}

bool echo(uint32_t link, uint8_t n)
{
    return linktest::echo(link, kAddr, {n});
}

/* Echoes until one works (the link reconnects by itself meanwhile). */
bool echoWithin(uint32_t link, int ms)
{
    uint8_t n = 100;
    return linktest::eventually([&] { return echo(link, n++); }, ms);
}

using linktest::nimboSpec;

/* A simulated USB device with its UEI store, and this process's link to it
 * (the device link a stand-in server runs in front of). */
struct UsbDevice {
    std::unique_ptr<Device> dev;
    std::unique_ptr<UeiStore> store;
    LinkGuard link;

    UsbDevice(const std::string& dir, uint32_t serialNumber)
    {
        Config cfg;
        cfg.serialNumber = serialNumber;
        cfg.model = 19;
        dev.reset(new Device(cfg));
        store.reset(new UeiStore(*dev));
        std::string err;
        EXPECT_TRUE(dev->attachUsb(dir, &err)) << err;
        link = aLink_CreateUSB(serialNumber);
    }
    ~UsbDevice()
    {
        link.release();
        store.reset();
        dev.reset();
    }
};

struct ClientProtocol : ::testing::Test {
    testsupport::TempDir dir;
    std::unique_ptr<UsbDevice> a, b;

    void SetUp() override
    {
        zsys_handler_set(NULL);
        setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1);
        a.reset(new UsbDevice(dir.path(), kSerialA));
        b.reset(new UsbDevice(dir.path(), kSerialB));
        ASSERT_NE(a->link.id(), 0u);
        ASSERT_NE(b->link.id(), 0u);
    }
    void TearDown() override
    {
        a.reset();
        b.reset();
    }
};

/* Every frame a plain server handed to its device (from one client) is a
 * well-formed packet, and none is a control frame of this project's
 * protocol. */
void expectOnlyPackets(const std::vector<Bytes>& handed, const Device& dev)
{
    for (const Bytes& f : handed) {
        ASSERT_GE(f.size(), 2u);
        EXPECT_EQ(f.size(), (size_t)f[1] + 2) << ::testing::PrintToString(f);
        EXPECT_NE(f[0], 0xFF) << ::testing::PrintToString(f);
    }
    EXPECT_EQ(dev.framingErrors(), 0u);
}

TEST_F(ClientProtocol, PlainServerServesAClientLinkWhoseOwnFramesNeverReachItsDevice)
{
    PlainServer server(a->link);
    ASSERT_TRUE(server.start());
    const int routeBefore = a->dev->lastRoute();
    auto t0 = Clock::now();
    LinkGuard client(aLink_CreateClient(kLoopback, server.port(), 0));
    ASSERT_NE(client.id(), 0u);
    EXPECT_LT(msSince(t0), 1000);

    /* requests and replies; the first tells this client's frames apart */
    ASSERT_TRUE(linktest::echo(client, kAddr, {0xC1, 0x5E, 0x7A}));
    const Bytes me = server.identityThatSent({kAddr, 4, kEcho, 0xC1, 0x5E, 0x7A});
    ASSERT_FALSE(me.empty());
    /* the greeting was dropped as a bad frame; the device was asked who it
     * is, and then got the request */
    EXPECT_EQ(server.badFrames(me), 1u);
    std::vector<Bytes> first = kIdentityQueries;
    first.push_back({kAddr, 4, kEcho, 0xC1, 0x5E, 0x7A});
    EXPECT_EQ(server.handedToDevice(me), first);
    /* a force-route packet is blocked by the server (the request after it is
     * answered, so it was handled before) */
    ASSERT_EQ(aLink_ForceRoute(client, 5), aErrNone);
    EXPECT_TRUE(linktest::echo(client, kAddr, {4}));
    EXPECT_EQ(a->dev->lastRoute(), routeBefore);

    /* a byte-array write in chunks, collected by the server */
    a->store->define(0x30, 5, devsim::ValueKind::Bytes);
    Bytes value(50);
    for (size_t i = 0; i < value.size(); i++)
        value[i] = (uint8_t)(0x40 + i);
    auto chunk = [&](size_t from, size_t n, uint8_t seq) {
        Bytes d{0x30, 0x85, 0x20};
        d.insert(d.end(), value.begin() + from, value.begin() + from + n);
        d.push_back(seq);
        return d;
    };
    ASSERT_EQ(linktest::put(client, kAddr, chunk(0, 24, 0x80), true), aErrNone);
    ASSERT_EQ(linktest::put(client, kAddr, chunk(24, 24, 0x81), true), aErrNone);
    ASSERT_EQ(linktest::put(client, kAddr, chunk(48, 2, 0x02), true), aErrNone);
    linktest::MatchRef m{kAddr, 0x30};
    aPacket* r = aLink_AwaitFirst(client, linktest::matchReply, &m, 3000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Bytes(&r->address, &r->address + r->length + 2), (Bytes{kAddr, 3, 0x30, 0xC5, 0x00}));
    aPacket_Destroy(&r);
    EXPECT_EQ(a->store->bytes(kAddr, 0x30, 5, 0), value);

    /* stream batches, once the client enabled streaming */
    ASSERT_EQ(linktest::put(client, kAddr, {0x5D, 0x81, 0x20, 0x12, 0x01, 0x00, 0x00}), aErrNone);
    /* (the server has taken the request once the device has it) */
    ASSERT_TRUE(linktest::eventually(
        [&] {
            for (const auto& p : a->dev->received())
                if (p.data.size() >= 2 && p.data[0] == 0x5D && p.data[1] == 0x81)
                    return true;
            return false;
        },
        5000));
    std::vector<uint32_t> values;
    auto isSample = [](const aPacket* p, void*) -> uint8_t {
        return p->length > 4 && p->data[0] == 0x12 && (p->data[2] & 0x40) != 0;
    };
    for (uint32_t v = 1; v <= 5; v++)
        a->dev->sendPacket(UeiStore::streamSample(kAddr, 0x12, 1, 0, 3, v));
    a->dev->sendHeartbeat(0);
    for (int i = 0; i < 5; i++) {
        aPacket* s = aLink_AwaitFirst(client, isSample, nullptr, 2000);
        if (s == nullptr)
            break;
        values.push_back(s->data[s->length - 2]);  /* the value's low byte, then the status */
        aPacket_Destroy(&s);
    }
    EXPECT_EQ(values, (std::vector<uint32_t>{1, 2, 3, 4, 5}));

    expectOnlyPackets(server.handedToDevice(me), *a->dev);
    /* the identity queries are all the client sent on its own */
    std::vector<Bytes> handed = server.handedToDevice(me);
    ASSERT_GE(handed.size(), 2u);
    EXPECT_EQ(std::vector<Bytes>(handed.begin(), handed.begin() + 2), kIdentityQueries);
    for (size_t i = 2; i < handed.size(); i++)
        EXPECT_NE(handed[i][0], 0xAD) << "a query of the client's own after the first two";
}

/* An earlier server of this project answers "up" naming no device: the
 * device is asked through it. */
TEST_F(ClientProtocol, ServerThatNamesNoDeviceHasItsDeviceAsked)
{
    PlainServer server(a->link, {true, 0});
    ASSERT_TRUE(server.start());
    LinkGuard client(aLink_CreateClient(kLoopback, server.port(), 0));
    ASSERT_NE(client.id(), 0u);
    ASSERT_TRUE(linktest::echo(client, kAddr, {0xC2, 0x5E, 0x7B}));
    const Bytes me = server.identityThatSent({kAddr, 4, kEcho, 0xC2, 0x5E, 0x7B});
    ASSERT_FALSE(me.empty());
    EXPECT_GE(server.greetings(), 1u);
    EXPECT_EQ(server.badFrames(me), 0u);
    std::vector<Bytes> first = kIdentityQueries;
    first.push_back({kAddr, 4, kEcho, 0xC2, 0x5E, 0x7B});
    EXPECT_EQ(server.handedToDevice(me), first);
    /* and a Link made for another device does not connect to it */
    Quenlor::Tessal::Module other(0, (uint8_t)0);
    EXPECT_EQ(other.connectFromSpec(nimboSpec(kSerialB, server.port())), aErrConnection);
}

TEST_F(ClientProtocol, ModuleConnectsThroughAPlainServerOnlyToTheDeviceOfItsLinkSpec)
{
    using namespace Quenlor::Tessal;
    PlainServer server(a->link);
    ASSERT_TRUE(server.start());
    Module m(0, (uint8_t)0);
    ASSERT_EQ(m.connectFromSpec(nimboSpec(kSerialA, server.port())), aErrNone);
    EXPECT_EQ(m.getModuleAddress(), kAddr);
    /* the device was asked who it is once: the Module took the address its
     * client link learned */
    EXPECT_EQ(server.handedToDevice(), kIdentityQueries);
    SystemClass sys;
    sys.init(&m, 0);
    uint32_t serial = 0;
    EXPECT_EQ(sys.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kSerialA);

    /* a byte array through the object layer */
    a->store->define(0x30, 5, devsim::ValueKind::Bytes);
    Bytes value(61);
    for (size_t i = 0; i < value.size(); i++)
        value[i] = (uint8_t)(7 * i);
    EntityClass e;
    e.init(&m, 0x30, 0);
    EXPECT_EQ(e.setUEIBytes(5, value.data(), (uint32_t)value.size()), aErrNone);
    EXPECT_EQ(a->store->bytes(kAddr, 0x30, 5, 0), value);

    /* stream callbacks */
    streamtest::StreamValues values;
    ASSERT_EQ(values.registerOn(m.getLink(), kAddr, 0x12, 1, 0), aErrNone);
    for (uint32_t v = 1; v <= 10; v++)
        a->dev->sendPacket(UeiStore::streamSample(kAddr, 0x12, 1, 0, 3, v));
    a->dev->sendHeartbeat(0);
    EXPECT_TRUE(linktest::eventually([&] { return values.got().size() >= 10; }, 3000))
        << ::testing::PrintToString(values.got());
    expectOnlyPackets(server.handedToDevice(), *a->dev);

    /* a link spec of another device: no connection, and the device was only asked
     * who it is (its module address first unless the answer a client link of
     * this process had from it a moment ago is at hand) */
    server.clearRecord();
    Module other(0, (uint8_t)0);
    EXPECT_EQ(other.connectFromSpec(nimboSpec(kSerialB, server.port())), aErrConnection);
    const std::vector<Bytes> handed = server.handedToDevice();
    EXPECT_TRUE(handed == kIdentityQueries || handed == std::vector<Bytes>{kSerialQuery})
        << ::testing::PrintToString(handed);
}

/* The device is asked its module address only when nothing tells it: not by
 * a client link made while another client link of the same server knows it,
 * nor by one whose link spec names it (a beacon's does). */
TEST_F(ClientProtocol, DeviceIsAskedOnlyItsSerialNumberWhereItsModuleAddressIsKnown)
{
    PlainServer server(a->link);
    ASSERT_TRUE(server.start());
    /* What the device got from the link before its echo (a failure, and
     * nothing, when the echo is not among it). */
    auto queriesOf = [&](uint32_t link, uint8_t tag) {
        EXPECT_TRUE(linktest::echo(link, kAddr, {tag, 0x5E}));
        const Bytes request{kAddr, 3, kEcho, tag, 0x5E};
        std::vector<Bytes> handed = server.handedToDevice(server.identityThatSent(request));
        if (handed.empty() || handed.back() != request) {
            ADD_FAILURE() << "the echo is not the last request: " << ::testing::PrintToString(handed);
            return std::vector<Bytes>{};
        }
        handed.pop_back();
        return handed;
    };
    /* nothing known in this process: the first asks */
    LinkGuard first(aLink_CreateClient(kLoopback, server.port(), 0));
    ASSERT_NE(first.id(), 0u);
    EXPECT_EQ(queriesOf(first, 0xC4), kIdentityQueries);
    LinkGuard second(aLink_CreateClient(kLoopback, server.port(), 0));
    ASSERT_NE(second.id(), 0u);
    EXPECT_EQ(queriesOf(second, 0xC5), std::vector<Bytes>{kSerialQuery});
    {
        linkSpec spec = nimboSpec(kSerialA, server.port());
        spec.moduleAddress = kAddr;
        Quenlor::Tessal::Link named(spec, "named");
        ASSERT_EQ(named.connect(), aErrNone);
        EXPECT_EQ(queriesOf(named.getLinkHandle(), 0xC3), std::vector<Bytes>{kSerialQuery});
    }
    /* and a link spec of another device that names the same address is
     * refused after that one query */
    server.clearRecord();
    linkSpec other = nimboSpec(kSerialB, server.port());
    other.moduleAddress = kAddr;
    Quenlor::Tessal::Link refused(other, "refused");
    EXPECT_EQ(refused.connect(), aErrConnection);
    EXPECT_EQ(server.handedToDevice(), std::vector<Bytes>{kSerialQuery});
}

/* The kinds of server on the client's port: its own device's, then another
 * device's. */
struct Kinds {
    bool ownGreets;
    bool otherGreets;
    const char* name;
};

class KeepsToItsDevice : public ClientProtocol, public ::testing::WithParamInterface<Kinds> {
};

TEST_P(KeepsToItsDevice, AnotherDevicesServerOnItsPortLeavesItLostUntilItsOwnIsBack)
{
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    PlainServer own(a->link, {GetParam().ownGreets, kSerialA});
    PlainServer other(b->link, {GetParam().otherGreets, kSerialB});
    ASSERT_TRUE(own.start(&held));
    /* made without a serial number: it keeps to the first device it reaches */
    LinkGuard client(aLink_CreateClient(kLoopback, held.port(), 0));
    ASSERT_NE(client.id(), 0u);
    ASSERT_TRUE(echo(client, 1));

    own.stop();
    ASSERT_TRUE(linktest::eventually(
        [&] { return aLink_GetStatus(client) == kLinkStatusIOError && lossesOf(client) == 1; }, 2000))
        << "status " << (int)aLink_GetStatus(client) << ", losses " << lossesOf(client);

    ASSERT_TRUE(other.start(&held));
    auto t0 = Clock::now();
    const Bytes request{kEcho, 0xB7, 0x2C};
    while (msSince(t0) < 1500) {
        ASSERT_EQ(aLink_GetStatus(client), kLinkStatusIOError) << "after " << msSince(t0) << " ms";
        EXPECT_EQ(linktest::put(client, kAddr, request), aErrConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    /* the other server was tried, and its device never got a request */
    if (GetParam().otherGreets)
        EXPECT_GE(other.greetings(), 1u);
    else
        EXPECT_GE(other.handedToDevice().size(), 2u);
    for (auto& p : b->dev->received())
        EXPECT_NE(p.data, request);
    EXPECT_EQ(lossesOf(client), 1u);

    other.stop();
    ASSERT_TRUE(own.start(&held));
    EXPECT_TRUE(echoWithin(client, 5000)) << "status " << (int)aLink_GetStatus(client);
    EXPECT_EQ(aLink_GetStatus(client), kLinkStatusRunning);
    EXPECT_EQ(lossesOf(client), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, KeepsToItsDevice,
                         ::testing::Values(Kinds{true, true, "Greeting"}, Kinds{false, false, "Plain"},
                                           Kinds{true, false, "GreetingThenPlain"},
                                           Kinds{false, true, "PlainThenGreeting"}),
                         [](const ::testing::TestParamInfo<Kinds>& i) { return i.param.name; });

#if defined(TESSAL_SIM_USB)
/* The seam: the first new client stream after arming stalls; meanwhile its
 * first connect is refused, the server comes back, and the messaging
 * library's own retry connects. */
struct Stall {
    const HeldPort* held = nullptr;
    PlainServer* server = nullptr;
    std::atomic<bool> armed{false};
    std::atomic<int> calls{0};
    std::atomic<bool> started{false};

    static void hook(uint16_t, void* ref)
    {
        Stall* s = (Stall*)ref;
        if (!s->armed.load())
            return;
        if (s->calls.fetch_add(1) != 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  /* refused meanwhile */
        s->started = s->server->start(s->held);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  /* the retry connects */
    }
};

struct Unhook {
    ~Unhook() { aStream_SetClientConnectHook(nullptr, nullptr); }
};
#endif

TEST_F(ClientProtocol, EventsFromBeforeTheAnswerNeverEndTheConnectionItCameOn)
{
#if !defined(TESSAL_SIM_USB)
    GTEST_SKIP() << "needs the client stream's test seam";
#else
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    PlainServer own(a->link, {true, kSerialA});
    ASSERT_TRUE(own.start(&held));
    /* made before the link, so they outlive its threads (the hook runs on
     * them), however the test ends */
    Stall stall;
    stall.held = &held;
    stall.server = &own;
    Unhook unhook;
    aStream_SetClientConnectHook(Stall::hook, &stall);
    LinkGuard client(aLink_CreateClient(kLoopback, held.port(), 0));
    ASSERT_NE(client.id(), 0u);
    ASSERT_TRUE(echo(client, 1));

    own.stop();
    ASSERT_TRUE(linktest::eventually([&] { return lossesOf(client) == 1; }, 2000));
    stall.armed = true;
    EXPECT_TRUE(linktest::eventually([&] { return aLink_GetStatus(client) == kLinkStatusRunning; },
                                     5000))
        << "status " << (int)aLink_GetStatus(client);
    EXPECT_TRUE(stall.started.load());
    EXPECT_EQ(stall.calls.load(), 1) << "the stalled try must make the connection";
    aStream_SetClientConnectHook(nullptr, nullptr);
    /* and nothing from before ends it later */
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(aLink_GetStatus(client), kLinkStatusRunning);
    EXPECT_TRUE(echo(client, 2));
    EXPECT_EQ(lossesOf(client), 1u);
    EXPECT_EQ(connectionsOf(client), 2u);
#endif
}

}  // namespace
