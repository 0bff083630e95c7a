/*
 * Thread-safe packet queues behind 64-bit ids.
 *
 * The ids live in one process-wide registry.  An operation looks its id up
 * under the registry mutex, keeps a shared reference to the queue and then
 * works under the queue's own mutex only, so a queue destroyed by another
 * thread meanwhile stays alive until the last operation on it returns.
 *
 * The registry is created on first use (and forced before main) and never
 * freed: links torn down from static destructors at process exit can still
 * reach it safely.
 */
#include "aPacketFifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdlib.h>
#include <string.h>

namespace {

using Clock = std::chrono::steady_clock;

/* A queued packet: the FIFO's own copy, stored in place, and the sequence
 * number the put gave it. */
struct Cell {
    aPacket packet;
    uint32_t sequence;
};

/* Sequence numbers wrap at 2^32; compare them by signed difference. */
inline bool sequenceNewer(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) > 0;
}

class packetFifo {
public:
    std::deque<Cell> cells;
    std::condition_variable dataCondition; /* packets arrived, or destroyed */
    std::condition_variable roomCondition; /* cells removed, or destroyed */
    std::mutex mutex;
    bool running = true;
    uint32_t oldestSequence = 0; /* front cell's sequence, or nextSequence when empty */
    uint32_t nextSequence = 0;
    uint32_t dropped = 0; /* packets puts dropped to make room */
    /* Threads sleeping on each condition; nobody is notified when zero. */
    uint32_t dataWaiters = 0;
    uint32_t roomWaiters = 0;
    /* When a reader last took a cell. */
    bool taken = false;
    std::chrono::steady_clock::time_point lastTake;

    void updateOldest()
    {
        oldestSequence = cells.empty() ? nextSequence : cells.front().sequence;
    }
};

using FifoRef = std::shared_ptr<packetFifo>;

struct Registry {
    std::mutex mutex;
    std::map<uint64_t, FifoRef> fifos;
};

Registry& registry()
{
    /* Deliberately leaked: must outlive every static destructor. */
    static Registry* instance = new Registry();
    return *instance;
}

/* Make the registry exist before main, as threads may race for it later. */
[[maybe_unused]] const bool g_registryReady = (registry(), true);

/* Ids start at 1; 0 means "no FIFO" and is never handed out. */
std::atomic<uint64_t> g_nextId{1};

uint64_t drawId()
{
    uint64_t id = g_nextId.load(std::memory_order_relaxed);
    for (;;) {
        if (g_nextId.compare_exchange_weak(id, id + 1, std::memory_order_relaxed)) {
            if (id != 0)
                return id;
            id = g_nextId.load(std::memory_order_relaxed);
        }
    }
}

FifoRef lookup(uint64_t id)
{
    Registry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    auto it = reg.fifos.find(id);
    if (it == reg.fifos.end())
        return FifoRef();
    return it->second;
}

/* Counts a sleeping thread for as long as it may wait, exceptions included. */
class WaiterCount {
public:
    explicit WaiterCount(uint32_t& count) : m_count(count) { ++m_count; }
    ~WaiterCount() { --m_count; }
    WaiterCount(const WaiterCount&) = delete;
    WaiterCount& operator=(const WaiterCount&) = delete;

private:
    uint32_t& m_count;
};

/* Heap record for a packet handed to the caller, made before the FIFO is
 * locked so the lock is held as briefly as possible. */
aPacket* allocatePacket()
{
    return static_cast<aPacket*>(malloc(sizeof(aPacket)));
}

/* Moves the cell at `it` into `out` and removes it.  Called locked; returns
 * whether anybody waits for room. */
bool takeCell(packetFifo& fifo, std::deque<Cell>::iterator it, aPacket* out)
{
    memcpy(out, &it->packet, sizeof(aPacket));
    fifo.taken = true;
    fifo.lastTake = std::chrono::steady_clock::now();
    fifo.cells.erase(it);
    fifo.updateOldest();
    return fifo.roomWaiters > 0;
}

Clock::time_point deadlineAfter(uint32_t ms)
{
    return Clock::now() + std::chrono::milliseconds(ms);
}

/* First queued cell not yet offered to the match procedure, that is the
 * first one newer than `lastTested`.  Sequence numbers grow from front to
 * back, so the untested cells form the tail of the queue. */
