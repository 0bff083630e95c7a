// Client links of a local link server see a lost connection like any link:
// when the server is gone, and when the server's own device link is lost.
// They come back by themselves, and keep their stream callbacks across a
// new client stream.
#include "TestSupport.h"

#include "HeldPort.h"
#include "LinkTestUtil.h"
#include "StreamTestUtil.h"

#include "FlintorEntity.h"
#include "Link.h"
#include "Module.h"
#include "aLink.h"
#include "aPacket.h"
#include "aStream_Client.h"
#include "devsim/DeviceSim.h"
#include "devsim/UeiStore.h"
#include "devsim/UpgradeSim.h"

#include <czmq.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using devsim::Config;
using devsim::Device;
using devsim::UeiStore;
using linktest::LinkGuard;
using testsupport::HeldPort;

namespace {

constexpr uint8_t kAddr = 6;
constexpr uint8_t kEcho = 0x17;

using Clock = std::chrono::steady_clock;

using linktest::msSince;

/* Polls `done` every 10 ms for up to `ms`; true once it held. */
bool within(int ms, const std::function<bool()>& done)
{
    auto t0 = Clock::now();
    while (!done()) {
        if (msSince(t0) > ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

uint8_t isEcho(const aPacket* p, void*)
{
    return p->length >= 1 && p->data[0] == kEcho;
}

aErr putEcho(uint32_t link, uint8_t n)
{
    uint8_t d[2] = {kEcho, n};
    aPacket* p = aPacket_CreateWithData(kAddr, 2, d);
    aErr e = aLink_PutPacket(link, p);
    aPacket_Destroy(&p);
    return e;
}

bool echo(uint32_t link, uint8_t n)
{
    if (putEcho(link, n) != aErrNone)
        return false;
    aPacket* p = aLink_AwaitFirst(link, isEcho, nullptr, 1500);
    bool ok = p != nullptr && p->length == 2 && p->data[1] == n;
    if (p != nullptr)
        aPacket_Destroy(&p);
    return ok;
}

/* Echoes until one works (the link reconnects by itself meanwhile). */
bool echoWithin(uint32_t link, int ms)
{
    uint8_t n = 100;
    return within(ms, [&] { return echo(link, n++); });
}

uint32_t lossesOf(uint32_t link)
{
    uint32_t n = 0;
    aLink_GetLossCount(link, &n);
    return n;
}

/* What a server needs to be for a client link: answers the greeting (naming
 * its device), the sync ([addr][0] per sync packet) and echoes requests.  It
 * serves on a port the test holds, so it comes back where its clients look
 * for it and nothing else takes that port while it is away. */
class FakeServer {
public:
    static constexpr uint32_t kSerialNumber = 0x5E4E0103;
    ~FakeServer() { stop(); }
    uint16_t port() const { return m_held.port(); }
    bool start()
    {
        zsock_t* router = zsock_new(ZMQ_ROUTER);
        if (router == nullptr)
            return false;
        zsock_set_linger(router, 0);
        if (!m_held.bind(router)) {
            zsock_destroy(&router);
            return false;
        }
        m_stop = false;
        m_thread = std::thread([this, router] { run(router); });
        return true;
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run(zsock_t* router)
    {
        zpoller_t* poller = zpoller_new(router, NULL);
        while (!m_stop.load()) {
            if (zpoller_wait(poller, 20) != router)
                continue;
            zmsg_t* m = zmsg_recv(router);
            zframe_t* id = m != nullptr ? zmsg_pop(m) : nullptr;
            zframe_t* f = m != nullptr ? zmsg_pop(m) : nullptr;
            if (f != nullptr) {
                std::vector<uint8_t> in(zframe_data(f), zframe_data(f) + zframe_size(f));
                std::vector<uint8_t> out;
                if (aClient_ControlKind(in.data(), in.size()) == aCLIENT_HELLO)
                    out = {aCLIENT_CONTROL, aCLIENT_CONTROL, aCLIENT_UP,
                           (uint8_t)(kSerialNumber >> 24), (uint8_t)(kSerialNumber >> 16),
                           (uint8_t)(kSerialNumber >> 8), (uint8_t)kSerialNumber};
                else if (in.size() == 2 && in[0] == aPACKET_ADDR_SYNC)
                    out = {kAddr, 0};
                else if (in.size() >= 3 && in[2] == kEcho)
                    out = in;
                if (!out.empty()) {
                    zframe_send(&id, router, ZFRAME_MORE | ZFRAME_REUSE);
                    zframe_t* r = zframe_new(out.data(), out.size());
                    zframe_send(&r, router, 0);
                }
            }
            zframe_destroy(&f);
            zframe_destroy(&id);
            zmsg_destroy(&m);
        }
        zpoller_destroy(&poller);
        zsock_destroy(&router);
    }
    HeldPort m_held;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/* Checks a link that just lost its connection, and that it stays lost. */
void expectLost(uint32_t link, uint32_t lossesBefore, const char* what)
{
    auto t0 = Clock::now();
    EXPECT_TRUE(within(2000, [&] {
        return aLink_GetStatus(link) == kLinkStatusIOError && lossesOf(link) > lossesBefore;
    })) << what << ": status " << (int)aLink_GetStatus(link) << ", losses " << lossesOf(link);
    ::testing::Test::RecordProperty("loss_seen_ms", msSince(t0));
    auto p0 = Clock::now();
    EXPECT_EQ(putEcho(link, 1), aErrConnection) << what;
    EXPECT_LT(msSince(p0), 500) << what << ": a put to a lost link fails fast";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusIOError) << what << ": still lost while away";
    EXPECT_EQ(putEcho(link, 2), aErrConnection) << what;
}

TEST(ClientLoss, ServerGoneIsALostConnectionAndTheLinkReconnectsWhenItIsBack)
{
    zsys_handler_set(NULL);
    FakeServer server;
    ASSERT_NE(server.port(), 0);
    ASSERT_TRUE(server.start());
    LinkGuard link(aLink_CreateClient(htonl(INADDR_LOOPBACK), server.port(), 0));
    ASSERT_NE(link.id(), 0u);
    ASSERT_TRUE(echo(link, 1));
    EXPECT_EQ(lossesOf(link), 0u);

    server.stop();
    /* the port stays the test's: another process's server cannot take it */
    zsock_t* other = zsock_new(ZMQ_ROUTER);
    zsock_set_linger(other, 0);
    EXPECT_EQ(zsock_bind(other, "tcp://127.0.0.1:%u", (unsigned)server.port()), -1);
    zsock_destroy(&other);
    expectLost(link, 0, "server gone");
    /* attempts to reconnect to a server that is not there are no new losses */
    EXPECT_EQ(lossesOf(link), 1u);

    ASSERT_TRUE(server.start());
    EXPECT_TRUE(within(5000, [&] { return aLink_GetStatus(link) == kLinkStatusRunning; }))
        << "status " << (int)aLink_GetStatus(link);
    EXPECT_TRUE(echoWithin(link, 3000));
    EXPECT_EQ(lossesOf(link), 1u);
    uint32_t connections = 0;
    aLink_GetStreamConnectionCount(link, &connections);
    EXPECT_EQ(connections, 2u);
}

TEST(ClientLoss, NoServerNoClientLink)
{
    zsys_handler_set(NULL);
    /* a port of this test's where nothing listens: refused */
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    auto t0 = Clock::now();
    LinkGuard refused(aLink_CreateClient(htonl(INADDR_LOOPBACK), held.port(), 0));
    EXPECT_EQ(refused.id(), 0u);
    EXPECT_LT(msSince(t0), 500) << "a refused connection ends the try at once";
    /* something listens but never answers as a server would, nor forwards
     * to a device that could tell who it is */
    zsock_t* mute = zsock_new(ZMQ_ROUTER);
    zsock_set_linger(mute, 0);
    ASSERT_TRUE(held.bind(mute));
    t0 = Clock::now();
    LinkGuard unanswered(aLink_CreateClient(htonl(INADDR_LOOPBACK), held.port(), 0));
    EXPECT_EQ(unanswered.id(), 0u);
    EXPECT_LT(msSince(t0), 4500) << "the connect's bound is 3 s";
    zsock_destroy(&mute);
}

/* A simulated USB device served by this process. */
struct ServedDevice : ::testing::Test {
    testsupport::TempDir dir;
    Config cfg;
    std::unique_ptr<Device> dev;
    std::unique_ptr<UeiStore> store;

    void SetUp() override
    {
        zsys_handler_set(NULL);
        setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1);
        cfg.serialNumber = 0x5E4E0101;
        cfg.model = 19;
        dev.reset(new Device(cfg));
        store.reset(new UeiStore(*dev));
        std::string err;
        ASSERT_TRUE(dev->attachUsb(dir.path(), &err)) << err;
    }
    void TearDown() override
    {
        if (server != 0)
            aLink_Destroy(&server);
        store.reset();
        dev.reset();
    }
    /* The device's link, served on 127.0.0.1:port. */
    void serve()
    {
        uint32_t served = 0;
        server = aLink_CreateServer(cfg.serialNumber, &port, &served, 1);
        ASSERT_NE(server, 0u);
    }
    uint32_t server = 0;
    uint16_t port = 0;
};

TEST_F(ServedDevice, ClientLinksSeeTheDeviceLinkLostAndComeBackWithIt)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    LinkGuard a(aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0));
    LinkGuard b(aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0));
    ASSERT_NE(a.id(), 0u);
    ASSERT_NE(b.id(), 0u);
    ASSERT_TRUE(echo(a, 1));
    /* b only listens: it is told all the same */

    dev->goAway(true);
    expectLost(a, 0, "client a");
    expectLost(b, 0, "client b");

    std::string err;
    ASSERT_TRUE(dev->comeBack(&err)) << err;
    EXPECT_TRUE(echoWithin(a, 5000)) << "status " << (int)aLink_GetStatus(a);
    EXPECT_TRUE(echoWithin(b, 5000)) << "status " << (int)aLink_GetStatus(b);
    EXPECT_EQ(lossesOf(a), 1u);
    EXPECT_EQ(aLink_GetStatus(a), kLinkStatusRunning);
}

#if defined(TESSAL_SIM_USB)
/* A client link back on its server after a loss: a request put before it
 * runs again is refused, never sent and given up (its answer would then
 * answer the next request). */
TEST_F(ServedDevice, RequestInTheRecoveryWindowIsRefusedOrAnswered)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    LinkGuard a(aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0));
    ASSERT_NE(a.id(), 0u);
    ASSERT_TRUE(echo(a, 1));
    linktest::RecoveryWindow& window = linktest::RecoveryWindow::arm(a);
    dev->goAway(true);
    ASSERT_TRUE(within(2000, [&] { return lossesOf(a) == 1; }));
    std::string err;
    ASSERT_TRUE(dev->comeBack(&err)) << err;
    EXPECT_EQ(linktest::requestInRecoveryWindow(window, a, kAddr), "");
}
#endif

