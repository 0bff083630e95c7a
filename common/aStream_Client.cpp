#include "aStream_Client.h"

#include "aAddressFinder.h"
#include "aBeaconInterface.h"
#include "aDebug.h"
#include "aDiscovery.h"
#include "aPacket.h"
#include "aTime.h"

#include <czmq.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr int kReadWaitMS = 100;  /* short, so a stopping link joins its input thread at once */
constexpr int kActorPollMS = 1000;
constexpr int kSendTries = 100;
constexpr uint32_t kDefaultBoundMS = 1000;

std::atomic<unsigned> gMonitorCounter{0};

struct ClientRecord {
    zsock_t* frontend = nullptr;
    zsock_t* outgoingBound = nullptr;      /* write procedure */
    zsock_t* outgoingConnecting = nullptr; /* actor */
    zsock_t* incomingBound = nullptr;      /* read procedure */
    zsock_t* incomingConnecting = nullptr; /* actor */
    zactor_t* actor = nullptr;
    zpoller_t* poller = nullptr;
    zframe_t* current = nullptr;
    uint32_t position = 0;
    uint32_t size = 0;
    zsock_t* monitor = nullptr; /* events of the frontend (creator, then actor) */
    std::shared_ptr<aClientSession> session;
    /* The server's address (network order) and port: what was found there
     * is void once the connection to it is lost. */
    uint32_t address = 0;
    uint16_t port = 0;
    /* What the frontend connected to. */
    char endpoint[64] = {0};
    /* The connection to the server dropped, or the server's device link was
     * lost: for good (set by the actor, read by reads and writes). */
    std::atomic<bool> lost{false};
    /* Held by the actor while it runs: once the actor is destroyed, taking it
     * orders the record's end after the actor's last use of it (the
     * messaging library's own hand-off is invisible to the thread
     * sanitizer). */
    std::mutex taskRunning;
};

#ifndef ZMQ_EVENT_HANDSHAKE_SUCCEEDED
#error "the client stream needs libzmq 4.3 or later (handshake events)"
#endif

/* Reads one event of the frontend's monitor; 0 when none could be read. */
uint16_t readEvent(zsock_t* monitor)
{
    zmsg_t* m = zmsg_recv(monitor);
    if (m == nullptr)
        return 0;
    uint16_t event = 0;
    zframe_t* f = zmsg_first(m);
    if (f != nullptr && zframe_size(f) >= 2)
        memcpy(&event, zframe_data(f), sizeof event);
    zmsg_destroy(&m);
    return event;
}

/* Events that end a connection, or the try to make one. */
bool endsConnection(uint16_t event)
{
    return event == ZMQ_EVENT_DISCONNECTED || event == ZMQ_EVENT_CONNECT_RETRIED ||
           event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL ||
           event == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL ||
           event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
}

/* The state of the frontend's connection as its events tell it. */
struct Connection {
    bool up = false;    /* the latest event: a handshake succeeded */
    bool down = false;  /* the latest event: refused, dropped or a failed handshake */
    bool ended = false; /* a connection ended since the greeting went out */

    void apply(uint16_t event)
    {
        if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
            up = true;
            down = false;
        } else if (endsConnection(event)) {
            up = false;
            down = true;
            ended = true;
        } else if (event == ZMQ_EVENT_CONNECTED) {
            up = false;  /* a new connection, its handshake still to come */
            down = false;
        }
    }
};

/* Reads every event already queued on the monitor. */
void drainEvents(zsock_t* monitor, Connection* conn)
{
    while ((zsock_events(monitor) & ZMQ_POLLIN) != 0) {
        uint16_t event = readEvent(monitor);
        if (event == 0)
            break;
        conn->apply(event);
    }
}

/* Sends without blocking, retrying while the peer's queue is full. */
bool sendRetrying(zframe_t** frame, zsock_t* to)
{
    for (int i = 0; i < kSendTries; i++) {
        if (zframe_send(frame, to, ZFRAME_DONTWAIT) == 0)
            return true;
        aTime_MSSleep(1);
    }
    zframe_destroy(frame);
    return false;
}

