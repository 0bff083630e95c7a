/*
 * The requests out on one link whose answers are awaited, or may still
 * come, and the turns of the requests that could be answered like them.
 * Internal to the library.
 *
 * A device answers a request within kDeviceAnswerMS of getting it, or
 * never; its answer says only what it answers (module, command, option,
 * index, ...), never which request.  So on one link, whoever shares it
 * (every user of a managed link shares its link record, and with it this
 * state: several Links and Modules, several threads, a link server's sync
 * task and the rest of its process), a request whose answer could be taken
 * for the answer to another request still out waits until that answer came
 * or could no longer come.  Only then is it sent:
 *  - a request is "out" from when it went onto the link until its answer
 *    came, or until its time is over (kDeviceAnswerMS after it went out, or
 *    the longer time its caller waits, and kAnswerWayMS for the answer's
 *    way; a client link of a local link server: the caller's time and
 *    kForwardedAnswerMS, since the server holds its own later requests
 *    itself).  One whose caller gave up (the
 *    caller's time is over) is "unanswered": its late answer is taken by
 *    the next request held by it, and dropped;
 *  - a request that never went out is forgotten at once;
 *  - a thread that sends a request gives up on its own earlier requests
 *    that the new one's answer could be taken for (it reads their answers
 *    no more): they are unanswered from then on;
 *  - the chunks of a byte-array answer each start the times again;
 *  - the answer to a request is handed only to a reader on the thread that
 *    sent it (a late one too: a later request held by it takes it only to
 *    drop it), so that no other reader with a wider filter, nor a drain,
 *    takes it;
 *  - a new connection of the link forgets every request of the old one (no
 *    answer to them comes over it).
 * Requests whose answers cannot be confused (another option, index,
 * command, store or slot, or another module) never wait for each other.
 */
#ifndef _aLinkReplies_H_
#define _aLinkReplies_H_

#include "aPacket.h"
#include "aPacketFifo.h"

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

/* A device answers a request within this time of getting it, or never. */
constexpr uint32_t kDeviceAnswerMS = 2000;
/* An answer that a device sent in time may reach the link's readers this
 * much later than the host can tell (the request's way to the device, the
 * answer's way back, a busy host's input thread). */
constexpr uint32_t kAnswerWayMS = 300;
/* Through a local link server: how long after its client gave up an answer
 * that the server passed on in time may still reach the client (through a
 * busy host's messaging). */
constexpr uint32_t kForwardedAnswerMS = 300;

/* What a packet from the device must be to answer a request: the
 * module-address query takes an empty packet from any address, an empty
 * request an empty packet from its address; a UEI request its reply option
 * (a get the plain option, a set option | 0xC0) and its entity index; a
 * store request its operation and store and slot (or handle); an I2C
 * request its bus index and device address; any other request its
 * command.  Up to four data bytes are compared under a mask.  A
 * stream sample answers nothing. */
struct aReplyMatch {
    uint8_t address;  /* 0: any address */
    bool empty;       /* an empty packet answers, and only one */
    uint8_t length;   /* data bytes compared (the reply has at least these) */
    uint8_t mask[4];
    uint8_t value[4];
};

aReplyMatch aReply_MatchOf(const aPacket* request);
/* The match of a reply whose first `length` data bytes (at most 4 count)
 * are `bytes`, from `address`. */
aReplyMatch aReply_MatchPrefix(uint8_t address, const uint8_t* bytes, uint8_t length);
/* The match of a UEI reply: its option as the reply carries it, and the
 * entity index. */
aReplyMatch aReply_MatchUEI(uint8_t address, uint8_t command, uint8_t replyOption, uint8_t index);
bool aReply_Matches(const aReplyMatch* m, const aPacket* reply);
/* aReply_Matches as a packet filter: `match` is the aReplyMatch. */
uint8_t aReply_Filter(const aPacket* reply, void* match);
/* True when one packet could answer both. */
bool aReply_Overlap(const aReplyMatch* a, const aReplyMatch* b);
/* A chunk of a UEI byte array after which more chunks follow. */
bool aReply_IsContinuedChunk(const aPacket* p);

/* ---- the requests out on one link (the link record holds one) ---- */
class aLinkReplies {
public:
    explicit aLinkReplies(const std::atomic<uint32_t>& connections) : m_connections(connections) {}
    aLinkReplies(const aLinkReplies&) = delete;
    aLinkReplies& operator=(const aLinkReplies&) = delete;

    /* The link's id (once the table has given it one) and whether it is a
     * client link of a local link server. */
    void bind(uint32_t linkID) { m_link = linkID; }
    void setForwarded(bool forwarded) { m_forwarded = forwarded; }

    /* Waits (at most holdMS) until a request answered by `m` can go out,
     * taking and dropping the late answers it waits for, and then drops
     * the queued packets `m` takes (answers to nobody).  *turn names the
     * request from then on: aLinkReplies_Sent or _Forget must follow.
     * aErrTimeout when the time was over first, aErrConnection when the
     * link stopped running meanwhile. */
    aErr hold(const aReplyMatch& m, bool remember, uint32_t holdMS, uint64_t* turn);
    /* As hold, without waiting: false when the request must wait. */
    bool tryHold(const aReplyMatch& m, bool remember, uint64_t* turn);
    void sent(uint64_t turn, uint32_t ownerMS, uint32_t chunkMS, uint32_t answerMS);
    void forget(uint64_t turn);
    void giveUp(uint64_t turn);
    void claim(const aReplyMatch& m, uint32_t ms);
    uint32_t awaitLate(uint32_t ms);
    void settle(bool lateOnly);

