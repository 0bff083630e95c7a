// TCP/IP discovery end to end: the library on the host side of the harness,
// simulated devices (discovery responders) on the device side.
#include "NetnsTest.h"

#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkSpecifier.h"
#include "aPacket.h"
#include "devsim/DeviceSim.h"
#include "devsim/DiscoveryResponder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using devsim::DiscoveryIdentity;
using devsim::DiscoveryOptions;
using devsim::DiscoveryResponder;

// Reads the monotonic clock, so measured waits do not jump if the wall clock is set. Example:
// tv_sec 3 and tv_nsec 250000000 give 3000 + 250 = 3250 ms.
uint64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// Copies the spec into 32 native-order 32-bit words, starting from zero, so a test can compare
// every field, including ones it never names, against an expected layout in one comparison.
std::vector<uint32_t> words(const linkSpec& spec)
{
    std::vector<uint32_t> w(32);
    memcpy(w.data(), &spec, sizeof(spec));
    return w;
}

// Collects what the callback was handed.
struct Collector {
    // Every spec handed to the callback, in call order, including ones the callback declined to
    // take.
    std::vector<linkSpec> specs;
    // Filled from nowMs() next to each spec, so a test can measure how long the discovery kept
    // waiting after its last call.
    std::vector<uint64_t> at;   // when each call came
    // With stopAfter 1, the first call pushes one spec, 1 < 1 is false and the callback returns
    // false, asking the discovery to stop.
    size_t stopAfter = 0;       // 0: never stop
    // Written to *success; with false the discovery still delivers each spec but, as the refusing
    // case shows, counts none of them.
    bool take = true;

    // Returns true to keep the discovery going. The expectations check that both pointers are
    // given and that the success flag starts each call false.
    static bool callback(const linkSpec* spec, bool* success, void* ref)
    {
        auto* self = static_cast<Collector*>(ref);
        EXPECT_NE(spec, nullptr);
        EXPECT_NE(success, nullptr);
        EXPECT_FALSE(*success);  // cleared before each call
        self->specs.push_back(*spec);
        self->at.push_back(nowMs());
        *success = self->take;
        return self->stopAfter == 0 || self->specs.size() < self->stopAfter;
    }
};

class DiscoveryTest : public ::testing::Test {
protected:
    // Asserting here fails every test before it runs an ip command or enters a namespace outside
    // the harness.
    void SetUp() override { ASSERT_TRUE(netns::InHarness()); }

    // A simulated device on the device side answering from `address`
    // (added to d0 when it is not the harness's own device address).
    DiscoveryResponder* addDevice(const DiscoveryIdentity& id, const std::string& address)
    {
        // The harness's own device address is already on d0, and adding it a second time would
        // make the ip command fail.
        if (address != netns::DeviceAddr()) {
            std::string error;
            EXPECT_TRUE(netns::Ip({"-n", netns::DeviceNs(), "addr", "add", address + "/24", "dev",
                                   "d0"},
                                  &error))
                << error;
        }
        DiscoveryOptions options;
        options.address = address;
        // The responder is built outside the namespace but started inside it, so the sockets it
        // makes on start belong to the device side.
        auto responder = std::make_unique<DiscoveryResponder>(id, options);
        {
            // The scope ends before push_back, so the calling thread is back in its own namespace
            // for the rest of the test.
            netns::Enter inside(netns::DeviceNsPath());
            EXPECT_TRUE(inside.ok());
            std::string error;
            EXPECT_TRUE(responder->start(&error)) << error;
        }
        // The fixture owns each responder; the returned pointer stays valid until TearDown clears
        // m_devices.
        m_devices.push_back(std::move(responder));
        return m_devices.back().get();
    }

