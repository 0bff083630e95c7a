// Packet FIFOs: ids, ordering, overflow, waits, matching and destruction.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "aPacketFifo.h"

namespace {

// Created during static initialisation, before any test runs, so the check
// holds whatever order or filter the tests run with.
const uint64_t g_firstFifoId = aPacketFifo_Create();

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Every packet the tests make, or take from a FIFO, is wrapped in PacketPtr and released with
// free() when it leaves scope; the one exception below frees with aPacket_Destroy.
struct PacketFree {
    void operator()(aPacket* p) const { free(p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketFree>;

// Packet from address 2 carrying a 32-bit tag in data[0..3] and a kind byte.
PacketPtr makePacket(uint32_t tag, uint8_t kind = 0)
{
    // The tag is stored low byte first, so tag 0x01020304 gives data 04 03 02 01, followed by the
    // kind byte at data[4]; tagOf reads the same four bytes back and matchKind compares data[4].
    uint8_t d[5] = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),
                    static_cast<uint8_t>(tag >> 16), static_cast<uint8_t>(tag >> 24), kind};
    // The result is null if aPacket_CreateWithData fails; put turns that into aErrMemory.
    return PacketPtr(aPacket_CreateWithData(2, sizeof(d), d));
}

uint32_t tagOf(const aPacket* p)
{
    // Reverses makePacket's byte order, so tagOf(makePacket(t).get()) equals t for any 32-bit t.
    return static_cast<uint32_t>(p->data[0]) | (static_cast<uint32_t>(p->data[1]) << 8) |
           (static_cast<uint32_t>(p->data[2]) << 16) | (static_cast<uint32_t>(p->data[3]) << 24);
}

aErr put(uint64_t id, uint32_t tag, uint8_t kind = 0)
{
    // The local packet is freed when put returns, whatever the result, because the FIFO keeps its
    // own copy; the FIFO's result is passed through unchanged, so callers see aErrOverrun when the
    // FIFO was full.
    PacketPtr p = makePacket(tag, kind);
    if (!p)
        return aErrMemory;
    return aPacketFifo_Put(id, p.get());
}

// A FIFO that is destroyed at the end of the test unless the test did so.
class Fifo {
public:
    // Zero in m_id marks a FIFO already destroyed: aPacketFifo_Destroy clears the id it is handed
    // on success, so after a test destroys through ptr() the destructor has nothing to do.
    Fifo() : m_id(aPacketFifo_Create()) {}
    ~Fifo()
    {
        if (m_id != 0)
            aPacketFifo_Destroy(&m_id);
    }
    uint64_t id() const { return m_id; }
    // Hands out the address of m_id so aPacketFifo_Destroy can zero it; use this rather than a
    // copy of id() whenever a test destroys the FIFO itself, or the destructor would try the id
    // again and get aErrNotFound.
    uint64_t* ptr() { return &m_id; }

private:
    uint64_t m_id;
};

uint8_t matchKind(const aPacket* p, void* ref)
{
    // Returns 1 when the packet's kind byte equals the byte ref points to, else 0; ref must point
    // to a uint8_t.
    return p->data[4] == *static_cast<uint8_t*>(ref);
}

uint8_t matchAll(const aPacket*, void*)
{
    // Matches every packet, so DrainPackets with it empties the FIFO and returns its length; ref
    // is ignored and may be null.
    return 1;
}

// Records every tag offered and matches the kind in `kind`.
struct OfferLog {
    // The mutex is needed because logAndMatch runs in the waiting thread while the test reads
    // offered from its own thread.
    std::mutex mutex;
    std::vector<uint32_t> offered;
    uint8_t kind = 1;
};

uint8_t logAndMatch(const aPacket* p, void* ref)
{
    // Logs each packet before judging it, so the log shows exactly which packets a matching call
    // looked at and in what order, matches or not.
    OfferLog* log = static_cast<OfferLog*>(ref);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->offered.push_back(tagOf(p));
    return p->data[4] == log->kind;
}

// Waits (bounded) until `cond` holds.
template <typename F>
bool eventually(F cond, milliseconds limit = milliseconds(5000))
{
    // Polls every millisecond until the deadline, then checks once more, so a condition that turns
    // true during the last sleep still counts; it returns false only after the whole limit, 5 s by
    // default.
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return cond();
}

TEST(PacketFifoIds, FirstFifoInProcessHasIdOne)
{
    // g_firstFifoId is defined above g_atExitUser in this file, so within this unit it is created
    // first and is expected to get the first id handed out.
    EXPECT_EQ(g_firstFifoId, 1u);
}

TEST(PacketFifoIds, IdsAreNonZeroAndDistinct)
{
    // The set catches a repeat, since insert's second member is false for a value already present;
    // the vector keeps every id so each can be destroyed afterwards.
    std::set<uint64_t> ids;
    std::vector<uint64_t> all;
    for (int i = 0; i < 50; ++i) {
        uint64_t id = aPacketFifo_Create();
        ASSERT_NE(id, 0u);
        EXPECT_TRUE(ids.insert(id).second);
        all.push_back(id);
    }
    for (uint64_t id : all)
        EXPECT_EQ(aPacketFifo_Destroy(&id), aErrNone);
}

TEST(PacketFifo, PutGetKeepsOrderAndCopies)
{
    Fifo f;
    PacketPtr mine = makePacket(7);
    ASSERT_EQ(aPacketFifo_Put(f.id(), mine.get()), aErrNone);
    mine->data[0] = 99; // the FIFO holds its own copy
    for (uint32_t t = 8; t < 12; ++t)
        ASSERT_EQ(put(f.id(), t), aErrNone);
    // Five packets, tag 7 put directly plus 8 to 11 through put, must come back 7 to 11 in the
    // order put.
    EXPECT_EQ(aPacketFifo_GetLength(f.id()), 5u);
    for (uint32_t t = 7; t < 12; ++t) {
        PacketPtr p(aPacketFifo_Get(f.id()));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(tagOf(p.get()), t);
        EXPECT_TRUE(aPacket_IsComplete(p.get()));
        EXPECT_EQ(p->count, p->length + 2);
    }
    // Get on an empty FIFO returns null at once rather than waiting.
    EXPECT_EQ(aPacketFifo_Get(f.id()), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(f.id()), 0u);
}

TEST(PacketFifo, PutRefusesBadPacketsAndQueuesNothing)
{
    Fifo f;
    // Null is refused outright; the later cases each break one field of an otherwise good packet,
    // and check is restored before length is changed so only one field is wrong at a time.
    EXPECT_EQ(aPacketFifo_Put(f.id(), nullptr), aErrParam);
    PacketPtr p = makePacket(1);
    p->check = 0xBEEE;
    EXPECT_EQ(aPacketFifo_Put(f.id(), p.get()), aErrParam);
    p->check = aPACKET_CHECK;
    p->length = 29;
    EXPECT_EQ(aPacketFifo_Put(f.id(), p.get()), aErrParam);
    p->length = 255;
    EXPECT_EQ(aPacketFifo_Put(f.id(), p.get()), aErrParam);
    // None of the refused puts may leave a packet behind.
    EXPECT_EQ(aPacketFifo_GetLength(f.id()), 0u);
    EXPECT_EQ(aPacketFifo_Get(f.id()), nullptr);
}

TEST(PacketFifo, UnknownIdAnswersNeutrally)
{
    // gone keeps its value after destruction because Destroy zeroes copy, not gone, giving an id
    // that was valid once and is now unknown.
    uint64_t gone = aPacketFifo_Create();
    ASSERT_NE(gone, 0u);
    uint64_t copy = gone;
    ASSERT_EQ(aPacketFifo_Destroy(&copy), aErrNone);
    // A destroyed id and 0 must both be answered without blocking past the given wait: null
    // packets, zero counts and lengths, aErrParam from Put and aErrNotFound from AwaitRoom.
    for (uint64_t id : {gone, uint64_t{0}}) {
        PacketPtr p = makePacket(1);
        EXPECT_EQ(aPacketFifo_Put(id, p.get()), aErrParam);
        EXPECT_EQ(aPacketFifo_Get(id), nullptr);
        EXPECT_EQ(aPacketFifo_Await(id, 10), nullptr);
        uint8_t kind = 0;
        EXPECT_EQ(aPacketFifo_GetFirst(id, matchKind, &kind), nullptr);
        EXPECT_EQ(aPacketFifo_AwaitFirst(id, matchKind, &kind, 10), nullptr);
        EXPECT_EQ(aPacketFifo_DrainPackets(id, matchAll, nullptr), 0u);
        EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
        EXPECT_EQ(aPacketFifo_GetDropCount(id), 0u);
        EXPECT_EQ(aPacketFifo_AwaitRoom(id, 10), aErrNotFound);
    }
}

TEST(PacketFifo, DestroyUnknownAndNull)
{
    // A null pointer to the id is a parameter error, not a lookup failure.
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
    uint64_t id = aPacketFifo_Create();
    ASSERT_NE(id, 0u);
    const uint64_t original = id;
    uint64_t kept = id;
    EXPECT_EQ(aPacketFifo_Destroy(&id), aErrNone);
    EXPECT_EQ(id, 0u);
    // kept still holds the old id, now unknown, so this second destroy fails and must leave kept
    // as it was; only a successful destroy clears the caller's id.
    EXPECT_EQ(aPacketFifo_Destroy(&kept), aErrNotFound);
    EXPECT_EQ(kept, original) << "caller's id left as it was";
    // An id never handed out is treated like one already destroyed.
    uint64_t never = UINT64_MAX - 3;
    EXPECT_EQ(aPacketFifo_Destroy(&never), aErrNotFound);
    EXPECT_EQ(never, UINT64_MAX - 3);
}

TEST(PacketFifo, AwaitZeroMs)
{
    Fifo f;
    const auto start = Clock::now();
    // A 0 ms wait on an empty FIFO must return at once; the 500 ms bound only allows for a slow
    // machine.
    EXPECT_EQ(aPacketFifo_Await(f.id(), 0), nullptr);
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    ASSERT_EQ(put(f.id(), 41), aErrNone);
    ASSERT_EQ(put(f.id(), 42), aErrNone);
    // With packets queued, a 0 ms wait takes the oldest, tag 41, and leaves the other.
    PacketPtr p(aPacketFifo_Await(f.id(), 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tagOf(p.get()), 41u);
    EXPECT_EQ(aPacketFifo_GetLength(f.id()), 1u);
}

TEST(PacketFifo, AwaitTimesOutThenGetsPutFromOtherThread)
{
    Fifo f;
    const auto start = Clock::now();
    // A wait that times out must last at least its full 30 ms.
    EXPECT_EQ(aPacketFifo_Await(f.id(), 30), nullptr);
    EXPECT_GE(Clock::now() - start, milliseconds(30));

    // The producer sleeps 20 ms so the Await below is most likely already blocked when the put
    // arrives, testing the wake-up rather than an immediate take.
    std::thread producer([&] {
        std::this_thread::sleep_for(milliseconds(20));
        put(f.id(), 5);
    });
    PacketPtr p(aPacketFifo_Await(f.id(), 5000));
    producer.join();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tagOf(p.get()), 5u);
}

TEST(PacketFifo, OverflowDropsOnlyOldestAndKeepsNewest)
{
    Fifo f;
    // The length checks below show aPACKETFIFO_CAPACITY is 1000; tags 0 to 999 fill the FIFO
    // exactly, with no drop.
    for (uint32_t t = 0; t < aPACKETFIFO_CAPACITY; ++t)
        ASSERT_EQ(put(f.id(), t), aErrNone) << t;
    EXPECT_EQ(aPacketFifo_GetLength(f.id()), 1000u);
    EXPECT_EQ(aPacketFifo_GetDropCount(f.id()), 0u);
    // A put into a full FIFO still queues its packet, but it reports aErrOverrun, drops the oldest
    // packet and adds one to the drop count: put 1000 drops tag 0 and put 1001 drops tag 1, so the
    // length stays 1000 and the count ends at 2.
    EXPECT_EQ(put(f.id(), 1000), aErrOverrun);
    EXPECT_EQ(aPacketFifo_GetLength(f.id()), 1000u);
    EXPECT_EQ(put(f.id(), 1001), aErrOverrun);
    EXPECT_EQ(aPacketFifo_GetLength(f.id()), 1000u);
    EXPECT_EQ(aPacketFifo_GetDropCount(f.id()), 2u);

    // Tags 0 and 1 went; 2..1001 remain in order, the newest at the back.
    for (uint32_t t = 2; t <= 1001; ++t) {
        PacketPtr p(aPacketFifo_Get(f.id()));
        ASSERT_NE(p, nullptr) << t;
        ASSERT_EQ(tagOf(p.get()), t);
    }
    EXPECT_EQ(aPacketFifo_Get(f.id()), nullptr);
    // Once drained, the FIFO accepts puts normally again.
    EXPECT_EQ(put(f.id(), 2000), aErrNone);
}

TEST(PacketFifo, OverflowWakesMatchingWaiter)
{
    Fifo f;
    // Filled to capacity with kind 0, so no queued packet matches the waiter's kind 9 and the
    // waiter must block.
    for (uint32_t t = 0; t < aPACKETFIFO_CAPACITY; ++t)
        ASSERT_EQ(put(f.id(), t, 0), aErrNone);
    uint8_t kind = 9;
    auto waiter = std::async(std::launch::async, [&] {
        return PacketPtr(aPacketFifo_AwaitFirst(f.id(), matchKind, &kind, 5000));
    });
    std::this_thread::sleep_for(milliseconds(20));
    // The overrun drops tag 0 but still queues 77, and that arrival must wake the matching waiter
    // even though the put reports an error.
    EXPECT_EQ(put(f.id(), 77, 9), aErrOverrun);
    ASSERT_EQ(waiter.wait_for(milliseconds(5000)), std::future_status::ready);
    PacketPtr p = waiter.get();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tagOf(p.get()), 77u);
}

TEST(PacketFifo, DestroyWakesWaitersWithNull)
{
    Fifo f;
    uint8_t kind = 3;
    ASSERT_EQ(put(f.id(), 1, 0), aErrNone); // not a match for the AwaitFirst waiter
    Fifo empty;
    // empty has nothing to take and f holds only a non-matching packet, so both calls block for up
    // to 10 s unless destruction wakes them.
    auto awaitAny = std::async(std::launch::async, [&] {
        return PacketPtr(aPacketFifo_Await(empty.id(), 10000));
    });
    auto awaitFirst = std::async(std::launch::async, [&] {
        return PacketPtr(aPacketFifo_AwaitFirst(f.id(), matchKind, &kind, 10000));
    });
    std::this_thread::sleep_for(milliseconds(50));
    const auto start = Clock::now();
    // Destroying through ptr() zeroes each Fifo's id, so their destructors do nothing later.
    EXPECT_EQ(aPacketFifo_Destroy(empty.ptr()), aErrNone);
    EXPECT_EQ(aPacketFifo_Destroy(f.ptr()), aErrNone);
    ASSERT_EQ(awaitAny.wait_for(milliseconds(5000)), std::future_status::ready);
    ASSERT_EQ(awaitFirst.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_EQ(awaitAny.get(), nullptr);
    EXPECT_EQ(awaitFirst.get(), nullptr);
    // Both waiters must have returned null well inside their own limits, which shows that
    // destruction ended the waits, not timeouts.
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
}

TEST(PacketFifo, GetFirstTakesOldestMatchAndKeepsOthersInOrder)
{
    Fifo f;
    // Tags 0 to 4 get kinds 0,1,0,1,0, so tags 1 and 3 match kind 1, and GetFirst must take the
    // older one, tag 1.
    const uint8_t kinds[] = {0, 1, 0, 1, 0};
    for (uint32_t t = 0; t < 5; ++t)
        ASSERT_EQ(put(f.id(), t, kinds[t]), aErrNone);
    uint8_t kind = 1;
    PacketPtr p(aPacketFifo_GetFirst(f.id(), matchKind, &kind));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tagOf(p.get()), 1u);
    kind = 7;
    EXPECT_EQ(aPacketFifo_GetFirst(f.id(), matchKind, &kind), nullptr);
    // A null matcher yields null and removes nothing.
    EXPECT_EQ(aPacketFifo_GetFirst(f.id(), nullptr, &kind), nullptr);
    // The remaining four keep their relative order after a removal from the middle.
    for (uint32_t t : {0u, 2u, 3u, 4u}) {
        PacketPtr q(aPacketFifo_Get(f.id()));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(tagOf(q.get()), t);
    }
}

TEST(PacketFifo, AwaitFirstOffersEachPacketOnceAcrossWakeUps)
{
    Fifo f;
    OfferLog log;
    log.kind = 1;
    for (uint32_t t = 0; t < 10; ++t)
        ASSERT_EQ(put(f.id(), t, 0), aErrNone);

    auto waiter = std::async(std::launch::async, [&] {
        return PacketPtr(aPacketFifo_AwaitFirst(f.id(), logAndMatch, &log, 10000));
    });
    // Waits until all ten queued packets have been offered, so the waiter has scanned them before
    // any more arrive.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.offered.size() >= 10;
    }));
    // Non-matching arrivals, one at a time so the waiter wakes for each.
    for (uint32_t t = 10; t < 30; ++t) {
        // Each arrival wakes the waiter, which must offer only the new packet: after put t the log
        // holds t + 1 entries.
        ASSERT_EQ(put(f.id(), t, 0), aErrNone);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(log.mutex);
            return log.offered.size() >= t + 1;
        })) << t;
    }
    // A burst, then the match.
    for (uint32_t t = 30; t < 40; ++t)
        ASSERT_EQ(put(f.id(), t, 0), aErrNone);
    // The burst of ten can arrive while the waiter sleeps, so one wake-up may cover several new
    // packets; tag 40 is the only kind 1 packet and ends the wait.
    ASSERT_EQ(put(f.id(), 40, 1), aErrNone);
    ASSERT_EQ(waiter.wait_for(milliseconds(5000)), std::future_status::ready);
    PacketPtr p = waiter.get();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tagOf(p.get()), 40u);

    std::vector<uint32_t> expected;
    for (uint32_t t = 0; t <= 40; ++t)
        expected.push_back(t);
    // A packet offered twice or skipped at any wake-up would make the log differ from 0 to 40.
    EXPECT_EQ(log.offered, expected) << "every packet offered exactly once, in order";
    // 41 packets were put and only the match was taken.
    EXPECT_EQ(aPacketFifo_GetLength(f.id()), 40u);
}

