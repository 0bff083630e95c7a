/*
 * Helper for tests of stream callbacks on a Link.
 */
#ifndef STREAM_TEST_UTIL_H
#define STREAM_TEST_UTIL_H

#include <mutex>
#include <vector>

#include "Tessal.h"
#include "aPacket.h"

namespace streamtest {

/* The values of the stream samples a callback on a Link got, in order. */
struct StreamValues {
    aErr registerOn(Quenlor::Tessal::Link* link, uint8_t module, uint8_t command, uint8_t option,
                    uint8_t index)
    {
        return link->registerStreamCallback(
            module, command, option, index, true,
            [this](const aPacket* p, void*) -> uint8_t {
                uint32_t v = 0;
                Quenlor::Tessal::Link::getStreamSample(p, nullptr, &v, nullptr);
                std::lock_guard<std::mutex> g(lock);
                values.push_back(v);
                return 0;
            },
            nullptr);
    }
    std::vector<uint32_t> got()
    {
        std::lock_guard<std::mutex> g(lock);
        return values;
    }

private:
    std::mutex lock;
    std::vector<uint32_t> values;
};

}  // namespace streamtest

#endif /* STREAM_TEST_UTIL_H */
