#include "aServerFrames.h"

#include "aDebug.h"
#include "aStream_Client.h"
#include "aUEI.h"

#include <czmq.h>

#include <string.h>

#include <new>
#include <vector>

namespace {

constexpr uint32_t kUEIWriteTTL = 2000;
constexpr uint8_t kStreamOffAnswer = 0xC2;
constexpr uint8_t kStreamOffAnswerLength = 3;
constexpr uint8_t kStreamRequestSpecifier = 0x20; /* a request, as a client sends it */
constexpr uint8_t kStreamRequestLength = 7;
constexpr size_t kKnownBeforePrune = 64;

bool sameIdentity(zframe_t* a, zframe_t* b)
{
    return zframe_eq(a, b);
}

zframe_t* findIdentity(zlist_t* list, zframe_t* identity)
{
    for (zframe_t* id = (zframe_t*)zlist_first(list); id != nullptr; id = (zframe_t*)zlist_next(list))
        if (sameIdentity(id, identity))
            return id;
    return nullptr;
}

/* Removes an identity from a list of them. */
void removeIdentity(zlist_t* list, zframe_t* identity)
{
    zframe_t* id = findIdentity(list, identity);
    if (id != nullptr) {
        zlist_remove(list, id);
        zframe_destroy(&id);
    }
}

void appendIdentity(zlist_t* list, zframe_t* identity)
{
    zframe_t* copy = zframe_dup(identity);
    if (copy != nullptr && zlist_append(list, copy) != 0)
        zframe_destroy(&copy);
}

/* Empties a list of identities. */
void clearIdentities(zlist_t* list)
{
    for (zframe_t* id = (zframe_t*)zlist_pop(list); id != nullptr; id = (zframe_t*)zlist_pop(list))
        zframe_destroy(&id);
}

}  // namespace

struct aServerClients::PendingWrite {
    zframe_t* identity = nullptr;
    zmsg_t* packets = nullptr;
    uint8_t lastSequence = 0;
    uint32_t ttl = kUEIWriteTTL;

    ~PendingWrite()
    {
        zframe_destroy(&identity);
        zmsg_destroy(&packets);
    }
};

bool aServer_IsUEIPacket(const aPacket* p)
{
    return p->length >= 3 && aUEI_isUEIPayload(p);
}

aPacket aServer_StreamOffAnswer(uint8_t address)
{
    aPacket a;
    memset(&a, 0, sizeof a);
    a.check = aPACKET_CHECK;
    a.address = address;
    a.length = kStreamOffAnswerLength;
    a.count = (uint8_t)(kStreamOffAnswerLength + 2);
    a.data[0] = aCLIENT_STREAM_COMMAND;
    a.data[1] = kStreamOffAnswer;
    a.data[2] = 0;
    return a;
}

bool aServer_PacketFromFrame(const uint8_t* d, size_t size, aPacket* out)
{
    if (size < 2 || d[1] > aPACKET_MAX_DATA || size != (size_t)d[1] + 2) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "Bad content packet: dSize: %zu\n", size);
        return false;
    }
    memset(out, 0, sizeof *out);
    out->check = aPACKET_CHECK;
    out->address = d[0];
    out->length = d[1];
    out->count = (uint8_t)(d[1] + 2);
    memcpy(out->data, d + 2, d[1]);
    return true;
}

aServerClients::aServerClients(Output* output, uint32_t serialNumber)
    : m_out(output), m_serialNumber(serialNumber)
{
    m_known = zlist_new();
    m_writes = zlist_new();
}

aServerClients::~aServerClients()
{
    if (m_known != nullptr) {
        clearIdentities(m_known);
        zlist_destroy(&m_known);
    }
    for (StreamClient& c : m_streams)
        zframe_destroy(&c.identity);
    if (m_writes != nullptr) {
        for (PendingWrite* pw = (PendingWrite*)zlist_pop(m_writes); pw != nullptr;
             pw = (PendingWrite*)zlist_pop(m_writes))
            delete pw;
        zlist_destroy(&m_writes);
    }
}

