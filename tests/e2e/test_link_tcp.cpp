/*
 * Links over TCP/IP against the device simulator on its own 127.0.0.x
 * address.
 */
#include <gtest/gtest.h>
#include <atomic>

#include <memory>

#include "DeviceSim.h"
#include "LinkTestUtil.h"
#include "aLink.h"
#include "aTime.h"

using namespace linktest;
using devsim::Device;
using devsim::Direction;
using devsim::Packet;

namespace {

// Each test gets its own simulator on its own 127.0.0.x address, because links are shared by
// address and a test must not pick up another test's link.
struct LinkTcp : ::testing::Test {
    std::unique_ptr<Device> dev;
    uint32_t link = 0;
    std::string ip;

    void start(const char* address)
    {
        ip = address;
        dev = std::make_unique<Device>();
        std::string err;
        // Port 0 lets the simulator choose a port; tcpPort() reports the chosen one.
        ASSERT_TRUE(dev->listenTcp(ip, 0, &err)) << err;
        link = aLink_CreateTCPIP(ipv4(address), dev->tcpPort());
        ASSERT_NE(link, 0u);
        ASSERT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
        // The first packet the device sees from a new link is the force-route 1.
        ASSERT_TRUE(dev->waitForReceived(1, 1000));  /* force-route 1 */
    }
    void TearDown() override
    {
        // Destroys until the link reports no stream, since a test may leave the use count above
        // one; it stops on an error so a refused destroy cannot loop forever.
        while (link != 0 && aLink_GetStatus(link) != kLinkStatusNoStream) {
            uint32_t id = link;
            if (aLink_Destroy(&id) != aErrNone)
                break;
        }
        if (dev)
            dev->stop();
    }
};

TEST_F(LinkTcp, WireStartIsForceRouteOneWithoutSync)
{
    start("127.0.0.2");
    ASSERT_TRUE(dev->waitForReceived(1, 1000));
    // Waits 50 ms so that any extra packet, such as a sync, would show up before the count is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto got = dev->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Packet(0xAF, {1}));
    EXPECT_EQ(dev->lastRoute(), 1);
}

TEST_F(LinkTcp, EchoRoundTripMatchesAddressAndCommand)
{
    start("127.0.0.3");
    EXPECT_TRUE(echo(link, 6, {1, 2, 3}));
    /* A reply to another module address is never taken for ours. */
    dev->sendPacket(Packet(8, {0x17, 9}));
    MatchRef m{6, 0x17};
    // The address 8 packet fails the match, so the 100 ms wait returns null and leaves it queued,
    // where the plain AwaitPacket below finds it.
    EXPECT_EQ(aLink_AwaitFirst(link, matchReply, &m, 100), nullptr);
    aPacket* other = aLink_AwaitPacket(link, 500);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->address, 8);
    aPacket_Destroy(&other);
}

TEST_F(LinkTcp, HeartbeatsAreAnsweredAndNeverQueued)
{
    start("127.0.0.4");
    struct Case {
        uint8_t value, answer;
    } cases[] = {{0, 2}, {1, 3}, {0xFF, 1}};
    for (auto c : cases) {
        dev->clearRecords();
        dev->sendHeartbeat(c.value);
        ASSERT_TRUE(dev->waitForReceived(1, 1000)) << "value " << (int)c.value;
        EXPECT_EQ(dev->received()[0], Packet(6, {0, c.answer}));
    }
    // Answering a heartbeat leaves nothing in the incoming queue.
    EXPECT_EQ(aLink_GetPacket(link), nullptr);
}

TEST_F(LinkTcp, ResyncAfterGarbageAndOverlongLength)
{
    start("127.0.0.5");
    const std::vector<std::vector<uint8_t>> faults = {
        {0x07},              /* odd address */
        {0x06, 0x1D},        /* length above 28 */
        {0x00, 0x00, 0x00},  /* zero address */
    };
    for (const auto& bytes : faults) {
        dev->clearRecords();
        dev->injectBytes(bytes);
        /* The host sends six sync packets; the device answers; the link runs. */
        ASSERT_TRUE(dev->waitFor(
            [](const std::vector<devsim::Record>& rs) {
                int n = 0;
                for (auto& r : rs)
                    if (r.direction == Direction::FromHost && r.packet == Packet(0xAD, {}))
                        n++;
                // The fault counts as handled once at least six 0xAD sync packets from the host
                // have been recorded.
                return n >= 6;
            },
            1000));
        ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusRunning; }, 1000));
        // The echo shows that the link both runs and matches replies again after each fault.
        EXPECT_TRUE(echo(link, 6, {0x42}));
    }
}

