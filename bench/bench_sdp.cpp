/*
 * Live-loader transfer time over the serial download protocol on a pty:
 * Transfer_Loader_iMXSerial with a 64 KiB loader block (ERROR_STATUS,
 * WRITE_FILE, 64 data writes of 1024 bytes with an early-reply poll before
 * each, the final status, JUMP_ADDRESS) against the boot-ROM stand-in.
 *
 * Two lines: an unpaced pty (the program's own overhead), and the stand-in
 * pacing the line at 115200 baud, 10 bits per byte (what a real UART costs).
 * Counters: ms (per transfer), KBps (loader bytes per second), wire_ms (the
 * line time of every byte that crosses: commands, data, replies) and
 * wire_ratio (ms / wire_ms).
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "SdpRom.h"
#include "iMXSerial.h"
#include "BenchSmoke.h"

namespace {

constexpr size_t kLoaderBytes = 64 * 1024;
constexpr uint32_t kBaud = 115200;

void runTransfer(benchmark::State& state, uint32_t pacingBaud)
{
    std::vector<uint8_t> image(kLoaderBytes);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7 + (i >> 8));
    /* one loader object: its address word, then the image */
    std::vector<uint8_t> block{0x20, 0x00, 0x10, 0x00};
    block.insert(block.end(), image.begin(), image.end());
    BirdFile bird;
    BirdObject object;
    object.type = BIRD_OBJECT_LOADER;
    object.length = uint32_t(block.size());
    object.address = 0x20001000;
    object.data = block.data();
    bird.objects.push_back(object);

    double totalMs = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto rom = std::make_unique<sdprom::BootRom>();
        std::string error;
        if (!rom->openSerial(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        rom->setPacing(pacingBaud);
        std::string port = rom->serialPath();
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        aErr err = Transfer_Loader_iMXSerial(nullptr, &bird, port);
        totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        if (err != aErrNone || rom->memory()[0x20001000] != image) {
            std::string why = "transfer failed: " + std::to_string(int(err)) + ", ROM got " +
                              std::to_string(rom->received().size()) + " bytes";
            state.SkipWithError(why.c_str());
            return;
        }
        rom.reset();
        ++runs;
        state.ResumeTiming();
    }
    /* host to ROM: three 16-byte commands and the data; ROM to host: two
     * 8-byte status replies and the 4-byte security word after the jump */
    const double lineBytes = 3 * 16 + double(kLoaderBytes) + 8 + 8 + 4;
    const double wireMs = lineBytes * 10.0 * 1000.0 / kBaud;
    const double ms = runs > 0 ? totalMs / double(runs) : 0;
    state.counters["ms"] = ms;
    state.counters["KBps"] = ms > 0 ? double(kLoaderBytes) / 1024.0 / (ms / 1000.0) : 0;
    state.counters["wire_ms"] = wireMs;
    state.counters["wire_ratio"] = ms / wireMs;
}

void BM_SdpLoader64KiB_Pty(benchmark::State& state)
{
    runTransfer(state, 0);
}

void BM_SdpLoader64KiB_Pty115200(benchmark::State& state)
{
    runTransfer(state, kBaud);
}

}  // namespace

BENCHMARK(BM_SdpLoader64KiB_Pty)->Unit(benchmark::kMillisecond)->Iterations(benchCount(5));
BENCHMARK(BM_SdpLoader64KiB_Pty115200)->Unit(benchmark::kMillisecond)->Iterations(benchCount(2));

BENCHMARK_MAIN();
