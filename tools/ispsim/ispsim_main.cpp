/*
 * ispsim: runs the NXP ISP boot-loader stand-in on a pseudo-terminal until
 * SIGINT or SIGTERM and prints the pty path on the first line.
 *
 *   ispsim [--pace BAUD] [--silent] [--resend K] [--error LETTER:CODE]
 *          [--serial W0,W1,W2,W3]
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "IspSim.h"

namespace {
// volatile sig_atomic_t lets the handler set the flag and the loop in main see it.
volatile sig_atomic_t gStop = 0;
void sOnSignal(int) { gStop = 1; }
}  // namespace

int main(int argc, char** argv)
{
    ispsim::IspConfig config;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Value for options that take one; on the last argument it is nullptr, which sends those
        // options to the usage branch.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--pace" && v) {
            // Text that is not a number gives 0, which turns pacing off.
            config.pacingBaud = (uint32_t)strtoul(v, nullptr, 10);
            ++i;
        } else if (a == "--silent") {
            config.silent = true;
        } else if (a == "--resend" && v) {
            // Repeatable: each --resend adds one 1-based checksum number.
            config.resendOnChecksum.push_back(atoi(v));
            ++i;
        } else if (a == "--error" && v && strlen(v) > 2 && v[1] == ':') {
            config.errorCommand = v[0];
            config.errorCode = atoi(v + 2);
            ++i;
        } else if (a == "--serial" && v) {
            if (sscanf(v, "%u,%u,%u,%u", &config.serialNumber[0], &config.serialNumber[1],
                       &config.serialNumber[2], &config.serialNumber[3]) != 4) {
                fprintf(stderr, "ispsim: --serial needs four numbers\n");
                return 2;
            }
            ++i;
        } else {
            fprintf(stderr, "usage: ispsim [--pace BAUD] [--silent] [--resend K] "
                            "[--error LETTER:CODE] [--serial W0,W1,W2,W3]\n");
            return 2;
        }
    }
    ispsim::IspSim sim(config);
    std::string error;
    if (!sim.start(&error)) {
        fprintf(stderr, "ispsim: %s\n", error.c_str());
        return 1;
    }
    // Handlers go in only after start succeeded, and before the path is printed.
    signal(SIGINT, sOnSignal);
    signal(SIGTERM, sOnSignal);
    // Flushed so a reader on a pipe gets the path at once.
    printf("%s\n", sim.ptyPath().c_str());
    fflush(stdout);
    // pause returns when a signal arrives, and the loop then rechecks the flag.
    while (!gStop)
        pause();
    sim.stop();
    return 0;
}
