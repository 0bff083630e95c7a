/*
 * Link engine and managed link table.
 *
 * Lifetime rules (no use after free between the table, the pipe threads and
 * callers):
 *  - the table holds entries by shared pointer; every operation looks an id
 *    up under the table lock and keeps its own reference to the record, so a
 *    record is freed only when the table, the pipe threads and every running
 *    call have let go of it;
 *  - a link is torn down (threads joined, FIFOs and stream destroyed) under
 *    the record's lifecycle mutex, which aLink_Reset takes as well; after the
 *    teardown the record is marked dead and its FIFO ids are 0, so late
 *    callers get NULL / errors instead of touching freed objects;
 *  - the locks, the packet log and the assembly packet live until the record
 *    itself is freed.
 */
#include "aLink.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "aDebug.h"
#include "aLinkInput.h"
#include "aLinkReplies.h"
#include "aLinkRules.h"
#include "aLinkStreams.h"
#include "aMutex.h"
#include "aPacketLog.h"
#include "aServer.h"
#include "aStream_Client.h"
#include "aStream_Serial.h"
#include "aStream_Socket.h"
#include "aStream_USB.h"
#include "aTime.h"


namespace {

constexpr uint32_t kLinkCheck = 0xCEED;
constexpr uint32_t kTransportOld = 0;
constexpr uint32_t kTransportUSB = 1;
constexpr uint32_t kTransportTCPIP = 2;
constexpr uint32_t kTransportSerial = 3;
constexpr uint32_t kTransportClient = 4;

constexpr uint32_t kStartPolls = 200;       /* x 10 ms */
constexpr uint32_t kSyncPolls = 200;        /* x 10 ms */
constexpr uint32_t kJoinMS = 5000;          /* per pipe thread at stop */
constexpr uint32_t kOutAwaitMS = 1000;      /* output thread's await */
constexpr uint32_t kRoomWaitMS = 1000;      /* outgoing FIFO full: wait this long for room */
constexpr uint32_t kSyncResendMS = 100;     /* sync packets at most this often */
constexpr uint32_t kAwaitSliceMS = 100;     /* awaits recheck the link state this often */
/* A full incoming FIFO whose reader took a packet this recently makes the
 * input thread wait (this long at most) for room instead of dropping the
 * oldest packet: a reader that keeps up loses nothing, and the device is
 * held back by the transport's own flow control meanwhile.  When no room
 * comes in time (the reader only picks its replies from among packets
 * nobody reads), the input thread stops waiting until the FIFO has drained
 * to half, so such a reader costs one wait, not one per packet. */
constexpr uint32_t kActiveReaderMS = 100;
/* A local link server's device link always waits, and longer: its one
 * reader takes every packet (the answers of the request it sent, and what
 * is late at its next turn), and a chunk dropped there fails its client's
 * call, which waits this long for each chunk itself. */
constexpr uint32_t kServerReaderMS = 1000;
constexpr uint32_t kPoolSize = 4096;
constexpr int32_t kDefaultLogSize = 65536;
constexpr int32_t kMaxLogSize = 0x4000000;
constexpr int kResetAttempts = 20;
constexpr uint32_t kResetAttemptMS = 1000;  /* bound of one TCP connection of aLink_Reset */
/* A lost connection: the reader makes a new stream, each TCP attempt bounded
 * to kReconnectAttemptMS, the attempts kReconnectFirstMS apart at first and
 * the gap doubling up to kReconnectMaxMS, for as long as the link lives. */
constexpr uint32_t kReconnectAttemptMS = 250;
/* A client link's attempt: the connection, the greeting's answer (or its
 * absence) and, through a plain server, the device's answer to its serial
 * number (asked at the module address the link learned, as a rule; where
 * the device does not answer there, its module address).  The input thread
 * makes it, so it is bounded as any of its blocking calls. */
constexpr uint32_t kClientReconnectAttemptMS = 1000;
/* A new client link's connect, on the caller's thread: long enough for a
 * plain server that holds its clients behind a request its device left
 * unanswered (2 s) and for the module-address query asked again after it. */
constexpr uint32_t kClientCreateMS = 3000;
constexpr uint32_t kReconnectFirstMS = 50;
constexpr uint32_t kReconnectMaxMS = 400;
constexpr uint32_t kLostReadPauseMS = 100;  /* no way to reconnect: read again this often */
/* Read errors other than a lost connection (a cancelled USB transfer, ...)
 * pass: the link stays as it is, unless they go on with no byte between
 * them for kTransientLimitMS and kTransientLimit errors; then the
 * connection counts as lost. */
constexpr uint32_t kTransientPauseMS = 20;
constexpr uint32_t kTransientLimit = 5;
constexpr uint32_t kTransientLimitMS = 500;

/* A pipe thread with a bounded join: the thread flags its end, the stopper
 * waits for the flag with a time-out and only then joins.  A thread that does
 * not end in time is detached; it keeps its own reference to the record, so
 * nothing it touches is freed under it (its stream is leaked). */
struct PipeThread {
    std::thread thread;
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
};

struct aLinkRecord {
    uint32_t check = 0;
    uint32_t linkID = 0;
    std::atomic<bool> running{false};
    std::atomic<uint32_t> state{kLinkStatusNoStream};
    std::atomic<uint64_t> incoming{0};
    aPacket* assembly = nullptr;               /* input thread only (and Init/Stop) */
    std::atomic<uint64_t> outgoing{0};
    std::shared_ptr<PipeThread> inThread, outThread;
    std::atomic<uint8_t> inStarted{0}, outStarted{0};
    aStreamRecord* stream = nullptr;
    aLinkSyncMachine sync{kSyncStateIdle, 0};  /* input thread only */
    aPacketLogRecord* log = nullptr;           /* under logLock */
    int32_t logSize = 0;                       /* under logLock */
    aMutexRecord* logLock = nullptr;
    /* Two users may filter a link's packets at once: whoever installs the
     * user packet filter (a Link's stream dispatch) and a local link server
     * that serves the link (its own slot).  Each is offered every packet;
     * neither's install or removal touches the other's. */
    struct Filter {
        aLinkPacketFilterProc proc = nullptr;
        void* ref = nullptr;
    };
    Filter userFilter;   /* under filterLock */
    Filter serverFilter; /* under filterLock */
    aMutexRecord* filterLock = nullptr;
    std::atomic<uint8_t> pooled{0};
    /* Writes to the stream: the output thread writes under this lock, and a
     * caller may write a packet directly under it when nothing is queued
     * ahead of it (see putOutgoingDirect). */
    std::mutex writeLock;
    /* Packets put on the outgoing FIFO and not yet written (under the gate
     * to go up, under writeLock to go down). */
    std::atomic<uint32_t> pending{0};

    /* lifecycle: Start/Stop/Reset/teardown run one at a time */
    std::recursive_mutex life;
    std::atomic<bool> dead{false};  /* torn down (set under life) */
    bool leaked = false;   /* a pipe thread could not be joined (under life) */
    /* the outgoing gate: once closed (stop queued force-route 0) nothing
     * more is queued, so force-route 0 is the last packet written */
    std::mutex gate;
    std::atomic<bool> gateClosed{true};
    /* sync pacing (input thread; aLink_Sync writes it before state 4) */
    std::atomic<uint32_t> lastSyncSent{0};
    std::atomic<bool> syncSentOnce{false};
    /* incoming packets dropped by FIFOs a reset has since replaced */
    std::atomic<uint32_t> overrunsRetired{0};
    bool roomWaitGaveUp = false;  /* input thread only */
    std::atomic<bool> serverReader{false}; /* read by a local link server (kServerReaderMS) */

    /* A lost connection is a state: `lost` is set by whichever thread sees
     * it first; the input thread then makes a new stream (`reopen`; none for
     * a caller's own stream, whose reads are tried again instead) and
     * resyncs.  Counters never go back while the record lives. */
    std::atomic<bool> lost{false};
    /* The module address the device's sync answers came from on the current
     * connection; 0 until a sync ended on it. */
    std::atomic<uint8_t> syncedAddress{0};
    std::atomic<uint32_t> connections{0};  /* streams the link has run on */
    std::atomic<uint32_t> losses{0};       /* connections lost */
    std::atomic<uint32_t> discarded{0};    /* queued packets never written */
    /* The requests out on the link, whoever sent them. */
    aLinkReplies replies{connections};
    /* The streams its users have on. */
    aLinkStreamUsers streamUsers;
    std::function<aErr(aStreamRecord**)> reopen;
    /* A client link: the server it talks to syncs its own device link, and
     * a sync sent through the server would only hold the server up. */
    bool viaServer = false;
    uint32_t transientErrors = 0;     /* input thread only */
    uint32_t firstTransientMS = 0;    /* input thread only */
    uint32_t nextAttemptMS = 0;       /* input thread only */
    uint32_t attemptGapMS = 0;        /* input thread only */
    /* Callers waiting for the packets ahead of theirs to be written. */
    std::mutex pendingLock;
    std::condition_variable pendingWritten;
    std::atomic<bool> resetting{false};

