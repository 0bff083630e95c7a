#include "aServer.h"

#include "aBeacon.h"
#include "aBeaconInterface.h"
#include "aDebug.h"
#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkReplies.h"
#include "aLinkStreams.h"
#include "aPacket.h"
#include "aServerFrames.h"
#include "aStream_Client.h"
#include "aTime.h"
#include "aUEI.h"

#include <czmq.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBatchSize = 4096;
constexpr uint32_t kBatchFlushMS = 50;
constexpr size_t kMaxReadyBatches = 256;  /* ~1 MB waiting for the broker at most */
/* How long the server waits for a device's answer.  A client link waits
 * kClientReplyMS for a reply (for each chunk of a byte array, counted from
 * the chunk before), counted from when it sent the request.  The server
 * gives up kReplyMarginMS before that, counted from when the request came
 * in (a request that waited behind other clients' requests has less time
 * left), and drops whatever comes for the request later; a later request
 * that such a late answer would match waits until it has come (or could no
 * longer come).  A reply sent on after its client gave up would be taken as
 * the answer to the client's next request.
 * The margin is the time a reply may need on its way from the client to the
 * server and back to the client's waiting thread: well under a millisecond
 * on an idle host, tens of ms when the host is very busy.  The cost is that
 * an answer the device gives between 900 and 1000 ms after the request is a
 * time-out through the server, where a direct link would still take it. */
constexpr uint32_t kClientReplyMS = 1000;
constexpr uint32_t kReplyMarginMS = 100;
/* A client gives a store slot longer to open (command 4, operations 3 and
 * 4), and the answer to a byte-array write of more than 1000 bytes. */
constexpr uint32_t kClientSlotOpenMS = 3000;
constexpr uint8_t kStoreCommand = 4;
constexpr uint8_t kSlotOpenRead = 3;
constexpr uint8_t kSlotOpenWrite = 4;
constexpr uint32_t kClientLargeWriteMS = 4000;
constexpr size_t kLargeWriteBytes = 1000;
constexpr size_t kChunkFrameOverhead = 6; /* address, length, command, option, index, sequence */
constexpr int kPollMS = 1000;
constexpr int kFlushSignal = 5;
constexpr int kInternalHWM = 100000;
constexpr int kLossCheckMS = 50;  /* the device link's losses are looked for this often */

#if defined(TESSAL_SIM_USB)
/* Test seams (aServer.h). */
std::atomic<uint32_t> gGreetingAnswerDelayMS{0};
std::atomic<int (*)(zsock_t*, void*)> gBindHook{nullptr};
std::atomic<void*> gBindHookRef{nullptr};

/* A greeting's answer held back by the test seam (broker only). */
struct LateAnswer {
    zframe_t* identity;
    zframe_t* frame;
    uint32_t due;
};
#endif

/* Frames to clients that their queue in the frontend could not take yet
 * (broker only; see sendToClient). */
struct Waiting {
    zframe_t* frame;
    bool batch; /* a stream batch (samples), not part of an answer */
};
struct Outbox {
    zframe_t* identity = nullptr;
    std::deque<Waiting> frames;
    size_t batches = 0; /* stream batches among the frames */
    uint32_t since = 0; /* when the client last took a frame (or the first waited) */
};
/* A client cut off: it took nothing for too long. */
struct CutClient {
    zframe_t* identity = nullptr;
    bool forgotten = false; /* dropped from the client lists (after the call that cut it) */
    bool told = false;     /* "lost" is in its queue */
    bool inChunks = false; /* the last answer frame dropped had more chunks to follow */
    uint32_t since = 0;    /* when it was cut or told, or a frame for it was last dropped */
};

/* Messages from the sync task to the broker: [tag][client identity][reply frames...]. */
constexpr char kTagReplies = 'R';
constexpr char kTagDropped = 'D';
constexpr char kTagLost = 'L';  /* the device link is lost: the client must know */

/* The broker's output: its sockets. */
class SocketOutput : public aServerClients::Output {
public:
    explicit SocketOutput(aServerRecord* server) : m_server(server) {}
    void toDevice(zframe_t* identity, zmsg_t** packets) override;
    bool toClient(zframe_t* identity, zframe_t* frame) override;
    bool toStreamClient(zframe_t* identity, zframe_t* batch) override;
    bool deviceLost() override;
    uint8_t moduleAddress() override;
    void streamsChanged(zframe_t* identity, const std::vector<uint32_t>& keys, bool any) override;
    bool streamHeldByOtherUser(zframe_t* identity, uint32_t key) override;
    void serverRequest(const aPacket* p) override;
#if defined(TESSAL_SIM_USB)
    void answerGreeting(zframe_t* identity, zframe_t* frame) override;
#endif

private:
    aServerRecord* m_server;
};

}  // namespace

struct aServerRecord {
    uint32_t linkID = 0;
    uint32_t serialNumber = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    uint8_t localOnly = 1;
    uint32_t networkInterface = 0;

    /* broker state */
    uint32_t beaconTime = 0;
    bool beaconBusy = false;
    zactor_t* broker = nullptr;
    zactor_t* sync = nullptr;
    zactor_t* beacon = nullptr;
    bool beaconConfigured = false;
    uint32_t beaconHost = 0;
    uint16_t frontendPort = 0;
    zsock_t* frontend = nullptr;
    zsock_t* syncBound = nullptr;     /* broker side of the request pair */
    zsock_t* syncConnect = nullptr;   /* sync task side */
    zsock_t* streamBound = nullptr;   /* broker side of the stream pair */
    zsock_t* streamConnect = nullptr; /* link input thread side */
    SocketOutput output{this};
    aServerClients* clients = nullptr; /* what clients send (broker only) */
    std::vector<Outbox> outboxes;      /* broker only */
    std::vector<CutClient> cut;        /* broker only */
    uint32_t lossesSeen = 0;           /* the device link's loss count (broker only) */
#if defined(TESSAL_SIM_USB)
    std::deque<LateAnswer> lateAnswers; /* broker only */
#endif

    /* stream batching: filled on the link's input thread, sent by the broker */
    std::mutex batchLock;
    std::vector<uint8_t> batch;                 /* under batchLock */
    std::deque<std::vector<uint8_t>> ready;     /* under batchLock */
    std::atomic<bool> batchOpen{false};
    std::atomic<uint32_t> batchSince{0};
    std::atomic<uint32_t> batchesDropped{0};
    bool filterInstalled = false;
    std::atomic<bool> stopping{false}; /* the sync task stops waiting for a reply */
};

