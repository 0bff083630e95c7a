/*
 * Keeps a store rooted at one directory, with a subdirectory per device named by its serial as
 * eight uppercase hex digits. Device lookups and listings walk directories through aDirectory_List
 * with static callbacks that receive their state through a void pointer. Writes go through
 * writeFile, which records a worded reason in m_lastError. lockDevice and StoreLock share a
 * process-wide, mutex-guarded table of flock'd lock files in the root, counted per path so the
 * same device can be locked again within the process. Create_Store turns a constructor failure
 * into a displayed message and a null pointer.
 */
#include "FlintorStore.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BirdFile.h"
#include "FlintorDisplayInterface.h"
#include "Log.h"
#include "ServerComm.h"
#include "aFile.h"

namespace {

// State for _find_item: found starts false, name is the wanted base name, and item may be null
// when only existence matters.
struct FindContext {
    bool found;
    const char* name;
    StoreItem* item;
};

void splitPath(const std::string& full, std::string* dir, std::string* base)
{
    // Example: "/r/0000ABCD" gives dir "/r" and base "0000ABCD"; a text without a slash gives an
    // empty dir and the whole text as base.
    size_t slash = full.find_last_of('/');
    if (slash == std::string::npos) {
        *dir = std::string();
        *base = full;
    } else {
        *dir = full.substr(0, slash);
        *base = full.substr(slash + 1);
    }
}

} // namespace

/* ---- StoreItem -------------------------------------------------------- */

StoreItem::StoreItem() : flag(2) {}

// With name "/r" and path "0000ABCD", the attributes are read from "/r/0000ABCD/.settings".
StoreItem::StoreItem(const std::string& name_, const std::string& path_, uint8_t flag_)
    : name(name_), path(path_), flag(flag_),
      attributes(pathJoin(name_.c_str(), path_.c_str(), ".settings", nullptr).c_str())
{
}

StoreItem StoreItem::withoutAttributes(const std::string& name, const std::string& path,
                                       uint8_t flag)
{
    StoreItem item;
    item.name = name;
    item.path = path;
    item.flag = flag;
    return item;
}

std::string StoreItem::fullPath() const
{
    return pathJoin(name.c_str(), path.c_str(), nullptr);
}

/* ---- FlintorStore ----------------------------------------------------- */

FlintorStore::FlintorStore(const char* root) : m_root(root ? root : "")
{
    createDirectory(m_root.c_str());
}

void FlintorStore::createDirectory(const char* path)
{
    struct stat st;
    // An existing directory is accepted as is; an existing non-directory throws rather than being
    // replaced.
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            Log_Debug(DEBUG_Flintor, "FlintorStore: [%s] already exists.\n", path);
            return;
        }
        throw std::runtime_error(std::string("FlintorStore: ") + path + " exists and is a file");
    }
    aErr err = aDirectory_Ensure(path, 0755);
    // Both the error and the directory's presence are checked; when Ensure reports success but the
    // directory is absent, aErrPermission is the number reported.
    if (err != aErrNone || !aDirectory_Exists(path))
        throw std::runtime_error(std::string("FlintorStore: Could not create directory ") + path +
                                 " error " + std::to_string(err != aErrNone ? err : aErrPermission));
    Log_Debug(DEBUG_Flintor, "FlintorStore: Created directory [%s].\n", path);
}

StoreItem FlintorStore::deviceDirectory(uint32_t serial)
{
    char name[9];
    // Serial 0xABCD gives "0000ABCD"; the buffer holds eight digits plus the terminator.
    snprintf(name, sizeof name, "%08X", serial);
    return deviceDirectory(name);
}

StoreItem FlintorStore::deviceDirectory(const char* name)
{
    createDirectory(pathJoin(m_root.c_str(), name, nullptr).c_str());
    // The directory exists at this point, so the StoreItem constructor can load or create its
    // .settings file.
    return StoreItem(m_root, name, 1);
}

bool FlintorStore::_find_item(const aDirectoryEntry* entry, void* context)
{
    FindContext* ctx = static_cast<FindContext*>(context);
    Log_Debug(DEBUG_Flintor, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
              entry->isDirectory ? 1 : 0, (int)entry->size, ctx->name);
    std::string dir, base;
    splitPath(entry->path, &dir, &base);
    /* Only a directory of exactly that name is the device's entry. */
    if (!entry->isDirectory || base != ctx->name)
        return true;
    // Returns false on the match and true for every other entry, so the first matching directory
    // wins.
    ctx->found = true;
    if (ctx->item)
        *ctx->item = StoreItem(dir, base, 1);
    return false;
}

