// A USB device is claimed by one process at a time, as a host's USB stack
// gives it: processes of this program (each a library user with the default
// configuration) that want one simulated device reach it through the local
// link server of the process that claimed it, whether they come one after
// another or all at once, and also while that server is still starting.
// The device never holds more than one USB session.  Without the fallback
// (or without server links) the answer is that the device is held.
//
// The device's serial number is made from this process's id: the servers'
// beacons are heard host-wide (127.255.255.255:8585), and the plain, TSan
// and ASan runs of this test may run at the same time.
#include "TestSupport.h"

#include "LinkTestUtil.h"

#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "aLink.h"
#include "aStream_Client.h"
#include "devsim/DeviceSim.h"
#include "devsim/UeiStore.h"

#include <czmq.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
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
using Quenlor::Tessal::Module;
using Quenlor::Tessal::NimboConfig;
using Quenlor::Tessal::SystemClass;

namespace {

constexpr uint8_t kModel = 19;
constexpr int kWithinMS = 3000;
constexpr int kChildLimitMS = 120000;
const char* kFlagsEnv = "FLINTOR_CLAIM_FLAGS";

using Clock = std::chrono::steady_clock;

using linktest::msSince;

/* A serial number of this process's own for test `n`. */
uint32_t serialFor(uint8_t n)
{
    return 0x5C000000u | ((uint32_t)(getpid() & 0xFFFF) << 8) | n;
}

std::string flag(const std::string& dir, int child, const char* what)
{
    return dir + "/" + std::to_string(child) + "." + what;
}

bool waitForFile(const std::string& path, int ms)
{
    return linktest::eventually([&] { return testsupport::FileExists(path); }, ms);
}

/* Written whole or not at all: the reader polls for the name. */
void writeAtomically(const std::string& path, const std::string& text)
{
    testsupport::WriteFile(path + ".tmp", text);
    rename((path + ".tmp").c_str(), path.c_str());
}

/* What a child saw. */
struct Outcome {
    int result = -1;   /* of Module::connect */
    int ms = -1;       /* how long the connect took */
    int type = 0;      /* link type it connected by */
    int port = 0;      /* the server's port (through a server) */
    int reads = -1;    /* result of reading the serial number and model */
    uint32_t serial = 0;
    int model = 0;
    int pid = 0;
};

Outcome parse(const std::string& text)
{
    Outcome o;
    if (sscanf(text.c_str(), "result=%d ms=%d type=%d port=%d reads=%d serial=%x model=%d pid=%d",
               &o.result, &o.ms, &o.type, &o.port, &o.reads, &o.serial, &o.model, &o.pid) != 8)
        o.result = -2;
    return o;
}

std::string describe(const Outcome& o)
{
    char text[192];
    snprintf(text, sizeof text, "result=%d ms=%d type=%d port=%d reads=%d serial=%08X model=%d pid=%d",
             o.result, o.ms, o.type, o.port, o.reads, o.serial, o.model, o.pid);
    return text;
}

/* A child's part: once told to go, connects a Module to the device over
 * USB (the default configuration unless the environment names another),
 * reads the device's serial number and model, tells what it saw, and keeps
 * its connection (and the server it may run) until told to end. */
TEST(UsbClaimChild, ConnectsReadsAndHolds)
{
    const char* dir = getenv(kFlagsEnv);
    if (dir == nullptr)
        GTEST_SKIP() << "run only as a child of the claim tests";
    zsys_handler_set(NULL);
    const int child = atoi(getenv("FLINTOR_CLAIM_CHILD"));
    const uint32_t serial = (uint32_t)strtoul(getenv("FLINTOR_CLAIM_SERIAL"), nullptr, 16);
    Module module(0, (uint8_t)0);
    if (const char* c = getenv("FLINTOR_CLAIM_CONFIG")) {
        NimboConfig config;
        config.enabled = (uint8_t)(c[0] - '0');
        config.fallback = (uint8_t)(c[1] - '0');
        ASSERT_EQ(module.setConfig(config), aErrNone);
    }
    testsupport::WriteFile(flag(dir, child, "ready"), "");
    ASSERT_TRUE(waitForFile(std::string(dir) + "/go", 60000));
    Outcome o;
    o.pid = (int)getpid();
    auto t0 = Clock::now();
    o.result = module.connect(linkTypeUSB, serial);
    o.ms = msSince(t0);
    linkSpec spec;
    if (module.getLinkSpecifier(&spec) == aErrNone) {
        o.type = (int)spec.type;
        o.port = spec.type == linkTypeNimbo ? (int)spec.transport2 : 0;
    }
    if (o.result == aErrNone) {
        SystemClass system;
        system.init(&module, 0);
        uint8_t model = 0;
        o.reads = system.getSerialNumber(&o.serial);
        if (o.reads == aErrNone)
            o.reads = system.getModel(&model);
        o.model = model;
    }
    writeAtomically(flag(dir, child, "result"), describe(o));
    EXPECT_TRUE(waitForFile(std::string(dir) + "/end", 60000));
    module.disconnect();
}

/* The simulated device, and processes of this program that want it. */
class Claim : public ::testing::Test {
protected:
    testsupport::TempDir usb, flags;
    std::unique_ptr<Device> dev;
    std::unique_ptr<UeiStore> store;
    uint32_t serial = 0;
    std::vector<std::future<testsupport::ProcessResult>> children;

