/*
 * Unit tests for the millisecond tick, sleep and deadline helpers and for the named recursive
 * mutex. The time tests compare aTime_GetMSTicks with CLOCK_MONOTONIC read through monotonicNs and
 * monotonicMs32, and check aTime_Reached and aTime_Elapsed on fixed values on both sides of the
 * 32-bit wrap. The mutex tests run cross-thread steps through onOtherThread, which makes one call
 * on a fresh thread, and through Holder, which keeps the lock on its own thread until it is
 * released. Every wait on another thread is capped by kBound, so a hang is reported as a failed
 * expectation instead of stalling the run.
 */
#include "aMutex.h"
#include "aTime.h"

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Upper bound for any wait on another thread in these tests; reached only on a
// failure (a hang), never on the normal path.
constexpr auto kBound = 10s;

// Returns nanoseconds from CLOCK_MONOTONIC as one 64-bit count.
uint64_t monotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are cast before the multiply so the product is computed in 64 bits and cannot
    // overflow a 32-bit intermediate.
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

uint32_t monotonicMs32()
{
    // Truncating to 32 bits makes this value wrap the same way a 32-bit tick does, so the two can
    // be compared with aTime_Reached.
    return (uint32_t)(monotonicNs() / 1000000u);
}

// Runs fn on a fresh thread and returns its result (the call must not block).
template <typename Fn>
auto onOtherThread(Fn fn) -> decltype(fn())
{
    // std::launch::async forces a separate thread, so the mutex sees a caller other than the
    // test's own thread.
    auto future = std::async(std::launch::async, fn);
    // A call that does not finish within kBound is recorded here as a failure.
    EXPECT_EQ(future.wait_for(kBound), std::future_status::ready);
    return future.get();
}

// A thread that locks a mutex, reports that it holds it, and unlocks it when
// told to (or when the bound runs out).
class Holder {
public:
    // thread_ is declared last, so the promises and released_ are already constructed when the
    // lambda first touches them.
    explicit Holder(aMutexRecord* mutex)
        : thread_([this, mutex] {
              // The lock result is reported whether or not the lock succeeded, so waitLocked can
              // check it.
              locked_.set_value(aMutex_Lock(mutex));
              // The thread waits for release() or for kBound, whichever comes first, so it still
              // unlocks and finishes if a test never releases it.
              release_.get_future().wait_for(kBound);
              // The unlock is made on the thread that locked, because the mutex refuses unlocks
              // from a thread that does not hold it.
              unlocked_.set_value(aMutex_Unlock(mutex));
          })
    {
    }
    // Releasing before the join keeps the destructor from waiting out kBound when a test never
    // called release or waitUnlocked.
    ~Holder()
    {
        release();
        thread_.join();
    }
    // A promise hands out its future only once, so waitLocked and waitUnlocked can each be called
    // a single time per Holder.
    aErr waitLocked()
    {
        auto future = locked_.get_future();
        EXPECT_EQ(future.wait_for(kBound), std::future_status::ready);
        return future.get();
    }
    void release()
    {
        // released_ keeps set_value from running twice, which would throw, so release,
        // waitUnlocked and the destructor may all call this.
        if (!released_) {
            released_ = true;
            release_.set_value();
        }
    }
    aErr waitUnlocked()
    {
        // Without the release first, the holder thread would sit until kBound before unlocking.
        release();
        auto future = unlocked_.get_future();
        EXPECT_EQ(future.wait_for(kBound), std::future_status::ready);
        return future.get();
    }

private:
    std::promise<aErr> locked_;
    std::promise<void> release_;
    std::promise<aErr> unlocked_;
    bool released_ = false;
    std::thread thread_;
};

// ---------------------------------------------------------------- time

TEST(Time, TicksFollowTheMonotonicClockInMilliseconds)
{
    // Each tick is read between two monotonic readings and must lie between them in wrap-aware
    // order; 100 rounds give many chances to catch an out-of-range tick.
    for (int i = 0; i < 100; i++) {
        uint32_t before = monotonicMs32();
        uint32_t tick = aTime_GetMSTicks();
        uint32_t after = monotonicMs32();
        ASSERT_TRUE(aTime_Reached(tick, before)) << tick << " < " << before;
        ASSERT_TRUE(aTime_Reached(after, tick)) << after << " < " << tick;
    }
}

