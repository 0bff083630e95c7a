/*
 * Processes that want one USB device (builds with the simulated USB backend
 * only): each is this program started again, a library user that connects a
 * Module over USB with the default configuration.  The host gives the
 * device to one of them (it serves the device); the others reach it through
 * that one's local link server, found by its beacon.
 *
 * BM_OneAfterAnother: one process connects, then a second one (the device
 * is held by then).  Counters: first_p50_ms, second_p50_ms, second_max_ms
 * over the rounds.
 * BM_AtOnce/N: N processes connect at the same moment.  Counters: p50_ms,
 * max_ms over every process of every round, each from the common start to
 * the end of its connect; usb_sessions_max: most USB sessions the device
 * held at once (the host allows one).
 *
 * Each process's time is its Module::connect alone (process start-up is
 * not counted).
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BenchSmoke.h"

#if defined(TESSAL_SIM_USB)
#include "DeviceSim.h"
#include "Module.h"
#include "UeiStore.h"
#endif

extern char** environ;

namespace {

#if defined(TESSAL_SIM_USB)

using Clock = std::chrono::steady_clock;

long long realtimeMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

double pct(std::vector<double> v, int p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * p / 100)];
}

/* A fresh device for each round: its own serial number (beacons are heard
 * host-wide) and its own directory. */
struct Device {
    char dir[64] = "/tmp/flintor-bench-claim-XXXXXX";
    uint32_t serial;
    std::unique_ptr<devsim::Device> dev;
    std::unique_ptr<devsim::UeiStore> store;

    explicit Device(int round)
        : serial(0x5D000000u | ((uint32_t)(getpid() & 0xFFFF) << 8) | (uint32_t)(round & 0xFF))
    {
        if (mkdtemp(dir) == nullptr)
            return;
        devsim::Config cfg;
        cfg.serialNumber = serial;
        dev.reset(new devsim::Device(cfg));
        store.reset(new devsim::UeiStore(*dev)); /* answers the server's model query */
        dev->setRecording(false);
        if (!dev->attachUsb(dir))
            dev.reset();
    }
    ~Device()
    {
        store.reset();
        dev.reset();
        std::string rm = std::string("rm -rf '") + dir + "'";
        if (system(rm.c_str()) != 0) {
        }
    }
};

/* One process of this program as a racer; its stdout comes through *out,
 * and it holds its connection until its stdin (*hold) closes. */
struct Racer {
    pid_t pid = -1;
    FILE* out = nullptr;
    int hold = -1;
};

bool spawnRacer(const Device& d, long long startAt, Racer* r)
{
    int outPipe[2], holdPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(holdPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, holdPipe[0], 0);
    char serial[16];
    snprintf(serial, sizeof serial, "%X", d.serial);
    std::string start = std::to_string(startAt);
    std::string usbDir = std::string("TESSAL_SIM_USB_DIR=") + d.dir;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "TESSAL_SIM_USB_DIR=", 19) != 0)
            env.push_back(*e);
    env.push_back(&usbDir[0]);
    env.push_back(nullptr);
    char* argv[] = {(char*)"/proc/self/exe", (char*)"--racer", serial, &start[0], nullptr};
    const bool started = posix_spawn(&r->pid, "/proc/self/exe", &fa, nullptr, argv, env.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    close(outPipe[1]);
    close(holdPipe[0]);
    if (!started) {
        close(outPipe[0]);
        close(holdPipe[1]);
        r->pid = -1;
        return false;
    }
    r->out = fdopen(outPipe[0], "r");
    r->hold = holdPipe[1];
    return r->out != nullptr;
}

/* The racer's connect time in ms and its link type; false when it failed. */
bool readRacer(const Racer& r, double* ms, int* type)
{
    int result = -1;
    return r.out != nullptr && fscanf(r.out, "%d %lf %d", &result, ms, type) == 3 && result == 0;
}

