// Many client links of one server.  Made at once, and again across a restart
// of their server, they all run within 3 s: through the plain stand-in
// (tests/support/PlainServer.h), which takes a client's greeting for a bad
// frame, and through this project's server however late it answers the
// greeting.  The device answers only two of several module-address queries
// that come close together, so the clients' identification must not depend
// on that answer, and nothing they asked may stay queued in the server once
// they run.  Client links made from several threads connect side by side.
#include "TestSupport.h"

#include "HeldPort.h"
#include "LinkTestUtil.h"
#include "PlainServer.h"

#include "Link.h"
#include "aLink.h"
#include "aPacket.h"
#include "aServer.h"
#include "aStream_Client.h"
#include "devsim/DeviceSim.h"
#include "devsim/UeiStore.h"

#include <czmq.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(TESSAL_SIM_USB)

using devsim::Config;
using devsim::Device;
using devsim::UeiStore;
using linktest::LinkGuard;
using testsupport::HeldPort;
using testsupport::PlainServer;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kAddr = 6;
constexpr uint32_t kSerial = 0x5E4E0301;
constexpr int kClients = 8;
constexpr int kWithinMS = 3000;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const Bytes kAddressQuery{0xAD, 0};

using Clock = std::chrono::steady_clock;

int msSince(Clock::time_point t0)
{
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

std::string statuses(const std::vector<std::unique_ptr<LinkGuard>>& links)
{
    std::string s;
    for (auto& l : links)
        s += std::to_string((int)aLink_GetStatus(*l)) + " ";
    return s;
}

bool all(const std::vector<std::unique_ptr<LinkGuard>>& links, linkStatus status)
{
    for (auto& l : links)
        if (aLink_GetStatus(*l) != status)
            return false;
    return true;
}

/* The links made at once, one thread each. */
std::vector<std::unique_ptr<LinkGuard>> makeAtOnce(int n, const std::function<uint32_t()>& make)
{
    std::vector<uint32_t> ids(n, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&ids, &make, i] { ids[i] = make(); });
    for (auto& t : threads)
        t.join();
    std::vector<std::unique_ptr<LinkGuard>> links;
    for (uint32_t id : ids)
        links.emplace_back(new LinkGuard(id));
    return links;
}

size_t countOf(const std::vector<Bytes>& frames, const Bytes& frame)
{
    return (size_t)std::count(frames.begin(), frames.end(), frame);
}

/* Resets the server seams however the test ends. */
struct Seams {
    ~Seams()
    {
        aServer_SetGreetingAnswerDelay(0);
        aServer_SetFrontendBindHook(nullptr, nullptr);
        aStream_SetClientConnectHook(nullptr, nullptr);
    }
};

int bindHeld(zsock_t* frontend, void* ref)
{
    const HeldPort* held = (const HeldPort*)ref;
    return held->bind(frontend) ? held->port() : -1;
}

/* A server on a port the test holds, in front of a simulated USB device. */
class Server {
public:
    virtual ~Server() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    /* Every request handed to the device since start (the plain stand-in
     * only: this project's server hands over its own requests too). */
    virtual bool records() const { return false; }
    virtual std::vector<Bytes> handed() const { return {}; }
    uint16_t port() const { return m_held.port(); }

protected:
    HeldPort m_held;
};

class Plain : public Server {
public:
    Plain() : m_link(aLink_CreateUSB(kSerial)), m_server(m_link) {}
    bool start() override
    {
        m_server.clearRecord();
        return m_link.id() != 0 && m_server.start(&m_held);
    }
    void stop() override { m_server.stop(); }
    bool records() const override { return true; }
    std::vector<Bytes> handed() const override { return m_server.handedToDevice(); }

private:
    LinkGuard m_link;
    PlainServer m_server;
};