/* One socket for zmq_poll. */
zmq_pollitem_t pollItem(zsock_t* sock, short events)
{
    zmq_pollitem_t item;
    memset(&item, 0, sizeof item);
    item.socket = zsock_resolve(sock);
    item.events = events;
    return item;
}

/* The actor forwards frames between the server and the link's two pairs.
 * A frame that the next queue cannot take yet is held, and nothing more is
 * read from its side until it went: the hold-up reaches the sender (the
 * server keeps what its queue to this client cannot take; the link's writes
 * wait, bounded, for room), and no frame is ever dropped on the way. */
void clientTask(zsock_t* pipe, void* args)
{
    ClientRecord* c = (ClientRecord*)args;
    std::unique_lock<std::mutex> running(c->taskRunning);
    zsock_signal(pipe, 0);
    zframe_t* toLink = nullptr;   /* from the server, for the link's reads */
    zframe_t* toServer = nullptr; /* from the link's writes, for the server */
    bool disconnected = false;    /* the connection to the server dropped */
    for (;;) {
        if (toLink != nullptr)
            zframe_send(&toLink, c->incomingConnecting, ZFRAME_DONTWAIT); /* nulled once sent */
        if (toServer != nullptr)
            zframe_send(&toServer, c->frontend, ZFRAME_DONTWAIT);
        enum { kPipe, kMonitor, kFrontend, kOutgoing, kIncoming, kItems };
        zmq_pollitem_t items[kItems] = {
            pollItem(pipe, ZMQ_POLLIN),
            pollItem(c->monitor, ZMQ_POLLIN),
            pollItem(c->frontend, (short)((toLink == nullptr ? ZMQ_POLLIN : 0) |
                                          (toServer != nullptr ? ZMQ_POLLOUT : 0))),
            pollItem(c->outgoingConnecting, toServer == nullptr ? ZMQ_POLLIN : 0),
            pollItem(c->incomingConnecting, toLink != nullptr ? ZMQ_POLLOUT : 0),
        };
        if (zmq_poll(items, kItems, kActorPollMS) < 0) {
            if (errno == EINTR)
                continue;
            break; /* the messaging library ends */
        }
        if (items[kPipe].revents & ZMQ_POLLIN)
            break;
        if (items[kMonitor].revents & ZMQ_POLLIN) {
            /* Every event from before the stream was made was read then:
             * only a drop of this connection ends it now. */
            if (readEvent(c->monitor) == ZMQ_EVENT_DISCONNECTED) {
                /* No connecting again: the messaging library would send
                 * what this stream has not sent yet (and what it is given
                 * still) to whatever server takes the port next, another
                 * device's, say.  A new stream greets the server again. */
                zsock_disconnect(c->frontend, "%s", c->endpoint);
                zframe_destroy(&toServer);
                disconnected = true;
                if (!c->lost.exchange(true)) {
                    aDebug_Printf(aDEBUG_LINK, "Client: connection to the server lost\n");
                    aAddressFinder_ConnectionLost(c->address, c->port);
                }
            }
        }
        if (toLink == nullptr && (items[kFrontend].revents & ZMQ_POLLIN)) {
            zframe_t* f = zframe_recv(c->frontend);
            uint8_t kind = f != nullptr ? aClient_ControlKind(zframe_data(f), zframe_size(f)) : 0;
            if (kind != 0) {
                if (kind == aCLIENT_LOST && !c->lost.exchange(true)) {
                    aDebug_Printf(aDEBUG_LINK, "Client: the server's device link was lost\n");
                    aAddressFinder_ConnectionLost(c->address, c->port);
                }
                zframe_destroy(&f);
            } else {
                toLink = f;
            }
        }
        if (toServer == nullptr && (items[kOutgoing].revents & ZMQ_POLLIN)) {
            toServer = zframe_recv(c->outgoingConnecting);
            if (disconnected)
                zframe_destroy(&toServer); /* for a server that is gone */
        }
    }
    zframe_destroy(&toLink);
    zframe_destroy(&toServer);
    aDebug_Printf(aDEBUG_LINK, "Client task exit\n");
}

