// The local link server end to end: this process owns a simulated USB
// device and serves it; client links (in this process, in child processes
// of this same program, and raw frame-level clients) talk to it.
#include "TestSupport.h"

#include "StreamTestUtil.h"

#include "Link.h"
#include "Module.h"
#include "aLink.h"
#include "aPacket.h"
#include "aStream_Client.h"
#include "devsim/DeviceSim.h"
#include "devsim/UeiStore.h"

#include <czmq.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

using devsim::Config;
using devsim::Device;
using devsim::Packet;
using devsim::UeiStore;

namespace {

constexpr uint8_t kAddr = 6;
const char* kChildEnv = "FLINTOR_SERVER_CHILD";

std::vector<uint8_t> bytesOf(const aPacket* p)
{
    return std::vector<uint8_t>(&p->address, &p->address + p->length + 2);
}

aErr put(uint32_t link, uint8_t address, std::vector<uint8_t> data)
{
    aPacket* p = aPacket_CreateWithData(address, (uint8_t)data.size(), data.data());
    aErr e = aLink_PutPacket(link, p);
    aPacket_Destroy(&p);
    return e;
}

uint8_t commandIs(const aPacket* p, void* ref)
{
    return p->length >= 1 && p->data[0] == *(uint8_t*)ref;
}

/* The next packet whose first data byte is `command` (empty: none in time). */
std::vector<uint8_t> awaitCommand(uint32_t link, uint8_t command, uint32_t ms = 3000)
{
    aPacket* p = aLink_AwaitFirst(link, commandIs, &command, ms);
    std::vector<uint8_t> out;
    if (p != nullptr) {
        out = bytesOf(p);
        aPacket_Destroy(&p);
    }
    return out;
}

/* Echo requests of one client: [addr][4][0x17][id][n hi][n lo]; every reply
 * must be exactly its own request, and nothing of another client may come. */
int runEchoClient(uint32_t link, uint8_t id, int count)
{
    int bad = 0;
    for (int i = 0; i < count; i++) {
        std::vector<uint8_t> data{0x17, id, (uint8_t)(i >> 8), (uint8_t)i};
        if (put(link, kAddr, data) != aErrNone)
            return -1;
        std::vector<uint8_t> want{kAddr, 4};
        want.insert(want.end(), data.begin(), data.end());
        if (awaitCommand(link, 0x17) != want)
            bad++;
    }
    while (aPacket* extra = aLink_GetPacket(link)) {
        bad++;
        aPacket_Destroy(&extra);
    }
    return bad;
}

/* A child process's part (run by ServerProcess tests through this program). */
TEST(ServerChild, EchoClient)
{
    const char* role = getenv(kChildEnv);
    if (role == nullptr)
        GTEST_SKIP() << "run only as a child of the server tests";
    uint16_t port = (uint16_t)atoi(getenv("FLINTOR_SERVER_PORT"));
    uint8_t id = (uint8_t)atoi(getenv("FLINTOR_SERVER_ID"));
    int count = atoi(getenv("FLINTOR_SERVER_COUNT"));
    uint32_t link = aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(runEchoClient(link, id, count), 0);
    if (std::string(role) == "vanish")
        _exit(::testing::Test::HasFailure() ? 1 : 0);  /* gone without closing anything */
    if (std::string(role) == "leave-open")
        return;  /* the program ends with its client link still open */
    aLink_Destroy(&link);
}

testsupport::ProcessResult runChild(uint16_t port, int id, int count, const char* role = "echo")
{
    return testsupport::RunProcess(
        "/proc/self/exe", {"--gtest_filter=ServerChild.EchoClient"},
        {{kChildEnv, role},
         {"FLINTOR_SERVER_PORT", std::to_string(port)},
         {"FLINTOR_SERVER_ID", std::to_string(id)},
         {"FLINTOR_SERVER_COUNT", std::to_string(count)}},
        120000);
}

/* A raw frame-level client of the server. */
struct RawClient {
    zsock_t* sock = nullptr;
    explicit RawClient(uint16_t port)
    {
        sock = zsock_new(ZMQ_DEALER);
        zsock_set_linger(sock, 0);
        zsock_connect(sock, "tcp://127.0.0.1:%u", (unsigned)port);
    }
    ~RawClient() { zsock_destroy(&sock); }
    void send(std::vector<uint8_t> frame)
    {
        zframe_t* f = zframe_new(frame.data(), frame.size());
        zframe_send(&f, sock, 0);
    }
    /* Next frame, empty when none came within `ms`. */
    std::vector<uint8_t> recv(int ms = 3000)
    {
        zsock_set_rcvtimeo(sock, ms);
        zframe_t* f = zframe_recv(sock);
        std::vector<uint8_t> out;
        if (f != nullptr) {
            out.assign(zframe_data(f), zframe_data(f) + zframe_size(f));
            zframe_destroy(&f);
        }
        return out;
    }
};

struct Served : ::testing::Test {
    testsupport::TempDir dir;
    Config cfg;
    std::unique_ptr<Device> dev;
    std::unique_ptr<UeiStore> store;
    uint32_t link = 0;
    uint16_t port = 0;
    uint32_t served = 0;

