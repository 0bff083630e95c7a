/*
 * TCP socket stream.
 *
 * One stream is one connection.  A lost connection (FIN, RST, EPIPE) is
 * reported at once and for good: the stream never connects again inside a
 * read or write (that would block a pipe thread or a caller, and could send
 * the tail of a half-written block on a new connection).  The link layer
 * makes a new stream instead, from its reader thread.  The connected flag is
 * an atomic, read by both pipe threads.
 */
#include "aStream_Socket.h"

#include "aPlatform.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace {

struct aSocketRecord {
    uint16_t port;
    struct sockaddr_in address;
    int fd;                            /* -1 until the first connection */
    std::atomic<uint32_t> flags;       /* bit 0: connected */
    std::atomic<uint16_t> check;
    /* Bytes received and not yet handed out (the reading thread only): one
     * receive call per burst instead of one per byte. */
    uint8_t rx[512];
    uint32_t rxHead;
    uint32_t rxCount;
};

const uint32_t kConnected = 1u;

bool sValid(aSocketRecord* r)
{
    return r != NULL && r->check.load() == aSOCKET_CHECK;
}

/* Remaining ms until deadline (0 when reached). */
int sRemaining(uint32_t deadline)
{
    int32_t left = (int32_t)(deadline - aPlatform_TickMS());
    return left > 0 ? (int)left : 0;
}

aErr sConnectError(int err)
{
    switch (err) {
    case EAGAIN:
    case EINPROGRESS:
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
        return aErrConnection;
    default:
        return aErrIO;
    }
}

/*
 * Makes a new connected, configured socket within timeoutMS.  Returns it, or
 * -1 with *err set.
 */
int sOpenConnection(const struct sockaddr_in* address, uint32_t timeoutMS, aErr* err)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        *err = aErrIO;
        return -1;
    }
    int rc = connect(s, (const struct sockaddr*)address, sizeof(*address));
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        *err = sConnectError(errno);
        close(s);
        return -1;
    }
    if (rc != 0) {
        uint32_t deadline = aPlatform_TickMS() + timeoutMS;
        for (;;) {
            struct pollfd p = {s, POLLOUT, 0};
            int n = poll(&p, 1, sRemaining(deadline));
            if (n > 0)
                break;
            if (n == 0 || (n < 0 && errno != EINTR)) {
                *err = n == 0 ? aErrConnection : aErrIO;
                close(s);
                return -1;
            }
        }
        int soError = 0;
        socklen_t len = sizeof(soError);
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
            *err = sConnectError(soError != 0 ? soError : errno);
            close(s);
            return -1;
        }
    }
    int one = 1;
    struct linger lg;
    lg.l_onoff = 1; /* closing resets the connection at once */
    lg.l_linger = 0;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0) {
        *err = aErrIO;
        close(s);
        return -1;
    }
    *err = aErrNone;
    return s;
}

bool sIsLostConnection(int err)
{
    return err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT || err == EPIPE ||
           err == ECONNABORTED;
}

/* The connection is gone (FIN, RST, EPIPE, or a write that broke the
 * framing): every later call answers aErrConnection at once.  The link
 * layer makes a new stream to connect again. */
aErr sLose(aSocketRecord* r)
{
    r->flags.fetch_and(~kConnected);
    return aErrConnection;
}

enum RecvResult { kGotByte, kNoByte, kLost, kFailed };

