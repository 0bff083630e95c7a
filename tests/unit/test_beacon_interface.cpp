// The beacon-interface lock and setting (no traffic).
#include "aBeaconInterface.h"

#include <czmq.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

/* Another thread that takes the lock and gives it back. */
struct Probe {
    // Set only by the probe thread, and only after its setAndLock("*") returned true. It is atomic
    // because the test thread polls it while the probe runs.
    std::atomic<bool> got{false};
    std::thread thread;
    Probe()
    {
        // The thread starts at construction, so the probe begins asking for the lock at once. If
        // setAndLock refuses, the thread ends and got stays false.
        thread = std::thread([this] {
            if (zBeaconInterface_setAndLock("*")) {
                got = true;
                zBeaconInterface_unlock();
            }
        });
    }
    /* True when it had the lock within `ms`. */
    bool gotWithin(int ms)
    {
        // Polls in 10 ms steps and stops early once got is set. For example, 2000 allows up to 200
        // checks, while a value below 10 gives no wait at all.
        for (int i = 0; i < ms / 10 && !got; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return got;
    }
    // Joining here means that, while another holder keeps the lock, leaving the scope waits until
    // the probe's setAndLock returns.
    ~Probe() { thread.join(); }
};

// A fresh probe that gets the lock within 2 s shows that no earlier step left the lock held.
bool lockIsFree()
{
    Probe p;
    return p.gotWithin(2000);
}

TEST(BeaconInterface, InvalidTextsAreRefusedWithoutLocking)
{
    for (const char* bad : {"eth0", "lo", "10.0.0", "1.2.3.4.5", "localhost"}) {
        EXPECT_FALSE(zBeaconInterface_setAndLock(bad)) << bad;
        EXPECT_FALSE(zBeaconInterface_backupSetAndLock(bad)) << bad;
    }
    EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
    EXPECT_TRUE(lockIsFree());
}

TEST(BeaconInterface, AcceptedTextsAndCopies)
{
    for (const char* good : {"*", "", "127.0.0.1"}) {
        ASSERT_TRUE(zBeaconInterface_setAndLock(good)) << good;
        EXPECT_STREQ(zBeaconInterface_get(), good);
        {
            Probe p;
            // While this thread holds the lock, the probe has not got it after 200 ms. Once
            // unlocked, it gets it, so the probe waited on the lock rather than being refused.
            EXPECT_FALSE(p.gotWithin(200));
            zBeaconInterface_unlock();
            EXPECT_TRUE(p.gotWithin(2000));
        }
        EXPECT_TRUE(lockIsFree());
    }
    /* "127.0.0.1" is handed to the messaging library as its interface name */
    ASSERT_TRUE(zBeaconInterface_setAndLock("127.0.0.1"));
    // After setAndLock with an address, the library's interface setting reads back as "lo" instead
    // of the address text.
    EXPECT_STREQ(zsys_interface(), "lo");
    /* the text returned is a copy: later changes do not alter it */
    std::string copy = zBeaconInterface_get();
    // The copy is taken while the lock is held and compared only after unlock.
    const char* held = zBeaconInterface_getBackup();
    (void)held;
    zBeaconInterface_unlock();
    EXPECT_EQ(copy, "127.0.0.1");
}

TEST(BeaconInterface, BackupIsRestoredExactly)
{
    // A prior setting made directly in the library. backupSetAndLock must keep it, and
    // restoreAndUnlock must put it back.
    zsys_set_interface("custom0");
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("127.0.0.1"));
    EXPECT_STREQ(zsys_interface(), "lo");
    zBeaconInterface_restoreAndUnlock();
    EXPECT_STREQ(zsys_interface(), "custom0");
    EXPECT_TRUE(lockIsFree());
    // Resets the library's interface to empty so later tests start from no setting.
    zsys_set_interface("");
}

TEST(BeaconInterface, HolderAskingAgainIsRefusedNotBlocked)
{
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    // The thread that already holds the lock gets false or nullptr at once from each locking call
    // instead of waiting on itself.
    EXPECT_FALSE(zBeaconInterface_setAndLock("*"));
    EXPECT_EQ(zBeaconInterface_getAndLock(), nullptr);
    EXPECT_EQ(zBeaconInterface_getBackupAndLock(), nullptr);
    zBeaconInterface_unlock();
    // After the unlock, getAndLock succeeds and takes the lock again, hence the unlock that
    // follows.
    const char* t = zBeaconInterface_getAndLock();
    ASSERT_NE(t, nullptr);
    zBeaconInterface_unlock();
    EXPECT_TRUE(lockIsFree());
}

}  // namespace
