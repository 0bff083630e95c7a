/*
 * StoreClass: one of the device's stores (class code 77; the entity index
 * is the store number).  Slot state goes through UEI requests; whole slots
 * are read and written through the Link's store-slot transfer.
 */
#ifndef _Tessal_StoreClass_H_
#define _Tessal_StoreClass_H_

#include "EntityAccessors.h"

namespace Quenlor {
namespace Tessal {

constexpr uint8_t cmdSTORE = 77;

/* (kind, name, option) of every store UEI accessor; the value of
 * slotEnable and slotDisable and the subindex of the others is the slot. */
#define aSTORE_ACCESSORS(X)             \
    X(SET8, slotEnable, 1)              \
    X(SET8, slotDisable, 2)             \
    X(GET8_SUB, getSlotState, 3)        \
    X(GET8_SUB, getSlotLocked, 7)       \
    X(SET8_SUB, setSlotLocked, 7)

class aLIBEXPORT StoreClass : public EntityClass {
public:
    aENTITY_CLASS_MEMBERS(StoreClass)

    aSTORE_ACCESSORS(aENTITY_DECLARE)

    /* Slot transfers (Link::loadStoreSlot and friends on this store). */
    aErr loadSlot(uint8_t slot, const uint8_t* data, uint16_t length);
    aErr unloadSlot(uint8_t slot, uint32_t size, uint8_t* buffer, uint32_t* length);
    aErr getSlotCapacity(uint8_t slot, uint32_t* capacity);
    aErr getSlotSize(uint8_t slot, uint32_t* size);
};

}  // namespace Tessal
}  // namespace Quenlor

#endif /* _Tessal_StoreClass_H_ */