/* Lets every racer go and waits for each; true when all exited with 0. */
bool endRacers(std::vector<Racer>* racers)
{
    bool ok = true;
    for (Racer& r : *racers)
        if (r.hold >= 0)
            close(r.hold);
    for (Racer& r : *racers) {
        if (r.out != nullptr)
            fclose(r.out);
        int st = 0;
        if (r.pid > 0 && waitpid(r.pid, &st, 0) == r.pid)
            ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        else
            ok = false;
    }
    racers->clear();
    return ok;
}

/* A racer: at startAt connects; prints "result ms type"; holds its
 * connection (and the server it may run) until its stdin closes. */
int racerMain(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const uint32_t serial = (uint32_t)strtoul(argv[2], nullptr, 16);
    const long long startAt = atoll(argv[3]);
    Quenlor::Tessal::Module module(0, (uint8_t)0);
    while (realtimeMs() < startAt)
        usleep(1000);
    auto t0 = Clock::now();
    aErr e = module.connect(linkTypeUSB, serial);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    linkSpec spec;
    int type = module.getLinkSpecifier(&spec) == aErrNone ? (int)spec.type : 0;
    printf("%d %.1f %d\n", (int)e, ms, type);
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    module.disconnect();
    return e == aErrNone ? 0 : 1;
}

void BM_OneAfterAnother(benchmark::State& state)
{
    std::vector<double> first, second;
    bool ok = true;
    for (auto _ : state) {
        for (int round = 0; ok && round < benchCount(10, 1); round++) {
            Device d(round);
            ok = d.dev != nullptr;
            std::vector<Racer> racers(2);
            for (int i = 0; ok && i < 2; i++) {
                ok = spawnRacer(d, realtimeMs() + 500, &racers[i]);
                double ms = -1;
                int type = 0;
                ok = ok && readRacer(racers[i], &ms, &type) &&
                     type == (i == 0 ? linkTypeUSB : linkTypeNimbo);
                (i == 0 ? first : second).push_back(ms);
            }
            ok = endRacers(&racers) && ok;
            ok = ok && d.dev->peakUsbSessions() == 1;
        }
    }
    if (!ok) {
        state.SkipWithError("a process did not connect as it should");
        return;
    }
    state.counters["first_p50_ms"] = pct(first, 50);
    state.counters["second_p50_ms"] = pct(second, 50);
    state.counters["second_max_ms"] = *std::max_element(second.begin(), second.end());
}

void BM_AtOnce(benchmark::State& state)
{
    const int n = (int)state.range(0);
    std::vector<double> ms;
    int peak = 0;
    bool ok = true;
    for (auto _ : state) {
        for (int round = 0; ok && round < benchCount(5, 1); round++) {
            Device d(round);
            ok = d.dev != nullptr;
            std::vector<Racer> racers(n);
            const long long startAt = realtimeMs() + 1000; /* they have all started by then */
            for (int i = 0; ok && i < n; i++)
                ok = spawnRacer(d, startAt, &racers[i]);
            int overUsb = 0;
            for (int i = 0; ok && i < n; i++) {
                double v = -1;
                int type = 0;
                ok = readRacer(racers[i], &v, &type);
                overUsb += type == linkTypeUSB ? 1 : 0;
                ms.push_back(v);
            }
            ok = endRacers(&racers) && ok && overUsb == 1;
            if (d.dev)
                peak = std::max(peak, d.dev->peakUsbSessions());
        }
    }
    if (!ok) {
        state.SkipWithError("a process did not connect as it should");
        return;
    }
    state.counters["p50_ms"] = pct(ms, 50);
    state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
    state.counters["usb_sessions_max"] = peak;
}

#endif  // TESSAL_SIM_USB

}  // namespace

#if defined(TESSAL_SIM_USB)
BENCHMARK(BM_OneAfterAnother)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AtOnce)->Arg(2)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

int main(int argc, char** argv)
{
#if defined(TESSAL_SIM_USB)
    if (argc > 1 && strcmp(argv[1], "--racer") == 0)
        return racerMain(argc, argv);
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