void destroyRecord(ClientRecord* c)
{
    zactor_destroy(&c->actor);
    { std::lock_guard<std::mutex> ended(c->taskRunning); }
    zpoller_destroy(&c->poller);
    /* The monitor stops before either of its ends goes.  A closed socket is
     * torn down later by the messaging library's own threads, which may
     * still report an event then; sent to a monitor whose reader is gone,
     * it blocks the library's I/O thread for good, and every connection of
     * the process with it. */
    if (c->frontend != nullptr && c->monitor != nullptr)
        zmq_socket_monitor(zsock_resolve(c->frontend), nullptr, 0);
    zsock_destroy(&c->frontend);
    zsock_destroy(&c->monitor);
    zsock_destroy(&c->outgoingBound);
    zsock_destroy(&c->outgoingConnecting);
    zsock_destroy(&c->incomingBound);
    zsock_destroy(&c->incomingConnecting);
    zframe_destroy(&c->current);
    delete c;
}

aErr clientGetByte(uint8_t* byte, void* ref)
{
    ClientRecord* c = (ClientRecord*)ref;
    if (c == nullptr || byte == nullptr)
        return aErrParam;
    while (c->current == nullptr) {
        if (c->lost.load())
            return aErrConnection;
        void* which = zpoller_wait(c->poller, kReadWaitMS);
        if (which == nullptr && c->lost.load())
            return aErrConnection;
        if (which == nullptr)
            return zpoller_expired(c->poller) ? aErrNotReady : aErrIO;
        if (which != c->incomingBound)
            return aErrUnknown;
        zframe_t* f = zframe_recv(c->incomingBound);
        if (f == nullptr)
            return aErrIO;
        if (zframe_size(f) == 0) {
            zframe_destroy(&f);  /* nothing to read in it */
            continue;
        }
        c->current = f;
        c->position = 0;
        c->size = (uint32_t)zframe_size(f);
    }
    *byte = zframe_data(c->current)[c->position++];
    if (c->position >= c->size) {
        zframe_destroy(&c->current);
        c->position = 0;
        c->size = 0;
    }
    return aErrNone;
}

aErr clientPutByte(const uint8_t*, void*)
{
    return aErrUnimplemented;
}

aErr clientWrite(const uint8_t* data, uint32_t length, void* ref)
{
    ClientRecord* c = (ClientRecord*)ref;
    if (c == nullptr || c->frontend == nullptr || (data == nullptr && length != 0))
        return aErrParam;
    /* Check the whole write first: nothing goes out of a malformed one. */
    for (uint32_t at = 0; at < length;) {
        if (length - at < 2 || data[at + 1] > aPACKET_MAX_DATA ||
            length - at < (uint32_t)data[at + 1] + 2)
            return aErrParam;
        at += (uint32_t)data[at + 1] + 2;
    }
    if (c->lost.load())
        return aErrConnection;
    for (uint32_t at = 0; at < length;) {
        uint32_t size = (uint32_t)data[at + 1] + 2;
        /* the streams it has on, named again by the next stream's greeting */
        uint32_t key = 0;
        const int request = c->session ? aClient_StreamRequest(data + at, size, &key) : 0;
        if (request != 0) {
            std::lock_guard<std::mutex> g(c->session->streamLock);
            try {
                aClient_ApplyStreamRequest(&c->session->streamKeys, request, key);
            } catch (...) {
                /* no memory: a later stream's greeting may not name it */
            }
        }
        zframe_t* f = zframe_new(data + at, size);
        if (f == nullptr)
            return aErrMemory;
        if (!sendRetrying(&f, c->outgoingBound)) {
            aDebug_Printf(aDEBUG_LINK, "--Client send error outgoing->frontend: %d\n", errno);
            return aErrIO;
        }
        at += size;
    }
    return aErrNone;
}

