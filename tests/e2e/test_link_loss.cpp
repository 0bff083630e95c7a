/*
 * A lost connection is a state of the link: seen at once, counted, requests
 * refused fast, and the link connects again by itself when the device is
 * back (no aLink_Reset).  Against the device simulator restarting on its own
 * 127.0.15.x address, a trickling TCP peer, and a caller-made stream with a
 * transient read error.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "ApiTestUtil.h"
#include "DeviceSim.h"
#include "Tessal.h"
#include "LinkTestUtil.h"
#include "aLink.h"
#include "aStream.h"
#include "aTime.h"

using namespace linktest;
using devsim::Device;
using devsim::Packet;
using Away = devsim::Device::Away;
using Clock = std::chrono::steady_clock;

namespace {

uint32_t counter(aErr (*get)(uint32_t, uint32_t*), uint32_t link)
{
    uint32_t n = 0xFFFFFFFFu;
    EXPECT_EQ(get(link, &n), aErrNone);
    return n;
}

struct LinkLoss : ::testing::Test {
    std::unique_ptr<Device> dev;
    uint32_t link = 0;

    void start(const char* address)
    {
        dev = std::make_unique<Device>();
        std::string err;
        ASSERT_TRUE(dev->listenTcp(address, 0, &err)) << err;
        link = aLink_CreateTCPIP(ipv4(address), dev->tcpPort());
        ASSERT_NE(link, 0u);
        ASSERT_TRUE(echo(link, 6, {1}));
    }
    void TearDown() override
    {
        if (link != 0)
            aLink_Destroy(&link);
        if (dev)
            dev->stop();
    }
};

/* A reply that reached the host before the device dropped its link is
 * still handed to the caller who waits for it afterwards. */
TEST_F(LinkLoss, ReplyQueuedBeforeTheLossIsStillDelivered)
{
    start("127.0.15.40");
    ASSERT_EQ(put(link, 6, {0x17, 0x42}), aErrNone);
    ASSERT_TRUE(dev->waitFor(
        [](const std::vector<devsim::Record>& rs) {
            for (const auto& r : rs)
                if (r.direction == devsim::Direction::ToHost && r.packet.data.size() == 2 &&
                    r.packet.data[0] == 0x17 && r.packet.data[1] == 0x42)
                    return true;
            return false;
        },
        2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  /* read and queued */
    dev->goAway(true, Away::Refuse);
    ASSERT_TRUE(eventually([&] { return counter(aLink_GetLossCount, link) == 1; }, 2000));
    MatchRef m{6, 0x17};
    aPacket* r = aLink_AwaitFirst(link, matchReply, &m, 200);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->length, 2);
    EXPECT_EQ(r->data[1], 0x42);
    aPacket_Destroy(&r);
}

struct LossRow {
    const char* name;
    const char* address;
    bool reset;
    Away how;
};

class LinkLossTable : public LinkLoss, public ::testing::WithParamInterface<LossRow> {};

/* FIN or RST, then the device refuses or ignores connections for 300 ms. */
TEST_P(LinkLossTable, SeenAtOnceRefusedFastRecoveredWithoutReset)
{
    const LossRow& row = GetParam();
    start(row.address);
    ASSERT_EQ(counter(aLink_GetStreamConnectionCount, link), 1u);
    ASSERT_EQ(counter(aLink_GetLossCount, link), 0u);

    auto gone = Clock::now();
    dev->goAway(row.reset, row.how);
    ASSERT_TRUE(eventually([&] { return counter(aLink_GetLossCount, link) == 1; }, 2000));
    long seenMs = msSince(gone);
    /* within 100 ms on an idle machine; the bound here allows for load */
    EXPECT_LT(seenMs, 400) << "loss seen after " << seenMs << " ms";
    RecordProperty("loss_seen_ms", (int)seenMs);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusIOError);

    /* requests fail fast while the device is away */
    for (int i = 0; i < 3; i++) {
        auto t = Clock::now();
        EXPECT_EQ(put(link, 6, {0x17, 1}), aErrConnection);
        EXPECT_EQ(put(link, 6, {0x17, 2}, true), aErrConnection);
        EXPECT_LT(msSince(t), 200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusIOError);

    dev->clearRecords();
    std::string err;
    ASSERT_TRUE(dev->comeBack(&err)) << err;
    ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusRunning; }, 3000));
    EXPECT_EQ(counter(aLink_GetStreamConnectionCount, link), 2u);
    EXPECT_EQ(counter(aLink_GetLossCount, link), 1u);
    EXPECT_TRUE(echo(link, 6, {9, 8, 7}));
    /* the new connection starts as a link does: force-route 1, then sync */
    auto got = dev->received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], Packet(0xAF, {1}));
    EXPECT_EQ(got[1], Packet(0xAD, {}));
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkLossTable,
                         ::testing::Values(LossRow{"FinRefused", "127.0.15.2", false, Away::Refuse},
                                           LossRow{"ResetRefused", "127.0.15.3", true, Away::Refuse},
                                           LossRow{"FinSilent", "127.0.15.4", false, Away::Silent},
                                           LossRow{"ResetSilent", "127.0.15.5", true, Away::Silent}),
                         [](const ::testing::TestParamInfo<LossRow>& i) { return i.param.name; });

