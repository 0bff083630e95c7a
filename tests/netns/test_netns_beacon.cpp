// Nimbo beacon discovery: local link servers announced on the loopback
// interface (local mode) and on the harness's veth pair (network mode),
// with raw UDP peers standing in for other hosts' beacons.
#include "NetnsTest.h"

#include "TestSupport.h"
#include "aBeacon.h"
#include "aBeaconInterface.h"
#include "Link.h"
#include "aLink.h"
#include "aPacket.h"
#include "devsim/DeviceSim.h"
#include "devsim/UeiStore.h"

#include <czmq.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

uint64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

struct Collector {
    std::vector<linkSpec> specs;
    /* the messaging library's interface setting at each call */
    std::vector<std::string> libraryInterfaces;
    static bool callback(const linkSpec* spec, bool* success, void* ref)
    {
        ((Collector*)ref)->specs.push_back(*spec);
        ((Collector*)ref)->libraryInterfaces.push_back(zsys_interface());
        *success = true;
        return true;
    }
    size_t withSerial(uint32_t serial) const
    {
        size_t n = 0;
        for (auto& s : specs)
            n += s.serialNumber == serial;
        return n;
    }
};

uint8_t discover(Collector* c, uint32_t networkInterface)
{
    return aDiscovery_Enumerate_NimboModules(Collector::callback, c, networkInterface);
}