    // Sends `datagrams` to the host's reply port from the device side, one
    // every `everyMs`, until stopped.
    void startReplyStream(std::vector<std::vector<uint8_t>> datagrams, uint32_t everyMs)
    {
        int fd = -1;
        {
            // The socket is made while this thread is in the device namespace and stays there
            // after Enter is gone. Its datagrams therefore leave from the device side, although
            // the sending thread starts later in the host namespace.
            netns::Enter inside(netns::DeviceNsPath());
            ASSERT_TRUE(inside.ok());
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
        // If the socket failed, the assertion returns before any thread starts, so TearDown finds
        // nothing to join.
        ASSERT_GE(fd, 0);
        // Cleared before the thread starts, so that a stop left over from an earlier stream cannot
        // end this one at once.
        m_streamStop = false;
        // The lambda copies the datagrams and the descriptor; from here on the thread owns fd and
        // closes it when it ends.
        m_stream = std::thread([this, fd, datagrams, everyMs] {
            struct sockaddr_in to;
            memset(&to, 0, sizeof(to));
            to.sin_family = AF_INET;
            to.sin_port = htons(aDISCOVERY_REPLY_PORT);
            // Addr already gives network order, so the value goes into s_addr unchanged.
            to.sin_addr.s_addr = netns::Addr(netns::HostAddr());
            size_t i = 0;
            // Bounded by the test's own stop and by a hard cap of 20 s.
            for (uint64_t end = nowMs() + 20000; !m_streamStop && nowMs() < end; ++i) {
                // Cycles round-robin: with two datagrams, i = 0, 1, 2, 3 sends the first, second,
                // first, second.
                const auto& d = datagrams[i % datagrams.size()];
                sendto(fd, d.data(), d.size(), 0, (struct sockaddr*)&to, sizeof(to));
                std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
            }
            close(fd);
        });
    }

    // The stream stops before the responders go away, and join runs only when a stream was
    // started, since joining a thread that was never started throws.
    void TearDown() override
    {
        m_streamStop = true;
        if (m_stream.joinable())
            m_stream.join();
        m_devices.clear();
    }

    // Destroyed in TearDown; tests keep only raw pointers into it.
    std::vector<std::unique_ptr<DiscoveryResponder>> m_devices;
    // Started only by startReplyStream.
    std::thread m_stream;
    // Polled by the stream thread on each pass, so it can be set from the test thread.
    std::atomic<bool> m_streamStop{false};
};

// Builds the exact datagram a responder would send for this identity, so tests can inject copies
// of it, trimmed ones or ones with bad fields.
std::vector<uint8_t> reply(uint8_t address, uint16_t port, uint32_t serial, uint8_t model)
{
    DiscoveryIdentity id;
    id.moduleAddress = address;
    id.tcpPort = port;
    id.serialNumber = serial;
    id.model = model;
    auto p = DiscoveryResponder::formatReply(id);
    return std::vector<uint8_t>(p.begin(), p.end());
}

TEST_F(DiscoveryTest, InterfaceListHasTheUsableAddressesOnly)
{
    // A second address on h0, and a veth pair with an address that stays down.
    ASSERT_TRUE(netns::Ip({"addr", "add", "10.9.0.3/24", "dev", "h0"}));
    ASSERT_TRUE(netns::Ip({"link", "add", "x0", "type", "veth", "peer", "name", "x1"}));
    ASSERT_TRUE(netns::Ip({"addr", "add", "10.9.1.1/24", "dev", "x0"}));

    // Room for 8 entries, more than the two expected, so a third listed address would show in n
    // and in the set.
    uint32_t list[8] = {0};
    uint32_t n = aDiscovery_GetIPv4Interfaces(list, 8);
    std::set<std::string> found;
    for (uint32_t i = 0; i < n; ++i)
        found.insert(netns::Dotted(list[i]));
    EXPECT_EQ(found, (std::set<std::string>{"10.9.0.1", "10.9.0.3"}));
    EXPECT_EQ(n, 2u);

    // A capacity of 1 truncates the result to one entry, while a null list or a zero capacity
    // gives 0.
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(list, 1), 1u);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 8), 0u);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(list, 0), 0u);
}