aErr clientDelete(void* ref)
{
    ClientRecord* c = (ClientRecord*)ref;
    if (c == nullptr || c->frontend == nullptr)
        return aErrIO;
    aDebug_Printf(aDEBUG_LINK, "Client delete: start\n");
    destroyRecord(c);
    aDebug_Printf(aDEBUG_LINK, "Client delete: end\n");
    return aErrNone;
}

bool makePair(ClientRecord* c, const char* name, zsock_t** bound, zsock_t** connecting)
{
    if (aMessaging_MakePair(c, name, 0, bound, connecting))
        return true;
    aDebug_Printf(aDEBUG_LINK, "client: %s connecting fail\n", name);
    return false;
}

/* Watches the frontend's connection events (before it connects). */
bool startMonitor(ClientRecord* c)
{
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "inproc://client-monitor-%u", gMonitorCounter.fetch_add(1));
    if (zmq_socket_monitor(zsock_resolve(c->frontend), endpoint,
                           ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED |
                               ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                               ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                               ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                               ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) != 0)
        return false;
    c->monitor = zsock_new_pair(endpoint);
    return c->monitor != nullptr;
}

/* Waits until the frontend's handshake with the server succeeded: every
 * event queued by then is read, and the latest one decides (a refusal of an
 * earlier try that the messaging library's own retry overtook does not end
 * the connection).  aErrConnection when the latest says refused or failed,
 * aErrTimeout when nothing answered by the deadline. */
aErr awaitHandshake(ClientRecord* c, uint32_t deadline, Connection* conn)
{
    drainEvents(c->monitor, conn);
    aErr result = conn->up ? aErrNone : conn->down ? aErrConnection : aErrTimeout;
    for (uint32_t now = aTime_GetMSTicks(); result == aErrTimeout && !aTime_Reached(now, deadline);
         now = aTime_GetMSTicks()) {
        zsock_set_rcvtimeo(c->monitor, (int)(deadline - now));
        uint16_t event = readEvent(c->monitor);
        if (event == 0)
            continue;
        conn->apply(event);
        drainEvents(c->monitor, conn);
        if (conn->up)
            result = aErrNone;
        else if (conn->down)
            result = aErrConnection;
    }
    zsock_set_rcvtimeo(c->monitor, -1);
    return result;
}

enum class Take { Skip, Take, Fail };

/* Waits until the deadline for a server frame that `judge` takes (copied to
 * *frame); a drop of the connection, or a frame `judge` fails, ends the
 * wait.  aErrTimeout when nothing came in time. */
aErr awaitFrame(ClientRecord* c, uint32_t deadline, Connection* conn,
                Take (*judge)(const uint8_t* data, size_t size, const void* ref), const void* ref,
                std::vector<uint8_t>* frame)
{
    zpoller_t* poller = zpoller_new(c->frontend, c->monitor, NULL);
    if (poller == nullptr)
        return aErrMemory;
    aErr result = aErrTimeout;
    for (uint32_t now = aTime_GetMSTicks(); !aTime_Reached(now, deadline); now = aTime_GetMSTicks()) {
        void* which = zpoller_wait(poller, (int)(deadline - now));
        if (which == c->monitor) {
            conn->apply(readEvent(c->monitor));
            if (conn->ended) {
                result = aErrConnection;
                break;
            }
        } else if (which == c->frontend) {
            zframe_t* f = zframe_recv(c->frontend);
            if (f == nullptr)
                continue;
            Take t = judge(zframe_data(f), zframe_size(f), ref);
            if (t == Take::Take)
                frame->assign(zframe_data(f), zframe_data(f) + zframe_size(f));
            zframe_destroy(&f);
            if (t != Take::Skip) {
                result = t == Take::Take ? aErrNone : aErrConnection;
                break;
            }
        } else if (which == nullptr && !zpoller_expired(poller)) {
            result = aErrIO;
            break;
        }
    }
    zpoller_destroy(&poller);
    return result;
}

