/*
 * EntityClass: the base of every entity class.  Binds an entity (class
 * code, index) to a Module and turns typed get and set calls into UEI
 * requests over the Module's Link.
 *
 * Copies share one implementation record (module, command, index).  The
 * Module must outlive the entities bound to it.
 *
 * Every request checks, before anything is sent: a NULL out-pointer, an
 * option above 63 and an index above 31 give aErrParam; an entity without a
 * Module, or a Module without a Link, gives aErrResource.  A typed get
 * stores its value only on aErrNone or aErrStreamStale; a reply that is too
 * short for the value read gives aErrPacket; an error reply carries the
 * device's code (aErrUnknown when that code is 0); no reply is aErrTimeout.
 */
#ifndef _Tessal_EntityClass_H_
#define _Tessal_EntityClass_H_

#include <memory>

#include "Link.h"
#include "Module.h"

namespace Quenlor {
namespace Tessal {

struct EntityImpl;

class aLIBEXPORT EntityClass {
public:
    EntityClass();
    EntityClass(const EntityClass& other);
    EntityClass& operator=(const EntityClass& other);
    virtual ~EntityClass();

    void init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;

    /* ---- typed requests ---- */
    aErr callUEI(uint8_t option);
    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    aErr setUEIBytes(uint8_t option, const uint8_t* data, uint32_t length);
    aErr getUEI8(uint8_t option, uint8_t* value);
    aErr getUEI16(uint8_t option, uint16_t* value);
    aErr getUEI32(uint8_t option, uint32_t* value);
    aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, uint32_t size, uint32_t* received);
    aErr getUEIBytesCheck(uint32_t* count, uint32_t elementSize);

    static uint8_t getUEIBytesSequence(const aPacket* packet);
    static bool getUEIBytesContinue(const aPacket* packet);
    /* Chunk filter of getUEIBytes (ref: the bytes context, a uei). */
    static uint8_t sUEIBytesFilter(const aPacket* packet, void* ref);

    aErr drainUEI(uint8_t option);

    /* ---- streaming ----
     * An entity index above 31, or an option above 63 that is not
     * Link::STREAM_WILDCARD (every option), gives aErrParam before anything
     * is sent. */
    aErr setStreamEnabled(uint8_t enable);
    aErr registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback,
                                void* reference);
    aErr getStreamStatus(Link::StreamStatusEntry* entries, uint32_t capacity, uint32_t* count);

protected:
    aErr getUEI(uint8_t option, uei* u);
    aErr setUEI(uint8_t option, uei* u);
    aErr setUEI(uint8_t option, uint8_t subindex, uei* u);
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data);
    aErr awaitUEI32Val(uint32_t option, uint32_t* value, uint32_t timeout);

    /* ---- helpers for the accessor tables (EntityAccessors.h) ---- */
    aErr getUEIInt32(uint8_t option, int32_t* value);
    aErr getUEIInt32(uint8_t option, uint8_t subindex, int32_t* value);
    /* `received` counts 32-bit elements; a reply that is no whole number
     * of elements gives aErrSize (with the whole elements counted). */
    aErr getUEIList(uint8_t option, uint32_t* list, uint32_t count, uint32_t* received);
    aErr setUEIList(uint8_t option, const uint32_t* list, uint32_t count);

    /* The bound Module's Link and address, for requests outside the UEI
     * scheme; aErrResource without a Module or Link. */
    aErr boundLink(Link** link, uint8_t* address) const;

private:
    aErr getTyped(uint8_t option, bool withSubindex, uint8_t subindex, uint32_t size,
                  uint32_t* value);
    aErr check(uint8_t option, Link** link, uint8_t* address);

    std::shared_ptr<EntityImpl> m_impl;
};

}  // namespace Tessal
}  // namespace Quenlor

#endif /* _Tessal_EntityClass_H_ */