bool aServerClients::ready() const
{
    return m_out != nullptr && m_known != nullptr && m_writes != nullptr;
}

size_t aServerClients::knownCount() const
{
    return zlist_size(m_known);
}

size_t aServerClients::streamClientCount() const
{
    return m_streams.size();
}

size_t aServerClients::pendingWriteCount() const
{
    return zlist_size(m_writes);
}

void aServerClients::notice(zframe_t* identity, uint8_t kind)
{
    const uint8_t notice[3] = {aCLIENT_CONTROL, aCLIENT_CONTROL, kind};
    zframe_t* f = zframe_new(notice, sizeof notice);
    if (f != nullptr)
        m_out->toClient(identity, f);
    zframe_destroy(&f);
}

void aServerClients::drop(zframe_t* identity)
{
    removeIdentity(m_known, identity);
    std::vector<uint32_t> left;
    if (StreamClient* c = streamClient(identity))
        left.swap(c->keys);
    removeStreamClient(identity);
    publishStreams(identity);
    /* what it left on streams for no one unless another user has it on (the
     * server's request looks again, in one step with its put; a new stream
     * of the same client turns its streams on again: see greet) */
    for (uint32_t key : left)
        if (!streamHeldByOther(identity, key))
            requestStream(aCLIENT_STREAM_OFF, key);
    for (PendingWrite* pw = (PendingWrite*)zlist_first(m_writes); pw != nullptr;
         pw = (PendingWrite*)zlist_next(m_writes)) {
        if (sameIdentity(pw->identity, identity)) {
            zlist_remove(m_writes, pw);
            delete pw;
            break;
        }
    }
}

void aServerClients::tellLost()
{
    aDebug_Printf(aDEBUG_SERVER_BEACON, "device link lost: telling %zu client(s)\n",
                  zlist_size(m_known));
    for (zframe_t* id = (zframe_t*)zlist_first(m_known); id != nullptr;
         id = (zframe_t*)zlist_next(m_known))
        notice(id, aCLIENT_LOST);
    clearIdentities(m_known);
    std::vector<StreamClient> gone;
    gone.swap(m_streams);
    for (StreamClient& c : gone) {
        publishStreams(c.identity);
        zframe_destroy(&c.identity);
    }
    for (PendingWrite* pw = (PendingWrite*)zlist_pop(m_writes); pw != nullptr;
         pw = (PendingWrite*)zlist_pop(m_writes))
        delete pw;
}

void aServerClients::sendToStreamClients(zframe_t* batch)
{
    /* the gone are dropped after the walk (dropping walks the list too) */
    std::vector<zframe_t*> gone;
    for (StreamClient& c : m_streams)
        if (!m_out->toStreamClient(c.identity, batch))
            gone.push_back(zframe_dup(c.identity));
    for (zframe_t* id : gone) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "stream client gone\n");
        if (id != nullptr)
            drop(id);
        zframe_destroy(&id);
    }
}

/* Forgets the known clients that are gone (an empty frame finds them out;
 * a client stream skips it). */
void aServerClients::prune()
{
    std::vector<zframe_t*> gone;
    zframe_t* empty = zframe_new_empty();
    if (empty == nullptr)
        return;
    for (zframe_t* id = (zframe_t*)zlist_first(m_known); id != nullptr;
         id = (zframe_t*)zlist_next(m_known))
        if (!m_out->toClient(id, empty))
            gone.push_back(zframe_dup(id));
    zframe_destroy(&empty);
    for (zframe_t* id : gone) {
        if (id != nullptr)
            drop(id);
        zframe_destroy(&id);
    }
}

aServerClients::StreamClient* aServerClients::streamClient(zframe_t* identity)
{
    for (StreamClient& c : m_streams)
        if (sameIdentity(c.identity, identity))
            return &c;
    return nullptr;
}

