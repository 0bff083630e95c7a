/*
 * One link, two users: two Modules of this process over one TCP/IP link
 * (the managed link table gives them one), two over one simulated USB link,
 * two threads of one Module, and a Module of a device that this process
 * also serves through its local link server (the server's device link is
 * the direct Module's link).  The device answers the first request late
 * (1900, 800 or 500 ms), the second one after its own delay (gets and sets
 * of a number, gets of a byte array in two chunks, store-slot sizes; each
 * taken or refused); the second user asks the same option (or store slot)
 * while the first request is
 * still awaited, or after it went unanswered while its answer may still
 * come, or another option.  No call is ever told the answer to the other
 * request: it returns the device's answer to its own, or times out.  A
 * request whose answer could be taken for the other's reaches the device
 * only once that answer has left it; one of another option is not held.
 */
#include <gtest/gtest.h>

#include "AnswerRows.h"
#include "ApiTestUtil.h"
#include "StoreSlotSim.h"
#include "TestSupport.h"

#include <czmq.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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
using devsim::StoreSlotSim;
using devsim::UeiStore;
using devsim::ValueKind;
using linktest::eventually;

using answerrows::pattern;
using answerrows::Side;

namespace {

constexpr uint8_t kAddr = 6;
constexpr uint8_t kCmd = 0x12;
constexpr uint8_t kIdx = 2;
constexpr uint8_t kOption = 5;
constexpr uint8_t kOtherOption = 7;
constexpr uint8_t kBytesOption = 6;
constexpr uint8_t kOtherBytesOption = 8;
constexpr uint8_t kStore = 1;
constexpr uint8_t kSlot = 2;
constexpr uint8_t kOtherSlot = 3;
constexpr uint8_t kSizeOp = 2;
constexpr uint8_t kRefusedCode = 29; /* the device's "invalid option" */
/* A device answers a request within this time of getting it, or never. */
constexpr uint32_t kDeviceAnswerMS = 2000;
/* An answer that left the device this long before its caller gave up had
 * reached it. */
constexpr uint32_t kSureMS = 300;
/* A request nothing holds reaches the device this soon after it was asked
 * (one held by a request whose answer comes 1900 ms late, asked 200 ms
 * after it, would come 1700 ms after it was asked). */
constexpr uint32_t kPromptMS = 1000;
constexpr int kRigs = 6;

using Clock = std::chrono::steady_clock;

enum class Sharer { TcpModules, UsbModules, TcpThreads, ServedAndDirect };
enum class Kind { Get32, Set32, GetBytes, SlotSize };

/* The device answers the first request after `firstMS` and the second
 * after `secondMS`; the second is asked `behindMS` after the first reached
 * the device (200: the first is still awaited; 1200: it went unanswered,
 * or was answered).  `servedFirst`: with a served and a direct user, the
 * served one asks first. */
struct Row {
    uint32_t firstMS;
    uint32_t secondMS;
    int behindMS;
    bool sameMatch;
    bool refused[2];
    bool servedFirst;

    std::string name(bool servedAndDirect) const
    {
        return "answers after " + std::to_string(firstMS) + " and " + std::to_string(secondMS) +
               " ms, second asked " + std::to_string(behindMS) + " ms behind, " +
               (sameMatch ? "same option, " : "another option, ") + (refused[0] ? "refused" : "taken") +
               " then " + (refused[1] ? "refused" : "taken") +
               (servedAndDirect ? (servedFirst ? ", served user first" : ", direct user first") : "");
    }
};

std::vector<Row> tableRows()
{
    const uint32_t answers[][2] = {{1900, 800}, {1900, 500}, {800, 500}};
    std::vector<Row> rows;
    int k = 0;
    for (auto& a : answers)
        for (int behind : {200, 1200}) {
            const int refusal = k++ % 4;
            for (bool same : {true, false})
                rows.push_back(Row{a[0], a[1], behind, same, {(refusal & 1) != 0, (refusal & 2) != 0},
                                   (k % 2) == 0});
        }
    return rows;
}

struct Call {
    aErr e = aErrUnknown;
    uint32_t value = 0;
    std::vector<uint8_t> bytes;
    Clock::time_point returned;
};


/* A slot holding this many bytes stands for the seed. */
size_t sizeOf(uint8_t seed)
{
    return 10 + seed % 150;
}

/* A device and its two users. */
struct Rig {
    Sharer sharer;
    Kind kind;
    Config cfg;
    std::unique_ptr<Device> dev;
    std::unique_ptr<UeiStore> store;
    std::unique_ptr<StoreSlotSim> slots;
    Clock::time_point made; /* the device's clock started before this */
    std::unique_ptr<Module> mod[2];
    EntityClass entity[2];
    uint8_t marker = 0;

