/*
 * Round trips to one simulated USB device: over a direct USB link, and
 * through the local link server from 1 and from 4 client processes (this
 * program started again as a client).  Each client sends echo requests one
 * at a time as fast as the replies come.
 *
 * Counters: p50_us / p99_us per round trip (all clients' round trips
 * together), req_per_s of all clients together, ratio_p50 and ratio_rate
 * against the direct link with the same device reply delay, measured in the
 * same run.  Second argument: the device's reply delay in ms.  Third
 * argument (BM_ThroughServer): 1 when the clients ask the same UEI option
 * (a 32-bit get) at once instead of echoes: the server sends a request
 * only while no other request of the same match waits for its answer.
 *
 * Slow answers through the server (BM_SlowAnswer): the device answers each
 * echo after the given ms; one client link in this process waits 1000 ms
 * for each, as the library's calls do, while the server gives up 100 ms
 * before that.  Counters: answered_pct, p50_ms of the answered.
 *
 * Client links made and made to run again (BM_MakeClients,
 * BM_ClientsAfterRestart): N client links of the server made at once, one
 * thread each, in this process; and N of them once their server stopped and
 * started again on its port.  Counters: p50_ms / max_ms over the rounds,
 * from the start of the makes (of the server's new start) until every link
 * runs; start_p50_ms: the server's start alone (its USB link and sync
 * included).  Second argument: how late the server answers a client's greeting
 * (0: at once; 1000: the clients speak to it as to a server that knows no
 * greeting).
 *
 * Client links of several processes, and Modules, at once (BM_ProcessesMakeClients,
 * BM_ModulesAtOnce; builds with the simulated USB backend only):
 * 4 processes (this program started again) each make 8 client links at
 * once; each process's time until all its links run, and, once the server
 * stopped and started again, from the loss of all its links until they run
 * again (back_p50_ms, back_max_ms).  8 Modules connect at once, one thread
 * each: over USB in this process, which then serves the device (kind 0),
 * or through this project's server (kind 1) or the plain stand-in (kind 2)
 * from their link specs; each Module's time for its connect.  First
 * argument: the server (0: this project's, 2: the plain stand-in, which
 * holds its clients 2 s behind a request its device leaves unanswered);
 * second: how late this project's server answers a greeting.
 */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeviceSim.h"
#include "HeldPort.h"
#include "UeiStore.h"
#include "aLink.h"
#include "aPacket.h"
#include "aServer.h"
#if defined(TESSAL_SIM_USB)
#include "EntityClass.h"
#include "Module.h"
#include "PlainServer.h"
#endif
#include "BenchSmoke.h"

#include <czmq.h>

#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSerial = 0x5EB0001;
constexpr int kRoundTrips = 3000;

/* The UEI value the same-option clients ask for. */
constexpr uint8_t kUeiCommand = 0x12;
constexpr uint8_t kUeiOption = 5;
constexpr uint8_t kUeiIndex = 2;
constexpr uint32_t kUeiValue = 0x5A5A0001;

struct Match {
    uint8_t id, hi, lo;
};

uint8_t matchEcho(const aPacket* p, void* ref)
{
    const Match* m = (const Match*)ref;
    return p->address == 6 && p->length == 4 && p->data[0] == 0x17 && p->data[1] == m->id &&
           p->data[2] == m->hi && p->data[3] == m->lo;
}

uint8_t matchUeiGet(const aPacket* p, void*)
{
    return p->address == 6 && p->length == 7 && p->data[0] == kUeiCommand &&
           p->data[1] == kUeiOption && (p->data[2] & 0x1F) == kUeiIndex;
}

/* Round trips in microseconds; empty when one failed.  sameOption: the UEI
 * get every such client asks, else an echo of this client's own. */
std::vector<double> roundTrips(uint32_t link, uint8_t id, int count, bool sameOption = false)
{
    std::vector<double> us;
    us.reserve(count);
    for (int i = 0; i < count; i++) {
        Match m = {id, (uint8_t)(i >> 8), (uint8_t)i};
        uint8_t echo[4] = {0x17, m.id, m.hi, m.lo};
        uint8_t get[3] = {kUeiCommand, kUeiOption | 0x40, kUeiIndex | 0x20};
        aPacket* p = sameOption ? aPacket_CreateWithData(6, sizeof get, get)
                                : aPacket_CreateWithData(6, sizeof echo, echo);
        auto t0 = Clock::now();
        aLink_PutPacket(link, p);
        aPacket_Destroy(&p);
        aPacket* r = sameOption ? aLink_AwaitFirst(link, matchUeiGet, nullptr, 2000)
                                : aLink_AwaitFirst(link, matchEcho, &m, 2000);
        auto t1 = Clock::now();
        if (r == nullptr)
            return {};
        aPacket_Destroy(&r);
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return us;
}

struct Result {
    std::vector<double> us;
    double seconds = 0;
};

double pct(std::vector<double> v, int p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * p / 100)];
}

