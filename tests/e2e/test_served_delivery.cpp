/*
 * Every chunk of an answer reaches its client through this project's local
 * link server, or the client's call fails: never a success with bytes
 * missing.  The server's queue to a client is made small here (the way a
 * busy host's messaging threads leave it full), so that a client that reads
 * more slowly than the device answers fills it at once.
 */
#include <gtest/gtest.h>

#include "ApiTestUtil.h"
#include "TestSupport.h"
#include "aServer.h"
#include "aStream_Client.h"

#include <czmq.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace Quenlor::Tessal;
using devsim::Config;
using devsim::Device;
using devsim::UeiStore;
using devsim::ValueKind;
using linktest::eventually;

namespace {

constexpr uint8_t kAddr = 6;
constexpr uint8_t kCmd = 0x12;
constexpr uint8_t kIdx = 2;
constexpr uint8_t kOpt = 6;
constexpr size_t kArray = 65536;
constexpr size_t kChunks = (kArray + 23) / 24;

using Clock = std::chrono::steady_clock;

using linktest::msSince;

/* The server's rows use its test seams, which only a build with the
 * simulated USB backend has. */
#if defined(TESSAL_SIM_USB)

std::vector<uint8_t> pattern()
{
    std::vector<uint8_t> v(kArray);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (uint8_t)(i * 7 + (i >> 8));
    return v;
}

/* The frontend of the server started under it: a small queue to each client
 * and a small socket buffer, bound to a port of the system's choice. */
int smallQueues(zsock_t* frontend, void*)
{
    zsock_set_sndhwm(frontend, 20);
    zsock_set_sndbuf(frontend, 4096);
    return zsock_bind(frontend, "tcp://127.0.0.1:*");
}

struct ServedDelivery : ::testing::Test {
    testsupport::TempDir dir;
    Config cfg;
    std::unique_ptr<Device> dev;
    std::unique_ptr<UeiStore> store;
    uint32_t server = 0;
    uint16_t port = 0;
    apitest::ModuleList modules;
    const std::vector<uint8_t> value = pattern();

    void SetUp() override
    {
        zsys_handler_set(NULL);
        setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1);
        cfg.serialNumber = 0x5E400000u | ((uint32_t)getpid() & 0xFFFF);
        cfg.model = 17;
        dev.reset(new Device(cfg));
        dev->setRecording(false);
        store.reset(new UeiStore(*dev));
        store->define(kCmd, kOpt, ValueKind::Bytes);
        store->putBytes(kAddr, kCmd, kOpt, kIdx, value);
        std::string err;
        ASSERT_TRUE(dev->attachUsb(dir.path(), &err)) << err;
        aServer_SetFrontendBindHook(smallQueues, nullptr);
        uint32_t itf = 0;
        server = aLink_CreateServer(cfg.serialNumber, &port, &itf, 1);
        aServer_SetFrontendBindHook(nullptr, nullptr);
        ASSERT_NE(server, 0u);
    }
    void TearDown() override
    {
        modules.clear();
        if (server != 0)
            aLink_Destroy(&server);
        store.reset();
        dev.reset();
    }

    /* One more client link of the server, as a Module. */
    Module* client() { return modules.addServed(cfg.serialNumber); }
};

struct Tally {
    int ok = 0, failed = 0, wrong = 0;
    std::vector<int> codes;
};

/* `count` reads of the array; a success must hold every byte. */
Tally readArrays(Module* m, const std::vector<uint8_t>& value, int count)
{
    Tally t;
    EntityClass e;
    e.init(m, kCmd, kIdx);
    std::vector<uint8_t> buf(kArray + 64);
    for (int i = 0; i < count; i++) {
        uint32_t got = 0;
        aErr r = e.getUEIBytes(kOpt, buf.data(), (uint32_t)buf.size(), &got);
        if (r != aErrNone) {
            t.failed++;
            t.codes.push_back((int)r);
        } else if (got != value.size() || !std::equal(value.begin(), value.end(), buf.begin())) {
            t.wrong++;
        } else {
            t.ok++;
        }
    }
    return t;
}

