/*
 * PortClass: one entity per port (class code 37): power, data lanes, CC
 * lines, VCONN and limits.
 */
#ifndef _Tessal_PortClass_H_
#define _Tessal_PortClass_H_

#include "EntityAccessors.h"

namespace Quenlor {
namespace Tessal {

// Gives the port entity its command code and one X-macro table of (kind, name, option) rows.
// PortClass expands the table with aENTITY_DECLARE, and PortClass.cpp expands it with
// aENTITY_DEFINE after binding cmdPORT through aENTITY_CLASS_DEFINE_MEMBERS, so each accessor is
// declared and defined from one row. The readings at options 1 to 4 and the power figures at 35,
// 38 and 40 are GETI32 getters with no setter. The enables at 5 to 19 come in groups of an overall
// switch followed by its lane 1 and lane 2 switches, for example data SS at 11, SS1 at 12 and SS2
// at 13. Options 29 and 43 have no row.
constexpr uint8_t cmdPORT = 37;

/* (kind, name, option) of every port accessor. */
#define aPORT_ACCESSORS(X)                           \
    X(GETI32, getVbusVoltage, 1)                     \
    X(GETI32, getVbusCurrent, 2)                     \
    X(GETI32, getVconnVoltage, 3)                    \
    X(GETI32, getVconnCurrent, 4)                    \
    X(GET8, getEnabled, 5)                           \
    X(SET8, setEnabled, 5)                           \
    X(GET8, getPowerEnabled, 6)                      \
    X(SET8, setPowerEnabled, 6)                      \
    X(GET8, getDataEnabled, 7)                       \
    X(SET8, setDataEnabled, 7)                       \
    X(GET8, getDataHSEnabled, 8)                     \
    X(SET8, setDataHSEnabled, 8)                     \
    X(GET8, getDataHS1Enabled, 9)                    \
    X(SET8, setDataHS1Enabled, 9)                    \
    X(GET8, getDataHS2Enabled, 10)                   \
    X(SET8, setDataHS2Enabled, 10)                   \
    X(GET8, getDataSSEnabled, 11)                    \
    X(SET8, setDataSSEnabled, 11)                    \
    X(GET8, getDataSS1Enabled, 12)                   \
    X(SET8, setDataSS1Enabled, 12)                   \
    X(GET8, getDataSS2Enabled, 13)                   \
    X(SET8, setDataSS2Enabled, 13)                   \
    X(GET8, getCCEnabled, 14)                        \
    X(SET8, setCCEnabled, 14)                        \
    X(GET8, getCC1Enabled, 15)                       \
    X(SET8, setCC1Enabled, 15)                       \
    X(GET8, getCC2Enabled, 16)                       \
    X(SET8, setCC2Enabled, 16)                       \
    X(GET8, getVconnEnabled, 17)                     \
    X(SET8, setVconnEnabled, 17)                     \
    X(GET8, getVconn1Enabled, 18)                    \
    X(SET8, setVconn1Enabled, 18)                    \
    X(GET8, getVconn2Enabled, 19)                    \
    X(SET8, setVconn2Enabled, 19)                    \
    X(GET32, getState, 20)                           \
    X(GET32, getErrors, 21)                          \
    X(GET32, getCurrentLimit, 22)                    \
    X(SET32, setCurrentLimit, 22)                    \
    X(GET8, getCurrentLimitMode, 23)                 \
    X(SET8, setCurrentLimitMode, 23)                 \
    X(GET32, getPowerLimit, 24)                      \
    X(SET32, setPowerLimit, 24)                      \
    X(GET8, getPowerLimitMode, 25)                   \
    X(SET8, setPowerLimitMode, 25)                   \
    X(GET32, getAvailablePower, 26)                  \
    X(GETBYTES, getName, 27)                         \
    X(SETBYTES, setName, 27)                         \
    X(GET8, getCCCurrentLimit, 28)                   \
    X(SET8, setCCCurrentLimit, 28)                   \
    X(GET8, getPowerMode, 30)                        \
    X(SET8, setPowerMode, 30)                        \
    X(GET8, getDataRole, 31)                         \
    X(GET8, getDataSpeed, 32)                        \
    X(GET32, getMode, 33)                            \
    X(SET32, setMode, 33)                            \
    X(GET32, getVoltageSetpoint, 34)                 \
    X(SET32, setVoltageSetpoint, 34)                 \
    X(GETI32, getAllocatedPower, 35)                 \
    X(GET8, getDataHSRoutingBehavior, 36)            \
    X(SET8, setDataHSRoutingBehavior, 36)            \
    X(GET8, getDataSSRoutingBehavior, 37)            \
    X(SET8, setDataSSRoutingBehavior, 37)            \
    X(GETI32, getVbusAccumulatedPower, 38)           \
    X(CALL, resetVbusAccumulatedPower, 39)           \
    X(GETI32, getVconnAccumulatedPower, 40)          \
    X(CALL, resetVconnAccumulatedPower, 41)          \
    X(GET8, getHSBoost, 42)                          \
    X(SET8, setHSBoost, 42)                          \
    X(CALL, resetEntityToFactoryDefaults, 44)        \
    X(GET16, getCC1State, 45)                        \
    X(GET16, getCC2State, 46)

// A new port accessor belongs in aPORT_ACCESSORS rather than here, so that PortClass.cpp defines
// it too. The CALL rows at 39 and 41 reset the accumulated power read at 38 and 40, and the CALL
// at 44 resets the whole entity.
class aLIBEXPORT PortClass : public EntityClass {
public:
    // Takes the class's own name and pairs with aENTITY_CLASS_DEFINE_MEMBERS(PortClass, cmdPORT)
    // in PortClass.cpp.
    aENTITY_CLASS_MEMBERS(PortClass)

    aPORT_ACCESSORS(aENTITY_DECLARE)
};

}  // namespace Tessal
}  // namespace Quenlor

#endif /* _Tessal_PortClass_H_ */