/* The answer to the greeting: "up" (taken), "lost" (fails). */
Take judgeGreetingAnswer(const uint8_t* data, size_t size, const void*)
{
    switch (aClient_ControlKind(data, size)) {
    case aCLIENT_UP:
        return Take::Take;
    case aCLIENT_LOST:
        aDebug_Printf(aDEBUG_LINK, "Client: the server's device link is lost\n");
        return Take::Fail;
    default:
        return Take::Skip;
    }
}

/* The reply a request of the stream's own waits for. */
struct Query {
    uint8_t address; /* of the reply; 0: any but 0 */
    uint8_t length;  /* of the reply's data */
    uint8_t command; /* data[0] of the reply (length > 0) */
    uint8_t option;  /* data[1] & 0x3F of the reply (length > 1) */
};

/* The reply to a query: one packet frame.  A greeting server's "up" that
 * names the device (an answer to the greeting that came late) is taken too;
 * its "lost" fails; its other control frames and anything else are
 * skipped. */
Take judgeQueryReply(const uint8_t* data, size_t size, const void* ref)
{
    const Query* q = (const Query*)ref;
    uint8_t kind = aClient_ControlKind(data, size);
    if (kind == aCLIENT_UP)
        return aClient_UpSerialNumber(data, size) != 0 ? Take::Take : Take::Skip;
    if (kind != 0)
        return kind == aCLIENT_LOST ? Take::Fail : Take::Skip;
    if (size < 2 || size != (size_t)data[1] + 2 || data[1] != q->length)
        return Take::Skip;
    if (q->address == 0 ? data[0] == 0 : data[0] != q->address)
        return Take::Skip;
    if (q->length > 0 && data[2] != q->command)
        return Take::Skip;
    if (q->length > 1 && (data[3] & 0x3F) != q->option)
        return Take::Skip;
    return Take::Take;
}

aErr sendFrame(ClientRecord* c, const uint8_t* data, size_t size)
{
    zframe_t* f = zframe_new(data, size);
    if (f == nullptr)
        return aErrMemory;
    if (zframe_send(&f, c->frontend, ZFRAME_DONTWAIT) != 0) {
        zframe_destroy(&f);
        return aErrConnection;
    }
    return aErrNone;
}

constexpr uint8_t kSystemCommand = 0x03;
constexpr uint8_t kSerialNumberOption = 9;

aDeviceIdentity identityOfUp(const std::vector<uint8_t>& up)
{
    aDeviceIdentity id;
    id.serialNumber = aClient_UpSerialNumber(up.data(), up.size());
    id.moduleAddress = aClient_UpModuleAddress(up.data(), up.size());
    return id;
}

/* Waits until the deadline for a reply to the query just sent: a packet
 * (*address = its sender's) or a late "up" naming the device (*id). */
aErr awaitQueryReply(ClientRecord* c, uint32_t deadline, Connection* conn, const Query& q,
                     std::vector<uint8_t>* reply, aDeviceIdentity* id)
{
    aErr e = awaitFrame(c, deadline, conn, judgeQueryReply, &q, reply);
    if (e == aErrNone && aClient_ControlKind(reply->data(), reply->size()) == aCLIENT_UP)
        *id = identityOfUp(*reply);
    return e;
}

/* What the stream asks a device behind a server that named none (the
 * address finder decides what and when). */
class StreamAsker : public aDeviceAsker {
public:
    StreamAsker(ClientRecord* c, Connection* conn) : m_c(c), m_conn(conn) {}

