/*
 * The hub, port, store, timer, clock and application entities against the
 * device simulator.  The test keeps its own table of every accessor (class,
 * name, kind, command, option), typed out by hand: each row names the
 * member through a pointer of the exact signature its kind demands, so a
 * wrong signature does not compile, and the sweep compares the request
 * bytes on the wire with the row.  Settable rows are read back; error
 * replies, silence and short replies are checked per kind; every accessor
 * must be exported from libtessal.so under its name and signature.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "ApiTestUtil.h"

using namespace Quenlor::Tessal;
using namespace apitest;
using devsim::Packet;
using devsim::ValueKind;

namespace {

// Each enumerator fixes one accessor shape, spelled out in params(): whether it reads through an
// out-pointer or takes a value, the value's width and signedness, and whether a leading unsigned
// char sub-index comes first. Call takes nothing, and the two byte kinds take a buffer and a
// length.
enum class K { G8, G16, G32, GI32, G8S, G32S, GI32S, S8, S16, S32, S8S, S32S, Call, GBytes, SBytes };

// Covers the seven out-pointer kinds. GBytes is left out because it goes through Row::getBytes
// rather than Row::get, so the sweep handles it in its own branch.
bool isGet(K k)
{
    return k == K::G8 || k == K::G16 || k == K::G32 || k == K::GI32 || k == K::G8S ||
           k == K::G32S || k == K::GI32S;
}
// Call and SBytes are left out. Call goes through Row::set with no value, and SBytes through
// Row::setBytes.
bool isSet(K k)
{
    return k == K::S8 || k == K::S16 || k == K::S32 || k == K::S8S || k == K::S32S;
}
// For these kinds the request carries kSub as one extra byte after the index byte (see request()),
// and the simulator stores the value per sub-index.
bool hasSub(K k)
{
    return k == K::G8S || k == K::G32S || k == K::GI32S || k == K::S8S || k == K::S32S;
}
// This is the number of value bytes on the wire, big-endian for setters. It is 0 for Call and both
// byte kinds, which valueKind() then tells apart by kind.
int width(K k)
{
    switch (k) {
    case K::G8: case K::G8S: case K::S8: case K::S8S:
        return 1;
    case K::G16: case K::S16:
        return 2;
    case K::G32: case K::GI32: case K::G32S: case K::GI32S: case K::S32: case K::S32S:
        return 4;
    default:
        return 0;
    }
}
// This tells the simulator how to store and reply for an option. Width 0 splits into Action for
// Call and Bytes for GBytes and SBytes.
ValueKind valueKind(K k)
{
    switch (width(k)) {
    case 1:
        return ValueKind::U8;
    case 2:
        return ValueKind::U16;
    case 4:
        return ValueKind::U32;
    default:
        return k == K::Call ? ValueKind::Action : ValueKind::Bytes;
    }
}
/* The parameter list nm prints for a kind. */
const char* params(K k)
{
    switch (k) {
    case K::G8: return "(unsigned char*)";
    case K::G16: return "(unsigned short*)";
    case K::G32: return "(unsigned int*)";
    case K::GI32: return "(int*)";
    case K::G8S: return "(unsigned char, unsigned char*)";
    case K::G32S: return "(unsigned char, unsigned int*)";
    case K::GI32S: return "(unsigned char, int*)";
    case K::S8: return "(unsigned char)";
    case K::S16: return "(unsigned short)";
    case K::S32: return "(unsigned int)";
    case K::S8S: return "(unsigned char, unsigned char)";
    case K::S32S: return "(unsigned char, unsigned int)";
    case K::Call: return "()";
    case K::GBytes: return "(unsigned char*, unsigned int, unsigned int*)";
    case K::SBytes: return "(unsigned char const*, unsigned int)";
    }
    // Reached only for a value outside the enumerators, because every enumerator returns from the
    // switch.
    return "";
}

/* Calls: `out` null passes a null out-pointer; values travel widened. */
using GetFn = std::function<aErr(Module*, uint8_t index, uint8_t sub, uint32_t* out)>;
using SetFn = std::function<aErr(Module*, uint8_t index, uint8_t sub, uint32_t value)>;
using GetBytesFn = std::function<aErr(Module*, uint8_t index, uint8_t*, uint32_t, uint32_t*)>;
using SetBytesFn = std::function<aErr(Module*, uint8_t index, const uint8_t*, uint32_t)>;

// One accessor of the library. Exactly one of the four callables is filled, depending on the kind:
// get for getters, set for setters and Call, and getBytes or setBytes for the byte kinds. The
// other three stay nullptr.
struct Row {
    // This is the unqualified class name. The export test prefixes the namespace, and
    // TableIsComplete requires each (cls, name) pair to be unique.
    std::string cls;
    std::string name;
    K kind;
    // This is the first request byte. The option goes in the second byte, OR-ed with 0x40 for a
    // read or 0x80 for a write or call.
    uint8_t command;
    uint8_t option;
    GetFn get;
    SetFn set;
    GetBytesFn getBytes;
    SetBytesFn setBytes;
};

// A fresh object is default-constructed and bound for every call, so each call of a row's callable
// starts from a newly initialised C.
template <class C>
C bound(Module* m, uint8_t index)
{
    C c;
    c.init(m, index);
    return c;
}

