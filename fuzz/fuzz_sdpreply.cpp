/*
 * libFuzzer target: what an i.MX boot ROM sends in serial download mode, as
 * the loaders read it: over a serial line (a stream made over the input,
 * bootloader_input.h) and over USB HID (a hidapi table whose input reports
 * are the input's chunks).  Drives the transports' reads and status words
 * and the driver's status check, loader transfer and jump.
 *
 * Input: one byte (bit 0: HID; bit 1: trace lines, to /dev/null; bits 4-7:
 * number of operations), one byte per operation choosing it, then the boot
 * ROM's bytes as chunks (over HID, each chunk is one input report; an empty
 * one is a read that timed out).
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SDPLoader.h"
#include "SdpHid.h"
#include "Log.h"
#include "bootloader_input.h"

namespace {

BootloaderInput* gInput = nullptr;
char gDevice;

int fakeInit()
{
    return 0;
}

hid_device* fakeOpen(unsigned short, unsigned short, const wchar_t*)
{
    return reinterpret_cast<hid_device*>(&gDevice);
}

int fakeWrite(hid_device*, const unsigned char*, size_t length)
{
    return int(length);
}

int fakeRead(hid_device*, unsigned char* data, size_t length, int)
{
    const uint8_t* bytes = nullptr;
    size_t count = 0;
    if (!gInput->next(&bytes, &count))
        return -1;
    count = std::min(count, length);
    memcpy(data, bytes, count);
    return int(count);
}

void fakeClose(hid_device*) {}

int fakeExit()
{
    return 0;
}

const SdpHidApi kFakeHid = {fakeInit, fakeOpen, fakeWrite, fakeRead, fakeClose, fakeExit};

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/* One read by the transport, and every status word of what it gave,
 * against the reply layouts. */
void readAndCheck(SDPLoader_Interface* transport, bool hid, int timeoutMs, uint8_t seed)
{
    std::vector<uint8_t> reply(seed & 3, seed); /* reads append */
    const size_t before = reply.size();
    const int got = transport->read(reply, timeoutMs);
    if (got < 0 || size_t(got) != reply.size() - before ||
        size_t(got) > kSdpMaxReply + (hid ? 64 : 0))
        abort();
    for (uint32_t index = 0; index < 18; ++index) {
        uint32_t word = 0x5A000000u;
        const bool ok = transport->getWord(reply, index, &word);
        bool expected;
        uint32_t value = 0;
        if (hid) {
            expected = index < 16 && reply.size() == kSdpHidReplySize;
            if (expected)
                value = le32(&reply[6 + 4 * index]);
        } else {
            expected = index < 16 && reply.size() >= 4 * size_t(index) + 8;
            if (expected)
                value = le32(&reply[4 + 4 * index]);
        }
        if (ok != expected || (ok ? word != (value | 0x5A000000u) : word != 0x5A000000u))
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool hid = (data[0] & 1) != 0;
    const unsigned operations = data[0] >> 4;
    if (size < 1 + operations)
        return 0;
    const uint8_t* choices = data + 1;
    BootloaderInput input(data + 1 + operations, size - 1 - operations);
    gInput = &input;

    /* The trace lines dump what the boot ROM sent: run them too. */
    static FILE* sink = fopen("/dev/null", "w");
    Log_SetFile(sink);
    Log_SetMask((data[0] & 0x02) != 0 ? DEBUG_iMXSerial : 0);

    SDPLoader loader;
    SDPLoader_Interface* transport;
    if (hid) {
        transport = new HID_SDPLoader(kSdpVendorId, kSdpProductId, &kFakeHid);
    } else {
        Serial_SDPLoader* serial = new Serial_SDPLoader("ttyFUZZ");
        if (!serial->attach(input.stream()))
            abort();
        transport = serial;
    }
    if (!loader.setInterface(transport) || loader.open() != aErrNone)
        abort();

    static const size_t kImageSizes[] = {0, 1, 4, 1023, 1024, 1025, 2048, 5000};
    std::vector<uint8_t> image(5000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 13 + 1);

    for (unsigned i = 0; i < operations; ++i) {
        const uint8_t choice = choices[i];
        switch (choice & 3) {
        case 0:
            if (!loader.checkStatus() && loader.failure().empty())
                abort();
            break;
        case 1: {
            const size_t count = kImageSizes[(choice >> 2) & 7];
            const uint8_t result = loader.transferLoader(image.data(), count, 0x20000000u + choice);
            if (result != SDPLoader::kTransferOk && result != SDPLoader::kTransferNoStatus &&
                result != SDPLoader::kTransferAborted && result != SDPLoader::kTransferBadStatus)
                abort();
            if (result != SDPLoader::kTransferOk && loader.failure().empty())
                abort();
            break;
        }
        case 2:
            loader.jumpAddress(0x20000400u);
            break;
        default:
            readAndCheck(transport, hid, (choice & 4) ? 100 : 0, choice);
            break;
        }
    }
    gInput = nullptr;
    return 0;
}
