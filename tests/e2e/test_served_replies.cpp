/*
 * Replies through this project's local link server when the device is slow:
 * a reply that comes after its client gave up on the request never answers
 * that client's next request, also when the request waited behind another
 * client's, and also for byte arrays that come in several chunks.  Replies
 * that come in time (the client's 1000 ms, less the server's margin) are
 * delivered.
 */
#include <gtest/gtest.h>

#include "ApiTestUtil.h"
#include "StoreSlotSim.h"
#include "TestSupport.h"

#include <czmq.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace Quenlor::Tessal;
using devsim::Config;
using devsim::Device;
using devsim::Direction;
using devsim::Packet;
using devsim::UeiStore;
using devsim::ValueKind;
using linktest::eventually;

namespace {

constexpr uint8_t kAddr = 6;
constexpr uint8_t kCmd = 0x12;
constexpr uint8_t kIdx = 2;
constexpr uint8_t kOptNumber = 5;
constexpr uint8_t kOptBytes = 6;
constexpr uint8_t kStream = 0x5D;
constexpr uint8_t kRefusedCode = 29; /* the device's "invalid option" */

/* A client gives up on a reply after 1000 ms; the server 100 ms before. */
constexpr uint32_t kServerGivesUpMS = 900;
constexpr uint32_t kInTimeMS = 800;
/* after the server gave up, before the client does */
constexpr uint32_t kBetweenMS = 950;
constexpr uint32_t kLateMS[] = {1300, 1900};

using Clock = std::chrono::steady_clock;

int msSince(Clock::time_point t0)
{
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

std::vector<uint8_t> pattern(uint8_t seed)
{
    std::vector<uint8_t> v(30); /* two chunks */
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (uint8_t)(seed + i * 3);
    return v;
}

enum class Op { Set32, Get32, SetBytes, GetBytes, Subscribe };
const char* const kOpNames[] = {"setUEI32", "getUEI32", "setUEIBytes", "getUEIBytes",
                                "enableStream"};

/* The device as one process serves it, and modules of this process that
 * talk to it through the server (each its own client link). */
struct ServedReplies : ::testing::Test {
    testsupport::TempDir dir;
    Config cfg;
    std::unique_ptr<Device> dev;
    std::unique_ptr<UeiStore> store;
    std::vector<std::unique_ptr<Module>> modules;

    const std::vector<uint8_t> oldBytes = pattern(1);
    const uint32_t numbers[4] = {0x0D0D0D0D, 0x11111111, 0x22222222, 0x33333333};
    const std::vector<uint8_t> bytes[4] = {pattern(1), pattern(2), pattern(3), pattern(4)};
    const uint8_t streamOptions[4] = {0, kOptNumber, kOptBytes, 7};

    void SetUp() override
    {
        zsys_handler_set(NULL);
        setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1);
        cfg.serialNumber = 0x5E4E0231;
        cfg.model = 17;
        dev.reset(new Device(cfg));
        store.reset(new UeiStore(*dev));
        store->define(kCmd, kOptNumber, ValueKind::U32);
        store->define(kCmd, kOptBytes, ValueKind::Bytes);
        std::string err;
        ASSERT_TRUE(dev->attachUsb(dir.path(), &err)) << err;
    }
    void TearDown() override
    {
        modules.clear();
        store.reset();
        dev.reset();
    }

    /* One more client of the server (the first makes the server). */
    Module* client()
    {
        if (!modules.empty()) /* identification queries less than 50 ms apart go unanswered */
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto m = std::make_unique<Module>(0, (uint8_t)0);
        aErr e = m->connect(linkTypeUSB, cfg.serialNumber);
        EXPECT_EQ(e, aErrNone);
        if (e != aErrNone)
            return nullptr;
        modules.push_back(std::move(m));
        return modules.back().get();
    }

    /* Every delayed reply has left the device. */
    bool quiet() { return eventually([&] { return dev->pendingReplies() == 0; }, 5000); }

    /* ...and has reached the server: the device answers in order, so once
     * the echo of a probe is back through the server, whatever the device
     * sent before it is queued there (and dropped before the next request). */
    uint8_t marker = 0;
    bool settled(Module* m)
    {
        const uint8_t probe[2] = {0xE0, ++marker};
        return quiet() && m->debug(probe, sizeof probe) == aErrNone;
    }

    size_t fromHostWith(const std::vector<uint8_t>& prefix)
    {
        size_t n = 0;
        for (auto& r : dev->records())
            if (r.direction == Direction::FromHost && !r.raw &&
                r.packet.data.size() >= prefix.size() &&
                std::equal(prefix.begin(), prefix.end(), r.packet.data.begin()))
                n++;
        return n;
    }

    static std::vector<uint8_t> requestPrefix(Op op)
    {
        switch (op) {
        case Op::Set32:
            return {kCmd, (uint8_t)(kOptNumber | 0x80)};
        case Op::Get32:
            return {kCmd, (uint8_t)(kOptNumber | 0x40)};
        case Op::SetBytes:
            return {kCmd, (uint8_t)(kOptBytes | 0x80)};
        case Op::GetBytes:
            return {kCmd, (uint8_t)(kOptBytes | 0x40)};
        case Op::Subscribe:
            break;
        }
        return {kStream, 0x81};
    }

    /* The device refuses the next request of `op`. */
    void refuse(Op op)
    {
        if (op == Op::Subscribe)
            store->overrideReply(kAddr, {kStream, 0x81},
                                 {Packet(kAddr, {kStream, 0xC1, 0x80, kRefusedCode})}, 1);
        else
            store->setError(kAddr, kCmd,
                            (op == Op::Set32 || op == Op::Get32) ? kOptNumber : kOptBytes,
                            kRefusedCode);
    }

    /* Request `n` (1 to 3) of `op`: sets write value n, gets read value n
     * (put on the device first), enableStream subscribes option n.  *right:
     * what the caller was told matches what the device did or holds. */
    aErr request(EntityClass& e, Link* link, Op op, int n, bool* right)
    {
        aErr r = aErrUnknown;
        uint32_t value = 0xABABABAB, stored = 0;
        std::vector<uint8_t> buf(64, 0xEE);
        uint32_t got = 99;
        switch (op) {
        case Op::Set32:
            r = e.setUEI32(kOptNumber, numbers[n]);
            store->get(kAddr, kCmd, kOptNumber, kIdx, 0, &stored);
            *right = r == aErrNone ? stored == numbers[n] : stored != numbers[n];
            break;
        case Op::Get32:
            store->put(kAddr, kCmd, kOptNumber, kIdx, 0, numbers[n], ValueKind::U32);
            r = e.getUEI32(kOptNumber, &value);
            *right = value == (r == aErrNone ? numbers[n] : 0xABABABABu);
            break;
        case Op::SetBytes:
            r = e.setUEIBytes(kOptBytes, bytes[n].data(), (uint32_t)bytes[n].size());
            *right = r == aErrNone ? store->bytes(kAddr, kCmd, kOptBytes, kIdx) == bytes[n]
                                   : store->bytes(kAddr, kCmd, kOptBytes, kIdx) != bytes[n];
            break;
        case Op::GetBytes:
            store->putBytes(kAddr, kCmd, kOptBytes, kIdx, bytes[n]);
            r = e.getUEIBytes(kOptBytes, buf.data(), (uint32_t)buf.size(), &got);
            *right = r == aErrNone ? std::vector<uint8_t>(buf.begin(), buf.begin() + got) == bytes[n]
                                   : got == 0;
            break;
        case Op::Subscribe:
            r = link->enableStream(kAddr, kCmd, streamOptions[n], kIdx, true);
            *right = link->filterActiveStreamKeys(kAddr, kCmd, streamOptions[n], kIdx, 0xFF).empty() ==
                     (r != aErrNone);
            break;
        }
        return r;
    }
};

/* The device answers the first request after `delay` ms; the client's next
 * request follows at once (when the first timed out, at its time-out) and
 * is answered at once.  Each may be taken or refused by the device.  An
 * answer that comes after the server gave up is a time-out, also when it
 * comes before the client would have given up. */
TEST_F(ServedReplies, LateRepliesNeverAnswerTheNextRequest)
{
    Module* m = client();
    ASSERT_NE(m, nullptr);
    Link* link = m->getLink();
    EntityClass e;
    e.init(m, kCmd, kIdx);
    int rows = 0, wrong = 0;

    auto runRow = [&](Op op, uint32_t delay, bool firstRefused, bool secondRefused) {
        const auto failuresBefore =
            ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        ASSERT_TRUE(settled(m));
        store->clearErrors();
        store->clearOverrides();
        store->put(kAddr, kCmd, kOptNumber, kIdx, 0, numbers[0], ValueKind::U32);
        store->putBytes(kAddr, kCmd, kOptBytes, kIdx, oldBytes);
        if (op == Op::Subscribe) {
            ASSERT_EQ(link->enableStream(kAddr, kCmd, Link::STREAM_WILDCARD, kIdx, false), aErrNone);
        }
        dev->clearRecords();

        /* the first request: its answer (each chunk of it) comes after `delay` */
        if (firstRefused)
            refuse(op);
        dev->delayReplies(kAddr, requestPrefix(op), delay, 0, -1);
        bool right = false;
        auto t0 = Clock::now();
        aErr first = request(e, link, op, 1, &right);
        const int took = msSince(t0);
        dev->clearReplyDelays();
        store->clearErrors();
        store->clearOverrides();
        if (delay < kServerGivesUpMS) {
            EXPECT_EQ(first, firstRefused ? aErrInvalidOption : aErrNone) << "after " << took << " ms";
            EXPECT_TRUE(right);
        } else {
            EXPECT_EQ(first, aErrTimeout) << "after " << took << " ms";
        }

        /* the next request, answered at once: its own answer, nothing older */
        if (secondRefused)
            refuse(op);
        aErr second = request(e, link, op, 2, &right);
        EXPECT_EQ(second, secondRefused ? aErrInvalidOption : aErrNone);
        EXPECT_TRUE(right) << "the answer was not the device's answer to this request";
        store->clearErrors();
        store->clearOverrides();

        /* and once the late answer has come, it answers nothing */
        ASSERT_TRUE(settled(m));
        aErr third = request(e, link, op, 3, &right);
        EXPECT_EQ(third, aErrNone);
        EXPECT_TRUE(right);

        rows++;
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() !=
            failuresBefore)
            wrong++;
    };