TEST_F(DiscoveryTest, OneExactRequestPerAddressAndTheReplyAsLinkSpecWords)
{
    // A second address on h0 makes the library send from two sources, which the multiset below
    // counts.
    ASSERT_TRUE(netns::Ip({"addr", "add", "10.9.0.3/24", "dev", "h0"}));
    DiscoveryIdentity id;
    id.serialNumber = 0x1A2B3C4D;
    id.model = 0x13;
    id.moduleAddress = 0x06;
    id.tcpPort = 8017;
    DiscoveryResponder* device = addDevice(id, netns::DeviceAddr());

    Collector got;
    uint64_t start = nowMs();
    uint8_t count = aDiscovery_EnumerateModules(linkTypeTCPIP, Collector::callback, &got, 0);
    uint64_t end = nowMs();

    // The device saw one request from each usable host address, each exactly
    // the 16 request bytes.
    auto requests = device->received();
    // A multiset rather than a set, so a second request from the same address would break the
    // comparison.
    std::multiset<std::string> from;
    for (const auto& r : requests) {
        from.insert(r.from);
        EXPECT_EQ(r.bytes, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    EXPECT_EQ(from, (std::multiset<std::string>{"10.9.0.1", "10.9.0.3"}));
    // One answer per request, so the device replied twice and the library saw a duplicate.
    EXPECT_EQ(device->answered(), 2u);

    // Two replies from one device: reported once, word by word.
    ASSERT_EQ(got.specs.size(), 1u);
    EXPECT_EQ(count, 1);
    // Words 1 and 4 both hold the serial number and words 2 and 3 the module address; word 6 is
    // the replying address in network order and word 7 the announced TCP port. Every word after
    // them must stay zero.
    std::vector<uint32_t> expected(32, 0);
    expected[0] = 2;
    expected[1] = 0x1A2B3C4D;
    expected[2] = 0x06;
    expected[3] = 0x06;
    expected[4] = 0x1A2B3C4D;
    expected[5] = 0x13;
    expected[6] = netns::Addr("10.9.0.2");
    expected[7] = 8017;
    EXPECT_EQ(words(got.specs[0]), expected);

    // Discovery ends 2000 ms after the last reply (the duplicate counts as a
    // reply), not much later.
    uint64_t sinceLast = end - got.at.back();
    EXPECT_GE(sinceLast, 1900u);
    EXPECT_LT(end - start, 4000u);
    printf("discovery of one device took %llu ms\n", (unsigned long long)(end - start));
}

TEST_F(DiscoveryTest, EndsTwoSecondsAfterALateReply)
{
    DiscoveryIdentity id;
    id.serialNumber = 77;
    id.tcpPort = 9000;
    DiscoveryResponder* device = addDevice(id, netns::DeviceAddr());
    // With a 1200 ms delay the callback comes at about 1200 ms, and the discovery should end near
    // 1200 + 2000 = 3200 ms, well under the 4500 ms bound.
    device->setReplyDelayMs(1200);

    Collector got;
    uint64_t start = nowMs();
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, Collector::callback, &got, 0), 1);
    uint64_t end = nowMs();
    ASSERT_EQ(got.specs.size(), 1u);
    // The late reply restarted the 2000 ms wait.
    EXPECT_GE(got.at[0] - start, 1100u);
    EXPECT_GE(end - got.at[0], 1900u);
    EXPECT_LT(end - start, 4500u);
}

TEST_F(DiscoveryTest, CallbackStopsEarlyAndOnlyTakenLinkSpecsCount)
{
    DiscoveryIdentity a;
    a.serialNumber = 1001;
    a.tcpPort = 9001;
    DiscoveryIdentity b;
    b.serialNumber = 1002;
    b.tcpPort = 9002;
    addDevice(a, netns::DeviceAddr());
    // A second address puts the two devices on different senders, so both replies are distinct.
    addDevice(b, "10.9.0.4");

    {
        Collector stopper;
        stopper.stopAfter = 1;
        uint64_t start = nowMs();
        // The count is 1 because the stopping callback still took the one spec it was given.
        EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, Collector::callback, &stopper, 0), 1);
        EXPECT_EQ(stopper.specs.size(), 1u);
        // Stopping ends the discovery at once, without the 2000 ms wait.
        EXPECT_LT(nowMs() - start, 1500u);
    }
    {
        Collector refuser;
        refuser.take = false;
        // Both devices are delivered, but with take false neither counts, so the result is 0.
        EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, Collector::callback, &refuser, 0), 0);
        std::set<uint32_t> serials;
        for (const auto& s : refuser.specs)
            serials.insert(s.serialNumber);
        EXPECT_EQ(serials, (std::set<uint32_t>{1001, 1002}));
        EXPECT_EQ(refuser.specs.size(), 2u);
    }
}

