/*
 * StoreClass: slot state as UEI requests of command 77, slot contents
 * through the Link's store-slot transfer.
 */
#include "StoreClass.h"

namespace Quenlor {
namespace Tessal {

// Passes this class and cmdSTORE (77) to the shared entity-member macro, as the other entity
// classes do with their own class codes.
aENTITY_CLASS_DEFINE_MEMBERS(StoreClass, cmdSTORE)

#define aSTORE_DEFINE(kind, name, option) aENTITY_DEFINE(StoreClass, kind, name, option)
aSTORE_ACCESSORS(aSTORE_DEFINE)
#undef aSTORE_DEFINE

aErr StoreClass::loadSlot(uint8_t slot, const uint8_t* data, uint16_t length)
{
    Link* link;
    uint8_t address;
    // Looks up the Link and device address this store is reached through; on any error the
    // transfer is not attempted and that error is returned unchanged.
    aErr e = boundLink(&link, &address);
    // The entity index goes out as the store number, and the slot picks the store's slot.
    return e != aErrNone ? e : link->loadStoreSlot(address, getIndex(), slot, data, length);
}

aErr StoreClass::unloadSlot(uint8_t slot, uint32_t size, uint8_t* buffer, uint32_t* length)
{
    Link* link;
    uint8_t address;
    aErr e = boundLink(&link, &address);
    // Link::unloadStoreSlot takes the buffer before its size, the reverse of this method's own
    // parameter order.
    return e != aErrNone ? e
                         : link->unloadStoreSlot(address, getIndex(), slot, buffer, size, length);
}

aErr StoreClass::getSlotCapacity(uint8_t slot, uint32_t* capacity)
{
    Link* link;
    uint8_t address;
    aErr e = boundLink(&link, &address);
    // Same bound-link pattern; capacity is filled only by the Link call.
    return e != aErrNone ? e : link->storeSlotCapacity(address, getIndex(), slot, capacity);
}

aErr StoreClass::getSlotSize(uint8_t slot, uint32_t* size)
{
    Link* link;
    uint8_t address;
    aErr e = boundLink(&link, &address);
    return e != aErrNone ? e : link->storeSlotSize(address, getIndex(), slot, size);
}

}  // namespace Tessal
}  // namespace Quenlor