    for (Op op : {Op::Set32, Op::Get32, Op::SetBytes, Op::GetBytes, Op::Subscribe}) {
        for (bool firstRefused : {false, true}) {
            SCOPED_TRACE(std::string(kOpNames[(int)op]) + " answered in " +
                         std::to_string(kInTimeMS) + " ms, " +
                         (firstRefused ? "refused" : "taken"));
            runRow(op, kInTimeMS, firstRefused, false);
        }
        for (bool secondRefused : {false, true}) {
            SCOPED_TRACE(std::string(kOpNames[(int)op]) + " answered in " +
                         std::to_string(kBetweenMS) + " ms, taken, then " +
                         (secondRefused ? "refused" : "taken"));
            runRow(op, kBetweenMS, false, secondRefused);
        }
        for (uint32_t late : kLateMS)
            for (bool firstRefused : {false, true})
                for (bool secondRefused : {false, true}) {
                    SCOPED_TRACE(std::string(kOpNames[(int)op]) + " answered after " +
                                 std::to_string(late) + " ms, " +
                                 (firstRefused ? "refused" : "taken") + ", then " +
                                 (secondRefused ? "refused" : "taken"));
                    runRow(op, late, firstRefused, secondRefused);
                }
    }
    EXPECT_EQ(wrong, 0) << wrong << " of " << rows << " rows wrong";
}