namespace {

/* ---- helpers ---- */

zframe_t* frameFromPacket(const aPacket* p)
{
    return zframe_new(&p->address, (size_t)p->length + 2);
}

bool isHeartbeat(const aPacket* p)
{
    return p->length == 2 && p->data[0] == 0;
}

bool packetFromFrame(zframe_t* frame, aPacket* out)
{
    return aServer_PacketFromFrame(zframe_data(frame), zframe_size(frame), out);
}

/* ---- frames to clients (broker) ----
 * A client's queue in the frontend holds only so many frames, and a byte
 * array's answer is thousands of them: on a busy host the messaging
 * library's own thread can fall behind the broker.  What the queue cannot
 * take waits in the client's outbox, in order (everything later for that
 * client joins it), and goes as the client takes what it has; the other
 * clients' frames go on meanwhile.  Nothing of an answer is dropped
 * silently: a client that takes nothing for kClientStallMS, or lets
 * kMaxWaitingFrames pile up, is cut off.  What waits for it is dropped, it is
 * forgotten (greeting, stream entry, unfinished write) and told "lost" as
 * soon as its queue takes that (its stream ends and its link makes a new
 * one: its call fails), and no frame of the answer it was being sent goes to
 * it any more, so no later chunk can follow a gap.  Stream batches are
 * samples, not answers: one that finds kMaxWaitingBatches of them waiting
 * for its client is dropped for that client. */

constexpr uint32_t kClientStallMS = 5000;
constexpr size_t kMaxWaitingFrames = 65536; /* some 24 answers of 64 KiB */
constexpr size_t kMaxWaitingBatches = 256;  /* 1 MB of samples */
constexpr size_t kMaxCutClients = 64; /* beyond it, the oldest that was told is forgotten */
/* A cut client that was told, and that nothing came for this long, is
 * forgotten: no answer it was sent can still be on its way. */
constexpr uint32_t kCutQuietMS = 2000;
constexpr int kOutboxPollMS = 1;
constexpr int kCutPollMS = 50; /* a client that takes nothing may take nothing for long */

enum class Send { Sent, Full, Gone };
enum class FrameKind { Answer, Batch, Probe };

Send trySend(aServerRecord* s, zframe_t* identity, zframe_t* frame)
{
    if (zframe_send(&identity, s->frontend, ZFRAME_REUSE | ZFRAME_MORE | ZFRAME_DONTWAIT) != 0)
        return errno == EHOSTUNREACH ? Send::Gone : Send::Full;
    /* the queue took the identity: it takes the frame (unless the
     * connection is gone right now) */
    if (zframe_send(&frame, s->frontend, ZFRAME_REUSE | ZFRAME_DONTWAIT) != 0)
        return Send::Gone;
    return Send::Sent;
}

/* After this frame of an answer, whether more chunks of it are to come:
 * `before` unless the frame is a packet. */
bool chunksFollow(zframe_t* frame, bool before)
{
    aPacket p;
    if (aClient_ControlKind(zframe_data(frame), zframe_size(frame)) != 0 ||
        !aServer_PacketFromFrame(zframe_data(frame), zframe_size(frame), &p))
        return before;
    return aReply_IsContinuedChunk(&p);
}

template <typename T>
T* findClient(std::vector<T>& list, zframe_t* identity)
{
    for (T& x : list)
        if (zframe_eq(x.identity, identity))
            return &x;
    return nullptr;
}

void forgetCut(aServerRecord* s, size_t i)
{
    zframe_destroy(&s->cut[i].identity);
    s->cut.erase(s->cut.begin() + (long)i);
}

/* Cuts a client off; `inChunks`: the answer frames dropped for it end
 * with a chunk that more chunks follow.  It is forgotten by the client
 * lists on the broker's next pass (a send may come from a walk of them). */
void cutOff(aServerRecord* s, zframe_t* identity, bool inChunks)
{
    aDebug_Printf(aDEBUG_SERVER_BEACON, "client takes nothing: cut off\n");
    /* Room is made by forgetting the oldest that was told: it reads "lost"
     * before anything sent to it later.  One not told yet is kept, however
     * many there are (each is a connection still open), so that no later
     * chunk of an answer it missed part of can reach it. */
    if (s->cut.size() >= kMaxCutClients)
        for (size_t i = 0; i < s->cut.size(); i++)
            if (s->cut[i].told) {
                forgetCut(s, i);
                break;
            }
    CutClient c;
    c.identity = zframe_dup(identity);
    c.inChunks = inChunks;
    c.since = aTime_GetMSTicks();
    try {
        if (c.identity != nullptr)
            s->cut.push_back(c);
    } catch (...) {
        zframe_destroy(&c.identity);
    }
}

/* Drops outbox i; true when its answer frames end with a chunk that more
 * chunks follow. */
bool dropOutbox(aServerRecord* s, size_t i)
{
    Outbox& o = s->outboxes[i];
    bool inChunks = false;
    for (Waiting& w : o.frames) {
        if (!w.batch)
            inChunks = chunksFollow(w.frame, inChunks);
        zframe_destroy(&w.frame);
    }
    zframe_destroy(&o.identity);
    s->outboxes.erase(s->outboxes.begin() + (long)i);
    return inChunks;
}

/* Cuts off the client of outbox i. */
void cutOutbox(aServerRecord* s, size_t i)
{
    zframe_t* identity = zframe_dup(s->outboxes[i].identity);
    const bool inChunks = dropOutbox(s, i);
    if (identity != nullptr)
        cutOff(s, identity, inChunks);
    zframe_destroy(&identity);
}

/* A frame for a cut client: dropped, until the answer it was being sent is
 * over once it was told; true when it was dropped. */
bool dropForCut(aServerRecord* s, zframe_t* identity, zframe_t* frame, FrameKind kind)
{
    CutClient* c = findClient(s->cut, identity);
    if (c == nullptr)
        return false;
    if (kind != FrameKind::Answer)
        return true;
    if (c->told && !c->inChunks) {
        forgetCut(s, (size_t)(c - s->cut.data()));
        return false;
    }
    c->inChunks = chunksFollow(frame, c->inChunks);
    c->since = aTime_GetMSTicks();
    return true;
}

/* Sends [identity][frame] to one client, or keeps it in the client's
 * outbox; false when the client is gone. */
bool sendToClient(aServerRecord* s, zframe_t* identity, zframe_t* frame,
                  FrameKind kind = FrameKind::Answer)
{
    if (dropForCut(s, identity, frame, kind))
        return true;
    Outbox* o = findClient(s->outboxes, identity);
    if (o == nullptr) {
        const Send r = trySend(s, identity, frame);
        if (r != Send::Full)
            return r == Send::Sent;
        if (kind == FrameKind::Probe)
            return true; /* its queue is full: it is there */
    } else if (kind == FrameKind::Probe) {
        return true;
    } else if (kind == FrameKind::Batch &&
               (o->batches >= kMaxWaitingBatches || o->frames.size() >= kMaxWaitingFrames)) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "stream batch dropped: client behind\n");
        return true;
    }
    Waiting w{zframe_dup(frame), kind == FrameKind::Batch};
    try {
        if (w.frame == nullptr)
            throw std::bad_alloc();
        if (o == nullptr) {
            s->outboxes.emplace_back();
            o = &s->outboxes.back();
            o->identity = zframe_dup(identity);
            o->since = aTime_GetMSTicks();
            if (o->identity == nullptr)
                throw std::bad_alloc();
        }
        if (o->frames.size() >= kMaxWaitingFrames)
            throw std::length_error("outbox");
        o->frames.push_back(w);
        if (w.batch)
            o->batches++;
        return true;
    } catch (...) {
        /* it cannot be kept: the client cannot be sent the rest either */
        zframe_destroy(&w.frame);
        if (kind == FrameKind::Batch) {
            if (o != nullptr && o->frames.empty())
                dropOutbox(s, (size_t)(o - s->outboxes.data()));
            return true;
        }
        if (o != nullptr)
            cutOutbox(s, (size_t)(o - s->outboxes.data()));
        else
            cutOff(s, identity, kind == FrameKind::Answer && chunksFollow(frame, false));
        return true;
    }
}

