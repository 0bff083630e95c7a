/*
 * Simulated USB backend, compiled into libtessal only in builds made with
 * FLINTOR_SIM_USB (TESSAL_SIM_USB).  It lists the devices described in the
 * directory named by TESSAL_SIM_USB_DIR (see SimUsbFormat.h) and reaches
 * each through the simulator's Unix socket, with USB read semantics: one
 * read returns at most one 64-byte packet and waits at most its time-out.
 *
 * An open claims the device's vendor interface for its handle alone, as the
 * host's USB stack does: while one handle holds it, any other open (of this
 * process or another) fails with BUSY.  The claim is an flock on the claim
 * file beside the device's socket, taken through the handle's own open file
 * description: the kernel releases it when the handle closes or its process
 * ends however it ends (SIGKILL too), and a stopped holder keeps it; nothing
 * else can take it away.  A device described with "claim=shared" lets every
 * open in (a knob for tests that need it).
 */
#if !defined(TESSAL_SIM_USB)
#error "the simulated USB backend belongs to test builds only"
#endif

#include "aPlatformUSB.h"
#include "SimUsbFormat.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace {

struct SimHandle {
    int fd;
    int claimFd; /* -1 for a shared device */
};

uint32_t sNowMS()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

int sRemaining(uint32_t deadline)
{
    int32_t left = (int32_t)(deadline - sNowMS());
    return left > 0 ? (int)left : 0;
}

int sPoll(int fd, short events, uint32_t deadline)
{
    struct pollfd p = {fd, events, 0};
    int rc;
    do {
        rc = poll(&p, 1, sRemaining(deadline));
    } while (rc < 0 && errno == EINTR);
    return rc;
}

bool sReadDescription(const std::string& path, aUSBRawDevice* out, bool* shared = NULL)
{
    FILE* f = fopen(path.c_str(), "re");
    if (f == NULL)
        return false;
    memset(out, 0, sizeof(*out));
    bool haveSocket = false;
    char line[512];
    while (fgets(line, sizeof(line), f) != NULL) {
        size_t len = strlen(line);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';
        char* eq = strchr(line, '=');
        if (eq == NULL)
            continue;
        *eq = '\0';
        const char* value = eq + 1;
        if (strcmp(line, "vendor") == 0) {
            out->vendorId = (uint16_t)strtoul(value, NULL, 16);
        } else if (strcmp(line, "product") == 0) {
            out->productId = (uint16_t)strtoul(value, NULL, 16);
        } else if (strcmp(line, "serial") == 0) {
            snprintf(out->serialText, sizeof(out->serialText), "%s", value);
        } else if (strcmp(line, "socket") == 0) {
            int n = snprintf(out->location, sizeof(out->location), "%s", value);
            haveSocket = n > 0 && n < (int)sizeof(out->location);
        } else if (strcmp(line, SIMUSB_KEY_CLAIM) == 0 && shared != NULL) {
            *shared = strcmp(value, SIMUSB_CLAIM_SHARED) == 0;
        }
    }
    fclose(f);
    return haveSocket;
}

/* The description files in the directory, sorted; false when there is no
 * directory. */
bool sDescriptionFiles(std::vector<std::string>* paths)
{
    const char* dir = getenv(SIMUSB_ENV_DIR);
    if (dir == NULL || dir[0] == '\0')
        return false;
    DIR* d = opendir(dir);
    if (d == NULL)
        return false;
    const size_t suffix = strlen(SIMUSB_FILE_SUFFIX);
    while (struct dirent* e = readdir(d)) {
        size_t len = strlen(e->d_name);
        if (len > suffix && strcmp(e->d_name + len - suffix, SIMUSB_FILE_SUFFIX) == 0)
            paths->push_back(std::string(dir) + "/" + e->d_name);
    }
    closedir(d);
    std::sort(paths->begin(), paths->end());
    return true;
}

aErr sList(aUSBRawDevice* devices, uint32_t maximum, uint32_t* count, void*)
{
    *count = 0;
    std::vector<std::string> paths;
    if (!sDescriptionFiles(&paths))
        return aErrNotFound;
    uint32_t stored = 0;
    for (size_t i = 0; i < paths.size() && stored < maximum; ++i) {
        aUSBRawDevice* out = &devices[stored];
        if (!sReadDescription(paths[i], out))
            continue; /* removed meanwhile, or unreadable */
        out->bus = 0;
        out->portCount = 1;
        out->ports[0] = (uint8_t)(stored + 1);
        ++stored;
    }
    *count = stored;
    return aErrNone;
}

/* Whether the device at `location` is present, and lets several handles in. */
bool sPresent(const char* location, bool* shared)
{
    std::vector<std::string> paths;
    if (!sDescriptionFiles(&paths))
        return false;
    for (const std::string& path : paths) {
        aUSBRawDevice d;
        bool s = false;
        if (sReadDescription(path, &d, &s) && strcmp(d.location, location) == 0) {
            *shared = s;
            return true;
        }
    }
    return false;
}

