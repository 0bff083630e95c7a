/*
 * Helpers for benchmarks against the device simulator: a Module connected
 * to a simulated device over TCP, and the plain-socket round trip to the
 * same device to set beside what the library reaches.
 */
#ifndef FLINTOR_BENCH_SIM_H
#define FLINTOR_BENCH_SIM_H

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "BenchSocket.h"
#include "DeviceSim.h"
#include "Tessal.h"

/* Connects `module` to the simulated device over TCP, with no link server
 * and no fallback; true on success. */
inline bool benchConnectModule(Quenlor::Tessal::Module& module, const devsim::Device& dev)
{
    Quenlor::Tessal::NimboConfig c;
    c.enabled = 0;
    c.fallback = 0;
    module.setConfig(c);
    linkSpec s;
    memset(&s, 0, sizeof s);
    s.type = linkTypeTCPIP;
    s.transport = dev.tcpAddress();
    s.transport2 = dev.tcpPort();
    return module.connectFromSpec(s) == aErrNone;
}

/* Median round trip, in microseconds, of a 3-byte debug echo on a plain
 * blocking socket to the simulated device; 0 when it cannot be measured. */
inline double benchPlainRoundTripUs(const devsim::Device& dev, int rounds = 2000)
{
    int fd = benchConnect(dev.tcpAddress(), dev.tcpPort());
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
