/*
 * Device restarts.
 *
 * BM_ReturnToFirstRequest: a link to the device simulator; the device goes
 * away (its connection reset, then connections refused or left unanswered;
 * over USB it unplugs) for 300 ms and comes back, 20 times.  Measured per
 * restart: from the device's return to the reply of the first request on
 * the new connection (the caller polls the link state every millisecond and
 * sends a debug echo as soon as the link runs).  Counters: p50_ms, p90_ms,
 * max_ms.  No aLink_Reset is called: the link recovers by itself.
 *
 * BM_UpdateWholeRoad: the flintor binary runs -U with a 256 KiB image over
 * simulated USB against a device that restarts after LOAD and after REBOOT
 * and is away 300 ms each time, next to a device that keeps its link across
 * LOAD and is back at once after REBOOT.  Counter: seconds per update.  (A
 * kept link costs the whole bounded wait for a drop after LOAD, 3 s.)
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BirdBuilder.h"
#include "DeviceSim.h"
#include "TestSupport.h"
#include "UeiStore.h"
#include "UpgradeSim.h"
#include "aLink.h"
#include "aPacket.h"
#include "BenchSmoke.h"

using Clock = std::chrono::steady_clock;
using devsim::Device;

namespace {

constexpr int kRestarts = 20;
constexpr int kAwayMs = 300;

bool echoOnce(uint32_t link)
{
    const uint8_t data[3] = {0x17, 0xA5, 0x5A};
    aPacket* p = aPacket_CreateWithData(6, sizeof data, data);
    aErr e = aLink_PutPacket(link, p);
    aPacket_Destroy(&p);
    if (e != aErrNone)
        return false;
    auto match = [](const aPacket* q, void*) -> uint8_t {
        return q->address == 6 && q->length == 3 && q->data[0] == 0x17;
    };
    aPacket* r = aLink_AwaitFirst(link, match, nullptr, 1000);
    if (r == nullptr)
        return false;
    aPacket_Destroy(&r);
    return true;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(q * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

enum class Kind { TcpRefused, TcpSilent, Usb };

void BM_ReturnToFirstRequest(benchmark::State& state, Kind kind)
{
    testsupport::TempDir usbDir;
    setenv("TESSAL_SIM_USB_DIR", usbDir.path().c_str(), 1);
    Device dev;
    dev.setRecording(false);
    uint32_t link = 0;
    if (kind == Kind::Usb) {
        if (!dev.attachUsb(usbDir.path()))
            return state.SkipWithError("usb");
        link = aLink_CreateUSB(dev.config().serialNumber);
    } else {
        const char* ip = kind == Kind::TcpSilent ? "127.0.9.91" : "127.0.9.90";
        if (!dev.listenTcp(ip, 0))
            return state.SkipWithError("listen");
        link = aLink_CreateTCPIP(dev.tcpAddress(), dev.tcpPort());
    }
    if (link == 0 || !echoOnce(link))
        return state.SkipWithError("link");
    const Device::Away how = kind == Kind::TcpSilent ? Device::Away::Silent : Device::Away::Refuse;
    std::vector<double> ms;
    for (auto _ : state) {
        for (int i = 0; i < benchCount(kRestarts, 3); i++) {
            dev.goAway(true, how);
            std::this_thread::sleep_for(std::chrono::milliseconds(kAwayMs));
            auto back = Clock::now();
            dev.comeBack();
            bool ok = false;
            while (!ok && Clock::now() - back < std::chrono::seconds(5)) {
                if (aLink_GetStatus(link) == kLinkStatusRunning)
                    ok = echoOnce(link);
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!ok)
                return state.SkipWithError("the link did not come back");
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - back).count());
        }
    }
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p90_ms"] = percentile(ms, 0.9);
    state.counters["max_ms"] = percentile(ms, 1.0);
    aLink_Destroy(&link);
    dev.stop();
    unsetenv("TESSAL_SIM_USB_DIR");
}

BENCHMARK_CAPTURE(BM_ReturnToFirstRequest, TcpRefused, Kind::TcpRefused)
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReturnToFirstRequest, TcpSilent, Kind::TcpSilent)
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReturnToFirstRequest, Usb, Kind::Usb)
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UpdateWholeRoad(benchmark::State& state, bool restarts)
{
    testsupport::TempDir home, usb, store;
    devsim::Config cfg;
    cfg.serialNumber = 0x40F5849A;
    cfg.model = 17;
    flintor_test::Bytes image(256 * 1024), loader(128, 0x11);
    uint32_t x = 1;
    for (auto& b : image) {
        x = x * 1664525u + 1013904223u;
        b = (uint8_t)(x >> 24);
    }
    std::string bird = home.join("fw.bird");
    if (!flintor_test::BirdBuilder()
             .loader(0x20000000, loader)
             .image(0x08004000, image, 1)
             .description("2.11.5", cfg.serialNumber, "Gavrin")
             .writeTo(bird))
        return state.SkipWithError("bird");
    double seconds = 0;
    int runs = 0;
    for (auto _ : state) {
        Device dev(cfg);
        dev.setRecording(false);
        devsim::UeiStore uei(dev);
        uei.define(0x5F, 10, devsim::ValueKind::Bytes);
        devsim::UpgradeSim sim(dev);
        sim.setBlockSize(4096);
        devsim::UpgradeSim::Restart r;
        r.awayMs = kAwayMs;
        if (!restarts) {
            r.awayMs = 0;
            sim.setRebootRestart(r);  /* back at once */
            r.dropsLink = false;
            sim.setLoadRestart(r);    /* the link is kept */
        } else {
            sim.setLoadRestart(r);
            sim.setRebootRestart(r);
        }
        if (!dev.attachUsb(usb.path()))
            return state.SkipWithError("usb");
        auto t0 = Clock::now();
        testsupport::ProcessResult res = testsupport::RunFlintor(
            {"-U", "-d", "40F5849A", "-f", bird, "-i", store.path(), "-u", "http://127.0.0.1:9/cgi/u"},
            home.path(), {{"TESSAL_SIM_USB_DIR", usb.path()}}, 120000);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        runs++;
        if (res.exitCode != 0 || sim.flash()[0x08004000] != image)
            return state.SkipWithError(("update failed: " + res.err).c_str());
        dev.stop();
    }
    state.counters["s_per_update"] = runs ? seconds / runs : 0;
}

BENCHMARK_CAPTURE(BM_UpdateWholeRoad, DeviceAway300ms, true)
    ->Iterations(benchCount(3))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UpdateWholeRoad, DeviceKeepsLink, false)
    ->Iterations(benchCount(3))->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
