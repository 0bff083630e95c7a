/*
 * The ways a device restarts after LOAD and after REBOOT, as one table for
 * the end-to-end tests of -U over simulated USB and over TCP/IP: when the
 * link drops (right after the reply, 200 ms after it, instead of it, 4 s
 * after it), how long the device is away, and over TCP/IP whether its port
 * refuses connections or leaves their SYNs unanswered (a device that
 * vanished also stops answering discovery).
 */
#ifndef FLINTOR_TEST_RESTART_TABLE_H
#define FLINTOR_TEST_RESTART_TABLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceSim.h"
#include "UpgradeSim.h"

namespace restarts {

struct Case {
    std::string name;
    uint32_t dropMs = 0;        /* after the LOAD reply, and after REBOOT */
    bool insteadOfReply = false;  /* LOAD: the device restarts without replying */
    uint32_t awayMs = 300;
    devsim::Device::Away how = devsim::Device::Away::Refuse;
};

inline std::vector<Case> Table(bool withSilent)
{
    struct Timing {
        const char* name;
        uint32_t dropMs;
        bool instead;
    } timings[] = {{"AtReply", 0, false}, {"After200ms", 200, false}, {"InsteadOfReply", 0, true},
                   {"After4s", 4000, false}};
    std::vector<Case> rows;
    for (uint32_t away : {300u, 5000u})
        for (const Timing& t : timings)
            for (int silent = 0; silent <= (withSilent ? 1 : 0); silent++) {
                Case c;
                c.name = std::string(t.name) + "Away" + std::to_string(away) + "ms" +
                         (withSilent ? (silent ? "Silent" : "Refused") : "");
                c.dropMs = t.dropMs;
                c.insteadOfReply = t.instead;
                c.awayMs = away;
                c.how = silent ? devsim::Device::Away::Silent : devsim::Device::Away::Refuse;
                rows.push_back(c);
            }
    return rows;
}

/* The device restarts this way after LOAD and after REBOOT. */
inline void Apply(devsim::UpgradeSim& sim, const Case& c)
{
    devsim::UpgradeSim::Restart r;
    r.dropDelayMs = c.dropMs;
    r.awayMs = c.awayMs;
    r.how = c.how;
    r.reset = true;
    sim.setLoadRestart(r);
    sim.setRebootRestart(r);
    if (c.insteadOfReply)
        sim.setFault(devsim::UpgradeSim::Step::Load, devsim::UpgradeSim::Fault::NoReply, 1);
}

}  // namespace restarts

#endif