/* This project's server (with the USB link it serves), on the held port. */
class Own : public Server {
public:
    ~Own() override { stop(); }
    bool start() override
    {
        aServer_SetFrontendBindHook(bindHeld, &m_held);
        uint16_t port = 0;
        uint32_t itf = 0;
        m_link = aLink_CreateServer(kSerial, &port, &itf, 1);
        aServer_SetFrontendBindHook(nullptr, nullptr);
        return m_link != 0 && port == m_held.port();
    }
    void stop() override
    {
        if (m_link != 0)
            aLink_Destroy(&m_link);
    }

private:
    uint32_t m_link = 0;
};

/* The simulated USB device that the servers serve. */
struct SimDevice {
    testsupport::TempDir dir;
    std::unique_ptr<Device> dev;
    std::unique_ptr<UeiStore> store;

    void attach()
    {
        zsys_handler_set(NULL);
        setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1);
        Config cfg;
        cfg.serialNumber = kSerial;
        cfg.model = 19;
        dev.reset(new Device(cfg));
        store.reset(new UeiStore(*dev));
        std::string err;
        ASSERT_TRUE(dev->attachUsb(dir.path(), &err)) << err;
    }
};

struct Case {
    bool plain;
    uint32_t greetingDelayMS; /* this project's server: its answer comes this late */
    const char* name;
};

struct ManyClients : ::testing::TestWithParam<Case> {
    SimDevice sim;
    std::unique_ptr<Server> server;
    Seams seams;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(sim.attach());
        aServer_SetGreetingAnswerDelay(GetParam().greetingDelayMS);
        if (GetParam().plain)
            server.reset(new Plain);
        else
            server.reset(new Own);
        ASSERT_NE(server->port(), 0);
    }
    void TearDown() override
    {
        server.reset();
        sim.store.reset();
        sim.dev.reset();
    }

    /* Each link answers an echo; then, for a while, the device gets
     * nothing more: nothing the clients asked waits in the server. */
    void expectServedAndNothingQueued(const std::vector<std::unique_ptr<LinkGuard>>& links)
    {
        uint8_t n = 1;
        for (auto& l : links)
            EXPECT_TRUE(linktest::echo(*l, kAddr, {n++}, 2000)) << "link " << l->id();
        const size_t received = sim.dev->received().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(sim.dev->received().size(), received) << "requests still came after the echoes";
    }
};