    void SetUp() override
    {
        zsys_handler_set(NULL);
        setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1);
        cfg.serialNumber = 0x5E4E0001;
        cfg.model = 17;
        dev.reset(new Device(cfg));
        store.reset(new UeiStore(*dev));
        std::string err;
        ASSERT_TRUE(dev->attachUsb(dir.path(), &err)) << err;
        served = 0;
        link = aLink_CreateServer(cfg.serialNumber, &port, &served, 1);
        ASSERT_NE(link, 0u);
        ASSERT_NE(port, 0);
        EXPECT_EQ(served, htonl(INADDR_LOOPBACK));
    }
    void TearDown() override
    {
        if (link != 0)
            aLink_Destroy(&link);
        store.reset();
        dev.reset();
    }
    size_t receivedWith(uint8_t command)
    {
        size_t n = 0;
        for (auto& p : dev->received())
            if (!p.data.empty() && p.data[0] == command)
                n++;
        return n;
    }
};

TEST_F(Served, ServerLinkAnswersAndDeviceIsNotOpenTwice)
{
    /* The link handed out is a client link that works. */
    EXPECT_EQ(runEchoClient(link, 1, 5), 0);
    /* The device cannot be opened directly while served here... */
    EXPECT_EQ(aLink_CreateUSB(cfg.serialNumber), 0u);
    /* ...but a second server request becomes one more client of it. */
    uint16_t port2 = 0;
    uint32_t iface2 = 0;
    uint32_t second = aLink_CreateServer(cfg.serialNumber, &port2, &iface2, 1);
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, link);
    EXPECT_EQ(port2, port);
    EXPECT_EQ(runEchoClient(second, 2, 5), 0);
    aLink_Destroy(&second);
    EXPECT_EQ(runEchoClient(link, 3, 5), 0);
}

