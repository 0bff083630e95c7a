/*
 * Store slots and the hub, port, store, timer and clock accessors over TCP
 * loopback against the device simulator:
 *  - BM_LoadStoreSlot / BM_UnloadStoreSlot: a 4 KiB slot through
 *    Link::loadStoreSlot and Link::unloadStoreSlot (open, 164 chunks of 25
 *    bytes, close; the unload asks for the size first).  Each iteration
 *    also writes the same slot on a plain blocking socket and makes as many
 *    single Link round trips (storeSlotSize), so that all three see the
 *    same machine load; the counters give microseconds per round trip of
 *    each and the transfer's cost per round trip against both;
 *  - BM_AccessorSweep: every accessor row of USBClass, PortClass,
 *    StoreClass, TimerClass and ClockClass once per iteration.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BenchModule.h"
#include "BenchSocket.h"
#include "DeviceSim.h"
#include "StoreSlotSim.h"
#include "Tessal.h"
#include "UeiStore.h"

using namespace Quenlor::Tessal;

namespace {

constexpr uint32_t kSlotBytes = 4096;
constexpr uint32_t kChunk = 25;
/* open + chunks + close */
constexpr uint32_t kRoundTrips = 2 + (kSlotBytes + kChunk - 1) / kChunk;

struct Fixture {
    devsim::Device dev;
    devsim::UeiStore store{dev};
    devsim::StoreSlotSim slots{dev};
    Module module{6, 0};
    bool ok = false;

    explicit Fixture(const char* ip)
    {
        dev.setRecording(false);
        if (!dev.listenTcp(ip, 0))
            return;
        ok = benchConnectModule(module, dev) == aErrNone;
    }
};

/* One request on the plain socket and its reply of `replyData` data bytes. */
bool plainExchange(int fd, const std::vector<uint8_t>& data, size_t replyData, uint8_t* reply)
{
    std::vector<uint8_t> wire{6, (uint8_t)data.size()};
    wire.insert(wire.end(), data.begin(), data.end());
    return send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == (ssize_t)wire.size() &&
           benchReadAll(fd, reply, replyData + 2);
}

/* A whole slot over the plain socket; false on any unexpected reply. */
bool plainSlotLoad(int fd, const std::vector<uint8_t>& data)
{
    uint8_t reply[32];
    if (!plainExchange(fd, {4, 4, 0, 1}, 5, reply) || reply[3] != 4)
        return false;
    const uint8_t h = reply[6];
    for (size_t at = 0; at < data.size(); at += kChunk) {
        size_t n = std::min<size_t>(kChunk, data.size() - at);
        std::vector<uint8_t> req{4, 7, h};
        req.insert(req.end(), data.begin() + (long)at, data.begin() + (long)(at + n));
        if (!plainExchange(fd, req, 4, reply) || reply[3] != 7)
            return false;
    }
    return plainExchange(fd, {4, 8, h}, 4, reply) && reply[3] == 8;
}

double elapsedUs(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

/* Times `transfer` (manual time) and, in the same iteration so that both
 * see the same machine load, a plain-socket slot load on a second
 * connection and as many single Link round trips (storeSlotSize) as the
 * transfer has.  Counters: microseconds per round trip of each, and the
 * transfer's cost per round trip against both. */
void slotTransfer(benchmark::State& state, Fixture& f, const std::function<aErr()>& transfer,
                  uint32_t roundTrips)
{
    int fd = benchConnect(f.dev.tcpAddress(), f.dev.tcpPort());
    if (fd < 0) {
        state.SkipWithError("connect");
        return;
    }
    f.slots.defineSlot(6, 0, 2, kSlotBytes);
    const std::vector<uint8_t> plainData(kSlotBytes, 0x3C);
    Link* link = f.module.getLink();
    double plainUs = 0, singleUs = 0, transferUs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!plainSlotLoad(fd, plainData)) {
            state.SkipWithError("plain socket");
            break;
        }
        plainUs += elapsedUs(t0);
        t0 = std::chrono::steady_clock::now();
        uint32_t size = 0;
        for (uint32_t i = 0; i < roundTrips; i++)
            if (link->storeSlotSize(6, 0, 1, &size) != aErrNone) {
                state.SkipWithError("storeSlotSize");
                break;
            }
        singleUs += elapsedUs(t0);
        t0 = std::chrono::steady_clock::now();
        if (transfer() != aErrNone) {
            state.SkipWithError("transfer");
            break;
        }
        const double us = elapsedUs(t0);
        transferUs += us;
        state.SetIterationTime(us / 1e6);
    }
    close(fd);
    const double n = (double)state.iterations();
    state.SetBytesProcessed((int64_t)state.iterations() * kSlotBytes);
    if (n == 0)
        return;
    const double perTrip = transferUs / (n * roundTrips);
    const double plainTrip = plainUs / (n * kRoundTrips);
    const double singleTrip = singleUs / (n * roundTrips);
    state.counters["transfer_rt_us"] = perTrip;
    state.counters["link_rt_us"] = singleTrip;
    state.counters["plain_rt_us"] = plainTrip;
    state.counters["vs_link_rt"] = perTrip / singleTrip;
    state.counters["vs_plain_rt"] = perTrip / plainTrip;
}