    /* `ip`: the device's TCP address; `serial`: its serial number. */
    bool start(const std::string& usbDir, const std::string& ip, uint32_t serial, std::string* err)
    {
        cfg.serialNumber = serial;
        cfg.model = 17;
        dev.reset(new Device(cfg));
        made = Clock::now();
        store.reset(new UeiStore(*dev));
        slots.reset(new StoreSlotSim(*dev));
        store->define(kCmd, kOption, ValueKind::U32);
        store->define(kCmd, kOtherOption, ValueKind::U32);
        store->define(kCmd, kBytesOption, ValueKind::Bytes);
        store->define(kCmd, kOtherBytesOption, ValueKind::Bytes);
        const bool tcp = sharer == Sharer::TcpModules || sharer == Sharer::TcpThreads;
        if (tcp ? !dev->listenTcp(ip, 0, err) : !dev->attachUsb(usbDir, err))
            return false;
        const int users = sharer == Sharer::TcpThreads ? 1 : 2;
        for (int i = 0; i < users; i++) {
            if (i > 0) /* identification queries less than 50 ms apart go unanswered */
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            mod[i] = std::make_unique<Module>(tcp ? kAddr : 0, (uint8_t)0);
            /* the second user of ServedAndDirect keeps the default
             * configuration: its device is served by a link server on the
             * first user's link */
            if (!(sharer == Sharer::ServedAndDirect && i == 1))
                mod[i]->setConfig(apitest::offlineConfig());
            aErr e = tcp ? mod[i]->connectFromSpec(apitest::tcpSpec(*dev))
                         : mod[i]->connect(linkTypeUSB, serial);
            if (e != aErrNone) {
                *err = "user " + std::to_string(i) + ": " + std::to_string((int)e);
                return false;
            }
        }
        for (int i = 0; i < 2; i++)
            entity[i].init(module(i), kCmd, kIdx);
        /* two Modules: two Links over one managed link */
        const bool shared = sharer == Sharer::TcpModules || sharer == Sharer::UsbModules;
        if (shared && (mod[0]->getLink() == mod[1]->getLink() ||
                       mod[0]->getLink()->getLinkHandle() != mod[1]->getLink()->getLinkHandle())) {
            *err = "the two Modules are not two Links of one link";
            return false;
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

    Module* module(int user) const { return mod[user] ? mod[user].get() : mod[0].get(); }
    /* Whether the user talks to the device over its own link (not through a
     * link server). */
    bool direct(int user) const { return sharer != Sharer::ServedAndDirect || user == 0; }

    std::vector<uint8_t> requestPrefix(const Side& s) const
    {
        switch (kind) {
        case Kind::Set32:
            return {kCmd, (uint8_t)(s.option | 0x80), kIdx | 0x20, s.seed};
        case Kind::Get32:
        case Kind::GetBytes:
            return {kCmd, (uint8_t)(s.option | 0x40)};
        case Kind::SlotSize:
            break;
        }
        return {StoreSlotSim::kStoreCommand, kSizeOp, kStore, s.option};
    }

    void refuse(const Side& s)
    {
        const uint8_t replyOption = kind == Kind::Set32 ? (uint8_t)(s.option | 0xC0) : s.option;
        store->overrideReply(kAddr, requestPrefix(s),
                             {Packet(kAddr, {kCmd, replyOption, kIdx | 0x80, kRefusedCode})}, 1);
    }

    /* The device's value for this side. */
    void value(const Side& s)
    {
        if (kind == Kind::GetBytes)
            store->putBytes(kAddr, kCmd, s.option, kIdx, pattern(s.seed));
        else if (kind == Kind::SlotSize)
            slots->defineSlot(kAddr, kStore, s.option, 200, std::vector<uint8_t>(sizeOf(s.seed), s.seed));
        else
            store->put(kAddr, kCmd, s.option, kIdx, 0, kind == Kind::Get32 ? answerrows::numberOf(s.seed) : 0,
                       ValueKind::U32);
    }

    std::vector<uint64_t> arrivals(const std::vector<uint8_t>& prefix) const
    {
        return answerrows::arrivals(*dev, prefix);
    }

    /* When the answer to this side's request left the device (-1: it did
     * not): the device answers it `delay` ms after it `arrived`, or later. */
    int64_t answerLeft(const Side& s, int64_t arrived, uint32_t delay) const
    {
        for (auto& r : dev->records()) {
            const auto& d = r.packet.data;
            if (r.direction != Direction::ToHost || r.raw || (int64_t)r.ms < arrived + (int64_t)delay ||
                d.size() < 3)
                continue;
            const bool mine = kind == Kind::SlotSize
                                  ? d.size() >= 4 && d[0] == StoreSlotSim::kStoreCommand &&
                                        (d[1] & 0x7F) == kSizeOp && d[2] == kStore && d[3] == s.option
                                  : d[0] == kCmd && (d[2] & 0x1F) == kIdx &&
                                        d[1] == (kind == Kind::Set32 ? (uint8_t)(s.option | 0xC0) : s.option);
            /* a byte array's last chunk */
            if (mine && (kind != Kind::GetBytes || (d[2] & 0x80) || (d.back() & 0x80) == 0))
                return (int64_t)r.ms;
        }
        return -1;
    }

    int64_t deviceNow(Clock::time_point t) const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - made).count();
    }