/* Sends what the outboxes hold as far as the clients' queues take it; cuts
 * off the clients that took nothing for too long; tells the cut "lost". */
void flushOutboxes(aServerRecord* s)
{
    const uint32_t now = aTime_GetMSTicks();
    for (size_t i = 0; i < s->outboxes.size();) {
        Outbox& o = s->outboxes[i];
        Send r = Send::Sent;
        while (!o.frames.empty() && (r = trySend(s, o.identity, o.frames.front().frame)) == Send::Sent) {
            if (o.frames.front().batch)
                o.batches--;
            zframe_destroy(&o.frames.front().frame);
            o.frames.pop_front();
            o.since = now;
        }
        if (r == Send::Gone) {
            zframe_t* identity = zframe_dup(o.identity);
            dropOutbox(s, i);
            if (identity != nullptr)
                s->clients->drop(identity);
            zframe_destroy(&identity);
        } else if (o.frames.empty()) {
            dropOutbox(s, i);
        } else if (aTime_Reached(now, o.since + kClientStallMS)) {
            cutOutbox(s, i);
        } else {
            i++;
        }
    }
    const uint8_t lost[3] = {aCLIENT_CONTROL, aCLIENT_CONTROL, aCLIENT_LOST};
    for (size_t i = 0; i < s->cut.size();) {
        CutClient& c = s->cut[i];
        if (!c.forgotten) {
            c.forgotten = true;
            s->clients->drop(c.identity);
        }
        if (!c.told) {
            zframe_t* f = zframe_new(lost, sizeof lost);
            const Send r = f != nullptr ? trySend(s, c.identity, f) : Send::Full;
            zframe_destroy(&f);
            if (r == Send::Gone) {
                forgetCut(s, i);
                continue;
            }
            if (r == Send::Sent) {
                c.told = true;
                c.since = now;
            }
        } else if (aTime_Reached(now, c.since + kCutQuietMS)) {
            forgetCut(s, i);
            continue;
        }
        i++;
    }
}

/* How soon the broker must look at the outboxes again (-1: no need). */
int outboxesDueMS(const aServerRecord* s)
{
    if (!s->outboxes.empty())
        return kOutboxPollMS;
    for (const CutClient& c : s->cut)
        if (!c.forgotten)
            return 0;
    for (const CutClient& c : s->cut)
        if (!c.told)
            return kCutPollMS;
    return -1;
}

void freeOutboxes(aServerRecord* s)
{
    while (!s->outboxes.empty())
        dropOutbox(s, s->outboxes.size() - 1);
    while (!s->cut.empty())
        forgetCut(s, s->cut.size() - 1);
}

/* ---- stream batches ---- */

/* Input thread: wakes the broker (a one-byte frame on the stream pair). */
void wakeBroker(aServerRecord* s)
{
    uint8_t w = 'W';
    zframe_t* f = zframe_new(&w, 1);
    if (f != nullptr && zframe_send(&f, s->streamConnect, ZFRAME_DONTWAIT) != 0)
        zframe_destroy(&f);
}

/* batchLock held: the current batch joins the ready queue. */
void closeBatchLocked(aServerRecord* s)
{
    if (s->batch.empty())
        return;
    if (s->ready.size() >= kMaxReadyBatches) {
        s->ready.pop_front();
        s->batchesDropped.fetch_add(1);
        aDebug_Printf(aDEBUG_SERVER_BEACON, "stream batch dropped: broker behind\n");
    }
    s->ready.push_back(std::move(s->batch));
    s->batch.clear();
    s->batchOpen = false;
}

/* The server's packet filter on the device link, in a slot of its own
 * beside the user packet filter (input thread). */
uint8_t userPacketFilter(const aPacket* p, void* ref)
{
    aServerRecord* s = (aServerRecord*)ref;
    bool wake = false;
    uint8_t taken = 0;
    try {
        std::lock_guard<std::mutex> g(s->batchLock);
        if (aUEI_isStreamPacket(p)) {
            uint32_t size = (uint32_t)p->length + 2;
            if (s->batch.size() + size > kBatchSize) {
                closeBatchLocked(s);
                wake = true;
            }
            if (s->batch.empty()) {
                s->batchSince = aTime_GetMSTicks();
                s->batchOpen = true;
                wake = true;
            }
            s->batch.insert(s->batch.end(), &p->address, &p->address + size);
            taken = 1;
        } else if (isHeartbeat(p) && !s->batch.empty()) {
            closeBatchLocked(s);
            wake = true;
        }
    } catch (...) {
        /* out of memory: the sample is lost, the link goes on */
        taken = 1;
    }
    if (wake)
        wakeBroker(s);
    return taken;
}

/* Broker: sends the ready batches (and the current one when it is due). */
void flushBatches(aServerRecord* s, bool all)
{
    std::deque<std::vector<uint8_t>> out;
    {
        std::lock_guard<std::mutex> g(s->batchLock);
        if (!s->batch.empty() &&
            (all || aTime_Reached(aTime_GetMSTicks(), s->batchSince.load() + kBatchFlushMS)))
            closeBatchLocked(s);
        out.swap(s->ready);
    }
    for (auto& b : out) {
        zframe_t* frame = zframe_new(b.data(), b.size());
        if (frame == nullptr)
            continue;
        s->clients->sendToStreamClients(frame);
        zframe_destroy(&frame);
    }
}