/* Claims the device at `location` for a new handle: the claim file's
 * descriptor (its flock is the claim), or -1 with *rc set (BUSY: another
 * handle holds it). */
int sClaim(const char* location, int* rc)
{
    std::string path = std::string(location) + SIMUSB_CLAIM_SUFFIX;
    /* Created readable by every user: a process of another user must be
     * able to meet (and respect) the claim. */
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *rc = errno == EACCES ? aUSB_ERROR_ACCESS : aUSB_ERROR_NO_DEVICE;
        return -1;
    }
    (void)fchmod(fd, 0666);
    int r;
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        *rc = errno == EWOULDBLOCK ? aUSB_ERROR_BUSY : aUSB_ERROR_IO;
        close(fd);
        return -1;
    }
    return fd;
}

/* Gives a claim up (-1, a shared device's: nothing to give up). */
void sRelease(int claimFd)
{
    if (claimFd < 0)
        return;
    flock(claimFd, LOCK_UN);
    close(claimFd);
}

int sOpen(const char* location, aUSBOpenDevice* device, void*)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (strlen(location) >= sizeof(addr.sun_path))
        return aUSB_ERROR_NOT_FOUND;
    strcpy(addr.sun_path, location);
    bool shared = false;
    if (!sPresent(location, &shared))
        return aUSB_ERROR_NO_DEVICE;
    int claimFd = -1;
    if (!shared) {
        int rc = aUSB_ERROR_BUSY;
        claimFd = sClaim(location, &rc);
        if (claimFd < 0)
            return rc;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        sRelease(claimFd);
        return aUSB_ERROR_NO_MEM;
    }
    int rc = connect(fd, (struct sockaddr*)&addr, sizeof(addr));
    if (rc != 0 && (errno == EAGAIN || errno == EINPROGRESS)) {
        /* The simulator's backlog is full: wait a little, bounded. */
        if (sPoll(fd, POLLOUT, sNowMS() + 1000) > 0) {
            int err = 0;
            socklen_t len = sizeof(err);
            rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
        }
    }
    if (rc != 0) {
        close(fd);
        sRelease(claimFd);
        return aUSB_ERROR_NO_DEVICE;
    }
    SimHandle* h = new (std::nothrow) SimHandle();
    if (h == NULL) {
        close(fd);
        sRelease(claimFd);
        return aUSB_ERROR_NO_MEM;
    }
    h->fd = fd;
    h->claimFd = claimFd;
    device->handle = h;
    device->inMaxPacket = SIMUSB_MAX_PACKET;
    device->outMaxPacket = SIMUSB_MAX_PACKET;
    return aUSB_SUCCESS;
}

bool sGone(int err)
{
    return err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == ECONNABORTED;
}

int sRead(void* handle, uint8_t* data, uint32_t size, uint32_t timeoutMS, uint32_t* transferred,
          void*)
{
    SimHandle* h = (SimHandle*)handle;
    *transferred = 0;
    if (size > SIMUSB_MAX_PACKET)
        size = SIMUSB_MAX_PACKET;
    uint32_t deadline = sNowMS() + timeoutMS;
    for (;;) {
        ssize_t n = recv(h->fd, data, size, MSG_DONTWAIT);
        if (n > 0) {
            *transferred = (uint32_t)n;
            return aUSB_SUCCESS;
        }
        if (n == 0)
            return aUSB_ERROR_NO_DEVICE; /* the simulator unplugged the device */
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return sGone(errno) ? aUSB_ERROR_NO_DEVICE : aUSB_ERROR_IO;
        int rc = sPoll(h->fd, POLLIN, deadline);
        if (rc < 0)
            return aUSB_ERROR_IO;
        if (rc == 0)
            return aUSB_ERROR_TIMEOUT;
    }
}

int sWrite(void* handle, const uint8_t* data, uint32_t size, uint32_t timeoutMS,
           uint32_t* transferred, void*)
{
    SimHandle* h = (SimHandle*)handle;
    *transferred = 0;
    uint32_t deadline = sNowMS() + timeoutMS;
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = send(h->fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += (uint32_t)n;
            *transferred = done;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return sGone(errno) ? aUSB_ERROR_NO_DEVICE : aUSB_ERROR_IO;
        int rc = sPoll(h->fd, POLLOUT, deadline);
        if (rc < 0)
            return aUSB_ERROR_IO;
        if (rc == 0)
            return aUSB_ERROR_TIMEOUT;
    }
    return aUSB_SUCCESS;
}

void sClose(void* handle, void*)
{
    SimHandle* h = (SimHandle*)handle;
    if (h == NULL)
        return;
    /* The device sees its session end before the interface is free for
     * another handle. */
    close(h->fd);
    sRelease(h->claimFd);
    delete h;
}

const aUSBBackend kSim = {sList, sOpen, sRead, sWrite, sClose, NULL};

} // namespace

const aUSBBackend* aPlatformUSB_SimBackend(void)
{
    return &kSim;
}
