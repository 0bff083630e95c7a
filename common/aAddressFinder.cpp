#include "aAddressFinder.h"

#include "aDebug.h"
#include "aPlatform.h"
#include "aStream_Client.h"
#include "aTime.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

/* A found address serves the streams that come within this long. */
constexpr uint64_t kAnswerKeptMS = 2000;
/* An address at which a request went unanswered is passed over this long
 * (unless the device answers there again meanwhile). */
constexpr uint64_t kStaleKeptMS = 10000;
/* How long a plain server waits for its device's answer to a request. */
constexpr uint64_t kServerHoldMS = 2000;
/* What a stream must have left after a server's hold for a query's answer. */
constexpr uint64_t kAnswerMarginMS = 200;
/* A module-address query left unanswered this long is sent again (a busy
 * host may take a while to answer it; one that a device left unanswered
 * holds a plain server for kServerHoldMS). */
constexpr uint64_t kAddressQueryResendMS = 1500;
/* How long a stream waits for the serial number at the address it knows
 * before it takes the address for stale: long enough for a busy server's
 * answer (a false suspicion costs a module-address query), and leaving
 * kAddressReserveMS of its bound, when it can, to ask the address. */
constexpr uint64_t kKnownAddressWaitMS = 1000;
constexpr uint64_t kAddressReserveMS = 200;
/* The turn to ask: its holder renews it every kTurnRenewMS while it waits
 * for its answer; unrenewed for kTurnLeaseMS, or held kTurnLongestMS in
 * all, it is free.  A waiter looks again every kTurnPollMS. */
constexpr uint64_t kTurnLeaseMS = 400;
constexpr uint64_t kTurnRenewMS = 50;
constexpr uint64_t kTurnLongestMS = 3000;
constexpr uint64_t kTurnPollMS = 10;
/* A host-wide file's lock is held for a read and a write only.  A read
 * waits for it kReadLockWaitMS at most (then reads the file as it is), a
 * write kWriteLockWaitMS; a stream that waits for the turn takes a lock
 * kept from it kLockStuckMS in all for one that its holder will not give
 * back (stopped, say) and asks without the turn. */
constexpr uint32_t kReadLockWaitMS = 10;
constexpr uint32_t kWriteLockWaitMS = 50;
constexpr uint64_t kLockStuckMS = 300;
/* A time read from the file that lies further ahead is no time at all. */
constexpr uint64_t kClockSlackMS = 100;

uint64_t hostNow()
{
    return aPlatform_HostClockMS();
}

uint64_t endpointOf(uint32_t address, uint16_t port)
{
    return ((uint64_t)address << 16) | port;
}

uint16_t portOf(uint64_t endpoint)
{
    return (uint16_t)endpoint;
}

bool isModuleAddress(uint8_t a)
{
    return a != 0 && (a & 1) == 0;
}

/* ---- what is known of one server's device ----
 * (kept as it is in the host-wide file: fixed sizes, no padding) */
struct Facts {
    uint64_t answeredAt = 0;
    uint64_t staleAt = 0;      /* when the request at `stale` was sent */
    uint64_t heldUntil = 0;    /* a plain server may hold its clients until then */
    uint64_t lostAt = 0;       /* a connection to the server was lost then */
    uint32_t answerSerial = 0; /* the serial number at `answer`; 0: not known */
    uint8_t answer = 0;        /* the module address the device answered at; 0: none */
    uint8_t stale = 0;         /* an address at which a request went unanswered */
    uint16_t reserved = 0;

    void merge(const Facts& o)
    {
        if (o.answer != 0 && (o.answeredAt > answeredAt || answer == 0 ||
                              (o.answeredAt == answeredAt && o.answer == answer && answerSerial == 0))) {
            answer = o.answer;
            answerSerial = o.answerSerial;
            answeredAt = o.answeredAt;
        }
        if (o.stale != 0 && (o.staleAt > staleAt || stale == 0)) {
            stale = o.stale;
            staleAt = o.staleAt;
        }
        heldUntil = std::max(heldUntil, o.heldUntil);
        lostAt = std::max(lostAt, o.lostAt);
    }
};

