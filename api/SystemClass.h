/*
 * SystemClass: the system entity (class code 3) of every device: identity,
 * housekeeping actions and supply and temperature readings.
 */
#ifndef _Tessal_SystemClass_H_
#define _Tessal_SystemClass_H_

#include "EntityAccessors.h"

namespace Quenlor {
namespace Tessal {

// Class code that SystemClass::init passes to EntityClass::init together with the caller's index.
constexpr uint8_t cmdSYSTEM = 3;

/* (kind, name, option) of every system accessor. */
#define aSYSTEM_ACCESSORS(X)                             \
    X(GET8, getModule, 1)                                \
    X(GET8, getRouter, 2)                                \
    X(SET8, setRouter, 2)                                \
    X(GET8, getHBInterval, 3)                            \
    X(SET8, setHBInterval, 3)                            \
    X(GET8, getLED, 4)                                   \
    X(SET8, setLED, 4)                                   \
    X(GET8, getBootSlot, 6)                              \
    X(SET8, setBootSlot, 6)                              \
    X(GET32, getVersion, 7)                              \
    X(GET8, getModel, 8)                                 \
    X(GET32, getSerialNumber, 9)                         \
    X(CALL, save, 10)                                    \
    X(CALL, reset, 11)                                   \
    X(GET32, getInputVoltage, 12)                        \
    X(GET8, getModuleHardwareOffset, 13)                 \
    X(GET8, getModuleBaseAddress, 14)                    \
    X(GET8, getModuleSoftwareOffset, 15)                 \
    X(SET8, setModuleSoftwareOffset, 15)                 \
    X(GET8, getRouterAddressSetting, 16)                 \
    X(SET8, routeToMe, 20)                               \
    X(GET32, getInputCurrent, 21)                        \
    X(GET32, getUptime, 22)                              \
    X(GETI32, getMaximumTemperature, 23)                 \
    X(CALL, logEvents, 24)                               \
    X(GETI32, getUnregulatedVoltage, 25)                 \
    X(GETI32, getUnregulatedCurrent, 26)                 \
    X(GETI32, getTemperature, 27)                        \
    X(GETI32, getMinimumTemperature, 28)                 \
    X(GET8, getInputPowerSource, 29)                     \
    X(GET8, getInputPowerBehavior, 30)                   \
    X(SET8, setInputPowerBehavior, 30)                   \
    X(GETLIST, getInputPowerBehaviorConfig, 31)          \
    X(SETLIST, setInputPowerBehaviorConfig, 31)          \
    X(GETBYTES, getName, 32)                             \
    X(SETBYTES, setName, 32)                             \
    X(GET32, getPowerLimit, 33)                          \
    X(GET32, getPowerLimitMax, 34)                       \
    X(SET32, setPowerLimitMax, 34)                       \
    X(GET32, getPowerLimitState, 35)                     \
    X(CALL, resetEntityToFactoryDefaults, 36)            \
    X(CALL, resetDeviceToFactoryDefaults, 37)            \
    X(GET8, getLinkInterface, 38)                        \
    X(SET8, setLinkInterface, 38)                        \
    X(GET32, getHardwareVersion, 40)                     \
    X(GET32, getErrors, 41)                              \
    X(GET8, getLEDMaxBrightness, 42)                     \
    X(SET8, setLEDMaxBrightness, 42)                     \
    X(GET32, getBuild, 43)                               \
    X(GET32, getProtocolFeatures, 45)

/* Option of the four identifier words (subindex 0 to 3), read with
 * getUEI32(systemIdentifierOption, subindex, &word). */
constexpr uint8_t systemIdentifierOption = 39;

// Unlike the other entity classes, it declares its constructors, assignment, destructor and init
// one by one instead of through aENTITY_CLASS_MEMBERS; SystemClass.cpp defaults all four special
// members and writes init by hand.
class aLIBEXPORT SystemClass : public EntityClass {
public:
    // Copies, assignment and destruction are defaulted, so a copy carries the same EntityClass
    // state as its source.
    SystemClass();
    SystemClass(const SystemClass& other);
    SystemClass& operator=(const SystemClass& other);
    ~SystemClass() override;

    // Only the index varies; the class code is always cmdSYSTEM, so the same init serves every
    // device's system entity.
    void init(Module* module, uint8_t index);

    // Each (kind, name, option) row of aSYSTEM_ACCESSORS becomes one member declaration. A getter
    // and a setter on the same option read and write one value, as getRouter and setRouter do on
    // option 2. CALL rows such as save (10) and reset (11) carry no value. GETI32 rows like
    // getTemperature (27) read signed values. Option 39 has no accessor here; its four words are
    // read through getUEI32 with systemIdentifierOption.
    aSYSTEM_ACCESSORS(aENTITY_DECLARE)
};

}  // namespace Tessal
}  // namespace Quenlor

#endif /* _Tessal_SystemClass_H_ */