bool FlintorStore::FindDevice(uint32_t serial, StoreItem* item)
{
    char name[9];
    snprintf(name, sizeof name, "%08X", serial);
    return FindDevice(name, item);
}

bool FlintorStore::FindDevice(const char* name, StoreItem* item)
{
    FindContext ctx{false, name, item};
    aDirectory_List(m_root.c_str(), _find_item, &ctx);
    Log_Debug(DEBUG_Flintor, "FlintorStore: FindDevice %s %s.\n", ctx.found ? "Found" : "Not Found",
              name);
    return ctx.found;
}

bool FlintorStore::_find_items(const aDirectoryEntry* entry, void* context)
{
    std::vector<StoreItem>* out = static_cast<std::vector<StoreItem>*>(context);
    Log_Debug(DEBUG_Flintor, "%s([%s], %d, %d)\n", "_find_items", entry->path,
              entry->isDirectory ? 1 : 0, (int)entry->size);
    std::string dir, base;
    splitPath(entry->path, &dir, &base);
    // Names starting with '.' are skipped, which keeps .settings out of the list.
    if (base.empty() || base[0] == '.')
        return true;
    /* Entries inside a device directory carry no attribute file of their own. */
    out->push_back(StoreItem::withoutAttributes(dir, base, entry->isDirectory ? 1 : 0));
    return true;
}

bool FlintorStore::listBirds(uint32_t serial, std::vector<StoreItem>* out)
{
    StoreItem item;
    // Returns true even when out is null or the device is absent; out is appended to, never
    // cleared.
    if (out && FindDevice(serial, &item))
        aDirectory_List(item.fullPath().c_str(), _find_items, out);
    return true;
}

BirdFile FlintorStore::GetBird(const StoreItem& item, const char* fileName)
{
    std::string path = pathJoin(item.name.c_str(), item.path.c_str(), fileName, nullptr);
    if (!BirdFile::isBirdFile(path.c_str()))
        throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path.c_str());
}

aErr FlintorStore::writeFile(const StoreItem& item, const char* fileName, const uint8_t* data,
                             uint32_t length)
{
    // Cleared first so a failed call never leaves a stale reason; a null argument fails with an
    // empty lastError.
    m_lastError.clear();
    if (!data || !fileName)
        return aErrNotFound;
    std::string path = pathJoin(item.name.c_str(), item.path.c_str(), fileName, nullptr);
    aErr err = aFile_WriteAtomic(path.c_str(), data, length);
    if (err != aErrNone)
        m_lastError = std::string(strerror(errno)) + " (" + aError_GetErrorDescription(err) + ")";
    return err;
}

/* ---- device locks ----------------------------------------------------- */

namespace {

const int kLockWaitMinutes = 30;

// fd keeps the flock alive; count is how many StoreLock objects in this process share the path.
struct HeldLock {
    int fd;
    int count;
};

// Function-local statics are built on first use, so the table exists before any lock is taken.
std::mutex& lockTableMutex()
{
    static std::mutex m;
    return m;
}

std::map<std::string, HeldLock>& lockTable()
{
    static std::map<std::string, HeldLock> table;
    return table;
}

} // namespace

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept
{
    if (this != &other) {
        // The lock this object already holds is released before it takes over the other's path;
        // clearing other.m_path keeps its destructor from releasing twice.
        release();
        m_path = std::move(other.m_path);
        other.m_path.clear();
    }
    return *this;
}

void StoreLock::release()
{
    if (m_path.empty())
        return;
    std::lock_guard<std::mutex> g(lockTableMutex());
    auto it = lockTable().find(m_path);
    if (it != lockTable().end() && --it->second.count == 0) {
        unlink(m_path.c_str());  /* still held: nobody else holds this file */
        close(it->second.fd);    /* ends the flock */
        lockTable().erase(it);
    }
    m_path.clear();
}