/* Three clients read 64 KiB arrays at once, faster than the server's small
 * queue to each lets through: the server keeps what does not fit and sends
 * it as the client takes it. */
TEST_F(ServedDelivery, ClientsReadingAtOnceGetEveryChunk)
{
    constexpr int kClients = 3;
    constexpr int kReads = 4;
    std::vector<Module*> ms;
    for (int i = 0; i < kClients; i++) {
        ms.push_back(client());
        ASSERT_NE(ms.back(), nullptr);
    }
    std::vector<std::future<Tally>> runs;
    for (Module* m : ms)
        runs.push_back(std::async(std::launch::async, [&, m] { return readArrays(m, value, kReads); }));
    int ok = 0, wrong = 0;
    std::vector<int> codes;
    for (auto& r : runs) {
        Tally t = r.get();
        ok += t.ok;
        wrong += t.wrong;
        codes.insert(codes.end(), t.codes.begin(), t.codes.end());
    }
    EXPECT_EQ(wrong, 0) << "a success with bytes missing";
    /* A busy host may starve a reader long enough for a link's incoming
     * queue to drop chunks (a failure, counted, as over a direct link);
     * a server that drops chunks fails them all. */
    RecordProperty("failed", (int)codes.size());
    EXPECT_GE(ok, kClients * kReads - 3) << "failures: " << ::testing::PrintToString(codes);
}

/* A frame-level client whose own queue is small: it takes only what it
 * reads. */
struct RawClient {
    zsock_t* sock = nullptr;
    explicit RawClient(uint16_t port)
    {
        sock = zsock_new(ZMQ_DEALER);
        zsock_set_linger(sock, 0);
        zsock_set_rcvhwm(sock, 1);
        zsock_set_rcvbuf(sock, 4096);
        zsock_connect(sock, "tcp://127.0.0.1:%u", (unsigned)port);
    }
    ~RawClient() { zsock_destroy(&sock); }
    void send(const std::vector<uint8_t>& frame)
    {
        zframe_t* f = zframe_new(frame.data(), frame.size());
        zframe_send(&f, sock, 0);
    }
    /* Every frame until none came for `quietMS`. */
    std::vector<std::vector<uint8_t>> readAll(int quietMS)
    {
        std::vector<std::vector<uint8_t>> out;
        zsock_set_rcvtimeo(sock, quietMS);
        while (zframe_t* f = zframe_recv(sock)) {
            out.emplace_back(zframe_data(f), zframe_data(f) + zframe_size(f));
            zframe_destroy(&f);
        }
        return out;
    }
};

/* How many of `frames`, from the first on, are the chunks of the array's
 * answer in order, each with its bytes. */
size_t chunksInOrder(const std::vector<std::vector<uint8_t>>& frames, const std::vector<uint8_t>& value)
{
    size_t i = 0;
    for (; i < frames.size() && i < kChunks; i++) {
        const auto& f = frames[i];
        const size_t n = std::min<size_t>(24, value.size() - i * 24);
        const uint8_t seq = (uint8_t)((i & 0x7F) | (i + 1 < kChunks ? 0x80 : 0));
        std::vector<uint8_t> want{kAddr, (uint8_t)(n + 4), kCmd, kOpt, kIdx};
        want.insert(want.end(), value.begin() + (long)(i * 24), value.begin() + (long)(i * 24 + n));
        want.push_back(seq);
        if (f != want)
            break;
    }
    return i;
}

const std::vector<uint8_t> kGetArray{kAddr, 3, kCmd, kOpt | 0x40, kIdx | 0x20};
const std::vector<uint8_t> kLost{aCLIENT_CONTROL, aCLIENT_CONTROL, aCLIENT_LOST};

/* A client that reads its answer late gets all of it, in order, however
 * little its queue holds; one that takes nothing for seconds is cut off:
 * it gets the chunks that were on their way, then "lost", and never a
 * chunk after a gap.  The other clients are served meanwhile. */
