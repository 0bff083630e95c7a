/*
 * Plain-socket helpers for the benchmarks' baseline round trips.
 */
#ifndef FLINTOR_BENCH_SOCKET_H
#define FLINTOR_BENCH_SOCKET_H

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

/* A blocking TCP connection with TCP_NODELAY to an IPv4 address (network
 * order) and port; -1 on failure. */
inline int benchConnect(uint32_t address, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Reads exactly n bytes; false when the peer closed or failed first. */
inline bool benchReadAll(int fd, uint8_t* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += (size_t)r;
    }
    return true;
}

/* Median round trip, in microseconds, of a 3-byte debug echo to module 6
 * on a plain blocking socket to the device at `address` (network order) and
 * `port`; 0 when it cannot be measured. */
inline double benchPlainRoundTripUs(uint32_t address, uint16_t port, int rounds = 2000)
{
    int fd = benchConnect(address, port);
    if (fd < 0)
        return 0;
    const uint8_t request[] = {6, 3, 0x17, 0xA5, 0x5A};
    uint8_t reply[sizeof request];
    std::vector<double> us;
    for (int i = 0; i < rounds; i++) {
        auto t0 = std::chrono::steady_clock::now();
        if (send(fd, request, sizeof request, MSG_NOSIGNAL) != (ssize_t)sizeof request ||
            !benchReadAll(fd, reply, sizeof reply))
            break;
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    close(fd);
    if (us.empty())
        return 0;
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

#endif