    /* A reader's filter: the caller's, on the packets it may take. */
    struct Reader {
        aLinkReplies* self;
        aPacketMatchProc proc;
        void* ref;
        std::thread::id me;
    };
    static uint8_t readerFilter(const aPacket* p, void* reader);

private:
    struct Entry {
        uint64_t id;
        aReplyMatch match;
        std::thread::id owner;
        bool sent;
        bool remember;
        uint32_t epoch;      /* the connection it went out on */
        uint32_t ownerUntil; /* its sender waits for its answer until then */
        uint32_t until;      /* its answer may come until then */
        uint32_t chunkMS;    /* its sender's wait for each further chunk */
    };
    struct Waiter {
        uint64_t seq;
        aReplyMatch match;
    };
    struct LateTake {
        aLinkReplies* self;
        const std::vector<uint64_t>* ids; /* null: any unanswered request */
    };

    void purgeLocked(uint32_t now);
    Entry* answeringLocked(const aPacket* p, uint32_t now);
    bool abandoned(const Entry& e, uint32_t now) const;
    void answeredLocked(Entry* e, const aPacket* p, bool late, uint32_t now);
    void removeLocked(uint64_t id);
    uint64_t registerLocked(const aReplyMatch& m, bool remember);
    void dropStale(const aReplyMatch& m);
    struct SettleTake {
        aLinkReplies* self;
        bool lateOnly;
    };
    static uint8_t lateFilter(const aPacket* p, void* late);
    static uint8_t settleFilter(const aPacket* p, void* settle);

    const std::atomic<uint32_t>& m_connections;
    uint32_t m_link = 0;
    std::atomic<bool> m_forwarded{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries; /* under m_lock; no two of them overlap */
    std::vector<Waiter> m_waiters; /* under m_lock, in the order they came */
    std::atomic<size_t> m_count{0}; /* entries, read without the lock */
    uint64_t m_nextID = 0;
    uint64_t m_nextSeq = 0;
};

/* ---- by link id (aLink.cpp) ---- */

/* How long a request waits for its turn at most. */
constexpr uint32_t kHoldMS = 10000;

/* Waits for the turn of `request` on the link (see aLinkReplies::hold).
 * `remember`: false for a request whose every answer is the same (the
 * module-address query): nothing is kept of it once its sender gave up. */
aErr aLinkReplies_Hold(uint32_t link, const aPacket* request, bool remember, uint64_t* turn);
bool aLinkReplies_TryHold(uint32_t link, const aReplyMatch* m, bool remember, uint64_t* turn);
/* The request went out now: its sender waits ownerMS for its answer, and
 * chunkMS for each further chunk; the device may answer it within
 * answerMS (0: kDeviceAnswerMS). */
void aLinkReplies_Sent(uint32_t link, uint64_t turn, uint32_t ownerMS, uint32_t chunkMS,
                       uint32_t answerMS);
/* The request never went out. */
void aLinkReplies_Forget(uint32_t link, uint64_t turn);
/* Waits (at most kHoldMS) until no request out on the link has an answer
 * `m` takes: their senders took their answers, the late answers of the
 * ones given up (this thread's own too) were taken and dropped, or their
 * time is over; then drops the queued packets `m` takes.  What a reader of
 * `m` awaits from then on cannot be the answer to an earlier request.
 * aErrTimeout when the time was over first, aErrConnection when the link
 * stopped running meanwhile. */
aErr aLinkReplies_AwaitOwed(uint32_t link, const aReplyMatch* m);
/* Its sender waits for its answer no more. */
void aLinkReplies_GiveUp(uint32_t link, uint64_t turn);
/* A reader on this thread waits `ms` from now for an answer `m` takes: a
 * request of this thread out with such an answer (unanswered too) is
 * awaited that long. */
void aLinkReplies_Claim(uint32_t link, const aReplyMatch* m, uint32_t ms);
/* Waits up to `ms` for the late answer of a request whose sender gave up,
 * and drops it; what is left of `ms`. */
uint32_t aLinkReplies_AwaitLate(uint32_t link, uint32_t ms);
/* Drops what the link holds that nobody waits for: late answers, and
 * (unless `lateOnly`) packets that answer nothing out.  `lateOnly` where
 * other readers of the link may still take such a packet (an unsolicited
 * one they are about to await). */
void aLinkReplies_Settle(uint32_t link, bool lateOnly);

/* The link's incoming packets as the link's requests' own roads take them:
 * every packet, whatever request it answers. */
aPacket* aLink_AwaitFirstUnguarded(uint32_t id, aPacketMatchProc proc, void* ref, uint32_t ms);
uint32_t aLink_DrainPacketsUnguarded(uint32_t id, aPacketMatchProc proc, void* ref);

#endif /* _aLinkReplies_H_ */
