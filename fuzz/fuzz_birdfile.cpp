// Fuzzes the BIRD file reader three ways per input: as a whole file, as a
// payload given straight to the object walk, and as a payload wrapped in a
// valid header and zlib stream (so the walk is reached past the inflate).
// After a load every accessor and both in-place writers run, and every
// object's bytes are read, so that a bad pointer or length shows up.
#include "BirdFile.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>
#include <zlib.h>

namespace {

volatile uint32_t g_sink;

void exercise(BirdFile& bird)
{
    uint32_t sum = 0;
    for (const BirdObject& object : bird.objects)
        for (uint32_t i = 0; i < object.length; ++i)
            sum += object.data[i];
    for (uint8_t type = 0; type < 32; ++type)
        sum += uint32_t(bird.getObjects(type).size());
    sum += bird.getModelNumber();
    sum += uint32_t(bird.getVersion().size());
    sum += bird.matchesModel("Rovask") ? 1 : 0;
    sum += bird.matchesModel("") ? 1 : 0;
    sum += bird.readOffsets() ? 1 : 0;
    sum += bird.setSerialNumber(0x1234ABCD) ? 1 : 0;
    const uint32_t fingerprint[4] = {0x01020304, 0xA5A5A5A5, 0xFFFFFFFF, 0};
    sum += bird.transformImage(fingerprint) ? 1 : 0;
    BirdFile moved(std::move(bird));
    sum += moved.objectCount;
    g_sink = sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // 1. The input as a whole file in memory.
    {
        BirdFile bird;
        bird.filename = "fuzz";
        if (bird.loadBytes(data, size))
            exercise(bird);
        g_sink = BirdFile::checkBytes(data, size) ? 1 : 0;
    }
    // The throwing constructor must release what it allocated.
    try {
        BirdFile bird(data, size, "fuzz");
        g_sink = bird.objectCount;
    } catch (const std::runtime_error&) {
    }
    // 2. The input as a payload for the walk (a copy: the writers change it).
    std::vector<uint8_t> payload(data, data + size);
    {
        BirdFile bird;
        bird.parseObjects(payload.data(), uint32_t(payload.size()));
        exercise(bird);
    }
    // 3. The input as a payload inside a valid file.
    if (size <= 64 * 1024) {
        uLongf packed = compressBound(uLong(size));
        std::vector<uint8_t> file(6 + packed);
        memcpy(file.data(), "bird\x01\x01", 6);
        if (compress2(file.data() + 6, &packed, data, uLong(size), 1) == Z_OK) {
            file.resize(6 + packed);
            BirdFile bird;
            bird.filename = "fuzz-wrapped";
            if (bird.loadBytes(file.data(), file.size()))
                exercise(bird);
        }
    }
    return 0;
}