TEST_F(DiscoveryTest, FindModuleBySerialNumber)
{
    DiscoveryIdentity zero;  // serial number 0: never "the first module"
    zero.serialNumber = 0;
    zero.tcpPort = 9100;
    DiscoveryIdentity a;
    a.serialNumber = 0xCAFE0001;
    a.tcpPort = 9101;
    a.moduleAddress = 4;
    a.model = 0x11;
    DiscoveryIdentity b;
    b.serialNumber = 0xCAFE0002;
    b.tcpPort = 9102;
    b.model = 0x12;
    addDevice(zero, netns::DeviceAddr());
    addDevice(a, "10.9.0.4");
    addDevice(b, "10.9.0.5");

    // The found spec is allocated by the library and must be released with aLinkSpec_Destroy,
    // whose result is checked here.
    linkSpec* spec = aDiscovery_FindModule(linkTypeTCPIP, 0xCAFE0002, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, (uint32_t)linkTypeTCPIP);
    EXPECT_EQ(spec->serialNumber, 0xCAFE0002u);
    EXPECT_EQ(spec->transport, netns::Addr("10.9.0.5"));
    EXPECT_EQ(spec->transport2, 9102u);
    EXPECT_EQ(spec->model, 0x12u);
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);

    // Others answer, but not the wanted one.
    EXPECT_EQ(aDiscovery_FindModule(linkTypeTCPIP, 0xCAFE0003, 0), nullptr);

    // Either nonzero serial may answer first, so the test accepts both; only the zero-serial
    // device must be skipped.
    linkSpec* first = aDiscovery_FindFirstModule(linkTypeTCPIP, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->serialNumber, 0u);
    EXPECT_TRUE(first->serialNumber == 0xCAFE0001u || first->serialNumber == 0xCAFE0002u);
    aLinkSpec_Destroy(&first);
}

TEST_F(DiscoveryTest, MalformedRepliesAreIgnored)
{
    DiscoveryIdentity id;
    id.serialNumber = 500;
    DiscoveryResponder* device = addDevice(id, netns::DeviceAddr());
    std::vector<uint8_t> good = reply(2, 7000, 500, 9);
    // One byte short of a valid reply, while longOne is one byte longer; both must be dropped by
    // their length alone.
    std::vector<uint8_t> shortOne(good.begin(), good.end() - 1);
    std::vector<uint8_t> longOne = reply(2, 7000, 501, 9);
    longOne.push_back(0);
    // A 4000-byte datagram whose first bytes resemble a reply; it must still be rejected because
    // of its size.
    std::vector<uint8_t> huge(4000, 0);
    huge[1] = 2;
    huge[2] = 1;
    huge[4] = 0x55;
    // Only the last three entries are valid, and they must fold into a single report with serial
    // 500.
    device->setRawReplies({
        shortOne,               // 15 bytes
        longOne,                // 17 bytes
        huge,                   // a 16-byte reply followed by much more
        reply(3, 7000, 502, 9), // odd module address
        reply(0, 7000, 503, 9), // module address 0
        reply(2, 0, 504, 9),    // port 0
        {},                     // empty datagram
        good, good, good,       // valid, three times
    });

    Collector got;
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, Collector::callback, &got, 0), 1);
    ASSERT_EQ(got.specs.size(), 1u);
    EXPECT_EQ(got.specs[0].serialNumber, 500u);
    EXPECT_EQ(got.specs[0].transport2, 7000u);
    EXPECT_EQ(got.specs[0].moduleAddress, 2u);
}

TEST_F(DiscoveryTest, EndlessValidRepliesStopAtTheOverallLimit)
{
    // Valid replies every 100 ms keep restarting the quiet wait, so only the overall limit can end
    // this discovery.
    startReplyStream({reply(2, 7100, 600, 1), reply(2, 7101, 601, 1)}, 100);
    Collector got;
    uint64_t start = nowMs();
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, Collector::callback, &got, 0), 2);
    uint64_t elapsed = nowMs() - start;
    // Each device arrives about every 200 ms, yet each must be reported once.
    EXPECT_EQ(got.specs.size(), 2u);  // each device once
    EXPECT_GE(elapsed, aDISCOVERY_LIMIT_MS - 100);
    EXPECT_LT(elapsed, aDISCOVERY_LIMIT_MS + 1500);
}

