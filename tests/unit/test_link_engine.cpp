/*
 * The link engine over a scripted in-memory stream: heartbeats, framing
 * errors, sync, pooled writes, the user filter, FIFO overruns, the packet log
 * and its file, and the packet API's edge cases.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LinkTestUtil.h"
#include "aLink.h"
#include "aLogger.h"
#include "aPacketLog.h"
#include "aTime.h"

using namespace linktest;

namespace {

/* A byte stream the test scripts: bytes given to feed() are read by the
 * link; every write is recorded.  With autoSync, six sync packets are
 * answered by [addr][0][addr][0].  With holdFirstWrite, the first write
 * blocks until release(). */
struct FakeStream {
    std::mutex m;
    std::condition_variable cv;
    std::deque<uint8_t> in;
    std::vector<std::vector<uint8_t>> writes;
    bool autoSync = false;
    uint8_t syncAddress = 6;
    int syncSeen = 0;
    bool holdFirstWrite = false;
    bool released = false;
    bool holdingWrite = false;
    bool deleted = false;

    void feed(std::vector<uint8_t> b)
    {
        std::lock_guard<std::mutex> g(m);
        in.insert(in.end(), b.begin(), b.end());
        cv.notify_all();
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
    std::vector<uint8_t> allWritten()
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<uint8_t> all;
        for (auto& w : writes)
            all.insert(all.end(), w.begin(), w.end());
        return all;
    }
    bool holding()
    {
        std::lock_guard<std::mutex> g(m);
        return holdingWrite;
    }
    size_t writeCount()
    {
        std::lock_guard<std::mutex> g(m);
        return writes.size();
    }
    /* Count of sync packets [0xAD][0x00] written. */
    size_t syncPackets()
    {
        auto all = allWritten();
        size_t n = 0;
        for (size_t i = 0; i + 1 < all.size();) {
            if (all[i] == 0xAD && all[i + 1] == 0) {
                n++;
                i += 2;
            } else {
                i += 2 + all[i + 1];
            }
        }
        return n;
    }

    static aErr get(uint8_t* b, void* ref)
    {
        FakeStream* f = (FakeStream*)ref;
        std::unique_lock<std::mutex> g(f->m);
        if (!f->cv.wait_for(g, std::chrono::milliseconds(10), [&] { return !f->in.empty(); }))
            return aErrNotReady;
        *b = f->in.front();
        f->in.pop_front();
        return aErrNone;
    }
    static aErr write(const uint8_t* d, uint32_t n, void* ref)
    {
        FakeStream* f = (FakeStream*)ref;
        std::unique_lock<std::mutex> g(f->m);
        if (f->holdFirstWrite && f->writes.empty()) {
            f->holdingWrite = true;
            f->cv.wait_for(g, std::chrono::seconds(5), [&] { return f->released; });
            f->holdingWrite = false;
        }
        f->writes.emplace_back(d, d + n);
        for (uint32_t i = 0; i + 1 < n; i += 2 + d[i + 1]) {
            if (d[i] == 0xAD && d[i + 1] == 0 && f->autoSync && ++f->syncSeen % 6 == 0) {
                uint8_t a = f->syncAddress;
                f->in.insert(f->in.end(), {a, 0, a, 0});
                f->cv.notify_all();
            }
        }
        return aErrNone;
    }
    static aErr put(const uint8_t* b, void* ref) { return write(b, 1, ref); }
    static aErr del(void* ref)
    {
        FakeStream* f = (FakeStream*)ref;
        std::lock_guard<std::mutex> g(f->m);
        f->deleted = true;
        return aErrNone;
    }
    aStreamRecord* stream() { return aStream_Create(get, put, write, del, this); }
};

struct Engine : ::testing::Test {
    FakeStream fake;
    uint32_t link = 0;
    void SetUp() override
    {
        link = aLink_Create(fake.stream());
        ASSERT_NE(link, 0u);
        ASSERT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
        /* force-route 1 is the first thing written */
        ASSERT_TRUE(eventually([&] { return fake.writeCount() >= 1; }, 1000));
        EXPECT_EQ(fake.allWritten(), std::vector<uint8_t>({0xAF, 0x01, 0x01}));
        fake.m.lock();
        fake.writes.clear();
        fake.m.unlock();
    }
    void TearDown() override
    {
        if (link) {
            uint32_t id = link;
            EXPECT_EQ(aLink_Destroy(&id), aErrNone);
            EXPECT_TRUE(fake.deleted);
        }
    }
};

