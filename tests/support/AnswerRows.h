/*
 * Tables of rows in which a slow device answers two requests, run side by
 * side on a few rigs (each its own device): rig r runs rows r, r + rigs,
 * and so on.  A row gives "" when it went as it must, else what went wrong.
 */
#ifndef FLINTOR_TEST_ANSWER_ROWS_H
#define FLINTOR_TEST_ANSWER_ROWS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DeviceSim.h"

namespace answerrows {

/* The device times (ms) at which requests whose data begins with `prefix`
 * reached it. */
inline std::vector<uint64_t> arrivals(const devsim::Device& dev, const std::vector<uint8_t>& prefix)
{
    std::vector<uint64_t> t;
    for (auto& r : dev.records())
        if (r.direction == devsim::Direction::FromHost && !r.raw && r.packet.data.size() >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), r.packet.data.begin()))
            t.push_back(r.ms);
    return t;
}

/* A 32-bit value that stands for `seed`. */
inline uint32_t numberOf(uint8_t seed)
{
    return (uint32_t)seed << 24 | 0x00A5A5A5u;
}

/* A byte array of two chunks that stands for `seed`. */
inline std::vector<uint8_t> pattern(uint8_t seed)
{
    std::vector<uint8_t> v(30);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (uint8_t)(seed + i * 3);
    return v;
}

/* One request of a row. */
struct Side {
    uint8_t option; /* the slot, for a store-slot request */
    uint8_t seed;   /* its value */
    bool refused;
};

/* Runs `rows` rows on `rigs` rigs: `start(rig, r, &err)` readies rig r
 * (false: it could not, err says why), `run(rig, i, seed)` runs row i with
 * its own seed, `stop(rig)` ends the rig; `name(i)` names row i in the
 * failures reported. */
template <typename Rig>
void runOnRigs(size_t rows, int rigs, const std::function<bool(Rig&, int, std::string*)>& start,
               const std::function<std::string(Rig&, size_t, uint8_t)>& run,
               const std::function<void(Rig&)>& stop, const std::function<std::string(size_t)>& name)
{
    std::vector<std::string> failures(rows);
    std::vector<std::string> rigFailures((size_t)rigs);
    std::vector<std::thread> threads;
    for (int r = 0; r < rigs; r++)
        threads.emplace_back([&, r] {
            Rig rig;
            std::string err;
            if (!start(rig, r, &err)) {
                rigFailures[(size_t)r] = err;
                stop(rig);
                return;
            }
            uint8_t seed = (uint8_t)(0x10 + r * 0x30);
            for (size_t i = (size_t)r; i < rows; i += (size_t)rigs, seed = (uint8_t)(seed + 2))
                failures[i] = run(rig, i, seed);
            stop(rig);
        });
    for (auto& t : threads)
        t.join();
    for (int r = 0; r < rigs; r++)
        EXPECT_EQ(rigFailures[(size_t)r], "") << "device " << r << " never served";
    int wrong = 0;
    for (size_t i = 0; i < rows; i++)
        if (!failures[i].empty()) {
            wrong++;
            ADD_FAILURE() << name(i) << ":" << failures[i];
        }
    EXPECT_EQ(wrong, 0) << wrong << " of " << rows << " rows";
}

}  // namespace answerrows

#endif