/* Getters: T is what the row says the value is. */
template <class C, class T>
Row getRow(const char* cls, const char* name, K kind, uint8_t cmd, uint8_t opt, aErr (C::*m)(T*))
{
    // Only get is filled. The member pointer m is captured by value, so the row can outlive the
    // call to getRow.
    Row r{cls, name, kind, cmd, opt, nullptr, nullptr, nullptr, nullptr};
    // The sub argument is ignored, because accessors of this shape take no sub-index.
    r.get = [m](Module* mod, uint8_t index, uint8_t, uint32_t* out) {
        C c = bound<C>(mod, index);
        // The null pointer is passed straight through so that the accessor's own parameter check
        // is what gets tested.
        if (out == nullptr)
            return (c.*m)(nullptr);
        // The fill, cut to T, marks an untouched value. With uint8_t it is 0xA5, with uint16_t it
        // is 0xA5A5, and with int32_t it is a negative number that widens back to 0xA5A5A5A5;
        // unwritten() returns each of these.
        T v = (T)0xA5A5A5A5u;
        aErr e = (c.*m)(&v);
        *out = (uint32_t)v;
        return e;
    };
    return r;
}
template <class C, class T>
Row getSubRow(const char* cls, const char* name, K kind, uint8_t cmd, uint8_t opt,
              aErr (C::*m)(uint8_t, T*))
{
    Row r{cls, name, kind, cmd, opt, nullptr, nullptr, nullptr, nullptr};
    // This is the same as getRow, but the sub argument is forwarded as the accessor's first
    // parameter.
    r.get = [m](Module* mod, uint8_t index, uint8_t sub, uint32_t* out) {
        C c = bound<C>(mod, index);
        if (out == nullptr)
            return (c.*m)(sub, nullptr);
        T v = (T)0xA5A5A5A5u;
        aErr e = (c.*m)(sub, &v);
        *out = (uint32_t)v;
        return e;
    };
    return r;
}
template <class C, class T>
Row setRow(const char* cls, const char* name, K kind, uint8_t cmd, uint8_t opt, aErr (C::*m)(T))
{
    Row r{cls, name, kind, cmd, opt, nullptr, nullptr, nullptr, nullptr};
    // The widened value is cast back to T, which keeps only the low bytes. The sample() values
    // always fit the row's width, so nothing is lost in the sweep.
    r.set = [m](Module* mod, uint8_t index, uint8_t, uint32_t v) {
        C c = bound<C>(mod, index);
        return (c.*m)((T)v);
    };
    return r;
}
template <class C, class T>
Row setSubRow(const char* cls, const char* name, K kind, uint8_t cmd, uint8_t opt,
              aErr (C::*m)(uint8_t, T))
{
    Row r{cls, name, kind, cmd, opt, nullptr, nullptr, nullptr, nullptr};
    r.set = [m](Module* mod, uint8_t index, uint8_t sub, uint32_t v) {
        C c = bound<C>(mod, index);
        return (c.*m)(sub, (T)v);
    };
    return r;
}

/* One helper per kind, each taking exactly the signature of its kind. */
#define G8(C, n, cmd, o) getRow<C, uint8_t>(#C, #n, K::G8, cmd, o, &C::n)
// #C and #n turn the same tokens into the row's strings that &C::n names. A table entry therefore
// cannot name one member while testing another, and &C::n must convert to the exact member-pointer
// type, so a wrong kind fails to compile.
#define G16(C, n, cmd, o) getRow<C, uint16_t>(#C, #n, K::G16, cmd, o, &C::n)
#define G32(C, n, cmd, o) getRow<C, uint32_t>(#C, #n, K::G32, cmd, o, &C::n)
#define GI32(C, n, cmd, o) getRow<C, int32_t>(#C, #n, K::GI32, cmd, o, &C::n)
#define G8S(C, n, cmd, o) getSubRow<C, uint8_t>(#C, #n, K::G8S, cmd, o, &C::n)
#define G32S(C, n, cmd, o) getSubRow<C, uint32_t>(#C, #n, K::G32S, cmd, o, &C::n)
#define GI32S(C, n, cmd, o) getSubRow<C, int32_t>(#C, #n, K::GI32S, cmd, o, &C::n)
#define S8(C, n, cmd, o) setRow<C, uint8_t>(#C, #n, K::S8, cmd, o, &C::n)
#define S16(C, n, cmd, o) setRow<C, uint16_t>(#C, #n, K::S16, cmd, o, &C::n)
#define S32(C, n, cmd, o) setRow<C, uint32_t>(#C, #n, K::S32, cmd, o, &C::n)
#define S8S(C, n, cmd, o) setSubRow<C, uint8_t>(#C, #n, K::S8S, cmd, o, &C::n)
#define S32S(C, n, cmd, o) setSubRow<C, uint32_t>(#C, #n, K::S32S, cmd, o, &C::n)

// Call rows reuse the set slot and ignore both its sub and value arguments. The sweep passes 0 for
// both.
template <class C>
Row callRow(const char* cls, const char* name, uint8_t cmd, uint8_t opt, aErr (C::*m)())
{
    Row r{cls, name, K::Call, cmd, opt, nullptr, nullptr, nullptr, nullptr};
    r.set = [m](Module* mod, uint8_t index, uint8_t, uint32_t) {
        C c = bound<C>(mod, index);
        return (c.*m)();
    };
    return r;
}
// The buffer, its capacity and the received-count pointer are forwarded untouched, so null and
// too-small cases reach the accessor itself.
template <class C>
Row getBytesRow(const char* cls, const char* name, uint8_t cmd, uint8_t opt,
                aErr (C::*m)(uint8_t*, uint32_t, uint32_t*))
{
    Row r{cls, name, K::GBytes, cmd, opt, nullptr, nullptr, nullptr, nullptr};
    r.getBytes = [m](Module* mod, uint8_t index, uint8_t* b, uint32_t n, uint32_t* got) {
        C c = bound<C>(mod, index);
        return (c.*m)(b, n, got);
    };
    return r;
}
template <class C>
Row setBytesRow(const char* cls, const char* name, uint8_t cmd, uint8_t opt,
                aErr (C::*m)(const uint8_t*, uint32_t))
{
    Row r{cls, name, K::SBytes, cmd, opt, nullptr, nullptr, nullptr, nullptr};
    r.setBytes = [m](Module* mod, uint8_t index, const uint8_t* b, uint32_t n) {
        C c = bound<C>(mod, index);
        return (c.*m)(b, n);
    };
    return r;
}
// The byte and call helpers take no T, because their signatures are fixed by kind.
#define CALL(C, n, cmd, o) callRow<C>(#C, #n, cmd, o, &C::n)
#define GBYTES(C, n, cmd, o) getBytesRow<C>(#C, #n, cmd, o, &C::n)
#define SBYTES(C, n, cmd, o) setBytesRow<C>(#C, #n, cmd, o, &C::n)