TEST_F(Engine, HeartbeatsAnsweredOthersQueued)
{
    fake.feed({0x06, 0x02, 0x00, 0x00});
    fake.feed({0x06, 0x02, 0x00, 0x01});
    fake.feed({0x06, 0x03, 0x00, 0x01, 0x02});  /* length 3: no heartbeat */
    aPacket* p = aLink_AwaitPacket(link, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->address, 6);
    EXPECT_EQ(p->length, 3);
    aPacket_Destroy(&p);
    ASSERT_TRUE(eventually([&] { return fake.allWritten().size() >= 8; }, 1000));
    EXPECT_EQ(fake.allWritten(), std::vector<uint8_t>({6, 2, 0, 2, 6, 2, 0, 3}));
    EXPECT_EQ(aLink_GetPacket(link), nullptr);
}

TEST_F(Engine, OverlongLengthStartsSyncWithSixPackets)
{
    fake.feed({0x06, 0x1D});
    ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusSyncing; }, 1000));
    ASSERT_TRUE(eventually([&] { return fake.syncPackets() >= 6; }, 1000));
    /* an await on a syncing link gives up at once */
    uint32_t t0 = aTime_GetMSTicks();
    EXPECT_EQ(aLink_AwaitFirst(link, matchReply, nullptr, 500), nullptr);
    EXPECT_LT(aTime_GetMSTicks() - t0, 100u);
    /* The device answers; the handshake bytes never reach the queue. */
    fake.feed({0x06, 0x00, 0x06, 0x00});
    ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusRunning; }, 1000));
    EXPECT_EQ(aLink_GetPacket(link), nullptr);
    fake.feed({0x06, 0x01, 0x33});
    aPacket* p = aLink_AwaitPacket(link, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data[0], 0x33);
    aPacket_Destroy(&p);
}

#if defined(TESSAL_SIM_USB)
/* Tells when an await of the link is under way. */
struct AwaitSeen {
    std::atomic<uint32_t> link{0};
    std::atomic<bool> seen{false};
    static void hook(uint32_t id, void* ref)
    {
        AwaitSeen* a = (AwaitSeen*)ref;
        if (id == a->link.load())
            a->seen = true;
    }
};

/* A request and its await under way when the link loses sync: the device
 * may answer after the resync, and that answer is still the caller's (left
 * queued, it would answer the caller's next request).  Puts are refused
 * while the link syncs. */
TEST_F(Engine, AwaitUnderWayGoesOnThroughAResync)
{
    static AwaitSeen seen;  /* outlives every caller of the seam */
    seen.seen = false;
    seen.link = link;
    aLink_SetAwaitHook(&AwaitSeen::hook, &seen);
    ASSERT_EQ(put(link, 6, {0x17, 0x42}), aErrNone);
    std::atomic<aPacket*> got{nullptr};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        MatchRef m{6, 0x17};
        got = aLink_AwaitFirst(link, matchReply, &m, 5000);
        done = true;
    });
    EXPECT_TRUE(eventually([&] { return seen.seen.load(); }, 3000));
    aLink_SetAwaitHook(nullptr, nullptr);
    fake.feed({0x07});  /* odd address: framing error, the link resyncs */
    EXPECT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusSyncing; }, 1000));
    EXPECT_EQ(put(link, 6, {0x17, 0x43}), aErrNotReady);
    EXPECT_EQ(put(link, 6, {0x17, 0x44}, true), aErrNotReady);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(done.load()) << "the await ended at the resync";
    fake.feed({0x06, 0x00, 0x06, 0x00});
    EXPECT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusRunning; }, 1000));
    fake.feed({0x06, 0x02, 0x17, 0x42});
    waiter.join();
    aPacket* r = got.load();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->data[1], 0x42);
    aPacket_Destroy(&r);
}
#endif