/* ---- clients and the device link's losses (broker) ---- */

bool deviceLinkLost(aServerRecord* s)
{
    return aLink_GetStatus(s->linkID) == kLinkStatusIOError;
}

/* When the device link lost its connection since the last look, every client
 * is told (its client stream ends and its link makes a new one, which this
 * server takes once the device link is up again) and forgotten. */
void checkDeviceLoss(aServerRecord* s)
{
    uint32_t losses = 0;
    if (aLink_GetLossCount(s->linkID, &losses) != aErrNone || losses == s->lossesSeen)
        return;
    s->lossesSeen = losses;
    s->clients->tellLost();
}

/* Hands a request (one packet or a collected write) to the sync task as
 * [identity][arrival tick][packet frames...]: its client's time runs from
 * now, however long it waits for its turn. */
void forwardRequest(aServerRecord* s, zframe_t* identity, zmsg_t** packets)
{
    zmsg_t* msg = *packets;
    *packets = nullptr;
    const uint32_t arrived = aTime_GetMSTicks();
    zframe_t* stamp = zframe_new(&arrived, sizeof arrived);
    zframe_t* id = zframe_dup(identity);
    if (msg == nullptr || stamp == nullptr || id == nullptr || zmsg_prepend(msg, &stamp) != 0 ||
        zmsg_prepend(msg, &id) != 0 || zmsg_send(&msg, s->syncBound) != 0) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "Failed to send packet out!\n");
        zframe_destroy(&stamp);
        zframe_destroy(&id);
        zmsg_destroy(&msg);
    }
}

void SocketOutput::toDevice(zframe_t* identity, zmsg_t** packets)
{
    forwardRequest(m_server, identity, packets);
}

bool SocketOutput::toClient(zframe_t* identity, zframe_t* frame)
{
    /* an empty frame only finds out whether the client is still there */
    return sendToClient(m_server, identity, frame,
                        zframe_size(frame) == 0 ? FrameKind::Probe : FrameKind::Answer);
}

bool SocketOutput::toStreamClient(zframe_t* identity, zframe_t* batch)
{
    return sendToClient(m_server, identity, batch, FrameKind::Batch);
}

bool SocketOutput::deviceLost()
{
    checkDeviceLoss(m_server);
    return deviceLinkLost(m_server);
}

/* A client's identity as the device link's stream users name it. */
std::string clientTag(zframe_t* identity)
{
    return std::string((const char*)zframe_data(identity), zframe_size(identity));
}

void SocketOutput::streamsChanged(zframe_t* identity, const std::vector<uint32_t>& keys, bool any)
{
    try {
        aLinkStreams_Set(m_server->linkID, m_server, clientTag(identity), keys, any);
    } catch (...) {
        /* no memory for its name: the link goes on without it */
    }
}

bool SocketOutput::streamHeldByOtherUser(zframe_t* identity, uint32_t key)
{
    try {
        return aLinkStreams_HeldByOther(m_server->linkID, m_server, clientTag(identity), key);
    } catch (...) {
        return true; /* cannot tell: the stream stays on */
    }
}

/* The server's own requests go as a client's would, in the order they
 * came, from an identity that no client connection has (the messaging
 * library's own start with a zero byte and are 5 bytes long; a peer's
 * chosen one never starts with a zero byte): the answer finds no client and
 * is dropped. */
void SocketOutput::serverRequest(const aPacket* p)
{
    static const uint8_t kServerIdentity[1] = {0};
    zframe_t* identity = zframe_new(kServerIdentity, sizeof kServerIdentity);
    zmsg_t* packets = zmsg_new();
    zframe_t* frame = frameFromPacket(p);
    if (identity != nullptr && packets != nullptr && frame != nullptr && zmsg_append(packets, &frame) == 0)
        forwardRequest(m_server, identity, &packets);
    zframe_destroy(&frame);
    zmsg_destroy(&packets);
    zframe_destroy(&identity);
}

/* The address the device link's sync answers came from on its current
 * connection: what the device itself said, never an older answer. */
uint8_t SocketOutput::moduleAddress()
{
    uint8_t address = 0;
    aLink_GetKnownModuleAddress(m_server->linkID, &address);
    return address;
}

#if defined(TESSAL_SIM_USB)
void SocketOutput::answerGreeting(zframe_t* identity, zframe_t* frame)
{
    const uint32_t delay = gGreetingAnswerDelayMS.load();
    if (delay == 0) {
        sendToClient(m_server, identity, frame);
        return;
    }
    LateAnswer late{zframe_dup(identity), zframe_dup(frame), aTime_GetMSTicks() + delay};
    try {
        if (late.identity != nullptr && late.frame != nullptr) {
            m_server->lateAnswers.push_back(late);
            return;
        }
    } catch (...) {
    }
    zframe_destroy(&late.identity);
    zframe_destroy(&late.frame);
}

/* Sends the held-back greeting answers that are due; at the broker's end,
 * drops them all. */
void sendLateAnswers(aServerRecord* s, bool dropAll)
{
    const uint32_t now = aTime_GetMSTicks();
    while (!s->lateAnswers.empty() && (dropAll || aTime_Reached(now, s->lateAnswers.front().due))) {
        LateAnswer late = s->lateAnswers.front();
        s->lateAnswers.pop_front();
        if (!dropAll)
            sendToClient(s, late.identity, late.frame);
        zframe_destroy(&late.identity);
        zframe_destroy(&late.frame);
    }
}
#endif

/* One client message [identity][content] from the frontend. */
void clientPacketToDevice(aServerRecord* s)
{
    zmsg_t* msg = zmsg_recv(s->frontend);
    if (msg == nullptr)
        return;
    if (zmsg_size(msg) == 2) {
        zframe_t* identity = zmsg_first(msg);
        s->clients->handle(identity, zmsg_next(msg));
    }
    zmsg_destroy(&msg);
}

/* Replies (or a drop notice) from the sync task. */
void handleServerCommand(aServerRecord* s)
{
    zmsg_t* msg = zmsg_recv(s->syncBound);
    if (msg == nullptr)
        return;
    zframe_t* tag = zmsg_pop(msg);
    zframe_t* identity = zmsg_pop(msg);
    if (tag == nullptr || identity == nullptr || zframe_size(tag) != 1) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "no id to pop\n");
    } else if (zframe_data(tag)[0] == kTagDropped) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "dropping id\n");
    } else if (zframe_data(tag)[0] == kTagLost) {
        /* its request is not on the device link: its stream must end */
        s->clients->notice(identity, aCLIENT_LOST);
        s->clients->drop(identity);
    } else if (zframe_data(tag)[0] == kTagReplies) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "Num packets coming: %d\n", (int)zmsg_size(msg));
        for (zframe_t* f = zmsg_first(msg); f != nullptr; f = zmsg_next(msg)) {
            if (!sendToClient(s, identity, f)) {
                s->clients->drop(identity);
                break;
            }
        }
    } else {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "Unknown Server cmd: %d\n", zframe_data(tag)[0]);
    }
    zframe_destroy(&tag);
    zframe_destroy(&identity);
    zmsg_destroy(&msg);
}

