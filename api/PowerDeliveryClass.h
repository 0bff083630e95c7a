/*
 * PowerDeliveryClass: a port's USB power-delivery negotiation (class code
 * 36): power data objects, request data objects, cable limits, power roles.
 *
 * One power data object is addressed by an attribute byte, sent as the
 * subindex of the data-object options:
 *
 *   bit 7     power role - 1 (role 1 or 2)
 *   bit 6     partner: 0 this side, 1 the port partner
 *   bits 5-0  rule index (0 to 63)
 *
 * The data-object methods check their arguments before anything is sent:
 * a partner over 1, a power role other than 1 and 2, a rule index over 63
 * or a NULL out-pointer give aErrParam.
 */
#ifndef _Tessal_PowerDeliveryClass_H_
#define _Tessal_PowerDeliveryClass_H_

#include "EntityAccessors.h"

namespace Quenlor {
namespace Tessal {

constexpr uint8_t cmdPOWERDELIVERY = 36;

/* (kind, name, option) of the accessors that are plain requests. */
#define aPOWERDELIVERY_ACCESSORS(X)                       \
    X(GETLIST, getPowerDataObjectList, 2)                 \
    X(GET8_SUB, getPowerDataObjectEnabledList, 4)         \
    X(GET8, getConnectionState, 7)                        \
    X(GET8, getCableVoltageMax, 16)                       \
    X(GET8, getCableCurrentMax, 17)                       \
    X(GET8, getCableSpeedMax, 18)                         \
    X(GET8, getCableType, 19)                             \
    X(GET8, getCableOrientation, 20)                      \
    X(GET8, getPowerRole, 22)                             \
    X(SET8, setPowerRole, 22)                             \
    X(GET8, getPowerRolePreferred, 23)                    \
    X(SET8, setPowerRolePreferred, 23)                    \
    X(GET8, getPeakCurrentConfiguration, 24)              \
    X(SET8, setPeakCurrentConfiguration, 24)              \
    X(GET8, getFastRoleSwapCurrent, 25)                   \
    X(SET8, setFastRoleSwapCurrent, 25)                   \
    X(GET32, getOverride, 41)                             \
    X(SET32, setOverride, 41)                             \
    X(SET8, request, 42)                                  \
    X(GET32, requestStatus, 43)                           \
    X(GET8_SUB, getFlagMode, 44)                          \
    X(SET8_SUB, setFlagMode, 44)                          \
    X(CALL, resetEntityToFactoryDefaults, 54)

/* Options of the attribute-addressed methods. */
constexpr uint8_t pdPowerDataObjectOption = 1;
constexpr uint8_t pdPowerDataObjectEnabledOption = 3;
constexpr uint8_t pdNumberOfPowerDataObjectsOption = 5;
constexpr uint8_t pdRequestDataObjectOption = 6;
constexpr uint8_t pdResetPowerDataObjectOption = 15;

class aLIBEXPORT PowerDeliveryClass : public EntityClass {
public:
    aENTITY_CLASS_MEMBERS(PowerDeliveryClass)

    static aErr packDataObjectAttributes(uint8_t* attributes, uint8_t partner, uint8_t powerRole,
                                         uint8_t ruleIndex);
    static aErr unpackDataObjectAttributes(uint8_t attributes, uint8_t* partner,
                                           uint8_t* powerRole, uint8_t* ruleIndex);

    aErr getPowerDataObject(uint8_t partner, uint8_t powerRole, uint8_t ruleIndex, uint32_t* pdo);
    aErr setPowerDataObject(uint8_t powerRole, uint8_t ruleIndex, uint32_t pdo);
    aErr getPowerDataObjectEnabled(uint8_t powerRole, uint8_t ruleIndex, uint8_t* enabled);
    aErr setPowerDataObjectEnabled(uint8_t powerRole, uint8_t ruleIndex, uint8_t enabled);
    aErr getNumberOfPowerDataObjects(uint8_t partner, uint8_t powerRole, uint8_t* count);
    aErr resetPowerDataObjectToDefault(uint8_t powerRole, uint8_t ruleIndex);
    /* partner 0 or 1: subindex 0x80 | partner << 6 (role 2, rule 0). */
    aErr getRequestDataObject(uint8_t partner, uint32_t* rdo);
    aErr setRequestDataObject(uint32_t rdo);

    aPOWERDELIVERY_ACCESSORS(aENTITY_DECLARE)
};

}  // namespace Tessal
}  // namespace Quenlor

#endif /* _Tessal_PowerDeliveryClass_H_ */