TEST_F(ServedDevice, RequestTheServerCannotPutOnItsLostLinkIsAnsweredLost)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    dev->goAway(true);
    ASSERT_TRUE(within(2000, [&] { return aLink_GetStatus(server) == kLinkStatusIOError; }));
    const std::vector<uint8_t> lost{aCLIENT_CONTROL, aCLIENT_CONTROL, aCLIENT_LOST};
    /* a raw frame-level client: a request, and a hello */
    const std::vector<std::vector<uint8_t>> frames{
        {kAddr, 2, kEcho, 1}, {aCLIENT_CONTROL, aCLIENT_CONTROL, aCLIENT_HELLO, 0}};
    for (const auto& frame : frames) {
        zsock_t* raw = zsock_new(ZMQ_DEALER);
        zsock_set_linger(raw, 0);
        zsock_set_rcvtimeo(raw, 3000);
        ASSERT_EQ(zsock_connect(raw, "tcp://127.0.0.1:%u", (unsigned)port), 0);
        zframe_t* f = zframe_new(frame.data(), frame.size());
        zframe_send(&f, raw, 0);
        zframe_t* answer = zframe_recv(raw);
        ASSERT_NE(answer, nullptr) << "frame of " << frame.size() << " bytes went unanswered";
        EXPECT_EQ(std::vector<uint8_t>(zframe_data(answer), zframe_data(answer) + zframe_size(answer)),
                  lost);
        zframe_destroy(&answer);
        zsock_destroy(&raw);
    }
    std::string err;
    ASSERT_TRUE(dev->comeBack(&err)) << err;
}

