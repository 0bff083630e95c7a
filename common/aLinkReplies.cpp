#include "aLinkReplies.h"

#include "aLink.h"
#include "aTime.h"
#include "aUEI.h"

#include <string.h>

#include <algorithm>
#include <chrono>

namespace {

constexpr uint8_t kStoreCommand = 4;
constexpr uint8_t kStoreLastSlotOp = 4; /* operations 1 to 4 name store and slot */
constexpr uint8_t kI2CCommand = 8;
constexpr uint8_t kOptionGet = 0x40;
constexpr uint8_t kOptionSet = 0x80;
constexpr uint8_t kOptionSetReply = 0xC0;
constexpr uint8_t kIndexMask = 0x1F;
/* A held request looks at the link at least this often (at once when a
 * request it waits for changes). */
constexpr uint32_t kHeldLookMS = 50;
/* ...and awaits the late answers it waits for in steps this long. */
constexpr uint32_t kLateStepMS = 100;

void compare(aReplyMatch* m, uint8_t mask, uint8_t value)
{
    m->mask[m->length] = mask;
    m->value[m->length] = (uint8_t)(value & mask);
    m->length++;
}

bool isUEI(const aPacket* p)
{
    return p->length >= 3 && aUEI_isUEIPayload(p);
}

/* The later of two ticks. */
uint32_t later(uint32_t a, uint32_t b)
{
    return (int32_t)(a - b) >= 0 ? a : b;
}

/* Milliseconds from now until `tick`, within [1, cap]. */
uint32_t msUntil(uint32_t now, uint32_t tick, uint32_t cap)
{
    const int32_t left = (int32_t)(tick - now);
    if (left <= 0)
        return 1;
    return (uint32_t)left < cap ? (uint32_t)left : cap;
}

/* A link in this state can still carry a request (it may be resyncing). */
bool carries(linkStatus s)
{
    return s == kLinkStatusRunning || s == kLinkStatusSyncing || s == kLinkStatusStarting;
}

}  // namespace

/* ---- matches ---- */

aReplyMatch aReply_MatchOf(const aPacket* request)
{
    aReplyMatch m;
    memset(&m, 0, sizeof m);
    m.address = request->address;
    if (request->length == 0) {
        m.empty = true;
        if (request->address == aPACKET_ADDR_SYNC)
            m.address = 0;
        return m;
    }
    const uint8_t* d = request->data;
    compare(&m, 0xFF, d[0]);
    if (d[0] == kStoreCommand && request->length >= 3) {
        const uint8_t op = d[1] & 0x7F;
        compare(&m, 0x7F, op);
        compare(&m, 0xFF, d[2]);
        if (op <= kStoreLastSlotOp && request->length >= 4)
            compare(&m, 0xFF, d[3]);
    } else if (d[0] == kI2CCommand && request->length >= 3) {
        /* the answer echoes the bus index and the device address */
        compare(&m, 0xFF, d[1]);
        compare(&m, 0xFF, d[2]);
    } else if (isUEI(request)) {
        const uint8_t option = d[1];
        if (option & kOptionSet)
            compare(&m, 0xFF, (uint8_t)(option | kOptionSetReply));
        else if (option & kOptionGet)
            compare(&m, 0xFF, (uint8_t)(option & ~kOptionGet));
        else
            compare(&m, 0, 0); /* no reply option known: any */
        compare(&m, kIndexMask, d[2]);
    }
    return m;
}

aReplyMatch aReply_MatchPrefix(uint8_t address, const uint8_t* bytes, uint8_t length)
{
    aReplyMatch m;
    memset(&m, 0, sizeof m);
    m.address = address;
    for (uint8_t i = 0; i < length && i < sizeof m.mask; i++)
        compare(&m, 0xFF, bytes[i]);
    return m;
}

aReplyMatch aReply_MatchUEI(uint8_t address, uint8_t command, uint8_t replyOption, uint8_t index)
{
    aReplyMatch m;
    memset(&m, 0, sizeof m);
    m.address = address;
    compare(&m, 0xFF, command);
    compare(&m, 0xFF, replyOption);
    compare(&m, kIndexMask, index);
    return m;
}

bool aReply_Matches(const aReplyMatch* m, const aPacket* p)
{
    if (m->address != 0 && p->address != m->address)
        return false;
    if (m->empty)
        return p->length == 0;
    if (p->length < m->length || aUEI_isStreamPacket(p))
        return false;
    for (uint8_t i = 0; i < m->length; i++)
        if ((p->data[i] & m->mask[i]) != m->value[i])
            return false;
    return true;
}

