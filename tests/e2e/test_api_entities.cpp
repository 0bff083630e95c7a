/*
 * The power-delivery, measuring and peripheral entity classes against the
 * device simulator: every accessor's exported name and signature, the
 * request each one sends, set-then-get round trips, error propagation for
 * each kind of accessor, and the checks of their own (power data object
 * attributes, rail values on failure, IPv4 lengths, list sizes).
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "aLink.h"

#include "ApiTestUtil.h"

using namespace Quenlor::Tessal;
using namespace apitest;
using devsim::Packet;
using devsim::UeiStore;
using devsim::ValueKind;

namespace {

/* Kinds of accessor, by signature and behaviour. */
enum class K {
    // The order of these enumerators matters: kindName indexes its name array by the enumerator's
    // value, and the per-kind test picks its loopback address as 20 plus that value, so a new kind
    // needs both updated.
    G8, G16, G32, GI32, GI32Z, G8S, GI32S,  /* getters (Z: 0 on failure; S: subindex) */
    S8, S16, S32, SI32, S8S,                /* setters */
    CALL,                                   /* actions */
    GB, SB, SB4,                            /* byte arrays (SB4: exactly 4 bytes) */
    GL, SL                                  /* lists of uint32 */
};

/* In and out of one accessor call, widened. */
struct Io {
    // Getters hand their result back here widened to 32 bits; setters take it narrowed to their
    // own width.
    uint32_t value = 0;
    uint8_t sub = 0;
    bool null = false;                /* pass NULL as the out-pointer or buffer */
    std::vector<uint8_t> bytes;       /* SB in, GB out */
    std::vector<uint32_t> list;       /* SL in, GL out */
    uint32_t capacity = 64;           /* GB bytes, GL elements */
    // The count a GB or GL call reports; run_GB and run_GL preset it before each call.
    uint32_t received = 0;
};

// Seeds the out-variable from io.value, so a getter that does not write it leaves the seed
// visible: kSentinel 0xEEEEEEEE cast to uint8_t is 0xEE, which is why the tests compare against
// kSentinel & mask(width). The result is widened back through the cast, so an int32_t -1 becomes
// 0xFFFFFFFF.
template <class C, class T>
aErr runGet(C& e, aErr (C::*f)(T*), Io& io)
{
    T v = (T)io.value;
    aErr r = (e.*f)(io.null ? nullptr : &v);
    io.value = (uint32_t)v;
    return r;
}
// Same as runGet, with io.sub passed first as the subindex.
template <class C, class T>
aErr runGetSub(C& e, aErr (C::*f)(uint8_t, T*), Io& io)
{
    T v = (T)io.value;
    aErr r = (e.*f)(io.sub, io.null ? nullptr : &v);
    io.value = (uint32_t)v;
    return r;
}
// The cast keeps only the low bytes of io.value: 0x80200546 passed to a uint8_t setter sends 0x46.
template <class C, class T>
aErr runSet(C& e, aErr (C::*f)(T), Io& io)
{
    return (e.*f)((T)io.value);
}

/* One runner per kind: the member pointer must have exactly the kind's
 * signature, or the table does not compile. */
template <class C> aErr run_G8(C& e, aErr (C::*f)(uint8_t*), Io& io) { return runGet(e, f, io); }
template <class C> aErr run_G16(C& e, aErr (C::*f)(uint16_t*), Io& io) { return runGet(e, f, io); }
template <class C> aErr run_G32(C& e, aErr (C::*f)(uint32_t*), Io& io) { return runGet(e, f, io); }
template <class C> aErr run_GI32(C& e, aErr (C::*f)(int32_t*), Io& io) { return runGet(e, f, io); }
// GI32Z has the signature of GI32; the two kinds differ only in what the tests expect in the value
// after a failure.
template <class C> aErr run_GI32Z(C& e, aErr (C::*f)(int32_t*), Io& io) { return runGet(e, f, io); }
template <class C> aErr run_G8S(C& e, aErr (C::*f)(uint8_t, uint8_t*), Io& io) { return runGetSub(e, f, io); }
template <class C> aErr run_GI32S(C& e, aErr (C::*f)(uint8_t, int32_t*), Io& io) { return runGetSub(e, f, io); }
template <class C> aErr run_S8(C& e, aErr (C::*f)(uint8_t), Io& io) { return runSet(e, f, io); }
template <class C> aErr run_S16(C& e, aErr (C::*f)(uint16_t), Io& io) { return runSet(e, f, io); }
template <class C> aErr run_S32(C& e, aErr (C::*f)(uint32_t), Io& io) { return runSet(e, f, io); }
template <class C> aErr run_SI32(C& e, aErr (C::*f)(int32_t), Io& io) { return runSet(e, f, io); }
// The subindex goes first, then the value narrowed to one byte.
template <class C> aErr run_S8S(C& e, aErr (C::*f)(uint8_t, uint8_t), Io& io) { return (e.*f)(io.sub, (uint8_t)io.value); }
// Actions take no arguments, so io is ignored.
template <class C> aErr run_CALL(C& e, aErr (C::*f)(), Io&) { return (e.*f)(); }
template <class C>
aErr run_GB(C& e, aErr (C::*f)(uint8_t*, uint32_t, uint32_t*), Io& io)
{
    // A zeroed buffer of exactly capacity bytes is passed, and received is preset to 0xFFFF so a
    // call that never writes it shows up.
    io.bytes.assign(io.capacity, 0);
    io.received = 0xFFFF;
    aErr r = (e.*f)(io.null ? nullptr : io.bytes.data(), io.capacity, &io.received);
    // Trimming to the reported count, never past capacity, lets a successful read compare equal to
    // the stored bytes; 30 bytes received into a capacity of 64 leaves 30.
    io.bytes.resize(std::min<uint32_t>(io.received, io.capacity));
    return r;
}
template <class C> aErr run_SB(C& e, aErr (C::*f)(const uint8_t*, uint32_t), Io& io) { return (e.*f)(io.bytes.data(), (uint32_t)io.bytes.size()); }
// Same call as SB; the kind only tells the sweep to check the rule of exactly 4 bytes.
template <class C> aErr run_SB4(C& e, aErr (C::*f)(const uint8_t*, uint32_t), Io& io) { return run_SB(e, f, io); }
template <class C>
aErr run_GL(C& e, aErr (C::*f)(uint32_t*, uint32_t, uint32_t*), Io& io)
{
    // Unlike run_GB the list is not trimmed, so callers either compare its first received elements
    // or set capacity to the expected count.
    io.list.assign(io.capacity, 0);
    io.received = 0xFFFF;
    return (e.*f)(io.null ? nullptr : io.list.data(), io.capacity, &io.received);
}
template <class C> aErr run_SL(C& e, aErr (C::*f)(const uint32_t*, uint32_t), Io& io) { return (e.*f)(io.list.data(), (uint32_t)io.list.size()); }

// One table entry: the class and method names as text, for trace messages and the exported-symbol
// check; the command byte and option number; the kind; and a call that builds a fresh entity on
// the given module and index each time.
struct Row {
    std::string cls;
    std::string name;
    uint8_t cmd;
    uint8_t opt;
    K kind;
    std::function<aErr(Module*, uint8_t, Io&)> call;
};

// The run_ template of the kind accepts only a member pointer with exactly that kind's signature,
// so a row with the wrong kind fails to compile. Each expansion ends in a comma, so the rows are
// listed without separators.
#define R(C, cmd, name, opt, k)                                                         \
    Row{#C, #name, cmd, opt, K::k, [](Module* m, uint8_t index, Io& io) {              \
            C e;                                                                        \
            e.init(m, index);                                                           \
            return run_##k<C>(e, &C::name, io);                                         \
        }},

/* Every plain accessor: (class, command, name, option, kind), written out
 * from the classes' documented option tables, not from the library's own. */
