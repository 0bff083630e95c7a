#include "aStream_Client.h"

#include "aBeaconInterface.h"
#include "aDebug.h"
#include "aDiscovery.h"
#include "aPacket.h"
#include "aTime.h"

#include <czmq.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

namespace {

constexpr int kReadWaitMS = 100;  /* short, so a stopping link joins its input thread at once */
constexpr int kActorPollMS = 1000;
constexpr int kSendTries = 100;
constexpr uint32_t kDefaultBoundMS = 1000;
constexpr uint8_t kStreamCommand = 0x5D;
constexpr uint8_t kStreamEnable = 0x81;
constexpr uint8_t kStreamDisable = 0x82;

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
    /* The connection to the server dropped, or the server's device link was
     * lost: for good (set by the actor, read by reads and writes). */
    std::atomic<bool> lost{false};
};

/* A frontend event that ends the connection: it dropped, or a connection
 * was refused. */
bool monitorSaysGone(zsock_t* monitor)
{
    zmsg_t* m = zmsg_recv(monitor);
    if (m == nullptr)
        return false;
    bool gone = false;
    zframe_t* f = zmsg_first(m);
    if (f != nullptr && zframe_size(f) >= 2) {
        uint16_t event = 0;
        memcpy(&event, zframe_data(f), sizeof event);
        gone = event == ZMQ_EVENT_DISCONNECTED || event == ZMQ_EVENT_CONNECT_RETRIED;
    }
    zmsg_destroy(&m);
    return gone;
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

void clientTask(zsock_t* pipe, void* args)
{
    ClientRecord* c = (ClientRecord*)args;
    zpoller_t* poller = zpoller_new(pipe, c->frontend, c->outgoingConnecting, c->monitor, NULL);
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kActorPollMS);
        if (which == pipe)
            break;
        if (which == c->monitor) {
            if (monitorSaysGone(c->monitor) && !c->lost.exchange(true))
                aDebug_Printf(aDEBUG_LINK, "Client: connection to the server lost\n");
        } else if (which == c->frontend) {
            zframe_t* f = zframe_recv(c->frontend);
            uint8_t kind = f != nullptr ? aClient_ControlKind(zframe_data(f), zframe_size(f)) : 0;
            if (kind != 0) {
                if (kind == aCLIENT_LOST && !c->lost.exchange(true))
                    aDebug_Printf(aDEBUG_LINK, "Client: the server's device link was lost\n");
                zframe_destroy(&f);
            } else if (f != nullptr && !sendRetrying(&f, c->incomingConnecting))
                aDebug_Printf(aDEBUG_LINK, "Client send error Frontend->incomming: %d\n", errno);
        } else if (which == c->outgoingConnecting) {
            zframe_t* f = zframe_recv(c->outgoingConnecting);
            if (f != nullptr && zframe_send(&f, c->frontend, ZFRAME_DONTWAIT) != 0) {
                aDebug_Printf(aDEBUG_LINK, "Client send error Frontend->client: %d\n", errno);
                zframe_destroy(&f);
            }
        } else if (which == nullptr && zpoller_terminated(poller)) {
            break;
        }
    }
    zpoller_destroy(&poller);
    aDebug_Printf(aDEBUG_LINK, "Client task exit\n");
}

void destroyRecord(ClientRecord* c)
{
    zactor_destroy(&c->actor);
    zpoller_destroy(&c->poller);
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
        /* the server's rule for stream batches, kept for the next stream */
        if (c->session && size == 9 && data[at + 2] == kStreamCommand &&
            (data[at + 3] == kStreamEnable || data[at + 3] == kStreamDisable))
            c->session->streaming = data[at + 3] == kStreamEnable;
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
                               ZMQ_EVENT_CONNECT_RETRIED) != 0)
        return false;
    c->monitor = zsock_new_pair(endpoint);
    return c->monitor != nullptr;
}

/* Sends the hello and waits, up to boundMS, for the server's answer: up,
 * or its device link lost; a refused or dropped connection ends it early. */
aErr greetServer(ClientRecord* c, uint32_t boundMS)
{
    uint8_t hello[4] = {aCLIENT_CONTROL, aCLIENT_CONTROL, aCLIENT_HELLO, 0};
    if (c->session && c->session->streaming.load())
        hello[3] |= aCLIENT_HELLO_STREAMING;
    zframe_t* f = zframe_new(hello, sizeof hello);
    if (f == nullptr || zframe_send(&f, c->frontend, ZFRAME_DONTWAIT) != 0) {
        zframe_destroy(&f);
        return aErrConnection;
    }
    zpoller_t* poller = zpoller_new(c->frontend, c->monitor, NULL);
    if (poller == nullptr)
        return aErrMemory;
    aErr result = aErrConnection;
    const uint32_t deadline = aTime_GetMSTicks() + boundMS;
    for (uint32_t now = aTime_GetMSTicks(); !aTime_Reached(now, deadline); now = aTime_GetMSTicks()) {
        void* which = zpoller_wait(poller, (int)(deadline - now));
        if (which == c->monitor) {
            if (monitorSaysGone(c->monitor))
                break;
        } else if (which == c->frontend) {
            zframe_t* answer = zframe_recv(c->frontend);
            uint8_t kind = answer != nullptr ? aClient_ControlKind(zframe_data(answer), zframe_size(answer)) : 0;
            zframe_destroy(&answer);
            if (kind == aCLIENT_UP) {
                result = aErrNone;
                break;
            }
            if (kind == aCLIENT_LOST) {
                aDebug_Printf(aDEBUG_LINK, "Client: the server's device link is lost\n");
                break;
            }
        } else if (which == nullptr && !zpoller_expired(poller)) {
            break;
        }
    }
    zpoller_destroy(&poller);
    return result;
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
        zsock_connect(c->frontend, "tcp://%s:%u", dotted, (unsigned)port) != 0) {
        aDebug_Printf(aDEBUG_LINK, "Error connecting to socket: %d(rc)\n", -1);
        destroyRecord(c);
        return aErrConnection;
    }
    aErr greeted = greetServer(c, boundMS);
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