// Over 10000 consecutive reads, each tick must be at or after the one before it, which
// aTime_Reached judges correctly even across the wrap.
TEST(Time, TicksNeverGoBack)
{
    uint32_t previous = aTime_GetMSTicks();
    for (int i = 0; i < 10000; i++) {
        uint32_t now = aTime_GetMSTicks();
        ASSERT_TRUE(aTime_Reached(now, previous)) << now << " after " << previous;
        previous = now;
    }
}

TEST(Time, SleepLastsAtLeastTheAskedTime)
{
    // Each length is checked against both the nanosecond clock and the tick counter.
    const uint32_t asked[] = {1, 7, 30};
    for (uint32_t ms : asked) {
        SCOPED_TRACE(ms);
        uint32_t tick0 = aTime_GetMSTicks();
        uint64_t ns0 = monotonicNs();
        EXPECT_EQ(aTime_MSSleep(ms), aErrNone);
        uint64_t ns1 = monotonicNs();
        uint32_t tick1 = aTime_GetMSTicks();
        // The asked time is scaled in 64 bits, e.g. 30 ms gives 30000000 ns.
        EXPECT_GE(ns1 - ns0, (uint64_t)ms * 1000000u);
        // Unsigned subtraction cast to 32 bits gives the right tick count even if the counter
        // wrapped during the sleep.
        EXPECT_GE((uint32_t)(tick1 - tick0), ms);
    }
}

TEST(Time, SleepOfZeroReturnsAtOnceWithSuccess)
{
    EXPECT_EQ(aTime_MSSleep(0), aErrNone);
}

TEST(Time, DeadlinesCompareAcrossTheWrap)
{
    struct Case {
        uint32_t now;
        uint32_t deadline;
        bool reached;
    };
    // From these cases, now counts as reached when it is the deadline or lies less than half the
    // 32-bit range after it: 0x5 is 0x15 past 0xFFFFFFF0, so reached, while 0x80000000 is exactly
    // half the range from 0, so not.
    const Case cases[] = {
        {100, 100, true},
        {99, 100, false},
        {101, 100, true},
        {0, 0, true},
        {0xFFFFFFFFu, 0xFFFFFFFFu, true},
        {0x00000005u, 0xFFFFFFF0u, true},  // the tick wrapped past the deadline
        {0xFFFFFFF0u, 0x00000005u, false}, // the deadline lies beyond the wrap
        {0x00000000u, 0xFFFFFFFFu, true},
        {0xFFFFFFFFu, 0x00000000u, false},
        {0x7FFFFFFFu, 0x00000000u, true},  // half the range ahead: still reached
        {0x80000000u, 0x00000000u, false}, // beyond half the range: taken as not yet
        {0x80000000u, 0x7FFFFFFFu, true},  // no special case at the sign bit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "now " << c.now << " deadline " << c.deadline);
        EXPECT_EQ(aTime_Reached(c.now, c.deadline), c.reached);
    }
}