/* One receive, waiting up to waitMS for bytes. */
RecvResult sRecvSome(int fd, uint8_t* buffer, size_t size, uint32_t* got, int waitMS, int* err)
{
    for (int pass = 0; pass < 2; ++pass) {
        ssize_t n;
        do {
            n = recv(fd, buffer, size, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            *got = (uint32_t)n;
            return kGotByte;
        }
        if (n == 0) {
            *err = 0;
            return kLost; /* FIN: the peer closed; the connection is gone */
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            *err = errno;
            return sIsLostConnection(errno) ? kLost : kFailed;
        }
        if (pass == 1 || waitMS <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        int rc;
        uint32_t deadline = aPlatform_TickMS() + (uint32_t)waitMS;
        do {
            rc = poll(&p, 1, sRemaining(deadline));
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0)
            break;
    }
    return kNoByte;
}

aErr sSocketGet(uint8_t* byte, void* ref)
{
    aSocketRecord* r = (aSocketRecord*)ref;
    if (!sValid(r) || byte == NULL)
        return aErrParam;
    if (!(r->flags.load() & kConnected))
        return aErrConnection;
    if (r->rxCount > 0) {
        *byte = r->rx[r->rxHead++];
        r->rxCount--;
        return aErrNone;
    }
    int err = 0;
    uint32_t got = 0;
    switch (sRecvSome(r->fd, r->rx, sizeof r->rx, &got, (int)aSOCKET_READ_WAIT_MS, &err)) {
    case kGotByte:
        *byte = r->rx[0];
        r->rxHead = 1;
        r->rxCount = got - 1;
        return aErrNone;
    case kNoByte:
        return aErrNotReady;
    case kFailed:
        return aErrIO;
    case kLost:
    default:
        return sLose(r);
    }
}

aErr sSocketWrite(const uint8_t* data, uint32_t count, void* ref)
{
    aSocketRecord* r = (aSocketRecord*)ref;
    if (!sValid(r))
        return aErrParam;
    if (count == 0)
        return aErrNone;
    if (data == NULL)
        return aErrParam;
    if (!(r->flags.load() & kConnected))
        return aErrConnection;

    /* The whole block is bounded, however the peer paces its reading (a
     * peer that takes one byte now and then cannot hold the writer). */
    const uint32_t deadline = aPlatform_TickMS() + aSOCKET_WRITE_BOUND_MS;
    uint32_t sent = 0;
    while (sent < count) {
        ssize_t n;
        do {
            n = send(r->fd, data + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            sent += (uint32_t)n;
            continue;
        }
        int e = n == 0 ? EAGAIN : errno;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            int left = sRemaining(deadline);
            if (left == 0) {
                /* Part of a block on the wire breaks the peer's framing:
                 * nothing more can go on this connection. */
                if (sent > 0)
                    sLose(r);
                return aErrWrite;
            }
            struct pollfd p = {r->fd, POLLOUT, 0};
            int rc;
            do {
                rc = poll(&p, 1, left);
            } while (rc < 0 && errno == EINTR);
            continue;
        }
        if (sIsLostConnection(e))
            return sLose(r);
        if (sent > 0)
            sLose(r);
        return aErrIO;
    }
    return aErrNone;
}

aErr sSocketPut(const uint8_t* byte, void* ref)
{
    return sSocketWrite(byte, 1, ref);
}

aErr sSocketDelete(void* ref)
{
    aSocketRecord* r = (aSocketRecord*)ref;
    if (r == NULL)
        return aErrIO;
    aErr result = aErrNone;
    if (r->check.load() != aSOCKET_CHECK)
        result = aErrIO;
    if (r->fd >= 0) {
        r->flags.fetch_and(~kConnected);
        close(r->fd);
        r->fd = -1;
        aPlatform_SleepMS(10);
    }
    r->flags.store(0);
    r->check.store(0);
    delete r;
    return result;
}

} // namespace

aErr aStream_CreateSocketWithin(uint32_t address, uint16_t port, uint32_t timeoutMS,
                                aStreamRecord** stream)
{
    if (stream == NULL)
        return aErrResource;
    *stream = NULL;
    aSocketRecord* r = new (std::nothrow) aSocketRecord();
    if (r == NULL)
        return aErrResource;
    r->port = port;
    memset(&r->address, 0, sizeof(r->address));
    r->address.sin_family = AF_INET;
    r->address.sin_port = htons(port);
    r->address.sin_addr.s_addr = address;
    r->fd = -1;
    r->flags.store(0);
    r->check.store(aSOCKET_CHECK);

    aErr err = aErrNone;
    r->fd = sOpenConnection(&r->address, timeoutMS, &err);
    if (r->fd < 0) {
        r->check.store(0);
        delete r;
        return aErrResource;
    }
    r->flags.store(kConnected);

    aStreamRecord* s = aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, r);
    if (s == NULL) {
        sSocketDelete(r);
        return aErrResource;
    }
    *stream = s;
    return aErrNone;
}

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRecord** stream)
{
    return aStream_CreateSocketWithin(address, port, aSOCKET_CONNECT_MS, stream);
}