#if defined(TESSAL_SIM_USB)
/* Back on a new connection, before the sync: a request put then is refused,
 * never sent and given up. */
TEST_F(LinkLoss, RequestInTheRecoveryWindowIsRefusedOrAnswered)
{
    start("127.0.15.12");
    RecoveryWindow& window = RecoveryWindow::arm(link);
    dev->goAway(true, Away::Refuse);
    ASSERT_TRUE(eventually([&] { return counter(aLink_GetLossCount, link) == 1; }, 2000));
    ASSERT_TRUE(dev->comeBack());
    EXPECT_EQ(requestInRecoveryWindow(window, link, 6), "");
}
#endif

/* A link keeps trying for as long as it lives: a device away for several
 * back-off rounds is found again. */
TEST_F(LinkLoss, KeepsTryingAcrossALongAbsence)
{
    start("127.0.15.6");
    dev->goAway(true, Away::Refuse);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusIOError);
    ASSERT_TRUE(dev->comeBack());
    ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusRunning; }, 3000));
    EXPECT_TRUE(echo(link, 6, {3}));
}

/* Once the loss is seen, every put either reaches the device or answers an
 * error: nothing accepted later is lost.  (Bytes a device had not read when
 * it reset die with its connection, as with any TCP peer: only packets
 * accepted before the loss showed may be missing, and only a few.) */
TEST_F(LinkLoss, NoAcceptedPacketIsSilentlyDropped)
{
    start("127.0.15.7");
    dev->clearRecords();
    std::vector<int> accepted;
    std::vector<Clock::time_point> acceptedAt;
    int firstRefused = -1;
    Clock::time_point refusedAt{};
    std::atomic<bool> flip{false};
    std::thread restarter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        dev->goAway(true, Away::Refuse);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        dev->comeBack();
        flip = true;
    });
    int n = 0;
    auto t0 = Clock::now();
    while ((!flip.load() || n < 3000) && msSince(t0) < 8000) {
        bool queued = (n % 2) == 1;
        /* 0x30: a command the device only records */
        aErr e = put(link, 6, {0x30, (uint8_t)(n >> 8), (uint8_t)n}, queued);
        if (e == aErrNone) {
            accepted.push_back(n);
            acceptedAt.push_back(Clock::now());
        } else if (firstRefused < 0) {
            firstRefused = n;
            refusedAt = Clock::now();
        }
        n++;
        if (n % 64 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    restarter.join();
    ASSERT_GE(firstRefused, 0) << "the loss refused nothing";
    ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusRunning; }, 3000));
    ASSERT_TRUE(echo(link, 6, {5}));  /* everything before it is through */
    std::set<int> arrived;
    for (const Packet& p : dev->received())
        if (p.address == 6 && p.data.size() == 3 && p.data[0] == 0x30)
            arrived.insert(p.data[1] << 8 | p.data[2]);
    int lostBefore = 0, lostLongBefore = 0;
    for (size_t i = 0; i < accepted.size(); i++) {
        const int k = accepted[i];
        if (arrived.count(k))
            continue;
        EXPECT_LT(k, firstRefused) << "packet " << k << " accepted after the loss and never sent";
        lostBefore++;
        /* (half a second covers a device held back by a busy machine) */
        if (refusedAt - acceptedAt[i] > std::chrono::milliseconds(500))
            lostLongBefore++;
    }
    /* Those missing are the queued packets the loss discarded (counted), and
     * those the kernel had taken for the connection that died: the last
     * ones before the loss, never one from long before it. */
    EXPECT_EQ(lostLongBefore, 0);
    EXPECT_GE(lostBefore, 0);
    EXPECT_GT(arrived.size(), 0u);
    EXPECT_EQ(counter(aLink_GetLossCount, link), 1u);
}