/* ---- beacon (broker) ---- */

void beaconHandler(aServerRecord* s)
{
    char* sender = zstr_recv(s->beacon);
    zframe_t* content = sender != nullptr ? zframe_recv(s->beacon) : nullptr;
    uint8_t model = s->model.load();
    if (model == 0) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "Discovery not allowed (beacon), model not set.\n");
    } else if (content != nullptr &&
               aBeacon_IsDiscoveryRequest(zframe_data(content), zframe_size(content))) {
        if (s->localOnly && !aBeacon_SenderIsLocal(sender, s->beaconHost)) {
            /* Another host asked: not ours to answer, and it changes nothing
             * for this host's own discoveries. */
            aDebug_Printf(aDEBUG_SERVER_BEACON, "Heard outside beacon, ignoring because we are local\n");
        } else {
            s->beaconTime = aTime_GetMSTicks();
            if (!s->beaconBusy) {
                linkSpec spec = aBeacon_ServerSpec(s->serialNumber, model, s->beaconHost,
                                                   s->frontendPort, s->moduleAddress.load());
                zsock_send(s->beacon, "sbi", "PUBLISH", (const void*)&spec, sizeof spec,
                           (int)aBEACON_INTERVAL_MS);
                s->beaconBusy = true;
            }
        }
    }
    zframe_destroy(&content);
    zstr_free(&sender);
}

int brokerTimeout(aServerRecord* s)
{
    int32_t timeout = kPollMS;
    uint32_t now = aTime_GetMSTicks();
    if (s->batchOpen.load()) {
        int32_t left = (int32_t)(s->batchSince.load() + kBatchFlushMS - now);
        timeout = left < 0 ? 0 : (left < timeout ? left : timeout);
    }
    if (s->beaconBusy) {
        int32_t left = (int32_t)(s->beaconTime + aBEACON_PUBLISH_MS + 1 - now);
        timeout = left < 0 ? 0 : (left < timeout ? left : timeout);
    }
    if (s->clients->knownCount() > 0 && timeout > kLossCheckMS)
        timeout = kLossCheckMS;
    const int outboxDue = outboxesDueMS(s);
    if (outboxDue >= 0 && timeout > outboxDue)
        timeout = outboxDue;
#if defined(TESSAL_SIM_USB)
    if (!s->lateAnswers.empty()) {
        int32_t left = (int32_t)(s->lateAnswers.front().due - now);
        timeout = left < 0 ? 0 : (left < timeout ? left : timeout);
    }
#endif
    return (int)timeout;
}

void brokerTask(zsock_t* pipe, void* args)
{
    aServerRecord* s = (aServerRecord*)args;
    aDebug_Printf(aDEBUG_SERVER_BEACON, "broker create\n");
    zpoller_t* poller = zpoller_new(pipe, s->syncBound, s->frontend, s->streamBound, NULL);
    if (poller != nullptr && s->beaconConfigured)
        zpoller_add(poller, s->beacon);
    s->beaconTime = 0;
    s->beaconBusy = false;
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, brokerTimeout(s));
        if (which == s->frontend) {
            clientPacketToDevice(s);
        } else if (which == s->syncBound) {
            handleServerCommand(s);
        } else if (which == s->streamBound) {
            /* wake-ups only: drain them all, then send what is due */
            zframe_t* f;
            while ((f = zframe_recv(s->streamBound)) != nullptr)
                zframe_destroy(&f);
        } else if (which != nullptr && which == (void*)s->beacon) {
            beaconHandler(s);
        } else if (which == pipe) {
            zmsg_t* msg = zmsg_recv(pipe);
            bool flush = false;
            if (msg != nullptr && zmsg_signal(msg) == kFlushSignal)
                flush = true;
            zmsg_destroy(&msg);
            if (!flush) {
                aDebug_Printf(aDEBUG_SERVER_BEACON, "pre exit 1\n");
                break;
            }
            /* Requests carry their client: nothing waits in a list here. */
            aDebug_Printf(aDEBUG_SERVER_BEACON, "Flushing FIFO\n");
        } else if (zpoller_terminated(poller)) {
            aDebug_Printf(aDEBUG_SERVER_BEACON, "pre exit 2\n");
            break;
        }
        flushBatches(s, false);
        flushOutboxes(s);
        checkDeviceLoss(s);
#if defined(TESSAL_SIM_USB)
        sendLateAnswers(s, false);
#endif
        if (s->beaconBusy &&
            aTime_Reached(aTime_GetMSTicks(), s->beaconTime + aBEACON_PUBLISH_MS + 1)) {
            zstr_sendx(s->beacon, "SILENCE", NULL);
            s->beaconBusy = false;
            aDebug_Printf(aDEBUG_SERVER_BEACON, "Beacon silenced\n");
        }
    }
    zpoller_destroy(&poller);
    freeOutboxes(s);
#if defined(TESSAL_SIM_USB)
    sendLateAnswers(s, true);
#endif
    aDebug_Printf(aDEBUG_SERVER_BEACON, "broker task exit\n");
}

/* ---- sync task ---- */

/* While a request waits for an earlier one's answer, the device link and the
 * request pair are looked at this often. */
constexpr uint32_t kHeldLookMS = 10;

/* A client's request waiting for its turn. */
struct Request {
    zframe_t* identity = nullptr;
    zmsg_t* packets = nullptr; /* its packet frames */
    aPacket last;              /* its last packet: what is answered */
    aReplyMatch match;
    uint32_t clientMS = 0;
    uint32_t deadline = 0; /* the server gives up on it then */
    bool awaited = false;
    /* Every answer to the module-address query is the same, the device's
     * address: a late one answers a later query as well as its own, so
     * nothing of such a query is kept once the server gave up on it. */
    bool remember = true;
};

/* The sync task's own state: the requests waiting, in the order they came.
 * The requests out on the device link, the server's and those of the other
 * users of the link in this process, are the link's (aLinkReplies.h): a
 * request that an earlier one's answer could answer is held while that
 * answer may still come, and a late answer is dropped. */
struct SyncState {
    std::deque<Request> waiting;
};