/* Hub entity, command 18. */
std::vector<Row> usbRows()
{
    // Getter and setter pairs share one option number, for example getHubMode and setHubMode on 9.
    // The sweep finds a setter's read-back getter through that shared (class, option). Options 10,
    // 11 and 13 have no row. TableIsComplete requires exactly 49 rows.
    return {
        S8(USBClass, setPortEnable, 18, 1),
        S8(USBClass, setPortDisable, 18, 2),
        S8(USBClass, setDataEnable, 18, 3),
        S8(USBClass, setDataDisable, 18, 4),
        S8(USBClass, setPowerEnable, 18, 5),
        S8(USBClass, setPowerDisable, 18, 6),
        GI32S(USBClass, getPortCurrent, 18, 7),
        GI32S(USBClass, getPortVoltage, 18, 8),
        G32(USBClass, getHubMode, 18, 9),
        S32(USBClass, setHubMode, 18, 9),
        S8(USBClass, clearPortErrorStatus, 18, 12),
        G8(USBClass, getUpstreamMode, 18, 14),
        S8(USBClass, setUpstreamMode, 18, 14),
        G8(USBClass, getUpstreamState, 18, 15),
        G32(USBClass, getEnumerationDelay, 18, 16),
        S32(USBClass, setEnumerationDelay, 18, 16),
        G32S(USBClass, getPortCurrentLimit, 18, 17),
        S32S(USBClass, setPortCurrentLimit, 18, 17),
        G8(USBClass, getUpstreamBoostMode, 18, 18),
        S8(USBClass, setUpstreamBoostMode, 18, 18),
        G8(USBClass, getDownstreamBoostMode, 18, 19),
        S8(USBClass, setDownstreamBoostMode, 18, 19),
        G32S(USBClass, getPortMode, 18, 20),
        S32S(USBClass, setPortMode, 18, 20),
        S8(USBClass, setHiSpeedDataEnable, 18, 21),
        S8(USBClass, setHiSpeedDataDisable, 18, 22),
        S8(USBClass, setSuperSpeedDataEnable, 18, 23),
        S8(USBClass, setSuperSpeedDataDisable, 18, 24),
        G8S(USBClass, getDownstreamDataSpeed, 18, 25),
        G8S(USBClass, getConnectMode, 18, 26),
        S8S(USBClass, setConnectMode, 18, 26),
        G8S(USBClass, getCC1Enable, 18, 27),
        S8S(USBClass, setCC1Enable, 18, 27),
        G8S(USBClass, getCC2Enable, 18, 28),
        S8S(USBClass, setCC2Enable, 18, 28),
        G8S(USBClass, getSBUEnable, 18, 29),
        S8S(USBClass, setSBUEnable, 18, 29),
        GI32S(USBClass, getCC1Current, 18, 30),
        GI32S(USBClass, getCC2Current, 18, 31),
        GI32S(USBClass, getCC1Voltage, 18, 32),
        GI32S(USBClass, getCC2Voltage, 18, 33),
        G32S(USBClass, getPortState, 18, 34),
        G32S(USBClass, getPortError, 18, 35),
        G8S(USBClass, getCableFlip, 18, 36),
        S8S(USBClass, setCableFlip, 18, 36),
        G32S(USBClass, getAltModeConfig, 18, 37),
        S32S(USBClass, setAltModeConfig, 18, 37),
        GI32S(USBClass, getSBU1Voltage, 18, 38),
        GI32S(USBClass, getSBU2Voltage, 18, 39),
    };
}

/* Port entity, command 37. */
std::vector<Row> portRows()
{
    // There are 71 rows, on command 37, which is 0x25 in the worked examples. getName and setName
    // share byte option 27, and the three CALL rows have no getter, so they get no read-back.
    return {
        GI32(PortClass, getVbusVoltage, 37, 1),
        GI32(PortClass, getVbusCurrent, 37, 2),
        GI32(PortClass, getVconnVoltage, 37, 3),
        GI32(PortClass, getVconnCurrent, 37, 4),
        G8(PortClass, getEnabled, 37, 5),
        S8(PortClass, setEnabled, 37, 5),
        G8(PortClass, getPowerEnabled, 37, 6),
        S8(PortClass, setPowerEnabled, 37, 6),
        G8(PortClass, getDataEnabled, 37, 7),
        S8(PortClass, setDataEnabled, 37, 7),
        G8(PortClass, getDataHSEnabled, 37, 8),
        S8(PortClass, setDataHSEnabled, 37, 8),
        G8(PortClass, getDataHS1Enabled, 37, 9),
        S8(PortClass, setDataHS1Enabled, 37, 9),
        G8(PortClass, getDataHS2Enabled, 37, 10),
        S8(PortClass, setDataHS2Enabled, 37, 10),
        G8(PortClass, getDataSSEnabled, 37, 11),
        S8(PortClass, setDataSSEnabled, 37, 11),
        G8(PortClass, getDataSS1Enabled, 37, 12),
        S8(PortClass, setDataSS1Enabled, 37, 12),
        G8(PortClass, getDataSS2Enabled, 37, 13),
        S8(PortClass, setDataSS2Enabled, 37, 13),
        G8(PortClass, getCCEnabled, 37, 14),
        S8(PortClass, setCCEnabled, 37, 14),
        G8(PortClass, getCC1Enabled, 37, 15),
        S8(PortClass, setCC1Enabled, 37, 15),
        G8(PortClass, getCC2Enabled, 37, 16),
        S8(PortClass, setCC2Enabled, 37, 16),
        G8(PortClass, getVconnEnabled, 37, 17),
        S8(PortClass, setVconnEnabled, 37, 17),
        G8(PortClass, getVconn1Enabled, 37, 18),
        S8(PortClass, setVconn1Enabled, 37, 18),
        G8(PortClass, getVconn2Enabled, 37, 19),
        S8(PortClass, setVconn2Enabled, 37, 19),
        G32(PortClass, getState, 37, 20),
        G32(PortClass, getErrors, 37, 21),
        G32(PortClass, getCurrentLimit, 37, 22),
        S32(PortClass, setCurrentLimit, 37, 22),
        G8(PortClass, getCurrentLimitMode, 37, 23),
        S8(PortClass, setCurrentLimitMode, 37, 23),
        G32(PortClass, getPowerLimit, 37, 24),
        S32(PortClass, setPowerLimit, 37, 24),
        G8(PortClass, getPowerLimitMode, 37, 25),
        S8(PortClass, setPowerLimitMode, 37, 25),
        G32(PortClass, getAvailablePower, 37, 26),
        GBYTES(PortClass, getName, 37, 27),
        SBYTES(PortClass, setName, 37, 27),
        G8(PortClass, getCCCurrentLimit, 37, 28),
        S8(PortClass, setCCCurrentLimit, 37, 28),
        G8(PortClass, getPowerMode, 37, 30),
        S8(PortClass, setPowerMode, 37, 30),
        G8(PortClass, getDataRole, 37, 31),
        G8(PortClass, getDataSpeed, 37, 32),
        G32(PortClass, getMode, 37, 33),
        S32(PortClass, setMode, 37, 33),
        G32(PortClass, getVoltageSetpoint, 37, 34),
        S32(PortClass, setVoltageSetpoint, 37, 34),
        GI32(PortClass, getAllocatedPower, 37, 35),
        G8(PortClass, getDataHSRoutingBehavior, 37, 36),
        S8(PortClass, setDataHSRoutingBehavior, 37, 36),
        G8(PortClass, getDataSSRoutingBehavior, 37, 37),
        S8(PortClass, setDataSSRoutingBehavior, 37, 37),
        GI32(PortClass, getVbusAccumulatedPower, 37, 38),
        CALL(PortClass, resetVbusAccumulatedPower, 37, 39),
        GI32(PortClass, getVconnAccumulatedPower, 37, 40),
        CALL(PortClass, resetVconnAccumulatedPower, 37, 41),
        G8(PortClass, getHSBoost, 37, 42),
        S8(PortClass, setHSBoost, 37, 42),
        CALL(PortClass, resetEntityToFactoryDefaults, 37, 44),
        G16(PortClass, getCC1State, 37, 45),
        G16(PortClass, getCC2State, 37, 46),
    };
}

