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
#include "Module.h"
#include "aAddressFinder.h"
#include "aLink.h"
#include "aPacket.h"
#include "aServer.h"
#include "aStream_Client.h"
#include "devsim/DeviceSim.h"
#include "devsim/UeiStore.h"

#include <czmq.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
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

using linktest::msSince;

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

linkSpec nimboSpec(uint16_t port)
{
    return linktest::nimboSpec(kSerial, port);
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
    /* The server's link to its device runs (this project's server: the
     * server runs). */
    virtual bool deviceRunning() const = 0;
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
    bool deviceRunning() const override { return aLink_GetStatus(m_link.id()) == kLinkStatusRunning; }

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
    bool deviceRunning() const override { return m_link != 0; }

private:
    uint32_t m_link = 0;
};

/* The simulated USB device that the servers serve. */
struct SimDevice {
    testsupport::TempDir dir;
    std::unique_ptr<Device> dev;
    std::unique_ptr<UeiStore> store;

    uint32_t syncBurstMs = Config().syncBurstMs;

    /* burstMs: how far apart module-address queries may come and still be
     * one burst (of which the device answers two) */
    void attach(uint32_t burstMs = Config().syncBurstMs)
    {
        zsys_handler_set(NULL);
        setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1);
        syncBurstMs = burstMs;
        Config cfg;
        cfg.serialNumber = kSerial;
        cfg.model = 19;
        cfg.syncBurstMs = syncBurstMs;
        dev.reset(new Device(cfg));
        store.reset(new UeiStore(*dev));
        std::string err;
        ASSERT_TRUE(dev->attachUsb(dir.path(), &err)) << err;
    }
    /* The device restarts with another module address. */
    void moveTo(uint8_t address)
    {
        dev->detachUsb();
        store.reset();
        dev.reset();
        Config cfg;
        cfg.serialNumber = kSerial;
        cfg.model = 19;
        cfg.moduleAddress = address;
        cfg.syncBurstMs = syncBurstMs;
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

/* The simulated device and a server of it, of the kind a case names. */
template <class Param>
struct ServedDevice : ::testing::TestWithParam<Param> {
    SimDevice sim;
    std::unique_ptr<Server> server;
    Seams seams;

    void setUpServer(const Case& c, uint32_t syncBurstMs = Config().syncBurstMs)
    {
        ASSERT_NO_FATAL_FAILURE(sim.attach(syncBurstMs));
        aServer_SetGreetingAnswerDelay(c.greetingDelayMS);
        if (c.plain)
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
};

struct ManyClients : ServedDevice<Case> {
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpServer(GetParam())); }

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
        /* they knew it: the device was asked where it was (its module
         * address only when it did not answer there in time) */
        const std::vector<Bytes> handed = server->handed();
        ASSERT_FALSE(handed.empty());
        EXPECT_EQ(handed.front(), (Bytes{kAddr, 3, 0x03, 0x49, 0x20})) << ::testing::PrintToString(handed);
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
            objects[i].reset(new Quenlor::Tessal::Link(nimboSpec(server.port()), "side"));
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

/* Modules that connect at once over USB in the process that serves the
 * device: each is a client of the server, which knows the device's module
 * address from its link's sync; the device is never asked it. */
TEST(ModulesOverUsb, AtOnceInTheServersProcessAskTheDeviceNothingForTheirAddress)
{
    SimDevice sim;
    ASSERT_NO_FATAL_FAILURE(sim.attach());
    uint16_t port = 0;
    uint32_t itf = 0;
    LinkGuard served(aLink_CreateServer(kSerial, &port, &itf, 1));
    ASSERT_NE(served.id(), 0u);
    sim.dev->clearRecords();

    std::vector<std::unique_ptr<Quenlor::Tessal::Module>> modules;
    for (int i = 0; i < kClients; i++)
        modules.emplace_back(new Quenlor::Tessal::Module(0, (uint8_t)0));
    std::vector<aErr> results(kClients, aErrUnknown);
    std::vector<int> ms(kClients, 0);
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int i = 0; i < kClients; i++)
        threads.emplace_back([&, i] {
            results[i] = modules[i]->connect(linkTypeUSB, kSerial);
            ms[i] = msSince(t0);
        });
    for (auto& t : threads)
        t.join();
    RecordProperty("max_ms", *std::max_element(ms.begin(), ms.end()));
    for (int i = 0; i < kClients; i++) {
        EXPECT_EQ(results[i], aErrNone) << "module " << i;
        EXPECT_EQ(modules[i]->getModuleAddress(), kAddr) << "module " << i;
        const uint8_t hello[] = {(uint8_t)i};
        EXPECT_EQ(modules[i]->debug(hello, sizeof hello), aErrNone) << "module " << i;
    }
    size_t queries = 0;
    for (auto& p : sim.dev->received())
        queries += p.address == 0xAD && p.data.empty() ? 1 : 0;
    EXPECT_EQ(queries, 0u) << "module-address queries the device got";
}

