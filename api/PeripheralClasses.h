/*
 * Peripheral entities, each a typed accessor of its class code:
 * MuxClass (6), PointerClass (7), RCServoClass (13), SignalClass (14),
 * EqualizerClass (15), UARTClass (35), USBSystemClass (38),
 * EthernetClass (39), POEClass (40) and HDBaseTClass (41).
 *
 * Names are not types: USBSystemClass's getDataRoleList, getEnabledList
 * and setEnabledList are single uint32 values, not lists.  The four static
 * IPv4 setters of EthernetClass take exactly 4 bytes (aErrSize otherwise,
 * before anything is sent); the address bytes go in the order given.
 */
#ifndef _Tessal_PeripheralClasses_H_
#define _Tessal_PeripheralClasses_H_

#include "EntityAccessors.h"

namespace Quenlor {
namespace Tessal {

// Gives each of ten peripheral entity classes a command code and an X-macro table of (kind, name,
// option) rows, one row per accessor. Each class derives from EntityClass and expands its table
// with aENTITY_DECLARE, while PeripheralClasses.cpp expands the same table with aENTITY_DEFINE, so
// declarations and definitions come from one list. A getter and a setter of one value share an
// option number. The kind picks the accessor form that both macros produce. The command constant
// is what aENTITY_CLASS_DEFINE_MEMBERS binds to each class.
constexpr uint8_t cmdMUX = 6;
constexpr uint8_t cmdPOINTER = 7;
constexpr uint8_t cmdRCSERVO = 13;
constexpr uint8_t cmdSIGNAL = 14;
constexpr uint8_t cmdEQUALIZER = 15;
// The codes are not contiguous; 36 and 37 belong to PowerDeliveryClass and PortClass, which keep
// their constants in their own headers.
constexpr uint8_t cmdUART = 35;
constexpr uint8_t cmdUSBSYSTEM = 38;
constexpr uint8_t cmdETHERNET = 39;
constexpr uint8_t cmdPOE = 40;
constexpr uint8_t cmdHDBASET = 41;

/* getChannelVoltage: the subindex is the channel. */
#define aMUX_ACCESSORS(X)                          \
    X(GET8, getEnable, 1)                          \
    X(SET8, setEnable, 1)                          \
    X(GET8, getChannel, 2)                         \
    X(SET8, setChannel, 2)                         \
    X(GETI32_SUB, getChannelVoltage, 3)            \
    X(GETI32, getConfiguration, 4)                 \
    X(SETI32, setConfiguration, 4)                 \
    X(GETI32, getSplitMode, 5)                     \
    X(SETI32, setSplitMode, 5)

// Options 1 to 6 each have a getter and a setter on the same number. Options 7 and 8 have only a
// SET8 row, so the two transfer starters send one byte and have no matching getter. Char, Short
// and Int at 4, 5 and 6 differ only in their 8, 16 and 32 kinds.
#define aPOINTER_ACCESSORS(X)                      \
    X(GET16, getOffset, 1)                         \
    X(SET16, setOffset, 1)                         \
    X(GET8, getMode, 2)                            \
    X(SET8, setMode, 2)                            \
    X(GET8, getTransferStore, 3)                   \
    X(SET8, setTransferStore, 3)                   \
    X(GET8, getChar, 4)                            \
    X(SET8, setChar, 4)                            \
    X(GET16, getShort, 5)                          \
    X(SET16, setShort, 5)                          \
    X(GET32, getInt, 6)                            \
    X(SET32, setInt, 6)                            \
    X(SET8, initiateTransferToStore, 7)            \
    X(SET8, initiateTransferFromStore, 8)

// All three values, at options 1 to 3, use 8-bit kinds, and each getter is paired with a setter on
// the same option.
#define aRCSERVO_ACCESSORS(X)                      \
    X(GET8, getEnable, 1)                          \
    X(SET8, setEnable, 1)                          \
    X(GET8, getPosition, 2)                        \
    X(SET8, setPosition, 2)                        \
    X(GET8, getReverse, 3)                         \
    X(SET8, setReverse, 3)

// The T3 time sits at option 3 and the T2 time at option 4, so option order does not follow the
// numbers in the names. Both times use 32-bit kinds; enable and invert use 8-bit ones.
#define aSIGNAL_ACCESSORS(X)                       \
    X(GET8, getEnable, 1)                          \
    X(SET8, setEnable, 1)                          \
    X(GET8, getInvert, 2)                          \
    X(SET8, setInvert, 2)                          \
    X(GET32, getT3Time, 3)                         \
    X(SET32, setT3Time, 3)                         \
    X(GET32, getT2Time, 4)                         \
    X(SET32, setT2Time, 4)

// Option 1 uses subindexed kinds, so each receiver configuration is reached through a subindex.
// The transmitter configuration at option 2 is a single value.
#define aEQUALIZER_ACCESSORS(X)                    \
    X(GET8_SUB, getReceiverConfig, 1)              \
    X(SET8_SUB, setReceiverConfig, 1)              \
    X(GET8, getTransmitterConfig, 2)               \
    X(SET8, setTransmitterConfig, 2)

// Only the baud rate at option 2 uses 32-bit kinds; enable and protocol are 8-bit.
#define aUART_ACCESSORS(X)                         \
    X(GET8, getEnable, 1)                          \
    X(SET8, setEnable, 1)                          \
    X(GET32, getBaudRate, 2)                       \
    X(SET32, setBaudRate, 2)                       \
    X(GET8, getProtocol, 3)                        \
    X(SET8, setProtocol, 3)

// The table starts at option 2 and has no row for option 1. Options 4 and 7 have no setter row.
// Options 6, 9 and 11 use the list kinds, and option 13 is a CALL that resets the entity.
#define aUSBSYSTEM_ACCESSORS(X)                    \
    X(GET8, getUpstream, 2)                        \
    X(SET8, setUpstream, 2)                        \
    X(GET32, getEnumerationDelay, 3)               \
    X(SET32, setEnumerationDelay, 3)               \
    X(GET32, getDataRoleList, 4)                   \
    X(GET32, getEnabledList, 5)                    \
    X(SET32, setEnabledList, 5)                    \
    X(GETLIST, getModeList, 6)                     \
    X(SETLIST, setModeList, 6)                     \
    X(GETLIST, getStateList, 7)                    \
    X(GET8, getPowerBehavior, 8)                   \
    X(SET8, setPowerBehavior, 8)                   \
    X(GETLIST, getPowerBehaviorConfig, 9)          \
    X(SETLIST, setPowerBehaviorConfig, 9)          \
    X(GET8, getDataRoleBehavior, 10)               \
    X(SET8, setDataRoleBehavior, 10)               \
    X(GETLIST, getDataRoleBehaviorConfig, 11)      \
    X(SETLIST, setDataRoleBehaviorConfig, 11)      \
    X(GET8, getSelectorMode, 12)                   \
    X(SET8, setSelectorMode, 12)                   \
    X(CALL, resetEntityToFactoryDefaults, 13)      \
    X(GET32, getOverride, 14)                      \
    X(SET32, setOverride, 14)                      \
    X(GET8, getUpstreamHS, 15)                     \
    X(SET8, setUpstreamHS, 15)                     \
    X(GET8, getUpstreamSS, 16)                     \
    X(SET8, setUpstreamSS, 16)                     \
    X(GET32, getDataHSMaxDatarate, 17)             \
    X(SET32, setDataHSMaxDatarate, 17)             \
    X(GET32, getDataSSMaxDatarate, 18)             \
    X(SET32, setDataSSMaxDatarate, 18)

/* Option 13 is the TCP port of the device's own network service. */
#define aETHERNET_ACCESSORS(X)                               \
    X(GET8, getEnabled, 1)                                   \
    X(SET8, setEnabled, 1)                                   \
    X(GET8, getNetworkConfiguration, 2)                      \
    X(SET8, setNetworkConfiguration, 2)                      \
    X(GETBYTES, getStaticIPv4Address, 3)                     \
    X(SETBYTES_EXACTLY4, setStaticIPv4Address, 3)            \
    X(GETBYTES, getStaticIPv4Netmask, 4)                     \
    X(SETBYTES_EXACTLY4, setStaticIPv4Netmask, 4)            \
    X(GETBYTES, getStaticIPv4Gateway, 5)                     \
    X(SETBYTES_EXACTLY4, setStaticIPv4Gateway, 5)            \
    X(GETBYTES, getIPv4Address, 6)                           \
    X(GETBYTES, getIPv4Netmask, 7)                           \
    X(GETBYTES, getIPv4Gateway, 8)                           \
    X(GETBYTES, getStaticIPv4DNSAddress, 9)                  \
    X(SETBYTES_EXACTLY4, setStaticIPv4DNSAddress, 9)         \
    X(GETBYTES, getIPv4DNSAddress, 10)                       \
    X(GETBYTES, getHostname, 11)                             \
    X(SETBYTES, setHostname, 11)                             \
    X(GETBYTES, getMACAddress, 12)                           \
    X(GET16, getTessaldPort, 13)                             \
    X(SET16, setTessaldPort, 13)

// Options 3 and 4 have no rows. From option 5 on, each Pair12 row takes an odd option and its
// Pair34 twin the next even one. The readings at 13 to 20 are GETI32 getters with no setters, and
// option 21 is the reset CALL.
#define aPOE_ACCESSORS(X)                          \
    X(GET8, getPowerMode, 1)                       \
    X(SET8, setPowerMode, 1)                       \
    X(GET8, getPowerState, 2)                      \
    X(GET8, getPair12SourcingClass, 5)             \
    X(SET8, setPair12SourcingClass, 5)             \
    X(GET8, getPair34SourcingClass, 6)             \
    X(SET8, setPair34SourcingClass, 6)             \
    X(GET8, getPair12RequestedClass, 7)            \
    X(GET8, getPair34RequestedClass, 8)            \
    X(GET8, getPair12DiscoveredClass, 9)           \
    X(GET8, getPair34DiscoveredClass, 10)          \
    X(GET8, getPair12DetectionStatus, 11)          \
    X(GET8, getPair34DetectionStatus, 12)          \
    X(GETI32, getPair12Voltage, 13)                \
    X(GETI32, getPair34Voltage, 14)                \
    X(GETI32, getPair12Current, 15)                \
    X(GETI32, getPair34Current, 16)                \
    X(GETI32, getPair12Resistance, 17)             \
    X(GETI32, getPair34Resistance, 18)             \
    X(GETI32, getPair12Capacitance, 19)            \
    X(GETI32, getPair34Capacitance, 20)            \
    X(CALL, resetEntityToFactoryDefaults, 21)

// Every row is a getter, so this class only reads an HDBaseT entity. Numbering starts at option 2.
// The serial number and both device trees come back through GETBYTES.
#define aHDBASET_ACCESSORS(X)                      \
    X(GETBYTES, getSerialNumber, 2)                \
    X(GET32, getFirmwareVersion, 3)                \
    X(GET32, getState, 4)                          \
    X(GET8, getCableLength, 5)                     \
    X(GET32, getMSE, 6)                            \
    X(GET32, getRetransmissionRate, 7)             \
    X(GET32, getLinkUtilization, 8)                \
    X(GET8, getEncodingState, 9)                   \
    X(GETBYTES, getUSB2DeviceTree, 10)             \
    X(GETBYTES, getUSB3DeviceTree, 11)

// Class-wide members come from aENTITY_CLASS_MEMBERS, and each row of aMUX_ACCESSORS becomes one
// declared method through aENTITY_DECLARE; the nine classes below follow the same pattern with
// their own tables.
class aLIBEXPORT MuxClass : public EntityClass {
public:
    // Takes the enclosing class's name and pairs with aENTITY_CLASS_DEFINE_MEMBERS(MuxClass,
    // cmdMUX) in PeripheralClasses.cpp.
    aENTITY_CLASS_MEMBERS(MuxClass)
    aMUX_ACCESSORS(aENTITY_DECLARE)
};

class aLIBEXPORT PointerClass : public EntityClass {
public:
    aENTITY_CLASS_MEMBERS(PointerClass)
    aPOINTER_ACCESSORS(aENTITY_DECLARE)
};

class aLIBEXPORT RCServoClass : public EntityClass {
public:
    aENTITY_CLASS_MEMBERS(RCServoClass)
    aRCSERVO_ACCESSORS(aENTITY_DECLARE)
};

class aLIBEXPORT SignalClass : public EntityClass {
public:
    aENTITY_CLASS_MEMBERS(SignalClass)
    aSIGNAL_ACCESSORS(aENTITY_DECLARE)
};

class aLIBEXPORT EqualizerClass : public EntityClass {
public:
    aENTITY_CLASS_MEMBERS(EqualizerClass)
    aEQUALIZER_ACCESSORS(aENTITY_DECLARE)
};

class aLIBEXPORT UARTClass : public EntityClass {
public:
    aENTITY_CLASS_MEMBERS(UARTClass)
    aUART_ACCESSORS(aENTITY_DECLARE)
};

class aLIBEXPORT USBSystemClass : public EntityClass {
public:
    aENTITY_CLASS_MEMBERS(USBSystemClass)
    aUSBSYSTEM_ACCESSORS(aENTITY_DECLARE)
};

// Only the four static IPv4 setters carry the exact-length kind; setHostname uses plain SETBYTES.
class aLIBEXPORT EthernetClass : public EntityClass {
public:
    aENTITY_CLASS_MEMBERS(EthernetClass)
    aETHERNET_ACCESSORS(aENTITY_DECLARE)
};

class aLIBEXPORT POEClass : public EntityClass {
public:
    aENTITY_CLASS_MEMBERS(POEClass)
    aPOE_ACCESSORS(aENTITY_DECLARE)
};

// Declares getters only, since aHDBASET_ACCESSORS has no setter or CALL row.
class aLIBEXPORT HDBaseTClass : public EntityClass {
public:
    aENTITY_CLASS_MEMBERS(HDBaseTClass)
    aHDBASET_ACCESSORS(aENTITY_DECLARE)
};

}  // namespace Tessal
}  // namespace Quenlor

#endif /* _Tessal_PeripheralClasses_H_ */