TEST_F(Served, ClientProcessesGetOnlyTheirOwnReplies)
{
    const int count = 150;
    auto a = std::async(std::launch::async, [&] { return runChild(port, 11, count); });
    auto b = std::async(std::launch::async, [&] { return runChild(port, 12, count); });
    auto c = std::async(std::launch::async, [&] { return runChild(port, 13, count); });
    /* ...and this process's own client link at the same time */
    EXPECT_EQ(runEchoClient(link, 14, count), 0);
    for (auto* f : {&a, &b, &c}) {
        auto r = f->get();
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    EXPECT_GE(receivedWith(0x17), (size_t)(4 * count));
}

TEST_F(Served, VanishedClientCostsTheOthersNothing)
{
    auto r = runChild(port, 21, 20, "vanish");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    {
        /* a raw client that enabled streaming and then went away */
        RawClient gone(port);
        gone.send({kAddr, 7, 0x5D, 0x81, 0x20, 0, 0, 0, 0});
        EXPECT_FALSE(gone.recv().empty());
    }
    dev->sendPacket(UeiStore::streamSample(kAddr, 0x20, 1, 0, 1, 7));
    dev->sendHeartbeat(0);
    EXPECT_EQ(runEchoClient(link, 22, 20), 0);
    auto again = runChild(port, 23, 20);
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    /* a program that ends with its client link open ends cleanly */
    auto open = runChild(port, 24, 5, "leave-open");
    EXPECT_EQ(open.exitCode, 0) << open.out << open.err;
    EXPECT_EQ(open.err.find("Assertion"), std::string::npos) << open.err;
}

TEST_F(Served, ForceRouteFromClientNeverReachesDevice)
{
    int routeBefore = dev->lastRoute();
    dev->clearRecords();
    ASSERT_EQ(aLink_ForceRoute(link, 5), aErrNone);
    RawClient raw(port);
    raw.send({0xAF, 1, 7});
    /* a request after them is answered, so they were handled before it */
    EXPECT_EQ(runEchoClient(link, 31, 3), 0);
    for (auto& p : dev->received())
        EXPECT_NE(p.address, 0xAF);
    EXPECT_EQ(dev->lastRoute(), routeBefore);
}

TEST_F(Served, ByteArrayWriteReachesDeviceAfterItsLastChunk)
{
    store->define(0x30, 5, devsim::ValueKind::Bytes);
    std::vector<uint8_t> value(50);
    for (size_t i = 0; i < value.size(); i++)
        value[i] = (uint8_t)(0x40 + i);
    auto chunk = [&](size_t from, size_t n, uint8_t seq) {
        std::vector<uint8_t> d{0x30, 0x85, 0x20};
        d.insert(d.end(), value.begin() + from, value.begin() + from + n);
        d.push_back(seq);
        return d;
    };
    RawClient other(port);
    dev->clearRecords();
    ASSERT_EQ(put(link, kAddr, chunk(0, 24, 0x80)), aErrNone);
    ASSERT_EQ(put(link, kAddr, chunk(24, 24, 0x81)), aErrNone);
    /* another client's request in between is served at once */
    other.send({kAddr, 2, 0x17, 0x55});
    EXPECT_EQ(other.recv(), (std::vector<uint8_t>{kAddr, 2, 0x17, 0x55}));
    EXPECT_EQ(receivedWith(0x30), 0u);
    ASSERT_EQ(put(link, kAddr, chunk(48, 2, 0x02)), aErrNone);
    auto reply = awaitCommand(link, 0x30);
    EXPECT_EQ(reply, (std::vector<uint8_t>{kAddr, 3, 0x30, 0xC5, 0x00}));
    std::vector<Packet> got;
    for (auto& p : dev->received())
        if (!p.data.empty() && p.data[0] == 0x30)
            got.push_back(p);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data.back(), 0x80);
    EXPECT_EQ(got[1].data.back(), 0x81);
    EXPECT_EQ(got[2].data.back(), 0x02);
    EXPECT_EQ(store->bytes(kAddr, 0x30, 5, 0), value);
    /* only one reply came back, to the writer */
    EXPECT_TRUE(awaitCommand(link, 0x30, 300).empty());
    EXPECT_TRUE(other.recv(200).empty());
}

TEST_F(Served, FramesAreToldApartByWhatTheyAre)
{
    RawClient raw(port);
    /* a one-data-byte reply is 3 bytes long, like an internal command */
    raw.send({kAddr, 1, 0x17});
    EXPECT_EQ(raw.recv(), (std::vector<uint8_t>{kAddr, 1, 0x17}));
    /* frames whose size does not match their length byte are refused */
    dev->clearRecords();
    raw.send({kAddr, 5, 0x17});
    raw.send({kAddr, 1, 0x17, 0x01});
    raw.send({kAddr, 29, 0x17});
    raw.send({});
    raw.send({kAddr});
    EXPECT_TRUE(raw.recv(500).empty());
    EXPECT_EQ(receivedWith(0x17), 0u);
    /* and the server goes on */
    raw.send({kAddr, 2, 0x17, 9});
    EXPECT_EQ(raw.recv(), (std::vector<uint8_t>{kAddr, 2, 0x17, 9}));
}

