/*
 * What a hostile build-list reply costs: a body just under the reply cap
 * made of about five million short lines, cut into the lines a build list
 * may hold and parsed.
 *
 * Counters: body_MB (the reply), lines_kept (lines made into strings),
 * refused (1 when the list was longer than a build list may be), and
 * maxrss_MB (the process's peak resident size after the run, body included;
 * the point is that it stays a small multiple of body_MB).
 */
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "ServerComm.h"

namespace {

const std::string& hostileBody()
{
    static const std::string body = [] {
        std::string b = "ok\n";
        b.reserve(FLINTOR_MAX_REPLY_BYTES);
        for (uint32_t i = 0; b.size() + 24 < FLINTOR_MAX_REPLY_BYTES - 1024 * 1024; i++)
            b += std::to_string(i) + ";1.2.3\n";
        return b;
    }();
    return body;
}

void BM_BuildListReplyNearTheCap(benchmark::State& state)
{
    const std::string& body = hostileBody();
    size_t kept = 0;
    bool more = false;
    for (auto _ : state) {
        std::vector<std::string> lines =
            ServerReply::splitLines(body, (size_t)FLINTOR_MAX_BUILDS + 1, &more);
        BuildList builds;
        if (!more)
            ServerReply::parseBuildList(lines, &builds);
        kept = lines.size();
        benchmark::DoNotOptimize(builds);
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    state.counters["body_MB"] = (double)body.size() / (1024.0 * 1024.0);
    state.counters["lines_kept"] = (double)kept;
    state.counters["refused"] = more ? 1 : 0;
    state.counters["maxrss_MB"] = (double)usage.ru_maxrss / 1024.0;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)body.size());
}
BENCHMARK(BM_BuildListReplyNearTheCap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