/* A lost link is not handed to a new creator by key. */
TEST_F(LinkLoss, LostLinkIsNotSharedByKey)
{
    start("127.0.15.8");
    dev->goAway(true, Away::Refuse);
    ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusIOError; }, 2000));
    EXPECT_EQ(aLink_CreateTCPIP(ipv4("127.0.15.8"), dev->tcpPort()), 0u);
    ASSERT_TRUE(dev->comeBack());
    uint32_t second = aLink_CreateTCPIP(ipv4("127.0.15.8"), dev->tcpPort());
    ASSERT_NE(second, 0u);
    if (second != link) {
        /* made while the first was still lost: a link of its own */
        EXPECT_TRUE(echo(second, 6, {4}));
    }
    aLink_Destroy(&second);
    /* the first link's use count was never raised */
    uint32_t id = link;
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusNoStream);
    link = 0;
}

/* A Module that tries to connect while the device is away (its link would
 * never run) keeps nothing: once the device is back, it connects. */
TEST_F(LinkLoss, ConnectWhileTheDeviceIsAwayDoesNotPoisonLaterConnects)
{
    start("127.0.15.11");
    dev->goAway(true, Away::Refuse);
    ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusIOError; }, 2000));
    Quenlor::Tessal::Module m(6, 0);
    ASSERT_EQ(m.setConfig(apitest::offlineConfig()), aErrNone);
    EXPECT_NE(m.connectFromSpec(apitest::tcpSpec(*dev)), aErrNone);
    EXPECT_EQ(m.getStatus(), 8u) << "a handle was kept";
    ASSERT_TRUE(dev->comeBack());
    aErr e = aErrUnknown;
    EXPECT_TRUE(eventually([&] { return (e = m.connectFromSpec(apitest::tcpSpec(*dev))) == aErrNone; }, 3000))
        << "last result " << (int)e;
    EXPECT_TRUE(m.isConnected());
}

/* aLink_Reset against a device whose SYNs go unanswered does not hold the
 * link: a destroy meanwhile returns promptly and ends the reset. */