TEST_P(ManyClients, MadeAtOnceAndAcrossARestartOfTheirServerAllRunWithin3s)
{
    ASSERT_TRUE(server->start());
    auto t0 = Clock::now();
    auto links = makeAtOnce(kClients, [&] { return aLink_CreateClient(kLoopback, server->port(), 0); });
    for (auto& l : links)
        ASSERT_NE(l->id(), 0u) << "after " << msSince(t0) << " ms";
    EXPECT_TRUE(linktest::eventually([&] { return all(links, kLinkStatusRunning); },
                                     std::max(0, kWithinMS - msSince(t0))))
        << "status " << statuses(links);
    RecordProperty("made_ms", msSince(t0));
    expectServedAndNothingQueued(links);
    if (server->records()) {
        /* the device was asked its module address once at most, for all */
        EXPECT_LE(countOf(server->handed(), kAddressQuery), 1u)
            << ::testing::PrintToString(server->handed());
    }

    server->stop();
    ASSERT_TRUE(linktest::eventually([&] { return all(links, kLinkStatusIOError); }, 2000))
        << "status " << statuses(links);
    ASSERT_TRUE(server->start());
    auto t1 = Clock::now();
    EXPECT_TRUE(linktest::eventually([&] { return all(links, kLinkStatusRunning); }, kWithinMS))
        << "status " << statuses(links);
    RecordProperty("restart_ms", msSince(t1));
    expectServedAndNothingQueued(links);
    if (server->records()) {
        /* they knew it: the device was never asked again */
        EXPECT_EQ(countOf(server->handed(), kAddressQuery), 0u)
            << ::testing::PrintToString(server->handed());
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ManyClients,
                         ::testing::Values(Case{true, 0, "PlainStandIn"},
                                           Case{false, 0, "OwnAnswersAtOnce"},
                                           Case{false, 100, "OwnAnswersAfter100ms"},
                                           Case{false, 150, "OwnAnswersAfter150ms"},
                                           Case{false, 300, "OwnAnswersAfter300ms"},
                                           Case{false, 1000, "OwnAnswersAfter1000ms"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

/* A greeting answer that comes once the client has begun to ask the device
 * itself is taken: here the device answers nothing then. */
TEST(LateGreeting, AnswerThatComesAfterTheFallbackBeganIsTaken)
{
    Seams seams;
    SimDevice sim;
    ASSERT_NO_FATAL_FAILURE(sim.attach());
    Device& dev = *sim.dev;
    Own server;
    ASSERT_TRUE(server.start());
    aServer_SetGreetingAnswerDelay(300);
    dev.setSilent(true);
    LinkGuard client(aLink_CreateClient(kLoopback, server.port(), 0));
    dev.setSilent(false);
    EXPECT_NE(client.id(), 0u);
    EXPECT_TRUE(linktest::eventually([&] { return aLink_GetStatus(client) == kLinkStatusRunning; },
                                     2000));
    EXPECT_TRUE(linktest::echo(client, kAddr, {1}, 3000));
}

/* Client links made from several threads: every connect starts before any
 * of them ends. */
struct Meeting {
    int want = 0;
    std::atomic<bool> armed{false};
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};

    static void hook(uint16_t, void* ref)
    {
        Meeting* m = (Meeting*)ref;
        if (!m->armed.load())
            return;
        m->arrived++;
        if (linktest::eventually([m] { return m->arrived.load() >= m->want; }, 1000))
            m->met++;
    }
};

enum class Maker { Procedural, LinkObject };

class SideBySide : public ::testing::TestWithParam<Maker> {
};

TEST_P(SideBySide, ClientLinksFromSeveralThreadsConnectSideBySide)
{
    Seams seams;
    SimDevice sim;
    ASSERT_NO_FATAL_FAILURE(sim.attach());
    Own server;
    ASSERT_TRUE(server.start());

    constexpr int kThreads = 4;
    Meeting meeting;
    meeting.want = kThreads;
    aStream_SetClientConnectHook(Meeting::hook, &meeting);
    meeting.armed = true;
    std::vector<std::unique_ptr<Quenlor::Tessal::Link>> objects(kThreads);
    std::vector<uint32_t> made(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            if (GetParam() == Maker::Procedural) {
                made[i] = aLink_CreateClient(kLoopback, server.port(), 0);
                return;
            }
            linkSpec spec;
            memset(&spec, 0, sizeof spec);
            spec.type = linkTypeNimbo;
            spec.serialNumber = kSerial;
            spec.model = 19;
            spec.transport = kLoopback;
            spec.transport2 = server.port();
            objects[i].reset(new Quenlor::Tessal::Link(spec, "side"));
            if (objects[i]->connect() == aErrNone)
                made[i] = objects[i]->getLinkHandle();
        });
    }
    for (auto& t : threads)
        t.join();
    meeting.armed = false;
    aStream_SetClientConnectHook(nullptr, nullptr);
    EXPECT_EQ(meeting.met.load(), kThreads) << "connects that ran while all the others had begun";
    for (int i = 0; i < kThreads; i++) {
        EXPECT_NE(made[i], 0u);
        if (made[i] != 0) {
            EXPECT_TRUE(linktest::echo(made[i], kAddr, {(uint8_t)i}, 2000));
        }
    }
    objects.clear();
    for (int i = 0; i < kThreads; i++) {
        if (GetParam() == Maker::Procedural && made[i] != 0)
            aLink_Destroy(&made[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Makers, SideBySide, ::testing::Values(Maker::Procedural, Maker::LinkObject),
                         [](const ::testing::TestParamInfo<Maker>& i) {
                             return i.param == Maker::Procedural ? "aLinkCreateClient" : "LinkConnect";
                         });

}  // namespace

#endif  // TESSAL_SIM_USB