TEST(PacketFifo, AwaitFirstTimesOutWhenNothingMatches)
{
    Fifo f;
    OfferLog log;
    log.kind = 1;
    for (uint32_t t = 0; t < 3; ++t)
        ASSERT_EQ(put(f.id(), t, 0), aErrNone);
    const auto start = Clock::now();
    // The three queued packets are each offered once, none matches, and the call waits out its 30
    // ms without removing anything.
    EXPECT_EQ(aPacketFifo_AwaitFirst(f.id(), logAndMatch, &log, 30), nullptr);
    EXPECT_GE(Clock::now() - start, milliseconds(30));
    EXPECT_EQ(log.offered, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(aPacketFifo_GetLength(f.id()), 3u);
    // A null matcher returns null.
    EXPECT_EQ(aPacketFifo_AwaitFirst(f.id(), nullptr, &log, 10), nullptr);
}

TEST(PacketFifo, AwaitFirstAfterOverrunsAndRemovalsFromTheMiddle)
{
    // Many puts (with overruns) and removals from the middle leave gaps in the
    // cells' sequence numbers; each queued packet is still offered once, in
    // order, and the first match is taken.
    Fifo f;
    OfferLog log;
    log.kind = 2;
    // Tags divisible by 3 are kind 2; after every seventh put the oldest kind 0 packet is taken
    // out, and once the FIFO is full each put overruns, so aErrNone and aErrOverrun are both
    // accepted and only aErrMemory fails.
    for (uint32_t t = 0; t < 3000; ++t) {
        ASSERT_NE(put(f.id(), t, t % 3 == 0 ? 2 : 0), aErrMemory);
        if (t % 7 == 0) {
            uint8_t k = 0;
            // The removed packet is freed at once; taking it only leaves a hole in the queue.
            PacketPtr gone(aPacketFifo_GetFirst(f.id(), matchKind, &k));
        }
    }
    const uint32_t before = aPacketFifo_GetLength(f.id());
    // A 0 ms wait still scans the queue and must find an existing match without blocking.
    PacketPtr p(aPacketFifo_AwaitFirst(f.id(), logAndMatch, &log, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data[4], 2);
    ASSERT_FALSE(log.offered.empty());
    // The last packet offered must be the one taken, so the scan stopped at the first match.
    EXPECT_EQ(log.offered.back(), tagOf(p.get()));
    // Tags rising strictly show that no packet was offered twice or out of order despite the gaps.
    for (size_t i = 1; i < log.offered.size(); ++i)
        EXPECT_LT(log.offered[i - 1], log.offered[i]) << i;
    EXPECT_EQ(aPacketFifo_GetLength(f.id()), before - 1);
}

TEST(PacketFifo, DrainPackets)
{
    Fifo f;
    for (uint32_t t = 0; t < 10; ++t)
        ASSERT_EQ(put(f.id(), t, t % 2), aErrNone);
    uint8_t kind = 1;
    // The first drain removes those five and returns the count; a second drain finds none.
    EXPECT_EQ(aPacketFifo_DrainPackets(f.id(), matchKind, &kind), 5u);
    EXPECT_EQ(aPacketFifo_DrainPackets(f.id(), matchKind, &kind), 0u);
    EXPECT_EQ(aPacketFifo_DrainPackets(f.id(), nullptr, &kind), 0u);
    EXPECT_EQ(aPacketFifo_GetLength(f.id()), 5u);
    // The even tags survive in their original order.
    for (uint32_t t = 0; t < 10; t += 2) {
        PacketPtr p(aPacketFifo_Get(f.id()));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(tagOf(p.get()), t);
    }
    for (uint32_t t = 0; t < 7; ++t)
        ASSERT_EQ(put(f.id(), t), aErrNone);
    EXPECT_EQ(aPacketFifo_DrainPackets(f.id(), matchAll, nullptr), 7u);
    EXPECT_EQ(aPacketFifo_GetLength(f.id()), 0u);
}

TEST(PacketFifo, ProducersAndConsumerLoseNothingAndKeepOrder)
{
    Fifo f;
    constexpr uint32_t kPerProducer = 20000;
    constexpr uint8_t kProducers = 3;
    std::vector<std::thread> producers;
    std::atomic<uint32_t> overruns{0};
    for (uint8_t k = 0; k < kProducers; ++k) {
        // Each producer puts tags 0 to 19999 with its own index as the kind byte, so the consumer
        // can check each producer's order separately.
        producers.emplace_back([&, k] {
            for (uint32_t t = 0; t < kPerProducer; ++t) {
                // Senders that must not lose packets wait for room first.
                if (aPacketFifo_AwaitRoom(f.id(), 5000) != aErrNone)
                    return;
                // Overruns are counted because each one drops the oldest packet, which the
                // consumer then never sees.
                if (put(f.id(), t, k) == aErrOverrun)
                    overruns++;
            }
        });
    }
    std::vector<uint32_t> next(kProducers, 0);
    uint32_t received = 0;
    bool inOrder = true;
    const auto end = Clock::now() + std::chrono::seconds(30);
    // Stops once every packet is accounted for as received or dropped, or after 30 s, so a lost
    // wake-up fails the test instead of hanging it.
    while (received + overruns.load() < kPerProducer * kProducers && Clock::now() < end) {
        PacketPtr p(aPacketFifo_Await(f.id(), 100));
        if (!p)
            continue;
        uint8_t k = p->data[4];
        ASSERT_LT(k, kProducers);
        // next[k] is the tag expected next from producer k; a mismatch is recorded rather than
        // asserted because a drop leaves a gap.
        if (tagOf(p.get()) != next[k])
            inOrder = false;
        next[k] = tagOf(p.get()) + 1;
        ++received;
    }
    for (auto& t : producers)
        t.join();
    // Several producers can pass AwaitRoom together at 999 cells; an overrun
    // then shows as a gap.  Everything else must arrive, in order.
    EXPECT_EQ(received + overruns.load(), kPerProducer * kProducers);
    // Every drop the FIFO counted must be one a producer saw as aErrOverrun, and no more.
    EXPECT_EQ(aPacketFifo_GetDropCount(f.id()), overruns.load());
    if (overruns.load() == 0) {
        EXPECT_TRUE(inOrder);
        for (uint8_t k = 0; k < kProducers; ++k)
            EXPECT_EQ(next[k], kPerProducer);
    }
}

TEST(PacketFifo, SingleProducerSingleConsumerExactSequence)
{
    Fifo f;
    constexpr uint32_t kCount = 50000;
    std::thread producer([&] {
        for (uint32_t t = 0; t < kCount; ++t) {
            // With one producer, waiting for room before each put means the FIFO is never full
            // when it puts, so any result other than aErrNone stops the producer and shows up as a
            // short count below.
            if (aPacketFifo_AwaitRoom(f.id(), 5000) != aErrNone)
                return;
            if (put(f.id(), t) != aErrNone)
                return;
        }
    });
    uint32_t expected = 0;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (expected < kCount && Clock::now() < end) {
        PacketPtr p(aPacketFifo_Await(f.id(), 100));
        if (!p)
            continue;
        // A lost, repeated or reordered packet fails here.
        ASSERT_EQ(tagOf(p.get()), expected);
        ++expected;
    }
    producer.join();
    EXPECT_EQ(expected, kCount);
    EXPECT_EQ(aPacketFifo_GetLength(f.id()), 0u);
}

TEST(PacketFifo, AwaitRoom)
{
    Fifo f;
    // An empty FIFO has room, so a 0 ms wait succeeds at once.
    EXPECT_EQ(aPacketFifo_AwaitRoom(f.id(), 0), aErrNone);
    for (uint32_t t = 0; t < aPACKETFIFO_CAPACITY - 1; ++t)
        ASSERT_EQ(put(f.id(), t), aErrNone);
    EXPECT_EQ(aPacketFifo_AwaitRoom(f.id(), 0), aErrNone) << "999 cells leave room";
    ASSERT_EQ(put(f.id(), 999), aErrNone);
    // At 1000 cells there is no room: a 0 ms wait times out at once, and a 30 ms wait times out
    // after at least 30 ms.
    EXPECT_EQ(aPacketFifo_AwaitRoom(f.id(), 0), aErrTimeout);
    const auto start = Clock::now();
    EXPECT_EQ(aPacketFifo_AwaitRoom(f.id(), 30), aErrTimeout);
    EXPECT_GE(Clock::now() - start, milliseconds(30));

    // Each way of removing cells wakes a sender waiting for room.
    using Remove = std::function<void(uint64_t)>;
    // Each remover takes packets from a full FIFO and must wake the room waiter; the 10 ms waits
    // in Await and AwaitFirst return at once because kind 0 packets are queued, and DrainPackets
    // with matchAll empties the FIFO.
    const std::vector<Remove> removers = {
        [](uint64_t id) { PacketPtr p(aPacketFifo_Get(id)); },
        [](uint64_t id) { PacketPtr p(aPacketFifo_Await(id, 10)); },
        [](uint64_t id) {
            uint8_t k = 0;
            PacketPtr p(aPacketFifo_GetFirst(id, matchKind, &k));
        },
        [](uint64_t id) {
            uint8_t k = 0;
            PacketPtr p(aPacketFifo_AwaitFirst(id, matchKind, &k, 10));
        },
        [](uint64_t id) { aPacketFifo_DrainPackets(id, matchAll, nullptr); },
    };
    for (size_t i = 0; i < removers.size(); ++i) {
        // The FIFO is refilled to capacity before each remover; below capacity a put cannot
        // overrun, so only aErrMemory counts as failure.
        while (aPacketFifo_GetLength(f.id()) < aPACKETFIFO_CAPACITY)
            ASSERT_NE(put(f.id(), 5000), aErrMemory);
        auto waiter = std::async(std::launch::async, [&] { return aPacketFifo_AwaitRoom(f.id(), 10000); });
        // The sleep gives the waiter time to block before the removal, so the test checks a
        // wake-up rather than an immediate success.
        std::this_thread::sleep_for(milliseconds(20));
        removers[i](f.id());
        ASSERT_EQ(waiter.wait_for(milliseconds(5000)), std::future_status::ready) << i;
        EXPECT_EQ(waiter.get(), aErrNone) << i;
    }

    // Destruction wakes it with aErrNotFound.
    while (aPacketFifo_GetLength(f.id()) < aPACKETFIFO_CAPACITY)
        ASSERT_NE(put(f.id(), 6000), aErrMemory);
    // Destroying the FIFO must end a room wait with aErrNotFound rather than success or timeout.
    auto waiter = std::async(std::launch::async, [&] { return aPacketFifo_AwaitRoom(f.id(), 10000); });
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ(aPacketFifo_Destroy(f.ptr()), aErrNone);
    ASSERT_EQ(waiter.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), aErrNotFound);
}

TEST(PacketFifo, ConcurrentCreateDestroyAndUse)
{
    // Ids used while other threads destroy them must never crash.
    std::atomic<bool> stop{false};
    // shared holds the id the user thread uses next; exchange installs a fresh FIFO before the old
    // one is destroyed, so the user thread often works on an id while it is being destroyed.
    std::atomic<uint64_t> shared{aPacketFifo_Create()};
    std::thread user([&] {
        while (!stop) {
            uint64_t id = shared.load();
            // Results are ignored: a call on a destroyed id may fail, but it must return.
            put(id, 1);
            // The 1 ms wait keeps each pass short, so many calls overlap the 200 destroys.
            PacketPtr p(aPacketFifo_Await(id, 1));
            aPacketFifo_GetLength(id);
        }
    });
    for (int i = 0; i < 200; ++i) {
        uint64_t old = shared.exchange(aPacketFifo_Create());
        // Each old id is destroyed only here, once, so each destroy must succeed.
        EXPECT_EQ(aPacketFifo_Destroy(&old), aErrNone);
    }
    stop = true;
    user.join();
    uint64_t last = shared.load();
    EXPECT_EQ(aPacketFifo_Destroy(&last), aErrNone);
}

// A FIFO still registered when the process exits, used from a static
// destructor: the registry must still be usable then.
struct AtExitUser {
    // Made during static initialisation; the destructor runs during static destruction after main
    // returns, and calls Put, Get and Destroy then.
    uint64_t id = aPacketFifo_Create();
    ~AtExitUser()
    {
        PacketPtr p = makePacket(3);
        aPacketFifo_Put(id, p.get());
        PacketPtr q(aPacketFifo_Get(id));
        aPacketFifo_Destroy(&id);
    }
} g_atExitUser;

TEST(PacketFifo, StaticUserRegistered)
{
    // The static FIFO must also work as an ordinary one while tests run.
    EXPECT_NE(g_atExitUser.id, 0u);
    EXPECT_EQ(put(g_atExitUser.id, 1), aErrNone);
    PacketPtr p(aPacketFifo_Get(g_atExitUser.id));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tagOf(p.get()), 1u);
}

} // namespace

