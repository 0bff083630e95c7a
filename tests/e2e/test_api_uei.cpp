/*
 * UEI requests against the device simulator: every SystemClass accessor
 * (request bytes, values, set-then-get, errors), the typed EntityClass
 * forms, byte arrays, and replies that are wrong in every way the link can
 * see.
 */
#include <gtest/gtest.h>

#include "aLink.h"

#include <atomic>
#include <map>
#include <numeric>

#include "ApiTestUtil.h"

using namespace Quenlor::Tessal;
using namespace apitest;
using linktest::eventually;
using devsim::Packet;
using devsim::UeiStore;
using devsim::ValueKind;

namespace {

/* The system entity's options by accessor name, written out independently
 * of the class's own table. */
const std::map<std::string, int> kSystemOptions = {
    {"getModule", 1}, {"getRouter", 2}, {"setRouter", 2}, {"getHBInterval", 3},
    {"setHBInterval", 3}, {"getLED", 4}, {"setLED", 4}, {"getBootSlot", 6}, {"setBootSlot", 6},
    {"getVersion", 7}, {"getModel", 8}, {"getSerialNumber", 9}, {"save", 10}, {"reset", 11},
    {"getInputVoltage", 12}, {"getModuleHardwareOffset", 13}, {"getModuleBaseAddress", 14},
    {"getModuleSoftwareOffset", 15}, {"setModuleSoftwareOffset", 15},
    {"getRouterAddressSetting", 16}, {"routeToMe", 20}, {"getInputCurrent", 21},
    {"getUptime", 22}, {"getMaximumTemperature", 23}, {"logEvents", 24},
    {"getUnregulatedVoltage", 25}, {"getUnregulatedCurrent", 26}, {"getTemperature", 27},
    {"getMinimumTemperature", 28}, {"getInputPowerSource", 29}, {"getInputPowerBehavior", 30},
    {"setInputPowerBehavior", 30}, {"getInputPowerBehaviorConfig", 31},
    {"setInputPowerBehaviorConfig", 31}, {"getName", 32}, {"setName", 32}, {"getPowerLimit", 33},
    {"getPowerLimitMax", 34}, {"setPowerLimitMax", 34}, {"getPowerLimitState", 35},
    {"resetEntityToFactoryDefaults", 36}, {"resetDeviceToFactoryDefaults", 37},
    {"getLinkInterface", 38}, {"setLinkInterface", 38}, {"getHardwareVersion", 40},
    {"getErrors", 41}, {"getLEDMaxBrightness", 42}, {"setLEDMaxBrightness", 42}, {"getBuild", 43},
    {"getProtocolFeatures", 45}};

enum class K { Get8, Get32, GetI32, Set8, Set32, Call, Bytes };

struct Row {
    std::string name;
    K kind;
    std::function<aErr(SystemClass&, uint32_t*)> get;  /* value out, widened */
    std::function<aErr(SystemClass&)> getNull;
    std::function<aErr(SystemClass&, uint32_t)> set;
};

#define ROW_GET8(n) {#n, K::Get8, [](SystemClass& s, uint32_t* o) { uint8_t v = 0xEE; aErr e = s.n(&v); *o = v; return e; }, [](SystemClass& s) { return s.n(nullptr); }, nullptr},
#define ROW_GET32(n) {#n, K::Get32, [](SystemClass& s, uint32_t* o) { uint32_t v = 0xEEEEEEEE; aErr e = s.n(&v); *o = v; return e; }, [](SystemClass& s) { return s.n(nullptr); }, nullptr},
#define ROW_GETI32(n) {#n, K::GetI32, [](SystemClass& s, uint32_t* o) { int32_t v = -0x11111112; aErr e = s.n(&v); *o = (uint32_t)v; return e; }, [](SystemClass& s) { return s.n(nullptr); }, nullptr},
#define ROW_SET8(n) {#n, K::Set8, nullptr, nullptr, [](SystemClass& s, uint32_t v) { return s.n((uint8_t)v); }},
#define ROW_SET32(n) {#n, K::Set32, nullptr, nullptr, [](SystemClass& s, uint32_t v) { return s.n(v); }},
#define ROW_CALL(n) {#n, K::Call, nullptr, nullptr, [](SystemClass& s, uint32_t) { return s.n(); }},
#define ROW_BYTES(n) {#n, K::Bytes, nullptr, nullptr, nullptr},
#define ROW_GETBYTES ROW_BYTES
#define ROW_SETBYTES ROW_BYTES
#define ROW_GETLIST ROW_BYTES
#define ROW_SETLIST ROW_BYTES
#define ROW(kind, name, option) ROW_##kind(name)

std::vector<Row> systemRows()
{
    return {aSYSTEM_ACCESSORS(ROW)};
}

struct ApiUei : ::testing::Test {
    std::unique_ptr<SimDevice> sim;
    std::unique_ptr<Module> module;
    SystemClass sys;