uint8_t anyPacket(const aPacket*, void*)
{
    return 1;
}

void sendToBroker(zsock_t* sock, char tag, zframe_t** identity, zmsg_t** replies)
{
    zmsg_t* msg = *replies != nullptr ? *replies : zmsg_new();
    *replies = nullptr;
    if (msg == nullptr) {
        zframe_destroy(identity);
        return;
    }
    zmsg_prepend(msg, identity);
    zframe_t* t = zframe_new(&tag, 1);
    zmsg_prepend(msg, &t);
    if (zmsg_send(&msg, sock) != 0) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "Failed to SENDY-SEND!\n");
        zmsg_destroy(&msg);
    }
}

void dumpPacket(const aPacket* p)
{
    if (!aDebug_On(aDEBUG_SERVER_BEACON))
        return;
    aDebug_Printf(aDEBUG_SERVER_BEACON, "Address: %d, Size: %d Data: ", p->address, p->length);
    for (uint8_t i = 0; i < p->length; i++)
        aDebug_Printf(aDEBUG_SERVER_BEACON, "0x%X ", p->data[i]);
    aDebug_Printf(aDEBUG_SERVER_BEACON, "\n");
}

/* What the request's client waits for the first reply to it; `last` is the
 * last of its packet frames. */
uint32_t clientReplyMS(zmsg_t* packets, const aPacket* last)
{
    if (last->length == 4 && last->data[0] == kStoreCommand &&
        (last->data[1] == kSlotOpenRead || last->data[1] == kSlotOpenWrite))
        return kClientSlotOpenMS;
    if (zmsg_size(packets) > 1 && aServer_IsUEIPacket(last)) {
        size_t bytes = 0;
        for (zframe_t* f = zmsg_first(packets); f != nullptr; f = zmsg_next(packets))
            if (zframe_size(f) > kChunkFrameOverhead)
                bytes += zframe_size(f) - kChunkFrameOverhead;
        if (bytes > kLargeWriteBytes)
            return kClientLargeWriteMS;
    }
    return kClientReplyMS;
}

/* The next reply that `match` takes, awaited until `deadline` at most, in
 * steps of at most kPollMS so that a stop never waits long; null when none. */
aPacket* awaitReply(aServerRecord* s, aReplyMatch* match, uint32_t deadline)
{
    for (;;) {
        int32_t left = (int32_t)(deadline - aTime_GetMSTicks());
        if (left <= 0 || s->stopping.load())
            return nullptr;
        aPacket* r = aLink_AwaitFirst(s->linkID, aReply_Filter, match,
                                      (uint32_t)(left < kPollMS ? left : kPollMS));
        if (r != nullptr)
            return r;
    }
}

/* Sends one reply packet on to the client; false when it could not. */
bool forwardReply(aServerRecord* s, zframe_t* identity, const aPacket* r)
{
    zframe_t* f = frameFromPacket(r);
    zframe_t* id = zframe_dup(identity);
    zmsg_t* one = zmsg_new();
    if (f == nullptr || id == nullptr || one == nullptr || zmsg_append(one, &f) != 0) {
        zframe_destroy(&f);
        zframe_destroy(&id);
        zmsg_destroy(&one);
        return false;
    }
    sendToBroker(s->syncConnect, kTagReplies, &id, &one);
    return true;
}

void releaseRequest(Request* r)
{
    zframe_destroy(&r->identity);
    zmsg_destroy(&r->packets);
}

/* Tells the broker that the request gets no answer, and forgets it. */
void dropRequest(aServerRecord* s, Request* r, char tag)
{
    zmsg_t* none = nullptr;
    sendToBroker(s->syncConnect, tag, &r->identity, &none);
    releaseRequest(r);
}

/* A request message [identity][arrival tick][packet frames...] joins the
 * waiting requests (takes *msg). */
void takeRequest(SyncState* st, zmsg_t** msg)
{
    Request r;
    r.identity = zmsg_pop(*msg);
    zframe_t* stamp = zmsg_pop(*msg);
    r.packets = *msg;
    *msg = nullptr;
    uint32_t arrived = 0;
    const bool good = r.identity != nullptr && stamp != nullptr &&
                      zframe_size(stamp) == sizeof arrived && zmsg_size(r.packets) > 0 &&
                      packetFromFrame(zmsg_last(r.packets), &r.last);
    if (good)
        memcpy(&arrived, zframe_data(stamp), sizeof arrived);
    zframe_destroy(&stamp);
    if (!good) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "bad-packet\n");
        releaseRequest(&r);
        return;
    }
    r.match = aReply_MatchOf(&r.last);
    r.remember = !(r.last.address == aPACKET_ADDR_SYNC && r.last.length == 0);
    r.clientMS = clientReplyMS(r.packets, &r.last);
    /* its client's time runs from when it came, however long it waits */
    r.deadline = arrived + r.clientMS - kReplyMarginMS;
    r.awaited = r.last.address != aPACKET_ADDR_FORCEROUTE && !aReply_IsContinuedChunk(&r.last);
    try {
        st->waiting.push_back(r);
    } catch (...) {
        releaseRequest(&r);
    }
}

/* Every request the request pair holds now. */
void takeRequests(aServerRecord* s, SyncState* st)
{
    while ((zsock_events(s->syncConnect) & ZMQ_POLLIN) != 0) {
        zmsg_t* msg = zmsg_recv(s->syncConnect);
        if (msg == nullptr)
            return;
        takeRequest(st, &msg);
    }
}

/* Puts one packet of a client's request on the device link.  A stream off
 * goes only while no other user of the device link (another client, a Link
 * of this process that opened it directly) has a stream on that one of its
 * samples could belong to: looked at again here, in one step with the put,
 * since such a user may have turned one on after the broker let the off
 * through.  *held: it did not go, for that reason. */
aErr putRequestPacket(aServerRecord* s, zframe_t* identity, const aPacket* p, bool* held)
{
    *held = false;
    uint32_t key = 0;
    if (aClient_StreamRequest(&p->address, (size_t)p->length + 2, &key) >= 0)
        return aLink_PutPacket(s->linkID, p);
    aErr e = aErrNone;
    try {
        *held = !aLinkStreams_OffUnlessHeld(s->linkID, s, clientTag(identity), key,
                                            [&] { e = aLink_PutPacket(s->linkID, p); });
    } catch (...) {
        *held = true; /* cannot tell: the stream stays on */
    }
    return e;
}

/* Sends a request to the device and passes its answer on to its client;
 * `turn`: its turn on the device link (0 for a request not awaited). */
