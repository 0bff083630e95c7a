/*
 * Connecting a Module to a simulated device for the benchmarks.
 */
#ifndef FLINTOR_BENCH_MODULE_H
#define FLINTOR_BENCH_MODULE_H

#include <cstring>

#include "DeviceSim.h"
#include "Tessal.h"

/* Connects `module` over TCP to `dev` (which listens already), without a
 * link server and without falling back to another transport. */
inline aErr benchConnectModule(Quenlor::Tessal::Module& module, const devsim::Device& dev)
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
    return module.connectFromSpec(s);
}

#endif