/* Store (77), timer (79) and clock (83) entities. */
std::vector<Row> otherRows()
{
    // slotEnable and slotDisable have no getter on options 1 and 2, so only setSlotLocked among
    // the store setters is read back.
    return {
        S8(StoreClass, slotEnable, 77, 1),
        S8(StoreClass, slotDisable, 77, 2),
        G8S(StoreClass, getSlotState, 77, 3),
        G8S(StoreClass, getSlotLocked, 77, 7),
        S8S(StoreClass, setSlotLocked, 77, 7),
        G32(TimerClass, getExpiration, 79, 1),
        S32(TimerClass, setExpiration, 79, 1),
        G8(TimerClass, getMode, 79, 2),
        S8(TimerClass, setMode, 79, 2),
        G16(ClockClass, getYear, 83, 1),
        S16(ClockClass, setYear, 83, 1),
        G8(ClockClass, getMonth, 83, 2),
        S8(ClockClass, setMonth, 83, 2),
        G8(ClockClass, getDay, 83, 3),
        S8(ClockClass, setDay, 83, 3),
        G8(ClockClass, getHour, 83, 4),
        S8(ClockClass, setHour, 83, 4),
        G8(ClockClass, getMinute, 83, 5),
        S8(ClockClass, setMinute, 83, 5),
        G8(ClockClass, getSecond, 83, 6),
        S8(ClockClass, setSecond, 83, 6),
    };
}