    void attach(uint8_t n)
    {
        zsys_handler_set(NULL);
        setenv("TESSAL_SIM_USB_DIR", usb.path().c_str(), 1);
        serial = serialFor(n);
        Config cfg;
        cfg.serialNumber = serial;
        cfg.model = kModel;
        dev.reset(new Device(cfg));
        store.reset(new UeiStore(*dev));
        std::string err;
        ASSERT_TRUE(dev->attachUsb(usb.path(), &err)) << err;
    }
    /* Child `i`, with the configuration "EF" (enabled, fallback; empty: the
     * default); it connects once go() is said. */
    void spawn(int i, const std::string& config = "")
    {
        char hex[16];
        snprintf(hex, sizeof hex, "%X", serial);
        std::map<std::string, std::string> env{{kFlagsEnv, flags.path()},
                                               {"FLINTOR_CLAIM_CHILD", std::to_string(i)},
                                               {"FLINTOR_CLAIM_SERIAL", hex},
                                               {"TESSAL_SIM_USB_DIR", usb.path()}};
        if (!config.empty())
            env["FLINTOR_CLAIM_CONFIG"] = config;
        children.push_back(std::async(std::launch::async, [env] {
            return testsupport::RunProcess(
                "/proc/self/exe", {"--gtest_filter=UsbClaimChild.ConnectsReadsAndHolds"}, env,
                kChildLimitMS);
        }));
    }
    bool ready(int i) { return waitForFile(flag(flags.path(), i, "ready"), 60000); }
    void go() { testsupport::WriteFile(flags.join("go"), ""); }
    Outcome outcome(int i)
    {
        if (!waitForFile(flag(flags.path(), i, "result"), 60000))
            return Outcome();
        return parse(testsupport::ReadFile(flag(flags.path(), i, "result")));
    }
    /* Ends every child; each must have passed. */
    void TearDown() override
    {
        testsupport::WriteFile(flags.join("end"), "");
        for (size_t i = 0; i < children.size(); i++) {
            testsupport::ProcessResult r = children[i].get();
            EXPECT_EQ(r.exitCode, 0) << "child " << i << "\n" << r.out << r.err;
        }
        store.reset();
        dev.reset();
    }
    /* A child that connected within 3 s and read the device's values. */
    void expectServed(const Outcome& o, int i)
    {
        EXPECT_EQ(o.result, aErrNone) << "child " << i << ": " << describe(o);
        EXPECT_LE(o.ms, kWithinMS) << "child " << i << ": " << describe(o);
        EXPECT_EQ(o.reads, aErrNone) << "child " << i << ": " << describe(o);
        EXPECT_EQ(o.serial, serial) << "child " << i;
        EXPECT_EQ(o.model, kModel) << "child " << i;
    }
};

TEST_F(Claim, OneAfterAnotherTheSecondGoesThroughTheFirstOnesServer)
{
    ASSERT_NO_FATAL_FAILURE(attach(1));
    spawn(0);
    ASSERT_TRUE(ready(0));
    go();
    const Outcome first = outcome(0);
    expectServed(first, 0);
    EXPECT_EQ(first.type, (int)linkTypeUSB) << "the first claims the device";
    spawn(1);
    ASSERT_TRUE(ready(1));
    const Outcome second = outcome(1);
    expectServed(second, 1);
    EXPECT_EQ(second.type, (int)linkTypeNimbo) << "the second goes through the first one's server";
    EXPECT_EQ(dev->peakUsbSessions(), 1);
    EXPECT_EQ(dev->connectionsAccepted(), 1);
    RecordProperty("first_ms", first.ms);
    RecordProperty("second_ms", second.ms);
}

TEST_F(Claim, EightAtOnceAllConnectOneClaimsTheDevice)
{
    constexpr int kProcesses = 8;
    ASSERT_NO_FATAL_FAILURE(attach(2));
    for (int i = 0; i < kProcesses; i++)
        spawn(i);
    for (int i = 0; i < kProcesses; i++)
        ASSERT_TRUE(ready(i)) << "child " << i;
    go();
    int overUsb = 0, worst = 0;
    std::vector<int> ports;
    for (int i = 0; i < kProcesses; i++) {
        const Outcome o = outcome(i);
        expectServed(o, i);
        overUsb += o.type == (int)linkTypeUSB ? 1 : 0;
        if (o.type == (int)linkTypeNimbo)
            ports.push_back(o.port);
        worst = std::max(worst, o.ms);
    }
    EXPECT_EQ(overUsb, 1) << "processes that claimed the device";
    EXPECT_EQ(ports.size(), (size_t)kProcesses - 1);
    EXPECT_EQ(std::count(ports.begin(), ports.end(), ports.empty() ? 0 : ports.front()),
              (long)ports.size())
        << "all through one server";
    EXPECT_EQ(dev->peakUsbSessions(), 1);
    EXPECT_EQ(dev->connectionsAccepted(), 1);
    RecordProperty("max_ms", worst);
}

/* The device is claimed, and its server comes only later than one beacon
 * search lasts: the processes that want it wait for the server. */
TEST_F(Claim, ServerThatStartsLateIsFoundByThoseWaiting)
{
    constexpr int kProcesses = 2;
    constexpr int kLateMS = 3000;
    ASSERT_NO_FATAL_FAILURE(attach(3));
    linktest::LinkGuard held(aLink_CreateUSB(serial));
    ASSERT_NE(held.id(), 0u);
    for (int i = 0; i < kProcesses; i++)
        spawn(i);
    for (int i = 0; i < kProcesses; i++)
        ASSERT_TRUE(ready(i));
    go();
    std::this_thread::sleep_for(std::chrono::milliseconds(kLateMS));
    uint16_t port = 0;
    uint32_t itf = 0;
    /* the server starts beside the USB link this process holds */
    linktest::LinkGuard served(aLink_CreateServer(serial, &port, &itf, 1));
    ASSERT_NE(served.id(), 0u);
    for (int i = 0; i < kProcesses; i++) {
        const Outcome o = outcome(i);
        EXPECT_EQ(o.result, aErrNone) << describe(o);
        EXPECT_EQ(o.type, (int)linkTypeNimbo) << describe(o);
        EXPECT_EQ(o.port, port) << describe(o);
        EXPECT_GE(o.ms, kLateMS) << describe(o);
        EXPECT_LE(o.ms, kLateMS + kWithinMS) << "found within 3 s of its start: " << describe(o);
        EXPECT_EQ(o.reads, aErrNone) << describe(o);
        EXPECT_EQ(o.serial, serial);
    }
    EXPECT_EQ(dev->peakUsbSessions(), 1);
}

/* Configurations that cannot go through the holder's server: the device is
 * held (aErrBusy), and it never sees a second session.  With the default
 * configuration and a holder that serves nothing (or is stopped, its server
 * with it), the search for a server ends (bounded) with the same answer. */
struct HeldCase {
    const char* holder;   /* the holder's configuration */
    bool stopped;         /* the holder is stopped (SIGSTOP) meanwhile */
    uint8_t enabled, fallback;
    int withinMS;         /* the answer comes this soon */
    const char* name;
};

class HeldDevice : public Claim, public ::testing::WithParamInterface<HeldCase> {
};

TEST_P(HeldDevice, AnswerIsThatTheDeviceIsHeld)
{
    const HeldCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(attach(4));
    spawn(0, c.holder);
    ASSERT_TRUE(ready(0));
    go();
    const Outcome holder = outcome(0);
    ASSERT_EQ(holder.result, aErrNone) << describe(holder);
    ASSERT_EQ(holder.type, (int)linkTypeUSB);
    struct Continue {
        int pid = 0;
        ~Continue()
        {
            if (pid > 0)
                kill(pid, SIGCONT);
        }
    } resume;
    if (c.stopped) {
        ASSERT_GT(holder.pid, 0);
        ASSERT_EQ(kill(holder.pid, SIGSTOP), 0);
        resume.pid = holder.pid;
    }

    Module module(0, (uint8_t)0);
    NimboConfig config;
    config.enabled = c.enabled;
    config.fallback = c.fallback;
    ASSERT_EQ(module.setConfig(config), aErrNone);
    auto t0 = Clock::now();
    EXPECT_EQ(module.connect(linkTypeUSB, serial), aErrBusy);
    const int ms = msSince(t0);
    EXPECT_LE(ms, c.withinMS);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(dev->peakUsbSessions(), 1);
    EXPECT_EQ(dev->connectionsAccepted(), 1);
    RecordProperty("ms", ms);
}

/* The holder's server was found (its beacon heard), and the holder stops
 * as the connection to it starts: the server accepts (the kernel does that
 * for it) but never answers.  The connect ends, bounded, with the answer
 * that the device is held, never with a link to the stopped server. */
TEST_F(Claim, HolderStoppedAsItsServerIsReachedEndsInTimeNotAHang)
{
    ASSERT_NO_FATAL_FAILURE(attach(5));
    spawn(0);
    ASSERT_TRUE(ready(0));
    go();
    const Outcome holder = outcome(0);
    ASSERT_EQ(holder.result, aErrNone) << describe(holder);
    ASSERT_EQ(holder.type, (int)linkTypeUSB);
    ASSERT_GT(holder.pid, 0);
    struct Stopper {
        int pid;
        std::atomic<int> stops{0};
        static void hook(uint16_t, void* ref)
        {
            Stopper* s = (Stopper*)ref;
            if (s->stops++ == 0)
                kill(s->pid, SIGSTOP);
        }
        ~Stopper()
        {
            aStream_SetClientConnectHook(nullptr, nullptr);
            kill(pid, SIGCONT);
        }
    } stopper{holder.pid};
    aStream_SetClientConnectHook(Stopper::hook, &stopper);

    Module module(0, (uint8_t)0);
    auto t0 = Clock::now();
    EXPECT_EQ(module.connect(linkTypeUSB, serial), aErrBusy);
    const int ms = msSince(t0);
    EXPECT_GE(stopper.stops.load(), 1) << "the holder's server was never reached";
    EXPECT_LE(ms, 30000);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(dev->peakUsbSessions(), 1);
    RecordProperty("ms", ms);
}

/* A holder that serves nothing lets the device go while another process
 * looks for its server: that one takes the device over USB then, not only
 * once its search for a server has run out (10 s). */
TEST_F(Claim, DeviceLetGoDuringTheSearchIsTakenOverUsbSoon)
{
    constexpr int kHoldMS = 1000;
    constexpr int kSearchMS = 10000;
    ASSERT_NO_FATAL_FAILURE(attach(6));
    spawn(0, "00");
    ASSERT_TRUE(ready(0));
    go();
    const Outcome holder = outcome(0);
    ASSERT_EQ(holder.result, aErrNone) << describe(holder);
    ASSERT_EQ(holder.type, (int)linkTypeUSB);

    std::thread release([this, hold = kHoldMS] {
        std::this_thread::sleep_for(std::chrono::milliseconds(hold));
        testsupport::WriteFile(flags.join("end"), "");
    });
    Module module(0, (uint8_t)0);
    auto t0 = Clock::now();
    const aErr e = module.connect(linkTypeUSB, serial);
    const int ms = msSince(t0);
    release.join();
    EXPECT_EQ(e, aErrNone);
    linkSpec spec;
    ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ((int)spec.type, (int)linkTypeUSB);
    /* let go after 1 s; one beacon search (2.2 s) later at most it is taken */
    EXPECT_LT(ms, kSearchMS - 2000) << "taken only once the search for a server ran out";
    EXPECT_EQ(dev->peakUsbSessions(), 1);
    module.disconnect();
    RecordProperty("ms", ms);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, HeldDevice,
    ::testing::Values(HeldCase{"", false, 1, 0, 2000, "ServedWithoutFallback"},
                      HeldCase{"", false, 0, 0, 2000, "ServedWithoutServerLinks"},
                      HeldCase{"", false, 0, 1, 2000, "ServedFallbackWithoutServerLinks"},
                      HeldCase{"00", false, 0, 0, 2000, "UnservedWithoutServerLinks"},
                      HeldCase{"00", false, 1, 1, 20000, "UnservedDefaultSearchesBounded"},
                      HeldCase{"", true, 1, 1, 20000, "StoppedServerDefaultSearchesBounded"}),
    [](const ::testing::TestParamInfo<HeldCase>& i) { return i.param.name; });

}  // namespace

#endif  // TESSAL_SIM_USB