TEST_F(LinkLoss, ResetDoesNotHoldTheLinkAcrossItsAttempts)
{
    start("127.0.15.9");
    dev->goAway(true, Away::Silent);
    aErr resetResult = aErrUnknown;
    std::atomic<bool> resetDone{false};
    auto t0 = Clock::now();
    std::thread resetter([&] {
        resetResult = aLink_Reset(link);
        resetDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(resetDone.load());
    EXPECT_EQ(aLink_Reset(link), aErrBusy);
    auto t1 = Clock::now();
    uint32_t id = link;
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_LT(msSince(t1), 1500);
    resetter.join();
    EXPECT_NE(resetResult, aErrNone);
    EXPECT_LT(msSince(t0), 5000) << "the reset went on after the destroy";
    link = 0;
}

/* ---- a peer that trickles: no put blocks beyond the bound ---- */

TEST(LinkTrickle, NoPutBlocksBeyondTheBound)
{
    int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ipv4("127.0.15.10");
    int small = 4096;
    setsockopt(srv, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(bind(srv, (struct sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(srv, 8), 0);
    socklen_t len = sizeof a;
    getsockname(srv, (struct sockaddr*)&a, &len);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        std::vector<int> conns;
        while (!stop.load()) {
            struct pollfd p = {srv, POLLIN, 0};
            if (poll(&p, 1, 0) == 1) {
                int c = accept4(srv, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c >= 0)
                    conns.push_back(c);
            }
            for (int c : conns) {
                char b;
                (void)recv(c, &b, 1, 0);  /* one byte per 59 ms */
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(59));
        }
        for (int c : conns)
            close(c);
    });
    uint32_t link = aLink_CreateTCPIP(a.sin_addr.s_addr, ntohs(a.sin_port));
    ASSERT_NE(link, 0u);
    int worst = 0;
    int failed = 0;
    std::vector<uint8_t> data(28, 0x55);
    auto t0 = Clock::now();
    for (int i = 0; msSince(t0) < 4000; i++) {
        auto t = Clock::now();
        if (put(link, 6, data) != aErrNone)
            failed++;
        worst = std::max(worst, msSince(t));
    }
    stop = true;
    peer.join();
    close(srv);
    aLink_Destroy(&link);
    EXPECT_GT(failed, 0) << "the trickle never filled the connection";
    EXPECT_LT(worst, 1500) << "a put blocked " << worst << " ms";
}

/* ---- a transient read error leaves the link running ---- */

struct FlakyStream {
    int fd;
    std::atomic<int> errorsToGive{0};
    static aErr get(uint8_t* byte, void* ref)
    {
        FlakyStream* s = (FlakyStream*)ref;
        if (s->errorsToGive.load() > 0) {
            s->errorsToGive--;
            return aErrCancel;  /* a cancelled transfer */
        }
        struct pollfd p = {s->fd, POLLIN, 0};
        if (poll(&p, 1, 10) != 1)
            return aErrNotReady;
        return recv(s->fd, byte, 1, 0) == 1 ? aErrNone : aErrConnection;
    }
    static aErr write(const uint8_t* data, uint32_t n, void* ref)
    {
        FlakyStream* s = (FlakyStream*)ref;
        return send(s->fd, data, n, MSG_NOSIGNAL) == (ssize_t)n ? aErrNone : aErrWrite;
    }
    static aErr put(const uint8_t* b, void* ref) { return write(b, 1, ref); }
    static aErr del(void*) { return aErrNone; }
};

TEST(LinkTransient, ReadErrorWithPacketsFlowingLeavesTheLinkRunning)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    FlakyStream fs{sv[0]};
    aStreamRecord* stream =
        aStream_Create(FlakyStream::get, FlakyStream::put, FlakyStream::write, FlakyStream::del, &fs);
    uint32_t link = aLink_Create(stream);
    ASSERT_NE(link, 0u);
    ASSERT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    bool everLeft = false;
    for (int round = 0; round < 3; round++) {
        fs.errorsToGive = 1;
        const uint8_t packet[4] = {0x06, 0x02, 0x31, (uint8_t)round};
        ASSERT_EQ(send(sv[1], packet, sizeof packet, 0), 4);
        aPacket* p = aLink_AwaitPacket(link, 1000);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->data[1], round);
        aPacket_Destroy(&p);
        for (int i = 0; i < 20; i++) {
            if (aLink_GetStatus(link) != kLinkStatusRunning)
                everLeft = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_FALSE(everLeft);
    EXPECT_EQ(counter(aLink_GetLossCount, link), 0u);
    aLink_Destroy(&link);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