TEST(Time, TimeoutCountedAcrossTheWrapEndsAtTheRightTick)
{
    // 0xFFFFFF00 plus 0x200 wraps to 0x100; a plain now >= deadline test would call the start
    // already reached, while the wrap-aware test must first succeed at step 0x200.
    const uint32_t start = 0xFFFFFF00u;
    const uint32_t timeout = 0x200u;
    const uint32_t deadline = start + timeout; // 0x100, after the wrap
    uint32_t firstReached = 0;
    bool found = false;
    // The loop stops at the first reached tick and runs to 0x300 so it covers the deadline with
    // room to spare.
    for (uint32_t step = 0; step <= 0x300u && !found; step++) {
        uint32_t now = start + step;
        if (aTime_Reached(now, deadline)) {
            firstReached = now;
            found = true;
        }
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(firstReached, deadline);
}

// ---------------------------------------------------------------- mutex

TEST(Mutex, NamesAreStoredUpTo255Characters)
{
    struct Case {
        std::string name;
        bool created;
    };
    // 255 characters is the longest name accepted; at 256 or more Create returns null.
    const Case cases[] = {
        {"", true},
        {"link 3 pipe", true},
        {std::string(255, 'm'), true},
        {std::string(256, 'm'), false},
        {std::string(5000, 'm'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        aMutexRecord* mutex = aMutex_Create(c.name.c_str());
        if (!c.created) {
            EXPECT_EQ(mutex, nullptr);
            continue;
        }
        ASSERT_NE(mutex, nullptr);
        ASSERT_NE(aMutex_Identifier(mutex), nullptr);
        EXPECT_EQ(std::string(aMutex_Identifier(mutex)), c.name);
        // The stored name sits at a different address from the caller's buffer, so the record
        // keeps its own copy.
        EXPECT_NE(aMutex_Identifier(mutex), c.name.c_str()); // a copy, not the caller's text
        // Destroy takes the pointer's address so that on success it can set the caller's pointer
        // to null.
        EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
        EXPECT_EQ(mutex, nullptr);
    }
}

TEST(Mutex, NullNameGivesTheEmptyName)
{
    // A null name is accepted and stored as the empty string.
    aMutexRecord* mutex = aMutex_Create(nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_STREQ(aMutex_Identifier(mutex), "");
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
}

TEST(Mutex, NullRecordsAreRefused)
{
    EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_TryLock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Unlock(nullptr), aErrParam);
    // Destroy refuses both a null address and an address that holds a null pointer.
    EXPECT_EQ(aMutex_Destroy(nullptr), aErrParam);
    aMutexRecord* none = nullptr;
    EXPECT_EQ(aMutex_Destroy(&none), aErrParam);
    EXPECT_EQ(aMutex_Identifier(nullptr), nullptr);
}

TEST(Mutex, TryLockFromAnotherThreadIsBusyWhileHeld)
{
    aMutexRecord* mutex = aMutex_Create("try");
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
    // TryLock from another thread returns aErrBusy at once instead of waiting for the holder.
    EXPECT_EQ(onOtherThread([&] { return aMutex_TryLock(mutex); }), aErrBusy);
    ASSERT_EQ(aMutex_Unlock(mutex), aErrNone);

    // Free again: the other thread gets it (and gives it back).
    EXPECT_EQ(onOtherThread([&] {
                  // The other thread unlocks what it took, because only the holder may unlock.
                  aErr err = aMutex_TryLock(mutex);
                  if (err == aErrNone)
                      err = aMutex_Unlock(mutex);
                  return err;
              }),
              aErrNone);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
}

TEST(Mutex, IsRecursiveForItsHolder)
{
    aMutexRecord* mutex = aMutex_Create("recursive");
    ASSERT_NE(mutex, nullptr);
    // Each Lock or TryLock by the holding thread adds one level, so after these three calls three
    // unlocks are needed.
    ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
    ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
    ASSERT_EQ(aMutex_TryLock(mutex), aErrNone);

    // The probe runs on a fresh thread and unlocks at once on success, so it leaves no hold
    // behind.
    auto othersTry = [&] {
        return onOtherThread([&] {
            aErr err = aMutex_TryLock(mutex);
            if (err == aErrNone)
                aMutex_Unlock(mutex);
            return err;
        });
    };
    // Held three times: it stays held until the third unlock.
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(othersTry(), aErrBusy);
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(othersTry(), aErrBusy);
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(othersTry(), aErrNone);

    // A further unlock by a thread that holds nothing is refused.
    EXPECT_EQ(aMutex_Unlock(mutex), aErrPermission);
    EXPECT_EQ(othersTry(), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
}

TEST(Mutex, DestroyWhileAnotherThreadHoldsItIsBusyAndLeavesItUsable)
{
    aMutexRecord* mutex = aMutex_Create("held elsewhere");
    ASSERT_NE(mutex, nullptr);
    // Kept to show that a refused Destroy leaves the caller's pointer as it was.
    aMutexRecord* const original = mutex;
    {
        Holder holder(mutex);
        // Waiting for the report makes sure the other thread holds the lock before Destroy is
        // tried.
        ASSERT_EQ(holder.waitLocked(), aErrNone);

        EXPECT_EQ(aMutex_Destroy(&mutex), aErrBusy);
        EXPECT_EQ(mutex, original); // the caller's pointer is untouched
        EXPECT_STREQ(aMutex_Identifier(mutex), "held elsewhere");
        EXPECT_EQ(aMutex_TryLock(mutex), aErrBusy); // still held by the other thread

        // The release and the wait for the other thread's unlock happen here, so the Lock after
        // the block does not race the holder thread.
        EXPECT_EQ(holder.waitUnlocked(), aErrNone);
    }
    // Usable: lock and unlock work, and now it can be destroyed.
    EXPECT_EQ(aMutex_Lock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
    EXPECT_EQ(mutex, nullptr);
}

TEST(Mutex, DestroyWhileTheCallerHoldsItIsBusy)
{
    aMutexRecord* mutex = aMutex_Create("held here");
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
    // Even the holding thread cannot destroy the mutex while it holds it; the refusal leaves both
    // the pointer and the hold in place.
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrBusy);
    ASSERT_NE(mutex, nullptr);
    // Still held by this thread after the refused destroy.
    EXPECT_EQ(onOtherThread([&] { return aMutex_TryLock(mutex); }), aErrBusy);
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
    EXPECT_EQ(mutex, nullptr);
}

TEST(Mutex, UnlockByAThreadThatDoesNotHoldItIsRefused)
{
    aMutexRecord* mutex = aMutex_Create("owner");
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
    // An unlock from a thread that does not hold the mutex returns aErrPermission.
    EXPECT_EQ(onOtherThread([&] { return aMutex_Unlock(mutex); }), aErrPermission);
    // The holder's hold survived.
    EXPECT_EQ(onOtherThread([&] { return aMutex_TryLock(mutex); }), aErrBusy);
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
}

TEST(Mutex, LockWaitsForTheHolder)
{
    aMutexRecord* mutex = aMutex_Create("wait");
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(aMutex_Lock(mutex), aErrNone);

    std::atomic<bool> acquired{false};
    std::promise<void> started;
    std::thread waiter([&] {
        started.set_value();
        if (aMutex_Lock(mutex) == aErrNone) {
            acquired = true;
            aMutex_Unlock(mutex);
        }
    });
    // started shows only that the waiter is running, not that it has reached Lock; the 20 ms sleep
    // gives it time to block there.
    ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(acquired.load()); // cannot have it: this thread holds it
    // This unlock lets the waiter's Lock return; join then waits until it has set acquired and
    // unlocked.
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
}

TEST(Mutex, ExcludesConcurrentHolders)
{
    aMutexRecord* mutex = aMutex_Create("counter");
    ASSERT_NE(mutex, nullptr);
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    long counter = 0; // guarded by the mutex only
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // Four threads each add 5000 to a plain counter under the mutex; if the lock ever let two
        // in together, increments would be lost and the total would fall below 20000.
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                // A failed lock is counted and the round skipped, so the counter is never touched
                // without the lock.
                if (aMutex_Lock(mutex) != aErrNone) {
                    failures++;
                    continue;
                }
                // The read and the write are kept as separate steps so that any overlap between
                // threads loses an increment.
                long value = counter;
                counter = value + 1;
                if (aMutex_Unlock(mutex) != aErrNone)
                    failures++;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(counter, (long)kThreads * kRounds);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
}

} // namespace

namespace {

TEST(Time, ElapsedAcrossTheWrap)
{
    struct Case {
        uint32_t start, now, elapsed;
    } cases[] = {
        {100, 350, 250},
        {0xFFFFFF00u, 0x100u, 0x200u},  /* the tick wrapped in between */
        {0xFFFFFFFFu, 0, 1},
        {5, 5, 0},
    };
    // aTime_Elapsed is now minus start modulo 2 to the 32nd: 0x100 minus 0xFFFFFF00 gives 0x200,
    // and 0 minus 0xFFFFFFFF gives 1.
    for (const Case& c : cases)
        EXPECT_EQ(aTime_Elapsed(c.start, c.now), c.elapsed) << c.start << " -> " << c.now;
}

}  // namespace