    ~aLinkRecord()
    {
        if (assembly)
            aPacket_Destroy(&assembly);
        if (log)
            aPacketLog_Destroy(&log);
        if (logLock)
            aMutex_Destroy(&logLock);
        if (filterLock)
            aMutex_Destroy(&filterLock);
        check = 0;
    }
};

using RecordPtr = std::shared_ptr<aLinkRecord>;

struct aLinkEntry {
    uint32_t id = 0;
    uint32_t serverLinkID = 0;
    void* server = nullptr;  /* aServerRecord* of a served USB link */
    uint32_t key = 0;
    uint32_t port = 0;
    uint32_t extra = 0;
    uint32_t transport = 0;
    int16_t useCount = 0;
    /* A served USB link: the uses of it that its local link server took
     * (one for each of the server's client links of this process); the
     * others are the uses of direct users. */
    int16_t serverUses = 0;
    RecordPtr record;
    /* serial links: what aLink_Reset needs to open the port again */
    std::string portName;
    uint32_t baudIndex = 0;
    /* client links: what each of its client streams asks the server for */
    std::shared_ptr<aClientSession> clientSession;
};

using EntryPtr = std::shared_ptr<aLinkEntry>;

/* ---- the table ---- */

/* Both deliberately leaked: the exit handler that closes the links still
 * open (aLink_ReleaseMessagingLinks) may be registered before the table is
 * first used, and so run after a static table would be gone. */
std::mutex& tableLock()
{
    static std::mutex* m = new std::mutex;
    return *m;
}
std::list<EntryPtr>& table()
{
    static std::list<EntryPtr>* t = new std::list<EntryPtr>;
    return *t;
}
uint32_t gNextID = 1;  /* under the table lock */

/* Whole creations run one at a time, so two callers asking for one device
 * share one entry and a failing creation cannot tear down a link another
 * caller already took a use of.  Client links are never shared by key: they
 * are made without it, and their connects run side by side. */
std::recursive_mutex& creationLock()
{
    static std::recursive_mutex m;
    return m;
}

/* USB and serial links are keyed by serial number, TCP/IP and client links
 * by IPv4 address: the two kinds never match each other. */
int keyClass(uint32_t transport)
{
    switch (transport) {
    case kTransportUSB:
    case kTransportSerial:
        return 1;
    case kTransportTCPIP:
        return 2;
    case kTransportClient:
        return 3;  /* never looked up by key */
    default:
        return 0;  /* old creation: never shared */
    }
}

EntryPtr lookupByID(uint32_t id)
{
    std::lock_guard<std::mutex> g(tableLock());
    for (auto& e : table())
        if (e->id == id)
            return e;
    return nullptr;
}

RecordPtr lookupRecord(uint32_t id)
{
    if (id == 0)
        return nullptr;
    EntryPtr e = lookupByID(id);
    return e ? e->record : nullptr;
}

/* The newest entry with this key and key class; takes one use of it. */
uint32_t acquireByKey(uint32_t key, uint32_t transport)
{
    std::lock_guard<std::mutex> g(tableLock());
    for (auto& e : table()) {
        /* A lost link is not handed to a new creator: it gets a link of
         * its own. */
        if (e->key == key && keyClass(e->transport) != 0 &&
            keyClass(e->transport) == keyClass(transport) && e->useCount > 0 &&
            !(e->record && e->record->lost.load())) {
            e->useCount++;
            return e->id;
        }
    }
    return 0;
}

EntryPtr create2(uint32_t key, uint32_t port, uint32_t extra, uint32_t transport)
{
    EntryPtr e;
    try {
        e = std::make_shared<aLinkEntry>();
        e->record = std::make_shared<aLinkRecord>();
        if (transport == kTransportClient)
            e->clientSession = std::make_shared<aClientSession>();
    } catch (...) {
        return nullptr;
    }
    e->key = key;
    e->port = port;
    e->extra = extra;
    e->transport = transport;
    std::lock_guard<std::mutex> g(tableLock());
    e->id = gNextID++;
    if (gNextID == 0)
        gNextID = 1;
    e->record->linkID = e->id;
    e->record->replies.bind(e->id);
    table().push_front(e);
    return e;
}

void changeUseCount(uint32_t id, int delta)
{
    std::lock_guard<std::mutex> g(tableLock());
    for (auto& e : table())
        if (e->id == id) {
            e->useCount = (int16_t)(e->useCount + delta);
            return;
        }
}

/* A use of a served USB link that its server took (delta 1) or gives back
 * (-1; aLink_Destroy releases the use itself). */
void changeServerUses(uint32_t id, int delta)
{
    std::lock_guard<std::mutex> g(tableLock());
    for (auto& e : table())
        if (e->id == id) {
            e->serverUses = (int16_t)(e->serverUses + delta);
            return;
        }
}

/* Gives back a use of a served USB link that its server took. */
void releaseServerUse(uint32_t id)
{
    changeServerUses(id, -1);
    aLink_Destroy(&id);
}

/* ---- small helpers ---- */

void setState(aLinkRecord* r, uint32_t s)
{
    /* A stop in progress owns the state: the pipe threads never overwrite it.
     * A lost connection shows until the link has a new one. */
    if (s != kLinkStatusIOError && r->lost.load())
        return;
    uint32_t cur = r->state.load();
    while (cur != kLinkStatusStopping && !r->state.compare_exchange_weak(cur, s)) {
    }
}

void notifyWritten(aLinkRecord* r)
{
    std::lock_guard<std::mutex> g(r->pendingLock);
    r->pendingWritten.notify_all();
}

/* Packets queued for a connection that is gone: they are dropped, counted
 * and traced (never written later on another connection). */
void discardOutgoing(aLinkRecord* r, uint32_t alreadyTaken)
{
    auto all = [](const aPacket*, void*) -> uint8_t { return 1; };
    uint32_t n = aPacketFifo_DrainPackets(r->outgoing.load(), all, nullptr);
    if (n > 0)
        r->pending.fetch_sub(n);
    n += alreadyTaken;
    if (n > 0) {
        r->discarded.fetch_add(n);
        aDebug_Printf(aDEBUG_LINK, "aLink(%u): connection lost, %u queued packet(s) not sent\n",
                      r->linkID, n);
    }
    notifyWritten(r);
}

/* The connection is gone: seen at once (state 6, the loss counted), the
 * outgoing queue dropped; the input thread recovers. */
void markLost(aLinkRecord* r, aErr why)
{
    if (!r->lost.exchange(true)) {
        r->syncedAddress = 0;  /* the next connection's sync tells it again */
        uint32_t n = ++r->losses;
        setState(r, kLinkStatusIOError);
        aDebug_Printf(aDEBUG_LINK, "aLink(%u): connection lost (%d), loss %u\n", r->linkID, (int)why,
                      n);
    }
    discardOutgoing(r, 0);
}

void logPacketSent(aLinkRecord* r, const aPacket* p);

/* Puts a packet on the outgoing FIFO without ever dropping a queued one:
 * waits (bounded) for room first.  Caller holds the gate. */
aErr putOutgoingLocked(aLinkRecord* r, const aPacket* p)
{
    uint64_t out = r->outgoing.load();
    if (out == 0)
        return aErrParam;
    if (aPacketFifo_GetLength(out) >= aPACKETFIFO_CAPACITY &&
        aPacketFifo_AwaitRoom(out, kRoomWaitMS) != aErrNone)
        return aErrTimeout;
    aErr e = aPacketFifo_Put(out, p);
    if (e == aErrNone)
        r->pending.fetch_add(1);
    if (e == aErrOverrun) {
        /* Only a sender that bypassed the gate could have filled it again;
         * report the loss rather than hide it. */
        aDebug_Printf(aDEBUG_LINK, "aLink: outgoing FIFO overrun\n");
    }
    return e;
}

/* As above; refused once a stop closed the gate (force-route 0 is then the
 * last packet queued). */
aErr putOutgoing(aLinkRecord* r, const aPacket* p)
{
    std::lock_guard<std::mutex> g(r->gate);
    if (r->gateClosed.load())
        return aErrNotReady;
    return putOutgoingLocked(r, p);
}

/* Whether a caller's packet may go out now (checked under the gate): only
 * while the link runs.  A request accepted while it does not would be given
 * up by the caller's await at once, and its answer, coming later, would be
 * taken for the answer to the caller's next request.  That holds from the
 * moment a lost connection is back until the link runs on it (force-route 1
 * and the sync go out first), as well as during a sync. */
aErr callerPutRefusal(const aLinkRecord* r)
{
    if (r->lost.load())
        return aErrConnection;
    switch (r->state.load()) {
    case kLinkStatusRunning:
        return aErrNone;
    case kLinkStatusIOError:
        return aErrConnection;
    default:
        return aErrNotReady;
    }
}

/* A caller's packet, queued for the output thread. */
aErr putOutgoingCaller(aLinkRecord* r, const aPacket* p)
{
    std::lock_guard<std::mutex> g(r->gate);
    if (r->gateClosed.load())
        return aErrNotReady;
    if (aErr e = callerPutRefusal(r))
        return e;
    return putOutgoingLocked(r, p);
}

/* A caller's packet, written on the caller's thread once nothing is queued
 * or being written ahead of it (one thread hand-off less per request; with
 * pooling on, it is a pool of one).  The result is the write's: a packet is
 * on the wire of a live connection or the caller gets an error.  Order is
 * kept: the direct write happens only while the count of queued-but-
 * unwritten packets is 0, checked under both the gate and the write lock;
 * the wait for the packets ahead is bounded (aErrTimeout). */
aErr putOutgoingDirect(aLinkRecord* r, const aPacket* p)
{
    const uint32_t deadline = aTime_GetMSTicks() + kRoomWaitMS;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(r->gate);
            if (r->gateClosed.load())
                return aErrNotReady;
            if (aErr e = callerPutRefusal(r))
                return e;
            if (r->pending.load() == 0) {
                std::unique_lock<std::mutex> w(r->writeLock, std::try_to_lock);
                if (w.owns_lock() && r->pending.load() == 0) {
                    g.unlock();
                    if (r->stream == nullptr || r->lost.load())
                        return aErrConnection;
                    /* Logged before the write, so that its reply, which the
                     * input thread logs, can never come first in the log. */
                    logPacketSent(r, p);
                    aErr e = aStream_Write(r->stream, &p->address, (uint32_t)p->length + 2);
                    if (e != aErrNone)
                        markLost(r, e);
                    w.unlock();
                    notifyWritten(r);
                    return e;
                }
            }
        }
        std::unique_lock<std::mutex> pl(r->pendingLock);
        if (aTime_Reached(aTime_GetMSTicks(), deadline))
            return aErrTimeout;
        r->pendingWritten.wait_for(pl, std::chrono::milliseconds(2));
    }
}

