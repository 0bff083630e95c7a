/*
 * State that the processes of one user share on this host: a directory and
 * files that no other user can change, a lock on such a file, and what
 * tells one process of the host from another.
 */
#include "aPlatform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

/* The usual places, in order: the user's runtime directory, then (for the
 * superuser) /run, then the shared memory and temporary directories. */
std::vector<std::string> usualDirectories(uid_t uid)
{
    return {"/run/user/" + std::to_string((unsigned long)uid), "/run", "/dev/shm", "/tmp"};
}

struct StateDirectory {
    std::mutex lock;
    bool resolved = false;
    int fd = -1; /* -1: no safe place */
    std::string path;
    bool overridden = false;
    std::vector<std::string> candidates;
};

StateDirectory& stateDirectory()
{
    static StateDirectory* d = new StateDirectory;  /* never freed: used until the process ends */
    return *d;
}

/* The directory `name` inside `base`, made when missing; its descriptor
 * when it is this user's alone (owner, no rights for anyone else, no
 * symbolic link), else -1. */
int ownSubdirectory(int base, const char* name, uid_t uid)
{
    if (mkdirat(base, name, 0700) != 0 && errno != EEXIST)
        return -1;
    int fd = openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The state directory under one candidate, or -1; *path: its path. */
int stateDirectoryIn(const std::string& candidate, uid_t uid, std::string* path)
{
    int base = open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (base < 0)
        return -1;
    struct stat st;
    int fd = -1;
    if (fstat(base, &st) == 0 && S_ISDIR(st.st_mode)) {
        const bool own = st.st_uid == uid && (st.st_mode & 077) == 0;
        /* only the superuser can make anything in it */
        const bool superuser = uid == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
        /* anyone can make entries, but none of another's: a name of the
         * user's own, which another user may have taken (then refused) */
        const bool shared = (st.st_mode & S_ISVTX) != 0 && (st.st_mode & 002) != 0;
        const std::string name =
            own || superuser ? std::string("flintor") : "flintor-" + std::to_string((unsigned long)uid);
        if (own || superuser || shared)
            fd = ownSubdirectory(base, name.c_str(), uid);
        if (fd >= 0)
            *path = candidate + "/" + name;
    }
    close(base);
    return fd;
}

/* The state directory's descriptor (lock held); `again`: look anew. */
int resolvedDirectory(StateDirectory& d, bool again)
{
    if (d.resolved && !again)
        return d.fd;
    if (d.fd >= 0)
        close(d.fd);
    d.fd = -1;
    const uid_t uid = geteuid();
    const std::vector<std::string> candidates = d.overridden ? d.candidates : usualDirectories(uid);
    d.path.clear();
    for (const std::string& c : candidates) {
        d.fd = stateDirectoryIn(c, uid, &d.path);
        if (d.fd >= 0)
            break;
    }
    d.resolved = true;
    return d.fd;
}

int openIn(int dir, const char* name)
{
    int fd = openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0 || st.st_nlink != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The fields of /proc/PID/stat after the command name: state, then field
 * 22 (start time).  false when unreadable. */
bool readProcessStat(uint32_t pid, char* state, uint64_t* startTime, bool* missing)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", (unsigned)pid);
    *missing = false;
    FILE* f = fopen(path, "re");
    if (f == nullptr) {
        *missing = errno == ENOENT || errno == ESRCH;
        return false;
    }
    char text[1024];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char* end = strrchr(text, ')');  /* the name may hold anything */
    if (end == nullptr || end[1] != ' ' || end[2] == '\0')
        return false;
    *state = end[2];
    /* fields 3 (state) .. 22 (start time): skip 19 more */
    const char* p = end + 2;
    for (int i = 0; i < 19 && p != nullptr; i++) {
        p = strchr(p, ' ');
        if (p != nullptr)
            p++;
    }
    if (p == nullptr)
        return false;
    unsigned long long start = 0;
    if (sscanf(p, "%llu", &start) != 1)
        return false;
    *startTime = start;
    return true;
}

uint64_t pidNamespaceOf(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    return ((uint64_t)st.st_dev << 32) ^ (uint64_t)st.st_ino;
}

}  // namespace

uint64_t aPlatform_HostClockMS(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

int aPlatform_OpenUserStateFile(const char* name)
{
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr)
        return -1;
    StateDirectory& d = stateDirectory();
    std::lock_guard<std::mutex> g(d.lock);
    int dir = resolvedDirectory(d, false);
    if (dir < 0)
        return -1;
    int fd = openIn(dir, name);
    if (fd < 0 && (errno == ENOENT || errno == ESTALE)) {
        /* the directory went away meanwhile: look for it anew, once */
        dir = resolvedDirectory(d, true);
        if (dir >= 0)
            fd = openIn(dir, name);
    }
    return fd;
}

