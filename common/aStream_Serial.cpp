/*
 * Serial-port stream over termios.
 */
#include "aStream_Serial.h"

#include "aPlatform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <new>

namespace {

struct aSerialPortRecord {
    int fd; /* -1 once closed */
    uint32_t check;
    struct termios saved; /* settings found at opening */
};

const speed_t kSpeeds[8] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
const uint32_t kRates[8] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

aErr sCheck(aSerialPortRecord* r)
{
    if (r == NULL || r->check != aSERIAL_CHECK)
        return aErrParam;
    if (r->fd < 0)
        return aErrIO;
    return aErrNone;
}

int sRemaining(uint32_t deadline)
{
    int32_t left = (int32_t)(deadline - aPlatform_TickMS());
    return left > 0 ? (int)left : 0;
}

/* Waits up to ms for `events` on fd; the poll result (0 on time-out). */
int sWait(int fd, short events, uint32_t ms, short* revents)
{
    uint32_t deadline = aPlatform_TickMS() + ms;
    struct pollfd p = {fd, events, 0};
    int rc;
    do {
        p.revents = 0;
        rc = poll(&p, 1, sRemaining(deadline));
    } while (rc < 0 && errno == EINTR);
    if (revents != NULL)
        *revents = p.revents;
    return rc;
}

aErr sSerialGet(uint8_t* byte, void* ref)
{
    aSerialPortRecord* r = (aSerialPortRecord*)ref;
    aErr err = sCheck(r);
    if (err != aErrNone)
        return err;
    if (byte == NULL)
        return aErrParam;
    for (int pass = 0; pass < 2; ++pass) {
        ssize_t n;
        do {
            n = read(r->fd, byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n == 1)
            return aErrNone;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return aErrIO; /* EIO: the line hung up or the adapter is gone */
        if (pass == 1)
            break;
        short revents = 0;
        int rc = sWait(r->fd, POLLIN, aSERIAL_READ_WAIT_MS, &revents);
        if (rc < 0)
            return aErrIO;
        if (rc == 0)
            break;
        if ((revents & (POLLERR | POLLNVAL)) != 0)
            return aErrIO;
        /* POLLIN or POLLHUP: the second read tells which. */
    }
    return aErrNotReady;
}

aErr sSerialWrite(const uint8_t* data, uint32_t count, void* ref)
{
    aSerialPortRecord* r = (aSerialPortRecord*)ref;
    aErr err = sCheck(r);
    if (err != aErrNone)
        return err;
    if (count == 0)
        return aErrNone;
    if (data == NULL)
        return aErrParam;
    uint32_t done = 0;
    while (done < count) {
        ssize_t n;
        do {
            n = write(r->fd, data + done, count - done);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            done += (uint32_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return aErrIO;
        /* The port's buffer is full: wait for room, bounded. */
        short revents = 0;
        int rc = sWait(r->fd, POLLOUT, aSERIAL_WRITE_STALL_MS, &revents);
        if (rc <= 0 || (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return aErrIO;
    }
    return aErrNone;
}

aErr sSerialPut(const uint8_t* byte, void* ref)
{
    return sSerialWrite(byte, 1, ref);
}

/* Lets the bytes still queued for the port go out at the port's own rate
 * before its old settings come back (a rate change would garble them).
 * Bounded: gives up once the queue has not shrunk for the write stall time. */
void sSerialDrain(int fd)
{
    int queued = 0;
    int stalledMs = 0;
    while (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0 &&
           stalledMs < (int)aSERIAL_WRITE_STALL_MS) {
        int before = queued;
        usleep(5000);
        if (ioctl(fd, TIOCOUTQ, &queued) != 0)
            break;
        stalledMs = queued < before ? 0 : stalledMs + 5;
    }
}

aErr sSerialDelete(void* ref)
{
    aSerialPortRecord* r = (aSerialPortRecord*)ref;
    if (r == NULL || r->check != aSERIAL_CHECK)
        return aErrParam;
    aErr result = aErrNone;
    if (r->fd >= 0) {
        sSerialDrain(r->fd);
        if (tcsetattr(r->fd, TCSANOW, &r->saved) != 0)
            result = aErrIO;
        ioctl(r->fd, TIOCNXCL);
        close(r->fd); /* also drops the flock */
        r->fd = -1;
    }
    r->check = 0;
    delete r;
    return result;
}

/* Gives up an open: closes fd (when open), frees the record, and leaves the
 * system's reason in errno for the caller. */
aErr sOpenFailed(int fd, aSerialPortRecord* r, int reason)
{
    if (fd >= 0)
        close(fd);
    delete r;
    errno = reason;
    return aErrIO;
}

/* The device path of a port name into path[PATH_MAX]; aErrParam for names
 * that are empty, contain "..", or do not fit. */
aErr sPortPath(const char* name, char* path)
{
    if (name[0] == '\0' || strstr(name, "..") != NULL)
        return aErrParam;
    int n = name[0] == '/' ? snprintf(path, PATH_MAX, "%s", name)
                           : snprintf(path, PATH_MAX, "/dev/%s", name);
    if (n < 0 || n >= PATH_MAX)
        return aErrParam;
    return aErrNone;
}

} // namespace

uint32_t aStream_SerialBaudRate(uint32_t baudIndex)
{
    return baudIndex < 8 ? kRates[baudIndex] : 0;
}

aErr aStream_SerialBaudIndex(uint32_t bitsPerSecond, uint32_t* baudIndex)
{
    if (baudIndex == NULL)
        return aErrParam;
    for (uint32_t i = 0; i < 8; ++i) {
        if (kRates[i] == bitsPerSecond) {
            *baudIndex = i;
            return aErrNone;
        }
    }
    return aErrRange;
}

aErr aStream_CreateSerial(const char* portName, uint32_t baudIndex, uint8_t parity,
                          int sevenDataBits, int twoStopBits, aStreamRecord** stream)
{
    if (portName == NULL || stream == NULL)
        return aErrParam;
    *stream = NULL;
    if (baudIndex > 7)
        return aErrRange;
    if ((sevenDataBits != 0 && sevenDataBits != 1) || (twoStopBits != 0 && twoStopBits != 1))
        return aErrMode;
    char path[PATH_MAX];
    aErr err = sPortPath(portName, path);
    if (err != aErrNone)
        return err;

    aSerialPortRecord* r = new (std::nothrow) aSerialPortRecord();
    if (r == NULL)
        return aErrMemory;
    r->fd = -1;
    r->check = aSERIAL_CHECK;

    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return sOpenFailed(-1, r, errno);
    /* Exclusive: no second open of the port, by us (flock) or by others
     * (TIOCEXCL refuses later opens by unprivileged programs). */
    struct termios t;
    if (!isatty(fd))
        return sOpenFailed(fd, r, errno);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return sOpenFailed(fd, r, errno == EWOULDBLOCK ? EBUSY : errno);
    if (tcgetattr(fd, &r->saved) != 0 || ioctl(fd, TIOCEXCL) != 0)
        return sOpenFailed(fd, r, errno);
    t = r->saved;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(tcflag_t)HUPCL;
    t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB);
    t.c_cflag |= sevenDataBits ? CS7 : CS8;
    if (parity != 0)
        t.c_cflag |= PARENB | PARODD;
    if (parity & 1)
        t.c_iflag |= INPCK;
    else
        t.c_iflag &= ~(tcflag_t)INPCK;
    if (twoStopBits)
        t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, kSpeeds[baudIndex]) != 0 || cfsetospeed(&t, kSpeeds[baudIndex]) != 0 ||
        tcsetattr(fd, TCSANOW, &t) != 0) {
        int reason = errno;
        tcsetattr(fd, TCSANOW, &r->saved);
        ioctl(fd, TIOCNXCL);
        return sOpenFailed(fd, r, reason);
    }
    r->fd = fd;

    aStreamRecord* s = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, r);
    if (s == NULL) {
        sSerialDelete(r);
        return aErrResource;
    }
    *stream = s;
    return aErrNone;
}
