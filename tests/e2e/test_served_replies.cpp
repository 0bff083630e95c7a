/*
 * Replies through this project's local link server when the device is slow:
 * an answer reaches only the request it answers, as its client matches it,
 * whichever client asked; an answer that comes after its client gave up
 * answers no later request, also when the request waited behind another
 * client's, and also for byte arrays that come in several chunks.  Replies
 * that come in time (the client's time, less the server's margin) are
 * delivered.
 */
#include <gtest/gtest.h>

#include "AnswerRows.h"
#include "ApiTestUtil.h"
#include "StoreSlotSim.h"
#include "TestSupport.h"
#include "aPacketFifo.h"

#include <czmq.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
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

using answerrows::pattern;
using answerrows::Side;

namespace {

constexpr uint8_t kAddr = 6;
constexpr uint8_t kCmd = 0x12;
constexpr uint8_t kIdx = 2;
constexpr uint8_t kOptNumber = 5;
constexpr uint8_t kOptBytes = 6;
constexpr uint8_t kRefusedCode = 29; /* the device's "invalid option" */

using Clock = std::chrono::steady_clock;

using linktest::msSince;

/* The device as one process serves it, and modules of this process that
 * talk to it through the server (each its own client link). */
struct ServedReplies : ::testing::Test {
    testsupport::TempDir dir;
    Config cfg;
    std::unique_ptr<Device> dev;
    std::unique_ptr<UeiStore> store;
    apitest::ModuleList modules;