TEST_F(ServedDelivery, ClientThatReadsLateGetsAllItsAnswerOrIsToldLost)
{
    struct Row {
        const char* name;
        int pauseMS;
        bool cut;
    };
    const Row rows[] = {{"reads after 1 s", 1000, false}, {"reads after 7 s", 7000, true}};
    Module* other = client();
    ASSERT_NE(other, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient raw(port);
        raw.send(kGetArray);
        /* the other client reads arrays meanwhile */
        auto t0 = Clock::now();
        Tally t = readArrays(other, value, 3);
        EXPECT_EQ(t.wrong, 0);
        EXPECT_GE(t.ok, 2) << "failures: " << ::testing::PrintToString(t.codes);
        const int left = row.pauseMS - msSince(t0);
        if (left > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(left));
        auto frames = raw.readAll(1500);
        const size_t inOrder = chunksInOrder(frames, value);
        if (!row.cut) {
            EXPECT_EQ(inOrder, kChunks);
            EXPECT_EQ(frames.size(), kChunks);
            continue;
        }
        EXPECT_GT(inOrder, 0u);
        EXPECT_LT(inOrder, kChunks);
        ASSERT_EQ(frames.size(), inOrder + 1) << "chunks after the cut";
        EXPECT_EQ(frames.back(), kLost);
        /* a client that goes on asking (one that knows no "lost") is served again */
        raw.send(kGetArray);
        frames = raw.readAll(1500);
        EXPECT_EQ(chunksInOrder(frames, value), kChunks);
        EXPECT_EQ(frames.size(), kChunks);
    }
}

/* The server is held back (its wait for the device's answer) for half a
 * second while the device sends a 64 KiB answer, more than its link's
 * incoming queue holds: the link waits for the server instead of dropping
 * chunks, and the client gets the whole array. */
TEST_F(ServedDelivery, AnswerThatComesWhileTheServerIsHeldBackIsKept)
{
    Module* m = client();
    ASSERT_NE(m, nullptr);
    linktest::HeldAwait& held = linktest::HeldAwait::arm(m->getLink()->getLinkHandle(), 1, true, 500);
    Tally t = readArrays(m, value, 1);
    EXPECT_FALSE(held.armed.load()) << "the server was not held back";
    EXPECT_EQ(t.ok, 1) << "failures: " << ::testing::PrintToString(t.codes);
    Tally next = readArrays(m, value, 1);
    EXPECT_EQ(next.ok, 1) << "failures: " << ::testing::PrintToString(next.codes);
}
#endif  // TESSAL_SIM_USB

/* ---- the client stream's own forwarding ---- */

/* A stand-in server that answers a client stream's greeting. */
struct GreetingServer {
    zsock_t* router = nullptr;
    int port = -1;
    zframe_t* client = nullptr;

    explicit GreetingServer(int rcvhwm = 0)
    {
        router = zsock_new(ZMQ_ROUTER);
        zsock_set_linger(router, 0);
        if (rcvhwm > 0) {
            zsock_set_rcvhwm(router, rcvhwm);
            zsock_set_rcvbuf(router, 4096);
        }
        port = zsock_bind(router, "tcp://127.0.0.1:*");
    }
    ~GreetingServer()
    {
        zframe_destroy(&client);
        zsock_destroy(&router);
    }
    /* Answers the greeting (on a thread of its own while the stream is made). */
    bool greet()
    {
        zsock_set_rcvtimeo(router, 3000);
        zmsg_t* hello = zmsg_recv(router);
        if (hello == nullptr)
            return false;
        client = zmsg_pop(hello);
        zmsg_destroy(&hello);
        const uint8_t up[] = {aCLIENT_CONTROL, aCLIENT_CONTROL, aCLIENT_UP, 0x12, 0x34, 0x56, 0x78};
        zframe_t* id = zframe_dup(client);
        zframe_send(&id, router, ZFRAME_MORE);
        zframe_t* u = zframe_new(up, sizeof up);
        return zframe_send(&u, router, 0) == 0;
    }
};

