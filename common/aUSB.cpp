/*
 * USB access shared by discovery and the USB stream: backend choice, the
 * maker's device filter and serial-number texts.
 */
#include "aPlatformUSB.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

namespace {

#if defined(TESSAL_SIM_USB)
// Backend installed by aPlatformUSB_SetBackend; while it stays null, aPlatformUSB_Backend falls
// back to the environment check. Being atomic, a store made on one thread is seen by loads on
// others.
std::atomic<const aUSBBackend*> gInstalled{nullptr};
#endif

// Takes 1 to 8 hex digits of either case, so the value always fits 32 bits; "1A" gives 0x1A. On
// any other character it returns false and leaves *out untouched.
bool sParseHex(const char* s, size_t len, uint32_t* out)
{
    if (len == 0 || len > 8)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < len; ++i) {
        char c = s[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = (uint32_t)(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = (uint32_t)(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = (uint32_t)(c - 'a' + 10);
        else
            return false;
        v = (v << 4) | d;
    }
    *out = v;
    return true;
}

bool sParseDecimal(const char* s, size_t len, uint32_t* out)
{
    if (len == 0 || len > 10)
        return false;
    // Sums in 64 bits so that "4294967296", one past the 32-bit maximum, is refused by the range
    // check instead of wrapping.
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) {
        if (!isdigit((unsigned char)s[i]))
            return false;
        v = v * 10 + (uint64_t)(s[i] - '0');
    }
    if (v > 0xFFFFFFFFull)
        return false;
    *out = (uint32_t)v;
    return true;
}

} // namespace

bool aPlatformUSB_ParseSerial(const char* text, uint32_t* serial)
{
    uint32_t value = 0;
    bool ok = false;
    if (text != NULL) {
        size_t len = strlen(text);
        // "VAZIR42.A" has length 9, so the 9 - 7 = 2 characters between prefix and suffix are
        // parsed as 42; len > 7 requires at least one digit. Text without the ".A" suffix is read
        // as hex, and a failed parse stores 0.
        if (len >= 2 && strcmp(text + len - 2, ".A") == 0) {
            /* "VAZIR%d.A" */
            ok = len > 7 && strncmp(text, "VAZIR", 5) == 0 &&
                 sParseDecimal(text + 5, len - 7, &value);
        } else {
            ok = sParseHex(text, len, &value);
        }
    }
    if (!ok)
        value = 0;
    if (serial != NULL)
        *serial = value;
    return ok;
}

// Checked in order: an installed backend, then the simulated one when TESSAL_SIM_USB_DIR is
// non-empty, then libusb.
const aUSBBackend* aPlatformUSB_Backend(void)
{
#if defined(TESSAL_SIM_USB)
    const aUSBBackend* installed = gInstalled.load();
    if (installed != NULL)
        return installed;
    const char* dir = getenv("TESSAL_SIM_USB_DIR");
    if (dir != NULL && dir[0] != '\0')
        return aPlatformUSB_SimBackend();
#endif
    return aPlatformUSB_LibusbBackend();
}

#if defined(TESSAL_SIM_USB)
void aPlatformUSB_SetBackend(const aUSBBackend* backend)
{
    gInstalled.store(backend);
}
#endif

aErr aPlatformUSB_Enumerate(aUSBDeviceInfo* devices, uint32_t maximum, uint32_t* count)
{
    if (devices == NULL || count == NULL)
        return aErrParam;
    *count = 0;
    const aUSBBackend* backend = aPlatformUSB_Backend();
    // Only vendor aUSB_VENDOR_ID with a zero product high byte is kept, and at most `maximum`
    // entries. A list failure answers aErrNotFound with *count left at 0.
    std::vector<aUSBRawDevice> raw(aUSB_MAX_RAW_DEVICES);
    uint32_t listed = 0;
    aErr err = backend->list(raw.data(), (uint32_t)raw.size(), &listed, backend->ctx);
    if (err != aErrNone)
        return aErrNotFound;
    if (listed > raw.size())
        listed = (uint32_t)raw.size();
    uint32_t stored = 0;
    for (uint32_t i = 0; i < listed && stored < maximum; ++i) {
        const aUSBRawDevice& d = raw[i];
        if (d.vendorId != aUSB_VENDOR_ID || (d.productId & 0xFF00u) != 0)
            continue;
        aUSBDeviceInfo* info = &devices[stored++];
        memset(info, 0, sizeof(*info));
        // The serial text is terminated before parsing; a serial that fails to parse leaves
        // serialNumber 0.
        char text[aUSB_SERIAL_TEXT_SIZE];
        memcpy(text, d.serialText, sizeof(text));
        text[sizeof(text) - 1] = '\0';
        aPlatformUSB_ParseSerial(text, &info->serialNumber);
        info->model = (uint8_t)(d.productId & 0xFFu);
        info->bus = d.bus;
        info->portCount = d.portCount > aUSB_MAX_PORTS ? aUSB_MAX_PORTS : d.portCount;
        memcpy(info->ports, d.ports, sizeof(info->ports));
        memcpy(info->location, d.location, sizeof(info->location));
        info->location[sizeof(info->location) - 1] = '\0';
    }
    *count = stored;
    return aErrNone;
}
