/*
 * USBClass: one hub entity (class code 18).  The enable, disable and clear
 * setters take the port as their value; the indexed accessors take it as
 * the subindex.
 */
#ifndef _Tessal_USBClass_H_
#define _Tessal_USBClass_H_

#include "EntityAccessors.h"

namespace Quenlor {
namespace Tessal {

// Class code that USBClass.cpp passes to aENTITY_CLASS_DEFINE_MEMBERS.
constexpr uint8_t cmdUSB = 18;

/* (kind, name, option) of every hub accessor. */
#define aUSB_ACCESSORS(X)                        \
    X(SET8, setPortEnable, 1)                    \
    X(SET8, setPortDisable, 2)                   \
    X(SET8, setDataEnable, 3)                    \
    X(SET8, setDataDisable, 4)                   \
    X(SET8, setPowerEnable, 5)                   \
    X(SET8, setPowerDisable, 6)                  \
    X(GETI32_SUB, getPortCurrent, 7)             \
    X(GETI32_SUB, getPortVoltage, 8)             \
    X(GET32, getHubMode, 9)                      \
    X(SET32, setHubMode, 9)                      \
    X(SET8, clearPortErrorStatus, 12)            \
    X(GET8, getUpstreamMode, 14)                 \
    X(SET8, setUpstreamMode, 14)                 \
    X(GET8, getUpstreamState, 15)                \
    X(GET32, getEnumerationDelay, 16)            \
    X(SET32, setEnumerationDelay, 16)            \
    X(GET32_SUB, getPortCurrentLimit, 17)        \
    X(SET32_SUB, setPortCurrentLimit, 17)        \
    X(GET8, getUpstreamBoostMode, 18)            \
    X(SET8, setUpstreamBoostMode, 18)            \
    X(GET8, getDownstreamBoostMode, 19)          \
    X(SET8, setDownstreamBoostMode, 19)          \
    X(GET32_SUB, getPortMode, 20)                \
    X(SET32_SUB, setPortMode, 20)                \
    X(SET8, setHiSpeedDataEnable, 21)            \
    X(SET8, setHiSpeedDataDisable, 22)           \
    X(SET8, setSuperSpeedDataEnable, 23)         \
    X(SET8, setSuperSpeedDataDisable, 24)        \
    X(GET8_SUB, getDownstreamDataSpeed, 25)      \
    X(GET8_SUB, getConnectMode, 26)              \
    X(SET8_SUB, setConnectMode, 26)              \
    X(GET8_SUB, getCC1Enable, 27)                \
    X(SET8_SUB, setCC1Enable, 27)                \
    X(GET8_SUB, getCC2Enable, 28)                \
    X(SET8_SUB, setCC2Enable, 28)                \
    X(GET8_SUB, getSBUEnable, 29)                \
    X(SET8_SUB, setSBUEnable, 29)                \
    X(GETI32_SUB, getCC1Current, 30)             \
    X(GETI32_SUB, getCC2Current, 31)             \
    X(GETI32_SUB, getCC1Voltage, 32)             \
    X(GETI32_SUB, getCC2Voltage, 33)             \
    X(GET32_SUB, getPortState, 34)               \
    X(GET32_SUB, getPortError, 35)               \
    X(GET8_SUB, getCableFlip, 36)                \
    X(SET8_SUB, setCableFlip, 36)                \
    X(GET32_SUB, getAltModeConfig, 37)           \
    X(SET32_SUB, setAltModeConfig, 37)           \
    X(GETI32_SUB, getSBU1Voltage, 38)            \
    X(GETI32_SUB, getSBU2Voltage, 39)

// The hub's accessors come from the aUSB_ACCESSORS rows. Paired SET8 switches such as
// setPortEnable (1) and setPortDisable (2) use separate options and take the port as their value.
// The _SUB kinds take the port as the subindex instead. For example, getPortMode and setPortMode
// both use option 20, with the port as the subindex. Currents and voltages such as getPortCurrent
// (7) and getCC1Voltage (32) use the signed GETI32_SUB kind. getHubMode and setHubMode (9) act on
// the whole hub, with no subindex.
class aLIBEXPORT USBClass : public EntityClass {
public:
    // Expands to the same standard members as the other entity classes; USBClass.cpp defines them
    // with cmdUSB.
    aENTITY_CLASS_MEMBERS(USBClass)

    aUSB_ACCESSORS(aENTITY_DECLARE)
};

}  // namespace Tessal
}  // namespace Quenlor

#endif /* _Tessal_USBClass_H_ */