TEST_F(Engine, SilentPeerGetsSyncAtMostEvery100ms)
{
    fake.feed({0x07});  /* odd address: framing error */
    ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusSyncing; }, 1000));
    /* The window is measured, not assumed: a busy machine may sleep long. */
    const auto t0 = std::chrono::steady_clock::now();
    const size_t n0 = fake.syncPackets();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const size_t n = fake.syncPackets() - n0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(n, 6u * 3) << "in " << ms << " ms";  /* keeps trying */
    /* but at most once per 100 ms: bursts of 6 started inside the window,
     * and one under way when it opened */
    EXPECT_LE(n, 6u * (size_t)(ms / 100 + 2)) << "in " << ms << " ms";
}

TEST_F(Engine, SyncCallSucceedsAndDrains)
{
    fake.autoSync = true;
    fake.syncAddress = 0x0A;
    EXPECT_EQ(aLink_Sync(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    EXPECT_EQ(aLink_GetPacket(link), nullptr);
}

TEST_F(Engine, SyncCallWithoutAnswerIsNotReadyAfterTwoSeconds)
{
    uint32_t t0 = aTime_GetMSTicks();
    EXPECT_EQ(aLink_Sync(link), aErrNotReady);
    uint32_t took = aTime_GetMSTicks() - t0;
    EXPECT_GE(took, 2000u);
    EXPECT_LT(took, 3500u);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusSyncing);
}

TEST_F(Engine, PooledWritesFillTo4080Bytes)
{
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    fake.m.lock();
    fake.holdFirstWrite = true;
    fake.m.unlock();
    /* The first packet blocks its writer in the write (on an idle link
     * that is the caller, writing directly)... */
    ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusRunning; }, 100));
    aErr firstResult = aErrUnknown;
    std::thread first([&] { firstResult = put(link, 6, {0x01}); });
    ASSERT_TRUE(eventually([&] { return fake.holding(); }, 1000));
    ASSERT_EQ(aLink_EnablePooledPackets(link, 1), aErrNone);
    std::vector<uint8_t> data(28);
    for (int i = 0; i < 200; i++) {
        data[0] = (uint8_t)i;
        ASSERT_EQ(put(link, 6, data, true), aErrNone);
    }
    fake.release();
    first.join();
    EXPECT_EQ(firstResult, aErrNone);
    ASSERT_TRUE(eventually([&] { return fake.writeCount() >= 3; }, 2000));
    fake.m.lock();
    auto writes = fake.writes;
    fake.m.unlock();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].size(), 3u);
    EXPECT_EQ(writes[1].size(), 4080u);  /* 136 packets of 30 bytes */
    EXPECT_EQ(writes[2].size(), 64u * 30);
    EXPECT_EQ(writes[1][2], 0);          /* in order */
    EXPECT_EQ(writes[2][2], 136);
    /* The log holds every packet that went out, in order, pooled or not. */
    uint32_t tag, len;
    uint8_t buf[64];
    std::vector<uint8_t> logged;
    for (;;) {
        len = sizeof buf;
        if (aLink_PacketDebug_Read(link, &tag, &len, buf) != aErrNone)
            break;
        EXPECT_EQ(tag, 1u);
        logged.push_back(len == 30 ? buf[2] : 0xFF);
    }
    std::vector<uint8_t> want = {0xFF};
    for (int i = 0; i < 200; i++)
        want.push_back((uint8_t)i);
    EXPECT_EQ(logged, want);
}

/* Reads every record in the link's packet log: (tag, first data byte). */
std::vector<std::pair<uint32_t, uint8_t>> readLog(uint32_t link)
{
    std::vector<std::pair<uint32_t, uint8_t>> out;
    uint32_t tag, len;
    uint8_t buf[64];
    for (;;) {
        len = sizeof buf;
        if (aLink_PacketDebug_Read(link, &tag, &len, buf) != aErrNone)
            break;
        out.emplace_back(tag, len >= 3 ? buf[2] : 0);
    }
    return out;
}