aErr sForceRoute(aLinkRecord* r, uint8_t route)
{
    aPacket* p = aPacket_CreateWithData(aPACKET_ADDR_FORCEROUTE, 1, &route);
    if (p == nullptr)
        return aErrMemory;
    aErr e = putOutgoing(r, p);
    aPacket_Destroy(&p);
    return e;
}

/* Queues force-route 0 and closes the gate behind it, in one step. */
aErr sForceRouteZeroAndClose(aLinkRecord* r)
{
    uint8_t route = 0;
    aPacket* p = aPacket_CreateWithData(aPACKET_ADDR_FORCEROUTE, 1, &route);
    std::lock_guard<std::mutex> g(r->gate);
    aErr e = aErrMemory;
    if (p != nullptr && !r->gateClosed.load())
        e = putOutgoingLocked(r, p);
    r->gateClosed = true;
    if (p != nullptr)
        aPacket_Destroy(&p);
    return e;
}

/* Incoming packets dropped for want of room while the link lives. */
uint32_t overrunCount(const aLinkRecord* r)
{
    return r->overrunsRetired.load() + aPacketFifo_GetDropCount(r->incoming.load());
}

/* The incoming FIFO goes (a reset or the teardown): its drops stay counted. */
void destroyIncoming(aLinkRecord* r)
{
    uint64_t in = r->incoming.exchange(0);
    if (in) {
        r->overrunsRetired.fetch_add(aPacketFifo_GetDropCount(in));
        aPacketFifo_Destroy(&in);
    }
}

void logPacket(aLinkRecord* r, uint8_t tag, const aPacket* p)
{
    aMutex_Lock(r->logLock);
    /* Once packet debugging is disabled nothing more goes into the log. */
    if (r->log != nullptr && r->log->enabled)
        aPacketLog_Put(r->log, tag, (uint32_t)p->length + 2, &p->address);
    aMutex_Unlock(r->logLock);
}

void logPacketSent(aLinkRecord* r, const aPacket* p) { logPacket(r, aLINK_PACKETLOG_SENT, p); }

/* Start (or restart) the sync handshake: six [0xAD][0x00] packets, at most
 * once every 100 ms however often the handshake restarts. */
aErr syncStart(aLinkRecord* r)
{
    setState(r, kLinkStatusSyncing);
    r->sync.state = kSyncStateStart;
    aPacket_Reset(r->assembly);
    uint32_t now = aTime_GetMSTicks();
    if (r->syncSentOnce.load() && !aTime_Reached(now, r->lastSyncSent.load() + kSyncResendMS)) {
        r->sync.state = kSyncStateByte1;  /* the last round is still answerable */
        return aErrNone;
    }
    aPacket* p = aPacket_Create();
    if (p == nullptr)
        return aErrMemory;
    p->address = aPACKET_ADDR_SYNC;
    p->count = 2;
    aErr e = aErrNone;
    for (int i = 0; i < 6; i++)
        e = putOutgoing(r, p);
    aPacket_Destroy(&p);
    r->lastSyncSent = now;
    r->syncSentOnce = true;
    if (e == aErrNone)
        r->sync.state = kSyncStateByte1;
    return e;
}

/* A sync asked for from outside (aLink_Sync): the first round goes out now
 * (the input thread may sit in a long read); the input thread primes its
 * machine with the next byte and resends every 100 ms while nothing answers. */
void syncRequest(aLinkRecord* r)
{
    r->lastSyncSent = aTime_GetMSTicks();
    r->syncSentOnce = true;
    setState(r, kLinkStatusSyncing);
    aPacket* p = aPacket_Create();
    if (p != nullptr) {
        p->address = aPACKET_ADDR_SYNC;
        p->count = 2;
        for (int i = 0; i < 6; i++)
            putOutgoing(r, p);
        aPacket_Destroy(&p);
    }
}

/* A complete packet: log it, offer it to the user filter, answer a heartbeat
 * or queue it.  Returns non-zero when it could not be queued. */
aErr handlePacket(aLinkRecord* r)
{
    aPacket* p = r->assembly;
    if (!aVALIDPACKET(p) || p->count != p->length + 2)
        return aErrNone;
    logPacket(r, aLINK_PACKETLOG_RECEIVED, p);

    /* Both filters see every packet: a stream sample is wanted by a Link of
     * the link and by a server's clients alike. */
    uint8_t taken = 0;
    aMutex_Lock(r->filterLock);
    for (const aLinkRecord::Filter& f : {r->userFilter, r->serverFilter})
        if (f.proc != nullptr && f.proc(p, f.ref))
            taken = 1;
    aMutex_Unlock(r->filterLock);

    aErr result = aErrNone;
    if (!taken) {
        uint8_t addr = 0, reply[2];
        if (aLink_HeartbeatReply(p, &addr, reply)) {
            aPacket* hb = aPacket_CreateWithData(addr, 2, reply);
            if (hb != nullptr) {
                putOutgoing(r, hb);
                aPacket_Destroy(&hb);
            }
        } else {
            uint64_t in = r->incoming.load();
            uint32_t queued = aPacketFifo_GetLength(in);
            if (queued < aPACKETFIFO_CAPACITY / 2)
                r->roomWaitGaveUp = false;
            const bool server = r->serverReader.load();
            if (queued >= aPACKETFIFO_CAPACITY && !r->roomWaitGaveUp &&
                (server || aPacketFifo_TakenWithin(in, kActiveReaderMS)) &&
                aPacketFifo_AwaitRoom(in, server ? kServerReaderMS : kActiveReaderMS) != aErrNone)
                r->roomWaitGaveUp = true;
            result = aPacketFifo_Put(in, p);
            if (result == aErrOverrun) {
                /* The oldest unread packet made room (the FIFO counts it):
                 * keep running. */
                aDebug_Printf(aDEBUG_LINK, "aLink(%u): incoming FIFO full, dropped oldest (%u)\n",
                              r->linkID, overrunCount(r));
                result = aErrNone;
            }
        }
    }
    aPacket_Reset(p);
    return result;
}

/* Sleeps up to ms in short slices, ending early when the link stops. */
void pauseWhileRunning(aLinkRecord* r, uint32_t ms)
{
    const uint32_t end = aTime_GetMSTicks() + ms;
    for (uint32_t now = aTime_GetMSTicks(); r->running.load() && !aTime_Reached(now, end);
         now = aTime_GetMSTicks()) {
        uint32_t left = end - now;
        aTime_MSSleep(left < 10 ? left : 10);
    }
}

std::atomic<void (*)(uint32_t, void*)> gRecoveryHook{nullptr};
std::atomic<void*> gRecoveryHookRef{nullptr};
std::atomic<void (*)(uint32_t, void*)> gAwaitHook{nullptr};
std::atomic<void*> gAwaitHookRef{nullptr};

/* The link has a connection again: force-route 1 as after every start, then
 * the sync handshake, after which the input thread sets running. */
void recovered(aLinkRecord* r, bool newStream)
{
    if (newStream)
        r->connections.fetch_add(1);
    r->transientErrors = 0;
    r->attemptGapMS = 0;
    aPacket_Reset(r->assembly);
    r->lost = false;
    aDebug_Printf(aDEBUG_LINK, "aLink(%u): connected again (%u)\n", r->linkID,
                  r->connections.load());
    sForceRoute(r, 1);
    if (void (*hook)(uint32_t, void*) = gRecoveryHook.load())
        hook(r->linkID, gRecoveryHookRef.load());
    if (r->viaServer) {
        setState(r, kLinkStatusRunning);
        return;
    }
    r->syncSentOnce = false;
    syncStart(r);
}

/* Before a new connection is installed, whatever was accepted for the lost
 * one is dropped (counted): a packet the output thread took just before the
 * loss, or one a put queued as the loss was seen.  Written on the new
 * connection, its answer would come after its caller gave up waiting. */
void dropStaleOutgoing(aLinkRecord* r)
{
    discardOutgoing(r, 0);
    std::unique_lock<std::mutex> pl(r->pendingLock);
    r->pendingWritten.wait_for(pl, std::chrono::milliseconds(kRoomWaitMS),
                               [r] { return r->pending.load() == 0 || !r->running.load(); });
}

/* One step of the recovery of a lost connection (input thread). */
void recoverStep(aLinkRecord* r)
{
    if (!r->reopen) {
        /* A caller's own stream: read it again; bytes that flow end the loss. */
        uint8_t byte = 0;
        aErr e = aStream_Read(r->stream, &byte, 1);
        if (e == aErrNone)
            recovered(r, false);
        else if (e != aErrNotReady)
            pauseWhileRunning(r, kLostReadPauseMS);
        return;
    }
    if (r->stream != nullptr) {
        /* The dead connection goes first (a device that keeps one host at a
         * time can then take the new one). */
        std::lock_guard<std::mutex> w(r->writeLock);
        aStream_Destroy(&r->stream);
        r->stream = nullptr;
        r->attemptGapMS = 0;
        r->nextAttemptMS = aTime_GetMSTicks();
    }
    uint32_t now = aTime_GetMSTicks();
    if (!aTime_Reached(now, r->nextAttemptMS)) {
        uint32_t left = r->nextAttemptMS - now;
        pauseWhileRunning(r, left < 10 ? left : 10);
        return;
    }
    aStreamRecord* stream = nullptr;
    aErr e = r->reopen(&stream);
    if (e == aErrNone && stream != nullptr) {
        dropStaleOutgoing(r);
        {
            std::lock_guard<std::mutex> w(r->writeLock);
            r->stream = stream;
        }
        recovered(r, true);
        return;
    }
    r->attemptGapMS = r->attemptGapMS == 0 ? kReconnectFirstMS : r->attemptGapMS * 2;
    if (r->attemptGapMS > kReconnectMaxMS)
        r->attemptGapMS = kReconnectMaxMS;
    r->nextAttemptMS = now + r->attemptGapMS;
}