TEST_F(LinkTcp, DestroySendsForceRouteZeroLast)
{
    start("127.0.0.6");
    ASSERT_TRUE(echo(link, 6, {1}));
    // Twenty queued puts must all go out before the force-route 0, which has to be the last
    // record.
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(put(link, 6, {0x30, (uint8_t)i}), aErrNone);
    uint32_t id = link;
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(id, 0u);
    ASSERT_TRUE(dev->waitFor(
        [](const std::vector<devsim::Record>& rs) {
            return !rs.empty() && rs.back().packet == Packet(0xAF, {0});
        },
        1000));
    EXPECT_EQ(dev->lastRoute(), 0);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusNoStream);
    // Zeroed so that TearDown does not try to destroy the link again.
    link = 0;
}

TEST_F(LinkTcp, UseCountSharedByAddress)
{
    start("127.0.0.7");
    /* Same address, any port: the same link. */
    uint32_t second = aLink_CreateTCPIP(ipv4("127.0.0.7"), (uint16_t)(dev->tcpPort() + 1));
    EXPECT_EQ(second, link);
    /* A USB or serial key with the same 32-bit value never matches. */
    uint32_t serial = aLink_CreateSerial(ipv4("127.0.0.7"), "/nonexistent/port", 115200);
    EXPECT_EQ(serial, 0u);
    // This only drops the use count back to one; the link keeps running.
    ASSERT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    EXPECT_TRUE(echo(link, 6, {7}));
    uint32_t id = link;
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusNoStream);
    id = link;
    // A second destroy of the dead id returns aErrParam and still zeroes the caller's copy.
    EXPECT_EQ(aLink_Destroy(&id), aErrParam);
    EXPECT_EQ(id, 0u);
    link = 0;
}

TEST_F(LinkTcp, ResetAcrossSimulatorRestart)
{
    start("127.0.0.8");
    // Saved so that the new simulator listens on the same port the link reconnects to.
    uint16_t port = dev->tcpPort();
    ASSERT_TRUE(echo(link, 6, {1}));
    dev->stop();
    dev = std::make_unique<Device>();
    std::string err;
    ASSERT_TRUE(dev->listenTcp("127.0.0.8", port, &err)) << err;
    ASSERT_EQ(aLink_Reset(link), aErrNone);
    // The status is already running when Reset returns, with no need to wait.
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    /* The stop's force-route 0 may reach the new device too (the stream
     * reconnects to write it); the restart's force-route 1 comes after it. */
    ASSERT_TRUE(eventually([&] { return dev->lastRoute() == 1; }, 1000));
    auto got = dev->received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), Packet(0xAF, {1}));
    EXPECT_TRUE(echo(link, 6, {2}));
}

/* Takes the echo replies that carry 0xEE and counts them. */
static uint8_t takeMarkedEcho(const aPacket* p, void* ref)
{
    if (p->length == 2 && p->data[0] == 0x17 && p->data[1] == 0xEE) {
        // The cast requires ref to point at a std::atomic<int>, such as taken below.
        ++*(std::atomic<int>*)ref;
        return 1;
    }
    return 0;
}

/* The user packet filter (a Link's stream dispatch, a local link server)
 * stays installed across a reset of the link. */