uint8_t aReply_Filter(const aPacket* reply, void* match)
{
    return aReply_Matches((const aReplyMatch*)match, reply) ? 1 : 0;
}

bool aReply_Overlap(const aReplyMatch* a, const aReplyMatch* b)
{
    if (a->empty != b->empty)
        return false;
    if (a->address != 0 && b->address != 0 && a->address != b->address)
        return false;
    const uint8_t n = a->length < b->length ? a->length : b->length;
    for (uint8_t i = 0; i < n; i++)
        if (((a->value[i] ^ b->value[i]) & a->mask[i] & b->mask[i]) != 0)
            return false;
    return true;
}

bool aReply_IsContinuedChunk(const aPacket* p)
{
    return isUEI(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p) != 0;
}

/* ---- the requests out on one link ---- */

bool aLinkReplies::abandoned(const Entry& e, uint32_t now) const
{
    return e.sent && aTime_Reached(now, e.ownerUntil);
}

/* Requests whose answer can no longer come are forgotten. */
void aLinkReplies::purgeLocked(uint32_t now)
{
    const uint32_t epoch = m_connections.load();
    const size_t before = m_entries.size();
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [&](const Entry& e) {
                                       return e.sent &&
                                              (e.epoch != epoch || aTime_Reached(now, e.until) ||
                                               (!e.remember && aTime_Reached(now, e.ownerUntil)));
                                   }),
                    m_entries.end());
    if (m_entries.size() != before) {
        m_count = m_entries.size();
        m_changed.notify_all();
    }
}

/* The request out that `p` answers (at most one: no two overlap). */
aLinkReplies::Entry* aLinkReplies::answeringLocked(const aPacket* p, uint32_t now)
{
    const uint32_t epoch = m_connections.load();
    for (Entry& e : m_entries) {
        const bool over = e.sent && (e.epoch != epoch || aTime_Reached(now, e.until) ||
                                     (!e.remember && aTime_Reached(now, e.ownerUntil)));
        if (!over && aReply_Matches(&e.match, p))
            return &e;
    }
    return nullptr;
}

/* `p`, which answers `e`, was taken: by its sender, or (`late`) as a late
 * answer that nobody waits for.  A chunk that more chunks follow starts
 * the request's times again; any other answer ends it. */
void aLinkReplies::answeredLocked(Entry* e, const aPacket* p, bool late, uint32_t now)
{
    if (!e->sent)
        return; /* left from before the request went out */
    if (aReply_IsContinuedChunk(p)) {
        if (!late)
            e->ownerUntil = now + e->chunkMS;
        if (m_forwarded)
            e->until = (late ? now + e->chunkMS : e->ownerUntil) + kForwardedAnswerMS;
        else
            e->until = later(now + kDeviceAnswerMS + kAnswerWayMS, e->ownerUntil);
    } else {
        removeLocked(e->id);
    }
    m_changed.notify_all();
}

void aLinkReplies::removeLocked(uint64_t id)
{
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [id](const Entry& e) { return e.id == id; }),
                    m_entries.end());
    m_count = m_entries.size();
}

uint64_t aLinkReplies::registerLocked(const aReplyMatch& m, bool remember)
{
    Entry e{};
    e.id = ++m_nextID;
    e.match = m;
    e.owner = std::this_thread::get_id();
    e.remember = remember;
    m_entries.push_back(e);
    m_count = m_entries.size();
    return e.id;
}

/* Queued packets that `m` takes answer nobody now (no request out could be
 * answered by them): left from requests whose time is over. */
void aLinkReplies::dropStale(const aReplyMatch& m)
{
    aReplyMatch copy = m;
    aLink_DrainPacketsUnguarded(m_link, aReply_Filter, &copy);
}