/* The client's stream entry, made when it has none; null when no memory. */
aServerClients::StreamClient* aServerClients::addStreamClient(zframe_t* identity)
{
    if (StreamClient* c = streamClient(identity))
        return c;
    StreamClient c{zframe_dup(identity), {}, false};
    try {
        if (c.identity == nullptr)
            return nullptr;
        m_streams.push_back(c);
    } catch (...) {
        zframe_destroy(&c.identity);
        return nullptr;
    }
    aDebug_Printf(aDEBUG_SERVER_BEACON, "Added stream entry\n");
    return &m_streams.back();
}

/* Tells the output what the client has on now. */
void aServerClients::publishStreams(zframe_t* identity)
{
    static const std::vector<uint32_t> none;
    const StreamClient* c = streamClient(identity);
    m_out->streamsChanged(identity, c != nullptr ? c->keys : none, c != nullptr && c->unlisted);
}

void aServerClients::removeStreamClient(zframe_t* identity)
{
    for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
        if (sameIdentity(it->identity, identity)) {
            zframe_destroy(&it->identity);
            m_streams.erase(it);
            return;
        }
    }
}

/* A new client stream: it is answered up, naming the device (and known from
 * now on, and sent stream batches when it asks) or, while the device link is
 * lost, lost. */
void aServerClients::greet(zframe_t* identity, zframe_t* content)
{
    if (m_out->deviceLost()) {
        notice(identity, aCLIENT_LOST);
        return;
    }
    if (zlist_size(m_known) >= kKnownBeforePrune)
        prune();
    removeIdentity(m_known, identity);
    appendIdentity(m_known, identity);
    /* the streams a new stream of the client has on, as its greeting names them */
    removeStreamClient(identity);
    const uint8_t* d = zframe_data(content);
    const size_t size = zframe_size(content);
    const uint8_t flags = size > 3 ? d[3] : 0;
    const size_t count = size > aCLIENT_HELLO_KEYS_AT ? d[aCLIENT_HELLO_KEYS_AT] : 0;
    const bool listed = (flags & aCLIENT_HELLO_KEYS) != 0 && size >= aCLIENT_HELLO_KEYS_AT + 1 + 4 * count;
    if ((flags & aCLIENT_HELLO_STREAMING) != 0 && (!listed || count > 0)) {
        StreamClient* c = addStreamClient(identity);
        if (c != nullptr) {
            c->unlisted = !listed;
            try {
                for (size_t i = 0; listed && i < count; i++) {
                    const uint8_t* k = d + aCLIENT_HELLO_KEYS_AT + 1 + 4 * i;
                    aClient_ApplyStreamRequest(&c->keys, 1,
                                               ((uint32_t)k[0] << 24) | ((uint32_t)k[1] << 16) |
                                                   ((uint32_t)k[2] << 8) | k[3]);
                }
            } catch (...) {
                c->unlisted = true; /* keys it could not keep: batches go on */
            }
        }
    }
    publishStreams(identity);
    /* The streams it names are turned on again at the device: the client's
     * earlier stream, gone, may have had them turned off (see drop). */
    if (const StreamClient* c = streamClient(identity))
        for (uint32_t key : c->keys)
            requestStream(aCLIENT_STREAM_ON, key);
    const uint8_t address = m_out->moduleAddress();
    const uint8_t up[aCLIENT_UP_ADDRESS_SIZE] = {aCLIENT_CONTROL,
                                                 aCLIENT_CONTROL,
                                                 aCLIENT_UP,
                                                 (uint8_t)(m_serialNumber >> 24),
                                                 (uint8_t)(m_serialNumber >> 16),
                                                 (uint8_t)(m_serialNumber >> 8),
                                                 (uint8_t)m_serialNumber,
                                                 address};
    zframe_t* f = zframe_new(up, address != 0 ? aCLIENT_UP_ADDRESS_SIZE : aCLIENT_UP_SIZE);
    if (f != nullptr)
        m_out->answerGreeting(identity, f);
    zframe_destroy(&f);
}

/* A stream request turns a stream of the client on or off; the client is
 * sent batches while it has any on.  True when the server answered it (an
 * "off" of a stream that another client may still have on: the device, which
 * streams it once for all, must go on). */