    void start(const char* ip)
    {
        sim = std::make_unique<SimDevice>(ip);
        module = std::make_unique<Module>(6, 0);
        module->setConfig(offlineConfig());
        ASSERT_EQ(module->connectFromSpec(sim->spec()), aErrNone);
        sys.init(module.get(), 0);
        sim->dev->clearRecords();
    }
    std::vector<Packet> sent() { return requests(*sim->dev); }
    void TearDown() override
    {
        module.reset();
        sim.reset();
    }
};

TEST_F(ApiUei, EverySystemAccessorSweep)
{
    start("127.0.9.20");
    auto rows = systemRows();
    ASSERT_EQ(rows.size(), kSystemOptions.size());
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(kSystemOptions.count(r.name), 1u);
        const uint8_t opt = (uint8_t)kSystemOptions.at(r.name);
        sim->dev->clearRecords();
        switch (r.kind) {
        case K::Get8:
        case K::Get32:
        case K::GetI32: {
            uint32_t want = 0, got = 0;
            ASSERT_TRUE(sim->store->get(6, 3, opt, 0, 0, &want));
            ASSERT_EQ(r.get(sys, &got), aErrNone);
            EXPECT_EQ(got, want);
            ASSERT_TRUE(sim->dev->waitForReceived(1, 1000));
            EXPECT_EQ(sent(), std::vector<Packet>({Packet(6, {3, (uint8_t)(opt | 0x40), 0x20})}));
            /* Null out-pointer: refused, nothing sent. */
            sim->dev->clearRecords();
            EXPECT_EQ(r.getNull(sys), aErrParam);
            /* Error replies carry the device's code; the value stays. */
            sim->store->setError(6, 3, opt, 29);
            got = 0x77;
            EXPECT_EQ(r.get(sys, &got), aErrInvalidOption);
            EXPECT_NE(got, want == 0x77 ? 0u : want);
            sim->store->clearErrors();
            EXPECT_EQ(sent().size(), 1u);  /* only the failed get */
            break;
        }
        case K::Set8:
        case K::Set32: {
            const int n = r.kind == K::Set8 ? 1 : 4;
            const uint32_t v = n == 1 ? 0x5A : 0x12345678;
            ASSERT_EQ(r.set(sys, v), aErrNone);
            std::vector<uint8_t> req{3, (uint8_t)(opt | 0x80), 0x20};
            auto bytes = bigEndianBytes(v, n);
            req.insert(req.end(), bytes.begin(), bytes.end());
            EXPECT_EQ(sent(), std::vector<Packet>({Packet(6, req)}));
            uint32_t stored = 0;
            ASSERT_TRUE(sim->store->get(6, 3, opt, 0, 0, &stored));
            EXPECT_EQ(stored, v);
            sim->store->setError(6, 3, opt, 7);
            EXPECT_EQ(r.set(sys, v), aErrMode);
            sim->store->clearErrors();
            break;
        }
        case K::Call:
            ASSERT_EQ(r.set(sys, 0), aErrNone);
            EXPECT_EQ(sent(), std::vector<Packet>({Packet(6, {3, (uint8_t)(opt | 0x80), 0x20})}));
            EXPECT_EQ(sim->store->calls(6, 3, opt), 1);
            break;
        case K::Bytes:
            break;  /* byte arrays and lists: own tests */
        }
    }
}

TEST_F(ApiUei, UnknownValueTypeIsRefusedBeforeSending)
{
    start("127.0.11.32");
    Link* link = module->getLink();
    ASSERT_NE(link, nullptr);
    struct Case {
        uint32_t type;
        bool withSubindex;
    } cases[] = {{3, false}, {6, false}, {0xFF, false}, {3, true}, {ueiTypeBytes, true}, {0xFFFFFFFF, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.withSubindex ? " with subindex" : ""));
        uei u;
        u.module = 6;
        u.command = 0x12;
        u.option = 4;
        u.type = c.type;
        EXPECT_EQ(c.withSubindex ? link->sendUEI(u, 2) : link->sendUEI(u), aErrParam);
    }
    /* A known type still goes out, and is the only packet the device saw. */
    uei v;
    v.module = 6;
    v.command = 0x12;
    v.option = 4;
    v.type = ueiTypeByte;
    v.value.byteVal = 7;
    ASSERT_EQ(link->sendUEI(v), aErrNone);
    ASSERT_TRUE(eventually([&] { return !sent().empty(); }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sent(), std::vector<Packet>({Packet(6, {0x12, 4, 0, 7})}));
}

TEST_F(ApiUei, SetThenGetRoundTrips)
{
    start("127.0.9.21");
    struct Case {
        std::function<aErr()> set;
        std::function<aErr(uint32_t*)> get;
        uint32_t value;
    } cases[] = {
        {[&] { return sys.setLED(3); }, [&](uint32_t* o) { uint8_t v; aErr e = sys.getLED(&v); *o = v; return e; }, 3},
        {[&] { return sys.setRouter(0x20); }, [&](uint32_t* o) { uint8_t v; aErr e = sys.getRouter(&v); *o = v; return e; }, 0x20},
        {[&] { return sys.setPowerLimitMax(0xCAFEF00D); }, [&](uint32_t* o) { return sys.getPowerLimitMax(o); }, 0xCAFEF00D},
        {[&] { return sys.setLEDMaxBrightness(0xFF); }, [&](uint32_t* o) { uint8_t v; aErr e = sys.getLEDMaxBrightness(&v); *o = v; return e; }, 0xFF},
        {[&] { return sys.setInputPowerBehavior(0); }, [&](uint32_t* o) { uint8_t v; aErr e = sys.getInputPowerBehavior(&v); *o = v; return e; }, 0},
    };
    for (auto& c : cases) {
        ASSERT_EQ(c.set(), aErrNone);
        uint32_t got = 0xDEAD;
        ASSERT_EQ(c.get(&got), aErrNone);
        EXPECT_EQ(got, c.value);
    }
    int32_t t = 0;
    ASSERT_EQ(sys.getMinimumTemperature(&t), aErrNone);
    EXPECT_EQ(t, -5000);

    /* Identifier words: four uint32 at subindex 0 to 3. */
    for (uint8_t s = 0; s < 4; s++) {
        uint32_t w = 0;
        sim->dev->clearRecords();
        ASSERT_EQ(sys.getUEI32(systemIdentifierOption, s, &w), aErrNone);
        EXPECT_EQ(w, 0x10203040u + s);
        EXPECT_EQ(sent(), std::vector<Packet>({Packet(6, {3, 39 | 0x40, 0x20, s})}));
    }
}