// The order is hub, then port, then the rest. FailuresOfEachKind tests the first row of each kind
// met in this order.
std::vector<Row> allRows()
{
    std::vector<Row> rows = usbRows();
    // This braced list is an initializer_list of function pointers, so each table is built here on
    // every call.
    for (auto* part : {portRows, otherRows}) {
        auto more = part();
        rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
}

/* A value of the row's width with its top bit set (signs show). */
uint32_t sample(const Row& r, uint32_t salt)
{
    switch (width(r.kind)) {
    case 1:
        return 0x80u | ((r.option + salt) & 0x7F);
    case 2:
        // Option 1 with salt 1 gives 0x8000 | 258, which is 0x8102.
        return 0x8000u | ((r.option * 257u + salt) & 0x7FFF);
    default:
        // Width 0 kinds also land here, but sample() is only called for get and set rows.
        return 0x80000000u | ((uint32_t)r.command << 16) | ((uint32_t)r.option << 8) | (salt & 0xFF);
    }
}

/* What a getter row leaves in its out value when nothing was stored. */
uint32_t unwritten(K k)
{
    // This mirrors the fill in getRow and getSubRow after narrowing to the kind's width and
    // widening back to 32 bits.
    return width(k) == 1 ? 0xA5u : width(k) == 2 ? 0xA5A5u : 0xA5A5A5A5u;
}

// This is the module address expected on every packet. The worked tests spell it as 6.
constexpr uint8_t kAddr = 6;
// On the wire the index becomes the third request byte, 0x20 | index, which is 0x22 here.
constexpr uint8_t kIndex = 2;
// This is sent as an extra request byte only by sub-index kinds. It is also the simulator key for
// their values, while other kinds use sub 0.
constexpr uint8_t kSub = 3;

// Each test except TableIsComplete calls start() with its own loopback address before using sim or
// module.
struct HubStoreEntities : ::testing::Test {
    std::unique_ptr<SimDevice> sim;
    std::unique_ptr<Module> module;

    void start(const char* ip)
    {
        sim = std::make_unique<SimDevice>(ip);
        // The simulator's store is filled after connecting, so define() sees only the table's
        // options.
        module = connectedModule(*sim, kAddr);
        ASSERT_NE(module, nullptr);
        /* The simulator learns each option's value kind from the test's
         * own table. */
        for (auto& r : allRows())
            sim->store->define(r.command, r.option, valueKind(r.kind), hasSub(r.kind));
        // After this reset, later sent() calls list only packets sent by the test itself.
        sim->dev->clearRecords();
    }
    // These are the packets recorded as arriving at the simulated device.
    std::vector<Packet> sent() { return requests(*sim->dev); }
    // Builds the expected request header. For example, getPortCurrent (option 7, sub kind) with
    // flag 0x40 gives {18, 0x47, 0x22, 3}; setter values are appended by the caller.
    std::vector<uint8_t> request(const Row& r, uint8_t flag)
    {
        std::vector<uint8_t> d{r.command, (uint8_t)(r.option | flag), (uint8_t)(0x20 | kIndex)};
        if (hasSub(r.kind))
            d.push_back(kSub);
        return d;
    }
    // The module is released before the simulator it is connected to.
    void TearDown() override
    {
        module.reset();
        sim.reset();
    }
};

// This needs no simulator, so start() is never called and module stays null.
TEST_F(HubStoreEntities, TableIsComplete)
{
    auto rows = allRows();
    EXPECT_EQ(usbRows().size(), 49u);
    EXPECT_EQ(portRows().size(), 71u);
    EXPECT_EQ(otherRows().size(), 21u);
    std::set<std::pair<std::string, std::string>> names;
    // insert().second is false for a repeated class and name, and the streamed message names the
    // offending row.
    for (auto& r : rows)
        EXPECT_TRUE(names.insert({r.cls, r.name}).second) << r.cls << "::" << r.name;
}

TEST_F(HubStoreEntities, EveryRowAgainstTheSimulator)
{
    start("127.0.131.30");
    auto rows = allRows();
    /* Getters of each (class, option), for the read-back of setters. */
    std::map<std::pair<std::string, uint8_t>, const Row*> getters;
    for (auto& r : rows)
        if (isGet(r.kind))
            getters[{r.cls, r.option}] = &r;
    int roundTrips = 0;
    for (auto& r : rows) {
        SCOPED_TRACE(r.cls + "::" + r.name);
        // Cleared per row so that every sent() check below sees only this row's traffic.
        sim->dev->clearRecords();
        // This is the simulator's sub key. The row callables always receive kSub, and non-sub
        // callables drop it.
        const uint8_t sub = hasSub(r.kind) ? kSub : 0;
        if (isGet(r.kind)) {
            const uint32_t v = sample(r, 1);
            // Seeds the simulator so that its reply to the read carries v.
            sim->store->put(kAddr, r.command, r.option, kIndex, sub, v, valueKind(r.kind));
            uint32_t got = 0;
            ASSERT_EQ(r.get(module.get(), kIndex, kSub, &got), aErrNone);
            EXPECT_EQ(got, v);
            // Exactly one packet: the header with flag 0x40 and, for sub kinds, the sub byte, with
            // no value bytes.
            EXPECT_EQ(sent(), std::vector<Packet>({Packet(kAddr, request(r, 0x40))}));
            /* A null out-pointer: refused before anything is sent. */
            sim->dev->clearRecords();
            EXPECT_EQ(r.get(module.get(), kIndex, kSub, nullptr), aErrParam);
            EXPECT_TRUE(nothingSent(*sim->dev));
            /* An error reply: the device's code, the value untouched. */
            sim->store->setError(kAddr, r.command, r.option, 28);
            EXPECT_EQ(r.get(module.get(), kIndex, kSub, &got), aErrInvalidEntity);
            EXPECT_EQ(got, unwritten(r.kind));
            // Errors are cleared so that they do not leak into the next row.
            sim->store->clearErrors();
        } else if (isSet(r.kind)) {
            const uint32_t v = sample(r, 2);
            ASSERT_EQ(r.set(module.get(), kIndex, kSub, v), aErrNone);
            auto want = request(r, 0x80);
            // The value follows the header big-endian in width(kind) bytes; a 16-bit 2024 becomes
            // 0x07 0xE8.
            auto value = bigEndianBytes(v, width(r.kind));
            want.insert(want.end(), value.begin(), value.end());
            EXPECT_EQ(sent(), std::vector<Packet>({Packet(kAddr, want)}));
            uint32_t stored = 0;
            // The simulator must hold exactly v under the same address, command, option, index and
            // sub key.
            ASSERT_TRUE(sim->store->get(kAddr, r.command, r.option, kIndex, sub, &stored));
            EXPECT_EQ(stored, v);
            // Setters without a getter on their option, such as setPortEnable, are not read back.
            auto g = getters.find({r.cls, r.option});
            if (g != getters.end()) {
                uint32_t back = 0;
                ASSERT_EQ(g->second->get(module.get(), kIndex, kSub, &back), aErrNone);
                EXPECT_EQ(back, v);
                roundTrips++;
            }
            // Code 7 must map to aErrMode for the same call repeated.
            sim->store->setError(kAddr, r.command, r.option, 7);
            EXPECT_EQ(r.set(module.get(), kIndex, kSub, v), aErrMode);
            sim->store->clearErrors();
        } else if (r.kind == K::Call) {
            // Index and value are both 0 because the call callable ignores them.
            ASSERT_EQ(r.set(module.get(), kIndex, 0, 0), aErrNone);
            EXPECT_EQ(sent(), std::vector<Packet>({Packet(kAddr, request(r, 0x80))}));
            // The simulator must have counted exactly one invocation for this index.
            EXPECT_EQ(sim->store->calls(kAddr, r.command, r.option, kIndex), 1);
            // Code 5 must map to aErrBusy.
            sim->store->setError(kAddr, r.command, r.option, 5);
            EXPECT_EQ(r.set(module.get(), kIndex, 0, 0), aErrBusy);
            sim->store->clearErrors();
        } else if (r.kind == K::SBytes) {
            // These 30 bytes ('a' to 'z', then 'a' to 'd') need two packets: 24 name bytes fit in
            // the first.
            std::vector<uint8_t> name(30);
            for (size_t i = 0; i < name.size(); i++)
                name[i] = (uint8_t)('a' + i % 26);
            ASSERT_EQ(r.setBytes(module.get(), kIndex, name.data(), 30), aErrNone);
            auto s = sent();
            ASSERT_EQ(s.size(), 2u);
            // The first packet is the header, the first 24 name bytes, and a trailing 0x80. The
            // second packet must end in 0x01.
            std::vector<uint8_t> c0{r.command, (uint8_t)(r.option | 0x80), 0x20 | kIndex};
            c0.insert(c0.end(), name.begin(), name.begin() + 24);
            c0.push_back(0x80);
            EXPECT_EQ(s[0], Packet(kAddr, c0));
            EXPECT_EQ(s[1].data.back(), 0x01);
            // The simulator must have reassembled all 30 bytes from the two packets.
            EXPECT_EQ(sim->store->bytes(kAddr, r.command, r.option, kIndex), name);
            // This is the GBytes row of the same class and option, which for PortClass is getName.
            auto g = std::find_if(rows.begin(), rows.end(), [&](const Row& x) {
                return x.cls == r.cls && x.option == r.option && x.kind == K::GBytes;
            });
            ASSERT_NE(g, rows.end());
            // The 64-byte buffer is larger than the 30-byte name, so the read-back must not fail
            // for lack of room.
            uint8_t buf[64];
            uint32_t got = 0;
            ASSERT_EQ(g->getBytes(module.get(), kIndex, buf, sizeof buf, &got), aErrNone);
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + got), name);
            roundTrips++;
        } else if (r.kind == K::GBytes) {
            // A 4-byte name, whose read must take a single header-only request.
            std::vector<uint8_t> name{'p', 'o', 'r', 't'};
            sim->store->putBytes(kAddr, r.command, r.option, kIndex, name);
            uint8_t buf[16];
            uint32_t got = 0;
            ASSERT_EQ(r.getBytes(module.get(), kIndex, buf, sizeof buf, &got), aErrNone);
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + got), name);
            EXPECT_EQ(sent(), std::vector<Packet>({Packet(
                                  kAddr, {r.command, (uint8_t)(r.option | 0x40), 0x20 | kIndex})}));
            sim->dev->clearRecords();
            // A null buffer and a null count must each be refused with aErrParam, with no traffic.
            EXPECT_EQ(r.getBytes(module.get(), kIndex, nullptr, 16, &got), aErrParam);
            EXPECT_EQ(r.getBytes(module.get(), kIndex, buf, 16, nullptr), aErrParam);
            EXPECT_TRUE(nothingSent(*sim->dev));
        }
    }
    /* Every setter that has a getter was read back through it. */
    int readable = 0;
    // This counts setters that have a getter, plus the SBytes row. Of the 49, 13 are hub rows, 27
    // port rows including setName, and 9 store, timer and clock rows.
    for (auto& r : rows)
        if ((isSet(r.kind) && getters.count({r.cls, r.option})) || r.kind == K::SBytes)
            readable++;
    EXPECT_EQ(roundTrips, readable);
    EXPECT_EQ(roundTrips, 49);
}