TEST_F(Engine, DisabledPacketLogRecordsNothingMore)
{
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    ASSERT_EQ(put(link, 6, {0x11}), aErrNone);
    fake.feed({0x06, 0x01, 0x22});
    aPacket* p = aLink_AwaitPacket(link, 2000);
    ASSERT_NE(p, nullptr);
    aPacket_Destroy(&p);
    ASSERT_TRUE(eventually([&] { return fake.writeCount() >= 1; }, 2000));
    ASSERT_EQ(aLink_PacketDebug_Disable(link), aErrNone);

    /* Traffic both ways after the disable. */
    ASSERT_EQ(put(link, 6, {0x33}), aErrNone);
    fake.feed({0x06, 0x01, 0x44});
    p = aLink_AwaitPacket(link, 2000);
    ASSERT_NE(p, nullptr);
    aPacket_Destroy(&p);
    ASSERT_TRUE(eventually([&] { return fake.writeCount() >= 2; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(readLog(link), (std::vector<std::pair<uint32_t, uint8_t>>{{1u, 0x11}, {2u, 0x22}}));

    /* Enabled again, it records again. */
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    ASSERT_EQ(put(link, 6, {0x55}), aErrNone);
    ASSERT_TRUE(eventually([&] { return fake.writeCount() >= 3; }, 2000));
    EXPECT_EQ(readLog(link), (std::vector<std::pair<uint32_t, uint8_t>>{{1u, 0x55}}));
}

uint8_t takeAll(const aPacket*, void* ref)
{
    if (ref != nullptr)
        ++*(std::atomic<int>*)ref;
    return 1;
}

TEST_F(Engine, UserFilterTakesEverythingIncludingHeartbeats)
{
    std::atomic<int> seen{0};
    ASSERT_EQ(aLink_InstallUserPacketFilter(link, takeAll, &seen), aErrNone);
    fake.feed({0x06, 0x02, 0x00, 0x00, 0x06, 0x01, 0x55});
    ASSERT_TRUE(eventually([&] { return seen == 2; }, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(aLink_GetPacket(link), nullptr);
    EXPECT_EQ(fake.writeCount(), 0u);  /* no heartbeat answer */
    ASSERT_EQ(aLink_InstallUserPacketFilter(link, nullptr, nullptr), aErrNone);
    fake.feed({0x06, 0x01, 0x56});
    aPacket* p = aLink_AwaitPacket(link, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data[0], 0x56);
    aPacket_Destroy(&p);
}

TEST_F(Engine, IncomingOverrunIsCountedAndTheLinkKeepsRunning)
{
    std::vector<uint8_t> burst;
    for (int i = 0; i < 1005; i++) {
        burst.insert(burst.end(), {0x06, 0x02, 0x01, (uint8_t)i});
    }
    fake.feed(burst);
    ASSERT_TRUE(eventually([&] { return aLink_GetOverrunCount(link) == 5; }, 3000));
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    aPacket* p = aLink_GetPacket(link);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data[1], 5);  /* the five oldest went */
    aPacket_Destroy(&p);
}

uint8_t matchSecondByte(const aPacket* p, void* ref)
{
    return p->length >= 2 && p->data[1] == *(const uint8_t*)ref;
}

/* A wait of 2^31 ms or more is the longest wait, never none: the call still
 * waits for a packet that comes later. */
TEST_F(Engine, HugeWaitTimesWaitInsteadOfReturningAtOnce)
{
    const uint32_t times[] = {0x80000000u, 0xFFFFFFFFu};
    uint8_t tag = 0x40;
    for (uint32_t ms : times) {
        for (bool first : {true, false}) {
            SCOPED_TRACE(std::to_string(ms) + (first ? " AwaitFirst" : " AwaitPacket"));
            tag++;
            std::atomic<bool> returned{false};
            aPacket* got = nullptr;
            std::thread waiter([&] {
                got = first ? aLink_AwaitFirst(link, matchSecondByte, &tag, ms)
                            : aLink_AwaitPacket(link, ms);
                returned = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(returned.load());
            fake.feed({0x06, 0x02, 0x17, tag});
            waiter.join();
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->data[1], tag);
            aPacket_Destroy(&got);
        }
    }
}

TEST_F(Engine, PacketApiEdgeCases)
{
    EXPECT_EQ(aLink_GetStatus(0), kLinkStatusNoStream);
    EXPECT_EQ(aLink_AwaitFirst(link, matchReply, nullptr, 0), nullptr);
    aPacket bad;
    memset(&bad, 0, sizeof bad);
    bad.check = 0x1234;
    EXPECT_EQ(aLink_PutPacket(link, &bad), aErrParam);
    EXPECT_EQ(aLink_PutPacket(0, &bad), aErrParam);
    EXPECT_EQ(aLink_GetPacket(0), nullptr);
    EXPECT_EQ(aLink_AwaitPacket(0, 10), nullptr);
    EXPECT_EQ(aLink_DrainPackets(0, takeAll, nullptr), 0u);
    EXPECT_EQ(aLink_InstallUserPacketFilter(0, nullptr, nullptr), aErrParam);
    EXPECT_EQ(aLink_EnablePooledPackets(0, 1), aErrParam);
    EXPECT_EQ(aLink_ForceRoute(0, 1), aErrNotFound);
    EXPECT_EQ(aLink_Sync(0), aErrParam);
    EXPECT_EQ(aLink_Reset(0), aErrParam);
    /* A link of a caller's own stream cannot be rebuilt. */
    EXPECT_NE(aLink_Reset(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusNoStream);
    EXPECT_EQ(aLink_AwaitFirst(link, takeAll, nullptr, 50), nullptr);
}

TEST_F(Engine, PacketDebugSizesAndErrors)
{
    uint32_t tag, len = 8;
    uint8_t buf[8];
    EXPECT_EQ(aLink_PacketDebug_Read(link, &tag, &len, buf), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Write(link, 3, 1, "x"), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Disable(link), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, 0x4000001), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, -5), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_Enable(link), aErrNone);  /* 65536 */
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, 100), aErrBusy);
    EXPECT_EQ(aLink_PacketDebug_Disable(link), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(0, 10), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Enable(0), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Read(0, &tag, &len, buf), aErrParam);
    /* 65536 bytes: 700 records of 100 bytes do not fit, the oldest go. */
    std::vector<uint8_t> d(98, 0x11);
    for (int i = 0; i < 700; i++)
        ASSERT_EQ(aLink_PacketDebug_Write(link, 3, 98, d.data()), aErrNone);
    int n = 0;
    uint8_t big[256];
    for (;;) {
        len = sizeof big;
        if (aLink_PacketDebug_Read(link, &tag, &len, big) != aErrNone)
            break;
        n++;
    }
    EXPECT_EQ(n, 65535 / 100);
}

/* The log writer an application uses: one line per record. */
void logWriter(aFileRecord* file, void* ref)
{
    uint32_t link = (uint32_t)(uintptr_t)ref;
    uint32_t tag = 0, len = 64;
    uint8_t data[64];
    aErr e = aLink_PacketDebug_Read(link, &tag, &len, data);
    if (e == aErrNotFound || e == aErrNotReady) {
        aTime_MSSleep(5);
        return;
    }
    if (e != aErrNone)
        return;
    aFile_Printf(file, "%d %s ", (int)len, tag == 1 ? ">" : "<");
    for (uint32_t i = 0; i < len; i++) {
        if (tag == 3)
            aFile_Printf(file, "%c", data[i]);
        else
            aFile_Printf(file, "0x%X ", data[i]);
    }
    aFile_Printf(file, "\r\n");
}

TEST_F(Engine, PacketLogFileLines)
{
    char tmpl[] = "/tmp/flintor-plog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/packets.log";
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    aLoggerRecord* logger = aLogger_Create((void*)(uintptr_t)link, logWriter, path.c_str());
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Write(link, 3, 6, "START"), aErrNone);
    ASSERT_EQ(put(link, 2, {0x1F}), aErrNone);
    ASSERT_TRUE(eventually([&] { return fake.writeCount() >= 1; }, 1000));
    fake.feed({0x06, 0x02, 0x17, 0xA0});
    aPacket* p = aLink_AwaitPacket(link, 1000);
    ASSERT_NE(p, nullptr);
    aPacket_Destroy(&p);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(aLogger_Disable(logger), aErrNone);
    ASSERT_EQ(aLogger_Destroy(&logger), aErrNone);
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    std::string want = std::string("6 < START") + '\0' + "\r\n" +
                       "3 > 0x2 0x1 0x1F \r\n" +
                       "4 < 0x6 0x2 0x17 0xA0 \r\n";
    EXPECT_EQ(s.str(), want);
    std::string c = std::string("rm -rf '") + tmpl + "'";
    ASSERT_EQ(system(c.c_str()), 0);
}

TEST(EngineCreate, InvalidStreamIsRefused)
{
    EXPECT_EQ(aLink_Create(nullptr), 0u);
    uint32_t id = 12345678;
    EXPECT_EQ(aLink_Destroy(&id), aErrParam);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
}

}  // namespace