/* A read error that is not a lost connection. */
void transientError(aLinkRecord* r, aErr e)
{
    uint32_t now = aTime_GetMSTicks();
    if (r->transientErrors++ == 0)
        r->firstTransientMS = now;
    aDebug_Printf(aDEBUG_LINK, "aLink(%u): read error %d\n", r->linkID, (int)e);
    if (r->transientErrors >= kTransientLimit &&
        aTime_Reached(now, r->firstTransientMS + kTransientLimitMS)) {
        markLost(r, e);
        return;
    }
    pauseWhileRunning(r, kTransientPauseMS);
}

/* A read that found no byte: a sync under way is sent again (paced). */
void inputIdle(aLinkRecord* r)
{
    if (r->state.load() == kLinkStatusSyncing)
        syncStart(r);
}

/* One byte read from the stream: a step of the sync handshake while the link
 * syncs, else one more byte of the packet being assembled (a byte that cannot
 * belong to it restarts the sync); a complete packet is handled. */
void inputByte(aLinkRecord* r, uint8_t byte)
{
    r->transientErrors = 0;
    if (r->state.load() == kLinkStatusSyncing) {
        if (r->sync.state == kSyncStateIdle)
            syncStart(r);  /* sync asked for from outside: prime the machine */
        switch (aLinkSync_Step(&r->sync, byte)) {
        case aLinkSyncRestart:
            syncStart(r);
            break;
        case aLinkSyncDone:
            r->syncedAddress = r->sync.address;
            aPacket_Reset(r->assembly);
            setState(r, kLinkStatusRunning);
            break;
        default:
            break;
        }
        return;
    }
    if (aPacket_AddByte(r->assembly, byte) != aErrNone) {
        aDebug_Printf(aDEBUG_LINK, "Out of sync\n");
        syncStart(r);
        return;
    }
    if (handlePacket(r) != aErrNone)
        setState(r, kLinkStatusQueueError);
}

void sInPipeProcess(const RecordPtr& rec)
{
    aLinkRecord* r = rec.get();
    r->sync.state = kSyncStateIdle;
    r->inStarted = 1;
    setState(r, kLinkStatusRunning);
    while (r->running.load()) {
        if (r->lost.load()) {
            recoverStep(r);
            continue;
        }
        uint8_t byte = 0;
        aErr e = aStream_Read(r->stream, &byte, 1);
        if (e == aErrNotReady) {
            inputIdle(r);
            continue;
        }
        if (e == aErrConnection) {
            markLost(r, e);
            continue;
        }
        if (e != aErrNone) {
            transientError(r, e);
            continue;
        }
        inputByte(r, byte);
    }
}

aErr writePacket(aLinkRecord* r, const aPacket* p)
{
    return aStream_Write(r->stream, &p->address, (uint32_t)p->length + 2);
}

void sOutPipeProcess(const RecordPtr& rec)
{
    aLinkRecord* r = rec.get();
    uint8_t pool[kPoolSize];
    r->outStarted = 1;
    while (r->running.load()) {
        aPacket* p = aPacketFifo_Await(r->outgoing.load(), kOutAwaitMS);
        if (p == nullptr)
            continue;
        std::unique_lock<std::mutex> w(r->writeLock);
        uint32_t written = 1;
        if (r->lost.load() || r->stream == nullptr) {
            /* queued before the loss was seen: never written on a later
             * connection */
            r->pending.fetch_sub(1);
            w.unlock();
            aPacket_Destroy(&p);
            discardOutgoing(r, 1);
            continue;
        }
        logPacket(r, aLINK_PACKETLOG_SENT, p);
        aErr e;
        if (!r->pooled.load()) {
            e = writePacket(r, p);
        } else {
            memset(pool, 0, sizeof pool);
            uint32_t used = (uint32_t)p->length + 2;
            memcpy(pool, &p->address, used);
            while (used + aPACKET_MAX_WIRE <= kPoolSize) {
                aPacket* more = aPacketFifo_Get(r->outgoing.load());
                if (more == nullptr)
                    break;
                logPacket(r, aLINK_PACKETLOG_SENT, more);  /* every pooled packet, in order */
                memcpy(pool + used, &more->address, (uint32_t)more->length + 2);
                used += (uint32_t)more->length + 2;
                aPacket_Destroy(&more);
                written++;
            }
            e = aStream_Write(r->stream, pool, used);
        }
        r->pending.fetch_sub(written);
        if (e != aErrNone) {
            aDebug_Printf(aDEBUG_LINK, "aLink(%u): write failed (%d)\n", r->linkID, (int)e);
            markLost(r, e);
            discardOutgoing(r, written);
        }
        w.unlock();
        notifyWritten(r);
        aPacket_Destroy(&p);
        /* A stop closed the gate and queued force-route 0: no need to wait
         * out the await; the drain below writes what is left. */
        if (r->gateClosed.load())
            break;
    }
    /* Final drain: whatever is still queued (force-route 0 last).  A write
     * that fails ends the drain, so a dead peer cannot hold up the stop. */
    bool failed = false;
    std::lock_guard<std::mutex> w(r->writeLock);
    if (r->lost.load() || r->stream == nullptr)
        failed = true;
    while (aPacket* p = aPacketFifo_Get(r->outgoing.load())) {
        r->pending.fetch_sub(1);
        if (!failed) {
            logPacket(r, aLINK_PACKETLOG_SENT, p);
            if (writePacket(r, p) != aErrNone)
                failed = true;
        }
        aPacket_Destroy(&p);
    }
    notifyWritten(r);
}

std::shared_ptr<PipeThread> startThread(void (*proc)(const RecordPtr&), const RecordPtr& rec)
{
    try {
        auto h = std::make_shared<PipeThread>();
        h->thread = std::thread([h, proc, rec]() {
            proc(rec);
            std::lock_guard<std::mutex> g(h->lock);
            h->done = true;
            h->cv.notify_all();
        });
        return h;
    } catch (...) {
        return nullptr;
    }
}

/* 0 when the thread ended and was joined; non-zero when it was detached. */
int joinThread(std::shared_ptr<PipeThread>& h, uint32_t linkID, const char* which)
{
    if (!h)
        return 0;
    bool done;
    {
        std::unique_lock<std::mutex> g(h->lock);
        done = h->cv.wait_for(g, std::chrono::milliseconds(kJoinMS), [&] { return h->done; });
    }
    if (done) {
        h->thread.join();
        h.reset();
        return 0;
    }
    fprintf(stderr, "aLink(%u): %s thread did not end within %u ms; left running\n", linkID,
            which, kJoinMS);
    h->thread.detach();
    h.reset();
    return 1;
}

/* ---- engine ---- */

void sInit(aLinkRecord* r, aStreamRecord* stream)
{
    r->check = kLinkCheck;
    r->running = false;
    r->lost = false;
    r->transientErrors = 0;
    r->attemptGapMS = 0;
    if (stream != nullptr) {
        r->stream = stream;
        r->state = kLinkStatusStopped;
        r->connections.fetch_add(1);
    } else {
        r->state = kLinkStatusNoStream;
    }
    r->inThread.reset();
    r->outThread.reset();
    uint64_t in = aPacketFifo_Create();
    uint64_t out = aPacketFifo_Create();
    r->incoming = in;
    r->outgoing = out;
    r->inStarted = 0;
    r->outStarted = 0;
    if (r->assembly == nullptr)
        r->assembly = aPacket_Create();
    else
        aPacket_Reset(r->assembly);
    r->sync = {kSyncStateIdle, 0};
    r->syncSentOnce = false;
    char name[64];
    if (r->logLock == nullptr) {
        snprintf(name, sizeof name, "LOG_SEMA_%p", (void*)r);
        r->logLock = aMutex_Create(name);
    }
    aMutex_Lock(r->logLock);
    if (r->log != nullptr)
        aPacketLog_Destroy(&r->log);
    r->logSize = 0;
    aMutex_Unlock(r->logLock);
    if (r->filterLock == nullptr) {
        snprintf(name, sizeof name, "aLink(%p)->userFilterSema", (void*)r);
        r->filterLock = aMutex_Create(name);
    }
    /* The user packet filter is left as it is: it belongs to whoever uses
     * the link (a Link's stream dispatch, a local link server), not to its
     * stream, so a reset keeps it (a new record has none). */
    r->pooled = 0;
    r->pending = 0;
}

aErr sStop(aLinkRecord* r);

/* Opens the outgoing gate with force-route 1 queued as it opens, so no
 * caller's packet can reach the stream ahead of it (after a reset too). */
aErr openGate(aLinkRecord* r)
{
    aErr routed = aErrMemory;
    uint8_t route = 1;
    aPacket* p = aPacket_CreateWithData(aPACKET_ADDR_FORCEROUTE, 1, &route);
    std::lock_guard<std::mutex> g(r->gate);
    r->gateClosed = false;
    if (p != nullptr) {
        routed = putOutgoingLocked(r, p);
        aPacket_Destroy(&p);
    }
    return routed;
}

aErr sStart(const RecordPtr& rec)
{
    aLinkRecord* r = rec.get();
    std::lock_guard<std::recursive_mutex> life(r->life);
    if (r->dead || r->stream == nullptr || r->incoming.load() == 0)
        return aErrParam;
    if (r->running.load())
        return aErrNone;
    r->running = true;
    r->state = kLinkStatusStarting;
    r->inStarted = 0;
    r->outStarted = 0;
    aErr routed = openGate(r);
    r->inThread = startThread(sInPipeProcess, rec);
    r->outThread = r->inThread ? startThread(sOutPipeProcess, rec) : nullptr;
    if (!r->inThread || !r->outThread) {
        sStop(r);
        return aErrResource;
    }
    bool up = false;
    for (uint32_t i = 0; i < kStartPolls; i++) {
        if (r->inStarted.load() && r->outStarted.load() && r->state.load() == kLinkStatusRunning) {
            up = true;
            break;
        }
        aTime_MSSleep(10);
    }
    if (!up)
        return aErrIndexRange;
    return routed;
}

