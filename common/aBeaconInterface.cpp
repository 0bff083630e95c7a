#include "aBeaconInterface.h"

#include "aDebug.h"
#include "aServer.h"

#include <czmq.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

/* The beacon-interface lock: error-checking, so a thread that already holds
 * it is refused (EDEADLK) rather than blocked forever, and an unlock by a
 * thread that does not hold it is refused too. */
pthread_mutex_t gLock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

/* The texts themselves, under their own short-lived lock, so that reading
 * them never waits for a discovery that holds the beacon-interface lock. */
std::mutex& stateLock()
{
    static std::mutex m;
    return m;
}
std::string gCurrent;          /* our text of the current interface */
std::string gBackup;           /* our text saved by backupSetAndLock */
std::string gBackupLibrary;    /* the messaging library's own setting, saved alike */
bool gBackupHeld = false;

bool takeLock(const char* who)
{
    aDebug_Printf(aDEBUG_BEACON_LOCK, "%s PRE-LOCK\n", who);
    int rc = pthread_mutex_lock(&gLock);
    if (rc != 0) {
        aDebug_Printf(aDEBUG_BEACON_LOCK, "%s lock refused (%d)\n", who, rc);
        return false;
    }
    aDebug_Printf(aDEBUG_BEACON_LOCK, "%s LOCKED\n", who);
    return true;
}

void releaseLock()
{
    pthread_mutex_unlock(&gLock);
}

/* Sets the messaging library's interface to `name`; state lock held.  The
 * library frees its old text when it takes a new one, and each of its
 * beacons reads that text when configured and again after a failed send:
 * so the text is left as it is when it already says `name`, and while a
 * library beacon made here runs (a beacon made meanwhile for another
 * interface is one of our own, see aBeacon_New). */
void setLibraryInterfaceLocked(const std::string& name)
{
    const char* library = zsys_interface();
    if (library != nullptr && name == library)
        return;
    if (aBeacon_LibraryBeaconsRunning()) {
        aDebug_Printf(aDEBUG_SERVER_BEACON, "a library beacon runs: its interface %s stays\n",
                      library != nullptr ? library : "");
        return;
    }
    zsys_set_interface(name.c_str());
}

/* Sets our text and the messaging library's interface; state lock held. */
void setCurrentLocked(const std::string& text)
{
    gCurrent = text;
    setLibraryInterfaceLocked(aBeaconInterface_NameOf(text));
}

const char* threadCopy(std::string& copy, const std::string& text)
{
    try {
        copy = text;
    } catch (...) {
        return "";
    }
    return copy.c_str();
}

}  // namespace

void aBeacon_PrepareMessaging()
{
    static std::once_flag once;
    std::call_once(once, [] {
        zsys_handler_set(NULL);
        zsys_init();
        /* Runs before the library's own shutdown, which it registered in
         * zsys_init: links still using sockets are closed first. */
        atexit(aLink_ReleaseMessagingLinks);
    });
}

bool aMessaging_MakePair(const void* owner, const char* name, int hwm, zsock_t** bound,
                         zsock_t** connecting)
{
    /* The count keeps the endpoint unique when a new owner gets the address
     * of one just freed, whose sockets may still hold the old endpoint. */
    static std::atomic<unsigned> made{0};
    char endpoint[96];
    snprintf(endpoint, sizeof endpoint, "inproc://tessal-%p-%s-%u", owner, name, made.fetch_add(1));
    *bound = zsock_new(ZMQ_DEALER);
    *connecting = zsock_new(ZMQ_DEALER);
    if (*bound == nullptr || *connecting == nullptr)
        return false;
    for (zsock_t* z : {*bound, *connecting}) {
        zsock_set_linger(z, 0);
        if (hwm > 0) {
            zsock_set_sndhwm(z, hwm);
            zsock_set_rcvhwm(z, hwm);
        }
    }
    return zsock_bind(*bound, "%s", endpoint) == 0 && zsock_connect(*connecting, "%s", endpoint) == 0;
}

bool aBeaconInterface_IsValid(const char* text)
{
    if (text == nullptr)
        return false;
    if (text[0] == '\0' || strcmp(text, "*") == 0)
        return true;
    struct in_addr a;
    return inet_pton(AF_INET, text, &a) == 1;
}

std::string aBeaconInterface_NameOf(const std::string& text)
{
    struct in_addr want;
    if (text.empty() || text == "*" || inet_pton(AF_INET, text.c_str(), &want) != 1)
        return text;
    std::string name;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return name;
    for (const struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET || ifa->ifa_name == nullptr)
            continue;
        if (((const struct sockaddr_in*)ifa->ifa_addr)->sin_addr.s_addr == want.s_addr) {
            name = ifa->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    return name;
}

bool zBeaconInterface_setAndLock(const char* networkInterface)
{
    if (!aBeaconInterface_IsValid(networkInterface))
        return false;
    aBeacon_PrepareMessaging();
    if (!takeLock(__func__))
        return false;
    try {
        std::lock_guard<std::mutex> g(stateLock());
        setCurrentLocked(networkInterface);
    } catch (...) {
        releaseLock();
        return false;
    }
    return true;
}

void zBeaconInterface_unlock(void)
{
    aDebug_Printf(aDEBUG_BEACON_LOCK, "%s: UNLOCKING\n", __func__);
    releaseLock();
}

bool zBeaconInterface_backupSetAndLock(const char* networkInterface)
{
    if (!aBeaconInterface_IsValid(networkInterface))
        return false;
    aBeacon_PrepareMessaging();
    aDebug_Printf(aDEBUG_BEACON_LOCK, "%s Reserving memory for _backupInterface\n", "_configureBackup");
    if (!takeLock(__func__))
        return false;
    try {
        std::lock_guard<std::mutex> g(stateLock());
        gBackup = gCurrent;
        const char* lib = zsys_interface();
        gBackupLibrary = lib != nullptr ? lib : "";
        gBackupHeld = true;
        setCurrentLocked(networkInterface);
    } catch (...) {
        releaseLock();
        return false;
    }
    return true;
}

void zBeaconInterface_restoreAndUnlock(void)
{
    try {
        std::lock_guard<std::mutex> g(stateLock());
        if (gBackupHeld) {
            gCurrent = gBackup;
            setLibraryInterfaceLocked(gBackupLibrary);
            gBackupHeld = false;
        }
    } catch (...) {
    }
    aDebug_Printf(aDEBUG_BEACON_LOCK, "%s UNLOCKING\n", __func__);
    releaseLock();
}

const char* zBeaconInterface_get(void)
{
    try {
        std::lock_guard<std::mutex> g(stateLock());
        thread_local std::string copy;
        return threadCopy(copy, gCurrent);
    } catch (...) {
        return "";
    }
}

const char* zBeaconInterface_getAndLock(void)
{
    if (!takeLock(__func__))
        return nullptr;
    return zBeaconInterface_get();
}

const char* zBeaconInterface_getBackup(void)
{
    try {
        std::lock_guard<std::mutex> g(stateLock());
        thread_local std::string copy;
        return threadCopy(copy, gBackup);
    } catch (...) {
        return "";
    }
}

const char* zBeaconInterface_getBackupAndLock(void)
{
    aDebug_Printf(aDEBUG_BEACON_LOCK, "%s Reserving memory for _backupInterface\n", "_configureBackup");
    if (!takeLock(__func__))
        return nullptr;
    return zBeaconInterface_getBackup();
}