/* A device that restarts with another module address is found there again
 * by every client link: through the plain stand-in (the client links ask
 * the device where it was, get no answer, and ask its address) and through
 * this project's server whose greeting answer comes too late for them (it
 * answers the address query itself). */
class MovedDevice : public ManyClients {
};

TEST_P(MovedDevice, IsFoundAgainAtItsNewAddressByEveryClientLink)
{
    constexpr uint8_t kMoved = 8;
    ASSERT_TRUE(server->start());
    auto links = makeAtOnce(kClients, [&] { return aLink_CreateClient(kLoopback, server->port(), 0); });
    for (auto& l : links)
        ASSERT_NE(l->id(), 0u);
    ASSERT_TRUE(linktest::eventually([&] { return all(links, kLinkStatusRunning); }, 10000))
        << "status " << statuses(links);

    if (GetParam().plain) {
        server->stop();  /* its client links see the loss only through their connection */
    }
    ASSERT_NO_FATAL_FAILURE(sim.moveTo(kMoved));
    ASSERT_TRUE(linktest::eventually([&] { return all(links, kLinkStatusIOError); }, 5000))
        << "status " << statuses(links);
    ASSERT_TRUE(linktest::eventually([&] { return server->deviceRunning(); }, 5000));
    if (GetParam().plain) {
        ASSERT_TRUE(server->start());
    }
    auto t0 = Clock::now();
    /* none is lost for good (the figure for the time: bench_server) */
    EXPECT_TRUE(linktest::eventually([&] { return all(links, kLinkStatusRunning); }, 15000))
        << "status " << statuses(links);
    RecordProperty("back_ms", msSince(t0));
    uint8_t n = 1;
    for (auto& l : links)
        EXPECT_TRUE(linktest::echo(*l, kMoved, {n++}, 3000)) << "link " << l->id();
}