namespace {

TEST(PacketFifo, TakenWithinTellsAnActiveReader)
{
    uint64_t id = aPacketFifo_Create();
    ASSERT_NE(id, 0u);
    // The test expects TakenWithin(id, ms) to be false until a reader has taken a packet, and to
    // count only takes within the last ms milliseconds.
    EXPECT_FALSE(aPacketFifo_TakenWithin(id, 1000));  // nothing taken yet
    ASSERT_EQ(put(id, 1, 0), aErrNone);
    ASSERT_EQ(put(id, 2, 1), aErrNone);
    uint32_t n = aPacketFifo_DrainPackets(id, matchAll, nullptr);
    EXPECT_EQ(n, 2u);
    // Draining discards packets, and the test expects it not to count as a take.
    EXPECT_FALSE(aPacketFifo_TakenWithin(id, 1000));  // draining is no reading

    ASSERT_EQ(put(id, 3, 1), aErrNone);
    uint8_t kind = 1;
    aPacket* p = aPacketFifo_GetFirst(id, matchKind, &kind);
    ASSERT_NE(p, nullptr);
    // This packet is freed with aPacket_Destroy instead of PacketPtr.
    aPacket_Destroy(&p);
    EXPECT_TRUE(aPacketFifo_TakenWithin(id, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // After the 30 ms sleep, the take lies outside a 10 ms window.
    EXPECT_FALSE(aPacketFifo_TakenWithin(id, 10));

    // Id 0 is unknown and answers false.
    EXPECT_FALSE(aPacketFifo_TakenWithin(0, 1000));
    ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
}

/* A reader that waits for a packet reads as soon as it runs again, however
 * long ago it last took one: a sender gives it the time to make room. */
TEST(PacketFifo, AWaitingReaderIsAnActiveReader)
{
    // The reader blocks in AwaitFirst for kind 7 on an empty FIFO; while it waits it must count as
    // active even though it has never taken a packet.
    uint64_t id = aPacketFifo_Create();
    ASSERT_NE(id, 0u);
    uint8_t kind = 7;
    auto reader = std::async(std::launch::async, [&] {
        aPacket* p = aPacketFifo_AwaitFirst(id, matchKind, &kind, 3000);
        const bool got = p != nullptr;
        aPacket_Destroy(&p);
        return got;
    });
    const auto t0 = std::chrono::steady_clock::now();
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) {
        // Polls a 10 ms window for up to 2 s; seen turns true once the reader is waiting.
        seen = aPacketFifo_TakenWithin(id, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(seen) << "a reader waits";
    // The put matches kind 7, so the reader returns with it and reader.get() is true.
    ASSERT_EQ(put(id, 1, kind), aErrNone);
    EXPECT_TRUE(reader.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Once the reader has returned, 30 ms with no waiter and no take make the 10 ms window false.
    EXPECT_FALSE(aPacketFifo_TakenWithin(id, 10)) << "nobody waits any more";
    ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
}

}  // namespace