/* The found address, when it serves a stream of a device with this serial
 * number (0: any) now. */
bool answerUsable(const Facts& f, uint64_t now, uint32_t serialNumber)
{
    return f.answer != 0 && now < f.answeredAt + kAnswerKeptMS && f.answeredAt > f.lostAt &&
           !(f.stale == f.answer && f.staleAt >= f.answeredAt) &&
           (f.answerSerial == 0 || serialNumber == 0 || f.answerSerial == serialNumber);
}

/* A request at `address` went unanswered a while ago, and the device has
 * not answered there since. */
bool isStale(const Facts& f, uint8_t address, uint64_t now)
{
    return address != 0 && f.stale == address && now < f.staleAt + kStaleKeptMS &&
           !(f.answer == address && f.answeredAt > f.staleAt);
}

/* Something in it still counts (an unanswered module-address query, as
 * long as the hold it may cause: heldUntil). */
bool isLive(const Facts& f, uint64_t now)
{
    return (f.answer != 0 && now < f.answeredAt + kAnswerKeptMS) ||
           (f.stale != 0 && now < f.staleAt + kStaleKeptMS) || now < f.heldUntil ||
           (f.lostAt != 0 && now < f.lostAt + kAnswerKeptMS);
}

Facts answerFact(uint8_t address, uint32_t serialNumber)
{
    Facts f;
    f.answer = address;
    f.answerSerial = serialNumber;
    f.answeredAt = hostNow();
    return f;
}

/* A request at `address` (0: a module-address query) sent at sentAt went
 * unanswered. */
Facts unansweredFact(uint8_t address, uint64_t sentAt)
{
    Facts f;
    if (address != 0) {
        f.stale = address;
        f.staleAt = sentAt;
    }
    f.heldUntil = sentAt + kServerHoldMS;
    return f;
}

/* ---- the host-wide files ----
 * One small file per server (by endpoint), so that only the processes of
 * one server ever wait for each other: a header and one record, with its
 * own check (a record that fails it, written by something else or by
 * another version, is empty).  Every access opens the file, takes its lock
 * for a read and a write, and closes it: a process stopped midway holds
 * nothing longer than that.  Files that no one touched for a long while are
 * removed (once per process). */
constexpr const char* kStateFilePrefix = "server-";
constexpr uint32_t kFileMagic = 0x464C4153;
constexpr uint32_t kFileVersion = 4;
constexpr uint32_t kSlotMagic = 0x534C4F54;
constexpr uint32_t kOldFileSeconds = 3600;

struct SlotData {
    uint64_t endpoint;
    uint64_t touchedAt;
    Facts facts;
    uint64_t turnUntil;
    uint64_t turnTakenAt;
    uint64_t holderNamespace;
    uint64_t holderStart;
    uint32_t holderPid;
    uint32_t reserved;
};

struct StateRecord {
    uint32_t magic;
    uint32_t version;
    uint32_t check;
    uint32_t reserved;
    SlotData d;
};

static_assert(sizeof(Facts) == 40 && sizeof(SlotData) == 96 && sizeof(StateRecord) == 112,
              "a record has no padding");

/* The name of the endpoint's file. */
std::string stateFileName(uint64_t endpoint)
{
    char name[64];
    snprintf(name, sizeof name, "%s%012llx", kStateFilePrefix, (unsigned long long)endpoint);
    return name;
}