namespace {

/* Callers' packets go out either directly or through the output thread;
 * whichever way, each caller's packets leave in the order it put them and
 * none is lost. */
TEST_F(Engine, ConcurrentCallersKeepTheirOrder)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 400;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                if (put(link, 6, {0x17, (uint8_t)t, (uint8_t)(i >> 8), (uint8_t)i}) != aErrNone)
                    failures++;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(eventually(
        [&] { return fake.allWritten().size() >= (size_t)kThreads * kPerThread * 6; }, 5000));
    std::vector<uint8_t> all = fake.allWritten();
    int next[kThreads] = {0};
    size_t packets = 0;
    for (size_t i = 0; i + 1 < all.size(); i += 2 + all[i + 1]) {
        if (all[i] != 6 || all[i + 1] != 4 || all[i + 2] != 0x17)
            continue;  // heartbeats or syncs, if any
        int t = all[i + 3];
        int seq = (all[i + 4] << 8) | all[i + 5];
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(seq, next[t]) << "thread " << t;
        next[t] = seq + 1;
        packets++;
    }
    EXPECT_EQ(packets, (size_t)kThreads * kPerThread);
}

}  // namespace

namespace {

/* The incoming queue holds 1000 packets.  While a reader keeps taking them,
 * a longer burst waits for room instead of losing the oldest ones. */
TEST_F(Engine, FullQueueWaitsForAReaderThatKeepsUp)
{
    fake.feed({6, 1, 0x17});
    aPacket* first = aLink_AwaitPacket(link, 1000);
    ASSERT_NE(first, nullptr);
    aPacket_Destroy(&first);

    constexpr int kBurst = 1500;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < kBurst; i++) {
        std::vector<uint8_t> p = {6, 3, 0x17, (uint8_t)(i >> 8), (uint8_t)i};
        bytes.insert(bytes.end(), p.begin(), p.end());
    }
    fake.feed(bytes);
    for (int i = 0; i < kBurst; i++) {
        aPacket* p = aLink_AwaitPacket(link, 2000);
        ASSERT_NE(p, nullptr) << "packet " << i;
        EXPECT_EQ((p->data[1] << 8) | p->data[2], i);
        aPacket_Destroy(&p);
        if (i % 50 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(aLink_GetOverrunCount(link), 0u);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
}

}  // namespace

namespace {

uint8_t sMatchTag(const aPacket* p, void* ref)
{
    return p->length >= 2 && p->data[0] == 0x17 && p->data[1] == *(uint8_t*)ref;
}

/* A reader that only picks out its replies from among packets nobody reads
 * (a full queue) does not hold the input thread up: its next reply, behind
 * 200 more unread packets, arrives at once. */
TEST_F(Engine, PickingRepliesFromAFullQueueDoesNotStallTheInput)
{
    std::vector<uint8_t> bytes;
    auto unread = [&](int n) {
        for (int i = 0; i < n; i++) {
            std::vector<uint8_t> p = {6, 3, 0x30, (uint8_t)(i >> 8), (uint8_t)i};
            bytes.insert(bytes.end(), p.begin(), p.end());
        }
    };
    unread(1000);
    bytes.insert(bytes.end(), {6, 2, 0x17, 1});
    fake.feed(bytes);
    uint8_t tag = 1;
    aPacket* reply = aLink_AwaitFirst(link, sMatchTag, &tag, 2000);
    ASSERT_NE(reply, nullptr);
    aPacket_Destroy(&reply);

    bytes.clear();
    unread(200);
    bytes.insert(bytes.end(), {6, 2, 0x17, 2});
    fake.feed(bytes);
    tag = 2;
    reply = aLink_AwaitFirst(link, sMatchTag, &tag, 3000);
    ASSERT_NE(reply, nullptr) << "the input thread stalled on the full queue";
    aPacket_Destroy(&reply);
    EXPECT_GT(aLink_GetOverrunCount(link), 0u);  // the unread packets were dropped
}

}  // namespace