TEST_F(ApiUei, TypedFormsWithSubindexAndParameterChecks)
{
    start("127.0.9.22");
    sim->store->define(0x12, 4, ValueKind::U16, true);
    EntityClass e;
    e.init(module.get(), 0x12, 1);
    ASSERT_EQ(e.setUEI16(4, 2, 0xBEEF), aErrNone);
    uint16_t v = 0;
    ASSERT_EQ(e.getUEI16(4, 2, &v), aErrNone);
    EXPECT_EQ(v, 0xBEEF);
    EXPECT_EQ(sent(), std::vector<Packet>({Packet(6, {0x12, 0x84, 0x21, 2, 0xBE, 0xEF}),
                                           Packet(6, {0x12, 0x44, 0x21, 2})}));
    uint32_t stored = 0;
    EXPECT_TRUE(sim->store->get(6, 0x12, 4, 1, 2, &stored));
    EXPECT_EQ(stored, 0xBEEFu);

    /* Plain typed sets and gets of new options (kind from the length). */
    ASSERT_EQ(e.setUEI8(5, 0x81), aErrNone);
    ASSERT_EQ(e.setUEI32(6, 0xA0B0C0D0), aErrNone);
    ASSERT_EQ(e.setUEI16(7, 0x1234), aErrNone);
    uint8_t b = 0;
    uint32_t w = 0;
    ASSERT_EQ(e.getUEI8(5, &b), aErrNone);
    ASSERT_EQ(e.getUEI32(6, &w), aErrNone);
    ASSERT_EQ(e.getUEI16(7, &v), aErrNone);
    EXPECT_EQ(b, 0x81);
    EXPECT_EQ(w, 0xA0B0C0D0u);
    EXPECT_EQ(v, 0x1234);
    /* A reply wider than the field read gives its low bits. */
    ASSERT_EQ(e.getUEI8(6, &b), aErrNone);
    EXPECT_EQ(b, 0xD0);

    sim->dev->clearRecords();
    EXPECT_EQ(e.getUEI8(64, &b), aErrParam);
    EXPECT_EQ(e.setUEI8(64, 1), aErrParam);
    EXPECT_EQ(e.getUEI32(5, nullptr), aErrParam);
    EXPECT_EQ(e.getUEI16(5, 1, nullptr), aErrParam);
    uint32_t got = 0;
    EXPECT_EQ(e.getUEIBytes(5, nullptr, 4, &got), aErrParam);
    EXPECT_EQ(e.getUEIBytes(5, &b, 0, &got), aErrParam);
    EntityClass far;
    far.init(module.get(), 0x12, 32);
    EXPECT_EQ(far.getUEI8(1, &b), aErrParam);
    EXPECT_EQ(far.callUEI(1), aErrParam);
    EntityClass lone;
    EXPECT_EQ(lone.getUEI8(1, &b), aErrResource);
    EXPECT_EQ(lone.setUEI32(1, 5), aErrResource);
    EXPECT_EQ(lone.getUEIBytes(1, &b, 1, &got), aErrResource);
    EXPECT_EQ(lone.setStreamEnabled(1), aErrResource);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(sent().empty());

    /* Not connected: the link says so. */
    Module off(6, 0);
    SystemClass s2;
    s2.init(&off, 0);
    EXPECT_EQ(s2.getModel(&b), aErrConnection);
    /* Odd module address. */
    Module odd(*module);
    odd.setModuleAddress(7);
    s2.init(&odd, 0);
    EXPECT_EQ(s2.getModel(&b), aErrPacket);

    uint32_t count = 10;
    EXPECT_EQ(e.getUEIBytesCheck(&count, 4), aErrMemory);
    EXPECT_EQ(count, 10u);
    count = 12;
    EXPECT_EQ(e.getUEIBytesCheck(&count, 4), aErrNone);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(e.getUEIBytesCheck(&count, 0), aErrParam);
    EXPECT_EQ(e.getUEIBytesCheck(nullptr, 4), aErrParam);
}