    const std::vector<uint8_t> oldBytes = pattern(1);
    const uint32_t numbers[4] = {0x0D0D0D0D, 0x11111111, 0x22222222, 0x33333333};
    const std::vector<uint8_t> bytes[4] = {pattern(1), pattern(2), pattern(3), pattern(4)};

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
    Module* client() { return modules.addServed(cfg.serialNumber); }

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
};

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
    for (const Row& row : {Row{"second chunk 600 ms after the first", 450, 600, true},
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

    /* a's answer takes 500 + 800 ms, chunk by chunk within the client's
     * time (by less than the server's margin: a may time out, never get
     * wrong bytes); b asked just after a, and its time is up before its
     * turn */
    ASSERT_TRUE(settled(a));
    store->putBytes(kAddr, kCmd, kOptBytes, kIdx, bytes[3]);
    dev->clearRecords();
    dev->delayReplies(kAddr, getPrefix, 500, 800, 1);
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
    if (ra.first == aErrNone)
        EXPECT_EQ(ra.second, bytes[3]);
    else
        EXPECT_EQ(ra.first, aErrTimeout);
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



/* ---- every call kind: an answer reaches only the request it answers ---- */

enum class Kind { Set32, Get32, SetBytes, GetBytes, SlotOpen };

constexpr uint8_t kOtherNumber = 7;
constexpr uint8_t kOtherBytes = 8;
constexpr uint8_t kStore = 1;
constexpr uint8_t kSlot = 2;
constexpr uint8_t kOtherSlot = 3;
constexpr uint8_t kOpenWrite = 4;
constexpr uint8_t kStoreWrite = 7;
constexpr uint8_t kRefusedOpen = 29;
constexpr int kOneClient = -1;
/* A second request whose answer left the device this soon after it was
 * asked is answered: the server and the client leave 400 ms and more for
 * the answer's way back. */
constexpr uint32_t kAnsweredInTimeMS = 500;
constexpr int kRigs = 8;
/* The device answers the first request after one of these, the second
 * after the time beside it: it comes just after the first one's late answer
 * would have come, where the second request could still be answered. */
constexpr uint32_t kAnswerMS[][2] = {{850, 50}, {950, 150}, {1300, 400}, {1900, 600}, {2500, 600}};
/* A store slot's client waits 3000 ms, not 1000: its answers come later. */
constexpr uint32_t kSlotLaterMS = 2000;
constexpr int kBehindMS[] = {kOneClient, 0, 300, 600};

/* The device answers the first request after answerMS and the second after
 * secondMS; the second request comes behindMS after the device has the
 * first (another client), or (one client) at once after the first call
 * returned. */
struct Row {
    uint32_t answerMS;
    uint32_t secondMS;
    int behindMS;
    bool sameMatch;
    bool refused[2];

    std::string name() const
    {
        return "answers after " + std::to_string(answerMS) + " and " + std::to_string(secondMS) +
               " ms, " +
               (behindMS == kOneClient ? std::string("one client")
                                       : "second client " + std::to_string(behindMS) + " ms behind") +
               (sameMatch ? ", same option, " : ", another option, ") +
               (refused[0] ? "refused" : "taken") + " then " + (refused[1] ? "refused" : "taken");
    }
};

std::vector<Row> tableRows()
{
    std::vector<Row> rows;
    int k = 0;
    for (auto& answer : kAnswerMS)
        for (int behind : kBehindMS) {
            const int refusal = k++ % 4;
            for (bool same : {true, false})
                rows.push_back(Row{answer[0], answer[1], behind, same,
                                   {(refusal & 1) != 0, (refusal & 2) != 0}});
        }
    return rows;
}

/* What a call returned. */
struct Call {
    aErr e = aErrUnknown;
    uint32_t number = 0;
    std::vector<uint8_t> bytes;
};

/* A device, the server its first client link makes, and two clients. */
struct Rig {
    Kind kind;
    Config cfg;
    std::unique_ptr<Device> dev;
    std::unique_ptr<UeiStore> store;
    std::unique_ptr<devsim::StoreSlotSim> slots;
    Clock::time_point made; /* the device's clock started before this */
    std::unique_ptr<Module> mod[2];
    EntityClass entity[2];
    uint8_t marker = 0;

    bool start(const std::string& dir, uint32_t serial, std::string* err)
    {
        cfg.serialNumber = serial;
        cfg.model = 17;
        dev.reset(new Device(cfg));
        made = Clock::now();
        store.reset(new UeiStore(*dev));
        slots.reset(new devsim::StoreSlotSim(*dev));
        store->define(kCmd, kOptNumber, ValueKind::U32);
        store->define(kCmd, kOtherNumber, ValueKind::U32);
        store->define(kCmd, kOptBytes, ValueKind::Bytes);
        store->define(kCmd, kOtherBytes, ValueKind::Bytes);
        if (!dev->attachUsb(dir, err))
            return false;
        for (int i = 0; i < 2; i++) {
            if (i > 0) /* identification queries less than 50 ms apart go unanswered */
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            mod[i] = std::make_unique<Module>(0, (uint8_t)0);
            aErr e = mod[i]->connect(linkTypeUSB, serial);
            if (e != aErrNone) {
                *err = "client " + std::to_string(i) + ": " + std::to_string((int)e);
                return false;
            }
            entity[i].init(mod[i].get(), kCmd, kIdx);
        }
        return true;
    }
    void stop()
    {
        for (auto& m : mod)
            m.reset();
        slots.reset();
        store.reset();
        dev.reset();
    }

    bool numbers() const { return kind == Kind::Set32 || kind == Kind::Get32; }
    bool isGet() const { return kind == Kind::Get32 || kind == Kind::GetBytes; }

    /* The request's data begins with this, and no other request's of the row. */
    std::vector<uint8_t> requestPrefix(const Side& s) const
    {
        switch (kind) {
        case Kind::Set32:
            return {kCmd, (uint8_t)(s.option | 0x80), kIdx | 0x20, s.seed};
        case Kind::SetBytes: /* the last chunk: the one answered */
            return {kCmd, (uint8_t)(s.option | 0x80), kIdx | 0x20, pattern(s.seed)[24]};
        case Kind::Get32:
        case Kind::GetBytes: /* the same for both requests of one option */
            return {kCmd, (uint8_t)(s.option | 0x40)};
        case Kind::SlotOpen:
            break;
        }
        return {devsim::StoreSlotSim::kStoreCommand, kOpenWrite, kStore, s.option};
    }

    /* The device refuses the next request of this side (a UEI request). */
    void refuse(const Side& s)
    {
        const uint8_t replyOption = isGet() ? s.option : (uint8_t)(s.option | 0xC0);
        store->overrideReply(kAddr, requestPrefix(s),
                             {Packet(kAddr, {kCmd, replyOption, kIdx | 0x80, kRefusedCode})}, 1);
    }

    /* Device times (ms) at which requests with this prefix came. */
    std::vector<uint64_t> arrivals(const std::vector<uint8_t>& prefix) const
    {
        return answerrows::arrivals(*dev, prefix);
    }

    /* Before a row: the device holds its values, refuses nothing, answers
     * at once. */
    void reset(const Side (&side)[2])
    {
        store->clearErrors();
        store->clearOverrides();
        store->clearLateReplies();
        slots->clearFaults();
        dev->clearReplyDelays();
        for (const Side& s : side) {
            if (&s == &side[1] && s.option == side[0].option)
                break; /* its value comes once the device has the first request */
            store->put(kAddr, kCmd, numbers() ? s.option : kOptNumber, kIdx, 0,
                       kind == Kind::Get32 ? answerrows::numberOf(s.seed) : 0, ValueKind::U32);
            store->putBytes(kAddr, kCmd, numbers() ? kOptBytes : s.option, kIdx,
                            kind == Kind::GetBytes ? pattern(s.seed) : std::vector<uint8_t>{});
        }
        slots->defineSlot(kAddr, kStore, kSlot, 200);
        slots->defineSlot(kAddr, kStore, kOtherSlot, 200);
        dev->clearRecords();
    }

    Call call(int client, const Side& s)
    {
        Call c;
        EntityClass& e = entity[client];
        const std::vector<uint8_t> value = pattern(s.seed);
        switch (kind) {
        case Kind::Set32:
            c.e = e.setUEI32(s.option, answerrows::numberOf(s.seed));
            break;
        case Kind::Get32:
            c.number = 0xABABABAB;
            c.e = e.getUEI32(s.option, &c.number);
            break;
        case Kind::SetBytes:
            c.e = e.setUEIBytes(s.option, value.data(), (uint32_t)value.size());
            break;
        case Kind::GetBytes: {
            std::vector<uint8_t> buf(64, 0xEE);
            uint32_t got = 99;
            c.e = e.getUEIBytes(s.option, buf.data(), (uint32_t)buf.size(), &got);
            c.bytes.assign(buf.begin(), buf.begin() + std::min<uint32_t>(got, 64));
            break;
        }
        case Kind::SlotOpen:
            c.e = mod[client]->getLink()->loadStoreSlot(kAddr, kStore, s.option, value.data(),
                                                       (uint32_t)value.size());
            break;
        }
        return c;
    }

    /* Handles on which the device was sent chunks of this side's data. */
    std::set<uint8_t> handlesWith(uint8_t seed) const
    {
        const std::vector<uint8_t> v = pattern(seed);
        std::set<uint8_t> h;
        for (auto& r : dev->records()) {
            const auto& d = r.packet.data;
            if (r.direction != Direction::FromHost || r.raw || d.size() < 4 ||
                d[0] != devsim::StoreSlotSim::kStoreCommand || d[1] != kStoreWrite)
                continue;
            for (size_t at : {(size_t)0, (size_t)25})
                if (at + d.size() - 3 <= v.size() && std::equal(d.begin() + 3, d.end(), v.begin() + (long)at))
                    h.insert(d[2]);
        }
        return h;
    }

    /* Whether what the call was told is the device's answer to it (a
     * time-out always is). */
    bool right(const Side& s, const Side& other, const Call& c, bool reached) const
    {
        if (c.e == aErrTimeout)
            return true;
        switch (kind) {
        case Kind::Set32:
        case Kind::SetBytes:
            if (c.e == aErrNone || c.e == aErrInvalidOption)
                return reached && s.refused == (c.e == aErrInvalidOption);
            return false;
        case Kind::Get32:
            if (c.e == aErrNone)
                return c.number == answerrows::numberOf(s.seed);
            return c.e == aErrInvalidOption && s.refused && c.number == 0xABABABAB;
        case Kind::GetBytes:
            if (c.e == aErrNone)
                return c.bytes == pattern(s.seed);
            return c.e == aErrInvalidOption && s.refused;
        case Kind::SlotOpen: {
            if (c.e != aErrNone)
                return true; /* no value: a refused and an unanswered opening look alike */
            std::set<uint8_t> mine = handlesWith(s.seed), theirs = handlesWith(other.seed);
            for (uint8_t h : mine)
                if (theirs.count(h) != 0)
                    return false;
            return !s.refused && !mine.empty();
        }
        }
        return false;
    }

    /* What a call told of a request the device answered as planned. */
    aErr planned(const Side& s) const
    {
        if (!s.refused)
            return aErrNone;
        return kind == Kind::SlotOpen ? aErrMedia : aErrInvalidOption;
    }

    /* When the answer to this side's request left the device (-1: none
     * did): the first answer to it that left at `from` or later. */
    int64_t answerLeft(const Side& s, int64_t from) const
    {
        for (auto& r : dev->records()) {
            const auto& d = r.packet.data;
            if (r.direction != Direction::ToHost || r.raw || (int64_t)r.ms < from || d.size() < 4)
                continue;
            bool mine;
            if (kind == Kind::SlotOpen)
                mine = d[0] == devsim::StoreSlotSim::kStoreCommand && (d[1] & 0x7F) == kOpenWrite &&
                       d[2] == kStore && d[3] == s.option;
            else
                mine = d[0] == kCmd && (d[2] & 0x1F) == kIdx &&
                       d[1] == (isGet() ? s.option : (uint8_t)(s.option | 0xC0)) &&
                       /* a byte array's last chunk */
                       (kind != Kind::GetBytes || (d[2] & 0x80) || (d.back() & 0x80) == 0);
            if (mine)
                return (int64_t)r.ms;
        }
        return -1;
    }

    /* Every delayed answer has left the device and reached the server;
     * "" when so, else what did not.  The probe's echo proves it; on a busy
     * host a probe may time out, and a later one (held until the earlier
     * one's echo came or could no longer come) is sent. */
    std::string settle()
    {
        if (!eventually([&] { return dev->pendingReplies() == 0; }, 7000))
            return "the device kept delayed answers";
        aErr e = aErrUnknown;
        for (int tries = 0; tries < 5 && e != aErrNone; tries++) {
            const uint8_t probe[2] = {0xE1, ++marker};
            e = mod[0]->debug(probe, sizeof probe);
        }
        return e == aErrNone ? "" : "the probe through the server returned " + std::to_string((int)e);
    }

    /* One row; "" when it went as it must, else what went wrong. */
    std::string run(const Row& row, uint8_t seed)
    {
        const uint8_t first = numbers() ? kOptNumber : kind == Kind::SlotOpen ? kSlot : kOptBytes;
        const uint8_t other = numbers() ? kOtherNumber : kind == Kind::SlotOpen ? kOtherSlot : kOtherBytes;
        const Side side[2] = {{first, seed, row.refused[0]},
                              {row.sameMatch ? first : other, (uint8_t)(seed + 1), row.refused[1]}};
        const std::string unsettled = settle();
        if (!unsettled.empty())
            return "the device or the server did not settle: " + unsettled;
        reset(side);
        const bool sharedPrefix = requestPrefix(side[0]) == requestPrefix(side[1]);
        if (kind == Kind::SlotOpen) {
            const int times = (row.refused[0] ? 1 : 0) + (row.refused[1] ? 1 : 0);
            if (times > 0)
                slots->setFault(devsim::StoreSlotSim::Step::OpenWrite,
                                devsim::StoreSlotSim::Fault::ErrorReply, kRefusedOpen, times,
                                row.refused[0] ? 0 : 1);
        } else {
            for (int i = 0; i < 2; i++)
                if (side[i].refused && (i == 0 || !sharedPrefix))
                    refuse(side[i]);
        }
        const uint32_t later = kind == Kind::SlotOpen ? kSlotLaterMS : 0;
        dev->delayReplies(kAddr, requestPrefix(side[0]), row.answerMS + later, 0, 1);
        dev->delayReplies(kAddr, requestPrefix(side[1]), row.secondMS, 0, 1);

        Call c[2];
        Clock::time_point secondAsked;
        /* the second request of a shared prefix: refused and valued once
         * the device has the first */
        auto beforeSecond = [&] {
            if (sharedPrefix && kind != Kind::SlotOpen && side[1].refused)
                refuse(side[1]);
            if (sharedPrefix && isGet()) {
                if (kind == Kind::Get32)
                    store->put(kAddr, kCmd, side[1].option, kIdx, 0,
                               answerrows::numberOf(side[1].seed), ValueKind::U32);
                else
                    store->putBytes(kAddr, kCmd, side[1].option, kIdx, pattern(side[1].seed));
            }
        };
        const auto firstPrefix = requestPrefix(side[0]);
        if (row.behindMS == kOneClient) {
            c[0] = call(0, side[0]);
            beforeSecond();
            secondAsked = Clock::now();
            c[1] = call(0, side[1]);
        } else {
            auto fa = std::async(std::launch::async, [&] { return call(0, side[0]); });
            if (!eventually([&] { return !arrivals(firstPrefix).empty(); }, 3000)) {
                fa.get();
                return "the first request never reached the device";
            }
            beforeSecond();
            std::this_thread::sleep_for(std::chrono::milliseconds(row.behindMS));
            secondAsked = Clock::now();
            c[1] = call(1, side[1]);
            c[0] = fa.get();
        }
        if (!eventually([&] { return dev->pendingReplies() == 0; }, 7000))
            return "the device never answered";

        /* when each request reached the device */
        std::vector<uint64_t> seen[2] = {arrivals(firstPrefix), arrivals(requestPrefix(side[1]))};
        const bool reached[2] = {!seen[0].empty(), seen[1].size() > (sharedPrefix ? 1u : 0u)};
        std::string out;
        for (int i = 0; i < 2; i++)
            if (!right(side[i], side[1 - i], c[i], reached[i]))
                out += std::string(i == 0 ? " first" : " second") + " request told " +
                       std::to_string((int)c[i].e) + ", not the device's answer to it;";
        /* the second request is answered when no earlier request may still
         * be answered with its match and the device answered it in time */
        const bool firstAnswered = c[0].e == planned(side[0]);
        if (reached[1] && (!row.sameMatch || firstAnswered)) {
            const int64_t askedAt = std::chrono::duration_cast<std::chrono::milliseconds>(secondAsked - made).count();
            /* when the answer left the device (a busy host's device may
             * send it later than planned) */
            const int64_t due = (int64_t)(seen[1].back() + row.secondMS);
            const int64_t left = answerLeft(side[1], due);
            const int64_t took = (left >= 0 ? left : due) - askedAt;
            if (took <= (int64_t)kAnsweredInTimeMS && c[1].e != planned(side[1]))
                out += " second request answered by the device after " + std::to_string(took) +
                       " ms, told " + std::to_string((int)c[1].e) + ";";
        }
        return out;
    }
};

struct ServedAnswers : ::testing::TestWithParam<Kind> {
    testsupport::TempDir dir;
    void SetUp() override
    {
        zsys_handler_set(NULL);
        setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1);
    }
};

/* Two clients (and one alone) of one device through the server; the device
 * answers the first request late, or very late, or refuses it; the second
 * asks the same option or another one.  No call is ever told what was the
 * answer to another request; the second request is answered whenever the
 * device answered it in time and no earlier request may still be answered
 * with its match.  Rows run side by side, each group on its own device. */
TEST_P(ServedAnswers, EachRequestGetsOnlyItsOwnAnswer)
{
    const std::vector<Row> rows = tableRows();
    answerrows::runOnRigs<Rig>(
        rows.size(), kRigs,
        [&](Rig& rig, int r, std::string* err) {
            rig.kind = GetParam();
            return rig.start(dir.path(), 0x5E4E0300u + (uint32_t)r, err);
        },
        [&](Rig& rig, size_t i, uint8_t seed) { return rig.run(rows[i], seed); },
        [](Rig& rig) { rig.stop(); }, [&](size_t i) { return rows[i].name(); });
}

std::string kindName(const ::testing::TestParamInfo<Kind>& i)
{
    const char* const names[] = {"setUEI32", "getUEI32", "setUEIBytes", "getUEIBytes",
                                 "storeSlotOpen"};
    return names[(int)i.param];
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServedAnswers,
                         ::testing::Values(Kind::Set32, Kind::Get32, Kind::SetBytes, Kind::GetBytes,
                                           Kind::SlotOpen),
                         kindName);

#if defined(TESSAL_SIM_USB)
/* The server's device link drops chunks of a byte array's answer while the
 * server is held back (its full queue): 1024 of them, a multiple of 128, so
 * the chunks after the gap carry the sequence numbers the client expects.
 * The client's get fails; it is never handed the array with bytes missing. */
TEST_F(ServedReplies, ByteArrayWhoseChunksTheServersQueueDroppedFails)
{
    Module* m = client();
    ASSERT_NE(m, nullptr);
    const uint32_t dropped = 1024;
    std::vector<uint8_t> big((aPACKETFIFO_CAPACITY + dropped) * 24);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)(i * 7 + 3);
    store->putBytes(kAddr, kCmd, kOptBytes, kIdx, big);
    linktest::HeldAwait& held = linktest::HeldAwait::arm(m->getLink()->getLinkHandle(), dropped, true);
    EntityClass e;
    e.init(m, kCmd, kIdx);
    std::vector<uint8_t> back(big.size());
    uint32_t got = 0;
    const aErr err = e.getUEIBytes(kOptBytes, back.data(), (uint32_t)back.size(), &got);
    EXPECT_FALSE(held.armed.load()) << "the server was not held back";
    EXPECT_NE(err, aErrNone) << got << " bytes";
    /* and the next get has its own answer */
    store->putBytes(kAddr, kCmd, kOptBytes, kIdx, bytes[2]);
    ASSERT_TRUE(settled(m));
    std::vector<uint8_t> next(64);
    ASSERT_EQ(e.getUEIBytes(kOptBytes, next.data(), (uint32_t)next.size(), &got), aErrNone);
    ASSERT_EQ(got, bytes[2].size());
    EXPECT_TRUE(std::equal(bytes[2].begin(), bytes[2].end(), next.begin()));
}
#endif

}  // namespace