TEST_F(DiscoveryTest, EndlessGarbageDoesNotExtendTheQuietTime)
{
    // Neither datagram is a valid reply, so the wait must end after the quiet time alone, as if
    // nothing arrived.
    startReplyStream({{1, 2, 3}, std::vector<uint8_t>(16, 0)}, 50);
    Collector got;
    uint64_t start = nowMs();
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, Collector::callback, &got, 0), 0);
    uint64_t elapsed = nowMs() - start;
    EXPECT_TRUE(got.specs.empty());
    EXPECT_GE(elapsed, aDISCOVERY_QUIET_MS - 100);
    EXPECT_LT(elapsed, aDISCOVERY_QUIET_MS + 1000);
}

TEST_F(DiscoveryTest, NothingIsSentWithoutAUsableAddress)
{
    DiscoveryIdentity id;
    id.serialNumber = 700;
    id.tcpPort = 7200;
    DiscoveryResponder* device = addDevice(id, netns::DeviceAddr());
    // With h0 down the host has no usable IPv4 address left to send from.
    ASSERT_TRUE(netns::Ip({"link", "set", "h0", "down"}));

    Collector got;
    uint64_t start = nowMs();
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, Collector::callback, &got, 0), 0);
    // No request, so no wait for replies.
    EXPECT_LT(nowMs() - start, 500u);
    EXPECT_TRUE(got.specs.empty());
    // Gives a stray request time to reach the responder before the check that none arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(device->received().empty());
}

TEST_F(DiscoveryTest, SilentNetworkFindsNothingAfterTheQuietTime)
{
    DiscoveryIdentity id;
    id.serialNumber = 800;
    DiscoveryResponder* device = addDevice(id, netns::DeviceAddr());
    // The responder still records requests but never answers, so the discovery runs exactly its
    // quiet time.
    device->setSilent(true);
    Collector got;
    uint64_t start = nowMs();
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, Collector::callback, &got, 0), 0);
    uint64_t elapsed = nowMs() - start;
    EXPECT_TRUE(got.specs.empty());
    EXPECT_GE(elapsed, aDISCOVERY_QUIET_MS - 100);
    EXPECT_LT(elapsed, aDISCOVERY_QUIET_MS + 1000);
    // The request still arrived.
    EXPECT_EQ(device->received().size(), 1u);
}

// The whole road: the simulated device listens for TCP on the device side
// and answers discovery with its identity; the host finds it by serial
// number and opens a TCP link to the address and port of the reply.
TEST_F(DiscoveryTest, DiscoverThenOpenATcpLinkToTheFoundDevice)
{
    devsim::Config config;
    config.serialNumber = 0x0BADF00D;
    config.model = 0x13;
    config.moduleAddress = 6;
    devsim::Device sim(config);
    {
        netns::Enter inside(netns::DeviceNsPath());
        ASSERT_TRUE(inside.ok());
        std::string error;
        // Port 0 lets the system pick the port; tcpPort() reads back the one chosen, which the
        // identity then announces.
        ASSERT_TRUE(sim.listenTcp(netns::DeviceAddr(), 0, &error)) << error;
    }
    DiscoveryIdentity id;
    id.serialNumber = config.serialNumber;
    id.model = config.model;
    id.moduleAddress = config.moduleAddress;
    id.tcpPort = sim.tcpPort();
    addDevice(id, netns::DeviceAddr());
    // Another device answers too; it must not be taken.
    DiscoveryIdentity other;
    other.serialNumber = 0x0BADF00E;
    // Port 1 has no listener, so taking this device's spec would make the TCP link fail.
    other.tcpPort = 1;
    addDevice(other, "10.9.0.4");

    uint64_t start = nowMs();
    linkSpec* spec = aDiscovery_FindModule(linkTypeTCPIP, config.serialNumber, 0);
    uint64_t found = nowMs() - start;
    ASSERT_NE(spec, nullptr);
    EXPECT_LT(found, 1500u);  // FindModule stops at the first match
    EXPECT_EQ(spec->transport, sim.tcpAddress());
    EXPECT_EQ(spec->transport2, sim.tcpPort());
    EXPECT_EQ(spec->moduleAddress, 6u);
    EXPECT_EQ(spec->model, 0x13u);

    // The link goes to the address and port from the reply, not to values the test knew
    // beforehand.
    uint32_t link = aLink_CreateTCPIP(spec->transport, (uint16_t)spec->transport2);
    aLinkSpec_Destroy(&spec);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    // A debug echo to the module address from the reply comes back.
    const uint8_t echo[] = {0x17, 0xA5, 0x5A};
    // Sent to module address 6, the address the device announced in its reply.
    aPacket* request = aPacket_CreateWithData(6, sizeof(echo), echo);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(aLink_PutPacket(link, request), aErrNone);
    aPacket_Destroy(&request);
    aPacket* answer = nullptr;
    // Waits up to 2 s in 200 ms steps, dropping any packet that is not a three-byte packet from
    // address 6, and stops at the first one kept.
    for (uint64_t end = nowMs() + 2000; answer == nullptr && nowMs() < end;) {
        answer = aLink_AwaitPacket(link, 200);
        if (answer != nullptr && !(answer->address == 6 && answer->length == sizeof(echo)))
            aPacket_Destroy(&answer);  // not the echo (e.g. an empty sync reply)
    }
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(memcmp(answer->data, echo, sizeof(echo)), 0);
    aPacket_Destroy(&answer);
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
    // Stops the simulated device's TCP side before it goes out of scope.
    sim.stop();
}