void aPlatform_RemoveOldUserStateFiles(const char* prefix, uint32_t seconds)
{
    if (prefix == nullptr || prefix[0] == '\0')
        return;
    StateDirectory& d = stateDirectory();
    std::lock_guard<std::mutex> g(d.lock);
    const int dir = resolvedDirectory(d, false);
    /* (a description of its own: a dup would share its offset with every
     * other listing) */
    const int listed = dir >= 0 ? openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DIR* entries = listed >= 0 ? fdopendir(listed) : nullptr;
    if (entries == nullptr) {
        if (listed >= 0)
            close(listed);
        return;
    }
    const time_t before = time(nullptr) - (time_t)seconds;
    const size_t length = strlen(prefix);
    auto old = [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_mtime < before;
    };
    while (struct dirent* e = readdir(entries)) {
        struct stat st;
        if (strncmp(e->d_name, prefix, length) != 0 || fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !old(st))
            continue;
        /* Removed under its lock, and only while nobody holds that: one who
         * opened it meanwhile sees it gone once it has the lock
         * (aPlatform_LockFile) and opens the file anew. */
        const int fd = openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && old(held) && held.st_nlink == 1 &&
            fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == held.st_ino &&
            st.st_dev == held.st_dev)
            unlinkat(dir, e->d_name, 0);
        close(fd);
    }
    closedir(entries);
}

int aPlatform_LockFile(int fd, uint32_t waitMS)
{
    const uint64_t until = aPlatform_HostClockMS() + waitMS;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && st.st_nlink == 0) {
                flock(fd, LOCK_UN);
                return -1; /* removed meanwhile */
            }
            return 1;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return 0;
        if (aPlatform_HostClockMS() >= until)
            return 0;
        aPlatform_SleepMS(1);
    }
}

void aPlatform_UnlockFile(int fd)
{
    flock(fd, LOCK_UN);
}

int aPlatform_ThisProcess(aPlatformProcess* process)
{
    if (process == nullptr)
        return 0;
    memset(process, 0, sizeof *process);
    const pid_t pid = getpid();
    char state = 0;
    bool missing = false;
    uint64_t start = 0;
    if (!readProcessStat((uint32_t)pid, &state, &start, &missing))
        return 0;
    process->pid = (uint32_t)pid;
    process->pidNamespace = pidNamespaceOf("/proc/self/ns/pid");
    process->startTime = start;
    return process->pidNamespace != 0;
}

aPlatformProcessState aPlatform_ProcessState(const aPlatformProcess* process)
{
    /* (only this process's namespace is needed of it, not its start) */
    if (process == nullptr || process->pid == 0 || process->pidNamespace == 0 ||
        pidNamespaceOf("/proc/self/ns/pid") != process->pidNamespace)
        return aPlatformProcessUnknown;
    char state = 0;
    bool missing = false;
    uint64_t start = 0;
    if (!readProcessStat(process->pid, &state, &start, &missing))
        return missing ? aPlatformProcessGone : aPlatformProcessUnknown;
    if (start != process->startTime)
        return aPlatformProcessGone; /* its id was given to another process */
    switch (state) {
    case 'T':
    case 't':
        return aPlatformProcessStopped;
    case 'Z':
    case 'X':
    case 'x':
        return aPlatformProcessGone;
    default:
        return aPlatformProcessUnknown;
    }
}

#if defined(TESSAL_SIM_USB)
void aPlatform_SetStateDirectories(const char* const* directories, int count)
{
    StateDirectory& d = stateDirectory();
    std::lock_guard<std::mutex> g(d.lock);
    d.overridden = directories != nullptr;
    d.candidates.clear();
    for (int i = 0; d.overridden && i < count; i++)
        d.candidates.push_back(directories[i]);
    if (d.fd >= 0)
        close(d.fd);
    d.fd = -1;
    d.resolved = false;
}

int aPlatform_StateDirectoryPath(char* path, uint32_t size)
{
    StateDirectory& d = stateDirectory();
    std::lock_guard<std::mutex> g(d.lock);
    if (path == nullptr || resolvedDirectory(d, false) < 0 || d.path.size() + 1 > size)
        return 0;
    memcpy(path, d.path.c_str(), d.path.size() + 1);
    return 1;
}
#endif
