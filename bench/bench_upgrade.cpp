/*
 * Firmware transfer speed over TCP loopback against the device simulator:
 * a 256 KiB image object through FlintorEntity (PREPARE, then per 4096-byte
 * block the data, SUM and WRITE), in DATA-packet mode and in UEI-data mode
 * with pooled packets.  Next to it, in the same run, the round trip of one
 * small packet on a plain blocking socket to the same simulator.
 *
 * The simulator behaves as a device does: after LOAD it drops its link and
 * comes back into its loader.  As the update command does, the benchmark
 * waits (bounded) for that drop and then for the device to be back before
 * it times anything; the restart itself is not part of the figures (the
 * restart benchmark measures it).
 *
 * Counters: MBps (image bytes per second of the transfer phase), round_trips
 * (requests answered by the device), us_per_rt (transfer time / round trips),
 * plain_rtt_us (median plain-socket round trip) and rt_ratio (us_per_rt /
 * plain_rtt_us).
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
#include <thread>
#include <vector>

#include "BenchModule.h"
#include "BenchSocket.h"
#include "DeviceSim.h"
#include "FlintorEntity.h"
#include "Tessal.h"
#include "UeiStore.h"
#include "UpgradeSim.h"

using namespace Quenlor::Tessal;
using devsim::UpgradeSim;

namespace {

constexpr uint32_t kImageBytes = 256 * 1024;
constexpr uint16_t kBlockSize = 4096;
/* The update command's bound of the wait for the drop after LOAD. */
constexpr auto kLoadDropWait = std::chrono::seconds(3);

/* After LOAD: waits for the link to drop (bounded), then for the device to
 * be back in its loader, as the update command does.  False when it never
 * dropped or never came back. */
bool awaitLoaderRestart(Module& module, const FlintorEntity::LinkMark& mark, uint32_t serial)
{
    const auto deadline = std::chrono::steady_clock::now() + kLoadDropWait;
    while (!FlintorEntity::lostSince(&module, mark)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return FlintorEntity::awaitDevice(&module, linkTypeTCPIP, serial) == aErrNone;
}

void BM_FirmwareTransfer(benchmark::State& state, const char* ip, bool ueiData)
{
    devsim::Device dev;
    dev.setRecording(false);  /* the simulator counts requests itself */
    devsim::UeiStore store(dev);
    UpgradeSim sim(dev);
    sim.setBlockSize(kBlockSize);
    if (ueiData)
        store.define(0x5F, 10, devsim::ValueKind::Bytes);
    if (!dev.listenTcp(ip, 0)) {
        state.SkipWithError("listen");
        return;
    }
    const double plainUs = benchPlainRoundTripUs(dev.tcpAddress(), dev.tcpPort());

    Module module(6, 0);
    if (benchConnectModule(module, dev) != aErrNone) {
        state.SkipWithError("connect");
        return;
    }
    FlintorEntity entity;
    entity.init(&module, 0, true, false);
    const FlintorEntity::LinkMark mark = FlintorEntity::markLink(&module);
    if (entity.loaderStart() != aErrNone) {
        state.SkipWithError("LOAD");
        return;
    }
    if (!awaitLoaderRestart(module, mark, dev.config().serialNumber) ||
        sim.mode() != UpgradeSim::Mode::Loader) {
        state.SkipWithError("device not back in its loader after LOAD");
        return;
    }
    if (ueiData) {
        if (entity.CheckUEIDataSupport() != aErrNone || entity.checkProtocolVersion() != aErrNone) {
            state.SkipWithError("UEI data / pooled packets");
            return;
        }
    }

    std::vector<uint8_t> object(4 + kImageBytes);
    object[0] = 0x08, object[1] = 0x00, object[2] = 0x40, object[3] = 0x00;
    uint32_t x = 12345;
    for (uint32_t i = 4; i < object.size(); i++) {
        x = x * 1664525u + 1013904223u;
        object[i] = (uint8_t)(x >> 24);
    }

    double seconds = 0;
    uint64_t roundTrips = 0;
    for (auto _ : state) {
        int before = sim.requests(UpgradeSim::Step::Data) + sim.requests(UpgradeSim::Step::DataUei) +
                     sim.requests(UpgradeSim::Step::Sum) + sim.requests(UpgradeSim::Step::Write);
        uint16_t blockSize = 0;
        auto t0 = std::chrono::steady_clock::now();
        aErr e = entity.TransferPrepare(object.data(), (int32_t)object.size(), 0, &blockSize);
        if (e == aErrNone)
            e = entity.firmwareTransfer(object.data(), (uint32_t)object.size(), blockSize, nullptr);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (e != aErrNone) {
            state.SkipWithError("transfer failed");
            break;
        }
        int after = sim.requests(UpgradeSim::Step::Data) + sim.requests(UpgradeSim::Step::DataUei) +
                    sim.requests(UpgradeSim::Step::Sum) + sim.requests(UpgradeSim::Step::Write);
        roundTrips += (uint64_t)(after - before) + 1;  /* + PREPARE */
    }
    if (sim.flash()[0x08004000] != std::vector<uint8_t>(object.begin() + 4, object.end()))
        state.SkipWithError("flash differs from the image");
    const double n = (double)state.iterations();
    state.counters["MBps"] = seconds > 0 ? n * kImageBytes / seconds / 1e6 : 0;
    state.counters["round_trips"] = n > 0 ? (double)roundTrips / n : 0;
    state.counters["us_per_rt"] = roundTrips ? seconds * 1e6 / (double)roundTrips : 0;
    state.counters["plain_rtt_us"] = plainUs;
    state.counters["rt_ratio"] = plainUs > 0 && roundTrips ? seconds * 1e6 / (double)roundTrips / plainUs : 0;
    module.disconnect();
    dev.stop();
}

}  // namespace

BENCHMARK_CAPTURE(BM_FirmwareTransfer, DataPackets, "127.0.9.80", false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_FirmwareTransfer, UeiDataPooled, "127.0.9.81", true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

BENCHMARK_MAIN();
