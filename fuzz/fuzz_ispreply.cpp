/*
 * libFuzzer target: what an NXP ISP boot-loader sends, as the client reads
 * it: the handshake replies, echoes, return-code lines, the serial-number
 * reply and the answers to data checksums.  The client talks over a stream
 * made over the input (bootloader_input.h).
 *
 * Input: one byte that says how many operations run (low 4 bits), whether
 * echo starts off (bit 4) and whether the trace lines are written (bit 5,
 * to /dev/null), one byte per operation choosing it, then
 * the boot-loader's bytes as chunks.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "NXPSerial.h"
#include "Log.h"
#include "bootloader_input.h"

namespace {

/* The name of a return code is one of the boot-loader's or "Unknown error". */
void checkName(const char* name)
{
    if (name == nullptr)
        abort();
    if (strcmp(name, "Unknown error") == 0)
        return;
    for (long code = 0; code < 20; ++code)
        if (name == NXPSerial::ReturnCodeName(code))
            return;
    abort();
}

/* The reply parsers on their own, over text that came from the line. */
void parseText(const std::string& text)
{
    for (bool echo : {false, true}) {
        long code = -1;
        if (NXPSerial::ParseReturnCode(text.c_str(), echo, &code) && (code < 0 || code > 999999999))
            abort();
    }
    checkName(NXPSerial::ErrorText(text.c_str()));
}

/* A line read into a buffer of `max` bytes stays inside it and ends in NUL. */
void readLine(NXPSerial& isp, uint32_t max)
{
    std::vector<char> buffer(max + 1, 'X');
    uint32_t length = 0xFFFFFFFFu;
    aErr err = isp.GetLine(buffer.data(), max, &length, 50);
    if (max == 0) {
        if (err != aErrParam || length != 0)
            abort();
        return;
    }
    if (length >= max || buffer[length] != '\0' || strlen(buffer.data()) > length ||
        buffer[max] != 'X')
        abort();
    parseText(std::string(buffer.data(), length));
}

void response(NXPSerial& isp, uint32_t max, const char* expected, uint32_t count)
{
    std::vector<char> buffer(max + 1, 'X');
    uint32_t length = 0xFFFFFFFFu;
    (void)isp.Response(buffer.data(), max, &length, expected, count);
    if (max == 0 ? length != 0 : length >= max || buffer[max] != 'X')
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned operations = data[0] & 0x0F;
    const bool echoOff = (data[0] & 0x10) != 0;
    if (size < 1 + operations)
        return 0;
    const uint8_t* choices = data + 1;
    BootloaderInput input(data + 1 + operations, size - 1 - operations);

    /* The trace lines format what the boot-loader sent: run them too. */
    static FILE* sink = fopen("/dev/null", "w");
    Log_SetFile(sink);
    Log_SetMask((data[0] & 0x20) != 0 ? DEBUG_NXPSerial | DEBUG_NXPSerial_E | DEBUG_NXPSerial_SR
                                      : 0);

    NXPSerial isp;
    isp.Attach(input.stream(), 115200);
    if (echoOff)
        isp.echo = 0;

    /* Data for writes: a pattern whose checksum is not trivial. */
    std::vector<uint8_t> payload(NXPSerial::kChunkBytes);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 7 + 3);
    static const uint32_t kWriteSizes[] = {4, 44, 48, 900, 908, 1800, 4096, 256};

    for (unsigned i = 0; i < operations; ++i) {
        const uint8_t choice = choices[i];
        const uint8_t arg = choice >> 4;
        aErr err = aErrNone;
        isp.failure.clear();
        switch (choice & 0x0F) {
        case 0:
            err = isp.Synchronize();
            break;
        case 1: {
            const uint32_t before[4] = {isp.serialNumber[0], isp.serialNumber[1],
                                        isp.serialNumber[2], isp.serialNumber[3]};
            err = isp.ReadSerialNumber();
            /* The words change only with a whole reply. */
            if (err != aErrNone && memcmp(before, isp.serialNumber, sizeof before) != 0)
                abort();
            break;
        }
        case 2: {
            const uint8_t echo = isp.echo;
            err = isp.SetEcho((arg & 1) != 0);
            if (err != aErrNone ? isp.echo != echo : isp.echo != (arg & 1))
                abort();
            break;
        }
        case 3:
            err = isp.Unlock();
            break;
        case 4:
            err = isp.Prepare(arg, NXPSerial::kLastSector);
            break;
        case 5:
            err = isp.Erase(arg, arg + 2);
            break;
        case 6:
            err = isp.Write(NXPSerial::kRamBuffer, kWriteSizes[arg & 7], payload.data());
            break;
        case 7:
            err = isp.Copy(0x1000u * arg, NXPSerial::kRamBuffer, 256u << (arg & 3));
            break;
        case 8:
            err = isp.Go(0);
            break;
        case 9:
            readLine(isp, arg);
            break;
        case 10:
            readLine(isp, 1024);
            break;
        case 11: {
            uint32_t matched = 0;
            static const char kSent[] = "W 268439552 4096\r\n";
            (void)isp.GetEcho(kSent, arg, &matched);
            if (matched > arg)
                abort();
            break;
        }
        case 12:
            response(isp, arg, "Synchronized\r\n", 14);
            break;
        case 13:
            response(isp, 64, arg & 1 ? nullptr : "OK\r\n", arg);
            break;
        default: {
            /* A chunk as a reply line of its own. */
            uint8_t byte = 0;
            std::string text;
            while (input.getByte(&byte) == aErrNone)
                text.push_back(char(byte));
            parseText(text);
            break;
        }
        }
        /* A failure of the line says why; a refusal of the arguments sends
         * nothing and has nothing to say. */
        if (err != aErrNone && err != aErrParam && isp.failure.empty())
            abort();
        if (err == aErrNone && !isp.failure.empty() && (choice & 0x0F) != 8)
            abort();
    }
    return 0;
}
