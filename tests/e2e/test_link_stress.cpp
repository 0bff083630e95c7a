/*
 * Concurrent creation, use and destruction of shared links, with requests
 * and replies in flight, resets and late callers holding destroyed ids.
 * Meant to run under ThreadSanitizer and AddressSanitizer as well.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "DeviceSim.h"
#include "LinkTestUtil.h"
#include "aLink.h"

using namespace linktest;
using devsim::Device;

namespace {

// Key of the one reply a caller waits for: the module address and the two bytes that follow
// command 0x17 in the echoed payload.
struct Exact {
    uint8_t address;
    uint8_t a, b;
};

// AwaitFirst predicate that returns 1 only for a 3-byte packet from e->address whose data is
// exactly {0x17, a, b}, so a thread sharing a link takes only its own reply; thread 2 in round 1,
// request 3, waits for {0x17, 2, 8}.
uint8_t matchExact(const aPacket* p, void* ref)
{
    const Exact* e = (const Exact*)ref;
    return p->address == e->address && p->length == 3 && p->data[0] == 0x17 && p->data[1] == e->a &&
           p->data[2] == e->b;
}

TEST(LinkStress, ConcurrentCreateRequestDestroy)
{
    const char* ips[] = {"127.0.0.20", "127.0.0.21", "127.0.0.22"};
    std::vector<std::unique_ptr<Device>> devs;
    for (auto ip : ips) {
        devs.push_back(std::make_unique<Device>());
        ASSERT_TRUE(devs.back()->listenTcp(ip, 0));
    }
    const int kThreads = 8, kRounds = 12, kRequests = 5;
    std::atomic<int> replies{0}, created{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                // Rotates threads over the three devices so several threads hold the same
                // address's link at once; thread 4 in round 2 gives (4 + 2) % 3 = device 0.
                int d = (t + r) % 3;
                uint32_t link = aLink_CreateTCPIP(ipv4(ips[d]), devs[d]->tcpPort());
                if (link == 0) {
                    failures++;
                    continue;
                }
                created++;
                for (int q = 0; q < kRequests; q++) {
                    // b = r * kRequests + q is unique within a thread and peaks at 11 * 5 + 4 =
                    // 59, so it fits a uint8_t without wrapping.
                    Exact e{6, (uint8_t)t, (uint8_t)(r * kRequests + q)};
                    // A failed put skips the wait, so it counts as no reply rather than a failure.
                    if (put(link, 6, {0x17, e.a, e.b}) != aErrNone)
                        continue;
                    aPacket* p = aLink_AwaitFirst(link, matchExact, &e, 1000);
                    if (p) {
                        replies++;
                        aPacket_Destroy(&p);
                    }
                }
                aLink_GetStatus(link);
                // Destroy zeroes the id it is given, so a copy is passed and link keeps the old
                // value for the late calls below.
                uint32_t id = link;
                EXPECT_EQ(aLink_Destroy(&id), aErrNone);
                /* a late caller with the old id must be harmless */
                aLink_GetStatus(link);
                aPacket* late = aLink_GetPacket(link);
                if (late)
                    aPacket_Destroy(&late);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(created.load(), kThreads * kRounds);
    /* Replies are only lost when a link is torn down under a request of a
     * thread that shares it; most must arrive. */
    EXPECT_GT(replies.load(), kThreads * kRounds * kRequests / 2);
    for (auto ip : ips) {
        // Links are shared by address whatever the port, so if any link to ip survived, this call
        // would hand it back instead of failing on port 1.
        uint32_t probe = aLink_CreateTCPIP(ipv4(ip), 1);
        (void)probe;
        EXPECT_EQ(probe, 0u) << "a link to " << ip << " outlived its users";
    }
}

TEST(LinkStress, ResetAndDestroyRaceWithWaiters)
{
    Device dev;
    ASSERT_TRUE(dev.listenTcp("127.0.0.24", 0));
    for (int round = 0; round < 4; round++) {
        uint32_t link = aLink_CreateTCPIP(ipv4("127.0.0.24"), dev.tcpPort());
        ASSERT_NE(link, 0u);
        std::atomic<bool> stop{false};
        std::vector<std::thread> users;
        for (int t = 0; t < 4; t++) {
            users.emplace_back([&, t] {
                uint8_t seq = 0;
                while (!stop.load()) {
                    // a = 100 + t keeps each user's replies apart; seq may wrap past 255, which is
                    // harmless because each wait takes only the packet it is waiting for.
                    Exact e{6, (uint8_t)(100 + t), seq++};
                    // The put result is ignored because the link may be resetting or already
                    // destroyed under this thread.
                    put(link, 6, {0x17, e.a, e.b});
                    // The short 50 ms timeout keeps the loop turning so that stop is seen soon
                    // after it is set.
                    aPacket* p = aLink_AwaitFirst(link, matchExact, &e, 50);
                    if (p)
                        aPacket_Destroy(&p);
                    aLink_PacketDebug_Enable(link);
                    // len goes in as the size of buf, 64 bytes.
                    uint32_t tag, len = 64;
                    uint8_t buf[64];
                    aLink_PacketDebug_Read(link, &tag, &len, buf);
                    aLink_InstallUserPacketFilter(link, nullptr, nullptr);
                }
            });
        }
        // Users run for 50 ms, the link is reset under them, then destroyed under them, and they
        // keep calling with the dead id for 20 ms more before they stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(aLink_Reset(link), aErrNone);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        uint32_t id = link;
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = true;
        for (auto& u : users)
            u.join();
        // Once destroyed, the old id reports no stream and does not fail the call.
        EXPECT_EQ(aLink_GetStatus(link), kLinkStatusNoStream);
    }
}

}  // namespace