uint32_t checkOf(const SlotData& d)
{
    uint32_t h = 2166136261u;
    const uint8_t* p = (const uint8_t*)&d;
    for (size_t i = 0; i < sizeof d; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

/* What was read is a hint: whatever cannot be so is dropped (a time ahead
 * of the clock, a hold or a turn longer than any, an address no device
 * has). */
void sanitize(SlotData& d, uint64_t now)
{
    const uint64_t ahead = now + kClockSlackMS;
    Facts& f = d.facts;
    for (uint64_t* t : {&d.touchedAt, &f.answeredAt, &f.staleAt, &f.lostAt, &d.turnTakenAt})
        if (*t > ahead)
            *t = 0;
    if (f.heldUntil > ahead + kServerHoldMS)
        f.heldUntil = 0;
    if (d.turnUntil > ahead + kTurnLeaseMS)
        d.turnUntil = 0;
    if (!isModuleAddress(f.answer) || f.answeredAt == 0)
        f.answer = 0;
    if (!isModuleAddress(f.stale) || f.staleAt == 0)
        f.stale = 0;
}

/* This process, as the file names the holder of a turn. */
bool thisProcess(aPlatformProcess* me)
{
    static std::mutex lock;
    static aPlatformProcess cached;
    static bool known = false;
    std::lock_guard<std::mutex> g(lock);
    if (!known || cached.pid != (uint32_t)getpid())
        known = aPlatform_ThisProcess(&cached) != 0;
    *me = cached;
    return known;
}

bool holderIs(const SlotData& d, const aPlatformProcess& p)
{
    return d.holderPid == p.pid && d.holderNamespace == p.pidNamespace && d.holderStart == p.startTime;
}

/* Nobody holds the turn of this slot now (or only `me`). */
bool turnFree(const SlotData& d, const aPlatformProcess& me, uint64_t now)
{
    if (d.turnUntil == 0 || d.holderPid == 0 || now >= d.turnUntil || now >= d.turnTakenAt + kTurnLongestMS)
        return true;
    if (holderIs(d, me))
        return true;
    aPlatformProcess holder;
    holder.pid = d.holderPid;
    holder.pidNamespace = d.holderNamespace;
    holder.startTime = d.holderStart;
    /* a holder that is stopped (or gone) gives nothing more: not waited for */
    return aPlatform_ProcessState(&holder) != aPlatformProcessUnknown;
}

/* One access to the endpoint's host-wide file: locked (waited for at most
 * lockWaitMS), or, when `readOnly` and the lock was not had, read as it is
 * (a record torn by a write fails its check). */
class StateFile {
public:
    StateFile(uint64_t endpoint, uint32_t lockWaitMS, bool readOnly = false) : m_endpoint(endpoint)
    {
        removeOldFilesOnce();
        int locked = 0;
        for (int tries = 0; tries < 2; tries++) {
            m_fd = aPlatform_OpenUserStateFile(stateFileName(endpoint).c_str());
            locked = m_fd >= 0 ? aPlatform_LockFile(m_fd, lockWaitMS) : 0;
            if (locked >= 0)
                break;
            close(m_fd); /* removed as an old file meanwhile: the file is made anew */
            m_fd = -1;
        }
        m_opened = m_fd >= 0;
        m_locked = locked > 0;
        if (m_fd >= 0 && !m_locked && !readOnly) {
            close(m_fd);
            m_fd = -1;
        }
        if (m_fd >= 0)
            load();
    }
    ~StateFile()
    {
        if (m_fd >= 0) {
            if (m_locked)
                aPlatform_UnlockFile(m_fd);
            close(m_fd);
        }
    }
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    bool usable() const { return m_fd >= 0; }
    /* it exists, but another held its lock */
    bool locked() const { return m_opened && m_fd < 0; }

    /* The endpoint's record; none (null) unless `make`. */
    SlotData* slot(bool make)
    {
        if (m_fd < 0 || (!m_valid && !make))
            return nullptr;
        if (!m_valid) {
            m_record = StateRecord{};
            m_record.d.endpoint = m_endpoint;
            m_valid = true;
        }
        return &m_record.d;
    }

    /* Writes the record (a locked access only). */
    bool write()
    {
        if (m_fd < 0 || !m_locked || !m_valid)
            return false;
        m_record.magic = kSlotMagic;
        m_record.version = kFileVersion;
        m_record.d.touchedAt = m_now;
        m_record.check = checkOf(m_record.d);
        return pwrite(m_fd, &m_record, sizeof m_record, 0) == (ssize_t)sizeof m_record;
    }

    uint64_t now() const { return m_now; }

private:
    void load()
    {
        m_now = hostNow();
        m_record = StateRecord{};
        m_valid = pread(m_fd, &m_record, sizeof m_record, 0) == (ssize_t)sizeof m_record &&
                  m_record.magic == kSlotMagic && m_record.version == kFileVersion &&
                  m_record.check == checkOf(m_record.d) && m_record.d.endpoint == m_endpoint;
        if (m_valid)
            sanitize(m_record.d, m_now);
    }
    static void removeOldFilesOnce()
    {
        static std::once_flag once;
        std::call_once(once, [] { aPlatform_RemoveOldUserStateFiles(kStateFilePrefix, kOldFileSeconds); });
    }

    const uint64_t m_endpoint;
    int m_fd = -1;
    bool m_opened = false;
    bool m_locked = false;
    bool m_valid = false;
    uint64_t m_now = 0;
    StateRecord m_record{};
};

/* What the host knows of the endpoint, merged into *f; false when the file
 * cannot be used. */
bool hostRead(uint64_t endpoint, Facts* f)
{
    StateFile file(endpoint, kReadLockWaitMS, true);
    if (!file.usable())
        return false;
    if (const SlotData* d = file.slot(false))
        f->merge(d->facts);
    return true;
}

bool hostNote(uint64_t endpoint, const Facts& learned)
{
    StateFile file(endpoint, kWriteLockWaitMS);
    SlotData* d = file.slot(true);
    if (d == nullptr)
        return false;
    d->facts.merge(learned);
    return file.write();
}

enum class Turn {
    Taken,    /* this process asks now */
    Answer,   /* another found the address meanwhile: *f tells it */
    Busy,     /* another process asks now */
    Locked,   /* another held the file's lock */
    Unusable  /* no turns to be had (no file) */
};

Turn hostTakeTurn(uint64_t endpoint, uint32_t serialNumber, Facts* f)
{
    aPlatformProcess me;
    if (!thisProcess(&me))
        return Turn::Unusable;
    StateFile file(endpoint, kWriteLockWaitMS);
    if (file.locked())
        return Turn::Locked;
    SlotData* d = file.slot(true);
    if (d == nullptr)
        return Turn::Unusable;
    const uint64_t now = file.now();
    f->merge(d->facts);
    if (answerUsable(*f, now, serialNumber))
        return Turn::Answer;
    if (!turnFree(*d, me, now))
        return Turn::Busy;
    if (!holderIs(*d, me) || now >= d->turnUntil)
        d->turnTakenAt = now;
    d->turnUntil = now + kTurnLeaseMS;
    d->holderPid = me.pid;
    d->holderNamespace = me.pidNamespace;
    d->holderStart = me.startTime;
    return file.write() ? Turn::Taken : Turn::Unusable;
}

/* Renews (release: gives back) the turn, if this process still holds it. */
void hostKeepTurn(uint64_t endpoint, bool release)
{
    aPlatformProcess me;
    if (!thisProcess(&me))
        return;
    StateFile file(endpoint, kWriteLockWaitMS);
    SlotData* d = file.slot(false);
    if (d == nullptr || !holderIs(*d, me))
        return;
    d->turnUntil = release ? 0 : file.now() + kTurnLeaseMS;
    if (release)
        d->holderPid = 0;
    file.write();
}

/* ---- what this process's client streams know ---- */
struct EndpointState {
    int users = 0;      /* streams that find or wait */
    bool busy = false;  /* one of them finds now */
    Facts facts;        /* what this process knows (and last read of the host) */
};

struct KnownServers {
    std::mutex lock;
    std::condition_variable answered;
    std::map<uint64_t, std::vector<std::weak_ptr<aClientSession>>> sessions;
    std::map<uint64_t, EndpointState> endpoints;
};

KnownServers& knownServers()
{
    static KnownServers* k = new KnownServers;  /* never freed: link threads may use it at exit */
    return *k;
}

/* The module address another session of the endpoint confirmed, of the
 * device with this serial number (0: of any device), at which no request
 * went unanswered; 0 when none (lock held). */
uint8_t knownAddressLocked(KnownServers& k, uint64_t endpoint, uint32_t serialNumber, const Facts& f,
                           uint64_t now)
{
    auto found = k.sessions.find(endpoint);
    if (found == k.sessions.end())
        return 0;
    for (auto& w : found->second) {
        std::shared_ptr<aClientSession> s = w.lock();
        if (!s || !s->confirmed.load())
            continue;
        uint8_t address = s->moduleAddress.load();
        uint32_t serial = s->serialNumber.load();
        if (address != 0 && !isStale(f, address, now) && serial != 0 &&
            (serialNumber == 0 || serial == serialNumber))
            return address;
    }
    return 0;
}

/* The state of the endpoint, taken by one more stream; the last to leave
 * forgets it once nothing in it counts any more (lock held). */
struct EndpointUse {
    KnownServers& k;
    uint64_t endpoint;
    EndpointState& q;

    EndpointUse(KnownServers& known, uint64_t at) : k(known), endpoint(at), q(prune(known, at))
    {
        q.users++;
    }
    ~EndpointUse()
    {
        if (--q.users == 0 && !isLive(q.facts, hostNow()))
            k.endpoints.erase(endpoint);
    }
    static EndpointState& prune(KnownServers& k, uint64_t at)
    {
        const uint64_t now = hostNow();
        for (auto it = k.endpoints.begin(); it != k.endpoints.end();) {
            if (it->first != at && it->second.users == 0 && !isLive(it->second.facts, now))
                it = k.endpoints.erase(it);
            else
                ++it;
        }
        return k.endpoints[at];
    }
};

/* Finds the device of one endpoint for one stream. */
class Finder {
public:
    Finder(aDeviceAsker& asker, uint64_t endpoint, uint64_t deadline, uint32_t serialNumber, uint8_t own,
           aDeviceIdentity* id)
        : m_asker(asker), m_endpoint(endpoint), m_deadline(deadline), m_serialNumber(serialNumber), m_own(own),
          m_id(id)
    {
    }

    aErr run()
    {
        KnownServers& k = knownServers();
        std::unique_lock<std::mutex> g(k.lock);
        EndpointUse use(k, m_endpoint);
        m_state = &use.q;
        for (;;) {
            g.unlock();
            const Facts f = refresh();
            if (answerUsable(f, hostNow(), m_serialNumber)) {
                /* found a moment ago: asked there by every stream on its own */
                bool again = false;
                aErr e = askSerialNumber(f.answer, false, &again);
                g.lock();  /* EndpointUse ends under the lock */
                if (!again)
                    return e;
                continue;
            }
            g.lock();
            if (!m_state->busy)
                break;
            const uint64_t now = hostNow();
            if (now >= m_deadline)
                return aErrTimeout;
            k.answered.wait_for(g, std::chrono::milliseconds(m_deadline - now));
        }
        /* this stream finds the device for the process */
        m_state->busy = true;
        g.unlock();
        aErr e = find();
        g.lock();
        m_state->busy = false;
        k.answered.notify_all();
        return e;
    }

private:
    /* What this process and the host know now. */
    Facts refresh()
    {
        Facts host;
        const bool shared = hostRead(m_endpoint, &host);
        KnownServers& k = knownServers();
        std::lock_guard<std::mutex> g(k.lock);
        if (shared)
            m_state->facts.merge(host);
        return m_state->facts;
    }
    /* What this stream learned: for the process and the host. */
    void learned(const Facts& f)
    {
        {
            KnownServers& k = knownServers();
            std::lock_guard<std::mutex> g(k.lock);
            m_state->facts.merge(f);
        }
        hostNote(m_endpoint, f);
    }

    /* The wait of a request, renewing this process's turn meanwhile. */
    template <class Await>
    aErr awaitRenewing(uint64_t until, Await await)
    {
        for (;;) {
            const uint64_t now = hostNow();
            if (now >= until)
                return aErrTimeout;
            uint64_t slice = until - now;
            if (m_holding && slice > kTurnRenewMS)
                slice = kTurnRenewMS;
            aErr e = await((uint32_t)slice);
            if (e != aErrTimeout)
                return e;
            if (m_holding)
                hostKeepTurn(m_endpoint, false);
        }
    }

    void releaseTurn()
    {
        if (m_holding)
            hostKeepTurn(m_endpoint, true);
        m_holding = false;
    }

    /* Asks the serial number at `address`.  *again: no answer came there;
     * the address is stale now, and the bound leaves time to look further. */
    aErr askSerialNumber(uint8_t address, bool untilDeadline, bool* again)
    {
        *again = false;
        const uint64_t sentAt = hostNow();
        if (sentAt >= m_deadline)
            return aErrTimeout;
        uint64_t until = m_deadline;
        if (!untilDeadline) {
            const uint64_t left = m_deadline - sentAt;
            uint64_t wait = left > kAddressReserveMS ? left - kAddressReserveMS : left;
            until = sentAt + std::min(wait, kKnownAddressWaitMS);
        }
        aErr e = m_asker.sendSerialNumberQuery(address);
        if (e == aErrNone)
            e = awaitRenewing(until, [&](uint32_t ms) { return m_asker.awaitSerialNumber(address, ms, m_id); });
        if (e == aErrNone) {
            if (m_id->moduleAddress != 0)
                learned(answerFact(m_id->moduleAddress, m_id->serialNumber));
            return e;
        }
        if (e != aErrTimeout)
            return e;
        /* Unanswered so far: however short the wait was, the server may hold
         * its clients behind the request, and another request there would
         * only add to that; the device is asked its address next. */
        aDebug_Printf(aDEBUG_LINK, "Client: no answer at module address %d\n", (int)address);
        learned(unansweredFact(address, sentAt));
        *again = hostNow() < m_deadline;
        return aErrTimeout;
    }

    /* The module-address query, in this process's turn (or without one).
     * *again: look further (an answer came meanwhile, or none came and the
     * bound leaves time). */
    aErr askModuleAddress(bool* again)
    {
        *again = false;
        Facts f = refresh();
        uint64_t now = hostNow();
        if (answerUsable(f, now, m_serialNumber)) {
            *again = true;
            return aErrTimeout;
        }
        if (heldTooLong(f))
            return waitOutHold(again);
        aDebug_Printf(aDEBUG_LINK, "Client: asking the module address of the device\n");
        const uint64_t sentAt = hostNow();
        /* (behind an unanswered request the answer comes once the server
         * gives up on that one: until then it is not overdue) */
        const uint64_t until =
            std::min(m_deadline, std::max(sentAt + kAddressQueryResendMS, f.heldUntil + kAnswerMarginMS));
        uint8_t address = 0;
        aErr e = m_asker.sendAddressQuery();
        if (e == aErrNone)
            e = awaitRenewing(until, [&](uint32_t ms) { return m_asker.awaitAddress(ms, &address, m_id); });
        if (e == aErrTimeout) {
            learned(unansweredFact(0, sentAt));
            *again = hostNow() < m_deadline;
            return e;
        }
        if (e != aErrNone)
            return e;
        if (m_id->serialNumber != 0) {  /* a late greeting answer named the device */
            if (m_id->moduleAddress != 0)
                learned(answerFact(m_id->moduleAddress, m_id->serialNumber));
            return aErrNone;
        }
        learned(answerFact(address, 0));
        releaseTurn();
        bool unused = false;
        return askSerialNumber(address, true, &unused);
    }

    /* The server may hold its clients behind an unanswered request beyond
     * this stream's bound: a request now would be answered too late for it,
     * and only add to the queue (and to the queries that reach the device
     * back to back). */
    bool heldTooLong(const Facts& f) const
    {
        return hostNow() < f.heldUntil && m_deadline < f.heldUntil + kAnswerMarginMS;
    }
    aErr waitOutHold(bool* again)
    {
        aDebug_Printf(aDEBUG_LINK, "Client: the device is left to a later try\n");
        releaseTurn();
        return awaitAnswer(again);
    }

    /* Waits, without the turn, until another finds the address (*again)
     * or the bound ends. */
    aErr awaitAnswer(bool* again)
    {
        for (;;) {
            const Facts f = refresh();
            const uint64_t now = hostNow();
            if (answerUsable(f, now, m_serialNumber)) {
                *again = true;
                return aErrTimeout;
            }
            if (now >= m_deadline)
                return aErrTimeout;
            aTime_MSSleep((uint32_t)std::min(kTurnPollMS, m_deadline - now));
        }
    }

    /* The address to ask the serial number at: the session's own, else one
     * another client link of this process confirmed; none that went
     * unanswered a while ago. */
    uint8_t candidate(const Facts& f)
    {
        const uint64_t now = hostNow();
        if (m_own != 0 && !isStale(f, m_own, now))
            return m_own;
        KnownServers& k = knownServers();
        std::lock_guard<std::mutex> g(k.lock);
        return knownAddressLocked(k, m_endpoint, m_serialNumber, f, now);
    }

    /* The host's turn to ask; false when the bound ended first or an answer
     * came meanwhile (*answer). */
    bool takeTurn(bool* answer)
    {
        *answer = false;
        uint64_t lockedFor = 0;
        for (;;) {
            const uint64_t asked = hostNow();
            Facts host;
            const Turn t = hostTakeTurn(m_endpoint, m_serialNumber, &host);
            {
                KnownServers& k = knownServers();
                std::lock_guard<std::mutex> g(k.lock);
                m_state->facts.merge(host);
            }
            switch (t) {
            case Turn::Taken:
                m_holding = true;
                return true;
            case Turn::Answer:
                *answer = true;
                return false;
            case Turn::Unusable:
                return true;  /* no turns on this host: ask without one */
            case Turn::Locked:
                lockedFor += hostNow() - asked;
                if (lockedFor >= kLockStuckMS) {
                    aDebug_Printf(aDEBUG_LINK, "Client: the host's turn cannot be had: asking without it\n");
                    return true;
                }
                break;
            case Turn::Busy:
                lockedFor = 0;
                break;
            }
            const uint64_t now = hostNow();
            if (now >= m_deadline)
                return false;
            aTime_MSSleep((uint32_t)std::min(kTurnPollMS, m_deadline - now));
        }
    }

    /* The process's finder: asks until the device is found or the bound
     * ends. */
    aErr find()
    {
        for (;;) {
            if (hostNow() >= m_deadline)
                return aErrTimeout;
            Facts f = refresh();
            bool again = false;
            aErr e;
            if (answerUsable(f, hostNow(), m_serialNumber)) {
                e = askSerialNumber(f.answer, false, &again);
            } else {
                bool answer = false;
                if (!takeTurn(&answer)) {
                    if (answer)
                        continue;
                    return aErrTimeout;
                }
                f = refresh();
                const uint8_t address = candidate(f);
                if (answerUsable(f, hostNow(), m_serialNumber)) {
                    again = true;
                    e = aErrTimeout;
                } else if (heldTooLong(f)) {
                    e = waitOutHold(&again);
                } else if (address != 0) {
                    e = askSerialNumber(address, false, &again);
                    if (again)
                        e = askModuleAddress(&again);
                } else {
                    aDebug_Printf(aDEBUG_LINK, "Client: module address of the device at port %d not known\n",
                                  (int)portOf(m_endpoint));
                    e = askModuleAddress(&again);
                }
                releaseTurn();
            }
            if (!again)
                return e;
        }
    }

    aDeviceAsker& m_asker;
    const uint64_t m_endpoint;
    const uint64_t m_deadline;
    const uint32_t m_serialNumber;
    const uint8_t m_own;
    aDeviceIdentity* m_id;
    EndpointState* m_state = nullptr;
    bool m_holding = false;
};

}  // namespace

void aAddressFinder_AddSession(uint32_t address, uint16_t port, const std::shared_ptr<aClientSession>& session)
{
    if (!session)
        return;
    KnownServers& k = knownServers();
    std::lock_guard<std::mutex> g(k.lock);
    auto& list = k.sessions[endpointOf(address, port)];
    bool present = false;
    for (auto it = list.begin(); it != list.end();) {
        std::shared_ptr<aClientSession> s = it->lock();
        if (!s) {
            it = list.erase(it);
            continue;
        }
        present = present || s == session;
        ++it;
    }
    if (!present)
        list.push_back(session);
}

aErr aAddressFinder_Identify(aDeviceAsker& asker, uint32_t address, uint16_t port, uint32_t deadline,
                             const std::shared_ptr<aClientSession>& session, aDeviceIdentity* id)
{
    if (id == nullptr)
        return aErrParam;
    const int32_t left = (int32_t)(deadline - aTime_GetMSTicks());
    const uint64_t until = hostNow() + (uint64_t)(left > 0 ? left : 0);
    const uint32_t serialNumber = session ? session->serialNumber.load() : 0;
    uint8_t own = session ? session->moduleAddress.load() : 0;
    if (!isModuleAddress(own))
        own = 0;
    Finder finder(asker, endpointOf(address, port), until, serialNumber, own, id);
    return finder.run();
}

void aAddressFinder_ConnectionLost(uint32_t address, uint16_t port)
{
    const uint64_t endpoint = endpointOf(address, port);
    Facts lost;
    lost.lostAt = hostNow();
    {
        KnownServers& k = knownServers();
        std::lock_guard<std::mutex> g(k.lock);
        auto found = k.endpoints.find(endpoint);
        if (found != k.endpoints.end())
            found->second.facts.merge(lost);
    }
    hostNote(endpoint, lost);
}

#if defined(TESSAL_SIM_USB)
void aAddressFinder_SetStateDirectories(const char* const* directories, int count)
{
    aPlatform_SetStateDirectories(directories, count);
}

aErr aAddressFinder_StatePath(uint32_t address, uint16_t port, char* path, uint32_t size)
{
    if (path == nullptr || size == 0)
        return aErrParam;
    char dir[4096];
    if (!aPlatform_StateDirectoryPath(dir, sizeof dir))
        return aErrNotFound;
    const int n = snprintf(path, size, "%s/%s", dir, stateFileName(endpointOf(address, port)).c_str());
    return n > 0 && (uint32_t)n < size ? aErrNone : aErrOverrun;
}

aErr aAddressFinder_NoteAnswer(uint32_t address, uint16_t port, uint8_t moduleAddress, uint32_t serialNumber)
{
    if (!isModuleAddress(moduleAddress))
        return aErrParam;
    return hostNote(endpointOf(address, port), answerFact(moduleAddress, serialNumber)) ? aErrNone
                                                                                        : aErrNotFound;
}

aErr aAddressFinder_TakeTurn(uint32_t address, uint16_t port)
{
    Facts known;
    switch (hostTakeTurn(endpointOf(address, port), 0, &known)) {
    case Turn::Taken:
        return aErrNone;
    case Turn::Busy:
    case Turn::Locked:
        return aErrBusy;
    default:
        return aErrNotFound;
    }
}

void aAddressFinder_RemoveOldFiles(uint32_t seconds)
{
    aPlatform_RemoveOldUserStateFiles(kStateFilePrefix, seconds);
}

int aAddressFinder_ThisProcess(uint32_t* pid, uint64_t* pidNamespace, uint64_t* startTime)
{
    aPlatformProcess me;
    if (pid == nullptr || pidNamespace == nullptr || startTime == nullptr || !thisProcess(&me))
        return 0;
    *pid = me.pid;
    *pidNamespace = me.pidNamespace;
    *startTime = me.startTime;
    return 1;
}

int aAddressFinder_HolderState(uint32_t pid, uint64_t pidNamespace, uint64_t startTime)
{
    aPlatformProcess holder;
    holder.pid = pid;
    holder.pidNamespace = pidNamespace;
    holder.startTime = startTime;
    return (int)aPlatform_ProcessState(&holder);
}
#endif
