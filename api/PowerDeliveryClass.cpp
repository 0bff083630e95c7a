/*
 * PowerDeliveryClass: the attribute-addressed data-object methods, and one
 * UEI request of command 36 per table row.
 */
#include "PowerDeliveryClass.h"

namespace Quenlor {
namespace Tessal {

// Defines PowerDeliveryClass's table accessors from aPOWERDELIVERY_ACCESSORS after binding
// cmdPOWERDELIVERY, then the hand-written data-object methods. Those methods go through
// withAttributes, which packs (partner, power role, rule index) into one attribute byte and passes
// it to a UEI request on a fixed option. The power-data-object setters always address partner 0,
// and the request-data-object pair fixes role 2 and rule 0.
aENTITY_CLASS_DEFINE_MEMBERS(PowerDeliveryClass, cmdPOWERDELIVERY)

#define aPOWERDELIVERY_DEFINE(kind, name, option) \
    aENTITY_DEFINE(PowerDeliveryClass, kind, name, option)
aPOWERDELIVERY_ACCESSORS(aPOWERDELIVERY_DEFINE)
#undef aPOWERDELIVERY_DEFINE

aErr PowerDeliveryClass::packDataObjectAttributes(uint8_t* attributes, uint8_t partner,
                                                  uint8_t powerRole, uint8_t ruleIndex)
{
    // Example: partner 1, role 2, rule 5 gives ((1 << 1 | 1) << 6) | 5 = 0xC5. The range checks
    // keep each field inside its bits, so nothing spills past the byte.
    if (attributes == nullptr || partner > 1 || ruleIndex > 63 || (powerRole != 1 && powerRole != 2))
        return aErrParam;
    *attributes = (uint8_t)((((powerRole - 1) << 1 | partner) << 6) | ruleIndex);
    return aErrNone;
}

// Any byte decodes, so only the out-pointers are checked. 0xC5 gives partner 1, role 2, rule 5,
// and the role always comes out as 1 or 2.
aErr PowerDeliveryClass::unpackDataObjectAttributes(uint8_t attributes, uint8_t* partner,
                                                    uint8_t* powerRole, uint8_t* ruleIndex)
{
    if (partner == nullptr || powerRole == nullptr || ruleIndex == nullptr)
        return aErrParam;
    *partner = (uint8_t)((attributes >> 6) & 1);
    *powerRole = (uint8_t)(((attributes >> 7) & 1) + 1);
    *ruleIndex = (uint8_t)(attributes & 0x3F);
    return aErrNone;
}

namespace {

/* Runs `request` with the attribute byte of (partner, powerRole,
 * ruleIndex); arguments out of range give aErrParam and send nothing.  The
 * request's own getter refuses a NULL out-pointer the same way. */
template <typename Request>
aErr withAttributes(uint8_t partner, uint8_t powerRole, uint8_t ruleIndex, Request request)
{
    uint8_t a;
    // Any pack failure becomes aErrParam before the request runs, so bad arguments reach no
    // device.
    if (PowerDeliveryClass::packDataObjectAttributes(&a, partner, powerRole, ruleIndex) != aErrNone)
        return aErrParam;
    return request(a);
}

}  // namespace

aErr PowerDeliveryClass::getPowerDataObject(uint8_t partner, uint8_t powerRole, uint8_t ruleIndex,
                                            uint32_t* pdo)
{
    // Among the power-data-object methods only this getter and the count take a partner, so the
    // partner's objects can be read here but never written.
    return withAttributes(partner, powerRole, ruleIndex,
                          [&](uint8_t a) { return getUEI32(pdPowerDataObjectOption, a, pdo); });
}

aErr PowerDeliveryClass::setPowerDataObject(uint8_t powerRole, uint8_t ruleIndex, uint32_t pdo)
{
    // Partner is fixed at 0, so this setter addresses this side only.
    return withAttributes(0, powerRole, ruleIndex,
                          [&](uint8_t a) { return setUEI32(pdPowerDataObjectOption, a, pdo); });
}

aErr PowerDeliveryClass::getPowerDataObjectEnabled(uint8_t powerRole, uint8_t ruleIndex,
                                                   uint8_t* enabled)
{
    return withAttributes(0, powerRole, ruleIndex, [&](uint8_t a) {
        return getUEI8(pdPowerDataObjectEnabledOption, a, enabled);
    });
}

aErr PowerDeliveryClass::setPowerDataObjectEnabled(uint8_t powerRole, uint8_t ruleIndex,
                                                   uint8_t enabled)
{
    return withAttributes(0, powerRole, ruleIndex, [&](uint8_t a) {
        return setUEI8(pdPowerDataObjectEnabledOption, a, enabled);
    });
}

aErr PowerDeliveryClass::getNumberOfPowerDataObjects(uint8_t partner, uint8_t powerRole,
                                                     uint8_t* count)
{
    // The rule bits are left at 0; the count is addressed by partner and role alone.
    return withAttributes(partner, powerRole, 0, [&](uint8_t a) {
        return getUEI8(pdNumberOfPowerDataObjectsOption, a, count);
    });
}

aErr PowerDeliveryClass::resetPowerDataObjectToDefault(uint8_t powerRole, uint8_t ruleIndex)
{
    /* The attribute byte is the value here, not a subindex. */
    return withAttributes(0, powerRole, ruleIndex,
                          [&](uint8_t a) { return setUEI8(pdResetPowerDataObjectOption, a); });
}

aErr PowerDeliveryClass::getRequestDataObject(uint8_t partner, uint32_t* rdo)
{
    return withAttributes(partner, 2, 0,
                          [&](uint8_t a) { return getUEI32(pdRequestDataObjectOption, a, rdo); });
}

aErr PowerDeliveryClass::setRequestDataObject(uint32_t rdo)
{
    // The fixed partner 0 gives subindex 0x80.
    return withAttributes(0, 2, 0,
                          [&](uint8_t a) { return setUEI32(pdRequestDataObjectOption, a, rdo); });
}

}  // namespace Tessal
}  // namespace Quenlor