/* No reply, a short reply and an error reply, once for each kind. */
TEST_F(HubStoreEntities, FailuresOfEachKind)
{
    start("127.0.131.31");
    auto rows = allRows();
    std::set<K> seen;
    for (auto& r : rows) {
        // Only the first row of each kind, in allRows() order, is run.
        if (!seen.insert(r.kind).second)
            continue;
        SCOPED_TRACE(r.cls + "::" + r.name);
        // GBytes reads use the 0x40 flag like other reads. Setters, Call and SBytes use 0x80.
        const uint8_t flag = isGet(r.kind) || r.kind == K::GBytes ? 0x40 : 0x80;
        // These are the leading request bytes given to overrideReply: no sub byte and no value.
        std::vector<uint8_t> prefix{r.command, (uint8_t)(r.option | flag), (uint8_t)(0x20 | kIndex)};
        // Read replies echo the bare option, while write replies carry option | 0xC0; option 1
        // gives 0xC1, as in AppExecute.
        const uint8_t replyOpt = flag == 0x40 ? r.option : (uint8_t)(r.option | 0xC0);
        struct Case {
            const char* what;
            std::vector<Packet> replies;
            aErr want;
        };
        // The error reply has 0x80 | index as its third byte and code 26, which must map to
        // aErrIndexRange. The same reply from address 8 is ignored, so the call times out.
        std::vector<Case> cases = {
            {"error reply", {Packet(kAddr, {r.command, replyOpt, 0x80 | kIndex, 26})}, aErrIndexRange},
            /* No reply from this module (another one answers instead). */
            {"error reply from another module", {Packet(8, {r.command, replyOpt, 0x80 | kIndex, 26})},
             aErrTimeout},
        };
        if (isGet(r.kind)) {
            /* One value byte fewer than the kind needs (none for a u8). */
            std::vector<uint8_t> d{r.command, r.option, kIndex};
            // For G32 this adds 3 bytes, and for G8 it adds none. The reply also has no sub byte.
            for (int i = 1; i < width(r.kind); i++)
                d.push_back(0x11);
            cases.push_back({"short reply", {Packet(kAddr, d)}, aErrPacket});
        } else if (r.kind == K::GBytes) {
            cases.push_back({"chunk without sequence byte", {Packet(kAddr, {r.command, r.option, kIndex})},
                             aErrTimeout});
        } else {
            cases.push_back({"reply shorter than a set reply", {Packet(kAddr, {r.command, replyOpt})},
                             aErrTimeout});
        }
        for (auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Drops the previous case's override so that only this case's replies are sent.
            sim->store->clearOverrides();
            sim->store->overrideReply(kAddr, prefix, c.replies, 1);
            aErr e;
            // For getters the callable overwrites this with its fill; for GBytes it is the
            // received count, which must come back as 0.
            uint32_t v = 0x5A5A5A5A;
            if (isGet(r.kind)) {
                e = r.get(module.get(), kIndex, kSub, &v);
                EXPECT_EQ(v, unwritten(r.kind));
            } else if (r.kind == K::GBytes) {
                uint8_t buf[8];
                e = r.getBytes(module.get(), kIndex, buf, sizeof buf, &v);
                EXPECT_EQ(v, 0u);
            } else if (r.kind == K::SBytes) {
                // Two bytes fit in one chunk, so only one write request is made.
                e = r.setBytes(module.get(), kIndex, (const uint8_t*)"ab", 2);
            } else {
                // Call rows also land here, with their value ignored.
                e = r.set(module.get(), kIndex, kSub, 1);
            }
            EXPECT_EQ(e, c.want);
        }
    }
    // All 15 kinds must have been met at least once in the table.
    EXPECT_EQ(seen.size(), 15u);
}