void runRequest(aServerRecord* s, Request* r, uint64_t turn)
{
    bool sent = true;
    bool lost = false;
    /* Packets the device link's full queue dropped while this request ran
     * may be chunks of its answer: a gap of 128 chunks would pass the
     * client's sequence check. */
    const uint32_t overruns = aLink_GetOverrunCount(s->linkID);
    aPacket p;
    for (zframe_t* f = zmsg_first(r->packets); f != nullptr; f = zmsg_next(r->packets)) {
        if (!packetFromFrame(f, &p)) {
            sent = false;
            break;
        }
        bool held = false;
        aErr e = putRequestPacket(s, r->identity, &p, &held);
        if (held) {
            /* answered as the device answers an off, which it never saw */
            if (turn != 0)
                aLinkReplies_Forget(s->linkID, turn);
            const aPacket answer = aServer_StreamOffAnswer(p.address);
            forwardReply(s, r->identity, &answer);
            releaseRequest(r);
            return;
        }
        if (e != aErrNone) {
            dumpPacket(&p);
            aDebug_Printf(aDEBUG_SERVER_BEACON, "Failed to PUT packet: err: %d\n", (int)e);
            sent = false;
            lost = e == aErrConnection || deviceLinkLost(s);
            break;
        }
    }
    if (!sent) {
        if (turn != 0)
            aLinkReplies_Forget(s->linkID, turn);
        dropRequest(s, r, lost ? kTagLost : kTagDropped);
        return;
    }
    if (!r->awaited) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "don't wait on this packet\n");
        releaseRequest(r);
        return;
    }
    /* Each reply goes on as it comes, so that the chunks of a byte array
     * reach the client as they would over a direct link; the client's time
     * for the next chunk runs from this one.  The device may answer within
     * kDeviceAnswerMS, or the longer time its client waits. */
    const uint32_t sentAt = aTime_GetMSTicks();
    const int32_t ownerMS = (int32_t)(r->deadline - sentAt);
    aLinkReplies_Sent(s->linkID, turn, ownerMS > 0 ? (uint32_t)ownerMS : 0,
                      kClientReplyMS - kReplyMarginMS,
                      r->clientMS > kDeviceAnswerMS ? r->clientMS : kDeviceAnswerMS);
    uint32_t deadline = r->deadline;
    int forwarded = 0;
    bool answered = false;
    bool gap = false;
    for (;;) {
        aPacket* reply = awaitReply(s, &r->match, deadline);
        if (reply == nullptr)
            break;
        if ((forwarded > 0 || aReply_IsContinuedChunk(reply)) &&
            aLink_GetOverrunCount(s->linkID) != overruns) {
            /* Chunks may be missing: the rest is not handed on, and the
             * client's wait for its next chunk ends in a time-out. */
            aPacket_Destroy(&reply);
            gap = true;
            break;
        }
        const bool more = aReply_IsContinuedChunk(reply);
        const bool ok = forwardReply(s, r->identity, reply);
        aPacket_Destroy(&reply);
        answered = !more;
        if (!ok)
            break;
        forwarded++;
        if (answered)
            break;
        deadline = aTime_GetMSTicks() + kClientReplyMS - kReplyMarginMS;
    }
    /* Unanswered: a later request that its late answer would match waits
     * until that answer came or could no longer come. */
    if (!answered)
        aLinkReplies_GiveUp(s->linkID, turn);
    if (forwarded == 0 || gap) {
        dumpPacket(&r->last);
        aDebug_Printf(aDEBUG_SERVER_BEACON, gap ? "Packets of the answer were dropped\n"
                                               : "Failed to AWAIT packet\n");
        dropRequest(s, r, deviceLinkLost(s) ? kTagLost : kTagDropped);
        return;
    }
    releaseRequest(r);
}

/* Sends the waiting requests in the order they came, as far as it can: a
 * request that the answer to a request out on the device link (awaited, or
 * unanswered and still to come) would match waits (and the later requests
 * of its client with it); a request whose client has given up (or will have
 * before an answer could reach it) never reaches the device. */
void serveRequests(aServerRecord* s, SyncState* st)
{
    while (!s->stopping.load()) {
        takeRequests(s, st);
        /* whatever else the device link holds now is late, or belongs to
         * no one, and is dropped; while the link has direct users, only
         * what is late (anything else may be theirs: a packet the device
         * sent on its own, which one of them is about to await) */
        aLinkReplies_Settle(s->linkID, aLink_HasDirectUsers(s->linkID));
        const uint32_t now = aTime_GetMSTicks();
        std::vector<zframe_t*> heldClients;
        bool found = false;
        uint64_t turn = 0;
        auto next = st->waiting.begin();
        for (auto it = st->waiting.begin(); it != st->waiting.end();) {
            if (it->awaited && aTime_Reached(now, it->deadline)) {
                dumpPacket(&it->last);
                aDebug_Printf(aDEBUG_SERVER_BEACON, "Request waited past its time\n");
                dropRequest(s, &*it, kTagDropped);
                it = st->waiting.erase(it);
                continue;
            }
            bool held = false;
            for (zframe_t* id : heldClients)
                held = held || zframe_eq(id, it->identity);
            if (!held && it->awaited)
                held = !aLinkReplies_TryHold(s->linkID, &it->match, it->remember, &turn);
            if (!held) {
                next = it;
                found = true;
                break;
            }
            heldClients.push_back(it->identity);
            ++it;
        }
        if (!found)
            return;
        Request r = *next;
        st->waiting.erase(next);
        runRequest(s, &r, turn);
    }
}

void syncTask(zsock_t* pipe, void* args)
{
    aServerRecord* s = (aServerRecord*)args;
    aDebug_Printf(aDEBUG_SERVER_BEACON, "sync task start\n");
    SyncState st;
    zpoller_t* poller = zpoller_new(pipe, s->syncConnect, NULL);
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        /* held requests: their earlier requests' answers are looked for */
        int wait = st.waiting.empty() ? kPollMS
                                      : (int)aLinkReplies_AwaitLate(s->linkID, kHeldLookMS);
        void* which = zpoller_wait(poller, wait);
        if (which == pipe || zpoller_terminated(poller))
            break;
        serveRequests(s, &st);
    }
    for (Request& r : st.waiting)
        releaseRequest(&r);
    zpoller_destroy(&poller);
    aDebug_Printf(aDEBUG_SERVER_BEACON, "sync task exit\n");
}

/* ---- start ---- */

bool makePair(aServerRecord* s, const char* name, zsock_t** bound, zsock_t** connecting)
{
    return aMessaging_MakePair(s, name, kInternalHWM, bound, connecting);
}

/* Chooses the interface to serve on (its dotted text in *text) and makes
 * the beacon.  A beacon that cannot be made leaves the server without
 * announcements, nothing more. */