/* The device, present for the whole run. */
struct Sim {
    char dir[64] = "/tmp/flintor-bench-XXXXXX";
    devsim::Device* dev = nullptr;
    devsim::UeiStore* store = nullptr;
    Sim()
    {
        mkdtemp(dir);
        setenv("TESSAL_SIM_USB_DIR", dir, 1);
        devsim::Config cfg;
        cfg.serialNumber = kSerial;
        dev = new devsim::Device(cfg);
        store = new devsim::UeiStore(*dev);  /* answers the server's model query */
        store->put(cfg.moduleAddress, kUeiCommand, kUeiOption, kUeiIndex, 0, kUeiValue,
                   devsim::ValueKind::U32);
        dev->setRecording(false);
        dev->attachUsb(dir);
    }
};

Sim& sim()
{
    static Sim s;
    return s;
}

long long realtimeMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* the direct link's figures, by device reply delay */
std::map<int, std::pair<double, double>> gDirect;

void report(benchmark::State& state, const std::vector<double>& all, double seconds, int delay)
{
    if (all.empty()) {
        state.SkipWithError("a round trip failed");
        return;
    }
    double p50 = pct(all, 50), rate = all.size() / seconds;
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = pct(all, 99);
    state.counters["req_per_s"] = rate;
    auto d = gDirect.find(delay);
    if (d != gDirect.end()) {
        state.counters["ratio_p50"] = p50 / d->second.first;
        state.counters["ratio_rate"] = rate / d->second.second;
    }
}

/* Round trips per client: fewer when the device takes its time. */
int countFor(int delay)
{
    const int trips = benchCount(kRoundTrips, kRoundTrips / 10);
    return delay == 0 ? trips : trips / 6;
}

void BM_DirectUsb(benchmark::State& state)
{
    int delay = (int)state.range(0);
    sim().dev->setReplyDelay((uint32_t)delay);
    uint32_t link = aLink_CreateUSB(kSerial);
    if (link == 0) {
        state.SkipWithError("no USB link");
        return;
    }
    std::vector<double> all;
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        all = roundTrips(link, 1, countFor(delay));
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    aLink_Destroy(&link);
    if (!all.empty())
        gDirect[delay] = {pct(all, 50), all.size() / seconds};
    report(state, all, seconds, delay);
}

/* Starts this program again with `args` after its name; its standard
 * output is read through *out.  False when it could not be started. */
bool spawnSelf(const std::vector<std::string>& args, std::vector<pid_t>* pids, std::vector<FILE*>* outs)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv{(char*)"/proc/self/exe"};
    for (const std::string& a : args)
        argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) == 0;
    if (started)
        pids->push_back(pid);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    outs->push_back(fdopen(fds[0], "r"));
    return started;
}

/* Waits for every child; true when each exited with 0. */
bool reapAll(const std::vector<pid_t>& pids)
{
    bool ok = true;
    for (pid_t p : pids) {
        int st = 0;
        waitpid(p, &st, 0);
        ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    return ok;
}

/* Starts `n` client processes; each prints its round trips on its pipe. */
void BM_ThroughServer(benchmark::State& state)
{
    int clients = (int)state.range(0);
    int delay = (int)state.range(1);
    const bool sameOption = state.range(2) != 0;
    int count = countFor(delay);
    sim().dev->setReplyDelay((uint32_t)delay);
    uint16_t port = 0;
    uint32_t itf = 0;
    uint32_t link = aLink_CreateServer(kSerial, &port, &itf, 1);
    if (link == 0) {
        state.SkipWithError("no server");
        return;
    }
    std::vector<double> all;
    double seconds = 0;
    for (auto _ : state) {
        std::vector<pid_t> pids;
        std::vector<FILE*> outs;
        /* every client starts its round trips at this moment */
        long long startAt = realtimeMs() + 1500;
        for (int c = 0; c < clients; c++)
            spawnSelf({"--client", std::to_string(port), std::to_string(10 + c), std::to_string(count),
                       std::to_string(startAt), sameOption ? "same" : "echo"},
                      &pids, &outs);
        all.clear();
        seconds = 0;
        bool ok = (int)pids.size() == clients;
        for (FILE* f : outs) {
            double v, elapsed = 0;
            int n = 0;
            if (fscanf(f, "%lf", &elapsed) == 1)
                seconds = std::max(seconds, elapsed);
            while (fscanf(f, "%lf", &v) == 1) {
                all.push_back(v);
                n++;
            }
            ok = ok && n == count;
            fclose(f);
        }
        ok = reapAll(pids) && ok;
        if (!ok)
            all.clear();
    }
    aLink_Destroy(&link);
    /* seconds: the longest client's run; all started together */
    report(state, all, seconds, delay);
}

/* ---- slow answers ---- */

void BM_SlowAnswer(benchmark::State& state)
{
    const uint32_t answerMS = (uint32_t)state.range(0);
    const int count = benchCount(8, 1);
    sim().dev->setReplyDelay(0);
    uint16_t port = 0;
    uint32_t itf = 0;
    uint32_t server = aLink_CreateServer(kSerial, &port, &itf, 1);
    uint32_t link = server != 0 ? aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0) : 0;
    if (link == 0) {
        state.SkipWithError("no server or client link");
        if (server != 0)
            aLink_Destroy(&server);
        return;
    }
    sim().dev->delayReplies(6, {0x17}, answerMS, 0, -1);
    std::vector<double> ms;
    int answered = 0;
    for (auto _ : state) {
        for (int i = 0; i < count; i++) {
            Match m = {7, (uint8_t)(i >> 8), (uint8_t)i};
            uint8_t data[4] = {0x17, m.id, m.hi, m.lo};
            aPacket* p = aPacket_CreateWithData(6, 4, data);
            auto t0 = Clock::now();
            aLink_PutPacket(link, p);
            aPacket_Destroy(&p);
            aPacket* r = aLink_AwaitFirst(link, matchEcho, &m, 1000);
            if (r != nullptr) {
                answered++;
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                aPacket_Destroy(&r);
            } else {
                /* the late answer is on its way: let it pass */
                std::this_thread::sleep_for(std::chrono::milliseconds(answerMS));
            }
        }
    }
    sim().dev->clearReplyDelays();
    aLink_Destroy(&link);
    aLink_Destroy(&server);
    state.counters["answered_pct"] = 100.0 * answered / count;
    if (!ms.empty())
        state.counters["p50_ms"] = pct(ms, 50);
}