aErr aLinkReplies::hold(const aReplyMatch& m, bool remember, uint32_t holdMS, uint64_t* turn)
{
    *turn = 0;
    const uint32_t start = aTime_GetMSTicks();
    std::unique_lock<std::mutex> lk(m_lock);
    /* This thread's own earlier requests that this one's answer could be
     * taken for: it is sending, so it reads none of their answers any more
     * (they are unanswered from now on, and their late answers dropped). */
    const std::thread::id me = std::this_thread::get_id();
    for (Entry& e : m_entries)
        if (e.sent && e.owner == me && aReply_Overlap(&e.match, &m) && !aTime_Reached(start, e.ownerUntil))
            e.ownerUntil = start;
    const uint64_t seq = ++m_nextSeq;
    m_waiters.push_back({seq, m});
    aErr result = aErrNone;
    for (;;) {
        uint32_t now = aTime_GetMSTicks();
        purgeLocked(now);
        bool earlier = false;
        for (const Waiter& w : m_waiters)
            earlier = earlier || (w.seq < seq && aReply_Overlap(&w.match, &m));
        /* the requests out that it waits for: unanswered ones (their late
         * answers), and ones whose senders still wait */
        std::vector<uint64_t> late;
        bool awaited = false;
        uint32_t next = now + kHeldLookMS;
        uint32_t lateUntil = now + kLateStepMS;
        for (const Entry& e : m_entries) {
            if (!aReply_Overlap(&e.match, &m))
                continue;
            if (abandoned(e, now)) {
                late.push_back(e.id);
                if ((int32_t)(e.until - lateUntil) < 0)
                    lateUntil = e.until;
            } else {
                awaited = true;
                if (e.sent && (int32_t)(e.ownerUntil - next) < 0)
                    next = e.ownerUntil;
            }
        }
        if (!earlier && late.empty() && !awaited)
            break;
        if (aTime_Reached(now, start + holdMS)) {
            result = aErrTimeout;
            break;
        }
        if (!earlier && !awaited) {
            /* Only late answers are awaited: the first of them to come is
             * taken and dropped. */
            lk.unlock();
            const linkStatus status = aLink_GetStatus(m_link);
            if (status == kLinkStatusRunning) {
                LateTake t{this, &late};
                now = aTime_GetMSTicks();
                aPacket* p = aLink_AwaitFirstUnguarded(m_link, lateFilter, &t,
                                                       msUntil(now, lateUntil, kLateStepMS));
                if (p != nullptr)
                    aPacket_Destroy(&p);
            }
            lk.lock();
            if (!carries(status)) {
                result = aErrConnection;
                break;
            }
            if (status == kLinkStatusRunning)
                continue;
        }
        /* The state is looked at again once it changed (or the time of a
         * request it waits for ends). */
        const uint32_t wait = msUntil(aTime_GetMSTicks(), next, kHeldLookMS);
        m_changed.wait_for(lk, std::chrono::milliseconds(wait));
        lk.unlock();
        const bool runs = carries(aLink_GetStatus(m_link));
        lk.lock();
        if (!runs) {
            result = aErrConnection;
            break;
        }
    }
    m_waiters.erase(std::remove_if(m_waiters.begin(), m_waiters.end(),
                                   [seq](const Waiter& w) { return w.seq == seq; }),
                    m_waiters.end());
    if (result == aErrNone)
        *turn = registerLocked(m, remember);
    lk.unlock();
    m_changed.notify_all();
    if (result == aErrNone)
        dropStale(m);
    return result;
}

bool aLinkReplies::tryHold(const aReplyMatch& m, bool remember, uint64_t* turn)
{
    *turn = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        purgeLocked(aTime_GetMSTicks());
        for (const Waiter& w : m_waiters)
            if (aReply_Overlap(&w.match, &m))
                return false;
        for (const Entry& e : m_entries)
            if (aReply_Overlap(&e.match, &m))
                return false;
        *turn = registerLocked(m, remember);
    }
    dropStale(m);
    return true;
}

void aLinkReplies::sent(uint64_t turn, uint32_t ownerMS, uint32_t chunkMS, uint32_t answerMS)
{
    std::lock_guard<std::mutex> g(m_lock);
    const uint32_t now = aTime_GetMSTicks();
    for (Entry& e : m_entries) {
        if (e.id != turn)
            continue;
        e.sent = true;
        e.epoch = m_connections.load();
        e.ownerUntil = now + ownerMS;
        e.chunkMS = chunkMS != 0 ? chunkMS : ownerMS;
        const uint32_t answer = std::max(answerMS != 0 ? answerMS : kDeviceAnswerMS, ownerMS);
        e.until = m_forwarded ? e.ownerUntil + kForwardedAnswerMS : now + answer + kAnswerWayMS;
        break;
    }
    m_changed.notify_all();
}

void aLinkReplies::forget(uint64_t turn)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        removeLocked(turn);
    }
    m_changed.notify_all();
}

