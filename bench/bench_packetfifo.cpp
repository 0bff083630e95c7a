// Packet FIFO throughput and match latency.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <thread>

#include "aPacketFifo.h"

namespace {

aPacket* makePacket(uint8_t kind)
{
    const uint8_t data[4] = {0x12, 0x34, 0x56, kind};
    return aPacket_CreateWithData(2, sizeof(data), data);
}

uint8_t matchKind(const aPacket* packet, void* ref)
{
    return packet->data[3] == *static_cast<uint8_t*>(ref);
}

// One producer thread puts, the benchmark thread takes with Await: each
// iteration is one put+get pair.  The producer waits for room, so nothing is
// dropped and every put is matched by a get.
void BM_PutGetPairs(benchmark::State& state)
{
    uint64_t id = aPacketFifo_Create();
    const int64_t total = state.max_iterations;
    std::atomic<bool> stop{false};
    aPacket* packet = makePacket(0);
    std::thread producer([&] {
        for (int64_t i = 0; i < total && !stop.load(std::memory_order_relaxed); ++i) {
            while (aPacketFifo_AwaitRoom(id, 100) == aErrTimeout) {
                if (stop.load(std::memory_order_relaxed))
                    return;
            }
            aPacketFifo_Put(id, packet);
        }
    });
    int64_t missed = 0;
    for (auto _ : state) {
        aPacket* p = aPacketFifo_Await(id, 1000);
        if (p == NULL)
            ++missed;
        free(p);
    }
    stop = true;
    producer.join();
    free(packet);
    aPacketFifo_Destroy(&id);
    state.SetItemsProcessed(state.iterations());
    state.counters["missed"] = static_cast<double>(missed);
}
BENCHMARK(BM_PutGetPairs)->UseRealTime()->Unit(benchmark::kNanosecond);

// AwaitFirst with 999 non-matching packets queued and the match at the back:
// the call walks all 1000 cells.  The matching packet is put back outside
// the timed region.
void BM_AwaitFirstBehind999(benchmark::State& state)
{
    uint64_t id = aPacketFifo_Create();
    aPacket* other = makePacket(0);
    aPacket* wanted = makePacket(1);
    for (int i = 0; i < 999; ++i)
        aPacketFifo_Put(id, other);
    uint8_t kind = 1;
    int64_t missed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        aPacketFifo_Put(id, wanted);
        state.ResumeTiming();
        aPacket* p = aPacketFifo_AwaitFirst(id, matchKind, &kind, 1000);
        if (p == NULL)
            ++missed;
        free(p);
    }
    state.counters["queued"] = static_cast<double>(aPacketFifo_GetLength(id));
    state.counters["missed"] = static_cast<double>(missed);
    free(other);
    free(wanted);
    aPacketFifo_Destroy(&id);
}
BENCHMARK(BM_AwaitFirstBehind999)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
