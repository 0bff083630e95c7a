/*
 * Object-layer speed over TCP loopback against the device simulator:
 *  - BM_PlainSocketRoundTrip: the same UEI get written and its reply read
 *    on a plain blocking socket (the floor any link can reach);
 *  - BM_GetUEI32: SystemClass::getSerialNumber through Module and Link;
 *  - BM_SetUEIBytes / BM_GetUEIBytes: byte arrays of 4 KiB and 64 KiB.
 * The latency benchmarks report p50 and p99 in microseconds as counters.
 */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "BenchModule.h"
#include "BenchSocket.h"
#include "DeviceSim.h"
#include "Tessal.h"
#include "UeiStore.h"

using namespace Quenlor::Tessal;

namespace {

// Converts a dotted IPv4 literal to the network-order value that benchConnect takes.
uint32_t ipv4(const char* dotted)
{
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Members are built in declaration order, so the store and the module exist before the constructor
// body runs. ok is true only when listening and connecting both succeeded. sys is initialised
// whenever listening worked, and each benchmark checks ok before using any member.
struct Fixture {
    devsim::Device dev;
    devsim::UeiStore store{dev};
    Module module{6, 0};
    SystemClass sys;
    bool ok = false;

    explicit Fixture(const char* ip)
    {
        if (!dev.listenTcp(ip, 0))
            return;
        ok = benchConnectModule(module, dev) == aErrNone;
        sys.init(&module, 0);
    }
};

// Sorts the samples, then takes p50 at index n/2 and p99 at n*99/100, capped at n-1. With 5000
// samples these are indexes 2500 and 4950; with one sample both are 0. An empty vector leaves both
// counters unset.
void reportPercentiles(benchmark::State& state, std::vector<double>& us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The floor for the other latency benchmarks: fixed request bytes are written straight to the
// socket and exactly 9 reply bytes are read back, with no Module or link in between. A short send
// or a closed peer marks the run as failed.
void BM_PlainSocketRoundTrip(benchmark::State& state)
{
    devsim::Device dev;
    devsim::UeiStore store(dev);
    if (!dev.listenTcp("127.0.9.60", 0)) {
        state.SkipWithError("listen");
        return;
    }
    int fd = benchConnect(ipv4("127.0.9.60"), dev.tcpPort());
    if (fd < 0) {
        state.SkipWithError("connect");
        return;
    }
    const uint8_t request[] = {6, 3, 3, 0x49, 0x20};
    uint8_t reply[9];
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (send(fd, request, sizeof request, MSG_NOSIGNAL) != (ssize_t)sizeof request ||
            !benchReadAll(fd, reply, sizeof reply)) {
            state.SkipWithError("io");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    close(fd);
    reportPercentiles(state, us);
}
BENCHMARK(BM_PlainSocketRoundTrip)->Iterations(5000);

// Accepts only a packet from address 6, of length 7, whose first two data bytes are 3 and 9; the 3
// matches the request's first data byte.
uint8_t matchSerialReply(const aPacket* p, void*)
{
    return p->address == 6 && p->length == 7 && p->data[0] == 3 && p->data[1] == 9;
}

/* The link layer alone: put the request, await the matching reply. */
void BM_LinkRoundTrip(benchmark::State& state)
{
    devsim::Device dev;
    devsim::UeiStore store(dev);
    if (!dev.listenTcp("127.0.9.64", 0)) {
        state.SkipWithError("listen");
        return;
    }
    // A link with no Module on top, so only the link layer's put and await are timed; 0 is treated
    // as failure.
    uint32_t link = aLink_CreateTCPIP(dev.tcpAddress(), dev.tcpPort());
    if (link == 0) {
        state.SkipWithError("link");
        return;
    }
    const uint8_t request[] = {3, 0x49, 0x20};
    // The request packet is built once, put on every iteration and destroyed after the loop. Each
    // reply is destroyed inside the timed span, so its release counts in the sample.
    aPacket* req = aPacket_CreateWithData(6, 3, request);
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        aLink_PutPacket(link, req);
        // A null result within the 1000 limit ends the run with an error.
        aPacket* r = aLink_AwaitFirst(link, matchSerialReply, nullptr, 1000);
        if (r == nullptr) {
            state.SkipWithError("no reply");
            break;
        }
        aPacket_Destroy(&r);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    aPacket_Destroy(&req);
    aLink_Destroy(&link);
    reportPercentiles(state, us);
}
BENCHMARK(BM_LinkRoundTrip)->Iterations(5000);

// Each iteration is a full getSerialNumber through SystemClass, Module and link, to set beside the
// two lower layers.
void BM_GetUEI32(benchmark::State& state)
{
    Fixture f("127.0.9.61");
    if (!f.ok) {
        state.SkipWithError("connect");
        return;
    }
    std::vector<double> us;
    uint32_t serial = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (f.sys.getSerialNumber(&serial) != aErrNone) {
            state.SkipWithError("getSerialNumber");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    reportPercentiles(state, us);
}
BENCHMARK(BM_GetUEI32)->Iterations(5000);

void BM_SetUEIBytes(benchmark::State& state)
{
    Fixture f("127.0.9.62");
    if (!f.ok) {
        state.SkipWithError("connect");
        return;
    }
    EntityClass e;
    e.init(&f.module, 0x30, 0);
    // range(0) is the Arg value, 4096 or 65536, so each set sends that many bytes of 0x5A.
    std::vector<uint8_t> data((size_t)state.range(0), 0x5A);
    for (auto _ : state) {
        if (e.setUEIBytes(1, data.data(), (uint32_t)data.size()) != aErrNone) {
            state.SkipWithError("setUEIBytes");
            break;
        }
    }
    // Bytes processed is iterations times array size; UseRealTime bases the rate on wall-clock
    // time.
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_SetUEIBytes)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GetUEIBytes(benchmark::State& state)
{
    Fixture f("127.0.9.63");
    if (!f.ok) {
        state.SkipWithError("connect");
        return;
    }
    EntityClass e;
    e.init(&f.module, 0x30, 0);
    // Primes the store with range(0) bytes of 0xA5 under the same 6, 0x30 and 1 that the module,
    // init and getUEIBytes use, so each get can return the full array.
    f.store.putBytes(6, 0x30, 1, 0, std::vector<uint8_t>((size_t)state.range(0), 0xA5));
    std::vector<uint8_t> buf((size_t)state.range(0));
    uint32_t got = 0;
    for (auto _ : state) {
        // A get that returns fewer bytes than the buffer holds counts as a failure, just like an
        // error code.
        if (e.getUEIBytes(1, buf.data(), (uint32_t)buf.size(), &got) != aErrNone ||
            got != buf.size()) {
            state.SkipWithError("getUEIBytes");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_GetUEIBytes)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