INSTANTIATE_TEST_SUITE_P(Servers, MovedDevice,
                         ::testing::Values(Case{true, 0, "PlainStandIn"},
                                           Case{false, 1000, "OwnAnswersAfter1000ms"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

/* ---- client links of several processes at once ---- */

const char* kChildDir = "FLINTOR_MANY_CHILD_DIR";
constexpr int kProcesses = 4;
constexpr int kMakeWithinMS = 20000;  /* a client never made: never, however busy the host */

std::string childFile(const std::string& dir, int child, const char* what)
{
    return dir + "/" + std::to_string(child) + "." + what;
}

bool waitForFile(const std::string& path, int ms)
{
    return linktest::eventually([&] { return testsupport::FileExists(path); }, ms);
}

/* A child's part: once told to go, makes its client links (or Modules, from
 * link specs) at once, each tried again until it is made, echoes on each,
 * then waits for their server's restart and echoes again.  Prints
 * "made_ms=N back_ms=M". */
TEST(ManyProcessesChild, MakesClientLinksAtOnceAndSeesThemBackAfterARestart)
{
    using Quenlor::Tessal::Module;
    const char* dir = getenv(kChildDir);
    if (dir == nullptr)
        GTEST_SKIP() << "run only as a child of the ManyProcesses tests";
    zsys_handler_set(NULL);
    const int child = atoi(getenv("FLINTOR_MANY_CHILD"));
    const uint16_t port = (uint16_t)atoi(getenv("FLINTOR_MANY_PORT"));
    const int count = atoi(getenv("FLINTOR_MANY_EACH"));
    const bool modules = getenv("FLINTOR_MANY_MODULES") != nullptr;
    /* where the device answers once it is back (it may come back elsewhere) */
    const char* backAt = getenv("FLINTOR_MANY_BACK_ADDRESS");
    const uint8_t backAddress = backAt != nullptr ? (uint8_t)atoi(backAt) : kAddr;
    testsupport::WriteFile(childFile(dir, child, "ready"), "");
    ASSERT_TRUE(waitForFile(std::string(dir) + "/go", 60000));

    std::vector<std::unique_ptr<LinkGuard>> links;  /* client links */
    std::vector<std::unique_ptr<Module>> mods;      /* or Modules */
    std::vector<uint32_t> ids(count, 0);
    auto t0 = Clock::now();
    if (modules) {
        const linkSpec spec = nimboSpec(port);
        for (int i = 0; i < count; i++)
            mods.emplace_back(new Module(0, (uint8_t)0));
        std::vector<std::thread> threads;
        for (int i = 0; i < count; i++)
            threads.emplace_back([&, i] {
                if (linktest::eventually([&] { return mods[i]->connectFromSpec(spec) == aErrNone; },
                                         kMakeWithinMS))
                    ids[i] = mods[i]->getLink()->getLinkHandle();
            });
        for (auto& t : threads)
            t.join();
        for (auto& m : mods)
            EXPECT_EQ(m->getModuleAddress(), kAddr);
    } else {
        links = makeAtOnce(count, [&] {
            uint32_t id = 0;
            linktest::eventually([&] { return (id = aLink_CreateClient(kLoopback, port, 0)) != 0; },
                                 kMakeWithinMS);
            return id;
        });
        for (int i = 0; i < count; i++)
            ids[i] = links[i]->id();
    }
    auto allAre = [&](linkStatus status) {
        for (uint32_t id : ids)
            if (aLink_GetStatus(id) != status)
                return false;
        return true;
    };
    auto statusText = [&] {
        std::string text;
        for (uint32_t id : ids)
            text += std::to_string((int)aLink_GetStatus(id)) + " ";
        return text;
    };
    for (uint32_t id : ids)
        ASSERT_NE(id, 0u) << "never made";
    EXPECT_TRUE(linktest::eventually([&] { return allAre(kLinkStatusRunning); }, kMakeWithinMS))
        << "status " << statusText();
    const int made = msSince(t0);
    uint8_t n = (uint8_t)(child * count);
    for (uint32_t id : ids)
        EXPECT_TRUE(linktest::echo(id, kAddr, {n++}, 3000)) << "link " << id;
    /* (each is lost once the server stops; on a busy host some may run
     * again before the last is seen lost) */
    std::vector<uint32_t> losses(ids.size(), 0);
    for (size_t i = 0; i < ids.size(); i++)
        aLink_GetLossCount(ids[i], &losses[i]);
    auto allLostOnce = [&] {
        for (size_t i = 0; i < ids.size(); i++) {
            uint32_t n = 0;
            if (aLink_GetLossCount(ids[i], &n) != aErrNone || n == losses[i])
                return false;
        }
        return true;
    };
    testsupport::WriteFile(childFile(dir, child, "made"), "");
    ASSERT_TRUE(linktest::eventually(allLostOnce, 60000)) << "status " << statusText();
    auto t1 = Clock::now();
    EXPECT_TRUE(linktest::eventually([&] { return allAre(kLinkStatusRunning); }, kMakeWithinMS))
        << "status " << statusText();
    const int back = msSince(t1);
    /* (a link that made its new connection while the stopping server still
     * took one is lost once more, and runs again on the new server) */
    for (uint32_t id : ids)
        EXPECT_TRUE(linktest::eventually(
            [&] { return aLink_GetStatus(id) == kLinkStatusRunning && linktest::echo(id, backAddress, {n++}, 3000); },
            kMakeWithinMS))
            << "link " << id << " status " << (int)aLink_GetStatus(id);
    for (uint32_t id : ids) {
        uint8_t known = 0;
        EXPECT_EQ(aLink_GetKnownModuleAddress(id, &known), aErrNone);
        EXPECT_EQ(known, backAddress) << "link " << id;
    }
    printf("made_ms=%d back_ms=%d\n", made, back);
}

/* Child processes of a ManyProcesses test, each running the child's part. */
class Children {
public:
    /* `each` client links (or Modules) per child; backAddress: where the
     * device answers after the server's restart. */
    Children(int count, uint16_t port, int each, bool modules, uint8_t backAddress = kAddr)
    {
        std::map<std::string, std::string> env{{kChildDir, m_dir.path()},
                                               {"FLINTOR_MANY_PORT", std::to_string(port)},
                                               {"FLINTOR_MANY_EACH", std::to_string(each)},
                                               {"FLINTOR_MANY_BACK_ADDRESS", std::to_string(backAddress)}};
        if (modules)
            env["FLINTOR_MANY_MODULES"] = "1";
        for (int i = 0; i < count; i++) {
            auto childEnv = env;
            childEnv["FLINTOR_MANY_CHILD"] = std::to_string(i);
            m_children.push_back(std::async(std::launch::async, [childEnv] {
                return testsupport::RunProcess(
                    "/proc/self/exe",
                    {"--gtest_filter=ManyProcessesChild.MakesClientLinksAtOnceAndSeesThemBackAfterARestart"},
                    childEnv, 120000);
            }));
        }
    }
    /* Once every child is ready, all are told to go together; true when
     * every child made its links. */
    bool goAndAwaitMade()
    {
        const int n = (int)m_children.size();
        bool ready = true;
        for (int i = 0; i < n; i++)
            ready = ready && waitForFile(childFile(m_dir.path(), i, "ready"), 60000);
        testsupport::WriteFile(m_dir.path() + "/go", "");
        bool made = ready;
        for (int i = 0; i < n; i++)
            made = made && waitForFile(childFile(m_dir.path(), i, "made"), 60000);
        return made;
    }
    /* Every child's end: each must pass; the worst times are recorded. */
    void expectAllPassed()
    {
        int worstMade = 0, worstBack = 0;
        for (size_t i = 0; i < m_children.size(); i++) {
            testsupport::ProcessResult r = m_children[i].get();
            EXPECT_EQ(r.exitCode, 0) << "child " << i << "\n" << r.out << r.err;
            int madeMs = -1, backMs = -1;
            for (const std::string& line : testsupport::SplitLines(r.out))
                if (sscanf(line.c_str(), "made_ms=%d back_ms=%d", &madeMs, &backMs) == 2)
                    break;
            worstMade = std::max(worstMade, madeMs);
            worstBack = std::max(worstBack, backMs);
        }
        ::testing::Test::RecordProperty("made_max_ms", worstMade);
        ::testing::Test::RecordProperty("back_max_ms", worstBack);
    }

private:
    testsupport::TempDir m_dir;
    std::vector<std::future<testsupport::ProcessResult>> m_children;
};

/* Processes that connect at once, each with client links or Modules, to a
 * device that answers two module-address queries of a burst this wide. */
struct Spread {
    Case server;
    int processes;
    int each;
    bool modules;
    uint32_t syncBurstMs;
    const char* name;
};

struct ManyProcesses : ServedDevice<Spread> {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(setUpServer(GetParam().server, GetParam().syncBurstMs));
    }
};

/* The module-address queries the device got, and those it answered. */
std::pair<size_t, size_t> addressQueriesOf(const Device& dev)
{
    size_t got = 0, answered = 0;
    for (const devsim::Record& r : dev.records()) {
        if (r.raw || !r.packet.data.empty())
            continue;
        if (r.direction == devsim::Direction::FromHost && r.packet.address == 0xAD)
            got++;
        else if (r.direction == devsim::Direction::ToHost)
            answered++;
    }
    return {got, answered};
}

TEST_P(ManyProcesses, MadeAtOnceAllConnectAndAllComeBackAfterARestart)
{
    const Spread& spread = GetParam();
    ASSERT_TRUE(server->start());
    sim.dev->clearRecords();  /* (the server's own link synced before) */
    Children children(spread.processes, server->port(), spread.each, spread.modules);
    EXPECT_TRUE(children.goAndAwaitMade()) << "every child made its client links or Modules";
    if (server->records()) {
        /* what one process found served the others: the device was asked
         * its module address once for them all (once more where a busy
         * host's asker gave up before the answer came), and it answered
         * every such query, however wide its burst */
        EXPECT_LE(countOf(server->handed(), kAddressQuery), 2u)
            << ::testing::PrintToString(server->handed());
        const std::pair<size_t, size_t> queries = addressQueriesOf(*sim.dev);
        EXPECT_EQ(queries.second, queries.first) << "module-address queries answered of those the device got";
        RecordProperty("address_queries", (int)queries.first);
    }
    server->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(server->start());
    children.expectAllPassed();
}

constexpr uint32_t kBurst = 50; /* the device stand-in's own window */

INSTANTIATE_TEST_SUITE_P(
    Servers, ManyProcesses,
    ::testing::Values(Spread{Case{true, 0, ""}, 4, kClients, false, kBurst, "PlainStandIn4x8"},
                      Spread{Case{false, 0, ""}, 4, kClients, false, kBurst, "OwnAnswersAtOnce4x8"},
                      Spread{Case{false, 1000, ""}, 4, kClients, false, kBurst, "OwnAnswersAfter1000ms4x8"},
                      Spread{Case{true, 0, ""}, 2, 4, true, kBurst, "PlainStandIn2x4Modules"},
                      Spread{Case{false, 1000, ""}, 2, 4, true, kBurst, "OwnAnswersAfter1000ms2x4Modules"},
                      Spread{Case{true, 0, ""}, 8, 4, false, 50, "PlainStandIn8x4Burst50ms"},
                      Spread{Case{true, 0, ""}, 8, 4, false, 100, "PlainStandIn8x4Burst100ms"},
                      Spread{Case{true, 0, ""}, 8, 4, false, 200, "PlainStandIn8x4Burst200ms"},
                      Spread{Case{true, 0, ""}, 16, 1, true, 50, "PlainStandIn16x1ModulesBurst50ms"},
                      Spread{Case{true, 0, ""}, 16, 1, true, 100, "PlainStandIn16x1ModulesBurst100ms"},
                      Spread{Case{true, 0, ""}, 16, 1, true, 200, "PlainStandIn16x1ModulesBurst200ms"}),
    [](const ::testing::TestParamInfo<Spread>& i) { return i.param.name; });

/* A device that came back with another module address behind the plain
 * stand-in, whose client links are of several processes: one request
 * unanswered at the old address is enough for them all (each holds the
 * server 2 s), and every link runs again at the new one. */
struct MovedDeviceProcesses : ServedDevice<int> {
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpServer(Case{true, 0, ""})); }
};

