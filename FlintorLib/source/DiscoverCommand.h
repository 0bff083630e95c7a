/*
 * The discover command's record of one device, and the helpers the device
 * table is printed with.  The discovery methods themselves belong to
 * FlintorApplication.
 */
#ifndef FLINTOR_DISCOVER_COMMAND_H
#define FLINTOR_DISCOVER_COMMAND_H

#include <cstdint>
#include <cstring>
#include <string>

#include "aError.h"
#include "aLinkSpecifier.h"

namespace Quenlor {
namespace Tessal {
class Module;
}
}  // namespace Quenlor

/* One discovered device.  A new record has every number 0 and both texts
 * empty; records are plain values. */
struct DeviceRecord {
    linkSpec spec;            /* as discovery delivered it, or as the router walk built it */
    uint16_t busAddress = 0;  /* where the router walk found the device; 0 otherwise */
    uint32_t build = 0;       /* firmware build, 0 when it could not be read */
    uint8_t major = 0;
    uint8_t minor = 0;
    uint32_t patch = 0;
    std::string modelName;
    std::string deviceName;   /* empty for firmware older than 2.10.4 */
    aErr error = aErrNone;    /* first failure met while reading the device */

    DeviceRecord() { memset(&spec, 0, sizeof spec); }
};

/* Context of Discover_LogFound: the wanted serial number, and the link
 * type it was found over (0 until found). */
struct DiscoverSearch {
    uint32_t serialNumber = 0;
    linkType foundType = 0;
};

/* The network configuration every command gives a Module before it
 * connects: no local link server, no fallback to the network transport. */
constexpr uint8_t kNetworkConfigEnabled = 0;
constexpr uint8_t kNetworkConfigFallback = 0;
constexpr uint8_t kNetworkConfigLocalOnly = 1;
constexpr uint32_t kNetworkConfigAssignedPort = 0;
constexpr uint32_t kNetworkConfigInterface = 0x0100007Fu; /* 127.0.0.1, network order */

class FlintorDisplayInterface;

/* Says (as an error) that another program holds the device over USB: a
 * host gives a USB device to one program at a time (a connect gave
 * aErrBusy).  Text_DeviceHeld: the same words, for a caller that reports
 * them itself. */
void Print_DeviceHeld(FlintorDisplayInterface* display, uint32_t serial);
std::string Text_DeviceHeld(uint32_t serial);

/* Device-supplied text made safe for a terminal: control bytes (below 0x20,
 * 0x7F) and bytes that are not part of valid UTF-8 become '?'; the text
 * ends at its first NUL. */
std::string Discover_SafeText(const std::string& text);

#endif