    Call call(int user, const Side& s)
    {
        Call c;
        switch (kind) {
        case Kind::Get32:
            c.value = 0xABABABAB;
            c.e = entity[user].getUEI32(s.option, &c.value);
            break;
        case Kind::Set32:
            c.e = entity[user].setUEI32(s.option, answerrows::numberOf(s.seed));
            break;
        case Kind::GetBytes: {
            std::vector<uint8_t> buf(64, 0xEE);
            uint32_t got = 99;
            c.e = entity[user].getUEIBytes(s.option, buf.data(), (uint32_t)buf.size(), &got);
            c.bytes.assign(buf.begin(), buf.begin() + std::min<uint32_t>(got, 64));
            break;
        }
        case Kind::SlotSize:
            c.value = 0xABABABAB;
            c.e = module(user)->getLink()->storeSlotSize(kAddr, kStore, s.option, &c.value);
            break;
        }
        c.returned = Clock::now();
        return c;
    }

    /* Whether the call was told the device's answer to its own request (a
     * time-out always is). */
    bool right(const Side& s, const Call& c, bool reached) const
    {
        if (c.e == aErrTimeout)
            return true;
        if (kind == Kind::Set32) {
            if (c.e == aErrNone || c.e == aErrInvalidOption)
                return reached && s.refused == (c.e == aErrInvalidOption);
            return false;
        }
        if (c.e == aErrNone && kind == Kind::GetBytes)
            return !s.refused && c.bytes == pattern(s.seed);
        if (c.e == aErrNone) {
            const uint32_t want = kind == Kind::Get32 ? answerrows::numberOf(s.seed) : (uint32_t)sizeOf(s.seed);
            return !s.refused && c.value == want;
        }
        return c.e == aErrInvalidOption && s.refused;
    }