/* A link makes a new client stream right after freeing the old one (its
 * recovery does): the new one may get the old one's address, and must
 * connect all the same. */
TEST_F(ServedDevice, ClientStreamsMadeOneAfterAnotherAllConnect)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    int failed = 0;
    for (int i = 0; i < 50; i++) {
        aStreamRecord* s = nullptr;
        if (aStream_CreateClient(htonl(INADDR_LOOPBACK), port, &s) != aErrNone || s == nullptr)
            failed++;
        if (s != nullptr)
            aStream_Destroy(&s);
    }
    EXPECT_EQ(failed, 0);
}

/* Stream callbacks on a served Module's Link go on across a new client
 * stream: made by a reset, or by the link's own recovery after the device
 * was away. */
enum class NewStream { Reset, DeviceAway };

class ServedStream : public ServedDevice, public ::testing::WithParamInterface<NewStream> {
};

TEST_P(ServedStream, CallbacksGoOnAcrossANewClientStream)
{
    using namespace Quenlor::Tessal;
    Module m(0, (uint8_t)0);
    ASSERT_EQ(m.connect(linkTypeUSB, cfg.serialNumber), aErrNone);
    uint32_t link = m.getLink()->getLinkHandle();
    streamtest::StreamValues values;
    ASSERT_EQ(values.registerOn(m.getLink(), kAddr, 0x12, 1, 0), aErrNone);
    auto count = [&] { return values.got().size(); };
    auto send = [&](uint32_t from, uint32_t to) {
        for (uint32_t v = from; v <= to; v++)
            dev->sendPacket(UeiStore::streamSample(kAddr, 0x12, 1, 0, 3, v));
    };
    send(1, 10);
    ASSERT_TRUE(within(3000, [&] { return count() >= 10; })) << count();

    if (GetParam() == NewStream::Reset) {
        ASSERT_EQ(m.getLink()->reset(), aErrNone);
    } else {
        dev->goAway(true);
        ASSERT_TRUE(within(2000, [&] { return lossesOf(link) > 0; }));
        std::string err;
        ASSERT_TRUE(dev->comeBack(&err)) << err;
    }
    ASSERT_TRUE(echoWithin(link, 5000)) << "status " << (int)aLink_GetStatus(link);
    uint32_t connections = 0;
    aLink_GetStreamConnectionCount(link, &connections);
    EXPECT_EQ(connections, 2u) << "a new client stream";

    send(11, 20);
    EXPECT_TRUE(within(3000, [&] { return count() >= 20; }))
        << ::testing::PrintToString(values.got()) << ", losses " << lossesOf(link);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<uint32_t> want;
    for (uint32_t v = 1; v <= 20; v++)
        want.push_back(v);
    EXPECT_EQ(values.got(), want) << "each sample once, in order";
}