/* A request that waited behind another client's has only what is left of
 * its client's time: the server counts from when it came, not from when its
 * turn came. */
TEST_F(ServedReplies, QueuedRequestHasOnlyItsClientsTimeLeft)
{
    Module* a = client();
    Module* b = client();
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EntityClass ea, eb;
    ea.init(a, kCmd, kIdx);
    eb.init(b, kCmd, kIdx);
    const uint8_t optB = 7;
    store->define(kCmd, optB, ValueKind::U32);
    store->put(kAddr, kCmd, kOptNumber, kIdx, 0, 0x0A0A0A0A, ValueKind::U32);
    store->put(kAddr, kCmd, optB, kIdx, 0, 0x0B0B0B0B, ValueKind::U32);
    dev->clearRecords();

    /* a's answer comes in 600 ms; b asks meanwhile, and its answer comes
     * 700 ms after the device has its request: 1300 ms after b asked */
    dev->delayReplies(kAddr, {kCmd, kOptNumber | 0x40}, 600, 0, 1);
    dev->delayReplies(kAddr, {kCmd, optB | 0x40}, 700, 0, 1);
    auto fa = std::async(std::launch::async, [&] {
        uint32_t v = 0;
        aErr r = ea.getUEI32(kOptNumber, &v);
        return std::make_pair(r, v);
    });
    ASSERT_TRUE(eventually([&] { return fromHostWith({kCmd, kOptNumber | 0x40}) == 1; }, 2000));
    uint32_t vb = 0xABABABAB;
    EXPECT_EQ(eb.getUEI32(optB, &vb), aErrTimeout);
    EXPECT_EQ(vb, 0xABABABABu);
    auto ra = fa.get();
    EXPECT_EQ(ra.first, aErrNone);
    EXPECT_EQ(ra.second, 0x0A0A0A0Au);

    /* b asks again at once: its own answer, not the late one */
    store->put(kAddr, kCmd, optB, kIdx, 0, 0x0C0C0C0C, ValueKind::U32);
    EXPECT_EQ(eb.getUEI32(optB, &vb), aErrNone);
    EXPECT_EQ(vb, 0x0C0C0C0Cu);
    ASSERT_TRUE(settled(b));
    store->put(kAddr, kCmd, optB, kIdx, 0, 0x0D0D0D0D, ValueKind::U32);
    EXPECT_EQ(eb.getUEI32(optB, &vb), aErrNone);
    EXPECT_EQ(vb, 0x0D0D0D0Du);
    EXPECT_EQ(ea.getUEI32(kOptNumber, &vb), aErrNone);
    EXPECT_EQ(vb, 0x0A0A0A0Au);
}