/* Worked examples, bytes typed out. */
TEST_F(HubStoreEntities, RequestBytesOfSingleAccessors)
{
    start("127.0.131.32");
    USBClass usb;
    usb.init(module.get(), 0);
    ASSERT_EQ(usb.setPortCurrentLimit(2, 500), aErrNone);
    // 0x12 is command 18, 0x91 is 0x80 | 17, 0x20 is index 0, and 0x02 is the port sub. 0x000001F4
    // is 500.
    EXPECT_EQ(sent().back(), Packet(6, {0x12, 0x91, 0x20, 0x02, 0x00, 0x00, 0x01, 0xF4}));
    /* The enable and disable setters send the port as their value. */
    ASSERT_EQ(usb.setPortDisable(3), aErrNone);
    // 0x82 is 0x80 | 2, followed by port 3 as the one value byte; there is no sub byte.
    EXPECT_EQ(sent().back(), Packet(6, {0x12, 0x82, 0x20, 0x03}));
    ASSERT_EQ(usb.setSuperSpeedDataEnable(7), aErrNone);
    // 0x97 is 0x80 | 23.
    EXPECT_EQ(sent().back(), Packet(6, {0x12, 0x97, 0x20, 0x07}));
    sim->dev->clearRecords();
    EXPECT_EQ(usb.getPortVoltage(4, nullptr), aErrParam);
    EXPECT_TRUE(nothingSent(*sim->dev));

    PortClass port;
    port.init(module.get(), 3);
    int32_t mv = 0;
    // -5000 is stored as its 32-bit pattern, and the signed getter must return it as negative.
    sim->store->put(6, 37, 1, 3, 0, (uint32_t)-5000, ValueKind::U32);
    ASSERT_EQ(port.getVbusVoltage(&mv), aErrNone);
    EXPECT_EQ(mv, -5000);
    // 0x25 is 37, 0x41 is a read of option 1, and 0x23 is index 3.
    EXPECT_EQ(sent().back(), Packet(6, {0x25, 0x41, 0x23}));
    /* A 16-bit getter keeps the low 16 bits of a 32-bit reply. */
    sim->store->put(6, 37, 45, 3, 0, 0x12345678, ValueKind::U32);
    uint16_t cc = 0;
    ASSERT_EQ(port.getCC1State(&cc), aErrNone);
    EXPECT_EQ(cc, 0x5678);
    /* A name longer than the buffer. */
    sim->store->putBytes(6, 37, 27, 3, std::vector<uint8_t>(12, 'n'));
    uint8_t small[8];
    uint32_t got = 0;
    // Twelve stored bytes against an 8-byte buffer must give aErrMemory.
    EXPECT_EQ(port.getName(small, sizeof small, &got), aErrMemory);

    StoreClass store;
    store.init(module.get(), 0);
    // The value is stored with sub 3, the slot, at index 0.
    sim->store->put(6, 77, 3, 0, 3, 1, ValueKind::U8);
    sim->dev->clearRecords();
    uint8_t state = 0;
    ASSERT_EQ(store.getSlotState(3, &state), aErrNone);
    // 0x4D is 77 and 0x43 is a read of option 3; the trailing 0x03 is the slot sub byte.
    EXPECT_EQ(sent().back(), Packet(6, {0x4D, 0x43, 0x20, 0x03}));
    EXPECT_EQ(state, 1);

    ClockClass clock;
    clock.init(module.get(), 0);
    ASSERT_EQ(clock.setYear(2024), aErrNone);
    // 0x53 is 83, and 2024 is 0x07E8, sent high byte first.
    EXPECT_EQ(sent().back(), Packet(6, {0x53, 0x81, 0x20, 0x07, 0xE8}));
    uint16_t year = 0;
    ASSERT_EQ(clock.getYear(&year), aErrNone);
    EXPECT_EQ(year, 2024);

    TimerClass timer;
    timer.init(module.get(), 1);
    ASSERT_EQ(timer.setExpiration(0x01020304), aErrNone);
    // 0x4F is 79 and 0x21 is index 1; the value follows in big-endian order.
    EXPECT_EQ(sent().back(), Packet(6, {0x4F, 0x81, 0x21, 1, 2, 3, 4}));

    /* Unbound entities. */
    USBClass lone;
    int32_t i = 0;
    // A default-constructed class on which init was never called must return aErrResource for both
    // reads and writes.
    EXPECT_EQ(lone.getPortCurrent(1, &i), aErrResource);
    EXPECT_EQ(lone.setPortEnable(1), aErrResource);
}

/* A port name longer than 128 chunks: chunk numbers wrap at 128. */
TEST_F(HubStoreEntities, LongPortName)
{
    start("127.0.131.33");
    PortClass port;
    port.init(module.get(), 0);
    // 3365 bytes make 140 full 24-byte chunks plus 5 more, 141 chunks in all, which goes past 128.
    std::vector<uint8_t> name(24 * 140 + 5);
    for (size_t i = 0; i < name.size(); i++)
        name[i] = (uint8_t)(i * 31 + 7);
    ASSERT_EQ(port.setName(name.data(), (uint32_t)name.size()), aErrNone);
    EXPECT_EQ(sim->store->bytes(6, 37, 27, 0), name);
    // The 4096-byte buffer is larger than the name, so the read must succeed in full.
    std::vector<uint8_t> back(4096);
    uint32_t got = 0;
    ASSERT_EQ(port.getName(back.data(), (uint32_t)back.size(), &got), aErrNone);
    ASSERT_EQ(got, name.size());
    EXPECT_TRUE(std::equal(name.begin(), name.end(), back.begin()));
}