void aLinkReplies::giveUp(uint64_t turn)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        const uint32_t now = aTime_GetMSTicks();
        for (Entry& e : m_entries) {
            if (e.id != turn || !e.sent)
                continue;
            if (!aTime_Reached(now, e.ownerUntil))
                e.ownerUntil = now;
            if (!e.remember)
                removeLocked(turn);
            break;
        }
    }
    m_changed.notify_all();
}

void aLinkReplies::claim(const aReplyMatch& m, uint32_t ms)
{
    if (m_count.load() == 0)
        return;
    std::lock_guard<std::mutex> g(m_lock);
    const uint32_t now = aTime_GetMSTicks();
    const std::thread::id me = std::this_thread::get_id();
    for (Entry& e : m_entries) {
        if (e.owner != me || !e.sent || !aReply_Overlap(&e.match, &m))
            continue;
        e.ownerUntil = later(e.ownerUntil, now + ms);
        e.chunkMS = ms;
        e.until = later(e.until, e.ownerUntil + (m_forwarded ? kForwardedAnswerMS : 0));
    }
}

uint32_t aLinkReplies::awaitLate(uint32_t ms)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        const uint32_t now = aTime_GetMSTicks();
        purgeLocked(now);
        bool any = false;
        for (const Entry& e : m_entries)
            any = any || abandoned(e, now);
        if (!any)
            return ms;
    }
    const uint32_t start = aTime_GetMSTicks();
    LateTake t{this, nullptr};
    aPacket* p = aLink_AwaitFirstUnguarded(m_link, lateFilter, &t, ms);
    if (p != nullptr) {
        aPacket_Destroy(&p);
        return 0;
    }
    const uint32_t spent = aTime_GetMSTicks() - start;
    return spent < ms ? ms - spent : 0;
}

void aLinkReplies::settle(bool lateOnly)
{
    SettleTake t{this, lateOnly};
    aLink_DrainPacketsUnguarded(m_link, settleFilter, &t);
    std::lock_guard<std::mutex> g(m_lock);
    purgeLocked(aTime_GetMSTicks());
}

/* The late answer of one of the unanswered requests named (or of any). */
uint8_t aLinkReplies::lateFilter(const aPacket* p, void* ref)
{
    const LateTake* t = (const LateTake*)ref;
    aLinkReplies* s = t->self;
    std::lock_guard<std::mutex> g(s->m_lock);
    const uint32_t now = aTime_GetMSTicks();
    Entry* e = s->answeringLocked(p, now);
    if (e == nullptr || !s->abandoned(*e, now))
        return 0;
    if (t->ids != nullptr && std::find(t->ids->begin(), t->ids->end(), e->id) == t->ids->end())
        return 0;
    s->answeredLocked(e, p, true, now);
    return 1;
}

/* Everything nobody waits for (late answers only, with lateOnly). */
uint8_t aLinkReplies::settleFilter(const aPacket* p, void* ref)
{
    const SettleTake* t = (const SettleTake*)ref;
    aLinkReplies* s = t->self;
    std::lock_guard<std::mutex> g(s->m_lock);
    const uint32_t now = aTime_GetMSTicks();
    Entry* e = s->answeringLocked(p, now);
    if (e == nullptr)
        return t->lateOnly ? 0 : 1;
    /* its sender waits for it (or is about to: it went out, and its sender
     * has not told so yet; what was left before is the sender's to drop) */
    if (!e->sent || !s->abandoned(*e, now))
        return 0;
    s->answeredLocked(e, p, true, now);
    return 1;
}

uint8_t aLinkReplies::readerFilter(const aPacket* p, void* ref)
{
    const Reader* r = (const Reader*)ref;
    aLinkReplies* s = r->self;
    if (s->m_count.load() == 0)
        return r->proc(p, r->ref);
    uint64_t answers = 0;
    {
        std::lock_guard<std::mutex> g(s->m_lock);
        const uint32_t now = aTime_GetMSTicks();
        const Entry* e = s->answeringLocked(p, now);
        if (e != nullptr) {
            /* another thread's answer */
            if (e->owner != r->me)
                return 0;
            answers = e->id;
        }
    }
    if (!r->proc(p, r->ref))
        return 0;
    if (answers != 0) {
        std::lock_guard<std::mutex> g(s->m_lock);
        for (Entry& e : s->m_entries)
            if (e.id == answers) {
                s->answeredLocked(&e, p, false, aTime_GetMSTicks());
                break;
            }
    }
    return 1;
}