INSTANTIATE_TEST_SUITE_P(Cases, ServedStream,
                         ::testing::Values(NewStream::Reset, NewStream::DeviceAway),
                         [](const ::testing::TestParamInfo<NewStream>& i) {
                             return i.param == NewStream::Reset ? "Reset" : "DeviceAway";
                         });

/* A served Module's REBOOT: the device restarts, and the upgrade sees it. */
TEST_F(ServedDevice, RebootIsSeenThroughTheServer)
{
    using namespace Quenlor::Tessal;
    devsim::UpgradeSim sim(*dev);
    sim.setUsbDirectory(dir.path());
    Module m(0, (uint8_t)0);
    ASSERT_EQ(m.connect(linkTypeUSB, cfg.serialNumber), aErrNone);
    NimboConfig c;
    ASSERT_EQ(m.getConfig(&c), aErrNone);
    ASSERT_NE(c.assignedPort, 0u) << "the Module must be served";
    FlintorEntity entity;
    entity.init(&m, 0, true, false);
    entity.rebootWaitMs = 10000;
    auto t0 = Clock::now();
    EXPECT_EQ(entity.loaderReboot(nullptr), aErrNone);
    RecordProperty("reboot_ms", msSince(t0));
    EXPECT_EQ(sim.restarts(), 1);
}

}  // namespace