TEST_F(ApiUei, BadRepliesNeverPassAsValues)
{
    start("127.0.9.23");
    const uint8_t get9[] = {3, 0x49, 0x20};
    std::vector<uint8_t> g9(get9, get9 + 3);
    struct Case {
        const char* what;
        std::vector<Packet> replies;
        aErr want;
    } cases[] = {
        {"wrong module", {Packet(8, {3, 9, 0, 1, 2, 3, 4})}, aErrTimeout},
        {"stream bit", {Packet(6, {3, 9, 0x40, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0})}, aErrTimeout},
        {"set-reply option", {Packet(6, {3, 0xC9, 0, 1, 2, 3, 4})}, aErrTimeout},
        {"get-flag option", {Packet(6, {3, 0x49, 0, 1, 2, 3, 4})}, aErrTimeout},
        {"other index", {Packet(6, {3, 9, 1, 1, 2, 3, 4})}, aErrTimeout},
        {"u8 for u32", {Packet(6, {3, 9, 0, 1})}, aErrPacket},
        {"u16 for u32", {Packet(6, {3, 9, 0, 1, 2})}, aErrPacket},
        {"no value", {Packet(6, {3, 9, 0})}, aErrPacket},
        {"length 6", {Packet(6, {3, 9, 0, 1, 2, 3})}, aErrPacket},
        {"length 8", {Packet(6, {3, 9, 0, 1, 2, 3, 4, 5})}, aErrPacket},
        {"error code 0", {Packet(6, {3, 9, 0x80, 0})}, aErrUnknown},
        {"error without code", {Packet(6, {3, 9, 0x80})}, aErrUnknown},
        {"error 29", {Packet(6, {3, 9, 0x80, 29})}, aErrInvalidOption},
        {"silence", {}, aErrTimeout},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim->store->clearOverrides();
        sim->store->overrideReply(6, g9, c.replies, 1);
        uint32_t serial = 0xABABABAB;
        EXPECT_EQ(sys.getSerialNumber(&serial), c.want);
        EXPECT_EQ(serial, 0xABABABABu);
    }
    /* Nothing left over spoils the next get. */
    sim->store->clearOverrides();
    uint32_t serial = 0;
    ASSERT_EQ(sys.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, sim->dev->config().serialNumber);

    /* An error reply to index 5 (0x85) with code 29. */
    SystemClass five;
    five.init(module.get(), 5);
    sim->store->overrideReply(6, {3, 0x48, 0x25}, {Packet(6, {3, 8, 0x85, 29})}, 1);
    uint8_t model = 0x42;
    EXPECT_EQ(five.getModel(&model), aErrInvalidOption);
    EXPECT_EQ(model, 0x42);

    /* A set reply with the plain option does not match a set. */
    sim->store->overrideReply(6, {3, 0x84, 0x20}, {Packet(6, {3, 4, 0})}, 1);
    EXPECT_EQ(sys.setLED(1), aErrTimeout);
    /* A device that restarts before answering reset. */
    sim->store->overrideReply(6, {3, 0x8B, 0x20}, {}, 1);
    EXPECT_EQ(sys.reset(), aErrTimeout);
}

TEST_F(ApiUei, LateReplyIsNotTakenForTheNextRequest)
{
    start("127.0.9.24");
    sim->store->put(6, 3, 22, 0, 0, 100, ValueKind::U32);
    sim->dev->setReplyDelay(1300);
    uint32_t up = 0;
    EXPECT_EQ(sys.getUptime(&up), aErrTimeout);
    /* The late reply (100) is queued by now. */
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sim->dev->setReplyDelay(0);
    sim->store->put(6, 3, 22, 0, 0, 200, ValueKind::U32);
    ASSERT_EQ(sys.getUptime(&up), aErrNone);
    EXPECT_EQ(up, 200u);
}

/* Late replies queued before a request (error replies, acknowledgements and
 * values, in any mix) are all dropped before it is sent: its result is the
 * device's answer to it, whether the device takes it or refuses it. */