bool aServerClients::streamRequest(zframe_t* identity, const aPacket* p)
{
    uint32_t key = 0;
    const int request = aClient_StreamRequest(&p->address, (size_t)p->length + 2, &key);
    if (request == 0) {
        if (p->length == 7 && p->data[0] == aCLIENT_STREAM_COMMAND)
            aDebug_Printf(aDEBUG_SERVER_BEACON, "unknown stream enable: %d\n", p->data[1]);
        return false;
    }
    StreamClient* mine = request > 0 ? addStreamClient(identity) : streamClient(identity);
    if (mine != nullptr) {
        try {
            aClient_ApplyStreamRequest(&mine->keys, request, key);
        } catch (...) {
            mine->unlisted = true;
        }
        aDebug_Printf(aDEBUG_SERVER_BEACON, "ZeroMQ - Streaming %s - Size: %zu\n",
                      request > 0 ? "Enable" : "Disable", m_streams.size());
        if (mine->keys.empty() && !mine->unlisted)
            removeStreamClient(identity);
        publishStreams(identity);
    }
    if (request > 0 || !streamHeldByOther(identity, key))
        return false;
    aDebug_Printf(aDEBUG_SERVER_BEACON, "stream kept on for another user\n");
    const aPacket reply = aServer_StreamOffAnswer(p->address);
    return answer(identity, &reply.address, (size_t)reply.length + 2);
}

/* Whether another client, or another user of the device link, may have a
 * stream on that one sample could belong to with `key`. */
bool aServerClients::streamHeldByOther(zframe_t* identity, uint32_t key)
{
    if (m_out->streamHeldByOtherUser(identity, key))
        return true;
    for (const StreamClient& c : m_streams) {
        if (sameIdentity(c.identity, identity))
            continue;
        if (c.unlisted)
            return true;
        for (uint32_t k : c.keys)
            if (aClient_StreamKeysOverlap(k, key))
                return true;
    }
    return false;
}

/* A stream request of the server's own, as a client's link sends it, to
 * the device at the key's module address; none for a key that names no
 * module (a wildcard, an address no module has), which no link sends. */
void aServerClients::requestStream(uint8_t onOff, uint32_t key)
{
    const uint8_t module = (uint8_t)(key >> 24);
    if (module == 0 || (module & 1) != 0)
        return;
    aPacket p;
    memset(&p, 0, sizeof p);
    p.check = aPACKET_CHECK;
    p.address = module;
    p.length = kStreamRequestLength;
    p.count = (uint8_t)(kStreamRequestLength + 2);
    const uint8_t d[kStreamRequestLength] = {aCLIENT_STREAM_COMMAND, onOff, kStreamRequestSpecifier,
                                             (uint8_t)(key >> 24), (uint8_t)(key >> 16),
                                             (uint8_t)(key >> 8), (uint8_t)key};
    memcpy(p.data, d, sizeof d);
    aDebug_Printf(aDEBUG_SERVER_BEACON, "server's own stream %s: %08x\n",
                  onOff == aCLIENT_STREAM_ON ? "on" : "off", (unsigned)key);
    m_out->serverRequest(&p);
}

/* Answers a client's request in the device's place; false when it could
 * not. */
bool aServerClients::answer(zframe_t* identity, const uint8_t* packet, size_t size)
{
    zframe_t* f = zframe_new(packet, size);
    if (f == nullptr)
        return false;
    m_out->toClient(identity, f);
    zframe_destroy(&f);
    return true;
}