TEST_F(Served, GreetingsAreAnsweredWithTheDeviceAndNeverReachIt)
{
    dev->clearRecords();
    const std::vector<uint8_t> up{aCLIENT_CONTROL,
                                  aCLIENT_CONTROL,
                                  aCLIENT_UP,
                                  (uint8_t)(cfg.serialNumber >> 24),
                                  (uint8_t)(cfg.serialNumber >> 16),
                                  (uint8_t)(cfg.serialNumber >> 8),
                                  (uint8_t)cfg.serialNumber,
                                  kAddr};
    /* this project's greeting, and the 4-byte one of earlier clients: both
     * are answered with the device's serial number and module address */
    for (size_t size : {(size_t)aCLIENT_GREETING_SIZE, (size_t)4}) {
        RawClient raw(port);
        std::vector<uint8_t> greeting(size, 0);
        greeting[0] = greeting[1] = aCLIENT_CONTROL;
        greeting[2] = aCLIENT_HELLO;
        raw.send(greeting);
        EXPECT_EQ(raw.recv(), up) << size << "-byte greeting";
        EXPECT_EQ(aClient_UpSerialNumber(up.data(), up.size()), cfg.serialNumber);
        EXPECT_EQ(aClient_UpModuleAddress(up.data(), up.size()), kAddr);
    }
    /* a client that never greets is served all the same */
    RawClient plain(port);
    plain.send({kAddr, 2, 0x17, 9});
    EXPECT_EQ(plain.recv(), (std::vector<uint8_t>{kAddr, 2, 0x17, 9}));
    for (auto& p : dev->received())
        EXPECT_NE(p.address, aCLIENT_CONTROL);
    EXPECT_EQ(dev->framingErrors(), 0u);
}

/* The server knows its device's module address from its link's sync: it
 * answers the query itself, as often as its clients ask, however close
 * together (the device would answer only two of them). */
TEST_F(Served, ModuleAddressQueriesAreAnsweredByTheServerAndNeverReachTheDevice)
{
    dev->clearRecords();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 4; i++) {
        clients.emplace_back(new RawClient(port));
        clients.back()->send({0xAD, 0});
    }
    for (auto& c : clients)
        EXPECT_EQ(c->recv(), (std::vector<uint8_t>{kAddr, 0}));
    clients[0]->send({kAddr, 2, 0x17, 9});
    EXPECT_EQ(clients[0]->recv(), (std::vector<uint8_t>{kAddr, 2, 0x17, 9}));
    for (auto& p : dev->received())
        EXPECT_NE(p.address, 0xAD);
}

