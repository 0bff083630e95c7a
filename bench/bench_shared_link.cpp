/*
 * One link, two users: what it costs that a request whose answer could be
 * taken for another request's waits for that answer first.
 *  - BM_SharedLink/delay_ms:D/users:1: one Module asks one option (the
 *    rate to compare against);
 *  - .../users:2/same:1: two Modules of one link (two threads) ask the same
 *    option at once: their requests take turns;
 *  - .../users:2/same:0: they ask two options: their requests are out at
 *    once.
 * The device answers at once (D 0) or 1 ms after each request (D 1).
 * items_per_second counts the gets of all users together; p50_us and p99_us
 * are one get's time as its caller sees it.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchModule.h"
#include "DeviceSim.h"
#include "Tessal.h"
#include "UeiStore.h"

using namespace Quenlor::Tessal;

namespace {

constexpr uint8_t kCmd = 0x12;
constexpr uint8_t kOption = 5;
constexpr uint8_t kOtherOption = 7;

/* A device and two Modules over one TCP link to it. */
struct Shared {
    devsim::Device dev;
    devsim::UeiStore store{dev};
    Module module[2] = {Module(6, 0), Module(6, 0)};
    EntityClass entity[2];
    bool ok = false;
    std::mutex lock;
    std::vector<double> us; /* under lock */
    std::atomic<int> done{0}; /* threads whose times are in */

    Shared(const std::string& ip, uint32_t delayMS)
    {
        store.define(kCmd, kOption, devsim::ValueKind::U32);
        store.define(kCmd, kOtherOption, devsim::ValueKind::U32);
        store.put(6, kCmd, kOption, 0, 0, 0x55, devsim::ValueKind::U32);
        store.put(6, kCmd, kOtherOption, 0, 0, 0x77, devsim::ValueKind::U32);
        dev.setReplyDelay(delayMS);
        if (!dev.listenTcp(ip, 0))
            return;
        ok = true;
        for (int i = 0; i < 2; i++) {
            ok = ok && benchConnectModule(module[i], dev) == aErrNone;
            entity[i].init(&module[i], kCmd, 0);
        }
        ok = ok && module[0].getLink()->getLinkHandle() == module[1].getLink()->getLinkHandle();
    }
};

std::atomic<Shared*> gShared{nullptr};

void BM_SharedLink(benchmark::State& state)
{
    const uint32_t delayMS = (uint32_t)state.range(0);
    const bool same = state.range(2) != 0;
    const int me = state.thread_index();
    if (me == 0) {
        const std::string ip = "127.0.32." + std::to_string(200 + delayMS * 10 + (uint32_t)state.range(1) * 2 +
                                                            (same ? 1 : 0));
        gShared = new Shared(ip, delayMS);
    }
    std::vector<double> us;
    const uint8_t option = me == 1 && !same ? kOtherOption : kOption;
    const uint32_t want = option == kOption ? 0x55u : 0x77u;
    Shared* shared = nullptr;
    for (auto _ : state) {
        if (shared == nullptr)
            shared = gShared.load(); /* made before the threads' start */
        if (!shared->ok) {
            state.SkipWithError("connect");
            break;
        }
        uint32_t v = 0;
        auto t0 = std::chrono::steady_clock::now();
        if (shared->entity[me].getUEI32(option, &v) != aErrNone || v != want) {
            state.SkipWithError("getUEI32");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    if (shared == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(shared->lock);
        shared->us.insert(shared->us.end(), us.begin(), us.end());
    }
    shared->done++;
    if (me == 0) {
        /* the times of every thread are in before the device goes */
        for (int i = 0; i < 5000 && shared->done.load() < state.threads(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        gShared = nullptr;
        if (shared->done.load() < state.threads()) {
            /* a thread not done yet may still touch it: left, not freed
             * under that thread */
            state.SkipWithError("a thread did not end");
            return;
        }
        auto& all = shared->us;
        if (!all.empty()) {
            std::sort(all.begin(), all.end());
            state.counters["p50_us"] = all[all.size() / 2];
            state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        }
        delete shared;
    }
}

}  // namespace

/* The users count is the thread count: one benchmark per count. */
BENCHMARK(BM_SharedLink)
    ->Apply([](benchmark::internal::Benchmark* b) {
        b->ArgNames({"delay_ms", "users", "same"});
        for (int delay : {0, 1})
            b->Args({delay, 1, 1});
    })
    ->Threads(1)
    ->UseRealTime();
BENCHMARK(BM_SharedLink)
    ->Apply([](benchmark::internal::Benchmark* b) {
        b->ArgNames({"delay_ms", "users", "same"});
        for (int delay : {0, 1})
            for (int same : {1, 0})
                b->Args({delay, 2, same});
    })
    ->Threads(2)
    ->UseRealTime();

BENCHMARK_MAIN();