    aErr planned(const Side& s) const { return s.refused ? aErrInvalidOption : aErrNone; }

    /* Every delayed answer has left the device and reached its users; ""
     * when so, else what did not.  A probe's echo proves it; on a busy host
     * a probe may time out, and a later one (held until the earlier one's
     * echo came or could no longer come) is sent. */
    std::string settle()
    {
        if (!eventually([&] { return dev->pendingReplies() == 0; }, 7000))
            return "the device kept delayed answers";
        for (int i = 0; i < 2; i++) {
            if (!mod[i])
                continue;
            aErr e = aErrUnknown;
            for (int tries = 0; tries < 5 && e != aErrNone; tries++) {
                const uint8_t probe[2] = {0xE2, ++marker};
                e = mod[i]->debug(probe, sizeof probe);
            }
            if (e != aErrNone)
                return "user " + std::to_string(i) + "'s probe returned " + std::to_string((int)e);
        }
        return "";
    }

    std::string run(const Row& row, uint8_t seed)
    {
        const uint8_t first = kind == Kind::SlotSize   ? kSlot
                              : kind == Kind::GetBytes ? kBytesOption
                                                       : kOption;
        const uint8_t other = kind == Kind::SlotSize   ? kOtherSlot
                              : kind == Kind::GetBytes ? kOtherBytesOption
                                                       : kOtherOption;
        const Side side[2] = {{first, seed, row.refused[0]},
                              {row.sameMatch ? first : other, (uint8_t)(seed + 1), row.refused[1]}};
        /* who asks first, who second */
        const int user[2] = {sharer == Sharer::ServedAndDirect && row.servedFirst ? 1 : 0,
                             sharer == Sharer::ServedAndDirect && row.servedFirst ? 0 : 1};
        const std::string unsettled = settle();
        if (!unsettled.empty())
            return "the device or its users did not settle: " + unsettled;
        store->clearErrors();
        store->clearOverrides();
        slots->clearFaults();
        dev->clearReplyDelays();
        value(side[0]);
        if (!row.sameMatch)
            value(side[1]);
        const bool sharedPrefix = requestPrefix(side[0]) == requestPrefix(side[1]);
        if (kind == Kind::SlotSize) {
            const int times = (row.refused[0] ? 1 : 0) + (row.refused[1] ? 1 : 0);
            if (times > 0)
                slots->setFault(StoreSlotSim::Step::Size, StoreSlotSim::Fault::ErrorReply, kRefusedCode,
                                times, row.refused[0] ? 0 : 1);
        } else {
            for (int i = 0; i < 2; i++)
                if (side[i].refused && (i == 0 || !sharedPrefix))
                    refuse(side[i]);
        }
        dev->clearRecords();
        dev->delayReplies(kAddr, requestPrefix(side[0]), row.firstMS, 0, 1);
        dev->delayReplies(kAddr, requestPrefix(side[1]), row.secondMS, 0, 1);

        const auto firstPrefix = requestPrefix(side[0]);
        auto fa = std::async(std::launch::async, [&] { return call(user[0], side[0]); });
        if (!eventually([&] { return !arrivals(firstPrefix).empty(); }, 3000)) {
            fa.get();
            return "the first request never reached the device";
        }
        /* the second request of one option: its value and refusal once the
         * device has the first */
        if (row.sameMatch) {
            value(side[1]);
            if (kind != Kind::SlotSize && side[1].refused)
                refuse(side[1]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(row.behindMS));
        const Clock::time_point asked = Clock::now();
        Call c[2];
        c[1] = call(user[1], side[1]);
        c[0] = fa.get();
        if (!eventually([&] { return dev->pendingReplies() == 0; }, 7000))
            return "the device never answered";

        const std::vector<uint64_t> seen[2] = {arrivals(firstPrefix), arrivals(requestPrefix(side[1]))};
        const bool reached[2] = {!seen[0].empty(), seen[1].size() > (sharedPrefix ? 1u : 0u)};
        std::string out;
        for (int i = 0; i < 2; i++)
            if (!right(side[i], c[i], reached[i]))
                out += std::string(i == 0 ? " first" : " second") + " request told " +
                       std::to_string((int)c[i].e) + " (" + std::to_string(c[i].value) +
                       "), not the device's answer to it;";
        if (!reached[1])
            return out;
        const int64_t arrived[2] = {(int64_t)seen[0].front(), (int64_t)seen[1].back()};
        const int64_t secondAt = arrived[1];
        const int64_t left[2] = {answerLeft(side[0], arrived[0], row.firstMS),
                                 answerLeft(side[1], arrived[1], row.secondMS)};
        const int64_t firstAnswerAt =
            std::min(left[0] >= 0 ? left[0] : arrived[0] + (int64_t)row.firstMS,
                     arrived[0] + (int64_t)kDeviceAnswerMS);
        if (row.sameMatch && secondAt < firstAnswerAt - 5)
            out += " the second request reached the device " + std::to_string(firstAnswerAt - secondAt) +
                   " ms before the first one's answer left it;";
        const int64_t askedAt = deviceNow(asked);
        if (!row.sameMatch && row.firstMS > kDeviceAnswerMS / 2 && row.behindMS < 1000 &&
            secondAt - askedAt > (int64_t)kPromptMS)
            out += " the second request (another option) reached the device " +
                   std::to_string(secondAt - askedAt) + " ms after it was asked;";
        /* an answer that came in time is taken */
        for (int i = 0; i < 2; i++)
            if (left[i] >= 0 && left[i] + (int64_t)kSureMS <= deviceNow(c[i].returned) &&
                c[i].e != planned(side[i]))
                out += std::string(i == 0 ? " first" : " second") + " request's answer left the device " +
                       std::to_string(deviceNow(c[i].returned) - left[i]) + " ms before its call returned " +
                       std::to_string((int)c[i].e) + ";";
        return out;
    }
};

struct Param {
    Sharer sharer;
    Kind kind;
};

struct SharedLinkAnswers : ::testing::TestWithParam<Param> {
    testsupport::TempDir dir;
    void SetUp() override
    {
        zsys_handler_set(NULL);
        setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1);
    }
};

/* Rows run side by side, each group on its own device. */
TEST_P(SharedLinkAnswers, EachCallGetsOnlyItsOwnAnswer)
{
    const Param param = GetParam();
    const std::vector<Row> rows = tableRows();
    const int group = (int)param.sharer * 4 + (int)param.kind;
    answerrows::runOnRigs<Rig>(
        rows.size(), kRigs,
        [&](Rig& rig, int r, std::string* err) {
            rig.sharer = param.sharer;
            rig.kind = param.kind;
            const std::string ip = "127.0.32." + std::to_string(1 + group * kRigs + r);
            const uint32_t serial =
                0x32000000u | ((uint32_t)getpid() & 0xFFFF) << 8 | (uint32_t)(group * kRigs + r);
            return rig.start(dir.path(), ip, serial, err);
        },
        [&](Rig& rig, size_t i, uint8_t seed) { return rig.run(rows[i], seed); },
        [](Rig& rig) { rig.stop(); },
        [&](size_t i) { return rows[i].name(param.sharer == Sharer::ServedAndDirect); });
}

/* While one user's get is out, another user of the link (another Module of
 * it, or another thread of the same Module) waits for a value the device
 * sends by itself on that option (a receive with no request of its own),
 * or drains that option's queued packets.  The get's sender reads its
 * answer only 600 ms after it sent it (a busy host held it), when the
 * answer has long been queued: the other user neither takes nor drops it.
 * The get returns its own answer; the other's wait times out. */
TEST(SharedLinkReaders, AnswerReachesOnlyTheThreadThatSentItsRequest)
{
    zsys_handler_set(NULL);
    int n = 0;
    for (Sharer sharer : {Sharer::TcpModules, Sharer::TcpThreads})
        for (bool drain : {false, true}) {
            SCOPED_TRACE(std::string(sharer == Sharer::TcpModules ? "two Modules" : "two threads") +
                         (drain ? ", the other drains" : ", the other awaits a value"));
            Rig rig;
            rig.sharer = sharer;
            rig.kind = Kind::Get32;
            std::string err;
            const std::string ip = "127.0.32." + std::to_string(150 + n++);
            ASSERT_TRUE(rig.start("", ip, 0x32AA0000u | (uint32_t)n, &err)) << err;
            const uint32_t value = answerrows::numberOf(0x5A);
            rig.store->put(kAddr, kCmd, kOption, kIdx, 0, value, ValueKind::U32);
            const std::vector<uint8_t> prefix = {kCmd, (uint8_t)(kOption | 0x40)};
            rig.dev->delayReplies(kAddr, prefix, 200, 0, 1);
            auto reply = [](uei* u) {
                *u = uei{};
                u->module = kAddr;
                u->command = kCmd;
                u->option = kOption;
                u->specifier = kIdx;
            };
            auto got = std::async(std::launch::async, [&] {
                Link* link = rig.module(0)->getLink();
                uei q;
                q = uei{};
                q.module = kAddr;
                q.command = kCmd;
                q.option = (uint8_t)(kOption | ueiOptionGet);
                q.specifier = (uint8_t)(kIdx | ueiSpecifierRequest);
                q.type = ueiTypeVoid;
                uei u;
                reply(&u);
                aErr e = link->sendUEI(q);
                if (e == aErrNone) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(600));
                    e = link->receiveUEI(kAddr, kCmd, kOption, kIdx, &u);
                }
                return std::make_pair(e, (uint32_t)u.value.intVal);
            });
            ASSERT_TRUE(eventually([&] { return !rig.arrivals(prefix).empty(); }, 3000));
            if (drain) {
                /* until its sender has surely read it */
                const auto until = Clock::now() + std::chrono::milliseconds(700);
                while (Clock::now() < until) {
                    EXPECT_EQ(rig.entity[1].drainUEI(kOption), aErrNone);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            } else {
                uei u;
                reply(&u);
                EXPECT_EQ(rig.module(1)->getLink()->receiveUEI(kAddr, kCmd, kOption, kIdx, &u), aErrTimeout)
                    << "took the answer to the other user's get (" << u.value.intVal << ")";
            }
            const auto mine = got.get();
            EXPECT_EQ(mine.first, aErrNone);
            EXPECT_EQ(mine.second, value);
            rig.stop();
        }
}

std::string paramName(const ::testing::TestParamInfo<Param>& i)
{
    const char* const sharers[] = {"TwoModulesTcp", "TwoModulesUsb", "TwoThreadsOneModule",
                                   "ServedAndDirect"};
    const char* const kinds[] = {"getUEI32", "setUEI32", "getUEIBytes", "storeSlotSize"};
    return std::string(sharers[(int)i.param.sharer]) + "_" + kinds[(int)i.param.kind];
}

std::vector<Param> params()
{
    std::vector<Param> out;
    for (Sharer s : {Sharer::TcpModules, Sharer::UsbModules, Sharer::TcpThreads, Sharer::ServedAndDirect})
        for (Kind k : {Kind::Get32, Kind::Set32, Kind::GetBytes, Kind::SlotSize})
            out.push_back({s, k});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Users, SharedLinkAnswers, ::testing::ValuesIn(params()), paramName);

}  // namespace