TEST_F(Served, LateReplyIsNeverHandedToTheNextClient)
{
    RawClient a(port), b(port);
    /* nothing answers command 0x31: the server gives up (before a client would) */
    a.send({kAddr, 2, 0x31, 0xAA});
    ASSERT_TRUE(dev->waitFor(
        [](const std::vector<devsim::Record>& r) {
            for (auto& x : r)
                if (!x.packet.data.empty() && x.packet.data[0] == 0x31)
                    return true;
            return false;
        },
        3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    dev->sendPacket(Packet(kAddr, {0x31, 0xAA}));  /* the late reply */
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    b.send({kAddr, 2, 0x31, 0xBB});
    /* b's request is answered late as well, while b waits: only that reaches b */
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    dev->sendPacket(Packet(kAddr, {0x17, 0x01}));  /* no answer to anything */
    dev->sendPacket(Packet(kAddr, {0x31, 0xBB}));
    EXPECT_EQ(b.recv(), (std::vector<uint8_t>{kAddr, 2, 0x31, 0xBB}));
    EXPECT_TRUE(a.recv(300).empty());
    EXPECT_TRUE(b.recv(300).empty());
}

TEST_F(Served, StreamSamplesReachOnlyStreamingClientsBatched)
{
    RawClient streaming(port), quiet(port);
    streaming.send({kAddr, 7, 0x5D, 0x81, 0x20, 0, 0, 0, 0});
    EXPECT_FALSE(streaming.recv().empty());  /* the device's answer */
    std::vector<uint8_t> expected;
    for (uint32_t v = 1; v <= 5; v++) {
        Packet p = UeiStore::streamSample(kAddr, 0x20, 1, 0, 1, v);
        auto w = p.wire();
        expected.insert(expected.end(), w.begin(), w.end());
        dev->sendPacket(p);
    }
    dev->sendHeartbeat(0);
    /* on the heartbeat (or at the latest 50 ms after the first sample):
     * the samples in order, in as few frames as that allows */
    std::vector<uint8_t> got;
    int frames = 0;
    while (got.size() < expected.size()) {
        auto f = streaming.recv();
        if (f.empty())
            break;
        got.insert(got.end(), f.begin(), f.end());
        frames++;
    }
    EXPECT_EQ(got, expected);
    EXPECT_LE(frames, 2);
    EXPECT_TRUE(quiet.recv(300).empty());

    /* flushed on time without a heartbeat */
    Packet one = UeiStore::streamSample(kAddr, 0x20, 1, 0, 1, 9);
    dev->sendPacket(one);
    EXPECT_EQ(streaming.recv(), one.wire());

    /* a full batch is sent before an append that would not fit */
    std::vector<uint8_t> many;
    for (uint32_t v = 0; v < 400; v++) {
        Packet p = UeiStore::streamSample(kAddr, 0x20, 1, 0, 1, v & 0xFF);
        auto w = p.wire();
        many.insert(many.end(), w.begin(), w.end());
        dev->sendPacket(p);
    }
    std::vector<uint8_t> all;
    while (all.size() < many.size()) {
        auto f = streaming.recv();
        if (f.empty())
            break;
        EXPECT_LE(f.size(), 4096u);
        all.insert(all.end(), f.begin(), f.end());
    }
    EXPECT_EQ(all, many);

    /* disabled: nothing more */
    streaming.send({kAddr, 7, 0x5D, 0x82, 0x20, 0, 0, 0, 0});
    EXPECT_FALSE(streaming.recv().empty());
    dev->sendPacket(one);
    dev->sendHeartbeat(0);
    EXPECT_TRUE(streaming.recv(300).empty());
}

/* Objects on their default configuration: the device is served, and every
 * user talks to it through a client link. */
struct DefaultConfig : ::testing::Test {
    testsupport::TempDir dir;
    Config cfg;
    std::unique_ptr<Device> dev;
    std::unique_ptr<UeiStore> store;
    void SetUp() override
    {
        setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1);
        cfg.serialNumber = 0x5E4E0002;
        cfg.model = 19;
        dev.reset(new Device(cfg));
        store.reset(new UeiStore(*dev));
        std::string err;
        ASSERT_TRUE(dev->attachUsb(dir.path(), &err)) << err;
    }
    void TearDown() override
    {
        store.reset();
        dev.reset();
    }
};

TEST_F(DefaultConfig, ModulesConnectOverUsbThroughTheServer)
{
    using namespace Quenlor::Tessal;
    Module a(0, (uint8_t)0), b(0, (uint8_t)0);
    ASSERT_EQ(a.connect(linkTypeUSB, cfg.serialNumber), aErrNone);
    EXPECT_EQ(a.getModuleAddress(), kAddr);
    NimboConfig c;
    ASSERT_EQ(a.getConfig(&c), aErrNone);
    EXPECT_NE(c.assignedPort, 0u);
    EXPECT_EQ(c.networkInterface, htonl(INADDR_LOOPBACK));
    const uint8_t hello[] = {1, 2, 3};
    EXPECT_EQ(a.debug(hello, sizeof hello), aErrNone);
    uint32_t build = 0;
    EXPECT_EQ(a.getBuild(&build), aErrNone);
    /* a second user in this process shares the same server */
    ASSERT_EQ(b.connect(linkTypeUSB, cfg.serialNumber), aErrNone);
    NimboConfig cb;
    b.getConfig(&cb);
    EXPECT_EQ(cb.assignedPort, c.assignedPort);
    EXPECT_NE(b.getLink()->getLinkHandle(), a.getLink()->getLinkHandle());
    EXPECT_EQ(b.debug(hello, sizeof hello), aErrNone);
    /* the device saw the requests of both, through one USB link */
    EXPECT_EQ(dev->connectionsAccepted(), 1);

    /* a module behind the serving link module shares its client link */
    Module behind(kAddr, (uint8_t)0);
    ASSERT_EQ(behind.connectThroughLinkModule(&a), aErrNone);
    EXPECT_EQ(behind.getLink()->getLinkHandle(), a.getLink()->getLinkHandle());
    linkSpec spec;
    ASSERT_EQ(behind.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, (uint32_t)linkTypeNimbo);
    EXPECT_EQ(spec.transport2, c.assignedPort);
    a.disconnect();
    EXPECT_EQ(behind.debug(hello, sizeof hello), aErrNone);
    behind.disconnect();
    EXPECT_EQ(b.debug(hello, sizeof hello), aErrNone);
    b.disconnect();
    /* the last user gone, the device is free to be opened directly */
    uint32_t direct = aLink_CreateUSB(cfg.serialNumber);
    EXPECT_NE(direct, 0u);
    aLink_Destroy(&direct);
}

TEST_F(DefaultConfig, StreamCallbacksThroughTheServerReachOnlyTheirLink)
{
    using namespace Quenlor::Tessal;
    Module a(0, (uint8_t)0), b(0, (uint8_t)0);
    ASSERT_EQ(a.connect(linkTypeUSB, cfg.serialNumber), aErrNone);
    ASSERT_EQ(b.connect(linkTypeUSB, cfg.serialNumber), aErrNone);
    streamtest::StreamValues values;
    ASSERT_EQ(values.registerOn(a.getLink(), kAddr, 0x12, 1, 0), aErrNone);
    for (uint32_t v = 1; v <= 20; v++)
        dev->sendPacket(UeiStore::streamSample(kAddr, 0x12, 1, 0, 3, v));
    for (int i = 0; i < 300 && values.got().size() < 20; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::vector<uint32_t> got = values.got();
        ASSERT_EQ(got.size(), 20u);
        for (uint32_t v = 1; v <= 20; v++)
            EXPECT_EQ(got[v - 1], v);
    }
    /* b never asked for them */
    aPacket* stray = aLink_AwaitPacket(b.getLink()->getLinkHandle(), 300);
    EXPECT_EQ(stray, nullptr);
    if (stray != nullptr)
        aPacket_Destroy(&stray);
}

/* Whether a frame is one of the queries a stream sends to find its device
 * through a server that did not answer its greeting in time: the
 * module-address query, or a get of the serial number. */
bool isIdentificationQuery(zframe_t* f)
{
    const std::vector<uint8_t> d(zframe_data(f), zframe_data(f) + zframe_size(f));
    const bool address = d == std::vector<uint8_t>{aPACKET_ADDR_SYNC, 0};
    const bool serial = d.size() == 5 && d[1] == 3 && d[2] == 0x03 && d[3] == (0x40 | 9) && d[4] == 0x20;
    return address || serial;
}

/* The next frame that one of `peers` sent, past the identification queries
 * sent before a greeting's answer came (*from: its sender).  Messages of
 * other peers are left out: a client of an earlier server on the same port
 * (this program's or another's) may reconnect to this one and send what it
 * had queued.  nullptr: nothing of the peers' within `ms`. */
zframe_t* recvFromPeers(zsock_t* server, const std::vector<zframe_t*>& peers, zframe_t** from,
                        int ms = 3000)
{
    const int64_t until = zclock_mono() + ms;
    for (int64_t now = zclock_mono(); now < until; now = zclock_mono()) {
        zsock_set_rcvtimeo(server, (int)(until - now));
        zmsg_t* m = zmsg_recv(server);
        if (m == nullptr)
            return nullptr;
        zframe_t* id = zmsg_pop(m);
        zframe_t* f = zmsg_pop(m);
        zmsg_destroy(&m);
        bool ours = false;
        for (zframe_t* p : peers)
            ours = ours || (id != nullptr && zframe_eq(id, p));
        if (ours && f != nullptr && !isIdentificationQuery(f) &&
            aClient_ControlKind(zframe_data(f), zframe_size(f)) != aCLIENT_HELLO) {
            *from = id;
            return f;
        }
        zframe_destroy(&id);
        zframe_destroy(&f);
    }
    return nullptr;
}

/* Makes a client stream with `server` (bound at `port`), which answers
 * every greeting `answerDelayMS` after it came, naming its device (a
 * message of another peer is left out, see recvFromPeers); the greeted
 * peers and the size of the last greeting are given back. */
aErr makeGreetedStream(zsock_t* server, int port, int answerDelayMS, std::vector<zframe_t*>* peers,
                       size_t* greetingSize, aStreamRecord** s)
{
    std::atomic<bool> made{false};
    std::thread answer([&] {
        zsock_set_rcvtimeo(server, 50);
        for (int64_t until = zclock_mono() + 12000; !made.load() && zclock_mono() < until;) {
            zmsg_t* hello = zmsg_recv(server);
            if (hello == nullptr)
                continue;
            zframe_t* id = zmsg_pop(hello);
            zframe_t* f = zmsg_pop(hello);
            if (id != nullptr && f != nullptr &&
                aClient_ControlKind(zframe_data(f), zframe_size(f)) == aCLIENT_HELLO) {
                *greetingSize = zframe_size(f);
                peers->push_back(zframe_dup(id));
                std::this_thread::sleep_for(std::chrono::milliseconds(answerDelayMS));
                const uint8_t up[] = {aCLIENT_CONTROL, aCLIENT_CONTROL, aCLIENT_UP, 0x12, 0x34, 0x56, 0x78};
                zframe_send(&id, server, ZFRAME_MORE);
                zframe_t* u = zframe_new(up, sizeof up);
                zframe_send(&u, server, 0);
            }
            zframe_destroy(&id);
            zframe_destroy(&f);
            zmsg_destroy(&hello);
        }
    });
    /* made again when a busy machine kept it past the default bound (a try
     * made within 2 s of an unanswered query waits out the server's hold
     * and does not see a late answer then: tries go on for 8 s) */
    aErr e = aErrTimeout;
    for (int64_t until = zclock_mono() + 8000; e == aErrTimeout && zclock_mono() < until;)
        e = aStream_CreateClient(htonl(INADDR_LOOPBACK), (uint16_t)port, s);
    made = true;
    answer.join();
    return e;
}

/* A stream made with a server that answers the greeting `answerDelayMS`
 * after it came (later than the stream waits for it, the stream has asked
 * for its device meanwhile, and takes the late answer). */
void readsFramesBytewiseAndWritesOnePacketPerFrame(int answerDelayMS)
{
    zsys_handler_set(NULL);
    zsock_t* server = zsock_new(ZMQ_ROUTER);
    int port = zsock_bind(server, "tcp://127.0.0.1:*");
    ASSERT_GT(port, 0);
    size_t greetingSize = 0;
    std::vector<zframe_t*> peers;
    aStreamRecord* s = nullptr;
    const aErr e = makeGreetedStream(server, port, answerDelayMS, &peers, &greetingSize, &s);
    ASSERT_EQ(e, aErrNone);
    ASSERT_FALSE(peers.empty());
    /* longer than any packet frame: a server without greetings drops it */
    EXPECT_EQ(greetingSize, (size_t)aCLIENT_GREETING_SIZE);
    EXPECT_GT(greetingSize, (size_t)aPACKET_MAX_WIRE);
    /* a pooled write of two packets arrives as two frames (after what the
     * stream asked while the greeting's answer was late: a busy machine
     * can make any answer late) */
    const uint8_t pooled[] = {6, 1, 0x17, 6, 2, 0x17, 5};
    ASSERT_EQ(aStream_Write(s, pooled, sizeof pooled), aErrNone);
    zframe_t* id = nullptr;
    zframe_t* from2 = nullptr;
    zframe_t* m1 = recvFromPeers(server, peers, &id);
    zframe_t* m2 = recvFromPeers(server, peers, &from2);
    ASSERT_NE(m1, nullptr);
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(zframe_size(m1), 3u);
    EXPECT_EQ(zframe_size(m2), 4u);
    EXPECT_TRUE(zframe_streq(m1, "\x06\x01\x17"));
    EXPECT_TRUE(zframe_streq(m2, "\x06\x02\x17\x05"));
    EXPECT_TRUE(zframe_eq(from2, id));  /* both from the one stream */
    zframe_destroy(&m1);
    zframe_destroy(&m2);
    zframe_destroy(&from2);
    for (zframe_t* p : peers)
        zframe_destroy(&p);
    /* bytes that are no whole packets are refused */
    const uint8_t broken[] = {6, 5, 0x17};
    EXPECT_EQ(aStream_Write(s, broken, sizeof broken), aErrParam);
    /* an empty frame is skipped; a 6-byte frame reads as six bytes */
    for (std::vector<uint8_t> f : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3, 4, 5, 6}}) {
        zframe_t* idc = zframe_dup(id);
        zframe_send(&idc, server, ZFRAME_MORE);
        zframe_t* fr = zframe_new(f.data(), f.size());
        zframe_send(&fr, server, 0);
    }
    /* a read waits a short while only (not ready: all or nothing, asked
     * again); the frames may take longer through a busy machine */
    uint8_t b[6] = {0};
    aErr read = aErrNotReady;
    for (int64_t until = zclock_mono() + 3000; read == aErrNotReady && zclock_mono() < until;)
        read = aStream_Read(s, b, 6);
    ASSERT_EQ(read, aErrNone);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    /* nothing more: not ready after the read time-out */
    EXPECT_EQ(aStream_Read(s, b, 1), aErrNotReady);
    zframe_destroy(&id);
    aStream_Destroy(&s);
    zsock_destroy(&server);
}