aStreamRecord* streamTo(GreetingServer& server)
{
    bool greeted = false;
    std::thread answer([&] { greeted = server.greet(); });
    aStreamRecord* s = nullptr;
    aErr made = aStream_CreateClient(htonl(INADDR_LOOPBACK), (uint16_t)server.port, &s);
    answer.join();
    EXPECT_TRUE(greeted);
    EXPECT_EQ(made, aErrNone);
    return s;
}

std::vector<uint8_t> numbered(uint32_t n)
{
    return {kAddr, 3, 0x17, (uint8_t)(n >> 8), (uint8_t)n};
}

/* Frames the server sends faster than the link reads them all reach the
 * link, in order. */
TEST(ClientStreamForwarding, FramesFromTheServerAreHeldNeverDropped)
{
    zsys_handler_set(NULL);
    constexpr uint32_t kFrames = 5000;
    GreetingServer server;
    ASSERT_GT(server.port, 0);
    aStreamRecord* s = streamTo(server);
    ASSERT_NE(s, nullptr);
    std::thread sender([&] {
        zsock_set_router_mandatory(server.router, 1);
        zsock_set_sndtimeo(server.router, 20000);
        for (uint32_t i = 0; i < kFrames; i++) {
            zframe_t* id = zframe_dup(server.client);
            if (zframe_send(&id, server.router, ZFRAME_MORE) != 0)
                break;
            auto d = numbered(i);
            zframe_t* f = zframe_new(d.data(), d.size());
            zframe_send(&f, server.router, 0);
        }
    });
    /* the link reads nothing for a while */
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::vector<uint8_t> got;
    const size_t want = kFrames * 5;
    auto lastByte = Clock::now();
    while (got.size() < want && msSince(lastByte) < 3000) {
        uint8_t b = 0;
        if (aStream_Read(s, &b, 1) == aErrNone) {
            got.push_back(b);
            lastByte = Clock::now();
        }
    }
    sender.join();
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < kFrames; i++) {
        auto d = numbered(i);
        expected.insert(expected.end(), d.begin(), d.end());
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "frames missing or out of order";
    aStream_Destroy(&s);
}

/* Packets the link writes while the server takes nothing: each write is
 * either refused or reaches the server, in order; none is accepted and then
 * lost. */
TEST(ClientStreamForwarding, WritesTheServerCannotTakeYetAreHeldOrRefused)
{
    zsys_handler_set(NULL);
    GreetingServer server(1);
    ASSERT_GT(server.port, 0);
    aStreamRecord* s = streamTo(server);
    ASSERT_NE(s, nullptr);
    /* enough to fill every queue and socket buffer on the way */
    constexpr uint32_t kMaxWrites = 300000;
    uint32_t accepted = 0;
    aErr refused = aErrNone;
    for (; accepted < kMaxWrites; accepted++) {
        const uint8_t frame[] = {kAddr, 4, 0x17, (uint8_t)(accepted >> 16), (uint8_t)(accepted >> 8),
                                 (uint8_t)accepted};
        refused = aStream_Write(s, frame, sizeof frame);
        if (refused != aErrNone)
            break;
    }
    RecordProperty("accepted", (int)accepted);
    uint32_t received = 0, outOfOrder = 0;
    zsock_set_rcvtimeo(server.router, 2000);
    while (zmsg_t* m = zmsg_recv(server.router)) {
        zframe_t* f = zmsg_last(m);
        if (zframe_size(f) == 6) {
            const uint8_t* d = zframe_data(f);
            const uint32_t n = ((uint32_t)d[3] << 16) | ((uint32_t)d[4] << 8) | d[5];
            if (n != received)
                outOfOrder++;
            received++;
        }
        zmsg_destroy(&m);
    }
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(received, accepted) << "written with aErrNone and never sent; the first refusal: "
                                  << (int)refused;
    aStream_Destroy(&s);
}

}  // namespace
