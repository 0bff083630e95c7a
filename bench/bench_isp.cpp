/*
 * NXP ISP recovery of a 64 KiB image against the boot-loader stand-in,
 * which paces both directions at 115200 baud (10 bits per byte).
 *
 * Counters:
 *   wire_s      time on the wire of every byte that crossed the line, both
 *               directions added (uuencoded lines, echo, checksums, replies)
 *   vs_wire     elapsed / wire_s (the goal: at most 1.1)
 *   payload_KBps  image bytes per second (KB = 1000 bytes)
 *   ceiling_KBps  the payload ceiling: 45 data bytes per 63-byte line
 */
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "BirdFile.h"
#include "FlintorDisplayInterface.h"
#include "IspSim.h"
#include "NXPSerial.h"
#include "Recovery.h"
#include "BenchSmoke.h"

namespace {

class NullDisplay : public FlintorDisplayInterface {
public:
    void clear(bool) override {}
    void progress(double, const char*) override {}
    void spinner(bool, const char*) override {}
    void message(const char*) override {}
    void error(const char*) override {}
};

void sPut32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back((uint8_t)(v >> s));
}

/* A BIRD file image with one image object at 0 of `size` pseudo-random bytes. */
std::vector<uint8_t> sBird(uint32_t size)
{
    std::vector<uint8_t> payload;
    sPut32(payload, 1);
    payload.push_back(BIRD_OBJECT_IMAGE);
    sPut32(payload, size + 4);
    sPut32(payload, 0);
    uint32_t x = 12345;
    for (uint32_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        payload.push_back((uint8_t)(x >> 24));
    }
    sPut32(payload, 0);
    uLongf packed = compressBound(payload.size());
    std::vector<uint8_t> file = {'b', 'i', 'r', 'd', 1, 1};
    file.resize(6 + packed);
    compress(file.data() + 6, &packed, payload.data(), payload.size());
    file.resize(6 + packed);
    return file;
}

void BM_IspRecovery64KiB(benchmark::State& state)
{
    const uint32_t baud = 115200;
    const uint32_t size = 64 * 1024;
    std::vector<uint8_t> file = sBird(size);
    NullDisplay display;
    double wire = 0, elapsed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ispsim::IspConfig config;
        config.pacingBaud = baud;
        ispsim::IspSim sim(config);
        std::string error;
        if (!sim.start(&error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        uint32_t fingerprint[4];
        if (!_get_fingerprint_nxp(sim.ptyPath(), baud, fingerprint)) {
            state.SkipWithError("no fingerprint");
            break;
        }
        BirdFile bird(file.data(), file.size(), "bench");
        bird.transformImage(fingerprint);
        const uint64_t rx0 = sim.bytesReceived(), tx0 = sim.bytesSent();
        state.ResumeTiming();

        auto t0 = std::chrono::steady_clock::now();
        bool ok = Recover_NXPSerial(&display, &bird, sim.ptyPath(), baud, fingerprint);
        auto t1 = std::chrono::steady_clock::now();

        state.PauseTiming();
        if (!ok) {
            state.SkipWithError("recovery failed");
            break;
        }
        // Let the stand-in count the last bytes (G needs no reply).
        sim.stop();
        const uint64_t bytes = (sim.bytesReceived() - rx0) + (sim.bytesSent() - tx0);
        wire += (double)bytes * 10.0 / baud;
        elapsed += std::chrono::duration<double>(t1 - t0).count();
        state.ResumeTiming();
    }
    if (elapsed > 0) {
        state.counters["wire_s"] = wire / state.iterations();
        state.counters["vs_wire"] = elapsed / wire;
        state.counters["payload_KBps"] = size * (double)state.iterations() / elapsed / 1000.0;
        state.counters["ceiling_KBps"] = baud / 10.0 * 45.0 / 63.0 / 1000.0;
    }
}
BENCHMARK(BM_IspRecovery64KiB)->Unit(benchmark::kSecond)->Iterations(benchCount(2))->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