/* Byte-array write reassembly; true when the packet was taken. */
bool aServerClients::collectWrite(zframe_t* identity, zframe_t* content, const aPacket* p)
{
    if (!aServer_IsUEIPacket(p))
        return false;
    /* ageing, counted in client UEI packets */
    PendingWrite* mine = nullptr;
    PendingWrite* pw = (PendingWrite*)zlist_first(m_writes);
    while (pw != nullptr) {
        PendingWrite* next = (PendingWrite*)zlist_next(m_writes);
        if (pw->ttl == 0) {
            aDebug_Printf(aDEBUG_SERVER_BEACON, "setUEIBytes is stale, destroying\n");
            zlist_remove(m_writes, pw);
            delete pw;
        } else {
            pw->ttl--;
            if (sameIdentity(pw->identity, identity))
                mine = pw;
        }
        pw = next;
    }
    uint8_t last = p->data[p->length - 1];
    bool firstChunk = p->length == aPACKET_MAX_DATA && last == 0x80;
    if (mine != nullptr && firstChunk) {
        /* a new write replaces one that never finished */
        zlist_remove(m_writes, mine);
        delete mine;
        mine = nullptr;
    }
    if (mine == nullptr) {
        if (!firstChunk)
            return false;
        PendingWrite* n = new (std::nothrow) PendingWrite;
        if (n == nullptr)
            return true;
        n->identity = zframe_dup(identity);
        n->packets = zmsg_new();
        zframe_t* copy = zframe_dup(content);
        if (n->identity == nullptr || n->packets == nullptr || copy == nullptr ||
            zmsg_append(n->packets, &copy) != 0 || zlist_append(m_writes, n) != 0) {
            zframe_destroy(&copy);
            delete n;
        }
        return true;
    }
    uint8_t sequence = last & 0x7F;
    bool more = (last & 0x80) != 0;
    if (sequence != (uint8_t)((mine->lastSequence + 1) & 0x7F)) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "BOOM: Sequence mix up. ttl will clean it up. \n");
        return true;
    }
    zframe_t* copy = zframe_dup(content);
    if (copy == nullptr || zmsg_append(mine->packets, &copy) != 0) {
        zframe_destroy(&copy);
        return true;
    }
    if (more && aUEI_getBytesFullPacket(p)) {
        mine->lastSequence = sequence;
        return true;
    }
    aDebug_Printf(aDEBUG_SERVER_BEACON, "Pool Packet: %d\n", (int)zmsg_size(mine->packets));
    zlist_remove(m_writes, mine);
    m_out->toDevice(mine->identity, &mine->packets);
    delete mine;
    return true;
}

/* A module-address query, answered here with the address the server knows
 * (the device answers only a few such queries that come close together);
 * true when it was. */
bool aServerClients::answerModuleAddress(zframe_t* identity, const aPacket* p)
{
    if (p->address != aPACKET_ADDR_SYNC || p->length != 0)
        return false;
    const uint8_t address = m_out->moduleAddress();
    if (address == 0)
        return false;
    const uint8_t reply[2] = {address, 0};
    return answer(identity, reply, sizeof reply);
}

void aServerClients::handle(zframe_t* identity, zframe_t* content)
{
    if (identity == nullptr || content == nullptr)
        return;
    const uint8_t* data = zframe_data(content);
    const size_t size = zframe_size(content);
    aPacket p;
    if (aClient_ControlKind(data, size) == aCLIENT_HELLO) {
        greet(identity, content);
    } else if (aServer_PacketFromFrame(data, size, &p)) {
        if (streamRequest(identity, &p)) {
            aDebug_Printf(aDEBUG_SERVER_BEACON, "stream request answered\n");
        } else if (answerModuleAddress(identity, &p)) {
            aDebug_Printf(aDEBUG_SERVER_BEACON, "module address answered\n");
        } else if (p.address == aPACKET_ADDR_FORCEROUTE) {
            aDebug_Printf(aDEBUG_SERVER_BEACON, "Blocking cmdFORCEROUTE from remote client\n");
        } else if (collectWrite(identity, content, &p)) {
            aDebug_Printf(aDEBUG_SERVER_BEACON, "UEIBytes\n");
        } else {
            zmsg_t* one = zmsg_new();
            zframe_t* copy = zframe_dup(content);
            if (one != nullptr && copy != nullptr && zmsg_append(one, &copy) == 0)
                m_out->toDevice(identity, &one);
            zframe_destroy(&copy);
            zmsg_destroy(&one);
        }
    }
}