aErr sStop(aLinkRecord* r)
{
    if (r == nullptr)
        return aErrParam;
    std::lock_guard<std::recursive_mutex> life(r->life);
    uint32_t s = r->state.load();
    if ((s == kLinkStatusStopping || s == kLinkStatusStopped) && !r->inThread && !r->outThread)
        return aErrNone;
    r->state = kLinkStatusStopping;
    /* force-route 0 goes in last: the gate closes behind it */
    aErr result = aErrNone;
    if (r->outThread && r->outgoing.load() != 0) {
        result = sForceRouteZeroAndClose(r);
    } else {
        std::lock_guard<std::mutex> g(r->gate);
        r->gateClosed = true;
    }
    r->running = false;
    {
        /* A caller writing directly finishes before the stream can go. */
        std::lock_guard<std::mutex> w(r->writeLock);
    }
    int failed = joinThread(r->inThread, r->linkID, "input");
    failed += joinThread(r->outThread, r->linkID, "output");
    if (failed) {
        r->leaked = true;
        result = aErrUnknown;
    }
    r->inStarted = 0;
    r->outStarted = 0;
    if (!r->leaked)
        aPacket_Reset(r->assembly);
    r->state = kLinkStatusStopped;
    return result;
}

/* Releases what the running link used: threads, FIFOs, stream.  The record
 * itself (locks, log) goes when the last reference does. */
aErr teardown(const EntryPtr& e)
{
    RecordPtr rec = e->record;
    if (!rec)
        return aErrUnknown;
    aLinkRecord* r = rec.get();
    std::lock_guard<std::recursive_mutex> life(r->life);
    if (r->dead)
        return aErrNone;
    sStop(r);
    if (e->serverLinkID != 0)
        releaseServerUse(e->serverLinkID);
    destroyIncoming(r);
    uint64_t out = r->outgoing.exchange(0);
    aErr result = aErrNone;
    if (out)
        result = aPacketFifo_Destroy(&out);
    if (!r->leaked && r->stream != nullptr)
        aStream_Destroy(&r->stream);
    r->dead = true;
    r->state = kLinkStatusNoStream;
    return result;
}

bool baudIndexOf(uint32_t baud, uint32_t* index)
{
    static const uint32_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (uint32_t i = 0; i < sizeof rates / sizeof rates[0]; i++)
        if (rates[i] == baud) {
            *index = i;
            return true;
        }
    return false;
}

/* What a new stream to an entry's device is made from (a copy: the record
 * keeps it, and must not keep the entry that owns the record). */
struct StreamSource {
    uint32_t transport;
    uint32_t key;
    uint32_t port;
    std::string portName;
    uint32_t baudIndex;
    std::shared_ptr<aClientSession> session;
};

StreamSource sourceOf(const aLinkEntry& e)
{
    return StreamSource{e.transport, e.key, e.port, e.portName, e.baudIndex, e.clientSession};
}

/* A new stream; a TCP connection (and a server's answer) is bounded to
 * tcpBoundMS. */
aErr makeStream(const StreamSource& e, uint32_t tcpBoundMS, aStreamRecord** stream)
{
    switch (e.transport) {
    case kTransportUSB:
        return aStream_CreateUSB(e.key, stream);
    case kTransportTCPIP:
        return aStream_CreateSocketWithin(e.key, (uint16_t)e.port, tcpBoundMS, stream);
    case kTransportSerial:
        return aStream_CreateSerial(e.portName.c_str(), e.baudIndex, 0, 0, 0, stream);
    case kTransportClient:
        return aStream_CreateClientWithin(e.key, (uint16_t)e.port, tcpBoundMS, e.session, stream);
    default:
        aDebug_Printf(aDEBUG_LINK, " recreate invalid stream type\n");
        return aErrParam;
    }
}

/* Init + Start of a new entry, taking its first use; on failure the entry is
 * destroyed and 0 returned. */
uint32_t finishCreate(const EntryPtr& e, aStreamRecord* stream, bool sync)
{
    uint32_t id = e->id;
    sInit(e->record.get(), stream);
    if (e->transport != kTransportOld) {
        StreamSource source = sourceOf(*e);
        const uint32_t bound =
            e->transport == kTransportClient ? kClientReconnectAttemptMS : kReconnectAttemptMS;
        e->record->reopen = [source, bound](aStreamRecord** s) { return makeStream(source, bound, s); };
        e->record->viaServer = e->transport == kTransportClient;
        e->record->replies.setForwarded(e->record->viaServer);
    }
    changeUseCount(id, 1);
    aErr err = sStart(e->record);
    if (err == aErrNone && sync)
        err = aLink_Sync(id);
    if (err == aErrNone)
        return id;
    if (e->transport == kTransportSerial)
        aDebug_Printf(aDEBUG_LINK, " error creating USB Link, destroying the id (%d)\n", (int)id);
    else
        aDebug_Printf(aDEBUG_LINK, " error starting link %u (%d)\n", id, (int)err);
    aLink_Destroy(&id);
    return 0;
}

/* The entry of a USB link that carries a local link server, if any. */
EntryPtr serverEntryFor(uint32_t serialNumber)
{
    std::lock_guard<std::mutex> g(tableLock());
    for (auto& e : table())
        if (e->key == serialNumber && e->transport == kTransportUSB && e->server != nullptr &&
            e->useCount > 0)
            return e;
    return nullptr;
}

std::atomic<uint32_t> gClientCounter{0};

uint8_t emptyReplyFilter(const aPacket* p, void*)
{
    return p->length == 0 && p->address != 0;
}

uint8_t modelReplyFilter(const aPacket* p, void* ref)
{
    return p->address == *(const uint8_t*)ref && p->length == 4 && p->data[0] == 3 &&
           (p->data[1] & 0x3F) == 8;
}

/* Tells the server (and the client link's session) the device's module
 * address and model.  The address is the one the device link's sync
 * answers came from; only when that link knows none is the device asked,
 * through the new client link.  The model is asked through the client link
 * (a client stream of the session asks the device at that address when the
 * server's greeting answer comes late). */
aErr serverDeviceInfo(uint32_t client, uint32_t usb, aServerRecord* server, aClientSession* session)
{
    const uint8_t none = 0;
    uint8_t address = 0;
    aErr err = aErrNone;
    aPacket* q = nullptr;
    aPacket* r = nullptr;
    if (aLink_GetKnownModuleAddress(usb, &address) != aErrNone) {
        q = aPacket_CreateWithData(aPACKET_ADDR_SYNC, 0, &none);
        if (q == nullptr)
            return aErrMemory;
        err = aLink_PutPacket(client, q);
        aPacket_Destroy(&q);
        r = err == aErrNone ? aLink_AwaitFirst(client, emptyReplyFilter, nullptr, 1000) : nullptr;
        address = r != nullptr ? r->address : 0;
        if (r != nullptr)
            aPacket_Destroy(&r);
    }
    if (address == 0)
        return err != aErrNone ? err : aErrTimeout;
    session->moduleAddress = address;
    const uint8_t get[3] = {0x03, 0x48, 0x20};  /* system entity, get option 8 (model), index 0 */
    q = aPacket_CreateWithData(address, 3, get);
    if (q == nullptr)
        return aErrMemory;
    err = aLink_PutPacket(client, q);
    aPacket_Destroy(&q);
    r = err == aErrNone ? aLink_AwaitFirst(client, modelReplyFilter, &address, 1000) : nullptr;
    if (r == nullptr) {
        aServer_SetDeviceInfo(server, address, 0);
        return err != aErrNone ? err : aErrTimeout;
    }
    aServer_SetDeviceInfo(server, address, r->data[3]);
    aPacket_Destroy(&r);
    return aErrNone;
}

/* A link on its way out: its packet filters are removed (once this
 * returns, the input thread is out of them: they run under their lock)
 * and a local link server it carries is stopped. */
void detachUsers(const EntryPtr& e)
{
    if (e->record) {
        aMutex_Lock(e->record->filterLock);
        e->record->userFilter = aLinkRecord::Filter();
        e->record->serverFilter = aLinkRecord::Filter();
        aMutex_Unlock(e->record->filterLock);
    }
    if (e->server != nullptr) {
        aServer_Destroy((aServerRecord*)e->server);
        e->server = nullptr;
    }
}

/* A new entry whose stream could not be made: unlink it again. */
void dropEntry(const EntryPtr& e)
{
    {
        std::lock_guard<std::mutex> g(tableLock());
        table().remove(e);
    }
    e->record->check = 0;
}

}  // namespace

/* ======================= exported operations ======================= */

uint32_t aLink_CreateUSBWhy(uint32_t serialNumber, aErr* why)
{
    aErr ignored = aErrNone;
    aErr& reason = why != nullptr ? *why : ignored;
    reason = aErrConnection;
    std::lock_guard<std::recursive_mutex> c(creationLock());
    if (serverEntryFor(serialNumber)) {
        aDebug_Printf(aDEBUG_LINK, "This device is already being used as a \"SERVER\". \nYou must "
                                   "connect by \"CLIENT\" \n");
        reason = aErrBusy;
        return 0;
    }
    if (uint32_t id = acquireByKey(serialNumber, kTransportUSB)) {
        reason = aErrNone;
        return id;
    }
    EntryPtr e = create2(serialNumber, 0, 0, kTransportUSB);
    if (!e)
        return 0;
    aStreamRecord* stream = nullptr;
    aErr err = aStream_CreateUSB(serialNumber, &stream);
    if (err != aErrNone || stream == nullptr) {
        aDebug_Printf(aDEBUG_LINK, " error creating USB stream (%d)\n", (int)err);
        dropEntry(e);
        if (err == aErrBusy)
            reason = aErrBusy; /* another program holds the device */
        return 0;
    }
    uint32_t id = finishCreate(e, stream, true);
    if (id != 0)
        reason = aErrNone;
    return id;
}

