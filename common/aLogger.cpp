/*
 * Logger thread: calls the caller's procedure with the open log file until
 * disabled.  The stop waits at most 5 s; a thread that does not end by then
 * is reported and left alone, together with everything it uses.
 */
#include "aLogger.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace {
// sValid rejects any record whose check differs from this value, and Destroy sets it to 0 just
// before deleting the record.
constexpr uint16_t kLoggerCheck = 0xDEED;
constexpr int kDisableSteps = 5;  /* x 1000 ms */

// The thread's lambda holds its own shared_ptr to this, so the done flag and condition variable
// stay usable after Disable resets threadState or detaches the thread.
struct ThreadState {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
};
}  // namespace

struct aLoggerRecord {
    void* ref = nullptr;
    aLoggerProc proc = nullptr;
    aFileRecord* file = nullptr;
    std::thread thread;
    std::shared_ptr<ThreadState> threadState;
    std::atomic<uint16_t> running{0};
    uint16_t check = kLoggerCheck;
    bool abandoned = false;  /* a thread was left running: keep everything */
};

static bool sValid(const aLoggerRecord* logger)
{
    return logger != nullptr && logger->check == kLoggerCheck;
}

aLoggerRecord* aLogger_Create(void* ref, aLoggerProc proc, const char* fileName)
{
    if (fileName == nullptr || strlen(fileName) >= PATH_MAX || fileName[0] == '\0')
        return nullptr;
    aLoggerRecord* logger = new (std::nothrow) aLoggerRecord();
    if (logger == nullptr)
        return nullptr;
    logger->ref = ref;
    logger->proc = proc;
    logger->file = aFile_Open(fileName, aFileModeReadWrite);
    if (logger->file == nullptr) {
        delete logger;
        return nullptr;
    }
    return logger;
}

static void sLoggerThread(aLoggerRecord* logger)
{
    // Disable may already have cleared running before the thread first runs; the thread then ends
    // at once.
    if (!sValid(logger) || !logger->running.load())
        return;
    // proc is called back to back with no pause, so each call must return for the loop to see
    // running drop; with no proc the loop checks every 5 ms.
    while (logger->running.load()) {
        if (logger->proc != nullptr)
            logger->proc(logger->file, logger->ref);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

aErr aLogger_Enable(aLoggerRecord* logger)
{
    if (!sValid(logger))
        return aErrParam;
    if (logger->running.load())
        return aErrNone;
    if (logger->abandoned)
        return aErrResource;
    // Set before the thread is created, so the thread's first check sees it.
    logger->running = 1;
    try {
        auto state = std::make_shared<ThreadState>();
        logger->threadState = state;
        logger->thread = std::thread([logger, state]() {
            sLoggerThread(logger);
            std::lock_guard<std::mutex> g(state->lock);
            state->done = true;
            state->cv.notify_all();
        });
    } catch (...) {
        // make_shared or thread creation threw: running and the shared state are undone, so a
        // later Enable may try again.
        logger->running = 0;
        logger->threadState.reset();
        return aErrResource;
    }
    return aErrNone;
}

aErr aLogger_Disable(aLoggerRecord* logger)
{
    if (!sValid(logger))
        return aErrParam;
    if (!logger->running.load())
        return aErrNone;
    logger->running = 0;
    std::shared_ptr<ThreadState> state = logger->threadState;
    bool done = false;
    if (state) {
        std::unique_lock<std::mutex> g(state->lock);
        // Each round waits up to 1000 ms and ends early once done is set; five rounds give the 5 s
        // limit.
        for (int i = 0; i < kDisableSteps && !done; i++)
            done = state->cv.wait_for(g, std::chrono::milliseconds(1000), [&] { return state->done; });
    }
    if (!done) {
        fprintf(stderr, "aLogger: logger thread did not end within %d s; left running\n",
                kDisableSteps);
        fflush(stderr);
        // A joinable std::thread that is replaced or destroyed terminates the process, so it is
        // detached; abandoned then makes Enable fail and keeps Destroy from freeing anything.
        if (logger->thread.joinable())
            logger->thread.detach();
        logger->abandoned = true;
        return aErrTimeout;
    }
    if (logger->thread.joinable())
        logger->thread.join();
    logger->threadState.reset();
    return aErrNone;
}

aErr aLogger_Destroy(aLoggerRecord** logger)
{
    // Unlike Enable and Disable, a null or invalid record is not reported as an error here.
    if (logger == nullptr || !sValid(*logger))
        return aErrNone;
    aLoggerRecord* l = *logger;
    aErr e = aErrNone;
    if (l->running.load())
        e = aLogger_Disable(l);
    // A record with an abandoned thread is never freed; every call returns aErrTimeout and leaves
    // *logger unchanged.
    if (e != aErrNone || l->abandoned)
        return e != aErrNone ? e : aErrTimeout;  /* the thread may still use the file */
    if (l->file != nullptr)
        aFile_Close(&l->file);
    l->check = 0;
    delete l;
    *logger = nullptr;
    return aErrNone;
}