std::deque<Cell>::iterator firstUntested(packetFifo& fifo, uint32_t lastTested)
{
    return std::partition_point(fifo.cells.begin(), fifo.cells.end(), [lastTested](const Cell& c) {
        return !sequenceNewer(c.sequence, lastTested);
    });
}

/* Offers every untested cell to `proc` once, oldest first; returns the first
 * match or end(). */
std::deque<Cell>::iterator scanNew(packetFifo& fifo, aPacketMatchProc proc, void* ref,
                                   uint32_t& lastTested)
{
    auto it = firstUntested(fifo, lastTested);
    for (; it != fifo.cells.end(); ++it) {
        lastTested = it->sequence;
        if (proc(&it->packet, ref))
            return it;
    }
    return it;
}

/* A count read under the FIFO's lock; 0 for an unknown id. */
template <typename Read>
uint32_t countOf(uint64_t id, Read read)
{
    try {
        FifoRef fifo = lookup(id);
        if (!fifo)
            return 0;
        std::lock_guard<std::mutex> lock(fifo->mutex);
        return read(*fifo);
    } catch (...) {
        return 0;
    }
}

} // namespace

aC_BEGIN

uint64_t aPacketFifo_Create(void)
{
    try {
        FifoRef fifo = std::make_shared<packetFifo>();
        Registry& reg = registry();
        std::lock_guard<std::mutex> guard(reg.mutex);
        uint64_t id = drawId();
        reg.fifos.emplace(id, std::move(fifo));
        return id;
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(uint64_t* id)
{
    if (id == NULL)
        return aErrParam;
    try {
        FifoRef fifo;
        {
            Registry& reg = registry();
            std::lock_guard<std::mutex> guard(reg.mutex);
            auto it = reg.fifos.find(*id);
            if (it == reg.fifos.end())
                return aErrNotFound;
            fifo = std::move(it->second);
            reg.fifos.erase(it);
        }
        {
            std::lock_guard<std::mutex> lock(fifo->mutex);
            fifo->cells.clear();
            fifo->oldestSequence = fifo->nextSequence;
            fifo->running = false;
        }
        fifo->dataCondition.notify_all();
        fifo->roomCondition.notify_all();
        *id = 0;
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

aErr aPacketFifo_Put(uint64_t id, const aPacket* packet)
{
    if (!aVALIDPACKET(packet) || packet->length > aPACKET_MAX_DATA)
        return aErrParam;
    try {
        FifoRef fifo = lookup(id);
        if (!fifo)
            return aErrParam;

        Cell cell;
        memset(&cell.packet, 0, sizeof(cell.packet));
        cell.packet.check = aPACKET_CHECK;
        cell.packet.address = packet->address;
        cell.packet.length = packet->length;
        cell.packet.count = static_cast<uint8_t>(packet->length + 2);
        memcpy(cell.packet.data, packet->data, packet->length);

        aErr result = aErrNone;
        bool wake;
        {
            std::lock_guard<std::mutex> lock(fifo->mutex);
            if (!fifo->running)
                return aErrParam; /* destroyed since the lookup */
            if (fifo->cells.size() >= aPACKETFIFO_CAPACITY) {
                /* Full: make room by dropping only the oldest packet. */
                fifo->cells.pop_front();
                fifo->dropped++;
                result = aErrOverrun;
            }
            cell.sequence = fifo->nextSequence;
            fifo->cells.push_back(cell);
            fifo->nextSequence++;
            fifo->updateOldest();
            wake = fifo->dataWaiters > 0;
        }
        if (wake)
            fifo->dataCondition.notify_all();
        return result;
    } catch (...) {
        return aErrResource;
    }
}

aPacket* aPacketFifo_Get(uint64_t id)
{
    return aPacketFifo_Await(id, 0);
}

static uint8_t sMatchAny(const aPacket*, void*)
{
    return 1;
}

aPacket* aPacketFifo_Await(uint64_t id, uint32_t ms)
{
    /* The oldest packet is the first that matches anything. */
    return aPacketFifo_AwaitFirst(id, sMatchAny, NULL, ms);
}

aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketMatchProc proc, void* ref)
{
    return aPacketFifo_AwaitFirst(id, proc, ref, 0);
}

aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketMatchProc proc, void* ref, uint32_t ms)
{
    if (proc == NULL)
        return NULL;
    aPacket* out = NULL;
    try {
        FifoRef fifo = lookup(id);
        if (!fifo)
            return NULL;
        out = allocatePacket();
        if (out == NULL)
            return NULL;

        bool wakeRoom = false;
        bool taken = false;
        {
            std::unique_lock<std::mutex> lock(fifo->mutex);
            const Clock::time_point deadline = deadlineAfter(ms);
            /* Every cell is offered to proc once: all queued ones now, then
             * after each wake-up only those that arrived since. */
            uint32_t lastTested = fifo->oldestSequence - 1;
            auto found = scanNew(*fifo, proc, ref, lastTested);
            if (found == fifo->cells.end() && fifo->running && ms > 0) {
                WaiterCount waiting(fifo->dataWaiters);
                while (found == fifo->cells.end() && fifo->running) {
                    const bool timedOut =
                        fifo->dataCondition.wait_until(lock, deadline) == std::cv_status::timeout;
                    if (!fifo->running)
                        break;
                    found = scanNew(*fifo, proc, ref, lastTested);
                    if (timedOut)
                        break;
                }
            }
            if (fifo->running && found != fifo->cells.end()) {
                wakeRoom = takeCell(*fifo, found, out);
                taken = true;
            }
        }
        if (wakeRoom)
            fifo->roomCondition.notify_all();
        if (!taken) {
            free(out);
            out = NULL;
        }
        return out;
    } catch (...) {
        free(out);
        return NULL;
    }
}

uint32_t aPacketFifo_DrainPackets(uint64_t id, aPacketMatchProc proc, void* ref)
{
    if (proc == NULL)
        return 0;
    try {
        FifoRef fifo = lookup(id);
        if (!fifo)
            return 0;
        uint32_t removed = 0;
        bool wakeRoom = false;
        {
            std::lock_guard<std::mutex> lock(fifo->mutex);
            auto end = std::stable_partition(fifo->cells.begin(), fifo->cells.end(),
                                             [proc, ref](const Cell& c) { return !proc(&c.packet, ref); });
            removed = static_cast<uint32_t>(fifo->cells.end() - end);
            fifo->cells.erase(end, fifo->cells.end());
            fifo->updateOldest();
            wakeRoom = removed > 0 && fifo->roomWaiters > 0;
        }
        if (wakeRoom)
            fifo->roomCondition.notify_all();
        return removed;
    } catch (...) {
        return 0;
    }
}

uint32_t aPacketFifo_GetLength(uint64_t id)
{
    return countOf(id, [](const packetFifo& f) { return static_cast<uint32_t>(f.cells.size()); });
}

uint32_t aPacketFifo_GetDropCount(uint64_t id)
{
    return countOf(id, [](const packetFifo& f) { return f.dropped; });
}

aErr aPacketFifo_AwaitRoom(uint64_t id, uint32_t ms)
{
    try {
        FifoRef fifo = lookup(id);
        if (!fifo)
            return aErrNotFound;
        std::unique_lock<std::mutex> lock(fifo->mutex);
        if (fifo->running && fifo->cells.size() >= aPACKETFIFO_CAPACITY && ms > 0) {
            const Clock::time_point deadline = deadlineAfter(ms);
            WaiterCount waiting(fifo->roomWaiters);
            fifo->roomCondition.wait_until(lock, deadline, [&fifo] {
                return fifo->cells.size() < aPACKETFIFO_CAPACITY || !fifo->running;
            });
        }
        if (!fifo->running)
            return aErrNotFound;
        return fifo->cells.size() < aPACKETFIFO_CAPACITY ? aErrNone : aErrTimeout;
    } catch (...) {
        return aErrResource;
    }
}

aC_END

bool aPacketFifo_TakenWithin(uint64_t id, uint32_t ms)
{
    try {
        FifoRef fifo = lookup(id);
        if (!fifo)
            return false;
        std::lock_guard<std::mutex> lock(fifo->mutex);
        /* a reader that waits now reads as soon as it runs again */
        return fifo->dataWaiters > 0 ||
               (fifo->taken &&
                std::chrono::steady_clock::now() - fifo->lastTake <= std::chrono::milliseconds(ms));
    } catch (...) {
        return false;
    }
}