void BM_LoadStoreSlot(benchmark::State& state)
{
    Fixture f("127.0.131.61");
    if (!f.ok) {
        state.SkipWithError("connect");
        return;
    }
    f.slots.defineSlot(6, 0, 1, kSlotBytes);
    std::vector<uint8_t> data(kSlotBytes);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7);
    Link* link = f.module.getLink();
    slotTransfer(state, f, [&] { return link->loadStoreSlot(6, 0, 1, data.data(), kSlotBytes); },
                 kRoundTrips);
}
BENCHMARK(BM_LoadStoreSlot)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UnloadStoreSlot(benchmark::State& state)
{
    Fixture f("127.0.131.62");
    if (!f.ok) {
        state.SkipWithError("connect");
        return;
    }
    std::vector<uint8_t> data(kSlotBytes, 0xA5);
    f.slots.defineSlot(6, 0, 1, kSlotBytes, data);
    std::vector<uint8_t> buf(kSlotBytes);
    Link* link = f.module.getLink();
    /* size, open, 164 reads and close: one round trip more than a load. */
    slotTransfer(state, f,
                 [&] {
                     uint32_t got = 0;
                     aErr e = link->unloadStoreSlot(6, 0, 1, buf.data(), kSlotBytes, &got);
                     return e == aErrNone && got == kSlotBytes ? aErrNone : aErrRead;
                 },
                 kRoundTrips + 1);
}
BENCHMARK(BM_UnloadStoreSlot)->UseManualTime()->Unit(benchmark::kMillisecond);

/* ---- the accessor sweep ---- */

struct SweepRow {
    uint8_t command;
    uint8_t option;
    std::string kind;
    std::function<aErr()> call;
};

template <class C>
void addRows(std::vector<SweepRow>& rows, C& e, uint8_t command,
             const std::vector<std::pair<std::string, std::pair<uint8_t, std::function<aErr(C&)>>>>& table)
{
    for (auto& t : table)
        rows.push_back({command, t.second.first, t.first, [&e, f = t.second.second] { return f(e); }});
}

/* One call per kind, with fixed arguments. */
#define SWEEP_GET8(n) [](auto& e) { uint8_t v; return e.n(&v); }
#define SWEEP_GET16(n) [](auto& e) { uint16_t v; return e.n(&v); }
#define SWEEP_GET32(n) [](auto& e) { uint32_t v; return e.n(&v); }
#define SWEEP_GETI32(n) [](auto& e) { int32_t v; return e.n(&v); }
#define SWEEP_GET8_SUB(n) [](auto& e) { uint8_t v; return e.n(1, &v); }
#define SWEEP_GET32_SUB(n) [](auto& e) { uint32_t v; return e.n(1, &v); }
#define SWEEP_GETI32_SUB(n) [](auto& e) { int32_t v; return e.n(1, &v); }
#define SWEEP_SET8(n) [](auto& e) { return e.n((uint8_t)1); }
#define SWEEP_SET16(n) [](auto& e) { return e.n((uint16_t)1); }
#define SWEEP_SET32(n) [](auto& e) { return e.n((uint32_t)1); }
#define SWEEP_SET8_SUB(n) [](auto& e) { return e.n(1, (uint8_t)1); }
#define SWEEP_SET32_SUB(n) [](auto& e) { return e.n(1, (uint32_t)1); }
#define SWEEP_CALL(n) [](auto& e) { return e.n(); }
#define SWEEP_GETBYTES(n) [](auto& e) { uint8_t b[64]; uint32_t got; return e.n(b, sizeof b, &got); }
#define SWEEP_SETBYTES(n) [](auto& e) { return e.n((const uint8_t*)"sweep", 5); }
#define SWEEP_ROW(kind, name, option) {#kind, {option, SWEEP_##kind(name)}},

void BM_AccessorSweep(benchmark::State& state)
{
    Fixture f("127.0.131.63");
    if (!f.ok) {
        state.SkipWithError("connect");
        return;
    }
    USBClass usb;
    PortClass port;
    StoreClass store;
    TimerClass timer;
    ClockClass clock;
    usb.init(&f.module, 0);
    port.init(&f.module, 0);
    store.init(&f.module, 0);
    timer.init(&f.module, 0);
    clock.init(&f.module, 0);
    std::vector<SweepRow> rows;
    addRows<USBClass>(rows, usb, cmdUSB, {aUSB_ACCESSORS(SWEEP_ROW)});
    addRows<PortClass>(rows, port, cmdPORT, {aPORT_ACCESSORS(SWEEP_ROW)});
    addRows<StoreClass>(rows, store, cmdSTORE, {aSTORE_ACCESSORS(SWEEP_ROW)});
    addRows<TimerClass>(rows, timer, cmdTIMER, {aTIMER_ACCESSORS(SWEEP_ROW)});
    addRows<ClockClass>(rows, clock, cmdCLOCK, {aCLOCK_ACCESSORS(SWEEP_ROW)});
    for (auto& r : rows) {
        const bool sub = r.kind.find("_SUB") != std::string::npos;
        devsim::ValueKind vk = r.kind.find("8") != std::string::npos    ? devsim::ValueKind::U8
                               : r.kind.find("16") != std::string::npos ? devsim::ValueKind::U16
                               : r.kind.find("32") != std::string::npos ? devsim::ValueKind::U32
                               : r.kind == "CALL"                      ? devsim::ValueKind::Action
                                                                       : devsim::ValueKind::Bytes;
        f.store.define(r.command, r.option, vk, sub);
        if (vk == devsim::ValueKind::Bytes)
            f.store.putBytes(6, r.command, r.option, 0, {'n', 'a', 'm', 'e'});
        else if (vk != devsim::ValueKind::Action)
            f.store.put(6, r.command, r.option, 0, sub ? 1 : 0, 1, vk);
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (auto& r : rows) {
            if (r.call() != aErrNone) {
                state.SkipWithError("accessor failed");
                return;
            }
        }
    }
    const double us = elapsedUs(t0);
    state.counters["accessors"] = (double)rows.size();
    state.counters["us_per_accessor"] = us / ((double)state.iterations() * (double)rows.size());
}
BENCHMARK(BM_AccessorSweep)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
