/*
 * The device simulator itself: its answers on a raw socket, its handler
 * table and its fault knobs (delay, drop after N packets, silence).
 */
#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "DeviceSim.h"
#include "LinkTestUtil.h"
#include "aLink.h"
#include "aTime.h"

using namespace linktest;
using devsim::Device;
using devsim::Packet;

namespace {

struct Raw {
    int fd = -1;
    explicit Raw(const Device& d)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(d.tcpPort());
        a.sin_addr.s_addr = d.tcpAddress();
        if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Raw()
    {
        if (fd >= 0)
            close(fd);
    }
    void send(std::vector<uint8_t> b) { ASSERT_EQ(::send(fd, b.data(), b.size(), 0), (ssize_t)b.size()); }
    /* Everything that arrives within ms (or until the peer closes). */
    std::vector<uint8_t> recvFor(int ms, bool* closed = nullptr)
    {
        std::vector<uint8_t> out;
        uint32_t end = aTime_GetMSTicks() + (uint32_t)ms;
        for (;;) {
            int left = (int)(end - aTime_GetMSTicks());
            if (left <= 0)
                break;
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                break;
            uint8_t b[256];
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) {
                if (closed)
                    *closed = true;
                break;
            }
            out.insert(out.end(), b, b + n);
        }
        return out;
    }
    /* Reads until `count` bytes have come, or `ms` have passed. */
    std::vector<uint8_t> recvUntil(size_t count, int ms)
    {
        std::vector<uint8_t> out;
        uint32_t end = aTime_GetMSTicks() + (uint32_t)ms;
        while (out.size() < count) {
            int left = (int)(end - aTime_GetMSTicks());
            if (left <= 0)
                break;
            std::vector<uint8_t> more = recvFor(std::min(left, 50));
            out.insert(out.end(), more.begin(), more.end());
        }
        return out;
    }
};

TEST(DeviceSim, SyncBurstGetsTwoEmptyPacketsAndAQueryOne)
{
    Device dev;
    ASSERT_TRUE(dev.listenTcp("127.0.0.50", 0));
    Raw raw(dev);
    ASSERT_GE(raw.fd, 0);
    std::vector<uint8_t> six;
    for (int i = 0; i < 6; i++)
        six.insert(six.end(), {0xAD, 0x00});
    raw.send(six);
    /* (a busy machine may be slow to answer: the answers are awaited
     * generously, and the ones that must not come, a while longer) */
    EXPECT_EQ(raw.recvUntil(4, 3000), std::vector<uint8_t>({6, 0, 6, 0}));
    EXPECT_EQ(raw.recvFor(150), std::vector<uint8_t>());
    raw.send({0xAD, 0x00});  /* a lone module-address query, well after the burst */
    EXPECT_EQ(raw.recvUntil(2, 3000), std::vector<uint8_t>({6, 0}));
    raw.send({0xAF, 0x01, 0x01});
    EXPECT_EQ(raw.recvFor(100), std::vector<uint8_t>());
    EXPECT_EQ(dev.lastRoute(), 1);
}

/* Module-address queries 600 ms apart: three bursts of one for the default
 * window, one burst (the third query unanswered) for a window of 10 s (wide
 * enough for a busy machine's delays). */
TEST(DeviceSim, SyncBurstWindowIsAKnob)
{
    struct Row {
        uint32_t windowMs;
        std::vector<uint8_t> answers;
    };
    const uint32_t kDefault = devsim::Config().syncBurstMs;
    EXPECT_EQ(kDefault, 50u);
    for (const Row& row : {Row{kDefault, {6, 0, 6, 0, 6, 0}}, Row{10000, {6, 0, 6, 0}}}) {
        devsim::Config cfg;
        cfg.syncBurstMs = row.windowMs;
        Device dev(cfg);
        ASSERT_TRUE(dev.listenTcp("127.0.0.52", 0));
        Raw raw(dev);
        ASSERT_GE(raw.fd, 0);
        std::vector<uint8_t> got;
        for (int i = 0; i < 3; i++) {
            raw.send({0xAD, 0x00});
            std::vector<uint8_t> more = raw.recvFor(600);
            got.insert(got.end(), more.begin(), more.end());
        }
        /* (answers a busy machine was slow to send, then any that must not come) */
        if (got.size() < row.answers.size()) {
            std::vector<uint8_t> more = raw.recvUntil(row.answers.size() - got.size(), 3000);
            got.insert(got.end(), more.begin(), more.end());
        }
        std::vector<uint8_t> more = raw.recvFor(300);
        got.insert(got.end(), more.begin(), more.end());
        EXPECT_EQ(got, row.answers) << "window " << row.windowMs << " ms";
    }
}