TEST_F(LinkTcp, ResetKeepsTheUserPacketFilter)
{
    start("127.0.0.31");
    uint16_t port = dev->tcpPort();
    std::atomic<int> taken{0};
    ASSERT_EQ(aLink_InstallUserPacketFilter(link, takeMarkedEcho, &taken), aErrNone);
    ASSERT_EQ(put(link, 6, {0x17, 0xEE}), aErrNone);
    // The simulator echoes the marked packet back and the filter takes it.
    ASSERT_TRUE(eventually([&] { return taken == 1; }, 2000));
    dev->stop();
    dev = std::make_unique<Device>();
    std::string err;
    ASSERT_TRUE(dev->listenTcp("127.0.0.31", port, &err)) << err;
    ASSERT_EQ(aLink_Reset(link), aErrNone);
    ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusRunning; }, 2000));
    ASSERT_EQ(put(link, 6, {0x17, 0xEE}), aErrNone);
    EXPECT_TRUE(eventually([&] { return taken == 2; }, 2000));
    /* Other packets still reach the incoming FIFO. */
    EXPECT_TRUE(echo(link, 6, {3}));
    // The unmarked echo bypassed the filter, so the count stays at 2.
    EXPECT_EQ(taken, 2);
    // Removing the filter before TearDown keeps the callback from outliving taken.
    ASSERT_EQ(aLink_InstallUserPacketFilter(link, nullptr, nullptr), aErrNone);
}

TEST_F(LinkTcp, ResetWithoutDeviceFailsAfterTwentyTries)
{
    start("127.0.0.9");
    dev->stop();
    uint32_t t0 = aTime_GetMSTicks();
    aErr e = aLink_Reset(link);
    // The elapsed time brackets twenty reconnect attempts: at least 1900 ms and under 8000 ms.
    uint32_t took = aTime_GetMSTicks() - t0;
    EXPECT_NE(e, aErrNone);
    EXPECT_GE(took, 1900u);
    EXPECT_LT(took, 8000u);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusNoStream);
    // After a failed reset, a wait returns null at its timeout.
    EXPECT_EQ(aLink_AwaitPacket(link, 10), nullptr);
}

TEST_F(LinkTcp, PeerResetMidPacketRecovers)
{
    start("127.0.0.10");
    ASSERT_TRUE(echo(link, 6, {1}));
    // The header announces 5 bytes but only one follows, leaving the receiver mid-packet.
    dev->injectBytes({0x06, 0x05, 0x17});  /* half a packet */
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    dev->dropConnections(true);            /* RST */
    /* The stream connects again; the link resyncs if the halves collide. */
    bool ok = eventually([&] { return echo(link, 6, {5}, 200); }, 4000);
    EXPECT_TRUE(ok);
    // Two accepted connections show that the stream reconnected rather than resuming the old one.
    EXPECT_GE(dev->connectionsAccepted(), 2);
}

TEST_F(LinkTcp, PeerCloseIsALostConnection)
{
    start("127.0.0.11");
    ASSERT_TRUE(echo(link, 6, {1}));
    dev->dropConnections(false);  /* FIN */
    EXPECT_TRUE(eventually([&] { return dev->connectionsAccepted() >= 2; }, 3000));
    EXPECT_TRUE(eventually([&] { return echo(link, 6, {3}, 200); }, 3000));
}

TEST(LinkTcpCreate, NothingListeningGivesZeroQuickly)
{
    uint32_t t0 = aTime_GetMSTicks();
    // Nothing listens on port 1, so creation must fail within 4 s.
    EXPECT_EQ(aLink_CreateTCPIP(ipv4("127.0.0.12"), 1), 0u);
    EXPECT_LT(aTime_GetMSTicks() - t0, 4000u);
}

TEST(LinkTcpCreate, ServerAndClientRefusals)
{
    uint16_t port = 0;
    uint32_t itf = ipv4("127.0.0.1");
    /* no such device */
    EXPECT_EQ(aLink_CreateServer(1, &port, &itf, 1), 0u);
    EXPECT_EQ(port, 0);
    // A null port pointer or a null interface pointer is refused.
    EXPECT_EQ(aLink_CreateServer(1, nullptr, &itf, 1), 0u);
    EXPECT_EQ(aLink_CreateServer(1, &port, nullptr, 1), 0u);
    /* no port, or a ref that is no link */
    EXPECT_EQ(aLink_CreateClient(ipv4("127.0.0.1"), 0, 0), 0u);
    EXPECT_EQ(aLink_CreateClient(ipv4("127.0.0.1"), 9000, 0x7FFFFFF0u), 0u);
}

}  // namespace