TEST_P(MovedDeviceProcesses, OneUnansweredRequestAtTheOldAddressServesThemAll)
{
    constexpr uint8_t kMoved = 8;
    const Bytes staleQuery{kAddr, 3, 0x03, 0x49, 0x20};
    ASSERT_TRUE(server->start());
    Children children(GetParam(), server->port(), 4, false, kMoved);
    EXPECT_TRUE(children.goAndAwaitMade()) << "every child made its client links";
    server->stop();  /* its client links see the loss only through their connection */
    ASSERT_NO_FATAL_FAILURE(sim.moveTo(kMoved));
    ASSERT_TRUE(linktest::eventually([&] { return server->deviceRunning(); }, 5000));
    ASSERT_TRUE(server->start());
    children.expectAllPassed();
    /* one request at the old address (one more where a busy host held its
     * asker back so long that another took over its turn), and the device
     * asked its address about as rarely, not by each process for itself */
    const std::vector<Bytes> handed = server->handed();
    EXPECT_LE(countOf(handed, staleQuery), 2u) << ::testing::PrintToString(handed);
    EXPECT_LE(countOf(handed, kAddressQuery), 4u) << ::testing::PrintToString(handed);
}

INSTANTIATE_TEST_SUITE_P(Processes, MovedDeviceProcesses, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::to_string(i.param) + "x4";
                         });

