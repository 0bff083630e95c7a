/*
 * EntityClass: UEI get and set requests, byte arrays in chunks, streams.
 */
#include "EntityClass.h"

#include <string.h>

#include "aLink.h"
#include "aTime.h"
#include "aUEI.h"

namespace Quenlor {
namespace Tessal {

struct EntityImpl {
    EntityClass* owner = nullptr;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;
};

namespace {

/* Marks a reply whose length gives no value type (the filter leaves it). */
constexpr uint32_t kTypeUndecoded = 0xFF;

aErr deviceCode(const uei& u)
{
    uint8_t code = u.value.byteVal;
    return code == 0 ? aErrUnknown : (aErr)code;
}

uint32_t typeSize(uint32_t type)
{
    switch (type) {
    case ueiTypeByte:
        return 1;
    case ueiTypeShort:
        return 2;
    case ueiTypeInt:
        return 4;
    default:
        return 0;
    }
}

}  // namespace

EntityClass::EntityClass() : m_impl(std::make_shared<EntityImpl>())
{
    m_impl->owner = this;
}

EntityClass::EntityClass(const EntityClass& other) = default;

EntityClass& EntityClass::operator=(const EntityClass& other)
{
    if (this != &other)
        m_impl = other.m_impl;
    return *this;
}

EntityClass::~EntityClass() = default;

void EntityClass::init(Module* module, uint8_t command, uint8_t index)
{
    m_impl->module = module;
    m_impl->command = command;
    m_impl->index = index;
}

uint8_t EntityClass::getIndex() const
{
    return m_impl->index;
}

aErr EntityClass::check(uint8_t option, Link** link, uint8_t* address)
{
    if (option > ueiMaxOption || m_impl->index > ueiMaxIndex)
        return aErrParam;
    if (m_impl->module == nullptr || m_impl->module->getLink() == nullptr)
        return aErrResource;
    *link = m_impl->module->getLink();
    *address = m_impl->module->getModuleAddress();
    return aErrNone;
}

/* ---- core requests ---- */

aErr EntityClass::getUEI(uint8_t option, uei* u)
{
    if (u == nullptr)
        return aErrParam;
    Link* link;
    uint8_t address;
    aErr e = check(option, &link, &address);
    if (e != aErrNone)
        return e;
    const uint8_t cmd = m_impl->command, index = m_impl->index;

    /* A streamed value answers without asking the device. */
    uint8_t sub = u->type == ueiTypeByte ? u->value.byteVal : 0;
    uint32_t cached = 0;
    e = link->getStreamValue(address, cmd, option, index, sub, &cached);
    if (e != aErrNotFound) {
        u->value.intVal = cached;
        u->type = ueiTypeInt;
        return e;
    }

    /* A late reply to an earlier request is never taken for this one: the
     * request goes out once no such reply may come (sendUEI). */
    u->module = address;
    u->command = cmd;
    u->option = (uint8_t)(option | ueiOptionGet);
    u->specifier = (uint8_t)(index | ueiSpecifierRequest);
    e = link->sendUEI(*u);
    if (e != aErrNone)
        return e;
    u->option = option;
    u->specifier = index;
    u->type = kTypeUndecoded;
    u->value.intVal = 0;
    e = link->receiveUEI(address, cmd, option, index, u);
    if (e != aErrNone)
        return e;
    if (u->specifier & ueiSpecifierError)
        return deviceCode(*u);
    return aErrNone;
}

static aErr doSet(Link* link, uint8_t address, uint8_t cmd, uint8_t index, uint8_t option,
                  bool withSubindex, uint8_t subindex, uei* u)
{
    u->module = address;
    u->command = cmd;
    u->option = (uint8_t)(option | ueiOptionSet);
    u->specifier = (uint8_t)(index | ueiSpecifierRequest);
    aErr e = withSubindex ? link->sendUEI(*u, subindex) : link->sendUEI(*u);
    if (e != aErrNone)
        return e;
    u->option = (uint8_t)(option | ueiOptionSetReply);
    u->specifier = index;
    e = link->receiveUEI(address, cmd, option, index, u);
    if (e != aErrNone)
        return e;
    if (u->specifier & ueiSpecifierError)
        return deviceCode(*u);
    return aErrNone;
}

aErr EntityClass::setUEI(uint8_t option, uei* u)
{
    if (u == nullptr)
        return aErrParam;
    Link* link;
    uint8_t address;
    aErr e = check(option, &link, &address);
    if (e != aErrNone)
        return e;
    return doSet(link, address, m_impl->command, m_impl->index, option, false, 0, u);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* u)
{
    if (u == nullptr)
        return aErrParam;
    Link* link;
    uint8_t address;
    aErr e = check(option, &link, &address);
    if (e != aErrNone)
        return e;
    return doSet(link, address, m_impl->command, m_impl->index, option, true, subindex, u);
}

/* ---- typed wrappers ---- */

aErr EntityClass::callUEI(uint8_t option)
{
    uei u;
    u.type = ueiTypeVoid;
    return setUEI(option, &u);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value)
{
    uei u;
    u.type = ueiTypeByte;
    u.value.byteVal = value;
    return setUEI(option, &u);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value)
{
    uei u;
    u.type = ueiTypeShort;
    u.value.shortVal = value;
    return setUEI(option, &u);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value)
{
    uei u;
    u.type = ueiTypeInt;
    u.value.intVal = value;
    return setUEI(option, &u);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value)
{
    uei u;
    u.type = ueiTypeByte;
    u.value.byteVal = value;
    return setUEI(option, subindex, &u);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value)
{
    uei u;
    u.type = ueiTypeShort;
    u.value.shortVal = value;
    return setUEI(option, subindex, &u);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value)
{
    uei u;
    u.type = ueiTypeInt;
    u.value.intVal = value;
    return setUEI(option, subindex, &u);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, uint32_t length)
{
    if (data == nullptr && length > 0)
        return aErrParam;
    uei u;
    u.type = ueiTypeBytes;
    u.value.bytePtr = const_cast<uint8_t*>(data);
    u.byteCount = length;
    return setUEI(option, &u);
}

/* A get whose reply must carry at least `size` value bytes. */
aErr EntityClass::getTyped(uint8_t option, bool withSubindex, uint8_t subindex, uint32_t size,
                           uint32_t* value)
{
    uei u;
    if (withSubindex) {
        u.type = ueiTypeByte;
        u.value.byteVal = subindex;
    }
    aErr e = getUEI(option, &u);
    if (e != aErrNone && e != aErrStreamStale)
        return e;
    if (typeSize(u.type) < size)
        return aErrPacket;
    *value = u.value.intVal;
    return e;
}

namespace {

/* The typed getters: refuse a NULL out-pointer before anything is sent, and
 * narrow the value only when one was read. */
template <typename T, typename Get>
aErr sGetNarrowed(T* value, Get get)
{
    if (value == nullptr)
        return aErrParam;
    uint32_t v = 0;
    aErr e = get(&v);
    if (e == aErrNone || e == aErrStreamStale)
        *value = (T)v;
    return e;
}

}  // namespace

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value)
{
    return sGetNarrowed(value, [&](uint32_t* v) { return getTyped(option, false, 0, 1, v); });
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value)
{
    return sGetNarrowed(value, [&](uint32_t* v) { return getTyped(option, false, 0, 2, v); });
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value)
{
    return sGetNarrowed(value, [&](uint32_t* v) { return getTyped(option, false, 0, 4, v); });
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value)
{
    return sGetNarrowed(value,
                        [&](uint32_t* v) { return getTyped(option, true, subindex, 1, v); });
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value)
{
    return sGetNarrowed(value,
                        [&](uint32_t* v) { return getTyped(option, true, subindex, 2, v); });
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value)
{
    return sGetNarrowed(value,
                        [&](uint32_t* v) { return getTyped(option, true, subindex, 4, v); });
}

aErr EntityClass::getUEIInt32(uint8_t option, int32_t* value)
{
    return getUEI32(option, reinterpret_cast<uint32_t*>(value));
}

aErr EntityClass::getUEIInt32(uint8_t option, uint8_t subindex, int32_t* value)
{
    return getUEI32(option, subindex, reinterpret_cast<uint32_t*>(value));
}

/* ---- byte arrays ---- */

uint8_t EntityClass::getUEIBytesSequence(const aPacket* packet)
{
    return aUEI_getBytesSequence(packet);
}

bool EntityClass::getUEIBytesContinue(const aPacket* packet)
{
    return aUEI_getBytesContinue(packet) != 0;
}

namespace {

/* A byte-array reply that fails midway is taken off the link up to its last
 * chunk, or until no chunk came for this long (and this long at most in
 * all), so that none of it is left to answer a later request. */
constexpr uint32_t kRestQuietMS = 1000;
constexpr uint32_t kRestMS = 4000;

constexpr uint32_t kContinueFlag = 1u << 8; /* in the bytes context's sequence word */

/* A packet of the byte-array reply that the bytes context `c` awaits: same
 * module, command, option and index, and no stream sample. */
bool replyOf(const aPacket* p, const uei* c)
{
    return p->address == c->module && p->length >= 3 && p->data[0] == c->command &&
           p->data[1] == c->option && (p->data[2] & ueiSpecifierIndexMask) == c->specifier &&
           !Link::isStreamPacket(p);
}

/* Ends the bytes get on a chunk it cannot use: `code` becomes the result,
 * and the chunk's continue bit tells whether more of the reply follows. */
uint8_t failChunk(uei* c, aErr code, uint8_t seqByte)
{
    c->value.intVal = (uint32_t)code;
    c->specifier = (uint8_t)(c->specifier | ueiSpecifierError);
    c->sequence = (c->sequence & 0x7F) | ((seqByte & 0x80) ? kContinueFlag : 0);
    return 1;
}

struct RestOfReply {
    const uei* c;
    bool last;
};

/* Any chunk of the reply; notes whether it was the last one. */
uint8_t restOfReplyFilter(const aPacket* p, void* ref)
{
    RestOfReply* r = (RestOfReply*)ref;
    if (!replyOf(p, r->c) || p->length < 4 || (p->data[2] & ueiSpecifierError))
        return 0;
    r->last = (p->data[p->length - 1] & 0x80) == 0;
    return 1;
}

void dropRestOfReply(uint32_t handle, const uei& c)
{
    uei reply = c;
    reply.specifier = (uint8_t)(c.specifier & ueiSpecifierIndexMask);
    RestOfReply rest{&reply, false};
    const uint32_t end = aTime_GetMSTicks() + kRestMS;
    while (!rest.last && !aTime_Reached(aTime_GetMSTicks(), end)) {
        aPacket* p = aLink_AwaitFirst(handle, restOfReplyFilter, &rest, kRestQuietMS);
        if (p == nullptr)
            break;
        aPacket_Destroy(&p);
    }
}

}  // namespace

uint8_t EntityClass::sUEIBytesFilter(const aPacket* p, void* ref)
{
    uei* c = (uei*)ref;
    if (!replyOf(p, c))
        return 0;
    if (p->data[2] & ueiSpecifierError) {
        c->specifier = p->data[2];
        c->value.intVal = p->length > 3 ? p->data[3] : 0;
        c->sequence &= 0x7F; /* nothing follows an error reply */
        return 1;
    }
    /* No sequence byte, no payload: not a chunk. */
    if (p->length < 4)
        return 0;
    const uint8_t seqByte = p->data[p->length - 1];
    /* Chunks come in order: the first one queued must be the one expected
     * (numbers count modulo 128, as the sender numbers them).  Any other
     * means chunks went missing, or belong to an earlier reply: never a
     * success built from them. */
    if ((seqByte & 0x7F) != (c->sequence & 0x7F))
        return failChunk(c, aErrPacket, seqByte);
    const uint32_t payload = (uint32_t)p->length - 4;
    if (*c->received + payload > c->byteCount)
        return failChunk(c, aErrMemory, seqByte);
    memcpy(c->value.bytePtr, p->data + 3, payload);
    *c->received += payload;
    c->value.bytePtr += payload;
    c->sequence = (uint32_t)(seqByte & 0x7F) | ((seqByte & 0x80) ? kContinueFlag : 0);
    return 1;
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, uint32_t size, uint32_t* received)
{
    if (buffer == nullptr || received == nullptr || size == 0)
        return aErrParam;
    *received = 0;
    Link* link;
    uint8_t address;
    aErr e = check(option, &link, &address);
    if (e != aErrNone)
        return e;
    const uint8_t cmd = m_impl->command, index = m_impl->index;
    /* Chunks of an earlier transfer are never taken for ours: the request
     * goes out once none of them may come (sendUEI).  A chunk the full incoming queue dropped leaves a gap that a multiple
     * of 128 chunks hides from the sequence numbers: the link's count of
     * dropped packets tells. */
    const uint32_t handle = link->getLinkHandle();
    const uint32_t overruns = aLink_GetOverrunCount(handle);

    uei u;
    u.module = address;
    u.command = cmd;
    u.option = (uint8_t)(option | ueiOptionGet);
    u.specifier = (uint8_t)(index | ueiSpecifierRequest);
    u.type = ueiTypeVoid;
    e = link->sendUEI(u);
    if (e != aErrNone)
        return e;

    uei c;
    c.module = address;
    c.command = cmd;
    c.option = option;
    c.specifier = index;
    c.value.bytePtr = buffer;
    c.sequence = 0;
    c.byteCount = size;
    c.received = received;
    c.type = ueiTypeVoid;
    for (;;) {
        e = link->receiveUEI(address, cmd, option, index, &c, &EntityClass::sUEIBytesFilter);
        if (e != aErrNone)
            return e;
        const bool more = (c.sequence & kContinueFlag) != 0;
        if (aLink_GetOverrunCount(handle) != overruns)
            e = aErrOverrun;
        else if (c.specifier & ueiSpecifierError)
            e = deviceCode(c);
        else if (!more)
            return aErrNone;
        if (e != aErrNone) {
            if (more)
                dropRestOfReply(handle, c);
            return e;
        }
        c.sequence = (c.sequence + 1) & 0x7F;
    }
}

aErr EntityClass::getUEIBytesCheck(uint32_t* count, uint32_t elementSize)
{
    if (count == nullptr || elementSize == 0)
        return aErrParam;
    if (*count % elementSize != 0)
        return aErrMemory;
    *count /= elementSize;
    return aErrNone;
}

aErr EntityClass::getUEIList(uint8_t option, uint32_t* list, uint32_t count, uint32_t* received)
{
    if (list == nullptr || received == nullptr || count == 0 || count > 0x3FFFFFFFu)
        return aErrParam;
    aErr e = getUEIBytes(option, reinterpret_cast<uint8_t*>(list), count * 4, received);
    if (e != aErrNone)
        return e;
    /* A byte count that is no whole number of elements is never handed out
     * as an element count: the whole elements are counted, and the reply
     * is refused. */
    const bool whole = *received % 4 == 0;
    *received /= 4;
    return whole ? aErrNone : aErrSize;
}

aErr EntityClass::setUEIList(uint8_t option, const uint32_t* list, uint32_t count)
{
    if ((list == nullptr && count > 0) || count > 0x3FFFFFFFu)
        return aErrParam;
    return setUEIBytes(option, reinterpret_cast<const uint8_t*>(list), count * 4);
}

aErr EntityClass::boundLink(Link** link, uint8_t* address) const
{
    if (link == nullptr || address == nullptr)
        return aErrParam;
    if (m_impl->module == nullptr || m_impl->module->getLink() == nullptr)
        return aErrResource;
    *link = m_impl->module->getLink();
    *address = m_impl->module->getModuleAddress();
    return aErrNone;
}

/* ---- waiting, draining, raw packets ---- */

aErr EntityClass::awaitUEI32Val(uint32_t option, uint32_t* value, uint32_t)
{
    if (value == nullptr)
        return aErrParam;
    if (option > 0xFF)
        return aErrParam;
    Link* link;
    uint8_t address;
    aErr e = check((uint8_t)option & 0x3F, &link, &address);
    if (e != aErrNone)
        return e;
    uei u;
    u.module = address;
    u.command = m_impl->command;
    u.option = (uint8_t)option;
    u.specifier = m_impl->index;
    u.type = kTypeUndecoded;
    e = link->receiveUEI(address, m_impl->command, (uint8_t)option, m_impl->index, &u);
    if (e != aErrNone)
        return e;
    if (u.specifier & ueiSpecifierError)
        return deviceCode(u);
    if (u.type != ueiTypeInt)
        return aErrPacket;
    *value = u.value.intVal;
    return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option)
{
    if (m_impl->module == nullptr || m_impl->module->getLink() == nullptr)
        return aErrResource;
    return m_impl->module->getLink()->dropMatchingUEIPackets(
        m_impl->module->getModuleAddress(), m_impl->command, option, m_impl->index);
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data)
{
    if (m_impl->module == nullptr || m_impl->module->getLink() == nullptr)
        return aErrResource;
    return m_impl->module->getLink()->sendPacket(m_impl->module->getModuleAddress(), command, length,
                                                 data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data)
{
    if (length == nullptr || data == nullptr)
        return aErrParam;
    if (m_impl->module == nullptr || m_impl->module->getLink() == nullptr)
        return aErrResource;
    return m_impl->module->getLink()->receivePacket(m_impl->module->getModuleAddress(), match,
                                                    length, data);
}

/* ---- streaming ---- */

aErr EntityClass::setStreamEnabled(uint8_t enable)
{
    /* An entity's own index is never a wildcard. */
    if (m_impl->index > ueiMaxIndex)
        return aErrParam;
    if (m_impl->module == nullptr || m_impl->module->getLink() == nullptr)
        return aErrResource;
    return m_impl->module->getLink()->registerStreamCallback(
        m_impl->module->getModuleAddress(), m_impl->command, Link::STREAM_WILDCARD, m_impl->index,
        enable != 0, Link::StreamCallback(), nullptr);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback,
                                         void* reference)
{
    /* An entity's own index is never a wildcard; its options may be (every
     * option of the entity). */
    if (m_impl->index > ueiMaxIndex || (option > ueiMaxOption && option != Link::STREAM_WILDCARD))
        return aErrParam;
    if (m_impl->module == nullptr || m_impl->module->getLink() == nullptr)
        return aErrResource;
    return m_impl->module->getLink()->registerStreamCallback(m_impl->module->getModuleAddress(),
                                                             m_impl->command, option, m_impl->index,
                                                             enable, std::move(callback), reference);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, uint32_t capacity,
                                  uint32_t* count)
{
    if (entries == nullptr || count == nullptr)
        return aErrParam;
    if (m_impl->module == nullptr || m_impl->module->getLink() == nullptr)
        return aErrResource;
    return m_impl->module->getLink()->getStreamStatus(
        m_impl->module->getModuleAddress(), m_impl->command, Link::STREAM_WILDCARD, m_impl->index,
        Link::STREAM_WILDCARD, entries, capacity, count);
}

}  // namespace Tessal
}  // namespace Quenlor