TEST_F(ApiUei, LateRepliesNeverAnswerANewRequest)
{
    start("127.0.9.28");
    using Late = UeiStore::Late;
    enum class Op { Set32, Get32, SetBytes, GetBytes, Subscribe };
    enum class Mix { Errors, Answers, Alternating };
    const char* opNames[] = {"setUEI32", "getUEI32", "setUEIBytes", "getUEIBytes", "enableStream"};
    const char* mixNames[] = {"error replies", "answers", "error replies and answers"};
    const uint8_t cmd = 0x12, idx = 2, optNumber = 5, optBytes = 6;
    sim->store->define(cmd, optNumber, ValueKind::U32);
    sim->store->define(cmd, optBytes, ValueKind::Bytes);
    EntityClass e;
    e.init(module.get(), cmd, idx);
    Link* link = module->getLink();
    auto pattern = [](uint8_t seed) {
        std::vector<uint8_t> v(30);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = (uint8_t)(seed + i * 3);
        return v;
    };
    const std::vector<uint8_t> oldBytes = pattern(1), bytes1 = pattern(2), bytes2 = pattern(3),
                               bytes3 = pattern(4);
    const size_t oldChunks = UeiStore::bytesReply(6, cmd, optBytes, idx, oldBytes).size();
    ASSERT_EQ(oldChunks, 2u);
    /* The device answers in order: once its echo is back, every packet it
     * sent before is queued on the host. */
    uint8_t marker = 0;
    auto echoBack = [&] {
        marker++;
        const uint8_t probe[2] = {0xE0, marker};
        const uint8_t echo[3] = {0x17, 0xE0, marker};
        uint8_t length = 3, data[aPACKET_MAX_DATA];
        return link->sendPacket(6, 0x17, 2, probe) == aErrNone &&
               link->receivePacket(6, echo, &length, data) == aErrNone;
    };
    auto anyPacket = [](const aPacket*, void*) -> uint8_t { return 1; };

    auto runRow = [&](Op op, Mix mix, int k, bool refused) {
        /* Each row starts on an empty queue, whatever an earlier row left. */
        ASSERT_TRUE(echoBack());
        aLink_DrainPackets(link->getLinkHandle(), anyPacket, nullptr);
        sim->store->clearErrors();
        sim->store->clearOverrides();
        sim->store->clearLateReplies();
        sim->store->put(6, cmd, optNumber, idx, 0, 0x0D0D0D0D, ValueKind::U32);
        sim->store->putBytes(6, cmd, optBytes, idx, oldBytes);
        std::vector<Late> extra;
        size_t errors = 0;
        for (int i = 0; i < k; i++) {
            bool error = mix == Mix::Errors || (mix == Mix::Alternating && i % 2 == 0);
            extra.push_back(error ? Late::Error : Late::Answer);
            errors += error ? 1 : 0;
        }
        const bool bytes = op == Op::SetBytes || op == Op::GetBytes;
        const uint8_t option = bytes ? optBytes : optNumber;
        const uint8_t wireCmd = op == Op::Subscribe ? 0x5D : cmd;
        sim->store->lateReplies(6, wireCmd, op == Op::Subscribe ? 1 : option, extra, 24, 1);
        sim->dev->clearRecords();

        /* The first request, answered as usual and then k times more. */
        uint32_t value = 0, stored = 0, got = 0;
        std::vector<uint8_t> buf(64);
        switch (op) {
        case Op::Set32:
            ASSERT_EQ(e.setUEI32(option, 0x11111111), aErrNone);
            break;
        case Op::Get32:
            ASSERT_EQ(e.getUEI32(option, &value), aErrNone);
            ASSERT_EQ(value, 0x0D0D0D0Du);
            break;
        case Op::SetBytes:
            ASSERT_EQ(e.setUEIBytes(option, bytes1.data(), (uint32_t)bytes1.size()), aErrNone);
            break;
        case Op::GetBytes:
            ASSERT_EQ(e.getUEIBytes(option, buf.data(), (uint32_t)buf.size(), &got), aErrNone);
            ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + got), oldBytes);
            break;
        case Op::Subscribe:
            ASSERT_EQ(link->enableStream(6, cmd, optNumber, idx, true), aErrNone);
            break;
        }
        ASSERT_TRUE(echoBack());
        size_t answers = 0, errorReplies = 0;
        for (const auto& r : sim->dev->records())
            if (r.direction == devsim::Direction::ToHost && !r.raw && r.packet.data.size() >= 3 &&
                r.packet.data[0] == wireCmd) {
                answers++;
                errorReplies += (r.packet.data[2] & 0x80) ? 1 : 0;
            }
        const size_t answerSize = op == Op::GetBytes ? oldChunks : 1;
        ASSERT_EQ(errorReplies, errors);
        ASSERT_EQ(answers, answerSize * (1 + k - errors) + errors);

        /* The second request: the device takes it, or refuses it with 29. */
        if (refused) {
            if (op == Op::Subscribe)
                sim->store->overrideReply(6, {0x5D, 0x81}, {Packet(6, {0x5D, 0xC1, 0x80, 29})}, 1);
            else
                sim->store->setError(6, cmd, option, 29);
        }
        const aErr want = refused ? aErrInvalidOption : aErrNone;
        switch (op) {
        case Op::Set32:
            EXPECT_EQ(e.setUEI32(option, 0x22222222), want);
            ASSERT_TRUE(sim->store->get(6, cmd, option, idx, 0, &stored));
            EXPECT_EQ(stored, refused ? 0x11111111u : 0x22222222u);
            break;
        case Op::Get32:
            sim->store->put(6, cmd, option, idx, 0, 0x0E0E0E0E, ValueKind::U32);
            value = 0xABABABAB;
            EXPECT_EQ(e.getUEI32(option, &value), want);
            EXPECT_EQ(value, refused ? 0xABABABABu : 0x0E0E0E0Eu);
            break;
        case Op::SetBytes:
            EXPECT_EQ(e.setUEIBytes(option, bytes2.data(), (uint32_t)bytes2.size()), want);
            EXPECT_EQ(sim->store->bytes(6, cmd, option, idx), refused ? bytes1 : bytes2);
            break;
        case Op::GetBytes:
            sim->store->putBytes(6, cmd, option, idx, bytes2);
            got = 99;
            EXPECT_EQ(e.getUEIBytes(option, buf.data(), (uint32_t)buf.size(), &got), want);
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + got),
                      refused ? std::vector<uint8_t>() : bytes2);
            break;
        case Op::Subscribe:
            EXPECT_EQ(link->enableStream(6, cmd, optBytes, idx, true), want);
            EXPECT_EQ(link->filterActiveStreamKeys(6, cmd, optBytes, idx, 0xFF).empty(), refused);
            break;
        }

        /* Nothing is left over for the request after it (such as the error
         * replies a refused write of two chunks gets, one per chunk). */
        sim->store->clearErrors();
        sim->store->clearOverrides();
        ASSERT_TRUE(echoBack());
        switch (op) {
        case Op::Set32:
            EXPECT_EQ(e.setUEI32(option, 0x33333333), aErrNone);
            ASSERT_TRUE(sim->store->get(6, cmd, option, idx, 0, &stored));
            EXPECT_EQ(stored, 0x33333333u);
            break;
        case Op::Get32:
            sim->store->put(6, cmd, option, idx, 0, 0x0F0F0F0F, ValueKind::U32);
            EXPECT_EQ(e.getUEI32(option, &value), aErrNone);
            EXPECT_EQ(value, 0x0F0F0F0Fu);
            break;
        case Op::SetBytes:
            EXPECT_EQ(e.setUEIBytes(option, bytes3.data(), (uint32_t)bytes3.size()), aErrNone);
            EXPECT_EQ(sim->store->bytes(6, cmd, option, idx), bytes3);
            break;
        case Op::GetBytes:
            sim->store->putBytes(6, cmd, option, idx, bytes3);
            EXPECT_EQ(e.getUEIBytes(option, buf.data(), (uint32_t)buf.size(), &got), aErrNone);
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + got), bytes3);
            break;
        case Op::Subscribe:
            EXPECT_EQ(link->enableStream(6, cmd, 7, idx, true), aErrNone);
            EXPECT_EQ(link->enableStream(6, cmd, Link::STREAM_WILDCARD, idx, false), aErrNone);
            EXPECT_TRUE(link->filterActiveStreamKeys(6, cmd, 0xFF, idx, 0xFF).empty());
            break;
        }
    };

    for (Op op : {Op::Set32, Op::Get32, Op::SetBytes, Op::GetBytes, Op::Subscribe})
        for (Mix mix : {Mix::Errors, Mix::Answers, Mix::Alternating})
            for (int k = 1; k <= 5; k++)
                for (bool refused : {false, true}) {
                    SCOPED_TRACE(std::string(opNames[(int)op]) + " after " + std::to_string(k) +
                                 " late " + mixNames[(int)mix] +
                                 (refused ? ", refused" : ", taken"));
                    runRow(op, mix, k, refused);
                }
}