/* ---- waiting for another process, and what another process can do ---- */

/* Starts this program again, running the tests `filter` names, with `env`
 * added to its environment; its output is dropped.  Its pid, 0 when it
 * could not start. */
pid_t spawnSelf(const std::string& filter, const std::map<std::string, std::string>& env)
{
    std::vector<std::string> vars;
    for (const char* keep : {"PATH", "TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = getenv(keep))
            vars.push_back(std::string(keep) + "=" + v);
    for (const auto& kv : env)
        vars.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (std::string& v : vars)
        envp.push_back(&v[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", arg = "--gtest_filter=" + filter;
    char* argv[] = {&self[0], &arg[0], nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

/* Ends a child process however the test ends. */
struct Reaped {
    pid_t pid;
    ~Reaped()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

/* A child's part: makes one client link of the server at FLINTOR_TURN_PORT,
 * and keeps it until the parent ends it. */
TEST(TurnHolderChild, MakesAClientLink)
{
    const char* port = getenv("FLINTOR_TURN_PORT");
    if (port == nullptr)
        GTEST_SKIP() << "run only as a child of the TurnHolder tests";
    zsys_handler_set(NULL);
    LinkGuard link(aLink_CreateClient(kLoopback, (uint16_t)atoi(port), 0));
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

struct Ending {
    int signal;
    const char* name;
};

class TurnHolder : public ::testing::TestWithParam<Ending> {
};

/* A client link of the server at `port`, made now, knows the device's
 * module address and its device echoes `hello`. */
void clientLinkMadeNow(uint16_t port, uint8_t hello)
{
    auto t0 = Clock::now();
    LinkGuard link(aLink_CreateClient(kLoopback, port, 0));
    ::testing::Test::RecordProperty("connect_ms", msSince(t0));
    ASSERT_NE(link.id(), 0u) << "no client link after " << msSince(t0) << " ms";
    uint8_t known = 0;
    EXPECT_EQ(aLink_GetKnownModuleAddress(link, &known), aErrNone);
    EXPECT_EQ(known, kAddr);
    EXPECT_TRUE(linktest::echo(link, kAddr, {hello}, 3000));
}

/* A process asks the device its module address through the plain stand-in
 * (the device answers 1200 ms late) and is stopped, or killed, while it
 * waits: another process's client link is made all the same, within its
 * bound, and knows the right address. */
TEST_P(TurnHolder, StoppedOrGoneWhileItAsksItMakesNoOtherProcesssConnectFail)
{
    SimDevice sim;
    ASSERT_NO_FATAL_FAILURE(sim.attach());
    Plain server;
    ASSERT_TRUE(server.start());
    sim.dev->delayReplies(0xAD, {}, 1200, 0, 1);
    Reaped child{spawnSelf("TurnHolderChild.MakesAClientLink",
                           {{"FLINTOR_TURN_PORT", std::to_string(server.port())}})};
    ASSERT_GT(child.pid, 0);
    /* the child asks: it holds the turn until the answer comes */
    ASSERT_TRUE(linktest::eventually([&] { return countOf(server.handed(), kAddressQuery) >= 1; }, 60000));
    ASSERT_EQ(kill(child.pid, GetParam().signal), 0);
    ASSERT_NO_FATAL_FAILURE(clientLinkMadeNow(server.port(), 0x51));
}

INSTANTIATE_TEST_SUITE_P(Endings, TurnHolder,
                         ::testing::Values(Ending{SIGSTOP, "Stopped"}, Ending{SIGKILL, "Killed"}),
                         [](const ::testing::TestParamInfo<Ending>& i) { return i.param.name; });

/* A child's part: takes the host's turn to ask the device of the server at
 * FLINTOR_HANG_PORT, tells so (FLINTOR_HANG_READY), and hangs: alive, but
 * renewing the turn no more. */
TEST(TurnHolderChild, TakesTheTurnAndHangs)
{
    const char* port = getenv("FLINTOR_HANG_PORT");
    const char* ready = getenv("FLINTOR_HANG_READY");
    if (port == nullptr || ready == nullptr)
        GTEST_SKIP() << "run only as a child of the HungTurnHolder test";
    ASSERT_EQ(aAddressFinder_TakeTurn(kLoopback, (uint16_t)atoi(port)), aErrNone);
    testsupport::WriteFile(ready, "");
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

/* A process that holds the turn and hangs (not stopped, not gone: nothing
 * tells it from one that waits for its answer but that it renews the turn no
 * more) delays another process's client link by its lease only: the link is
 * made within its bound and knows the right address. */
TEST(HungTurnHolder, RenewingItNoMoreItMakesNoOtherProcesssConnectFail)
{
    char path[4096];
    if (aAddressFinder_StatePath(kLoopback, 1, path, sizeof path) != aErrNone)
        GTEST_SKIP() << "no safe place for the host-wide file on this host: no turns";
    SimDevice sim;
    ASSERT_NO_FATAL_FAILURE(sim.attach());
    Plain server;
    ASSERT_TRUE(server.start());
    testsupport::TempDir dir;
    const std::string ready = dir / "ready";
    Reaped child{spawnSelf("TurnHolderChild.TakesTheTurnAndHangs",
                           {{"FLINTOR_HANG_PORT", std::to_string(server.port())}, {"FLINTOR_HANG_READY", ready}})};
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(waitForFile(ready, 60000));
    ASSERT_NO_FATAL_FAILURE(clientLinkMadeNow(server.port(), 0x52));
}

/* A Module of the plain stand-in's device connects (once; `retry`: until it
 * does, 10 s at most) and knows its right module address; empty when so,
 * else what went wrong. */
std::string connectsRight(uint16_t port, bool retry)
{
    Quenlor::Tessal::Module m(0, (uint8_t)0);
    const linkSpec spec = nimboSpec(port);
    aErr e = m.connectFromSpec(spec);
    if (e != aErrNone && retry)
        linktest::eventually([&] { return (e = m.connectFromSpec(spec)) == aErrNone; }, 10000);
    if (e != aErrNone)
        return "connect: " + std::to_string((int)e);
    if (m.getModuleAddress() != kAddr)
        return "module address " + std::to_string((int)m.getModuleAddress());
    const uint8_t hello[] = {0x5A};
    if (m.debug(hello, sizeof hello) != aErrNone)
        return "no echo";
    return "";
}

/* What another process does with the host-wide state of a server: another
 * user's process binds every name it can in the host's shared namespaces
 * (the name a turn once was, say) and tries to write the host-wide file; a
 * process of this user holds that file's lock, writes a wrong address into
 * it, writes garbage over it.  None of it makes a connect fail or gives it a
 * wrong address. */
struct HostWideState : ::testing::Test {
    SimDevice sim;

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(sim.attach()); }

    /* the host-wide file of a server; empty when this host has no safe
     * place for it */
    static std::string stateOf(uint16_t port)
    {
        char path[4096];
        return aAddressFinder_StatePath(kLoopback, port, path, sizeof path) == aErrNone ? std::string(path)
                                                                                        : std::string();
    }
    static bool shared() { return !stateOf(1).empty(); }
};

TEST_F(HostWideState, AnotherUsersProcessMakesNoConnectFail)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser to run a process as another user";
    const bool shared = HostWideState::shared();
    Plain server;
    ASSERT_TRUE(server.start());
    const std::string statePath = stateOf(server.port());
    char name[108];
    memset(name, 0, sizeof name);
    const int length = snprintf(name + 1, sizeof name - 1, "flintor-module-address-%012llx",
                                (unsigned long long)(((uint64_t)kLoopback << 16) | server.port()));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Reaped other{fork()};
    if (other.pid == 0) {
        /* (only system calls from here on: the parent has threads) */
        uint8_t wrote = 0;
        if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
            int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
            struct sockaddr_un a;
            memset(&a, 0, sizeof a);
            a.sun_family = AF_UNIX;
            memcpy(a.sun_path, name, sizeof a.sun_path);
            bind(fd, (struct sockaddr*)&a, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + length));
            int f = shared ? open(statePath.c_str(), O_RDWR | O_CREAT, 0666) : -1;
            if (f >= 0 && flock(f, LOCK_EX) == 0 && write(f, "garbage", 7) == 7)
                wrote = 1;
            if (write(ready[1], &wrote, 1) == 1)
                pause();
        }
        _exit(1);
    }
    ASSERT_GT(other.pid, 0);
    close(ready[1]);
    uint8_t wrote = 2;
    struct pollfd pfd = {ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    ASSERT_EQ(read(ready[0], &wrote, 1), 1);
    close(ready[0]);
    EXPECT_EQ(wrote, 0) << "another user could write the host-wide file";
    EXPECT_EQ(connectsRight(server.port(), false), "");
    LinkGuard link(aLink_CreateClient(kLoopback, server.port(), 0));
    EXPECT_NE(link.id(), 0u);
}

TEST_F(HostWideState, AProcessThatHoldsItsLockMakesNoConnectFail)
{
    if (!shared())
        GTEST_SKIP() << "no safe place for the host-wide file on this host";
    Plain server;
    ASSERT_TRUE(server.start());
    int f = open(stateOf(server.port()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    ASSERT_EQ(flock(f, LOCK_EX), 0);
    EXPECT_EQ(connectsRight(server.port(), false), "");
    close(f);
}

TEST_F(HostWideState, AWrongAddressWrittenIntoItGivesNoWrongAddress)
{
    if (!shared())
        GTEST_SKIP() << "no safe place for the host-wide file on this host";
    Plain server;
    ASSERT_TRUE(server.start());
    ASSERT_EQ(aAddressFinder_NoteAnswer(kLoopback, server.port(), 10, kSerial), aErrNone);
    /* (asked there, the device does not answer: the stand-in holds its
     * clients 2 s, which the connect may not outlast on a busy host) */
    EXPECT_EQ(connectsRight(server.port(), true), "");
    const Bytes atWrong{10, 3, 0x03, 0x49, 0x20};
    EXPECT_LE(countOf(server.handed(), atWrong), 1u) << ::testing::PrintToString(server.handed());
}

TEST_F(HostWideState, GarbageWrittenOverItMakesNoConnectFail)
{
    if (!shared())
        GTEST_SKIP() << "no safe place for the host-wide file on this host";
    Plain server;
    ASSERT_TRUE(server.start());
    ASSERT_EQ(aAddressFinder_NoteAnswer(kLoopback, server.port(), kAddr, kSerial), aErrNone);
    std::string garbage(16384, '\0');
    uint32_t x = 0x9E3779B9u ^ (uint32_t)getpid();
    for (char& c : garbage) {
        x = x * 1664525u + 1013904223u;
        c = (char)(x >> 24);
    }
    testsupport::WriteFile(stateOf(server.port()), garbage);
    EXPECT_EQ(connectsRight(server.port(), false), "");
}

}  // namespace

#endif  // TESSAL_SIM_USB
