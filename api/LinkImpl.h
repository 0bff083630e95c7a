/*
 * The shared implementation record behind Link objects.  Internal to the
 * library: only Link.cpp and the object-layer classes include it.
 */
#ifndef _Tessal_LinkImpl_H_
#define _Tessal_LinkImpl_H_

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Link.h"
#include "LocklessQueue.h"
#include "aLogger.h"

namespace Quenlor {
namespace Tessal {

/* One item of the stream worker's ring. */
struct asyncPacket {
    Link::StreamCallback callback;
    void* ref = nullptr;
    aPacket* packet = nullptr;  /* heap copy, freed by the worker */
};

struct StreamCallbackEntry {
    uint64_t key = 0;
    uint8_t fresh = 0;
    Link::StreamCallback callback;
    void* ref = nullptr;
    uint32_t lastValue = 0;
};

/* A stream worker: its thread, its ring and its wake-up.  The thread only
 * touches this record, never the LinkImpl, so a worker can outlive the
 * record when it has to (a callback that released the last Link). */
struct StreamWorker {
    static constexpr uint16_t kRingSlots = 500;
    LocklessQueue_SPSC<asyncPacket> ring{kRingSlots};
    std::mutex wakeLock;
    std::condition_variable wake;
    std::atomic<bool> stop{false};
    std::atomic<bool> deleteSelf{false};  /* detached: the thread frees the record */
    std::thread thread;

    ~StreamWorker();
    void run();
    void notify();
};

/* What the packet-log writer reads: the current link id. */
struct LogTarget {
    std::atomic<uint32_t> handle{0};
    std::atomic<uint32_t> emptySeen{0};  /* times the writer found nothing to write */
};

struct LinkImpl {
    std::atomic<uint32_t> handle{0};
    aLoggerRecord* logger = nullptr;
    LogTarget* logTarget = nullptr;
    bool logOn = false;
    NimboConfig config;
    std::map<uint64_t, StreamCallbackEntry> streamCallbacks;
    StreamWorker* worker = nullptr;         /* under streamLock */
    std::list<StreamWorker*> retiredWorkers;  /* stopped from their own thread; under retiredLock */
    std::mutex retiredLock;                   /* only around list operations, never a join */
    std::mutex streamLock;
    std::atomic<uint32_t> streamOverflows{0};
    uint32_t filterHandle = 0;  /* link id this record receives stream packets of */
    std::string name;
    linkSpec* spec = nullptr;

    ~LinkImpl();

    aErr connectFromSpec();
    aErr createLink(const linkSpec& s);
    aErr awaitRunning();
    bool running() const;
    aErr setStreamingActive(bool on);
    void queueCallback(const StreamCallbackEntry& entry, const aPacket* packet);
    void stopWorker(StreamWorker* w);
    void reapRetiredWorkers();
    aErr releaseHandle();
    void flushPacketLog();
    void afterConnect();
};

}  // namespace Tessal
}  // namespace Quenlor

#endif /* _Tessal_LinkImpl_H_ */