const std::vector<Row>& rows()
{
    // Built once on the first call and shared by every test; the Row::call lambdas capture
    // nothing.
    static const std::vector<Row> all = {
    R(PowerDeliveryClass, 36, getPowerDataObjectList, 2, GL)
    R(PowerDeliveryClass, 36, getPowerDataObjectEnabledList, 4, G8S)
    R(PowerDeliveryClass, 36, getConnectionState, 7, G8)
    R(PowerDeliveryClass, 36, getCableVoltageMax, 16, G8)
    R(PowerDeliveryClass, 36, getCableCurrentMax, 17, G8)
    R(PowerDeliveryClass, 36, getCableSpeedMax, 18, G8)
    R(PowerDeliveryClass, 36, getCableType, 19, G8)
    R(PowerDeliveryClass, 36, getCableOrientation, 20, G8)
    R(PowerDeliveryClass, 36, getPowerRole, 22, G8)
    R(PowerDeliveryClass, 36, setPowerRole, 22, S8)
    R(PowerDeliveryClass, 36, getPowerRolePreferred, 23, G8)
    R(PowerDeliveryClass, 36, setPowerRolePreferred, 23, S8)
    R(PowerDeliveryClass, 36, getPeakCurrentConfiguration, 24, G8)
    R(PowerDeliveryClass, 36, setPeakCurrentConfiguration, 24, S8)
    R(PowerDeliveryClass, 36, getFastRoleSwapCurrent, 25, G8)
    R(PowerDeliveryClass, 36, setFastRoleSwapCurrent, 25, S8)
    R(PowerDeliveryClass, 36, getOverride, 41, G32)
    R(PowerDeliveryClass, 36, setOverride, 41, S32)
    R(PowerDeliveryClass, 36, request, 42, S8)
    R(PowerDeliveryClass, 36, requestStatus, 43, G32)
    R(PowerDeliveryClass, 36, getFlagMode, 44, G8S)
    R(PowerDeliveryClass, 36, setFlagMode, 44, S8S)
    R(PowerDeliveryClass, 36, resetEntityToFactoryDefaults, 54, CALL)
    R(RailClass, 32, getVoltage, 1, GI32Z)
    R(RailClass, 32, getCurrent, 2, GI32Z)
    R(RailClass, 32, getCurrentLimit, 3, GI32Z)
    R(RailClass, 32, setCurrentLimit, 3, SI32)
    R(RailClass, 32, getTemperature, 4, GI32Z)
    R(RailClass, 32, getEnable, 5, G8)
    R(RailClass, 32, setEnable, 5, S8)
    R(RailClass, 32, getKelvinSensingEnable, 7, G8)
    R(RailClass, 32, setKelvinSensingEnable, 7, S8)
    R(RailClass, 32, getKelvinSensingState, 8, G8)
    R(RailClass, 32, getOperationalMode, 9, G8)
    R(RailClass, 32, setOperationalMode, 9, S8)
    R(RailClass, 32, getOperationalState, 10, G32)
    R(RailClass, 32, getVoltageSetpoint, 11, GI32Z)
    R(RailClass, 32, setVoltageSetpoint, 11, SI32)
    R(RailClass, 32, getCurrentSetpoint, 12, GI32Z)
    R(RailClass, 32, setCurrentSetpoint, 12, SI32)
    R(RailClass, 32, getVoltageMinLimit, 13, GI32Z)
    R(RailClass, 32, setVoltageMinLimit, 13, SI32)
    R(RailClass, 32, getVoltageMaxLimit, 14, GI32Z)
    R(RailClass, 32, setVoltageMaxLimit, 14, SI32)
    R(RailClass, 32, getPower, 15, GI32Z)
    R(RailClass, 32, getPowerSetpoint, 16, GI32Z)
    R(RailClass, 32, setPowerSetpoint, 16, SI32)
    R(RailClass, 32, getPowerLimit, 17, GI32Z)
    R(RailClass, 32, setPowerLimit, 17, SI32)
    R(RailClass, 32, getResistance, 18, GI32Z)
    R(RailClass, 32, getResistanceSetpoint, 19, GI32Z)
    R(RailClass, 32, setResistanceSetpoint, 19, SI32)
    R(RailClass, 32, clearFaults, 20, CALL)
    R(TemperatureClass, 33, getValue, 1, GI32)
    R(TemperatureClass, 33, getValueMin, 2, GI32)
    R(TemperatureClass, 33, getValueMax, 3, GI32)
    R(TemperatureClass, 33, resetEntityToFactoryDefaults, 4, CALL)
    R(AnalogClass, 30, getConfiguration, 1, G8)
    R(AnalogClass, 30, setConfiguration, 1, S8)
    R(AnalogClass, 30, getValue, 2, G16)
    R(AnalogClass, 30, setValue, 2, S16)
    R(AnalogClass, 30, getVoltage, 3, GI32)
    R(AnalogClass, 30, setVoltage, 3, SI32)
    R(AnalogClass, 30, getBulkCaptureSampleRate, 4, G32)
    R(AnalogClass, 30, setBulkCaptureSampleRate, 4, S32)
    R(AnalogClass, 30, getBulkCaptureNumberOfSamples, 5, G32)
    R(AnalogClass, 30, setBulkCaptureNumberOfSamples, 5, S32)
    R(AnalogClass, 30, initiateBulkCapture, 6, CALL)
    R(AnalogClass, 30, getBulkCaptureState, 7, G8)
    R(AnalogClass, 30, getRange, 8, G8)
    R(AnalogClass, 30, setRange, 8, S8)
    R(AnalogClass, 30, getEnable, 9, G8)
    R(AnalogClass, 30, setEnable, 9, S8)
    R(DigitalClass, 31, getConfiguration, 1, G8)
    R(DigitalClass, 31, setConfiguration, 1, S8)
    R(DigitalClass, 31, getState, 2, G8)
    R(DigitalClass, 31, setState, 2, S8)
    R(DigitalClass, 31, getStateAll, 3, G32)
    R(DigitalClass, 31, setStateAll, 3, S32)
    R(RelayClass, 34, getEnable, 1, G8)
    R(RelayClass, 34, setEnable, 1, S8)
    R(RelayClass, 34, getVoltage, 2, GI32)
    R(MuxClass, 6, getEnable, 1, G8)
    R(MuxClass, 6, setEnable, 1, S8)
    R(MuxClass, 6, getChannel, 2, G8)
    R(MuxClass, 6, setChannel, 2, S8)
    R(MuxClass, 6, getChannelVoltage, 3, GI32S)
    R(MuxClass, 6, getConfiguration, 4, GI32)
    R(MuxClass, 6, setConfiguration, 4, SI32)
    R(MuxClass, 6, getSplitMode, 5, GI32)
    R(MuxClass, 6, setSplitMode, 5, SI32)
    R(PointerClass, 7, getOffset, 1, G16)
    R(PointerClass, 7, setOffset, 1, S16)
    R(PointerClass, 7, getMode, 2, G8)
    R(PointerClass, 7, setMode, 2, S8)
    R(PointerClass, 7, getTransferStore, 3, G8)
    R(PointerClass, 7, setTransferStore, 3, S8)
    R(PointerClass, 7, getChar, 4, G8)
    R(PointerClass, 7, setChar, 4, S8)
    R(PointerClass, 7, getShort, 5, G16)
    R(PointerClass, 7, setShort, 5, S16)
    R(PointerClass, 7, getInt, 6, G32)
    R(PointerClass, 7, setInt, 6, S32)
    R(PointerClass, 7, initiateTransferToStore, 7, S8)
    R(PointerClass, 7, initiateTransferFromStore, 8, S8)
    R(RCServoClass, 13, getEnable, 1, G8)
    R(RCServoClass, 13, setEnable, 1, S8)
    R(RCServoClass, 13, getPosition, 2, G8)
    R(RCServoClass, 13, setPosition, 2, S8)
    R(RCServoClass, 13, getReverse, 3, G8)
    R(RCServoClass, 13, setReverse, 3, S8)
    R(SignalClass, 14, getEnable, 1, G8)
    R(SignalClass, 14, setEnable, 1, S8)
    R(SignalClass, 14, getInvert, 2, G8)
    R(SignalClass, 14, setInvert, 2, S8)
    R(SignalClass, 14, getT3Time, 3, G32)
    R(SignalClass, 14, setT3Time, 3, S32)
    R(SignalClass, 14, getT2Time, 4, G32)
    R(SignalClass, 14, setT2Time, 4, S32)
    R(EqualizerClass, 15, getReceiverConfig, 1, G8S)
    R(EqualizerClass, 15, setReceiverConfig, 1, S8S)
    R(EqualizerClass, 15, getTransmitterConfig, 2, G8)
    R(EqualizerClass, 15, setTransmitterConfig, 2, S8)
    R(UARTClass, 35, getEnable, 1, G8)
    R(UARTClass, 35, setEnable, 1, S8)
    R(UARTClass, 35, getBaudRate, 2, G32)
    R(UARTClass, 35, setBaudRate, 2, S32)
    R(UARTClass, 35, getProtocol, 3, G8)
    R(UARTClass, 35, setProtocol, 3, S8)
    R(USBSystemClass, 38, getUpstream, 2, G8)
    R(USBSystemClass, 38, setUpstream, 2, S8)
    R(USBSystemClass, 38, getEnumerationDelay, 3, G32)
    R(USBSystemClass, 38, setEnumerationDelay, 3, S32)
    R(USBSystemClass, 38, getDataRoleList, 4, G32)
    R(USBSystemClass, 38, getEnabledList, 5, G32)
    R(USBSystemClass, 38, setEnabledList, 5, S32)
    R(USBSystemClass, 38, getModeList, 6, GL)
    R(USBSystemClass, 38, setModeList, 6, SL)
    R(USBSystemClass, 38, getStateList, 7, GL)
    R(USBSystemClass, 38, getPowerBehavior, 8, G8)
    R(USBSystemClass, 38, setPowerBehavior, 8, S8)
    R(USBSystemClass, 38, getPowerBehaviorConfig, 9, GL)
    R(USBSystemClass, 38, setPowerBehaviorConfig, 9, SL)
    R(USBSystemClass, 38, getDataRoleBehavior, 10, G8)
    R(USBSystemClass, 38, setDataRoleBehavior, 10, S8)
    R(USBSystemClass, 38, getDataRoleBehaviorConfig, 11, GL)
    R(USBSystemClass, 38, setDataRoleBehaviorConfig, 11, SL)
    R(USBSystemClass, 38, getSelectorMode, 12, G8)
    R(USBSystemClass, 38, setSelectorMode, 12, S8)
    R(USBSystemClass, 38, resetEntityToFactoryDefaults, 13, CALL)
    R(USBSystemClass, 38, getOverride, 14, G32)
    R(USBSystemClass, 38, setOverride, 14, S32)
    R(USBSystemClass, 38, getUpstreamHS, 15, G8)
    R(USBSystemClass, 38, setUpstreamHS, 15, S8)
    R(USBSystemClass, 38, getUpstreamSS, 16, G8)
    R(USBSystemClass, 38, setUpstreamSS, 16, S8)
    R(USBSystemClass, 38, getDataHSMaxDatarate, 17, G32)
    R(USBSystemClass, 38, setDataHSMaxDatarate, 17, S32)
    R(USBSystemClass, 38, getDataSSMaxDatarate, 18, G32)
    R(USBSystemClass, 38, setDataSSMaxDatarate, 18, S32)
    R(EthernetClass, 39, getEnabled, 1, G8)
    R(EthernetClass, 39, setEnabled, 1, S8)
    R(EthernetClass, 39, getNetworkConfiguration, 2, G8)
    R(EthernetClass, 39, setNetworkConfiguration, 2, S8)
    R(EthernetClass, 39, getStaticIPv4Address, 3, GB)
    R(EthernetClass, 39, setStaticIPv4Address, 3, SB4)
    R(EthernetClass, 39, getStaticIPv4Netmask, 4, GB)
    R(EthernetClass, 39, setStaticIPv4Netmask, 4, SB4)
    R(EthernetClass, 39, getStaticIPv4Gateway, 5, GB)
    R(EthernetClass, 39, setStaticIPv4Gateway, 5, SB4)
    R(EthernetClass, 39, getIPv4Address, 6, GB)
    R(EthernetClass, 39, getIPv4Netmask, 7, GB)
    R(EthernetClass, 39, getIPv4Gateway, 8, GB)
    R(EthernetClass, 39, getStaticIPv4DNSAddress, 9, GB)
    R(EthernetClass, 39, setStaticIPv4DNSAddress, 9, SB4)
    R(EthernetClass, 39, getIPv4DNSAddress, 10, GB)
    R(EthernetClass, 39, getHostname, 11, GB)
    R(EthernetClass, 39, setHostname, 11, SB)
    R(EthernetClass, 39, getMACAddress, 12, GB)
    R(EthernetClass, 39, getTessaldPort, 13, G16)
    R(EthernetClass, 39, setTessaldPort, 13, S16)
    R(POEClass, 40, getPowerMode, 1, G8)
    R(POEClass, 40, setPowerMode, 1, S8)
    R(POEClass, 40, getPowerState, 2, G8)
    R(POEClass, 40, getPair12SourcingClass, 5, G8)
    R(POEClass, 40, setPair12SourcingClass, 5, S8)
    R(POEClass, 40, getPair34SourcingClass, 6, G8)
    R(POEClass, 40, setPair34SourcingClass, 6, S8)
    R(POEClass, 40, getPair12RequestedClass, 7, G8)
    R(POEClass, 40, getPair34RequestedClass, 8, G8)
    R(POEClass, 40, getPair12DiscoveredClass, 9, G8)
    R(POEClass, 40, getPair34DiscoveredClass, 10, G8)
    R(POEClass, 40, getPair12DetectionStatus, 11, G8)
    R(POEClass, 40, getPair34DetectionStatus, 12, G8)
    R(POEClass, 40, getPair12Voltage, 13, GI32)
    R(POEClass, 40, getPair34Voltage, 14, GI32)
    R(POEClass, 40, getPair12Current, 15, GI32)
    R(POEClass, 40, getPair34Current, 16, GI32)
    R(POEClass, 40, getPair12Resistance, 17, GI32)
    R(POEClass, 40, getPair34Resistance, 18, GI32)
    R(POEClass, 40, getPair12Capacitance, 19, GI32)
    R(POEClass, 40, getPair34Capacitance, 20, GI32)
    R(POEClass, 40, resetEntityToFactoryDefaults, 21, CALL)
    R(HDBaseTClass, 41, getSerialNumber, 2, GB)
    R(HDBaseTClass, 41, getFirmwareVersion, 3, G32)
    R(HDBaseTClass, 41, getState, 4, G32)
    R(HDBaseTClass, 41, getCableLength, 5, G8)
    R(HDBaseTClass, 41, getMSE, 6, G32)
    R(HDBaseTClass, 41, getRetransmissionRate, 7, G32)
    R(HDBaseTClass, 41, getLinkUtilization, 8, G32)
    R(HDBaseTClass, 41, getEncodingState, 9, G8)
    R(HDBaseTClass, 41, getUSB2DeviceTree, 10, GB)
    R(HDBaseTClass, 41, getUSB3DeviceTree, 11, GB)

    };
    return all;
}
#undef R