uint32_t aLink_CreateUSB(uint32_t serialNumber)
{
    return aLink_CreateUSBWhy(serialNumber, nullptr);
}

uint32_t aLink_CreateTCPIP(uint32_t address, uint16_t port)
{
    std::lock_guard<std::recursive_mutex> c(creationLock());
    if (uint32_t id = acquireByKey(address, kTransportTCPIP))
        return id;
    EntryPtr e = create2(address, port, 0, kTransportTCPIP);
    if (!e)
        return 0;
    aStreamRecord* stream = nullptr;
    if (aStream_CreateSocket(address, port, &stream) != aErrNone || stream == nullptr) {
        dropEntry(e);
        return 0;
    }
    return finishCreate(e, stream, false);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate)
{
    std::lock_guard<std::recursive_mutex> c(creationLock());
    if (uint32_t id = acquireByKey(serialNumber, kTransportSerial))
        return id;
    uint32_t index = 0;
    if (portName == nullptr || !baudIndexOf(baudRate, &index))
        return 0;
    EntryPtr e = create2(serialNumber, 0, 0, kTransportSerial);
    if (!e)
        return 0;
    try {
        e->portName = portName;
    } catch (...) {
        dropEntry(e);
        return 0;
    }
    e->baudIndex = index;
    aStreamRecord* stream = nullptr;
    aErr err = aStream_CreateSerial(portName, index, 0, 0, 0, &stream);
    if (err != aErrNone || stream == nullptr) {
        aDebug_Printf(aDEBUG_LINK, " error creating USB Link, destroying the id (%d)\n", (int)e->id);
        dropEntry(e);
        return 0;
    }
    return finishCreate(e, stream, false);
}

namespace {

/* A new client link; serialNumber 0: the first device reached is its own;
 * moduleAddress 0: not known.  Its stream is made before its entry, so no
 * one can find the entry of a link still connecting. */
uint32_t createClient(uint32_t address, uint16_t port, uint32_t serialNumber, uint8_t moduleAddress)
{
    std::shared_ptr<aClientSession> session;
    try {
        session = std::make_shared<aClientSession>();
    } catch (...) {
        return 0;
    }
    session->serialNumber = serialNumber;
    if (moduleAddress != 0 && (moduleAddress & 1) == 0)
        session->moduleAddress = moduleAddress;
    StreamSource source{kTransportClient, address, port, std::string(), 0, session};
    aStreamRecord* stream = nullptr;
    if (makeStream(source, kClientCreateMS, &stream) != aErrNone || stream == nullptr)
        return 0;
    /* Every call makes a new client link (the counter makes each entry's
     * lookup key unique). */
    EntryPtr e = create2(address, port, gClientCounter++, kTransportClient);
    if (!e) {
        aStream_Destroy(&stream);
        return 0;
    }
    e->clientSession = session;
    return finishCreate(e, stream, false);
}

}  // namespace

uint32_t aLink_CreateClientFor(uint32_t address, uint16_t port, uint32_t serialNumber,
                               uint8_t moduleAddress)
{
    return createClient(address, port, serialNumber, moduleAddress);
}

uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t ref)
{
    if (ref != 0) {
        std::lock_guard<std::mutex> g(tableLock());
        for (auto& e : table())
            if (e->id == ref && e->useCount > 0) {
                e->useCount++;
                aDebug_Printf(aDEBUG_LINK, "Using existing link - ConnectThroughLinkModule\n");
                return e->id;
            }
        aDebug_Printf(aDEBUG_LINK, "The provided ref is invalid.\n");
        return 0;
    }
    return createClient(address, port, 0, 0);
}

uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* networkInterface,
                            uint8_t localOnly)
{
    return aLink_CreateServerWhy(serialNumber, port, networkInterface, localOnly, nullptr);
}

uint32_t aLink_CreateServerWhy(uint32_t serialNumber, uint16_t* port, uint32_t* networkInterface,
                               uint8_t localOnly, aErr* why)
{
    if (why != nullptr)
        *why = aErrConnection;
    if (port == nullptr || networkInterface == nullptr)
        return 0;
    std::lock_guard<std::recursive_mutex> c(creationLock());
    uint32_t usb = 0;
    aServerRecord* server = nullptr;
    if (EntryPtr held = serverEntryFor(serialNumber)) {
        /* This process serves the device already: one more client of it. */
        usb = held->id;
        server = (aServerRecord*)held->server;
        changeUseCount(usb, 1);
        changeServerUses(usb, 1);
    } else {
        /* The USB link may have direct users already (Links that opened it
         * with the server off): the server joins them on it. */
        aErr usbWhy = aErrConnection;
        usb = aLink_CreateUSBWhy(serialNumber, &usbWhy);
        if (usb == 0) {
            if (why != nullptr)
                *why = usbWhy;
            return 0;
        }
        changeServerUses(usb, 1);
        server = aServer_Create(usb, serialNumber, *networkInterface, localOnly);
        EntryPtr ue = server != nullptr ? lookupByID(usb) : nullptr;
        if (!ue) {
            aServer_Destroy(server);
            server = nullptr;
        } else {
            std::lock_guard<std::mutex> g(tableLock());
            ue->server = server;
        }
        if (server == nullptr || !aServer_Start(server)) {
            aDebug_Printf(aDEBUG_SERVER_BEACON, "Failed to create server\n");
            /* The link may live on for its direct users: without the server
             * that never ran (they keep the link as it was). */
            if (ue) {
                std::lock_guard<std::mutex> g(tableLock());
                ue->server = nullptr;
            }
            aServer_Destroy(server);
            releaseServerUse(usb);
            return 0;
        }
        if (RecordPtr r = lookupRecord(usb))
            r->serverReader = true;
    }
    uint16_t served = aServer_GetPort(server);
    uint32_t address = aServer_GetInterface(server);
    uint32_t client = aLink_CreateClientFor(address, served, serialNumber, 0);
    EntryPtr ce = client != 0 ? lookupByID(client) : nullptr;
    if (!ce) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "Failed to create server\n");
        releaseServerUse(usb);
        return 0;
    }
    ce->serverLinkID = usb;  /* the client link holds this use of the USB link */
    aErr err = aErrTimeout;
    for (int attempt = 0; attempt < 5 && err != aErrNone; attempt++) {
        err = serverDeviceInfo(client, usb, server, ce->clientSession.get());
        if (err != aErrNone)
            aTime_MSSleep(10);
    }
    if (err != aErrNone) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "Failed to create server (%d)\n", (int)err);
        aLink_Destroy(&client);  /* releases the USB link (and its server) too */
        return 0;
    }
    *port = served;
    *networkInterface = address;
    if (why != nullptr)
        *why = aErrNone;
    return client;
}

uint32_t aLink_Create(aStreamRecord* stream)
{
    if (!aVALIDSTREAM(stream))
        return 0;
    std::lock_guard<std::recursive_mutex> c(creationLock());
    EntryPtr e = create2(0xFFFFFFFF, 0, 0, kTransportOld);
    if (!e) {
        aStream_Destroy(&stream);
        return 0;
    }
    return finishCreate(e, stream, false);
}

aErr aLink_Destroy(uint32_t* id)
{
    if (id == nullptr)
        return aErrParam;
    EntryPtr e;
    {
        std::lock_guard<std::mutex> g(tableLock());
        for (auto it = table().begin(); it != table().end(); ++it) {
            if ((*it)->id == *id) {
                e = *it;
                e->useCount--;
                if (e->useCount > 0) {
                    *id = 0;
                    return aErrNone;
                }
                table().erase(it);
                break;
            }
        }
    }
    *id = 0;
    if (!e)
        return aErrParam;
    detachUsers(e);
    return teardown(e);
}

aErr aLink_Reset(uint32_t id)
{
    EntryPtr e = lookupByID(id);
    if (!e || !e->record)
        return aErrParam;
    RecordPtr rec = e->record;
    aLinkRecord* r = rec.get();
    if (r->resetting.exchange(true))
        return aErrBusy;  /* another reset of this link is under way */
    struct Done {
        aLinkRecord* r;
        ~Done() { r->resetting = false; }
    } done{r};
    {
        std::lock_guard<std::recursive_mutex> life(r->life);
        if (r->dead)
            return aErrParam;
        sStop(r);
        if (r->leaked)
            return aErrUnknown;  /* a pipe thread still holds the old stream */
        destroyIncoming(r);
        uint64_t out = r->outgoing.exchange(0);
        if (out)
            aPacketFifo_Destroy(&out);
        if (r->stream != nullptr)
            aStream_Destroy(&r->stream);
        r->state = kLinkStatusNoStream;
        r->syncedAddress = 0;
    }

    /* The attempts run without the link's lifecycle lock: a destroy or a
     * status query meanwhile is not held up by them. */
    aStreamRecord* stream = nullptr;
    aErr err = aErrParam;
    if (e->transport != kTransportOld) {
        StreamSource source = sourceOf(*e);
        for (int attempt = 0; attempt < kResetAttempts && !r->dead.load(); attempt++) {
            err = makeStream(source, kResetAttemptMS, &stream);
            if (err == aErrNone && stream != nullptr)
                break;
            stream = nullptr;
            if (err == aErrParam)
                break;  /* nothing to make this kind of stream from */
            aTime_MSSleep(100);
        }
    } else {
        aDebug_Printf(aDEBUG_LINK, " recreate invalid stream type\n");
    }

    std::lock_guard<std::recursive_mutex> life(r->life);
    if (r->dead) {
        /* destroyed meanwhile */
        if (stream != nullptr)
            aStream_Destroy(&stream);
        return aErrConnection;
    }
    if (stream == nullptr) {
        aDebug_Printf(aDEBUG_LINK, " ERROR - could not recreate stream: %d\n", (int)err);
        sInit(r, nullptr);  /* FIFOs exist, no stream: state 5 until the next reset */
        return err == aErrNone ? aErrConnection : err;
    }
    sInit(r, stream);
    return sStart(rec);
}