TEST(ClientStream, ReadsFramesBytewiseAndWritesOnePacketPerFrame)
{
    readsFramesBytewiseAndWritesOnePacketPerFrame(0);
}

TEST(ClientStream, ReadsFramesBytewiseAndWritesOnePacketPerFrameAfterALateGreetingAnswer)
{
    static_assert(aCLIENT_GREETING_ANSWER_MS < 250, "the answer below must come late");
    readsFramesBytewiseAndWritesOnePacketPerFrame(250);
}

/* A server that goes away while its client stream still writes, and
 * another that takes its port at once (a server of another device, say):
 * nothing the stream was given, before or after the loss, ever reaches
 * the new one, and the stream's writes fail. */
TEST(ClientStream, NothingReachesAServerThatTakesThePortAfterALoss)
{
    zsys_handler_set(NULL);
    zsock_t* first = zsock_new(ZMQ_ROUTER);
    const int port = zsock_bind(first, "tcp://127.0.0.1:*");
    ASSERT_GT(port, 0);
    std::vector<zframe_t*> peers;
    size_t greetingSize = 0;
    aStreamRecord* s = nullptr;
    const aErr e = makeGreetedStream(first, port, 0, &peers, &greetingSize, &s);
    ASSERT_EQ(e, aErrNone);
    const uint8_t packet[] = {6, 1, 0x17};
    ASSERT_EQ(aStream_Write(s, packet, sizeof packet), aErrNone);
    zframe_t* id = nullptr;
    zframe_t* got = recvFromPeers(first, peers, &id);
    ASSERT_NE(got, nullptr) << "the first server got nothing";
    zframe_destroy(&got);
    zframe_destroy(&id);
    for (zframe_t* p : peers)
        zframe_destroy(&p);
    /* the first server goes; the stream goes on writing while another
     * takes the port */
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::thread writer([&] {
        for (int64_t until = zclock_mono() + 1500; !stop.load() && zclock_mono() < until;) {
            if (aStream_Write(s, packet, sizeof packet) != aErrNone)
                refused++;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    zsock_destroy(&first);
    zsock_t* next = zsock_new(ZMQ_ROUTER);
    int bound = -1;
    for (int64_t until = zclock_mono() + 1000; bound < 0 && zclock_mono() < until;) {
        bound = zsock_bind(next, "tcp://127.0.0.1:%d", port);
        if (bound < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (bound < 0) {
        stop = true;
        writer.join();
        aStream_Destroy(&s);
        zsock_destroy(&next);
        GTEST_SKIP() << "another process took the port";
    }
    zsock_set_rcvtimeo(next, 100);
    size_t reached = 0;
    for (int64_t until = zclock_mono() + 2500; zclock_mono() < until;) {
        zmsg_t* m = zmsg_recv(next);
        if (m != nullptr)
            reached++;
        zmsg_destroy(&m);
    }
    stop = true;
    writer.join();
    EXPECT_EQ(reached, 0u) << "messages of the lost stream reached the server that took its port";
    EXPECT_GT(refused.load(), 0) << "writes after the loss were taken";
    aStream_Destroy(&s);
    zsock_destroy(&next);
}

}  // namespace