/* The attribute-addressed methods of PowerDeliveryClass, with their
 * demangled argument lists. */
const std::vector<std::pair<std::string, std::string>> kPowerDeliveryOwn = {
    {"packDataObjectAttributes", "(unsigned char*, unsigned char, unsigned char, unsigned char)"},
    {"unpackDataObjectAttributes", "(unsigned char, unsigned char*, unsigned char*, unsigned char*)"},
    {"getPowerDataObject", "(unsigned char, unsigned char, unsigned char, unsigned int*)"},
    {"setPowerDataObject", "(unsigned char, unsigned char, unsigned int)"},
    {"getPowerDataObjectEnabled", "(unsigned char, unsigned char, unsigned char*)"},
    {"setPowerDataObjectEnabled", "(unsigned char, unsigned char, unsigned char)"},
    {"getNumberOfPowerDataObjects", "(unsigned char, unsigned char, unsigned char*)"},
    {"resetPowerDataObjectToDefault", "(unsigned char, unsigned char)"},
    {"getRequestDataObject", "(unsigned char, unsigned int*)"},
    {"setRequestDataObject", "(unsigned int)"},
};

// Gives each kind's parameter list as it appears in the demangled exported names: GI32 and GI32Z
// share "(int*)", SB and SB4 share one list, and const follows the type as the demangler writes
// it.
std::string signatureOf(K k)
{
    switch (k) {
    case K::G8: return "(unsigned char*)";
    case K::G16: return "(unsigned short*)";
    case K::G32: return "(unsigned int*)";
    case K::GI32: case K::GI32Z: return "(int*)";
    case K::G8S: return "(unsigned char, unsigned char*)";
    case K::GI32S: return "(unsigned char, int*)";
    case K::S8: return "(unsigned char)";
    case K::S16: return "(unsigned short)";
    case K::S32: return "(unsigned int)";
    case K::SI32: return "(int)";
    case K::S8S: return "(unsigned char, unsigned char)";
    case K::CALL: return "()";
    case K::GB: return "(unsigned char*, unsigned int, unsigned int*)";
    case K::SB: case K::SB4: return "(unsigned char const*, unsigned int)";
    case K::GL: return "(unsigned int*, unsigned int, unsigned int*)";
    case K::SL: return "(unsigned int const*, unsigned int)";
    }
    return "?";
}