StoreLock FlintorStore::lockDevice(uint32_t serial, FlintorDisplayInterface* display,
                                   std::string* problem)
{
    char name[32];
    // Example: serial 0xABCD gives ".0000ABCD.lock"; the leading dot keeps it apart from the
    // device directory "0000ABCD".
    snprintf(name, sizeof name, ".%08X.lock", serial);
    std::string path = pathJoin(m_root.c_str(), name, nullptr);
    StoreLock lock;
    // The table mutex stays held through the whole wait loop below, so other threads in this
    // process calling lockDevice or release block until it ends.
    std::lock_guard<std::mutex> g(lockTableMutex());
    auto it = lockTable().find(path);
    // A path already in the table only gains a count, without touching the file.
    if (it != lockTable().end()) {
        it->second.count++;
        lock.m_path = path;
        return lock;
    }
    /* The lock file is removed by the holder as it lets go, so a lock taken
     * on a file that is no longer the one at `path` is taken again. */
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(kLockWaitMinutes);
    bool announced = false;
    int fd = -1;
    for (;;) {
        do {
            // O_NOFOLLOW refuses a lock path that is a symbolic link, and EINTR retries the open.
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (problem)
                *problem = path + ": " + strerror(errno);
            return lock;
        }
        int rc;
        do {
            // Non-blocking, so the loop can announce the wait, check the deadline and sleep
            // between tries.
            rc = flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            struct stat held, named;
            if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                break;
            close(fd);
            continue;
        }
        int error = errno;
        close(fd);
        // Only EWOULDBLOCK means another holder; any other flock error fails at once.
        if (error != EWOULDBLOCK) {
            if (problem)
                *problem = path + ": " + strerror(error);
            return lock;
        }
        /* Another run changes this device's directory: wait for it, bounded
         * (it is itself bounded by its own server and device time-outs). */
        if (!announced && display)
            display->print(0, "Waiting for another run that is changing the store of device %08X",
                           serial);
        announced = true;
        if (std::chrono::steady_clock::now() >= deadline) {
            if (problem)
                *problem = path + ": still held by another run";
            return lock;
        }
        // At 100 ms per try, the 30-minute bound allows about 18000 attempts.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The fd stays open in the table until the last release closes it.
    lockTable()[path] = HeldLock{fd, 1};
    lock.m_path = path;
    Log_Debug(DEBUG_Flintor, "FlintorStore: locked [%s].\n", path.c_str());
    return lock;
}

aErr FlintorStore::writeBird(const StoreItem& item, const char* fileName, const uint8_t* data,
                             uint32_t length)
{
    if (!data || !fileName)
        return aErrNotFound;
    // checkBytes is checked before anything is written, so bytes that fail it leave the existing
    // file untouched.
    if (!BirdFile::checkBytes(data, length))
        return aErrParse;
    return writeFile(item, fileName, data, length);
}

bool FlintorStore::removeEmptyDevice(const StoreItem& item)
{
    // isValid requires both name and path to be non-empty.
    if (!item.isValid())
        return false;
    std::string dir = item.fullPath();
    bool others = false;
    // ".", "..", and ".settings" are ignored; any other entry sets others and stops the listing.
    aDirectory_List(
        dir.c_str(),
        [](const aDirectoryEntry* entry, void* ref) -> bool {
            std::string d, base;
            splitPath(entry->path, &d, &base);
            if (base == "." || base == ".." || base == ".settings")
                return true;
            *static_cast<bool*>(ref) = true;
            return false;
        },
        &others);
    if (others)
        return false;
    // The attribute file goes first because rmdir only removes an empty directory; the result
    // reflects rmdir alone.
    unlink(pathJoin(dir.c_str(), ".settings", nullptr).c_str());
    return rmdir(dir.c_str()) == 0;
}

/* ---- Create_Store ----------------------------------------------------- */

std::unique_ptr<FlintorStore> Create_Store(FlintorDisplayInterface* display,
                                           const std::string& workDirectory, const char* label)
{
    try {
        // createDirectory in the constructor throws runtime_error when the root cannot be made or
        // is a file.
        return std::unique_ptr<FlintorStore>(new FlintorStore(workDirectory.c_str()));
    } catch (const std::runtime_error& e) {
        if (display)
            display->print(1, "Failed to Create FlintorStore in: %s - Exception: %s", label,
                           e.what());
        return nullptr;
    }
}