TEST_F(ApiUei, ByteArraysInChunks)
{
    start("127.0.9.25");
    EntityClass e;
    e.init(module.get(), 0x30, 0);
    std::vector<uint8_t> fifty(50);
    std::iota(fifty.begin(), fifty.end(), 1);
    ASSERT_EQ(e.setUEIBytes(9, fifty.data(), 50), aErrNone);
    auto s = sent();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].data.size(), 28u);
    EXPECT_EQ(s[1].data.size(), 28u);
    EXPECT_EQ(s[2].data.size(), 6u);
    EXPECT_EQ(s[0].data.back(), 0x80);
    EXPECT_EQ(s[1].data.back(), 0x81);
    EXPECT_EQ(s[2].data.back(), 0x02);
    EXPECT_EQ(sim->store->bytes(6, 0x30, 9, 0), fifty);

    uint8_t buf[64] = {0};
    uint32_t got = 99;
    ASSERT_EQ(e.getUEIBytes(9, buf, sizeof buf, &got), aErrNone);
    EXPECT_EQ(got, 50u);
    EXPECT_TRUE(std::equal(fifty.begin(), fifty.end(), buf));

    /* Too small a buffer: aErrMemory at the first chunk, nothing counted. */
    got = 99;
    EXPECT_EQ(e.getUEIBytes(9, buf, 10, &got), aErrMemory);
    EXPECT_EQ(got, 0u);
    /* ... and the rest of that reply does not spoil the next transfer. */
    ASSERT_EQ(e.getUEIBytes(9, buf, sizeof buf, &got), aErrNone);
    EXPECT_EQ(got, 50u);

    /* A chunk out of sequence (one went missing): an error, its bytes not
     * taken. */
    auto chunks = UeiStore::bytesReply(6, 0x30, 9, 0, fifty);
    std::swap(chunks[0], chunks[1]);
    sim->store->overrideReply(6, {0x30, 0x49, 0x20}, {chunks[0]}, 1);
    EXPECT_EQ(e.getUEIBytes(9, buf, sizeof buf, &got), aErrPacket);
    EXPECT_EQ(got, 0u);

    /* Exactly 24 bytes: one chunk of length 28 with sequence 0.  Empty: one
     * chunk of length 4. */
    std::vector<uint8_t> t24(24, 0x24);
    sim->dev->clearRecords();
    ASSERT_EQ(e.setUEIBytes(10, t24.data(), 24), aErrNone);
    ASSERT_EQ(e.setUEIBytes(11, nullptr, 0), aErrNone);
    s = sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].data.size(), 28u);
    EXPECT_EQ(s[0].data.back(), 0x00);
    EXPECT_EQ(s[1], Packet(6, {0x30, 0x8B, 0x20, 0x00}));
    ASSERT_EQ(e.getUEIBytes(11, buf, sizeof buf, &got), aErrNone);
    EXPECT_EQ(got, 0u);
}

TEST_F(ApiUei, ByteArraysLongerThan128Chunks)
{
    start("127.0.9.26");
    EntityClass e;
    e.init(module.get(), 0x30, 2);
    std::vector<uint8_t> big(24 * 200 + 7);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)(i * 7 + 3);
    ASSERT_EQ(e.setUEIBytes(12, big.data(), (uint32_t)big.size()), aErrNone);
    auto s = sent();
    ASSERT_EQ(s.size(), 201u);
    EXPECT_EQ(s[127].data.back(), 0xFF);
    EXPECT_EQ(s[128].data.back(), 0x80);  /* chunk 128 counts as 0 */
    EXPECT_EQ(s[200].data.back(), 200 - 128);
    EXPECT_EQ(sim->store->bytes(6, 0x30, 12, 2), big);

    std::vector<uint8_t> back(big.size() + 10);
    uint32_t got = 0;
    ASSERT_EQ(e.getUEIBytes(12, back.data(), (uint32_t)back.size(), &got), aErrNone);
    ASSERT_EQ(got, big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), back.begin()));
}

/* A byte array that arrives faster than it is read, and is far longer than
 * the incoming queue holds (64 KiB is about 2700 chunks against 1000 cells):
 * a reader that keeps up loses nothing.  One held back long enough (a busy
 * machine) makes the full queue drop chunks: then the get fails, never a
 * success with bytes missing, and the next one still gets its own answer. */
TEST_F(ApiUei, ByteArrayLongerThanTheIncomingQueue)
{
    start("127.0.9.27");
    EntityClass e;
    e.init(module.get(), 0x30, 3);
    std::vector<uint8_t> big(65536);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)(i * 13 + 1);
    sim->store->putBytes(6, 0x30, 13, 3, big);
    const uint32_t link = module->getLink()->getLinkHandle();
    int complete = 0;
    for (int round = 0; round < 3; round++) {
        std::vector<uint8_t> back(big.size());
        uint32_t got = 0;
        const uint32_t overruns = aLink_GetOverrunCount(link);
        const aErr r = e.getUEIBytes(13, back.data(), (uint32_t)back.size(), &got);
        if (r == aErrNone) {
            ASSERT_EQ(got, big.size()) << "round " << round;
            EXPECT_EQ(back, big) << "round " << round;
            complete++;
        } else {
            EXPECT_EQ(r, aErrOverrun) << "round " << round;
            EXPECT_NE(aLink_GetOverrunCount(link), overruns) << "round " << round;
        }
    }
    RecordProperty("complete_rounds", complete);
}