aErr aLink_Sync(uint32_t id)
{
    RecordPtr rec = lookupRecord(id);
    if (!rec)
        return aErrParam;
    aLinkRecord* r = rec.get();
    if (!r->running.load())
        return aErrNotReady;
    if (r->lost.load())
        return aErrConnection;  /* the input thread resyncs once it connects again */
    syncRequest(r);
    aErr result = aErrNotReady;
    for (uint32_t i = 0; i < kSyncPolls; i++) {
        if (r->state.load() == kLinkStatusRunning) {
            result = aErrNone;
            break;
        }
        aTime_MSSleep(10);
    }
    auto all = [](const aPacket*, void*) -> uint8_t { return 1; };
    /* Unsent packets dropped here were counted as pending. */
    r->pending.fetch_sub(aPacketFifo_DrainPackets(r->outgoing.load(), all, nullptr));
    aTime_MSSleep(100);
    aPacketFifo_DrainPackets(r->incoming.load(), all, nullptr);
    return result;
}

aErr aLink_ForceRoute(uint32_t id, uint8_t route)
{
    EntryPtr e = lookupByID(id);
    if (!e)
        return aErrNotFound;
    if (!e->record)
        return aErrParam;
    return sForceRoute(e->record.get(), route);
}

linkStatus aLink_GetStatus(uint32_t id)
{
    RecordPtr r = lookupRecord(id);
    if (!r)
        return kLinkStatusNoStream;
    return r->state.load();
}

namespace {

uint8_t anyPacket(const aPacket*, void*)
{
    return 1;
}

/* A reader's filter on the link's incoming packets: the answer to a request
 * out on the link reaches only the thread that sent it, while it waits. */
aLinkReplies::Reader readerOf(aLinkRecord* r, aPacketMatchProc proc, void* ref)
{
    return aLinkReplies::Reader{&r->replies, proc, ref, std::this_thread::get_id()};
}

/* `hookID`: the link id to call the test seam with (0: none). */
aPacket* awaitFirst(aLinkRecord* r, aPacketMatchProc proc, void* ref, uint32_t ms, uint32_t hookID)
{
    /* Deadlines compare wrap-safe only within 2^31 ms: a longer wait is the
     * longest one, never none. */
    if (ms > (uint32_t)INT32_MAX)
        ms = (uint32_t)INT32_MAX;
    uint32_t now = aTime_GetMSTicks();
    uint32_t deadline = now + ms;
    aPacket* p = nullptr;
    /* An await on a link that does not run gives up at once (no request
     * went out: puts are refused then).  Once under way, it ends early only
     * when no answer can come any more: the link stops, or the connection
     * the request went out on is lost.  A resync does not end it: a device
     * may answer after it, and an answer left behind would be taken for the
     * answer to the caller's next request. */
    const uint32_t losses = r->losses.load();
    auto answerable = [r, losses] {
        const uint32_t s = r->state.load();
        return r->running.load() && !r->lost.load() && r->losses.load() == losses &&
               s != kLinkStatusIOError && s != kLinkStatusStopping && s != kLinkStatusStopped &&
               s != kLinkStatusNoStream;
    };
    const bool runs = r->state.load() == kLinkStatusRunning;
    if (hookID != 0) {
        if (void (*hook)(uint32_t, void*) = gAwaitHook.load())
            hook(hookID, gAwaitHookRef.load());
    }
    while (runs && answerable() && p == nullptr && !aTime_Reached(now, deadline)) {
        uint32_t wait = deadline - now;
        if (wait > kAwaitSliceMS)
            wait = kAwaitSliceMS;
        p = aPacketFifo_AwaitFirst(r->incoming.load(), proc, ref, wait);
        now = aTime_GetMSTicks();
    }
    /* A reply that arrived before the link stopped or lost its connection
     * (a device that answers, then restarts) is still the caller's. */
    if (p == nullptr && r->incoming.load() != 0)
        p = aPacketFifo_AwaitFirst(r->incoming.load(), proc, ref, 0);
    return p;
}

}  // namespace

aPacket* aLink_GetPacket(uint32_t id)
{
    return aLink_GetFirst(id, anyPacket, nullptr);
}

aPacket* aLink_AwaitPacket(uint32_t id, uint32_t ms)
{
    RecordPtr r = lookupRecord(id);
    if (!r)
        return nullptr;
    aLinkReplies::Reader reader = readerOf(r.get(), anyPacket, nullptr);
    return aPacketFifo_AwaitFirst(r->incoming.load(), aLinkReplies::readerFilter, &reader, ms);
}

aPacket* aLink_GetFirst(uint32_t id, aPacketMatchProc proc, void* ref)
{
    RecordPtr r = lookupRecord(id);
    if (!r || proc == nullptr)
        return nullptr;
    aLinkReplies::Reader reader = readerOf(r.get(), proc, ref);
    return aPacketFifo_GetFirst(r->incoming.load(), aLinkReplies::readerFilter, &reader);
}

aPacket* aLink_AwaitFirst(uint32_t id, aPacketMatchProc proc, void* ref, uint32_t ms)
{
    RecordPtr rec = lookupRecord(id);
    if (!rec || proc == nullptr)
        return nullptr;
    aLinkReplies::Reader reader = readerOf(rec.get(), proc, ref);
    return awaitFirst(rec.get(), aLinkReplies::readerFilter, &reader, ms, id);
}

uint32_t aLink_DrainPackets(uint32_t id, aPacketMatchProc proc, void* ref)
{
    RecordPtr r = lookupRecord(id);
    if (!r || proc == nullptr)
        return 0;
    aLinkReplies::Reader reader = readerOf(r.get(), proc, ref);
    return aPacketFifo_DrainPackets(r->incoming.load(), aLinkReplies::readerFilter, &reader);
}

aPacket* aLink_AwaitFirstUnguarded(uint32_t id, aPacketMatchProc proc, void* ref, uint32_t ms)
{
    RecordPtr r = lookupRecord(id);
    return r ? awaitFirst(r.get(), proc, ref, ms, 0) : nullptr;
}

uint32_t aLink_DrainPacketsUnguarded(uint32_t id, aPacketMatchProc proc, void* ref)
{
    RecordPtr r = lookupRecord(id);
    return r ? aPacketFifo_DrainPackets(r->incoming.load(), proc, ref) : 0;
}

/* ---- the requests out on a link ---- */

aErr aLinkReplies_Hold(uint32_t link, const aPacket* request, bool remember, uint64_t* turn)
{
    *turn = 0;
    RecordPtr r = lookupRecord(link);
    if (!r)
        return aErrConnection;
    const aReplyMatch m = aReply_MatchOf(request);
    return r->replies.hold(m, remember, kHoldMS, turn);
}

bool aLinkReplies_TryHold(uint32_t link, const aReplyMatch* m, bool remember, uint64_t* turn)
{
    *turn = 0;
    RecordPtr r = lookupRecord(link);
    return r ? r->replies.tryHold(*m, remember, turn) : true;
}

void aLinkReplies_Sent(uint32_t link, uint64_t turn, uint32_t ownerMS, uint32_t chunkMS,
                       uint32_t answerMS)
{
    if (RecordPtr r = lookupRecord(link))
        r->replies.sent(turn, ownerMS, chunkMS, answerMS);
}

aErr aLinkReplies_AwaitOwed(uint32_t link, const aReplyMatch* m)
{
    RecordPtr r = lookupRecord(link);
    if (!r)
        return aErrConnection;
    /* a turn of a request that never goes out */
    uint64_t turn = 0;
    const aErr e = r->replies.hold(*m, false, kHoldMS, &turn);
    if (e == aErrNone)
        r->replies.forget(turn);
    return e;
}

void aLinkReplies_Forget(uint32_t link, uint64_t turn)
{
    if (RecordPtr r = lookupRecord(link))
        r->replies.forget(turn);
}

void aLinkReplies_GiveUp(uint32_t link, uint64_t turn)
{
    if (RecordPtr r = lookupRecord(link))
        r->replies.giveUp(turn);
}

void aLinkReplies_Claim(uint32_t link, const aReplyMatch* m, uint32_t ms)
{
    if (RecordPtr r = lookupRecord(link))
        r->replies.claim(*m, ms);
}

uint32_t aLinkReplies_AwaitLate(uint32_t link, uint32_t ms)
{
    RecordPtr r = lookupRecord(link);
    return r ? r->replies.awaitLate(ms) : ms;
}

void aLinkReplies_Settle(uint32_t link, bool lateOnly)
{
    if (RecordPtr r = lookupRecord(link))
        r->replies.settle(lateOnly);
}

aErr aLink_PutPacket(uint32_t id, const aPacket* packet)
{
    RecordPtr r = lookupRecord(id);
    if (!r || !aVALIDPACKET(packet) || packet->length > aPACKET_MAX_DATA)
        return aErrParam;
    return putOutgoingDirect(r.get(), packet);
}

aErr aLink_QueuePacket(uint32_t id, const aPacket* packet)
{
    RecordPtr r = lookupRecord(id);
    if (!r || !aVALIDPACKET(packet) || packet->length > aPACKET_MAX_DATA)
        return aErrParam;
    return putOutgoingCaller(r.get(), packet);
}

/* One of the link's counters: aErrParam without an out-pointer, aErrNotFound
 * for an unknown link. */