    aErr sendSerialNumberQuery(uint8_t address) override
    {
        /* the system entity: get, index 0 */
        const uint8_t get[5] = {address, 3, kSystemCommand, (uint8_t)(0x40 | kSerialNumberOption), 0x20};
        return sendFrame(m_c, get, sizeof get);
    }
    aErr awaitSerialNumber(uint8_t address, uint32_t waitMS, aDeviceIdentity* id) override
    {
        std::vector<uint8_t> reply;
        aErr e = awaitQueryReply(m_c, aTime_GetMSTicks() + waitMS, m_conn,
                                 Query{address, 7, kSystemCommand, kSerialNumberOption}, &reply, id);
        if (e != aErrNone || id->serialNumber != 0)
            return e;
        if (reply[4] != 0x00)  /* an error reply, or another index */
            return aErrConnection;
        id->serialNumber = ((uint32_t)reply[5] << 24) | ((uint32_t)reply[6] << 16) |
                           ((uint32_t)reply[7] << 8) | reply[8];
        id->moduleAddress = address;
        return aErrNone;
    }
    aErr sendAddressQuery() override
    {
        const uint8_t where[2] = {aPACKET_ADDR_SYNC, 0};
        return sendFrame(m_c, where, sizeof where);
    }
    aErr awaitAddress(uint32_t waitMS, uint8_t* address, aDeviceIdentity* id) override
    {
        std::vector<uint8_t> reply;
        aErr e = awaitQueryReply(m_c, aTime_GetMSTicks() + waitMS, m_conn, Query{0, 0, 0, 0}, &reply, id);
        if (e == aErrNone && id->serialNumber == 0)
            *address = reply[0];
        return e;
    }

private:
    ClientRecord* m_c;
    Connection* m_conn;
};

/* The greeting: with the streams the session has on, when it has any (may
 * throw std::bad_alloc). */
std::vector<uint8_t> greetingOf(aClientSession* session)
{
    std::vector<uint8_t> g{aCLIENT_CONTROL, aCLIENT_CONTROL, aCLIENT_HELLO, 0};
    if (session != nullptr) {
        std::lock_guard<std::mutex> lock(session->streamLock);
        const std::vector<uint32_t>& keys = session->streamKeys;
        if (!keys.empty())
            g[3] |= aCLIENT_HELLO_STREAMING;
        if (!keys.empty() && keys.size() <= aCLIENT_HELLO_MAX_KEYS) {
            g[3] |= aCLIENT_HELLO_KEYS;
            g.push_back((uint8_t)keys.size());
            for (uint32_t k : keys)
                g.insert(g.end(), {(uint8_t)(k >> 24), (uint8_t)(k >> 16), (uint8_t)(k >> 8), (uint8_t)k});
        }
    }
    if (g.size() < aCLIENT_GREETING_SIZE)
        g.resize(aCLIENT_GREETING_SIZE, 0);
    return g;
}

std::atomic<void (*)(uint16_t, void*)> gConnectHook{nullptr};
std::atomic<void*> gConnectHookRef{nullptr};

/* Makes the connection a stream: the handshake, the greeting and its answer
 * (or the device's serial number through a plain server), and the check
 * that the device is the session's own; all within boundMS. */
aErr connectToServer(ClientRecord* c, uint32_t address, uint16_t port, uint32_t boundMS)
{
    if (void (*hook)(uint16_t, void*) = gConnectHook.load())
        hook(port, gConnectHookRef.load());
    const uint32_t deadline = aTime_GetMSTicks() + boundMS;
    aAddressFinder_AddSession(address, port, c->session);
    Connection conn;
    aErr e = awaitHandshake(c, deadline, &conn);
    if (e != aErrNone)
        return e;

    std::vector<uint8_t> greeting;
    try {
        greeting = greetingOf(c->session.get());
    } catch (...) {
        return aErrMemory;
    }
    conn.ended = false;
    e = sendFrame(c, greeting.data(), greeting.size());
    if (e != aErrNone)
        return e;
    const uint32_t wait = boundMS / 2 < aCLIENT_GREETING_ANSWER_MS ? boundMS / 2
                                                                  : aCLIENT_GREETING_ANSWER_MS;
    uint32_t answerBy = aTime_GetMSTicks() + wait;
    if (aTime_Reached(answerBy, deadline))
        answerBy = deadline;
    std::vector<uint8_t> answer;
    e = awaitFrame(c, answerBy, &conn, judgeGreetingAnswer, nullptr, &answer);
    aDeviceIdentity id;
    if (e == aErrNone)
        id = identityOfUp(answer);
    else if (e != aErrTimeout)
        return e;
    else
        aDebug_Printf(aDEBUG_LINK, "Client: no greeting from port %d: plain protocol\n", (int)port);
    if (id.serialNumber == 0) {
        StreamAsker asker(c, &conn);
        e = aAddressFinder_Identify(asker, address, port, deadline, c->session, &id);
        if (e != aErrNone)
            return e;
        if (id.serialNumber == 0)
            return aErrConnection;
    }
    /* Everything the connection went through up to the answer is read by
     * now: a drop after the greeting ends it, nothing from before does. */
    drainEvents(c->monitor, &conn);
    if (conn.ended || !conn.up)
        return aErrConnection;
    if (c->session) {
        uint32_t own = 0;
        if (!c->session->serialNumber.compare_exchange_strong(own, id.serialNumber) &&
            own != id.serialNumber) {
            aDebug_Printf(aDEBUG_LINK,
                          "Client: the server at port %d serves device 0x%08X, not 0x%08X\n",
                          (int)port, (unsigned)id.serialNumber, (unsigned)own);
            return aErrConnection;
        }
        if (id.moduleAddress != 0)
            c->session->moduleAddress = id.moduleAddress;
        c->session->confirmed = true;
    }
    return aErrNone;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRecord** stream)
{
    return aStream_CreateClientWithin(address, port, kDefaultBoundMS, nullptr, stream);
}