// Only scalar getters count here; the byte-array and list getters GB and GL take their own paths
// in the tests.
bool isGetter(K k)
{
    switch (k) {
    case K::G8: case K::G16: case K::G32: case K::GI32: case K::GI32Z: case K::G8S: case K::GI32S:
        return true;
    default:
        return false;
    }
}
bool isSetter(K k) { return k == K::S8 || k == K::S16 || k == K::S32 || k == K::SI32 || k == K::S8S; }
// Kinds whose call takes a subindex byte first; the request carries it after the entity byte.
bool hasSub(K k) { return k == K::G8S || k == K::GI32S || k == K::S8S; }

/* Value bytes on the wire of a scalar kind. */
int widthOf(K k)
{
    switch (k) {
    case K::G8: case K::G8S: case K::S8: case K::S8S: return 1;
    case K::G16: case K::S16: return 2;
    // Covers the 32-bit scalars; for actions, byte arrays and lists the width is not used.
    default: return 4;
    }
}
// Width 4 is handled apart because shifting 1u by 32 bits is undefined; width 2 gives 0xFFFF and
// width 1 gives 0xFF.
uint32_t mask(int width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

ValueKind simKind(K k)
{
    switch (k) {
    case K::CALL: return ValueKind::Action;
    // Byte arrays and uint32 lists are both kept in the simulator's store as bytes.
    case K::GB: case K::SB: case K::SB4: case K::GL: case K::SL: return ValueKind::Bytes;
    default:
        // Scalar kinds map by wire width alone, so signed and unsigned kinds of one width share a
        // store kind.
        return widthOf(k) == 1 ? ValueKind::U8 : widthOf(k) == 2 ? ValueKind::U16 : ValueKind::U32;
    }
}

// a is taken by value, so the caller's vector is left unchanged.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Copies the elements as raw memory, so the bytes follow the machine's own byte order; SL requests
// and GL replies are checked in this form.
std::vector<uint8_t> hostBytes(const std::vector<uint32_t>& list)
{
    std::vector<uint8_t> out(list.size() * 4);
    // An empty vector may have no data pointer, so memcpy is skipped for it.
    if (!list.empty())
        memcpy(out.data(), list.data(), out.size());
    return out;
}

// Address of the simulated module that every fixture test talks to.
constexpr uint8_t kAddr = 6;
constexpr uint8_t kIndex = 2;
// The entity byte as requests carry it: kIndex with 0x20 set, that is 0x22, while replies echo the
// plain index 2.
constexpr uint8_t kSpec = 0x20 | kIndex;
// Subindex used by the subindexed kinds in the sweep.
constexpr uint8_t kSub = 0x17;
// Seed value; a getter that fails must leave it, masked to its width, in place.
constexpr uint32_t kSentinel = 0xEEEEEEEE;

// Fixture that starts a SimDevice at a given loopback address, connects a module at kAddr through
// it and teaches the simulator each option's kind from the table.
struct ApiEntities : ::testing::Test {
    std::unique_ptr<SimDevice> sim;
    std::unique_ptr<Module> module;

    void start(const char* ip)
    {
        sim = std::make_unique<SimDevice>(ip);
        module = connectedModule(*sim, kAddr);
        ASSERT_NE(module, nullptr);
        /* The simulated device learns each option's kind from the table. */
        std::map<std::pair<uint8_t, uint8_t>, std::pair<ValueKind, bool>> kinds;
        for (const Row& r : rows()) {
            auto want = std::make_pair(simKind(r.kind), hasSub(r.kind));
            auto it = kinds.emplace(std::make_pair(r.cmd, r.opt), want).first;
            ASSERT_EQ(it->second, want) << r.cls << "::" << r.name << ": get and set disagree";
            // define is called again for each duplicate, always with the value just checked.
            sim->store->define(r.cmd, r.opt, want.first, want.second);
        }
        // The records start empty, so sent() in a test lists only that test's requests.
        sim->dev->clearRecords();
    }
    std::vector<Packet> sent() { return requests(*sim->dev); }
    aErr call(const Row& r, Io& io) { return r.call(module.get(), kIndex, io); }
    /* Every packet sent so far has reached the device (a request that ends
     * early, at an error reply to its first chunk, may have more in flight),
     * and the records start afresh. */
    void settle()
    {
        // The SystemClass round trip on entity 0 is ordered behind anything already in flight;
        // clearing afterwards also drops its own request.
        SystemClass sys;
        sys.init(module.get(), 0);
        uint8_t model = 0;
        ASSERT_EQ(sys.getModel(&model), aErrNone);
        sim->dev->clearRecords();
    }
    /* A NULL out-pointer or buffer is refused before anything is sent. */
    void expectNullRefused(const Row& r, Io io)
    {
        sim->dev->clearRecords();
        // io is a copy, so setting null here does not carry over to the caller's later calls.
        io.null = true;
        EXPECT_EQ(call(r, io), aErrParam);
        EXPECT_TRUE(nothingSent(*sim->dev));
    }
    /* An error reply gives the device's code. */
    void expectDeviceError(const Row& r, Io& io, uint8_t code)
    {
        // The error stays set for this option in the store until clearErrors; the expected aErr is
        // the code itself, as 29 comes back as aErrInvalidOption and 26 as aErrIndexRange.
        sim->store->setError(kAddr, r.cmd, r.opt, code);
        EXPECT_EQ(call(r, io), (aErr)code);
    }
    const Row* find(const std::string& cls, const std::string& name)
    {
        for (const Row& r : rows())
            if (r.cls == cls && r.name == name)
                return &r;
        return nullptr;
    }
    /* The getter of the same class and option as a setter. */
    const Row* getterFor(const Row& set)
    {
        for (const Row& r : rows())
            if (r.cls == set.cls && r.opt == set.opt && r.name != set.name &&
                (isGetter(r.kind) || r.kind == K::GB || r.kind == K::GL))
                return &r;
        return nullptr;
    }
    void TearDown() override
    {
        // The module is released while its simulated device still exists.
        module.reset();
        sim.reset();
    }
};

uint32_t patternOf(const Row& r)
{
    // Builds a value distinct per row, with the top bit set so signed kinds see a negative number:
    // command 32, option 5 gives 0x80000000 | 0x200000 | 0x0500 | 0x46 = 0x80200546, which masked
    // to one byte is 0x46.
    return 0x80000000u | ((uint32_t)r.cmd << 16) | ((uint32_t)r.opt << 8) | (0x41u + r.opt);
}

/* ---- exported names and signatures ---- */

TEST(ApiEntitiesExports, EveryAccessorIsAnExportedMemberWithItsSignature)
{
    const std::set<std::string> text = exportedFunctions();
    // The demangled exported function names from ApiTestUtil; the test stops at once if none were
    // found.
    ASSERT_FALSE(text.empty());

    const std::string ns = "Quenlor::Tessal::";
    std::map<std::string, std::set<std::string>> expected;  /* class -> symbols */
    // Full symbol text per class, such as "Quenlor::Tessal::RailClass::getEnable(unsigned char*)".
    for (const Row& r : rows())
        expected[r.cls].insert(ns + r.cls + "::" + r.name + signatureOf(r.kind));
    for (auto& m : kPowerDeliveryOwn)
        expected["PowerDeliveryClass"].insert(ns + "PowerDeliveryClass::" + m.first + m.second);
    // 16 classes in the table; the attribute methods join PowerDeliveryClass rather than forming a
    // class of their own.
    ASSERT_EQ(expected.size(), 16u);
    size_t accessors = 0;
    for (auto& cls : expected) {
        SCOPED_TRACE(cls.first);
        for (const std::string& sym : cls.second)
            EXPECT_EQ(text.count(sym), 1u) << sym;
        const std::string c = ns + cls.first + "::";
        // Besides the accessors, each class must export init and its copy constructor.
        EXPECT_EQ(text.count(c + "init(" + ns + "Module*, unsigned char)"), 1u);
        EXPECT_EQ(text.count(c + cls.first + "(" + ns + cls.first + " const&)"), 1u);
        /* Nothing else is exported under the class but what every entity has. */
        for (const std::string& sym : text) {
            if (sym.compare(0, c.size(), c) != 0)
                continue;
            // The member name is the text between the class prefix and the first '(', such as
            // "getEnable".
            const std::string member = sym.substr(c.size(), sym.find('(') - c.size());
            // Constructors, the destructor, operator= and init are allowed without being listed.
            if (member == cls.first || member == "~" + cls.first || member == "operator=" ||
                member == "init")
                continue;
            EXPECT_EQ(cls.second.count(sym), 1u) << "unexpected export " << sym;
        }
        // Counted from the set, so two rows naming the same method with the same signature would
        // count once.
        accessors += cls.second.size();
    }
    EXPECT_EQ(accessors, 223u);  /* 213 table rows and 10 attribute methods */
}

/* ---- the sweep ---- */

TEST_F(ApiEntities, EveryAccessorSendsItsRequestAndRoundTrips)
{
    start("127.0.13.1");
    // Counts setters whose value was read back through a getter.
    int roundTrips = 0;
    std::set<std::string> setOnly;
    for (const Row& r : rows()) {
        SCOPED_TRACE(r.cls + "::" + r.name);
        // Errors left by the previous row's checks are cleared before this row starts.
        sim->store->clearErrors();
        settle();
        // Requests set 0x40 in the option byte for reads and 0x80 for writes and actions: option 5
        // goes out as 0x45 or 0x85.
        const uint8_t getOpt = (uint8_t)(r.opt | 0x40), setOpt = (uint8_t)(r.opt | 0x80);
        const std::vector<uint8_t> getReq{r.cmd, getOpt, kSpec}, setReq{r.cmd, setOpt, kSpec};
        Io io;
        if (isGetter(r.kind)) {
            const int w = widthOf(r.kind);
            // Masked to the kind's width, so the expected value is what the getter can return:
            // 0x46 for a G8 row with option 5.
            const uint32_t want = patternOf(r) & mask(w);
            const uint8_t sub = hasSub(r.kind) ? kSub : 0;
            sim->store->put(kAddr, r.cmd, r.opt, kIndex, sub, want, simKind(r.kind));
            io.sub = sub;
            io.value = kSentinel;
            ASSERT_EQ(call(r, io), aErrNone);
            EXPECT_EQ(io.value, want);
            // Exactly one request: command, read option and entity byte, then the subindex for
            // subindexed kinds.
            EXPECT_EQ(sent(), std::vector<Packet>({Packet(kAddr, hasSub(r.kind) ? cat(getReq, {sub}) : getReq)}));
            expectNullRefused(r, io);
            /* An error reply: its code, and the value is not written (the
             * rail's int32 getters leave 0). */
            io.value = kSentinel;
            expectDeviceError(r, io, 29);
            // An error reply leaves the seed in place, except for GI32Z getters, which write 0.
            EXPECT_EQ(io.value, r.kind == K::GI32Z ? 0u : kSentinel & mask(w));
        } else if (isSetter(r.kind)) {
            const int w = widthOf(r.kind);
            const uint32_t v = patternOf(r) & mask(w);
            const uint8_t sub = hasSub(r.kind) ? kSub : 0;
            io.sub = sub;
            io.value = v;
            ASSERT_EQ(call(r, io), aErrNone);
            // The value follows the header big-endian in the kind's width, after the subindex if
            // any; AnalogClass setValue (command 30, option 2) has pattern 0x801E0243 and sends
            // 0x02, 0x43.
            EXPECT_EQ(sent(), std::vector<Packet>({Packet(kAddr, cat(hasSub(r.kind) ? cat(setReq, {sub}) : setReq, bigEndianBytes(v, w)))}));
            uint32_t stored = 0;
            // The simulator stored exactly the value that was sent.
            ASSERT_TRUE(sim->store->get(kAddr, r.cmd, r.opt, kIndex, sub, &stored));
            EXPECT_EQ(stored, v);
            // The getter gets the same subindex, so subindexed options are read from the entry
            // just written.
            if (const Row* g = getterFor(r)) {
                Io back;
                back.sub = sub;
                back.value = kSentinel;
                ASSERT_EQ(call(*g, back), aErrNone) << g->name;
                EXPECT_EQ(back.value, v) << g->name;
                roundTrips++;
            } else {
                // Setters without a getter are collected and compared with a fixed list after the
                // loop.
                setOnly.insert(r.cls + "::" + r.name);
            }
            expectDeviceError(r, io, 7);
        } else if (r.kind == K::CALL) {
            // An action sends the write-flagged request with no payload, and the store counts one
            // call.
            ASSERT_EQ(call(r, io), aErrNone);
            EXPECT_EQ(sent(), std::vector<Packet>({Packet(kAddr, setReq)}));
            EXPECT_EQ(sim->store->calls(kAddr, r.cmd, r.opt, kIndex), 1);
            expectDeviceError(r, io, 7);
        } else if (r.kind == K::GB) {
            // 30 bytes, the length that a byte-array set sends as two packets, as checked below.
            std::vector<uint8_t> value(30);
            for (size_t i = 0; i < value.size(); i++)
                value[i] = (uint8_t)(patternOf(r) + i * 3);
            sim->store->putBytes(kAddr, r.cmd, r.opt, kIndex, value);
            ASSERT_EQ(call(r, io), aErrNone);
            EXPECT_EQ(io.received, 30u);
            EXPECT_EQ(io.bytes, value);
            EXPECT_EQ(sent(), std::vector<Packet>({Packet(kAddr, getReq)}));
            // A buffer of 10 for 30 stored bytes gives aErrMemory, with received set to 0 rather
            // than left at 0xFFFF.
            io.capacity = 10;
            EXPECT_EQ(call(r, io), aErrMemory);
            EXPECT_EQ(io.received, 0u);
            io.capacity = 64;
            expectNullRefused(r, io);
            expectDeviceError(r, io, 29);
        } else if (r.kind == K::SB || r.kind == K::SB4) {
            // SB4 rows get exactly 4 bytes, plain SB rows 30.
            const size_t n = r.kind == K::SB4 ? 4 : 30;
            io.bytes.resize(n);
            for (size_t i = 0; i < n; i++)
                io.bytes[i] = (uint8_t)(patternOf(r) + 11 * i);
            ASSERT_EQ(call(r, io), aErrNone);
            auto s = sent();
            // Four bytes travel in one packet followed by 0x00; 30 bytes split as 24 then 6, the
            // first chunk followed by 0x80 and the last by 0x01.
            if (n == 4) {
                EXPECT_EQ(s, std::vector<Packet>({Packet(kAddr, cat(cat(setReq, io.bytes), {0x00}))}));
            } else {
                std::vector<uint8_t> first(io.bytes.begin(), io.bytes.begin() + 24),
                    rest(io.bytes.begin() + 24, io.bytes.end());
                EXPECT_EQ(s, std::vector<Packet>({Packet(kAddr, cat(cat(setReq, first), {0x80})),
                                                  Packet(kAddr, cat(cat(setReq, rest), {0x01}))}));
            }
            // The store holds the reassembled bytes.
            EXPECT_EQ(sim->store->bytes(kAddr, r.cmd, r.opt, kIndex), io.bytes);
            const Row* g = getterFor(r);
            ASSERT_NE(g, nullptr);
            Io back;
            // back keeps the default capacity of 64, enough for either 4 or 30 bytes.
            ASSERT_EQ(call(*g, back), aErrNone);
            EXPECT_EQ(back.bytes, io.bytes);
            roundTrips++;
            if (r.kind == K::SB4) {
                /* An IPv4 address is 4 bytes: anything else is refused unsent. */
                for (size_t bad : {0u, 3u, 5u, 6u, 16u}) {
                    sim->dev->clearRecords();
                    Io wrong;
                    wrong.bytes.assign(bad, 1);
                    EXPECT_EQ(call(r, wrong), aErrSize) << bad;
                    EXPECT_TRUE(nothingSent(*sim->dev));
                }
            }
            expectDeviceError(r, io, 7);
        } else if (r.kind == K::GL) {
            // Three elements into a capacity of 4, so one slot is spare.
            const std::vector<uint32_t> value{0x01020304u, 0xA0B0C0D0u, patternOf(r)};
            sim->store->putBytes(kAddr, r.cmd, r.opt, kIndex, hostBytes(value));
            io.capacity = 4;
            ASSERT_EQ(call(r, io), aErrNone);
            EXPECT_EQ(io.received, 3u);
            // Only the first three of the four slots are compared.
            EXPECT_EQ(std::vector<uint32_t>(io.list.begin(), io.list.begin() + 3), value);
            EXPECT_EQ(sent(), std::vector<Packet>({Packet(kAddr, getReq)}));
            /* No whole number of elements: refused, and the count never
             * reaches past what the list holds. */
            sim->store->putBytes(kAddr, r.cmd, r.opt, kIndex, {1, 2, 3, 4, 5, 6});
            // Six bytes are not a whole number of 4-byte elements: aErrSize, and the count is 1,
            // the whole elements the reply holds (6 / 4).
            EXPECT_EQ(call(r, io), aErrSize);
            EXPECT_EQ(io.received, 1u);
            /* A count of 7 takes a reply of 28 bytes as 7 elements. */
            std::vector<uint32_t> seven{1, 2, 3, 4, 5, 6, 0xFFFFFFFF};
            sim->store->putBytes(kAddr, r.cmd, r.opt, kIndex, hostBytes(seven));
            // A capacity equal to the element count fits exactly; the 0xFFFFFFFF element shows no
            // bits are lost.
            io.capacity = 7;
            ASSERT_EQ(call(r, io), aErrNone);
            EXPECT_EQ(io.received, 7u);
            EXPECT_EQ(io.list, seven);
            io.capacity = 6;
            // One slot short of seven gives aErrMemory.
            EXPECT_EQ(call(r, io), aErrMemory);
            expectNullRefused(r, io);
            expectDeviceError(r, io, 29);
        } else if (r.kind == K::SL) {
            // The trailing 0 checks that a zero element is sent and stored like any other.
            io.list = {0x11223344u, patternOf(r), 0};
            ASSERT_EQ(call(r, io), aErrNone);
            /* Elements travel in host byte order. */
            EXPECT_EQ(sent(), std::vector<Packet>({Packet(kAddr, cat(cat(setReq, hostBytes(io.list)), {0x00}))}));
            EXPECT_EQ(sim->store->bytes(kAddr, r.cmd, r.opt, kIndex), hostBytes(io.list));
            const Row* g = getterFor(r);
            ASSERT_NE(g, nullptr);
            Io back;
            // A capacity of exactly 3 sizes back.list to the three elements, so it can compare
            // equal to io.list.
            back.capacity = 3;
            ASSERT_EQ(call(*g, back), aErrNone);
            EXPECT_EQ(back.list, io.list);
            roundTrips++;
            expectDeviceError(r, io, 7);
        }
    }
    sim->store->clearErrors();
    /* Only these set a value no getter reads back. */
    EXPECT_EQ(setOnly, std::set<std::string>({"PowerDeliveryClass::request",
                                              "PointerClass::initiateTransferToStore",
                                              "PointerClass::initiateTransferFromStore"}));
    size_t setters = 0;
    // Counts every row that writes a value; actions are not counted.
    for (const Row& r : rows())
        setters += isSetter(r.kind) || r.kind == K::SB || r.kind == K::SB4 || r.kind == K::SL;
    // Each such row either round-tripped or landed in setOnly, never both and never neither.
    EXPECT_EQ((size_t)roundTrips + setOnly.size(), setters);
}

/* ---- power data object attributes ---- */

TEST(ApiPowerDelivery, AttributeBytePackAndUnpack)
{
    // The byte packs role minus 1 in bit 7, partner in bit 6 and rule in bits 0 to 5: partner 1,
    // role 2, rule 5 gives 0x80 | 0x40 | 5 = 0xC5. Partner 0 to 1, role 1 to 2 and rule 0 to 63
    // are accepted; anything else is aErrParam with the byte left unchanged.
    struct Case {
        uint8_t partner, role, rule;
        aErr want;
        uint8_t byte;
    } cases[] = {
        {1, 2, 5, aErrNone, 0xC5}, {0, 1, 63, aErrNone, 0x3F}, {0, 2, 0, aErrNone, 0x80},
        {1, 1, 0, aErrNone, 0x40}, {0, 0, 1, aErrParam, 0}, {0, 3, 1, aErrParam, 0},
        {2, 1, 1, aErrParam, 0}, {0, 1, 64, aErrParam, 0}, {0xFF, 0xFF, 0xFF, aErrParam, 0},
    };
    for (auto& c : cases) {
        // The 0x5A seed shows refused calls do not write the byte.
        uint8_t b = 0x5A;
        EXPECT_EQ(PowerDeliveryClass::packDataObjectAttributes(&b, c.partner, c.role, c.rule), c.want);
        EXPECT_EQ(b, c.want == aErrNone ? c.byte : 0x5A);
    }
    EXPECT_EQ(PowerDeliveryClass::packDataObjectAttributes(nullptr, 0, 1, 0), aErrParam);
    // Every byte unpacks and packs back to itself, so all 256 values are valid attribute bytes.
    for (int b = 0; b < 256; b++) {
        uint8_t partner = 9, role = 9, rule = 99, again = 0;
        ASSERT_EQ(PowerDeliveryClass::unpackDataObjectAttributes((uint8_t)b, &partner, &role, &rule), aErrNone);
        EXPECT_EQ(partner, (b >> 6) & 1);
        EXPECT_EQ(role, ((b >> 7) & 1) + 1);
        EXPECT_EQ(rule, b & 0x3F);
        ASSERT_EQ(PowerDeliveryClass::packDataObjectAttributes(&again, partner, role, rule), aErrNone);
        EXPECT_EQ(again, b);
    }
    uint8_t x;
    EXPECT_EQ(PowerDeliveryClass::unpackDataObjectAttributes(0xC5, nullptr, &x, &x), aErrParam);
    EXPECT_EQ(PowerDeliveryClass::unpackDataObjectAttributes(0xC5, &x, nullptr, &x), aErrParam);
    EXPECT_EQ(PowerDeliveryClass::unpackDataObjectAttributes(0xC5, &x, &x, nullptr), aErrParam);
}

TEST_F(ApiEntities, PowerDeliveryDataObjectsByAttribute)
{
    start("127.0.13.2");
    PowerDeliveryClass pd;
    // Entity 0, so requests carry the entity byte 0x20.
    pd.init(module.get(), 0);
    /* Values of the device, by (option, subindex). */
    sim->store->put(kAddr, 36, 1, 0, 0xC5, 0x0A0B0C0D, ValueKind::U32);
    sim->store->put(kAddr, 36, 5, 0, 0xC0, 4, ValueKind::U8);
    sim->store->put(kAddr, 36, 6, 0, 0xC0, 0x1234ABCD, ValueKind::U32);
    sim->store->put(kAddr, 36, 6, 0, 0x80, 0x55667788, ValueKind::U32);
    sim->store->define(36, 1, ValueKind::U32, true);
    sim->store->define(36, 3, ValueKind::U8, true);
    sim->store->define(36, 5, ValueKind::U8, true);
    sim->store->define(36, 6, ValueKind::U32, true);
    sim->store->define(36, 15, ValueKind::U8);

    uint32_t pdo = 0;
    ASSERT_EQ(pd.getPowerDataObject(1, 2, 5, &pdo), aErrNone);
    EXPECT_EQ(pdo, 0x0A0B0C0Du);
    uint8_t count = 0;
    // The count uses option 5 with rule 0 in the attribute byte: partner 1 and role 2 give 0xC0.
    ASSERT_EQ(pd.getNumberOfPowerDataObjects(1, 2, &count), aErrNone);
    EXPECT_EQ(count, 4);
    uint32_t rdo = 0;
    // Request data objects use option 6 with role 2 in the attribute byte: partner 1 gives 0xC0,
    // partner 0 gives 0x80.
    ASSERT_EQ(pd.getRequestDataObject(1, &rdo), aErrNone);
    EXPECT_EQ(rdo, 0x1234ABCDu);
    ASSERT_EQ(pd.getRequestDataObject(0, &rdo), aErrNone);
    EXPECT_EQ(rdo, 0x55667788u);
    // 0x24 is command 36; each request puts the attribute byte right after the entity byte.
    EXPECT_EQ(sent(), std::vector<Packet>({Packet(kAddr, {0x24, 0x41, 0x20, 0xC5}),
                                           Packet(kAddr, {0x24, 0x45, 0x20, 0xC0}),
                                           Packet(kAddr, {0x24, 0x46, 0x20, 0xC0}),
                                           Packet(kAddr, {0x24, 0x46, 0x20, 0x80})}));

    /* Sets address this side (partner 0); each reads back. */
    sim->dev->clearRecords();
    // Sets always address partner 0, so role 2, rule 5 becomes 0x85, followed by the value
    // big-endian.
    ASSERT_EQ(pd.setPowerDataObject(2, 5, 0xCAFEF00D), aErrNone);
    // Role 1 leaves bit 7 clear: 0x03 for rule 3.
    ASSERT_EQ(pd.setPowerDataObjectEnabled(1, 3, 1), aErrNone);
    ASSERT_EQ(pd.setRequestDataObject(0x01020304), aErrNone);
    // The reset goes out on option 15 with the attribute byte (0x87 for role 2, rule 7) as its
    // value, which the store keeps without subindex.
    ASSERT_EQ(pd.resetPowerDataObjectToDefault(2, 7), aErrNone);
    EXPECT_EQ(sent(), std::vector<Packet>({Packet(kAddr, {0x24, 0x81, 0x20, 0x85, 0xCA, 0xFE, 0xF0, 0x0D}),
                                           Packet(kAddr, {0x24, 0x83, 0x20, 0x03, 0x01}),
                                           Packet(kAddr, {0x24, 0x86, 0x20, 0x80, 1, 2, 3, 4}),
                                           Packet(kAddr, {0x24, 0x8F, 0x20, 0x87})}));
    ASSERT_EQ(pd.getPowerDataObject(0, 2, 5, &pdo), aErrNone);
    EXPECT_EQ(pdo, 0xCAFEF00Du);
    uint8_t enabled = 0;
    ASSERT_EQ(pd.getPowerDataObjectEnabled(1, 3, &enabled), aErrNone);
    EXPECT_EQ(enabled, 1);
    ASSERT_EQ(pd.getRequestDataObject(0, &rdo), aErrNone);
    EXPECT_EQ(rdo, 0x01020304u);
    uint32_t reset = 0;
    ASSERT_TRUE(sim->store->get(kAddr, 36, 15, 0, 0, &reset));
    EXPECT_EQ(reset, 0x87u);

    /* Bad attributes and NULL out-pointers: refused, nothing sent. */
    sim->dev->clearRecords();
    pdo = 0x77;
    // Every refused call leaves the value at 0x77.
    EXPECT_EQ(pd.getPowerDataObject(0, 1, 64, &pdo), aErrParam);
    EXPECT_EQ(pd.getPowerDataObject(2, 1, 0, &pdo), aErrParam);
    EXPECT_EQ(pd.getPowerDataObject(0, 0, 0, &pdo), aErrParam);
    EXPECT_EQ(pd.getPowerDataObject(0, 1, 0, nullptr), aErrParam);
    EXPECT_EQ(pdo, 0x77u);
    EXPECT_EQ(pd.setPowerDataObject(3, 0, 1), aErrParam);
    EXPECT_EQ(pd.setPowerDataObject(1, 64, 1), aErrParam);
    EXPECT_EQ(pd.getPowerDataObjectEnabled(1, 64, &enabled), aErrParam);
    EXPECT_EQ(pd.getPowerDataObjectEnabled(1, 0, nullptr), aErrParam);
    EXPECT_EQ(pd.setPowerDataObjectEnabled(0, 0, 1), aErrParam);
    // getNumberOfPowerDataObjects rejects partner 2 and role 3.
    EXPECT_EQ(pd.getNumberOfPowerDataObjects(2, 1, &count), aErrParam);
    EXPECT_EQ(pd.getNumberOfPowerDataObjects(0, 3, &count), aErrParam);
    EXPECT_EQ(pd.getNumberOfPowerDataObjects(0, 1, nullptr), aErrParam);
    EXPECT_EQ(pd.resetPowerDataObjectToDefault(1, 64), aErrParam);
    EXPECT_EQ(pd.getRequestDataObject(2, &rdo), aErrParam);
    EXPECT_EQ(pd.getRequestDataObject(0xFF, &rdo), aErrParam);
    EXPECT_EQ(pd.getRequestDataObject(0, nullptr), aErrParam);
    EXPECT_TRUE(nothingSent(*sim->dev));

    /* Device errors come back unchanged and leave the value alone. */
    sim->store->setError(kAddr, 36, 1, 29);
    sim->store->setError(kAddr, 36, 6, 21);
    pdo = rdo = 0x77;
    EXPECT_EQ(pd.getPowerDataObject(1, 2, 5, &pdo), aErrInvalidOption);
    EXPECT_EQ(pd.setPowerDataObject(2, 5, 1), aErrInvalidOption);
    EXPECT_EQ(pd.getRequestDataObject(1, &rdo), aErrUnimplemented);
    EXPECT_EQ(pd.setRequestDataObject(1), aErrUnimplemented);
    EXPECT_EQ(pdo, 0x77u);
    EXPECT_EQ(rdo, 0x77u);
    /* No reply: a time-out. */
    sim->store->clearErrors();
    // Reads of option 3 (0x43) get no reply.
    sim->store->overrideReply(kAddr, {0x24, 0x43, 0x20}, {}, 1);
    enabled = 9;
    EXPECT_EQ(pd.getPowerDataObjectEnabled(2, 1, &enabled), aErrTimeout);
    EXPECT_EQ(enabled, 9);
}

/* ---- rail values on failure, streamed values ---- */

TEST_F(ApiEntities, RailInt32GettersLeaveZeroOnFailureOthersLeaveTheValue)
{
    start("127.0.13.3");
    RailClass rail;
    // Entity 1, so requests carry 0x21.
    rail.init(module.get(), 1);
    sim->store->put(kAddr, 32, 1, 1, 0, 0xFFFFFC18, ValueKind::U32);  /* -1000 */
    sim->store->put(kAddr, 32, 5, 1, 0, 1, ValueKind::U8);
    int32_t mv = 5;
    ASSERT_EQ(rail.getVoltage(&mv), aErrNone);
    EXPECT_EQ(mv, -1000);

    // Voltage reads (option 1, 0x41) get no reply; the GI32Z getter writes 0 on the time-out.
    sim->store->overrideReply(kAddr, {32, 0x41, 0x21}, {}, 1);
    mv = 5;
    EXPECT_EQ(rail.getVoltage(&mv), aErrTimeout);
    EXPECT_EQ(mv, 0);
    // getEnable (option 5) keeps its seed of 5 on the same kind of failure.
    sim->store->overrideReply(kAddr, {32, 0x45, 0x21}, {}, 1);
    uint8_t on = 5;
    EXPECT_EQ(rail.getEnable(&on), aErrTimeout);
    EXPECT_EQ(on, 5);

    /* NULL: refused before anything is sent, not written through. */
    sim->dev->clearRecords();
    EXPECT_EQ(rail.getVoltage(nullptr), aErrParam);
    EXPECT_EQ(rail.getResistanceSetpoint(nullptr), aErrParam);
    EXPECT_TRUE(nothingSent(*sim->dev));

    /* An entity without a module: aErrResource, and the value is 0. */
    RailClass lone;
    mv = 5;
    EXPECT_EQ(lone.getPower(&mv), aErrResource);
    EXPECT_EQ(mv, 0);
}

TEST_F(ApiEntities, RailCurrentFromTheStreamFreshThenStale)
{
    start("127.0.13.4");
    RailClass rail;
    rail.init(module.get(), 0);
    std::atomic<int> seen{0};
    // Counts each option-2 packet pushed to the callback, so the test can wait for the streamed
    // sample.
    ASSERT_EQ(rail.registerOptionCallback(
                  2, true, [&seen](const aPacket*, void*) -> uint8_t { seen++; return 0; }, nullptr),
              aErrNone);
    sim->dev->clearRecords();
    // The device pushes one streamed current sample of -250 for entity 0 without being asked.
    sim->dev->sendPacket(UeiStore::streamSample(kAddr, 32, 2, 0, 3, (uint32_t)-250));
    ASSERT_TRUE(linktest::eventually([&] { return seen.load() == 1; }, 3000));
    int32_t ma = 0;
    // The first read takes the fresh streamed value.
    EXPECT_EQ(rail.getCurrent(&ma), aErrNone);
    EXPECT_EQ(ma, -250);
    ma = 0;
    // A second read of the same sample reports aErrStreamStale but still writes the last value.
    EXPECT_EQ(rail.getCurrent(&ma), aErrStreamStale);
    EXPECT_EQ(ma, -250);
    EXPECT_TRUE(nothingSent(*sim->dev));  /* both answered from the stream */
}

TEST_F(ApiEntities, AnalogValueWidthsAndNegativeVoltage)
{
    start("127.0.13.5");
    AnalogClass analog;
    // Entity 3, so requests carry 0x23.
    analog.init(module.get(), 3);
    ASSERT_EQ(analog.setVoltage(-1), aErrNone);
    ASSERT_EQ(analog.setValue(0xBEEF), aErrNone);
    // -1 goes out as four 0xFF bytes and 0xBEEF as two bytes, big-endian.
    EXPECT_EQ(sent(), std::vector<Packet>({Packet(kAddr, {30, 0x83, 0x23, 0xFF, 0xFF, 0xFF, 0xFF}),
                                           Packet(kAddr, {30, 0x82, 0x23, 0xBE, 0xEF})}));
    int32_t v = 0;
    ASSERT_EQ(analog.getVoltage(&v), aErrNone);
    EXPECT_EQ(v, -1);
    uint16_t raw = 0;
    ASSERT_EQ(analog.getValue(&raw), aErrNone);
    EXPECT_EQ(raw, 0xBEEF);
    TemperatureClass t;
    t.init(module.get(), 0);
    // Plain int32 getters of TemperatureClass and POEClass refuse NULL as well.
    EXPECT_EQ(t.getValue(nullptr), aErrParam);
    POEClass poe;
    poe.init(module.get(), 0);
    EXPECT_EQ(poe.getPair12Voltage(nullptr), aErrParam);
}

TEST_F(ApiEntities, EntityIndexAbove31IsRefusedUnsent)
{
    start("127.0.13.6");
    sim->dev->clearRecords();
    for (const Row& r : rows()) {
        SCOPED_TRACE(r.cls + "::" + r.name);
        Io io;
        // Bytes and list are filled so that length rules such as SB4's 4 bytes pass, leaving the
        // index as the only thing refused.
        io.bytes = {1, 2, 3, 4};
        io.list = {1};
        // Entity index 32, one past the highest index the test name allows.
        EXPECT_EQ(r.call(module.get(), 32, io), aErrParam);
    }
    EXPECT_TRUE(nothingSent(*sim->dev));
}

/* ---- failures, for each kind of accessor ---- */

struct Failure {
    const char* what;
    std::function<std::vector<Packet>(const Row&)> replies;
    bool shortValue;  /* a reply too short for a scalar getter's value */
};

std::string kindName(const ::testing::TestParamInfo<K>& info)
{
    // Names in the order of enum K, looked up by the enumerator's value.
    static const char* const names[] = {"G8",   "G16", "G32", "GI32", "GI32Z", "G8S",
                                        "GI32S", "S8",  "S16", "S32",  "SI32",  "S8S",
                                        "CALL", "GB",  "SB",  "SB4",  "GL",    "SL"};
    return names[(int)info.param];
}

class ApiEntitiesKind : public ApiEntities, public ::testing::WithParamInterface<K> {};

TEST_P(ApiEntitiesKind, ErrorSilenceOtherModuleAndShortReplies)
{
    const K kind = GetParam();
    std::string ip = "127.0.13." + std::to_string(20 + (int)kind);
    start(ip.c_str());
    const Row* row = nullptr;
    // The first table row of the kind stands for every row of that kind.
    for (const Row& r : rows())
        if (r.kind == kind) {
            row = &r;
            break;
        }
    ASSERT_NE(row, nullptr);
    const Row& r = *row;
    SCOPED_TRACE(r.cls + "::" + r.name);
    const bool get = isGetter(kind) || kind == K::GB || kind == K::GL;
    // A reply echoes the plain option for reads and the option with 0xC0 set for writes and
    // actions: a set of option 5 is answered as 0xC5.
    const uint8_t replyOpt = get ? r.opt : (uint8_t)(r.opt | 0xC0);
    // The override matches the request by its first three bytes, ignoring subindex and payload.
    const std::vector<uint8_t> prefix{r.cmd, (uint8_t)(r.opt | (get ? 0x40 : 0x80)), kSpec};
    /* A correct reply, as the device would send it. */
    std::vector<uint8_t> good{r.cmd, replyOpt, kIndex};
    // A valid reply: header with the plain entity index 2 (not kSpec), then the value big-endian,
    // or for GB and GL four bytes and a 0x00 trailer.
    if (isGetter(kind))
        good = cat(good, bigEndianBytes(0x01020304u, widthOf(kind)));
    else if (kind == K::GB || kind == K::GL)
        good = cat(good, {1, 2, 3, 4, 0x00});

    struct Case {
        const char* what;
        std::vector<Packet> replies;
        aErr want;
    } cases[] = {
        {"error reply", {Packet(kAddr, {r.cmd, replyOpt, (uint8_t)(kIndex | 0x80), 26})}, aErrIndexRange},
        {"error reply with code 0", {Packet(kAddr, {r.cmd, replyOpt, (uint8_t)(kIndex | 0x80), 0})}, aErrUnknown},
        {"no reply", {}, aErrTimeout},
        {"reply from another module", {Packet(8, good)}, aErrTimeout},
        /* Scalar getters see a reply without its value bytes; the others
         * a packet too short to be a reply or a chunk. */
        {"short reply",
         {isGetter(kind) ? Packet(kAddr, std::vector<uint8_t>(good.begin(), good.end() - 1))
                         : Packet(kAddr, (kind == K::GB || kind == K::GL)
                                             ? std::vector<uint8_t>{r.cmd, replyOpt, kIndex}
                                             : std::vector<uint8_t>{r.cmd, replyOpt})},
         isGetter(kind) ? aErrPacket : aErrTimeout},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim->store->clearOverrides();
        sim->store->overrideReply(kAddr, prefix, c.replies, 1);
        Io io;
        io.value = kSentinel;
        io.sub = kSub;
        io.bytes = {10, 20, 30, 40};
        io.list = {7};
        EXPECT_EQ(call(r, io), c.want);
        // After each failure the getter's seed stays in place (0 for GI32Z), and GB and GL report
        // no data.
        if (isGetter(kind)) {
            EXPECT_EQ(io.value, kind == K::GI32Z ? 0u : kSentinel & mask(widthOf(kind)));
        }
        if (kind == K::GB || kind == K::GL) {
            EXPECT_EQ(io.received, 0u);
        }
    }
    /* Nothing left over spoils the next request. */
    sim->store->clearOverrides();
    Io io;
    io.sub = kSub;
    io.bytes = {10, 20, 30, 40};
    io.list = {7};
    if (isGetter(kind)) {
        // A fresh value of 0x55 in the store shows the next call gets the current answer, not a
        // leftover one.
        sim->store->put(kAddr, r.cmd, r.opt, kIndex, hasSub(kind) ? kSub : 0, 0x55, simKind(kind));
    } else if (kind == K::GB || kind == K::GL) {
        sim->store->putBytes(kAddr, r.cmd, r.opt, kIndex, {0x55, 0, 0, 0});
    }
    EXPECT_EQ(call(r, io), aErrNone);
    if (isGetter(kind)) {
        EXPECT_EQ(io.value, 0x55u);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ApiEntitiesKind,
                         ::testing::Values(K::G8, K::G16, K::G32, K::GI32, K::GI32Z, K::G8S,
                                           K::GI32S, K::S8, K::S16, K::S32, K::SI32, K::S8S,
                                           K::CALL, K::GB, K::SB, K::SB4, K::GL, K::SL),
                         kindName);

}  // namespace