#if defined(TESSAL_SIM_USB)
uint8_t chunkOf13(const aPacket* p, void*)
{
    return p->address == 6 && p->length >= 3 && p->data[0] == 0x30 && p->data[1] == 13;
}

/* The reader is held back until the full incoming queue has dropped the
 * oldest chunks of a byte array: 1024 of them (a multiple of 128, so the
 * chunk after the gap carries the sequence number expected) or 1000.  The
 * get fails every time, nothing of the reply is left queued, and the next
 * get has its own answer. */
TEST_F(ApiUei, ByteArrayWhoseChunksTheFullQueueDroppedFails)
{
    start("127.0.9.29");
    EntityClass e;
    e.init(module.get(), 0x30, 3);
    const uint32_t link = module->getLink()->getLinkHandle();
    for (uint32_t dropped : {1024u, 1000u}) {
        SCOPED_TRACE(std::to_string(dropped) + " chunks dropped");
        std::vector<uint8_t> big((aPACKETFIFO_CAPACITY + dropped) * 24);
        for (size_t i = 0; i < big.size(); i++)
            big[i] = (uint8_t)(i * 13 + dropped);
        sim->store->putBytes(6, 0x30, 13, 3, big);
        linktest::HeldAwait::arm(link, dropped);
        std::vector<uint8_t> back(big.size());
        uint32_t got = 0;
        EXPECT_EQ(e.getUEIBytes(13, back.data(), (uint32_t)back.size(), &got), aErrOverrun)
            << got << " bytes";
        aPacket* left = aLink_GetFirst(link, chunkOf13, nullptr);
        EXPECT_EQ(left, nullptr) << "a chunk of the reply was left queued";
        if (left != nullptr)
            aPacket_Destroy(&left);

        const std::vector<uint8_t> small{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                         18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
        sim->store->putBytes(6, 0x30, 13, 3, small);
        std::vector<uint8_t> next(64);
        ASSERT_EQ(e.getUEIBytes(13, next.data(), (uint32_t)next.size(), &got), aErrNone);
        ASSERT_EQ(got, small.size());
        EXPECT_TRUE(std::equal(small.begin(), small.end(), next.begin()));
    }
}
#endif

/* A request whose answer comes after its caller gave up: the next request
 * of the same reply (the same option and index) waits for that answer and
 * drops it, so it is never told the earlier request's value or outcome.
 * The first answer comes 1300 ms after its request (its caller waits
 * 1000), the second's 450 ms after its own. */
TEST_F(ApiUei, LateAnswerToAnUnansweredRequestIsNeverTakenForTheNext)
{
    start("127.0.9.30");
    sim->store->define(0x12, 5, ValueKind::U32);
    EntityClass e;
    e.init(module.get(), 0x12, 0);
    for (const bool set : {false, true}) {
        SCOPED_TRACE(set ? "set" : "get");
        const std::vector<uint8_t> prefix{0x12, (uint8_t)(5 | (set ? 0x80 : 0x40))};
        sim->store->clearOverrides();
        sim->store->put(6, 0x12, 5, 0, 0, 0x1111, ValueKind::U32);
        sim->dev->delayReplies(6, prefix, 1300, 0, 1);
        uint32_t value = 0;
        EXPECT_EQ(set ? e.setUEI32(5, 0x2222) : e.getUEI32(5, &value), aErrTimeout);
        /* the device takes the second request (a get: a new value; a set:
         * refused) and answers it 450 ms later */
        if (set)
            sim->store->overrideReply(6, prefix, {Packet(6, {0x12, 0xC5, 0x80, 29})}, 1);
        else
            sim->store->put(6, 0x12, 5, 0, 0, 0x3333, ValueKind::U32);
        sim->dev->delayReplies(6, prefix, 450, 0, 1);
        value = 0;
        const aErr second = set ? e.setUEI32(5, 0x4444) : e.getUEI32(5, &value);
        if (set) {
            EXPECT_NE(second, aErrNone) << "told the first set's outcome";
            EXPECT_EQ(second, aErrInvalidOption);
        } else {
            EXPECT_NE(value, 0x1111u) << "told the first get's value";
            EXPECT_EQ(second, aErrNone);
            EXPECT_EQ(value, 0x3333u);
        }
        ASSERT_TRUE(eventually([&] { return sim->dev->pendingReplies() == 0; }, 5000));
    }
}

/* The wait of an execute for the routine's answer (a value the device
 * sends by itself) sends no request: when it times out, nothing can answer
 * late, and the next get of that option goes out at once. */
TEST_F(ApiUei, AwaitThatSentNothingHoldsNoLaterRequest)
{
    start("127.0.9.31");
    sim->store->define(cmdAPP, 1, ValueKind::U32);
    sim->store->define(cmdAPP, 2, ValueKind::U32);
    sim->store->put(6, cmdAPP, 2, 0, 0, 0x5151, ValueKind::U32);
    AppClass app;
    app.init(module.get(), 0);
    uint32_t value = 0;
    ASSERT_EQ(app.execute(7, &value, 0), aErrTimeout);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(app.getUEI32(2, &value), aErrNone);
    EXPECT_EQ(value, 0x5151u);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - asked)
                          .count();
    EXPECT_LT(took, 700) << "the get waited for an answer to a request never sent";
}

/* A get of the routine's answer that gave up is answered late, while the
 * next execute waits for the routine's answer: the execute never takes
 * that late answer (an old result) for the routine's.  The device answers
 * the get 1500 ms after it (its caller waits 1000); it acknowledges the
 * execute 300 ms after it and sends the routine's answer 500 ms later. */