TEST_F(HubStoreEntities, AppExecute)
{
    start("127.0.131.34");
    AppClass app;
    app.init(module.get(), 1);
    // Command 5, option 1 written with 0x80, and index 1. The set reply echoes option 1 | 0xC0.
    const std::vector<uint8_t> setPrefix{5, 0x81, 0x21};
    const Packet setReply(6, {5, 0xC1, 1});

    ASSERT_EQ(app.execute(0xA1B2C3D4), aErrNone);
    // The routine number is sent big-endian as a 4-byte value.
    EXPECT_EQ(sent(), std::vector<Packet>({Packet(6, {5, 0x81, 0x21, 0xA1, 0xB2, 0xC3, 0xD4})}));
    uint32_t stored = 0;
    ASSERT_TRUE(sim->store->get(6, 5, 1, 1, 0, &stored));
    EXPECT_EQ(stored, 0xA1B2C3D4u);

    /* The routine's answer arrives on option 2 without being asked. */
    sim->store->overrideReply(6, setPrefix, {setReply, Packet(6, {5, 2, 1, 0, 0, 0x30, 0x39})}, 1);
    uint32_t result = 0;
    ASSERT_EQ(app.execute(7, &result, 0), aErrNone);
    EXPECT_EQ(result, 12345u);

    /* A NULL result is refused before the routine is started. */
    sim->dev->clearRecords();
    EXPECT_EQ(app.execute(7, nullptr, 0), aErrParam);
    EXPECT_TRUE(nothingSent(*sim->dev));

    /* An error answer. */
    sim->store->overrideReply(6, setPrefix, {setReply, Packet(6, {5, 2, 0x81, 29})}, 1);
    result = 99;
    EXPECT_EQ(app.execute(7, &result, 0), aErrInvalidOption);
    EXPECT_EQ(result, 99u);

    /* The set fails: its error, no wait. */
    sim->store->setError(6, 5, 1, 21);
    EXPECT_EQ(app.execute(7, &result, 0), aErrUnimplemented);
    sim->store->clearErrors();

    /* An answer later than the wait: aErrTimeout, and that late answer is
     * not taken by the next execute. */
    sim->store->overrideReply(6, setPrefix, {setReply}, 1);
    EXPECT_EQ(app.execute(7, &result, 0), aErrTimeout);
    // The late answer, with value 1, is pushed by the device on its own.
    sim->dev->sendPacket(Packet(6, {5, 2, 1, 0, 0, 0, 1}));
    // Waits up to 1000 for the last record to be that 7-byte option 2 packet going to the host.
    ASSERT_TRUE(sim->dev->waitFor(
        [](const std::vector<devsim::Record>& rs) {
            return !rs.empty() && rs.back().direction == devsim::Direction::ToHost &&
                   rs.back().packet.data.size() == 7 && rs.back().packet.data[1] == 2;
        },
        1000));
    // The pause gives the host time to take in the late packet before the next execute starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim->store->overrideReply(6, setPrefix, {setReply, Packet(6, {5, 2, 1, 0, 0, 0, 2})}, 1);
    ASSERT_EQ(app.execute(8, &result, 0), aErrNone);
    // Getting 2 and not the stale 1 shows that the late answer was dropped.
    EXPECT_EQ(result, 2u);

    AppClass lone;
    // Both execute overloads must refuse an unbound AppClass with aErrResource.
    EXPECT_EQ(lone.execute(1), aErrResource);
    EXPECT_EQ(lone.execute(1, &result, 0), aErrResource);
}

/* Every accessor is an exported member of libtessal.so with its name and
 * signature. */
TEST(HubStoreExports, EveryAccessorIsExported)
{
    // These are demangled names, compared as exact strings against params() and the lists below.
    const std::set<std::string> symbols = exportedFunctions();
    // With no symbols at all, the test stops here with one failure instead of one per expected
    // name.
    ASSERT_FALSE(symbols.empty());

    std::vector<std::string> want;
    for (auto& r : allRows())
        want.push_back("Quenlor::Tessal::" + r.cls + "::" + r.name + params(r.kind));
    // init is outside the table, so it is added once for each of the six classes.
    for (const char* cls : {"USBClass", "PortClass", "StoreClass", "AppClass", "TimerClass", "ClockClass"})
        want.push_back(std::string("Quenlor::Tessal::") + cls + "::init(Quenlor::Tessal::Module*, unsigned char)");
    // These members have shapes that no kind covers, including the Link functions.
    const char* hand[] = {
        "Quenlor::Tessal::StoreClass::loadSlot(unsigned char, unsigned char const*, unsigned short)",
        "Quenlor::Tessal::StoreClass::unloadSlot(unsigned char, unsigned int, unsigned char*, unsigned int*)",
        "Quenlor::Tessal::StoreClass::getSlotCapacity(unsigned char, unsigned int*)",
        "Quenlor::Tessal::StoreClass::getSlotSize(unsigned char, unsigned int*)",
        "Quenlor::Tessal::AppClass::execute(unsigned int)",
        "Quenlor::Tessal::AppClass::execute(unsigned int, unsigned int*, unsigned int)",
        "Quenlor::Tessal::Link::storeSlotCapacity(unsigned char, unsigned char, unsigned char, unsigned int*)",
        "Quenlor::Tessal::Link::storeSlotSize(unsigned char, unsigned char, unsigned char, unsigned int*)",
        "Quenlor::Tessal::Link::loadStoreSlot(unsigned char, unsigned char, unsigned char, unsigned char const*, unsigned int)",
        "Quenlor::Tessal::Link::unloadStoreSlot(unsigned char, unsigned char, unsigned char, unsigned char*, unsigned int, unsigned int*)",
        "Quenlor::Tessal::Link::getFactoryData(unsigned char, unsigned char, unsigned char*, unsigned int, unsigned int*)",
        "Quenlor::Tessal::Link::setFactoryData(unsigned char, unsigned char, unsigned char const*, unsigned int)",
    };
    want.insert(want.end(), std::begin(hand), std::end(hand));
    for (auto& w : want)
        EXPECT_EQ(symbols.count(w), 1u) << "not exported: " << w;
}

}  // namespace