void configureInterface(aServerRecord* s, std::string* text)
{
    const uint32_t localhost = htonl(INADDR_LOOPBACK);
    uint32_t found[50];
    uint32_t count = aDiscovery_GetIPv4Interfaces(found, 50);
    aDebug_Printf(aDEBUG_SERVER_BEACON, "_configureInterface found count: %d\n", (int)count);
    char dotted[aDISCOVERY_IPV4_TEXT_SIZE] = "127.0.0.1";
    if (!s->localOnly && count > 0) {
        if (s->networkInterface == 0 || s->networkInterface == localhost)
            s->networkInterface = found[0];
        aDiscovery_ConvertIPv4Interface(s->networkInterface, dotted, sizeof dotted);
    } else {
        s->networkInterface = localhost;
    }
    *text = dotted;
    bool loopback = s->networkInterface == localhost;
    aDebug_Printf(aDEBUG_SERVER_BEACON, "Setting interface for user: (s)%s - (i)%d\n", dotted,
                  (int)s->networkInterface);
    if (!zBeaconInterface_setAndLock(dotted)) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "beacon interface busy: no beacon\n");
        return;
    }
    s->beacon = aBeacon_New(loopback);
    std::string host;
    uint32_t hostAddress = s->beacon != nullptr ? aBeacon_Configure(s->beacon, aBEACON_PORT, &host) : 0;
    zBeaconInterface_unlock();
    aDebug_Printf(aDEBUG_SERVER_BEACON, "Beacon hostname(Server): %s - Port: %d\n", host.c_str(),
                  (int)aBEACON_PORT);
    if (hostAddress == 0)
        return;  /* the server still serves clients that know its port */
    s->beaconHost = loopback ? localhost : hostAddress;
    zsock_send(s->beacon, "sb", "SUBSCRIBE", aBEACON_DISCOVERY_TEXT, strlen(aBEACON_DISCOVERY_TEXT));
    s->beaconConfigured = true;
}

}  // namespace

aServerRecord* aServer_Create(uint32_t linkID, uint32_t serialNumber, uint32_t networkInterface,
                              uint8_t localOnly)
{
    if (linkID == 0 || aLink_GetStatus(linkID) == kLinkStatusNoStream) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "Could not find device Item\n");
        return nullptr;
    }
    aServerRecord* s = new (std::nothrow) aServerRecord;
    if (s == nullptr)
        return nullptr;
    s->linkID = linkID;
    s->serialNumber = serialNumber;
    s->localOnly = localOnly ? 1 : 0;
    s->networkInterface = networkInterface == 0 ? htonl(INADDR_LOOPBACK) : networkInterface;
    try {
        s->batch.reserve(kBatchSize);
    } catch (...) {
        delete s;
        return nullptr;
    }
    return s;
}

bool aServer_Start(aServerRecord* s)
{
    if (s == nullptr)
        return false;
    aDebug_Printf(aDEBUG_SERVER_BEACON, "_initServer:\n");
    aBeacon_PrepareMessaging();
    std::string dotted;
    configureInterface(s, &dotted);

    s->frontend = zsock_new(ZMQ_ROUTER);
    if (s->frontend == nullptr)
        return false;
    zsock_set_router_mandatory(s->frontend, 1);
    zsock_set_linger(s->frontend, 0);
    int port = -1;
#if defined(TESSAL_SIM_USB)
    if (int (*bind)(zsock_t*, void*) = gBindHook.load())
        port = bind(s->frontend, gBindHookRef.load());
    else
#endif
        port = zsock_bind(s->frontend, "tcp://%s:*", dotted.c_str());
    aDebug_Printf(aDEBUG_SERVER_BEACON, "_findPortAndBindSocket: %d - %s\n", port, dotted.c_str());
    if (port <= 0) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "Could not find open port\n");
        return false;
    }
    s->frontendPort = (uint16_t)port;
    s->clients = new (std::nothrow) aServerClients(&s->output, s->serialNumber);
    aLink_GetLossCount(s->linkID, &s->lossesSeen);
    if (s->clients == nullptr || !s->clients->ready() ||
        !makePair(s, "sync", &s->syncBound, &s->syncConnect) ||
        !makePair(s, "stream", &s->streamBound, &s->streamConnect))
        return false;
    zsock_set_rcvtimeo(s->streamBound, 0);
    s->broker = zactor_new(brokerTask, s);
    s->sync = zactor_new(syncTask, s);
    if (s->broker == nullptr || s->sync == nullptr)
        return false;
    if (aLink_InstallServerPacketFilter(s->linkID, userPacketFilter, s) != aErrNone)
        return false;
    s->filterInstalled = true;
    /* What the link holds from before is dropped, unless it has direct
     * users: theirs. */
    if (!aLink_HasDirectUsers(s->linkID))
        aLink_DrainPackets(s->linkID, anyPacket, nullptr);
    return true;
}

bool aServer_Destroy(aServerRecord* s)
{
    if (s == nullptr)
        return false;
    aDebug_Printf(aDEBUG_SERVER_BEACON, "PIPE! - Task\n");
    if (s->filterInstalled)
        aLink_InstallServerPacketFilter(s->linkID, nullptr, nullptr);
    s->stopping = true;
    zactor_destroy(&s->sync);
    zactor_destroy(&s->broker);
    /* its clients' streams no longer hold the device link's */
    aLinkStreams_DropOwner(s->linkID, s);
    aBeacon_Destroy(&s->beacon);
    zsock_destroy(&s->frontend);
    zsock_destroy(&s->syncBound);
    zsock_destroy(&s->syncConnect);
    zsock_destroy(&s->streamBound);
    zsock_destroy(&s->streamConnect);
    delete s->clients;
    s->clients = nullptr;
    aDebug_Printf(aDEBUG_SERVER_BEACON, "server task exit\n");
    delete s;
    return true;
}

uint16_t aServer_GetPort(const aServerRecord* s)
{
    return s != nullptr ? s->frontendPort : 0;
}

uint32_t aServer_GetInterface(const aServerRecord* s)
{
    return s != nullptr ? s->networkInterface : 0;
}

void aServer_SetDeviceInfo(aServerRecord* s, uint8_t moduleAddress, uint8_t model)
{
    if (s == nullptr)
        return;
    s->moduleAddress = moduleAddress;
    s->model = model;
}

#if defined(TESSAL_SIM_USB)
void aServer_SetGreetingAnswerDelay(uint32_t ms)
{
    gGreetingAnswerDelayMS = ms;
}

void aServer_SetFrontendBindHook(int (*bind)(zsock_t* frontend, void* ref), void* ref)
{
    gBindHookRef = ref;
    gBindHook = bind;
}
#endif