TEST(DeviceSim, HandlersFramingAndRecording)
{
    devsim::Config cfg;
    cfg.moduleAddress = 0x10;
    Device dev(cfg);
    ASSERT_TRUE(dev.listenTcp("127.0.0.51", 0));
    dev.setHandler(0x49, [](const Packet& req, devsim::Replier& r) {
        r.send(Packet(r.moduleAddress(), {0x49, req.data[1], 0x2A}));
    });
    Raw raw(dev);
    /* garbage, an over-long length, then a request */
    raw.send({0x01, 0x00, 0x10, 0x1F, 0x10, 0x02, 0x49, 0x05});
    EXPECT_EQ(raw.recvFor(150), std::vector<uint8_t>({0x10, 0x03, 0x49, 0x05, 0x2A}));
    EXPECT_GE(dev.framingErrors(), 3u);
    raw.send({0x10, 0x01, 0x77});  /* no handler: recorded, not answered */
    EXPECT_EQ(raw.recvFor(100), std::vector<uint8_t>());
    auto rs = dev.records();
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].direction, devsim::Direction::FromHost);
    EXPECT_EQ(rs[1].direction, devsim::Direction::ToHost);
    EXPECT_EQ(rs[2].packet, Packet(0x10, {0x77}));
    EXPECT_LE(rs[0].ms, rs[2].ms);
    dev.removeHandler(0x49);
    raw.send({0x10, 0x02, 0x49, 0x05});
    EXPECT_EQ(raw.recvFor(100), std::vector<uint8_t>());
    EXPECT_EQ(dev.records().size(), 4u);
    dev.setRecording(false);
    raw.send({0x10, 0x02, 0x17, 0x05});
    EXPECT_EQ(raw.recvFor(100), std::vector<uint8_t>({0x10, 0x02, 0x17, 0x05}));
    EXPECT_EQ(dev.records().size(), 4u);
}

TEST(DeviceSim, DropAfterClosesTheConnection)
{
    Device dev;
    ASSERT_TRUE(dev.listenTcp("127.0.0.52", 0));
    dev.dropAfter(2);
    Raw raw(dev);
    raw.send({0x06, 0x02, 0x17, 0x01});
    raw.send({0x06, 0x02, 0x17, 0x02});
    bool closed = false;
    auto got = raw.recvFor(500, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, std::vector<uint8_t>({6, 2, 0x17, 1, 6, 2, 0x17, 2}));
}

TEST(DeviceSim, DelayAndSilenceSeenThroughALink)
{
    Device dev;
    ASSERT_TRUE(dev.listenTcp("127.0.0.53", 0));
    uint32_t link = aLink_CreateTCPIP(dev.tcpAddress(), dev.tcpPort());
    ASSERT_NE(link, 0u);
    dev.setReplyDelay(300);
    EXPECT_FALSE(echo(link, 6, {1}, 100));  /* too late for a 100 ms wait */
    /* the late reply still arrives and waits in the queue */
    aPacket* late = aLink_AwaitPacket(link, 1000);
    ASSERT_NE(late, nullptr);
    aPacket_Destroy(&late);
    EXPECT_TRUE(echo(link, 6, {2}, 1000));
    dev.setReplyDelay(0);
    dev.setSilent(true);
    EXPECT_FALSE(echo(link, 6, {3}, 100));
    dev.setSilent(false);
    EXPECT_TRUE(echo(link, 6, {4}, 1000));
    aLink_Destroy(&link);
}

/* A device slow on chosen requests only: their replies leave later (each
 * further reply of one request later again), other replies at once and so
 * before them; a request that gets no reply does not use the rule up. */
TEST(DeviceSim, SlowRepliesToChosenRequests)
{
    Device dev;
    ASSERT_TRUE(dev.listenTcp("127.0.0.54", 0));
    dev.setHandler(0x31, [](const Packet& req, devsim::Replier& r) {
        if (req.data.size() == 2 && req.data[1] != 0)
            for (uint8_t k = 0; k < 2; k++)
                r.send(Packet(6, {0x31, req.data[1], k}));
    });
    Raw raw(dev);
    ASSERT_GE(raw.fd, 0);
    dev.delayReplies(6, {0x31}, 500, 200, 1);
    raw.send({6, 2, 0x31, 0});  /* no reply */
    raw.send({6, 2, 0x31, 1});  /* slow */
    raw.send({6, 2, 0x31, 2});  /* the rule is used up: at once */
    raw.send({6, 2, 0x17, 9});
    const std::vector<uint8_t> fast{6, 3, 0x31, 2, 0, 6, 3, 0x31, 2, 1, 6, 2, 0x17, 9};
    std::vector<uint8_t> got;
    while (got.size() < fast.size()) {
        auto more = raw.recvFor(250);
        if (more.empty())
            break;
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, fast);
    EXPECT_EQ(dev.pendingReplies(), 2u);
    got.clear();
    while (got.size() < 10) {
        auto more = raw.recvFor(1000);
        if (more.empty())
            break;
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, std::vector<uint8_t>({6, 3, 0x31, 1, 0, 6, 3, 0x31, 1, 1}));
    EXPECT_EQ(dev.pendingReplies(), 0u);
    uint64_t asked = 0;
    std::vector<uint64_t> left;
    for (auto& r : dev.records()) {
        if (r.packet.data.size() >= 2 && r.packet.data[0] == 0x31 && r.packet.data[1] == 1) {
            if (r.direction == devsim::Direction::FromHost)
                asked = r.ms;
            else
                left.push_back(r.ms);
        }
    }
    ASSERT_EQ(left.size(), 2u);
    EXPECT_GE(left[0], asked + 500);
    EXPECT_GE(left[1], asked + 700);
}

}  // namespace