TEST_F(ApiUei, ExecuteNeverTakesTheLateAnswerOfAGetOfItsResult)
{
    start("127.0.9.34");
    sim->store->define(cmdAPP, 1, ValueKind::U32);
    sim->store->define(cmdAPP, 2, ValueKind::U32);
    sim->store->put(6, cmdAPP, 2, 0, 0, 0x1111, ValueKind::U32);
    sim->dev->delayReplies(6, {cmdAPP, 0x42}, 1500, 0, 1);
    sim->dev->delayReplies(6, {cmdAPP, 0x81}, 300, 500, 1);
    sim->store->overrideReply(6, {cmdAPP, 0x81},
                              {Packet(6, {cmdAPP, 0xC1, 0}), Packet(6, {cmdAPP, 2, 0, 0, 0, 0x22, 0x22})}, 1);
    AppClass app;
    app.init(module.get(), 0);
    uint32_t value = 0;
    ASSERT_EQ(app.getUEI32(2, &value), aErrTimeout);
    value = 0;
    EXPECT_EQ(app.execute(7, &value, 1000), aErrNone);
    EXPECT_NE(value, 0x1111u) << "took the late answer of the get for the routine's";
    EXPECT_EQ(value, 0x2222u);
    ASSERT_TRUE(eventually([&] { return sim->dev->pendingReplies() == 0; }, 5000));
}

/* The answer to a request sent over a connection that was lost since can
 * no longer come: the next request of that option, over the new
 * connection, is not held for it. */
TEST_F(ApiUei, RequestOfALostConnectionHoldsNoneOfTheNext)
{
    start("127.0.9.32");
    sim->store->define(0x12, 5, ValueKind::U32);
    sim->store->put(6, 0x12, 5, 0, 0, 0x6161, ValueKind::U32);
    EntityClass e;
    e.init(module.get(), 0x12, 0);
    uint32_t value = 0;
    sim->dev->delayReplies(6, {0x12, 0x45}, 1900, 0, 1);
    ASSERT_EQ(e.getUEI32(5, &value), aErrTimeout);
    uint32_t connections = 0;
    const uint32_t link = module->getLink()->getLinkHandle();
    ASSERT_EQ(aLink_GetStreamConnectionCount(link, &connections), aErrNone);
    sim->dev->dropConnections(true);
    ASSERT_TRUE(eventually(
        [&] {
            uint32_t now = 0;
            return aLink_GetStreamConnectionCount(link, &now) == aErrNone && now > connections &&
                   module->isConnected();
        },
        5000));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(e.getUEI32(5, &value), aErrNone);
    EXPECT_EQ(value, 0x6161u);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - asked)
                          .count();
    EXPECT_LT(took, 700) << "held for an answer that could not come over the new connection";
}

/* A thread that sends a request of an option, and another of that option
 * without reading the first one's answer, no longer waits for that answer:
 * the second goes out as soon as the first one's answer came (and was
 * dropped), not a whole reply time later.  Each reaches the device, and a
 * get then returns the last value set. */
TEST_F(ApiUei, SendsWithoutReadsFollowOnceTheEarlierAnswerCame)
{
    start("127.0.9.33");
    sim->store->define(0x12, 5, ValueKind::U32);
    Link* link = module->getLink();
    uei u;
    u = uei{};
    u.module = 6;
    u.command = 0x12;
    u.option = (uint8_t)(5 | ueiOptionSet);
    u.specifier = ueiSpecifierRequest;
    u.type = ueiTypeInt;
    const auto asked = std::chrono::steady_clock::now();
    for (uint32_t i = 1; i <= 3; i++) {
        u.value.intVal = 0x7070 + i;
        ASSERT_EQ(link->sendUEI(u), aErrNone);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - asked)
                          .count();
    EXPECT_LT(took, 1200) << "a send waited for its own thread to read an earlier answer";
    EntityClass e;
    e.init(module.get(), 0x12, 0);
    uint32_t value = 0;
    ASSERT_EQ(e.getUEI32(5, &value), aErrNone);
    EXPECT_EQ(value, 0x7073u);
}

TEST_F(ApiUei, SystemNamesAndLists)
{
    start("127.0.9.27");
    const char* name = "bench hub";
    ASSERT_EQ(sys.setName((const uint8_t*)name, (uint32_t)strlen(name)), aErrNone);
    char buf[32] = {0};
    uint32_t got = 0;
    ASSERT_EQ(sys.getName((uint8_t*)buf, sizeof buf, &got), aErrNone);
    EXPECT_EQ(std::string(buf, got), name);
    EXPECT_EQ(sys.getName((uint8_t*)buf, 4, &got), aErrMemory);

    uint32_t list[4] = {1, 2, 3, 0xFFFFFFFF};
    ASSERT_EQ(sys.setInputPowerBehaviorConfig(list, 3), aErrNone);
    uint32_t back[4] = {0};
    ASSERT_EQ(sys.getInputPowerBehaviorConfig(back, 4, &got), aErrNone);
    EXPECT_EQ(got, 3u);  /* elements */
    EXPECT_EQ(back[2], 3u);
    std::vector<uint8_t> ten(10, 1);
    sim->store->putBytes(6, 3, 31, 0, ten);
    /* Not a whole number of elements: refused, never a byte count that
     * reads as elements; the two whole elements are counted. */
    EXPECT_EQ(sys.getInputPowerBehaviorConfig(back, 4, &got), aErrSize);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(sys.getInputPowerBehaviorConfig(back, 2, &got), aErrMemory);
}

}  // namespace