/* Each chunk of a byte-array answer has the client's time from the chunk
 * before it, as over a direct link; a chunk that comes later than that
 * answers nothing.  A request whose client gave up while it waited for its
 * turn never reaches the device. */
TEST_F(ServedReplies, ByteArrayChunksHaveTheClientsTimeEach)
{
    Module* a = client();
    Module* b = client();
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EntityClass ea, eb;
    ea.init(a, kCmd, kIdx);
    eb.init(b, kCmd, kIdx);
    store->put(kAddr, kCmd, kOptNumber, kIdx, 0, 0x0A0A0A0A, ValueKind::U32);
    const std::vector<uint8_t> getPrefix{kCmd, kOptBytes | 0x40};
    std::vector<uint8_t> buf(64);
    uint32_t got = 0;
    auto gotBytes = [&] { return std::vector<uint8_t>(buf.begin(), buf.begin() + got); };

    struct Row {
        const char* name;
        uint32_t firstMS, gapMS;
        bool delivered;
    };
    for (const Row& row : {Row{"second chunk 800 ms after the first", 300, 800, true},
                           Row{"second chunk 1300 ms after the first", 300, 1300, false}}) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(settled(a));
        store->putBytes(kAddr, kCmd, kOptBytes, kIdx, bytes[1]);
        dev->clearRecords();
        dev->delayReplies(kAddr, getPrefix, row.firstMS, row.gapMS, 1);
        got = 99;
        aErr r = ea.getUEIBytes(kOptBytes, buf.data(), (uint32_t)buf.size(), &got);
        if (row.delivered) {
            EXPECT_EQ(r, aErrNone);
            EXPECT_EQ(gotBytes(), bytes[1]);
        } else {
            EXPECT_EQ(r, aErrTimeout);
        }
        /* the next request, at once: its own answer */
        store->putBytes(kAddr, kCmd, kOptBytes, kIdx, bytes[2]);
        got = 99;
        EXPECT_EQ(ea.getUEIBytes(kOptBytes, buf.data(), (uint32_t)buf.size(), &got), aErrNone);
        EXPECT_EQ(gotBytes(), bytes[2]);
    }

    /* a's answer takes 300 + 800 ms, in time chunk by chunk; b asked just
     * after a, and its time is up before its turn */
    ASSERT_TRUE(settled(a));
    store->putBytes(kAddr, kCmd, kOptBytes, kIdx, bytes[3]);
    dev->clearRecords();
    dev->delayReplies(kAddr, getPrefix, 300, 800, 1);
    auto fa = std::async(std::launch::async, [&] {
        std::vector<uint8_t> out(64);
        uint32_t n = 0;
        aErr r = ea.getUEIBytes(kOptBytes, out.data(), (uint32_t)out.size(), &n);
        out.resize(r == aErrNone ? n : 0);
        return std::make_pair(r, out);
    });
    ASSERT_TRUE(eventually([&] { return fromHostWith(getPrefix) == 1; }, 2000));
    uint32_t vb = 0xABABABAB;
    EXPECT_EQ(eb.getUEI32(kOptNumber, &vb), aErrTimeout);
    EXPECT_EQ(vb, 0xABABABABu);
    auto ra = fa.get();
    EXPECT_EQ(ra.first, aErrNone);
    EXPECT_EQ(ra.second, bytes[3]);
    EXPECT_EQ(eb.getUEI32(kOptNumber, &vb), aErrNone);
    EXPECT_EQ(vb, 0x0A0A0A0Au);
    /* only b's second request reached the device */
    EXPECT_EQ(fromHostWith({kCmd, kOptNumber | 0x40}), 1u);
}

