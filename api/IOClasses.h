/*
 * Measuring and switching entities: RailClass (class code 32, a
 * programmable power rail), TemperatureClass (33), AnalogClass (30, with
 * bulk capture), DigitalClass (31, a pin) and RelayClass (34).
 *
 * The rail's int32 measurement and set-point getters leave 0 in the
 * caller's value when the request fails (any result but aErrNone or
 * aErrStreamStale); every other getter leaves it untouched.  Every getter
 * refuses a NULL pointer with aErrParam before anything is sent.
 */
#ifndef _Tessal_IOClasses_H_
#define _Tessal_IOClasses_H_

#include "EntityAccessors.h"

namespace Quenlor {
namespace Tessal {

// The command byte carried by every request of the matching class, bound in IOClasses.cpp. Two
// classes given one code would send their requests under the same command, so each value must stay
// distinct.
constexpr uint8_t cmdANALOG = 30;
constexpr uint8_t cmdDIGITAL = 31;
constexpr uint8_t cmdRAIL = 32;
constexpr uint8_t cmdTEMPERATURE = 33;
constexpr uint8_t cmdRELAY = 34;

// Each row is (kind, method name, option byte), expanded once here with aENTITY_DECLARE and once
// in IOClasses.cpp, so a new row needs no other edit. A getter and setter that share an option,
// such as getCurrentLimit and setCurrentLimit at 3, address one value. Only rows of kind
// GETI32_ZERO_ON_FAIL zero the caller's value on failure; getOperationalState is GET32 and does
// not. The last row has no trailing backslash, so a row added after it must add one to the line
// above.
#define aRAIL_ACCESSORS(X)                                   \
    X(GETI32_ZERO_ON_FAIL, getVoltage, 1)                    \
    X(GETI32_ZERO_ON_FAIL, getCurrent, 2)                    \
    X(GETI32_ZERO_ON_FAIL, getCurrentLimit, 3)               \
    X(SETI32, setCurrentLimit, 3)                            \
    X(GETI32_ZERO_ON_FAIL, getTemperature, 4)                \
    X(GET8, getEnable, 5)                                    \
    X(SET8, setEnable, 5)                                    \
    X(GET8, getKelvinSensingEnable, 7)                       \
    X(SET8, setKelvinSensingEnable, 7)                       \
    X(GET8, getKelvinSensingState, 8)                        \
    X(GET8, getOperationalMode, 9)                           \
    X(SET8, setOperationalMode, 9)                           \
    X(GET32, getOperationalState, 10)                        \
    X(GETI32_ZERO_ON_FAIL, getVoltageSetpoint, 11)           \
    X(SETI32, setVoltageSetpoint, 11)                        \
    X(GETI32_ZERO_ON_FAIL, getCurrentSetpoint, 12)           \
    X(SETI32, setCurrentSetpoint, 12)                        \
    X(GETI32_ZERO_ON_FAIL, getVoltageMinLimit, 13)           \
    X(SETI32, setVoltageMinLimit, 13)                        \
    X(GETI32_ZERO_ON_FAIL, getVoltageMaxLimit, 14)           \
    X(SETI32, setVoltageMaxLimit, 14)                        \
    X(GETI32_ZERO_ON_FAIL, getPower, 15)                     \
    X(GETI32_ZERO_ON_FAIL, getPowerSetpoint, 16)             \
    X(SETI32, setPowerSetpoint, 16)                          \
    X(GETI32_ZERO_ON_FAIL, getPowerLimit, 17)                \
    X(SETI32, setPowerLimit, 17)                             \
    X(GETI32_ZERO_ON_FAIL, getResistance, 18)                \
    X(GETI32_ZERO_ON_FAIL, getResistanceSetpoint, 19)        \
    X(SETI32, setResistanceSetpoint, 19)                     \
    X(CALL, clearFaults, 20)

// Three read-only signed values and one CALL row at option 4 that carries no value.
#define aTEMPERATURE_ACCESSORS(X)                  \
    X(GETI32, getValue, 1)                         \
    X(GETI32, getValueMin, 2)                      \
    X(GETI32, getValueMax, 3)                      \
    X(CALL, resetEntityToFactoryDefaults, 4)

// The raw value at option 2 is 16-bit and the voltage at option 3 is signed 32-bit. The rows that
// configure, start and report a bulk capture sit together at options 4 to 7.
#define aANALOG_ACCESSORS(X)                                 \
    X(GET8, getConfiguration, 1)                             \
    X(SET8, setConfiguration, 1)                             \
    X(GET16, getValue, 2)                                    \
    X(SET16, setValue, 2)                                    \
    X(GETI32, getVoltage, 3)                                 \
    X(SETI32, setVoltage, 3)                                 \
    X(GET32, getBulkCaptureSampleRate, 4)                    \
    X(SET32, setBulkCaptureSampleRate, 4)                    \
    X(GET32, getBulkCaptureNumberOfSamples, 5)               \
    X(SET32, setBulkCaptureNumberOfSamples, 5)               \
    X(CALL, initiateBulkCapture, 6)                          \
    X(GET8, getBulkCaptureState, 7)                          \
    X(GET8, getRange, 8)                                     \
    X(SET8, setRange, 8)                                     \
    X(GET8, getEnable, 9)                                    \
    X(SET8, setEnable, 9)

// State at option 2 is one pin of kind GET8/SET8; the all-state pair at option 3 uses GET32/SET32
// for the whole set.
#define aDIGITAL_ACCESSORS(X)              \
    X(GET8, getConfiguration, 1)           \
    X(SET8, setConfiguration, 1)           \
    X(GET8, getState, 2)                   \
    X(SET8, setState, 2)                   \
    X(GET32, getStateAll, 3)               \
    X(SET32, setStateAll, 3)

// The voltage has no setter, so it is read-only.
#define aRELAY_ACCESSORS(X)                \
    X(GET8, getEnable, 1)                  \
    X(SET8, setEnable, 1)                  \
    X(GETI32, getVoltage, 2)

// Its methods come only from aENTITY_CLASS_MEMBERS and the rows of aRAIL_ACCESSORS; it declares no
// data of its own.
class aLIBEXPORT RailClass : public EntityClass {
public:
    // The argument must name the enclosing class, matching the aENTITY_CLASS_DEFINE_MEMBERS call
    // in IOClasses.cpp.
    aENTITY_CLASS_MEMBERS(RailClass)
    aRAIL_ACCESSORS(aENTITY_DECLARE)
};

class aLIBEXPORT TemperatureClass : public EntityClass {
public:
    // As in RailClass, the argument must be this class's own name.
    aENTITY_CLASS_MEMBERS(TemperatureClass)
    aTEMPERATURE_ACCESSORS(aENTITY_DECLARE)
};

class aLIBEXPORT AnalogClass : public EntityClass {
public:
    // Same pattern: common members first, then one method per analog table row.
    aENTITY_CLASS_MEMBERS(AnalogClass)
    aANALOG_ACCESSORS(aENTITY_DECLARE)
};

class aLIBEXPORT DigitalClass : public EntityClass {
public:
    // Same pattern: common members first, then one method per digital table row.
    aENTITY_CLASS_MEMBERS(DigitalClass)
    aDIGITAL_ACCESSORS(aENTITY_DECLARE)
};

class aLIBEXPORT RelayClass : public EntityClass {
public:
    // Same pattern: common members first, then one method per relay table row.
    aENTITY_CLASS_MEMBERS(RelayClass)
    aRELAY_ACCESSORS(aENTITY_DECLARE)
};

}  // namespace Tessal
}  // namespace Quenlor

#endif /* _Tessal_IOClasses_H_ */