/* ---- client links made, and made to run again ---- */

/* These rows hold the server back with its test-only seams, which only a
 * build with the simulated USB backend has. */
#if defined(TESSAL_SIM_USB)


const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

bool allRunning(const std::vector<uint32_t>& links)
{
    for (uint32_t l : links)
        if (l == 0 || aLink_GetStatus(l) != kLinkStatusRunning)
            return false;
    return !links.empty();
}

/* Waits (10 s at most) until every link runs: the ms since t0, -1 when not. */
double runningAfter(const std::vector<uint32_t>& links, Clock::time_point t0)
{
    while (!allRunning(links)) {
        if (Clock::now() - t0 > std::chrono::seconds(10))
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::vector<uint32_t> makeAtOnce(int n, uint16_t port)
{
    std::vector<uint32_t> links(n, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&links, i, port] { links[i] = aLink_CreateClient(kLoopback, port, 0); });
    for (auto& t : threads)
        t.join();
    return links;
}

void destroyAll(std::vector<uint32_t>* links)
{
    for (uint32_t& l : *links)
        if (l != 0)
            aLink_Destroy(&l);
}

int bindHeld(zsock_t* frontend, void* ref)
{
    const testsupport::HeldPort* held = (const testsupport::HeldPort*)ref;
    return held->bind(frontend) ? held->port() : -1;
}

/* The device's server, on a port held for the whole row. */
struct HeldServer {
    testsupport::HeldPort held;
    uint32_t link = 0;
    bool start()
    {
        uint16_t port = 0;
        uint32_t itf = 0;
        aServer_SetFrontendBindHook(bindHeld, &held);
        link = aLink_CreateServer(kSerial, &port, &itf, 1);
        aServer_SetFrontendBindHook(nullptr, nullptr);
        return link != 0 && port == held.port();
    }
    void stop()
    {
        if (link != 0)
            aLink_Destroy(&link);
    }
    ~HeldServer() { stop(); }
};

void reportMs(benchmark::State& state, const std::vector<double>& ms)
{
    if (ms.empty() || *std::min_element(ms.begin(), ms.end()) < 0) {
        state.SkipWithError("a client link did not run");
        return;
    }
    state.counters["p50_ms"] = pct(ms, 50);
    state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
}

int rounds()
{
    return benchCount(10, 1);
}

void BM_MakeClients(benchmark::State& state)
{
    const int n = (int)state.range(0);
    sim().dev->setReplyDelay(0);
    aServer_SetGreetingAnswerDelay((uint32_t)state.range(1));
    std::vector<double> ms;
    {
        HeldServer server;
        bool ok = server.start();
        for (auto _ : state) {
            for (int round = 0; ok && round < rounds(); round++) {
                auto t0 = Clock::now();
                std::vector<uint32_t> links = makeAtOnce(n, server.held.port());
                ms.push_back(runningAfter(links, t0));
                destroyAll(&links);
            }
        }
        if (!ok)
            ms.push_back(-1);
    }
    aServer_SetGreetingAnswerDelay(0);
    reportMs(state, ms);
}

bool allLost(const std::vector<uint32_t>& links)
{
    for (uint32_t l : links)
        if (aLink_GetStatus(l) != kLinkStatusIOError)
            return false;
    return true;
}

void BM_ClientsAfterRestart(benchmark::State& state)
{
    const int n = (int)state.range(0);
    sim().dev->setReplyDelay(0);
    aServer_SetGreetingAnswerDelay((uint32_t)state.range(1));
    std::vector<double> ms, starts;
    {
        HeldServer server;
        std::vector<uint32_t> links;
        bool ok = server.start();
        if (ok) {
            links = makeAtOnce(n, server.held.port());
            ok = runningAfter(links, Clock::now()) >= 0;
        }
        for (auto _ : state) {
            for (int round = 0; ok && round < rounds(); round++) {
                server.stop();
                auto stopped = Clock::now();
                while (ok && !allLost(links)) {
                    ok = Clock::now() - stopped < std::chrono::seconds(5);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                auto t0 = Clock::now();
                ok = ok && server.start();
                starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                ms.push_back(ok ? runningAfter(links, t0) : -1);
            }
        }
        destroyAll(&links);
        if (!ok)
            ms.push_back(-1);
    }
    aServer_SetGreetingAnswerDelay(0);
    reportMs(state, ms);
    if (!starts.empty())
        state.counters["start_p50_ms"] = pct(starts, 50);
}

/* ---- client links of several processes, and Modules, at once ---- */

constexpr int kMakerProcesses = 4;
constexpr int kLinksPerProcess = 8;
constexpr int kModules = 8;
enum ServerKind { kOwnServer = 0, kUsbInProcess = 0, kOwnServerSpec = 1, kPlainServer = 2 };

/* A server of the device on a port held for the whole row: this project's
 * (greeting answered as late as set) or the plain stand-in. */
struct AnyServer {
    HeldServer own;
    uint32_t usb = 0;
    std::unique_ptr<testsupport::PlainServer> plain;
    const bool isPlain;

    explicit AnyServer(bool plainServer) : isPlain(plainServer) {}
    ~AnyServer()
    {
        stop();
        plain.reset();
        if (usb != 0)
            aLink_Destroy(&usb);
    }
    uint16_t port() const { return own.held.port(); }
    bool start()
    {
        if (!isPlain)
            return own.start();
        if (usb == 0)
            usb = aLink_CreateUSB(kSerial);
        if (usb == 0)
            return false;
        if (!plain)
            plain.reset(new testsupport::PlainServer(usb));
        return plain->start(&own.held);
    }
    void stop()
    {
        if (isPlain && plain)
            plain->stop();
        else if (!isPlain)
            own.stop();
    }
};

/* A maker process: at startAt, makes its client links at once; prints the
 * ms until all run, then (after the server's restart) the ms from the loss
 * of them all until all run again; -1 for a time that never ended. */
int makersMain(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    const uint16_t port = (uint16_t)atoi(argv[2]);
    const int n = atoi(argv[3]);
    const long long startAt = atoll(argv[4]);
    while (realtimeMs() < startAt)
        usleep(1000);
    auto t0 = Clock::now();
    std::vector<uint32_t> links = makeAtOnce(n, port);
    printf("%.1f\n", runningAfter(links, t0));
    fflush(stdout);
    auto lostFrom = Clock::now();
    while (!allLost(links) && Clock::now() - lostFrom < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    printf("%.1f\n", allLost(links) ? runningAfter(links, Clock::now()) : -1.0);
    fflush(stdout);
    destroyAll(&links);
    return 0;
}

void BM_ProcessesMakeClients(benchmark::State& state)
{
    sim().dev->setReplyDelay(0);
    aServer_SetGreetingAnswerDelay((uint32_t)state.range(1));
    std::vector<double> made, back;
    {
        AnyServer server(state.range(0) == kPlainServer);
        bool ok = server.start();
        for (auto _ : state) {
            for (int round = 0; ok && round < benchCount(3, 1); round++) {
                std::vector<pid_t> pids;
                std::vector<FILE*> outs;
                const long long startAt = realtimeMs() + 1000;  /* the makers have started by then */
                for (int c = 0; c < kMakerProcesses; c++)
                    spawnSelf({"--makers", std::to_string(server.port()),
                               std::to_string(kLinksPerProcess), std::to_string(startAt)},
                              &pids, &outs);
                ok = (int)pids.size() == kMakerProcesses;
                auto readEach = [&outs](std::vector<double>* into) {
                    for (FILE* f : outs) {
                        double v = -1;
                        if (f == nullptr || fscanf(f, "%lf", &v) != 1)
                            v = -1;
                        into->push_back(v);
                    }
                };
                readEach(&made);
                server.stop();
                ok = server.start() && ok;
                readEach(&back);
                for (FILE* f : outs)
                    if (f != nullptr)
                        fclose(f);
                ok = reapAll(pids) && ok;
            }
        }
        if (!ok)
            made.push_back(-1);
    }
    aServer_SetGreetingAnswerDelay(0);
    reportMs(state, made);
    if (!back.empty() && *std::min_element(back.begin(), back.end()) >= 0) {
        state.counters["back_p50_ms"] = pct(back, 50);
        state.counters["back_max_ms"] = *std::max_element(back.begin(), back.end());
    }
}

void BM_ModulesAtOnce(benchmark::State& state)
{
    using Quenlor::Tessal::Module;
    const int kind = (int)state.range(0);
    sim().dev->setReplyDelay(0);
    aServer_SetGreetingAnswerDelay((uint32_t)state.range(1));
    std::vector<double> ms;
    {
        AnyServer server(kind == kPlainServer);
        bool ok = kind == kUsbInProcess || server.start();
        linkSpec spec;
        memset(&spec, 0, sizeof spec);
        spec.type = linkTypeNimbo;
        spec.serialNumber = kSerial;
        spec.transport = kLoopback;
        spec.transport2 = server.port();
        for (auto _ : state) {
            for (int round = 0; ok && round < rounds(); round++) {
                std::vector<std::unique_ptr<Module>> modules;
                for (int i = 0; i < kModules; i++)
                    modules.emplace_back(new Module(0, (uint8_t)0));
                std::vector<double> each(kModules, -1);
                std::vector<std::thread> threads;
                auto t0 = Clock::now();
                for (int i = 0; i < kModules; i++)
                    threads.emplace_back([&, i] {
                        aErr e = kind == kUsbInProcess ? modules[i]->connect(linkTypeUSB, kSerial)
                                                       : modules[i]->connectFromSpec(spec);
                        if (e == aErrNone)
                            each[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                    });
                for (auto& t : threads)
                    t.join();
                ms.insert(ms.end(), each.begin(), each.end());
            }
        }
        if (!ok)
            ms.push_back(-1);
    }
    aServer_SetGreetingAnswerDelay(0);
    reportMs(state, ms);
}
#endif  // TESSAL_SIM_USB

/* ---- the host's processes at once, through the plain stand-in ----
 * Processes of one host (this program started again) make client links
 * (or Modules) of the plain stand-in's device at once: 8 processes x 4
 * client links, 16 processes x 1 Module, with a device that answers two
 * module-address queries of a burst 50, 100 or 200 ms wide (BM_HostProcessesAtOnce;
 * first argument 0: client links, 1: Modules; second: the burst's width).
 * Counters: p50_ms / max_ms of each process's time until all it made runs,
 * within_3s_pct of the processes, address_queries: the module-address
 * queries the device got (per round).
 * A device that comes back with another module address (6, then 8, ...)
 * behind the plain stand-in (BM_HostProcessesMovedDevice; argument: the
 * processes, 4 client links each): from the loss of all its links until
 * they run again, per process (back_p50_ms, back_max_ms, within_3s_pct).
 * These rows have a device of their own. */
#if defined(TESSAL_SIM_USB)

constexpr uint32_t kHostSerial = 0x5EB0033;

/* A device of these rows and the plain stand-in in front of it, on a port
 * held for the whole row. */
struct PlainDevice {
    std::unique_ptr<devsim::Device> dev;
    std::unique_ptr<devsim::UeiStore> store;
    uint32_t usb = 0;
    std::unique_ptr<testsupport::PlainServer> plain;
    testsupport::HeldPort held;
    uint32_t syncBurstMs;

    explicit PlainDevice(uint32_t burstMs) : syncBurstMs(burstMs)
    {
        attach(6);
        usb = aLink_CreateUSB(kHostSerial);
        if (usb != 0)
            plain.reset(new testsupport::PlainServer(usb));
    }
    ~PlainDevice()
    {
        plain.reset();
        if (usb != 0)
            aLink_Destroy(&usb);
        if (dev)
            dev->detachUsb();
    }
    void attach(uint8_t address)
    {
        devsim::Config cfg;
        cfg.serialNumber = kHostSerial;
        cfg.moduleAddress = address;
        cfg.syncBurstMs = syncBurstMs;
        store.reset();
        if (dev)
            dev->detachUsb();
        dev.reset(new devsim::Device(cfg));
        store.reset(new devsim::UeiStore(*dev));
        dev->setRecording(false);
        dev->attachUsb(sim().dir);
    }
    bool start() { return plain && plain->start(&held); }
    void stop()
    {
        if (plain)
            plain->stop();
    }
    size_t addressQueries() const
    {
        const std::vector<uint8_t> query{0xAD, 0};
        size_t n = 0;
        for (const auto& f : plain->handedToDevice())
            n += f == query ? 1 : 0;
        return n;
    }
    /* The device restarts at another module address; true once the
     * server's link to it runs again. */
    bool moveTo(uint8_t address)
    {
        attach(address);
        auto t0 = Clock::now();
        while (aLink_GetStatus(usb) != kLinkStatusRunning) {
            if (Clock::now() - t0 > std::chrono::seconds(10))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

/* A process of these rows that makes Modules: at startAt, connects its
 * Modules at once; prints the ms until all are connected (-1: not all).
 * (Client links: makersMain.) */
int hostModulesMain(int argc, char** argv)
{
    using Quenlor::Tessal::Module;
    if (argc < 6)
        return 2;
    const uint16_t port = (uint16_t)atoi(argv[2]);
    const int n = atoi(argv[3]);
    const uint32_t serial = (uint32_t)strtoul(argv[4], nullptr, 0);
    const long long startAt = atoll(argv[5]);
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = linkTypeNimbo;
    spec.serialNumber = serial;
    spec.transport = kLoopback;
    spec.transport2 = port;
    std::vector<std::unique_ptr<Module>> mods;
    for (int i = 0; i < n; i++)
        mods.emplace_back(new Module(0, (uint8_t)0));
    std::vector<int> ok(n, 0);
    while (realtimeMs() < startAt)
        usleep(1000);
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] { ok[i] = mods[i]->connectFromSpec(spec) == aErrNone; });
    for (auto& t : threads)
        t.join();
    const bool all = std::count(ok.begin(), ok.end(), 1) == n;
    printf("%.1f\n", all ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1.0);
    fflush(stdout);
    return 0;
}

/* Starts `count` processes of these rows; every one starts making 1 s on.
 * Client links' processes print the ms until all run, then (after their
 * server's restart) the ms until all run again; Modules' the first only. */
void spawnHostMakers(int count, uint16_t port, int each, bool modules, std::vector<pid_t>* pids,
                     std::vector<FILE*>* outs)
{
    const long long startAt = realtimeMs() + 1000;
    for (int c = 0; c < count; c++) {
        if (modules)
            spawnSelf({"--host-modules", std::to_string(port), std::to_string(each), std::to_string(kHostSerial),
                       std::to_string(startAt)},
                      pids, outs);
        else
            spawnSelf({"--makers", std::to_string(port), std::to_string(each), std::to_string(startAt)}, pids, outs);
    }
}

/* One figure per process (-1 when it gave none). */
std::vector<double> readEach(const std::vector<FILE*>& outs)
{
    std::vector<double> into;
    for (FILE* f : outs) {
        double v = -1;
        if (f == nullptr || fscanf(f, "%lf", &v) != 1)
            v = -1;
        into.push_back(v);
    }
    return into;
}

/* Closes the processes' outputs and waits for them; true when each exited
 * with 0. */
bool endAll(const std::vector<FILE*>& outs, const std::vector<pid_t>& pids)
{
    for (FILE* f : outs)
        if (f != nullptr)
            fclose(f);
    return reapAll(pids);
}

void reportWithin3s(benchmark::State& state, const std::vector<double>& ms, const char* prefix)
{
    if (ms.empty())
        return;
    const double within = (double)std::count_if(ms.begin(), ms.end(), [](double v) { return v >= 0 && v <= 3000; });
    state.counters[std::string(prefix) + "within_3s_pct"] = 100.0 * within / ms.size();
    if (*std::min_element(ms.begin(), ms.end()) < 0) {
        state.SkipWithError("a process's links or Modules never ran");
        return;
    }
    state.counters[std::string(prefix) + "p50_ms"] = pct(ms, 50);
    state.counters[std::string(prefix) + "max_ms"] = *std::max_element(ms.begin(), ms.end());
}

void BM_HostProcessesAtOnce(benchmark::State& state)
{
    const bool modules = state.range(0) != 0;
    const int processes = modules ? 16 : 8;
    const int each = modules ? 1 : 4;
    sim();  /* the simulated USB directory */
    std::vector<double> made;
    std::vector<double> queries;
    {
        PlainDevice device((uint32_t)state.range(1));
        bool ok = device.start();
        for (auto _ : state) {
            for (int round = 0; ok && round < benchCount(3, 1); round++) {
                /* a round's processes find nothing from the round before */
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                device.plain->clearRecord();
                std::vector<pid_t> pids;
                std::vector<FILE*> outs;
                spawnHostMakers(processes, device.held.port(), each, modules, &pids, &outs);
                ok = (int)pids.size() == processes;
                std::vector<double> figures = readEach(outs);
                made.insert(made.end(), figures.begin(), figures.end());
                queries.push_back((double)device.addressQueries());
                /* client links' processes end once their links ran again */
                device.stop();
                ok = device.start() && ok;
                if (!modules)
                    readEach(outs);
                ok = endAll(outs, pids) && ok;
            }
        }
        if (!ok)
            made.push_back(-1);
    }
    if (!queries.empty())
        state.counters["address_queries"] = *std::max_element(queries.begin(), queries.end());
    reportWithin3s(state, made, "");
}

void BM_HostProcessesMovedDevice(benchmark::State& state)
{
    const int processes = (int)state.range(0);
    sim();
    std::vector<double> back;
    {
        PlainDevice device(50);
        bool ok = device.start();
        uint8_t address = 6;
        for (auto _ : state) {
            for (int round = 0; ok && round < benchCount(3, 1); round++) {
                std::vector<pid_t> pids;
                std::vector<FILE*> outs;
                spawnHostMakers(processes, device.held.port(), 4, false, &pids, &outs);
                ok = (int)pids.size() == processes;
                readEach(outs);  /* all made */
                device.stop();   /* its client links see the loss only through their connection */
                address = address == 6 ? 8 : 6;
                ok = device.moveTo(address) && ok;
                ok = device.start() && ok;
                std::vector<double> figures = readEach(outs);
                back.insert(back.end(), figures.begin(), figures.end());
                ok = endAll(outs, pids) && ok;
            }
        }
        if (!ok)
            back.push_back(-1);
    }
    reportWithin3s(state, back, "back_");
}
#endif  // TESSAL_SIM_USB

/* ---- 64 KiB byte-array gets: through the server, and over a direct link ----
 * BM_ArrayGets(clients, road): `clients` processes (this program started
 * again) each read a 64 KiB byte array again and again, all at once: through
 * this process's server of the device (road 1), or each over a direct USB
 * link to a device of its own (road 0; one device serves one process).
 * Counters: ok_pct (gets that returned every byte), failed (gets that
 * failed), wrong (successes with bytes wrong: must be 0), p50_ms / p99_ms per
 * get, gets_per_s of all clients together.  Builds with the simulated USB
 * backend only. */
#if defined(TESSAL_SIM_USB)
constexpr uint8_t kArrayCommand = 0x12;
constexpr uint8_t kArrayOption = 6;
constexpr uint8_t kArrayIndex = 2;
constexpr size_t kArrayBytes = 65536;
enum ArrayRoad { kArrayDirect = 0, kArrayServed = 1 };

std::vector<uint8_t> arrayValue()
{
    std::vector<uint8_t> v(kArrayBytes);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (uint8_t)(i * 7 + (i >> 8));
    return v;
}

void putArray(devsim::UeiStore* store, uint8_t address)
{
    store->define(kArrayCommand, kArrayOption, devsim::ValueKind::Bytes);
    store->putBytes(address, kArrayCommand, kArrayOption, kArrayIndex, arrayValue());
}

/* A client process: at startAt, `count` gets; prints "ok failed wrong
 * seconds", then the ms of each get.  port 0: a device of its own over a
 * direct USB link; else this project's server at 127.0.0.1:port. */
int arrayClientMain(int argc, char** argv)
{
    using Quenlor::Tessal::EntityClass;
    using Quenlor::Tessal::Module;
    if (argc < 5)
        return 2;
    const uint16_t port = (uint16_t)atoi(argv[2]);
    const int count = atoi(argv[3]);
    const long long startAt = atoll(argv[4]);
    std::unique_ptr<Sim> own;
    Module m(0, (uint8_t)0);
    aErr e;
    if (port == 0) {
        own.reset(new Sim); /* in a directory of its own */
        putArray(own->store, own->dev->config().moduleAddress);
        Quenlor::Tessal::NimboConfig c;
        c.enabled = 0;
        c.fallback = 0;
        m.setConfig(c);
        e = m.connect(linkTypeUSB, kSerial);
    } else {
        linkSpec spec;
        memset(&spec, 0, sizeof spec);
        spec.type = linkTypeNimbo;
        spec.serialNumber = kSerial;
        spec.transport = htonl(INADDR_LOOPBACK);
        spec.transport2 = port;
        e = m.connectFromSpec(spec);
    }
    if (e != aErrNone)
        return 1;
    EntityClass entity;
    entity.init(&m, kArrayCommand, kArrayIndex);
    const std::vector<uint8_t> value = arrayValue();
    std::vector<uint8_t> buf(kArrayBytes + 64);
    std::vector<double> ms;
    int ok = 0, failed = 0, wrong = 0;
    while (realtimeMs() < startAt)
        usleep(1000);
    auto t0 = Clock::now();
    for (int i = 0; i < count; i++) {
        uint32_t got = 0;
        auto g0 = Clock::now();
        aErr r = entity.getUEIBytes(kArrayOption, buf.data(), (uint32_t)buf.size(), &got);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - g0).count());
        if (r != aErrNone) {
            failed++;
            fprintf(stderr, "array get %d: error %d after %.1f ms\n", i, (int)r, ms.back());
        }
        else if (got != value.size() || !std::equal(value.begin(), value.end(), buf.begin()))
            wrong++;
        else
            ok++;
    }
    printf("%d %d %d %.6f\n", ok, failed, wrong,
           std::chrono::duration<double>(Clock::now() - t0).count());
    for (double v : ms)
        printf("%.3f\n", v);
    fflush(stdout);
    m.disconnect();
    return 0;
}

void BM_ArrayGets(benchmark::State& state)
{
    const int clients = (int)state.range(0);
    const bool served = state.range(1) == kArrayServed;
    const int count = benchCount(300, 2);
    sim().dev->setReplyDelay(0);
    putArray(sim().store, sim().dev->config().moduleAddress);
    uint16_t port = 0;
    uint32_t itf = 0;
    uint32_t server = 0;
    if (served) {
        server = aLink_CreateServer(kSerial, &port, &itf, 1);
        if (server == 0) {
            state.SkipWithError("no server");
            return;
        }
    }
    int ok = 0, failed = 0, wrong = 0;
    double seconds = 0;
    std::vector<double> ms;
    bool ran = true;
    for (auto _ : state) {
        std::vector<pid_t> pids;
        std::vector<FILE*> outs;
        const long long startAt = realtimeMs() + 2000; /* every client has connected by then */
        for (int c = 0; c < clients; c++)
            spawnSelf({"--array-client", std::to_string(served ? port : 0), std::to_string(count),
                       std::to_string(startAt)},
                      &pids, &outs);
        ran = (int)pids.size() == clients;
        for (FILE* f : outs) {
            int o = 0, fl = 0, w = 0;
            double secs = 0, v = 0;
            if (f == nullptr || fscanf(f, "%d %d %d %lf", &o, &fl, &w, &secs) != 4) {
                ran = false;
            } else {
                ok += o;
                failed += fl;
                wrong += w;
                seconds = std::max(seconds, secs);
                while (fscanf(f, "%lf", &v) == 1)
                    ms.push_back(v);
            }
            if (f != nullptr)
                fclose(f);
        }
        ran = reapAll(pids) && ran;
    }
    if (server != 0)
        aLink_Destroy(&server);
    if (!ran || ok + failed + wrong == 0) {
        state.SkipWithError("a client did not run");
        return;
    }
    const int all = ok + failed + wrong;
    state.counters["ok_pct"] = 100.0 * ok / all;
    state.counters["failed"] = failed;
    state.counters["wrong"] = wrong;
    state.counters["p50_ms"] = pct(ms, 50);
    state.counters["p99_ms"] = pct(ms, 99);
    if (seconds > 0)
        state.counters["gets_per_s"] = all / seconds;
    if (wrong > 0)
        state.SkipWithError("a get returned success with bytes missing or wrong");
}
BENCHMARK(BM_ArrayGets)
    ->Args({1, kArrayDirect})
    ->Args({1, kArrayServed})
    ->Args({3, kArrayDirect})
    ->Args({3, kArrayServed})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif  // TESSAL_SIM_USB

int clientMain(int argc, char** argv)
{
    if (argc < 7)
        return 2;
    uint16_t port = (uint16_t)atoi(argv[2]);
    uint8_t id = (uint8_t)atoi(argv[3]);
    int count = atoi(argv[4]);
    uint32_t link = aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
    if (link == 0)
        return 1;
    long long startAt = atoll(argv[5]);
    while (realtimeMs() < startAt)
        usleep(1000);
    auto t0 = Clock::now();
    std::vector<double> us = roundTrips(link, id, count, strcmp(argv[6], "same") == 0);
    printf("%.6f\n", std::chrono::duration<double>(Clock::now() - t0).count());
    aLink_Destroy(&link);
    for (double v : us)
        printf("%.1f\n", v);
    return us.size() == (size_t)count ? 0 : 1;
}

}  // namespace

/* Device reply delay 0 (the simulator answers at once) and 1 ms (a device
 * that takes its time, so the device is the ceiling). */
BENCHMARK(BM_DirectUsb)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThroughServer)
    ->Args({1, 0, 0})
    ->Args({4, 0, 0})
    ->Args({1, 1, 0})
    ->Args({4, 1, 0})
    ->Args({2, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
/* Answers 100 to 50 ms before the server gives up on them. */
BENCHMARK(BM_SlowAnswer)->Arg(800)->Arg(850)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#if defined(TESSAL_SIM_USB)
/* Greeting answered at once, and 1000 ms late. */
BENCHMARK(BM_MakeClients)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1000})
    ->Args({8, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ClientsAfterRestart)
    ->Args({8, 0})
    ->Args({8, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
/* this project's server (greeting at once, 1000 ms late) and the plain stand-in */
BENCHMARK(BM_ProcessesMakeClients)
    ->Args({kOwnServer, 0})
    ->Args({kOwnServer, 1000})
    ->Args({kPlainServer, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
/* over USB in this process; through this project's server (greeting at
 * once, 1000 ms late); through the plain stand-in */
BENCHMARK(BM_ModulesAtOnce)
    ->Args({kUsbInProcess, 0})
    ->Args({kOwnServerSpec, 0})
    ->Args({kOwnServerSpec, 1000})
    ->Args({kPlainServer, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
/* 8 processes x 4 client links and 16 processes x 1 Module of the plain
 * stand-in, with a device whose burst of module-address queries is 50,
 * 100 or 200 ms wide */
BENCHMARK(BM_HostProcessesAtOnce)
    ->Args({0, 50})
    ->Args({0, 100})
    ->Args({0, 200})
    ->Args({1, 50})
    ->Args({1, 100})
    ->Args({1, 200})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
/* 2 and 4 processes, 4 client links each, of a device that comes back at
 * another module address */
BENCHMARK(BM_HostProcessesMovedDevice)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif  // TESSAL_SIM_USB

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--client") == 0)
        return clientMain(argc, argv);
#if defined(TESSAL_SIM_USB)
    if (argc > 1 && strcmp(argv[1], "--makers") == 0)
        return makersMain(argc, argv);
    if (argc > 1 && strcmp(argv[1], "--host-modules") == 0)
        return hostModulesMain(argc, argv);
    if (argc > 1 && strcmp(argv[1], "--array-client") == 0)
        return arrayClientMain(argc, argv);
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