static aErr linkCounter(uint32_t id, uint32_t* out, std::atomic<uint32_t> aLinkRecord::*counter)
{
    if (out == nullptr)
        return aErrParam;
    RecordPtr rec = lookupRecord(id);
    if (!rec)
        return aErrNotFound;
    *out = ((*rec).*counter).load();
    return aErrNone;
}

aErr aLink_GetStreamConnectionCount(uint32_t id, uint32_t* count)
{
    return linkCounter(id, count, &aLinkRecord::connections);
}

aErr aLink_GetLossCount(uint32_t id, uint32_t* count)
{
    return linkCounter(id, count, &aLinkRecord::losses);
}

aErr aLink_GetDiscardCount(uint32_t id, uint32_t* count)
{
    return linkCounter(id, count, &aLinkRecord::discarded);
}

aErr aLink_GetKnownModuleAddress(uint32_t id, uint8_t* address)
{
    if (address == nullptr)
        return aErrParam;
    *address = 0;
    EntryPtr e = lookupByID(id);
    if (!e || !e->record)
        return aErrParam;
    if (e->record->lost.load()) {
        /* whatever the last connection told may be out of date */
    } else if (e->transport == kTransportClient) {
        const aClientSession* session = e->clientSession.get();
        if (session != nullptr && session->confirmed.load())
            *address = session->moduleAddress.load();
    } else {
        *address = e->record->syncedAddress.load();
    }
    return *address != 0 ? aErrNone : aErrNotFound;
}

/* Stores proc and ref of one filter slot together, so the input thread never
 * sees a proc with another filter's ref. */
static aErr installFilter(uint32_t id, aLinkRecord::Filter aLinkRecord::*slot,
                          aLinkPacketFilterProc proc, void* ref)
{
    RecordPtr r = lookupRecord(id);
    if (!r)
        return aErrParam;
    aMutex_Lock(r->filterLock);
    (*r).*slot = aLinkRecord::Filter{proc, ref};
    aMutex_Unlock(r->filterLock);
    return aErrNone;
}

aErr aLink_InstallUserPacketFilter(uint32_t id, aLinkPacketFilterProc proc, void* ref)
{
    return installFilter(id, &aLinkRecord::userFilter, proc, ref);
}

aErr aLink_InstallServerPacketFilter(uint32_t id, aLinkPacketFilterProc proc, void* ref)
{
    return installFilter(id, &aLinkRecord::serverFilter, proc, ref);
}

bool aLink_HasDirectUsers(uint32_t id)
{
    std::lock_guard<std::mutex> g(tableLock());
    for (auto& e : table())
        if (e->id == id)
            return e->useCount > e->serverUses;
    return false;
}

/* ---- the streams the users of a link have on ---- */

void aLinkStreams_Set(uint32_t link, const void* owner, const std::string& tag,
                      const std::vector<uint32_t>& keys, bool any)
{
    if (RecordPtr r = lookupRecord(link))
        r->streamUsers.set(owner, tag, keys, any);
}

void aLinkStreams_DropOwner(uint32_t link, const void* owner)
{
    if (RecordPtr r = lookupRecord(link))
        r->streamUsers.dropOwner(owner);
}

bool aLinkStreams_HeldByOther(uint32_t link, const void* owner, const std::string& tag, uint32_t key)
{
    RecordPtr r = lookupRecord(link);
    return r && r->streamUsers.heldByOther(owner, tag, key);
}

bool aLinkStreams_OffUnlessHeld(uint32_t link, const void* owner, const std::string& tag, uint32_t key,
                                const std::function<void()>& off)
{
    if (RecordPtr r = lookupRecord(link))
        return r->streamUsers.offUnlessHeld(owner, tag, key, off);
    off();
    return true;
}

aErr aLink_EnablePooledPackets(uint32_t id, uint8_t on)
{
    RecordPtr r = lookupRecord(id);
    if (!r)
        return aErrParam;
    r->pooled = on ? 1 : 0;
    return aErrNone;
}

uint32_t aLink_GetOverrunCount(uint32_t id)
{
    RecordPtr r = lookupRecord(id);
    return r ? overrunCount(r.get()) : 0;
}

#if defined(TESSAL_SIM_USB)
void aLink_SetRecoveryHook(void (*hook)(uint32_t id, void* ref), void* ref)
{
    gRecoveryHookRef = ref;
    gRecoveryHook = hook;
}

void aLink_SetAwaitHook(void (*hook)(uint32_t id, void* ref), void* ref)
{
    gAwaitHookRef = ref;
    gAwaitHook = hook;
}
#endif

/* ---- packet debugging ---- */

aErr aLink_PacketDebug_SetLogSize(uint32_t id, int32_t size)
{
    RecordPtr r = lookupRecord(id);
    if (!r || size > kMaxLogSize)
        return aErrParam;
    aErr e = aErrNone;
    aMutex_Lock(r->logLock);
    if (r->log != nullptr)
        e = aErrBusy;
    else
        r->logSize = size < 0 ? 0 : size;
    aMutex_Unlock(r->logLock);
    return e;
}

aErr aLink_PacketDebug_Enable(uint32_t id)
{
    RecordPtr r = lookupRecord(id);
    if (!r)
        return aErrParam;
    if (r->logLock == nullptr)
        return aErrResource;
    aErr e = aErrNone;
    aMutex_Lock(r->logLock);
    if (r->logSize <= 0)
        r->logSize = kDefaultLogSize;
    if (r->log == nullptr)
        r->log = aPacketLog_Create((uint32_t)r->logSize);
    if (r->log == nullptr)
        e = aErrResource;
    else
        r->log->enabled = 1;
    aMutex_Unlock(r->logLock);
    return e;
}

/* Runs `op` on the link's packet log under its lock: aErrParam for an
 * unknown link, aErrNotReady while no log exists. */
template <typename Op>
aErr withPacketLog(uint32_t id, Op op)
{
    RecordPtr r = lookupRecord(id);
    if (!r)
        return aErrParam;
    aErr e = aErrNotReady;
    aMutex_Lock(r->logLock);
    if (r->log != nullptr)
        e = op(r->log);
    aMutex_Unlock(r->logLock);
    return e;
}

aErr aLink_PacketDebug_Disable(uint32_t id)
{
    return withPacketLog(id, [](aPacketLogRecord* log) {
        log->enabled = 0;
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Read(uint32_t id, uint32_t* tag, uint32_t* length, uint8_t* data)
{
    return withPacketLog(id, [&](aPacketLogRecord* log) {
        return aPacketLog_Get(log, tag, length, data);
    });
}

aErr aLink_PacketDebug_Write(uint32_t id, uint8_t tag, uint32_t length, const void* data)
{
    return withPacketLog(id, [&](aPacketLogRecord* log) {
        return aPacketLog_Put(log, tag, length, data);
    });
}

/* At exit, before the messaging library shuts down: client links and served
 * USB links still open are torn down, so no link thread is left using a
 * socket the library is about to close. */
void aLink_ReleaseMessagingLinks()
{
    std::list<EntryPtr> gone;
    {
        std::lock_guard<std::mutex> g(tableLock());
        for (auto it = table().begin(); it != table().end();) {
            if ((*it)->transport == kTransportClient || (*it)->server != nullptr) {
                gone.push_back(*it);
                it = table().erase(it);
            } else {
                ++it;
            }
        }
    }
    /* client links first: they hold uses of the served links */
    gone.sort([](const EntryPtr& a, const EntryPtr& b) {
        return a->transport == kTransportClient && b->transport != kTransportClient;
    });
    for (auto& e : gone) {
        detachUsers(e);
        e->serverLinkID = 0;  /* its entry is in this list too */
        teardown(e);
    }
}

/* ---- the input processing without threads (aLinkInput.h) ---- */

uint32_t aLinkInput_Create(bool syncing)
{
    std::lock_guard<std::recursive_mutex> c(creationLock());
    EntryPtr e = create2(0xFFFFFFFF, 0, 0, kTransportOld);
    if (!e)
        return 0;
    aLinkRecord* r = e->record.get();
    sInit(r, nullptr);
    changeUseCount(e->id, 1);
    if (r->incoming.load() == 0 || r->outgoing.load() == 0 || r->assembly == nullptr ||
        r->logLock == nullptr || r->filterLock == nullptr) {
        uint32_t id = e->id;
        aLink_Destroy(&id);
        return 0;
    }
    /* What sStart and the input thread do before the first read. */
    openGate(r);
    r->sync.state = kSyncStateIdle;
    r->state = kLinkStatusRunning;
    if (syncing)
        syncRequest(r);
    return e->id;
}

/* What the output thread would write: everything queued, in order. */
static void takeWritten(aLinkRecord* r, aLinkInputWrittenProc written, void* ref)
{
    bool taken = false;
    while (r->pending.load() > 0) {
        aPacket* p = aPacketFifo_Get(r->outgoing.load());
        if (p == nullptr)
            break;
        r->pending.fetch_sub(1);
        taken = true;
        if (written != nullptr)
            written(p, ref);
        aPacket_Destroy(&p);
    }
    if (taken)
        notifyWritten(r);
}

aErr aLinkInput_Feed(uint32_t id, const int16_t* reads, size_t count,
                     aLinkInputWrittenProc written, void* ref)
{
    RecordPtr rec = lookupRecord(id);
    if (!rec || rec->dead.load() || rec->running.load() || (reads == nullptr && count > 0))
        return aErrParam;
    aLinkRecord* r = rec.get();
    takeWritten(r, written, ref);
    for (size_t i = 0; i < count; i++) {
        if (reads[i] == aLINKINPUT_IDLE)
            inputIdle(r);
        else if (reads[i] >= 0 && reads[i] <= 0xFF)
            inputByte(r, (uint8_t)reads[i]);
        else
            return aErrParam;
        takeWritten(r, written, ref);
    }
    return aErrNone;
}