/* Requests whose clients wait longer than 1000 ms keep that time, less the
 * server's margin: a store slot that opens (3000 ms), and the answer to a
 * byte-array write of more than 1000 bytes (4000 ms). */
TEST_F(ServedReplies, LongerWaitsOfTheirClientsAreKept)
{
    Module* m = client();
    ASSERT_NE(m, nullptr);
    Link* link = m->getLink();
    EntityClass e;
    e.init(m, kCmd, kIdx);
    devsim::StoreSlotSim slots(*dev);

    std::vector<uint8_t> large(1200);
    for (size_t i = 0; i < large.size(); i++)
        large[i] = (uint8_t)(i * 7 + 1);
    dev->delayReplies(kAddr, {kCmd, kOptBytes | 0x80}, 2500, 0, 1);
    auto t0 = Clock::now();
    EXPECT_EQ(e.setUEIBytes(kOptBytes, large.data(), (uint32_t)large.size()), aErrNone)
        << "after " << msSince(t0) << " ms";
    EXPECT_EQ(store->bytes(kAddr, kCmd, kOptBytes, kIdx), large);

    slots.defineSlot(kAddr, 1, 2, 200);
    const std::vector<uint8_t> data = pattern(9);
    dev->delayReplies(kAddr, {devsim::StoreSlotSim::kStoreCommand, 4, 1, 2}, 2500, 0, 1);
    t0 = Clock::now();
    EXPECT_EQ(link->loadStoreSlot(kAddr, 1, 2, data.data(), (uint32_t)data.size()), aErrNone)
        << "after " << msSince(t0) << " ms";
    EXPECT_EQ(slots.slot(kAddr, 1, 2), data);
    ASSERT_TRUE(quiet());
}

}  // namespace