#if defined(FLINTOR_DEVSIM_PROGRAM)
// The simulator as a program, started in the device namespace, answers
// discovery for the TCP address it listens on.
TEST_F(DiscoveryTest, SimulatorProgramAnswersDiscovery)
{
    int out[2];
    // Both ends close on exec; in the child dup2 copies the write end to fd 1 without that flag,
    // so the program's standard output reaches the pipe.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // Both strings are built before fork, so the child only passes their c_str() to execl.
    const std::string ip = netns::IpTool();
    const std::string device = netns::DeviceNs();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execl(ip.c_str(), ip.c_str(), "netns", "exec", device.c_str(), FLINTOR_DEVSIM_PROGRAM,
              "--tcp", "10.9.0.2", "--serial", "5EED0001", "--model", "19", "--address", "8",
              "--discovery", (char*)nullptr);
        // Reached only when exec fails; _exit leaves without running the parent's exit handlers or
        // test code in the child.
        _exit(127);
    }
    // With the parent's write end closed, read returns 0 once the child's output ends, instead of
    // blocking.
    close(out[1]);
    ASSERT_GT(pid, 0);

    // Its first lines: "tcp 10.9.0.2:PORT", then "discovery 10.9.0.2:9888".
    std::string lines;
    // Reads until "discovery" has been seen and the text ends in a newline, or until 5 s have
    // passed.
    for (uint64_t end = nowMs() + 5000; lines.find("discovery") == std::string::npos
                                        || lines.back() != '\n';) {
        // std::min keeps the unsigned subtraction from wrapping: once nowMs() passes end, left is
        // 0 and the loop breaks.
        int left = (int)(end - std::min(end, nowMs()));
        struct pollfd p = {out[0], POLLIN, 0};
        if (left == 0 || poll(&p, 1, left) <= 0)
            break;
        char buffer[256];
        ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0)
            break;
        lines.append(buffer, (size_t)n);
    }
    close(out[0]);
    unsigned port = 0;
    size_t at = lines.find("tcp 10.9.0.2:");
    if (at != std::string::npos)
        port = (unsigned)strtoul(lines.c_str() + at + 13, nullptr, 10);
    EXPECT_NE(lines.find("discovery 10.9.0.2:9888"), std::string::npos) << lines;
    EXPECT_NE(port, 0u) << lines;

    linkSpec* spec = aDiscovery_FindModule(linkTypeTCPIP, 0x5EED0001, 0);
    EXPECT_NE(spec, nullptr);
    if (spec != nullptr) {
        EXPECT_EQ(spec->transport, netns::Addr("10.9.0.2"));
        EXPECT_EQ(spec->transport2, port);
        EXPECT_EQ(spec->moduleAddress, 8u);
        EXPECT_EQ(spec->model, 19u);
        uint32_t link = aLink_CreateTCPIP(spec->transport, (uint16_t)spec->transport2);
        EXPECT_NE(link, 0u);
        EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
        if (link != 0)
            aLink_Destroy(&link);
        aLinkSpec_Destroy(&spec);
    }

    // SIGTERM first, then waitpid polled every 10 ms for up to 3 s. SIGKILL follows only if the
    // child has not exited, so no process outlives the test, and the checks below require a clean
    // exit with status 0 after SIGTERM.
    kill(pid, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (uint64_t end = nowMs() + 3000; done == 0 && nowMs() < end;) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_EQ(done, pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

}  // namespace