/* A UDP socket on port 8585 that every beacon on this host reaches too. */
int beaconSocket(const char* bindAddress = "0.0.0.0")
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(aBEACON_PORT);
    inet_pton(AF_INET, bindAddress, &a.sin_addr);
    if (bind(s, (struct sockaddr*)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

/* Sends datagrams to `to`:8585 every 100 ms from its own thread. */
struct Sender {
    std::atomic<bool> run{true};
    std::thread thread;
    Sender(const char* bindAddress, const char* to, std::vector<std::vector<uint8_t>> payloads)
    {
        int s = beaconSocket(bindAddress);
        thread = std::thread([this, s, to = std::string(to), payloads] {
            struct sockaddr_in d;
            memset(&d, 0, sizeof d);
            d.sin_family = AF_INET;
            d.sin_port = htons(aBEACON_PORT);
            inet_pton(AF_INET, to.c_str(), &d.sin_addr);
            while (run) {
                for (auto& p : payloads)
                    sendto(s, p.data(), p.size(), 0, (struct sockaddr*)&d, sizeof d);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            close(s);
        });
    }
    ~Sender()
    {
        run = false;
        thread.join();
    }
};

/* Records every datagram on port 8585 of this host's loopback. */
struct Listener {
    std::atomic<bool> run{true};
    std::mutex lock;
    std::vector<std::vector<uint8_t>> got;
    std::thread thread;
    Listener()
    {
        int s = beaconSocket();
        thread = std::thread([this, s] {
            while (run) {
                struct pollfd p = {s, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                uint8_t b[512];
                ssize_t n = recv(s, b, sizeof b, 0);
                if (n >= 0) {
                    std::lock_guard<std::mutex> g(lock);
                    got.emplace_back(b, b + n);
                }
            }
            close(s);
        });
    }
    ~Listener()
    {
        run = false;
        thread.join();
    }
    std::vector<std::vector<uint8_t>> snapshot()
    {
        std::lock_guard<std::mutex> g(lock);
        return got;
    }
};

std::vector<uint8_t> specBytes(const linkSpec& s)
{
    const uint8_t* b = (const uint8_t*)&s;
    return std::vector<uint8_t>(b, b + sizeof s);
}

/* A simulated USB device served by a local link server of this process.
 * A second one may share the first one's simulated USB directory (the
 * process has one). */
struct ServedDevice {
    testsupport::TempDir ownDir;
    std::string dir;
    std::unique_ptr<devsim::Device> dev;
    std::unique_ptr<devsim::UeiStore> store;
    uint32_t link = 0;
    uint16_t port = 0;
    uint32_t served = 0;

    ServedDevice(uint32_t serial, uint8_t model, uint32_t networkInterface, uint8_t localOnly,
                 const std::string& sharedDir = "")
        : dir(sharedDir.empty() ? ownDir.path() : sharedDir)
    {
        if (sharedDir.empty())
            setenv("TESSAL_SIM_USB_DIR", dir.c_str(), 1);
        devsim::Config cfg;
        cfg.serialNumber = serial;
        cfg.model = model;
        dev.reset(new devsim::Device(cfg));
        store.reset(new devsim::UeiStore(*dev));
        if (!dev->attachUsb(dir))
            return;
        served = networkInterface;
        link = aLink_CreateServer(serial, &port, &served, localOnly);
    }
    ~ServedDevice()
    {
        if (link != 0)
            aLink_Destroy(&link);
        store.reset();
        dev.reset();
    }
};

const uint32_t kLocalhost = htonl(INADDR_LOOPBACK);

TEST(NimboBeacon, NoServerFindsNothingAndRestoresTheInterface)
{
    zsys_handler_set(NULL);
    zsys_set_interface("h0");
    Collector c;
    uint64_t t0 = nowMs();
    EXPECT_EQ(discover(&c, 0), 0);
    uint64_t took = nowMs() - t0;
    EXPECT_GE(took, 2000u);
    EXPECT_LT(took, 8000u);
    EXPECT_STREQ(zsys_interface(), "h0");
    EXPECT_EQ(discover(&c, netns::Addr(netns::HostAddr())), 0);
    EXPECT_STREQ(zsys_interface(), "h0");
    EXPECT_TRUE(c.specs.empty());
    zsys_set_interface("");
}

TEST(NimboBeacon, LocalServerIsHeardOnceWithItsExactPayload)
{
    ServedDevice sd(0x0B0A0001, 17, 0, 1);
    ASSERT_NE(sd.link, 0u);
    Listener wire;
    Collector c;
    EXPECT_EQ(discover(&c, kLocalhost), 1);
    ASSERT_EQ(c.specs.size(), 1u);
    linkSpec want;
    memset(&want, 0, sizeof want);
    want.type = linkTypeNimbo;
    want.serialNumber = 0x0B0A0001;
    want.moduleAddress = 6; /* the device's, which its server learned */
    want.model = 17;
    want.transport = kLocalhost;
    want.transport2 = sd.port;
    EXPECT_EQ(specBytes(c.specs[0]), specBytes(want));

    /* On the wire: the request text without a NUL, the linkSpec as it is,
     * both repeated (every 100 ms). */
    auto got = wire.snapshot();
    std::string text = "Tessal2-Discovery";
    size_t requests = 0, beacons = 0;
    for (auto& d : got) {
        if (d == std::vector<uint8_t>(text.begin(), text.end()))
            requests++;
        if (d == specBytes(want))
            beacons++;
    }
    EXPECT_GE(requests, 10u);
    EXPECT_GE(beacons, 2u);
    for (auto& d : got)
        EXPECT_TRUE(d.size() == text.size() || d.size() == sizeof(linkSpec)) << d.size();

    /* The server's link works through the client link. */
    uint8_t none = 0;
    aPacket* q = aPacket_CreateWithData(0xAD, 0, &none);
    ASSERT_EQ(aLink_PutPacket(sd.link, q), aErrNone);
    aPacket_Destroy(&q);
    aPacket* r = aLink_AwaitPacket(sd.link, 3000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->address, 6);
    aPacket_Destroy(&r);
}

TEST(NimboBeacon, LocalModeReportsOnlyValidBeaconsOfThisHost)
{
    auto spec = [](uint32_t serial, const char* host, uint32_t port, uint32_t type = linkTypeNimbo) {
        linkSpec s;
        memset(&s, 0, sizeof s);
        s.type = type;
        s.serialNumber = serial;
        s.model = 9;
        inet_pton(AF_INET, host, &s.transport);
        s.transport2 = port;
        return specBytes(s);
    };
    std::vector<uint8_t> shortOne(100, 4);
    Sender fake("127.0.0.1", "127.255.255.255",
                {spec(0xB1, "127.0.0.1", 4000), spec(0xA1, "10.9.0.2", 4001),
                 spec(0xC1, "127.0.0.1", 4002, linkTypeTCPIP), spec(0, "127.0.0.1", 4003),
                 spec(0xC2, "127.0.0.1", 0), spec(0xC3, "127.0.0.1", 70000), shortOne});
    /* and a beacon from the other host's address, which local mode never hears */
    Sender outside(netns::HostAddr().c_str(), "10.9.0.255", {spec(0xD1, netns::HostAddr().c_str(), 4004)});
    Collector c;
    EXPECT_EQ(discover(&c, 0), 1);
    ASSERT_EQ(c.specs.size(), 1u);
    EXPECT_EQ(c.specs[0].serialNumber, 0xB1u);
    EXPECT_EQ(c.specs[0].transport2, 4000u);
}

TEST(NimboBeacon, OutsideRequestNeitherSilencesNorBlocksTheLocalBeacon)
{
    ServedDevice sd(0x0B0A0002, 17, 0, 1);
    ASSERT_NE(sd.link, 0u);
    std::string text = "Tessal2-Discovery";
    std::vector<uint8_t> request(text.begin(), text.end());
    Sender outside(netns::HostAddr().c_str(), "10.9.0.255", {request});
    Sender direct(netns::HostAddr().c_str(), netns::HostAddr().c_str(), {request});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int round = 0; round < 2; round++) {
        Collector c;
        discover(&c, 0);
        EXPECT_EQ(c.withSerial(0x0B0A0002), 1u) << round;
    }
}

/* A client link to host:port gets the device's answer to a packet. */
void expectClientLinkWorks(uint32_t host, uint16_t port)
{
    uint32_t client = aLink_CreateClient(host, port, 0);
    ASSERT_NE(client, 0u);
    uint8_t none = 0;
    aPacket* q = aPacket_CreateWithData(0xAD, 0, &none);
    EXPECT_EQ(aLink_PutPacket(client, q), aErrNone);
    aPacket_Destroy(&q);
    aPacket* r = aLink_AwaitPacket(client, 3000);
    EXPECT_NE(r, nullptr);
    if (r != nullptr) {
        EXPECT_EQ(r->address, 6);
    }
    aPacket_Destroy(&r);
    aLink_Destroy(&client);
}

TEST(NimboBeacon, NetworkModeServerIsFoundFromTheOtherNamespace)
{
    const uint32_t hostAddr = netns::Addr(netns::HostAddr());
    ServedDevice sd(0x0B0A0003, 21, hostAddr, 0);
    ASSERT_NE(sd.link, 0u);
    EXPECT_EQ(sd.served, hostAddr);

    /* A local-mode discovery on this host does not report a server that
     * serves the network. */
    {
        Collector c;
        discover(&c, 0);
        EXPECT_EQ(c.withSerial(0x0B0A0003), 0u);
    }
    /* From the device side of the veth pair, in network mode. */
    Collector c;
    std::string before;
    std::thread other([&] {
        netns::Enter in(netns::DeviceNsPath());
        ASSERT_TRUE(in.ok());
        before = zsys_interface();
        discover(&c, netns::Addr(netns::DeviceAddr()));
    });
    other.join();
    EXPECT_EQ(zsys_interface(), before);
    ASSERT_EQ(c.withSerial(0x0B0A0003), 1u);
    /* The server's beacon is the messaging library's, which reads the
     * library's interface setting at any time: the discovery on another
     * interface left that setting alone (and used a beacon of its own). */
    EXPECT_EQ(before, "h0");
    for (const std::string& i : c.libraryInterfaces)
        EXPECT_EQ(i, "h0");
    for (auto& s : c.specs)
        if (s.serialNumber == 0x0B0A0003) {
            EXPECT_EQ(s.type, (uint32_t)linkTypeNimbo);
            EXPECT_EQ(s.model, 21u);
            EXPECT_EQ(s.transport, hostAddr);
            EXPECT_EQ(s.transport2, sd.port);
            /* and a client link to what it names works */
            expectClientLinkWorks(s.transport, (uint16_t)s.transport2);
        }
}

/* While a server's beacon of the messaging library runs on h0, a second
 * server starts on d0 (from the device namespace) and a local-mode server
 * starts too: neither changes the library's interface setting under the
 * first beacon; the one on d0 announces itself with a beacon of its own,
 * which a network-mode discovery from h0 (the library's beacon) hears.
 * Once no library beacon runs, the setting follows the beacon interface
 * again. */
TEST(NimboBeacon, LibraryInterfaceStaysWhileALibraryBeaconRuns)
{
    const uint32_t hostAddr = netns::Addr(netns::HostAddr());
    const uint32_t deviceAddr = netns::Addr(netns::DeviceAddr());
    {
        auto first = std::make_unique<ServedDevice>(0x0B0A0006, 23, hostAddr, 0);
        ASSERT_NE(first->link, 0u);
        ASSERT_STREQ(zsys_interface(), "h0");

        std::unique_ptr<ServedDevice> second;
        std::thread make([&] {
            netns::Enter in(netns::DeviceNsPath());
            ASSERT_TRUE(in.ok());
            second = std::make_unique<ServedDevice>(0x0B0A0007, 24, deviceAddr, 0, first->dir);
        });
        make.join();
        ASSERT_TRUE(second != nullptr);
        ASSERT_NE(second->link, 0u);
        EXPECT_EQ(second->served, deviceAddr);
        EXPECT_STREQ(zsys_interface(), "h0");

        auto local = std::make_unique<ServedDevice>(0x0B0A0008, 25, 0, 1, first->dir);
        ASSERT_NE(local->link, 0u);
        EXPECT_STREQ(zsys_interface(), "h0");
        EXPECT_STREQ(zBeaconInterface_get(), "127.0.0.1");

        Collector c;
        discover(&c, hostAddr);
        EXPECT_STREQ(zsys_interface(), "h0");
        for (const std::string& i : c.libraryInterfaces)
            EXPECT_EQ(i, "h0");
        ASSERT_EQ(c.withSerial(0x0B0A0007), 1u);
        for (auto& s : c.specs)
            if (s.serialNumber == 0x0B0A0007) {
                EXPECT_EQ(s.type, (uint32_t)linkTypeNimbo);
                EXPECT_EQ(s.model, 24u);
                EXPECT_EQ(s.transport, deviceAddr);
                EXPECT_EQ(s.transport2, second->port);
                expectClientLinkWorks(s.transport, (uint16_t)s.transport2);
            }
    }
    ASSERT_TRUE(zBeaconInterface_setAndLock("127.0.0.1"));
    EXPECT_STREQ(zsys_interface(), "lo");
    zBeaconInterface_unlock();
    zsys_set_interface("");
}

/* A callback that throws ends the discovery, and its beacon with it: no
 * library beacon is left behind to hold the library's interface setting. */
TEST(NimboBeacon, ThrowingCallbackLeavesNoLibraryBeaconBehind)
{
    const uint32_t hostAddr = netns::Addr(netns::HostAddr());
    {
        ServedDevice sd(0x0B0A0009, 26, hostAddr, 0);
        ASSERT_NE(sd.link, 0u);
        int calls = 0;
        auto throwing = [](const linkSpec*, bool*, void* ref) -> bool {
            ++*(int*)ref;
            throw std::runtime_error("callback gives up");
        };
        EXPECT_EQ(aDiscovery_Enumerate_NimboModules(throwing, &calls, hostAddr), 0);
        EXPECT_EQ(calls, 1);
    }
    ASSERT_TRUE(zBeaconInterface_setAndLock("127.0.0.1"));
    EXPECT_STREQ(zsys_interface(), "lo");
    zBeaconInterface_unlock();
    zsys_set_interface("");
}

TEST(NimboBeacon, ServerWithoutModelStaysQuietWithoutSpinning)
{
    /* a device that reports model 0: its server never publishes, and the
     * discovery requests it reads and drops cost it nothing */
    ServedDevice sd(0x0B0A0005, 0, 0, 1);
    ASSERT_NE(sd.link, 0u);
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    Collector c;
    discover(&c, 0);
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(c.withSerial(0x0B0A0005), 0u);
    double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                 (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6 +
                 (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                 (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
    /* a loop that polls without pause would burn about 2 s of it */
    EXPECT_LT(cpu, 1.0);
}

TEST(NimboFallback, NimboFallsBackToUsbAndUsbToNimbo)
{
    using namespace Quenlor::Tessal;
    testsupport::TempDir dir, empty;
    setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1);
    devsim::Config cfg;
    cfg.serialNumber = 0x0B0A0004;
    devsim::Device dev(cfg);
    devsim::UeiStore store(dev);
    ASSERT_TRUE(dev.attachUsb(dir.path()));

    /* No server anywhere yet: Nimbo finds nothing, USB (served) does. */
    Link first;
    ASSERT_EQ(first.discoverAndConnect(linkTypeNimbo, cfg.serialNumber, 0), aErrNone);
    linkSpec s1;
    ASSERT_EQ(first.getLinkSpecifier(&s1), aErrNone);
    EXPECT_EQ(s1.type, (uint32_t)linkTypeUSB);
    NimboConfig c1;
    first.getConfig(&c1);
    EXPECT_NE(c1.assignedPort, 0u);

    /* A user that cannot see the device on USB finds the server by its
     * beacon and connects through it. */
    setenv("TESSAL_SIM_USB_DIR", empty.path().c_str(), 1);
    Link second;
    ASSERT_EQ(second.discoverAndConnect(linkTypeUSB, cfg.serialNumber, 0), aErrNone);
    linkSpec s2;
    ASSERT_EQ(second.getLinkSpecifier(&s2), aErrNone);
    EXPECT_EQ(s2.type, (uint32_t)linkTypeNimbo);
    EXPECT_EQ(s2.transport2, c1.assignedPort);
    EXPECT_EQ(s2.transport, kLocalhost);
    uint8_t address = 0;
    EXPECT_EQ(second.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 6);

    /* Without the fallback the first answer stands. */
    Link third;
    NimboConfig noFallback;
    noFallback.fallback = 0;
    ASSERT_EQ(third.setConfig(noFallback), aErrNone);
    EXPECT_EQ(third.discoverAndConnect(linkTypeUSB, cfg.serialNumber, 0), aErrNotFound);
    setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1);
}

}  // namespace