aErr aStream_CreateClientWithin(uint32_t address, uint16_t port, uint32_t boundMS,
                                const std::shared_ptr<aClientSession>& session,
                                aStreamRecord** stream)
{
    if (stream == nullptr)
        return aErrParam;
    *stream = nullptr;
    if (port == 0)
        return aErrParam;
    aBeacon_PrepareMessaging();
    ClientRecord* c = new (std::nothrow) ClientRecord;
    if (c == nullptr)
        return aErrMemory;
    c->session = session;
    c->address = address;
    c->port = port;
    char dotted[aDISCOVERY_IPV4_TEXT_SIZE];
    if (!makePair(c, "outgoing", &c->outgoingBound, &c->outgoingConnecting) ||
        !makePair(c, "incoming", &c->incomingBound, &c->incomingConnecting)) {
        destroyRecord(c);
        return aErrConnection;
    }
    c->frontend = zsock_new(ZMQ_DEALER);
    if (c->frontend == nullptr) {
        destroyRecord(c);
        return aErrMemory;
    }
    zsock_set_linger(c->frontend, 0);
    if (!startMonitor(c)) {
        destroyRecord(c);
        return aErrResource;
    }
    if (aDiscovery_ConvertIPv4Interface(address, dotted, sizeof dotted) == 0 ||
        snprintf(c->endpoint, sizeof c->endpoint, "tcp://%s:%u", dotted, (unsigned)port) <= 0 ||
        zsock_connect(c->frontend, "%s", c->endpoint) != 0) {
        aDebug_Printf(aDEBUG_LINK, "Error connecting to socket: %d(rc)\n", -1);
        destroyRecord(c);
        return aErrConnection;
    }
    aErr greeted = connectToServer(c, address, port, boundMS);
    if (greeted != aErrNone) {
        aDebug_Printf(aDEBUG_LINK, "Client: no server at port %d\n", (int)port);
        destroyRecord(c);
        return greeted;
    }
    aDebug_Printf(aDEBUG_LINK, "Client connected to port: %d - rc: %d\n", (int)port, 0);
    c->poller = zpoller_new(c->incomingBound, NULL);
    if (c->poller == nullptr) {
        destroyRecord(c);
        return aErrMemory;
    }
    c->actor = zactor_new(clientTask, c);
    if (c->actor == nullptr) {
        destroyRecord(c);
        return aErrResource;
    }
    aStreamRecord* s = aStream_Create(clientGetByte, clientPutByte, clientWrite, clientDelete, c);
    if (s == nullptr) {
        destroyRecord(c);
        return aErrResource;
    }
    *stream = s;
    return aErrNone;
}

#if defined(TESSAL_SIM_USB)
void aStream_SetClientConnectHook(void (*hook)(uint16_t port, void* ref), void* ref)
{
    gConnectHookRef = ref;
    gConnectHook = hook;
}
#endif
