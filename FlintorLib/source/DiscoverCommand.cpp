/*
 * The discover command: lists the devices reachable over USB or TCP/IP, or
 * the devices behind a router, with their firmware, and prints the table.
 */
#include "DiscoverCommand.h"

#include <cstdio>

#include "FlintorApplication.h"
#include "I2CClass.h"
#include "Log.h"
#include "Module.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aVersion.h"

using Quenlor::Tessal::I2CClass;
using Quenlor::Tessal::Module;
using Quenlor::Tessal::NimboConfig;
using Quenlor::Tessal::SystemClass;

namespace {

// Every Module is created at this address before it connects, both for a discovered device and for
// the router.
constexpr uint8_t kFirstModuleAddress = 2;
// Read_ModuleBuild sends this command and sub-request pair, and the reply is matched on the same
// pair.
constexpr uint8_t kModuleInfoCommand = 0x49;
constexpr uint8_t kBuildRequest = 0xFF;
// The two echoed bytes plus four build bytes.
constexpr uint32_t kBuildReplyLength = 6;
// A device name longer than this many bytes is cut to it.
constexpr uint32_t kNameBufferSize = 32;
// The router walk probes the even addresses from 2 up to and including this one.
constexpr uint8_t kLastBusAddress = 252;
// Passed unchanged to I2CClass::setSpeed before probing.
constexpr uint8_t kRouterBusSpeed = 3;

const char kNetworkConfigFailed[] = "Failed to SET network configuration";

/* Firmware from 2.10.4 on stores a device name. */
bool sHasName(const DeviceRecord& r)
{
    // The whole patch number counts: 2.10.256 is newer than 2.10.4.
    uint8_t patch = r.patch > 0xFF ? 0xFF : (uint8_t)r.patch;
    // The patch is clamped to 255 before the compare, so 2.10.300 is compared as 2.10.255 against
    // 2.10.4.
    return aVersion_IsAtLeastCompare(r.major, r.minor, patch, 2, 10, 4);
}

/* Length of the UTF-8 sequence starting at s[i] and its code point, or 0
 * when the bytes there are no valid sequence. */
size_t sUtf8Sequence(const std::string& s, size_t i, uint32_t* cp)
{
    // The lead byte sets the sequence length. 0xC0, 0xC1, 0xF5 to 0xFF and a lone continuation
    // byte (0x80 to 0xBF) all fall to the final else and are invalid.
    const unsigned char c = (unsigned char)s[i];
    size_t n;
    uint32_t v, min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid, for example a lone 0xE2 in the last
    // position.
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; k++) {
        const unsigned char cc = (unsigned char)s[i + k];
        // Every following byte must have the form 10xxxxxx, and its low six bits are shifted into
        // v.
        if ((cc & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (cc & 0x3F);
    }
    // This rejects overlong forms (E0 80 80 decodes to 0, which is below the minimum 0x800),
    // values past U+10FFFF, and UTF-16 surrogate values.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return n;
}

/* Code points a terminal acts on rather than shows: C0 and C1 controls,
 * DEL, and the bidirectional overrides that reorder what follows. */
bool sIsControl(uint32_t cp)
{
    // Also covered are the isolate controls U+2066 to U+2069 and the line and paragraph separators
    // U+2028 and U+2029.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string Discover_SafeText(const std::string& text)
{
    std::string out;
    // Everything from the first NUL onward is dropped. With no NUL, find gives npos and substr
    // keeps the whole text.
    const std::string s = text.substr(0, text.find('\0'));
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        size_t n = sUtf8Sequence(s, i, &cp);
        if (n == 0) {
            out += '?';
            i++;
        } else {
            if (sIsControl(cp))
                out += '?';
            else
                out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

// Gives the module the fixed configuration from DiscoverCommand.h. A null module returns aErrParam
// without a message; a failed setConfig is returned and also printed when a display is given.
aErr FlintorApplication::Set_NetworkConfig(Module* module, FlintorDisplayInterface* display)
{
    if (module == nullptr)
        return aErrParam;
    NimboConfig config;
    config.enabled = kNetworkConfigEnabled;
    config.fallback = kNetworkConfigFallback;
    config.localOnly = kNetworkConfigLocalOnly;
    config.assignedPort = kNetworkConfigAssignedPort;
    config.networkInterface = kNetworkConfigInterface;
    aErr err = module->setConfig(config);
    if (err != aErrNone && display != nullptr)
        display->print(1, "%s", kNetworkConfigFailed);
    return err;
}

// Enumeration callback that appends a copy of each spec, as a new DeviceRecord, to the std::list
// passed as ref. It returns true in every case, null arguments included.
bool FlintorApplication::Discover_AddDevice(const linkSpec* spec, bool* success, void* ref)
{
    if (spec == nullptr || success == nullptr || ref == nullptr)
        return true;
    DeviceRecord record;
    record.spec = *spec;
    static_cast<std::list<DeviceRecord>*>(ref)->push_back(record);
    *success = true;
    return true;
}

// Enumeration callback whose ref is a DiscoverSearch. For the spec whose serial matches, it stores
// the link type and returns false; for every other spec it returns true.
bool FlintorApplication::Discover_LogFound(const linkSpec* spec, bool* success, void* ref)
{
    if (spec == nullptr || success == nullptr || ref == nullptr)
        return true;
    *success = true;
    DiscoverSearch* search = static_cast<DiscoverSearch*>(ref);
    if (spec->serialNumber != search->serialNumber)
        return true;
    Log_Debug(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
              (int)spec->type);
    search->foundType = spec->type;
    return false;
}

// Reads the firmware build with one raw packet exchange. It returns 0 for any failure: no link, a
// send or receive error, or a reply that is not 6 bytes long.
uint32_t FlintorApplication::Read_ModuleBuild(Module* module)
{
    if (module == nullptr || module->getLink() == nullptr)
        return 0;
    Quenlor::Tessal::Link* link = module->getLink();
    const uint8_t address = module->getModuleAddress();
    const uint8_t request = kBuildRequest;
    if (link->sendPacket(address, kModuleInfoCommand, 1, &request) != aErrNone)
        return 0;
    const uint8_t match[2] = {kModuleInfoCommand, kBuildRequest};
    uint8_t reply[aPACKET_MAX_DATA] = {0};
    // length goes in as the size of the match pair (2) and comes back as the length of the reply,
    // which is checked just below.
    uint8_t length = sizeof match;
    if (link->receivePacket(address, match, &length, reply) != aErrNone)
        return 0;
    if (length != kBuildReplyLength)
        return 0;
    // Bytes 2 to 5 after the echoed pair hold the build, most significant byte first, so 00 00 04
    // D2 gives 1234.
    return (uint32_t)reply[2] << 24 | (uint32_t)reply[3] << 16 | (uint32_t)reply[4] << 8 | reply[5];
}

// Fills the version, module address and router address through SystemClass, stopping at the first
// call that fails. Fields set before that failure keep their new values.
aErr FlintorApplication::Read_ModuleInfo(Module* module, DeviceRecord* record)
{
    if (module == nullptr || record == nullptr)
        return aErrParam;
    SystemClass system;
    system.init(module, 0);
    uint32_t version = 0;
    aErr err = system.getVersion(&version);
    if (err != aErrNone)
        return err;
    record->major = aVersion_ParseMajor(version);
    record->minor = aVersion_ParseMinor(version);
    record->patch = aVersion_ParsePatch(version);
    uint8_t value = 0;
    err = system.getModule(&value);
    if (err != aErrNone)
        return err;
    record->spec.moduleAddress = value;
    err = system.getRouter(&value);
    if (err != aErrNone)
        return err;
    record->spec.routerAddress = value;
    return aErrNone;
}

// Firmware older than 2.10.4 is left with an empty name and still returns success. Because
// sHasName reads the record's version, Read_ModuleInfo must run first.
aErr FlintorApplication::Read_ModuleName(Module* module, DeviceRecord* record)
{
    if (module == nullptr || record == nullptr)
        return aErrParam;
    if (!sHasName(*record))
        return aErrNone;
    SystemClass system;
    system.init(module, 0);
    uint8_t buffer[kNameBufferSize] = {0};
    uint32_t received = 0;
    aErr err = system.getName(buffer, sizeof buffer, &received);
    if (err != aErrNone)
        return err;
    // received is clamped so that assign never copies more than the 32-byte buffer, whatever count
    // the device reports.
    if (received > sizeof buffer)
        received = sizeof buffer;
    record->deviceName.assign((const char*)buffer, received);
    return aErrNone;
}

// Enumerates over both USB and TCP/IP when type is 0, otherwise over the given type only. It then
// connects to each record in turn to read its build, version, addresses and name. A failed connect
// or read leaves record.error set and keeps the record, so Print_Devices shows it as an error row.
std::list<DeviceRecord> FlintorApplication::Discover_Devices(linkType type)
{
    std::list<DeviceRecord> records;
    std::list<linkType> types;
    if (type == 0)
        types = {linkTypeUSB, linkTypeTCPIP};
    else
        types = {type};
    for (linkType t : types)
        aDiscovery_EnumerateModules(t, Discover_AddDevice, &records, kNetworkConfigInterface);

    for (DeviceRecord& record : records) {
        record.modelName = aDefs_GetModelName((int)record.spec.model);
        // Each record gets a fresh Module at address 2, which connectFromSpec then ties to that
        // record's spec.
        Module module(kFirstModuleAddress, 0);
        if (Set_NetworkConfig(&module, m_display) != aErrNone)
            continue;
        record.error = module.connectFromSpec(record.spec);
        if (record.error != aErrNone) {
            module.disconnect();
            continue;
        }
        // The build is read first. A failed build read leaves build at 0 and does not set
        // record.error.
        record.build = Read_ModuleBuild(&module);
        record.error = Read_ModuleInfo(&module, &record);
        if (record.error != aErrNone) {
            module.disconnect();
            continue;
        }
        // A failed name read is stored in record.error but keeps the version that was already
        // read.
        record.error = Read_ModuleName(&module, &record);
        module.disconnect();
    }
    return records;
}

std::string Text_DeviceHeld(uint32_t serial)
{
    // 128 bytes holds the fixed sentence with its eight hex digits.
    char text[128];
    snprintf(text, sizeof text,
             "Device [%08X] is in use by another program, which holds its USB connection: "
             "close that program and try again",
             serial);
    return text;
}

void Print_DeviceHeld(FlintorDisplayInterface* display, uint32_t serial)
{
    display->print(1, "%s", Text_DeviceHeld(serial).c_str());
}

// Finds the router by serial and connects to it, then routes traffic to itself. It probes the even
// bus addresses through I2C and reads every device that takes the probe. Each device reached gets
// a record built from the router's spec.
std::list<DeviceRecord> FlintorApplication::Discover_Network(uint32_t routerSerial, linkType type)
{
    std::list<DeviceRecord> records;
    if (type == 0) {
        DiscoverSearch search;
        search.serialNumber = routerSerial;
        aDiscovery_EnumerateModules(linkTypeUSB, Discover_LogFound, &search, kNetworkConfigInterface);
        // TCP/IP is searched only when USB did not find the router. If neither finds it, type
        // stays 0, and that 0 is passed to FindModule.
        if (search.foundType == 0)
            aDiscovery_EnumerateModules(linkTypeTCPIP, Discover_LogFound, &search,
                                        kNetworkConfigInterface);
        type = search.foundType;
    }
    linkSpec* found = aDiscovery_FindModule(type, routerSerial, kNetworkConfigInterface);
    if (found == nullptr)
        return records;
    // The spec is copied so that the found spec can be destroyed straight away.
    const linkSpec routerSpec = *found;
    aLinkSpec_Destroy(&found);

    Log_Debug(DEBUG_Flintor, "Found Link Module\n");
    Module router(kFirstModuleAddress, 0);
    if (Set_NetworkConfig(&router, m_display) != aErrNone)
        return records;
    aErr err = router.connectFromSpec(routerSpec);
    if (err != aErrNone) {
        // aErrBusy also gets the explanation that another program holds the device, printed before
        // the generic error line.
        if (err == aErrBusy)
            Print_DeviceHeld(m_display, routerSerial);
        m_display->print(1, "Error %d on connectFromSpec", (int)err);
        router.disconnect();
        return records;
    }
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    // This routing is set before the walk and cleared with routeToMe(0) once the walk finishes.
    err = routerSystem.routeToMe(1);
    if (err != aErrNone) {
        m_display->print(1, "Error %d on route to me", (int)err);
        router.disconnect();
        return records;
    }
    {
        I2CClass i2c;
        i2c.init(&router, 0);
        i2c.setSpeed(kRouterBusSpeed);
        const uint8_t routerAddress = router.getModuleAddress();
        const uint8_t probe[2] = {0, 0};
        // The loop covers 126 even addresses from 2 to 252, minus the router's own. A device that
        // does not take the two-byte zero write is skipped without a record.
        for (unsigned a = 2; a <= kLastBusAddress; a += 2) {
            const uint8_t address = (uint8_t)a;
            if (address == routerAddress)
                continue;
            Log_Debug(DEBUG_Flintor, "Searching Address 0x%02x\n", address);
            if (i2c.write(address, sizeof probe, probe) != aErrNone)
                continue;
            Log_Debug(DEBUG_Flintor, "Attempt Connect on address: 0x%02x\n", address);
            Module device(address, false, 0);
            Set_NetworkConfig(&device, m_display);
            // The device is reached through the router's link, not through a discovery spec.
            if (device.connectThroughLinkModule(&router) != aErrNone)
                continue;
            SystemClass system;
            system.init(&device, 0);
            uint32_t serial = 0;
            // A device whose serial cannot be read gets no record.
            if (system.getSerialNumber(&serial) != aErrNone) {
                device.disconnect();
                continue;
            }
            Log_Debug(DEBUG_Flintor, "Got Serial [0x%08X]\n", serial);

            DeviceRecord record;
            record.spec = routerSpec;  // transport word and everything after it
            record.spec.type = type;
            record.spec.serialNumber = serial;
            record.spec.moduleAddress = 0;
            record.spec.routerAddress = routerAddress;
            record.spec.routerSerialNumber = routerSerial;
            // model stays 0 unless getModel succeeds below.
            record.spec.model = 0;
            record.busAddress = address;
            record.build = Read_ModuleBuild(&device);
            // On success, this overwrites moduleAddress and routerAddress with the values the
            // device itself reports.
            record.error = Read_ModuleInfo(&device, &record);
            uint8_t model = 0;
            aErr modelErr = system.getModel(&model);
            if (modelErr == aErrNone) {
                record.spec.model = model;
                record.modelName = aDefs_GetModelName(model);
            } else if (record.error == aErrNone) {
                record.error = modelErr;
            }
            device.disconnect();
            // The record is kept even when it carries an error, unlike a device with no serial.
            records.push_back(record);
        }
        routerSystem.routeToMe(0);
    }
    router.disconnect();
    return records;
}

// The header follows the type parameter, while each row's layout follows that record's own
// spec.type. A record with an error always gets the error row.
void FlintorApplication::Print_Devices(FlintorDisplayInterface* display,
                                       const std::list<DeviceRecord>& records, linkType type)
{
    if (display == nullptr)
        return;
    const char* title = type == linkTypeUSB ? "USB" : type == linkTypeTCPIP ? "TCPIP" : "Unknown";
    display->print(0, "Discovered Devices: (%s)", title);
    if (records.empty()) {
        display->print(0, "    No devices found.");
        return;
    }
    if (type == linkTypeUSB)
        display->print(0, "    Device    Module   Router  Model          Firmware Version (Build)    "
                          "Device Name");
    else
        display->print(0, "    Device    Module   Router  Model          Firmware Version (Build)   "
                          "[IP address]       Device Name");
    for (const DeviceRecord& r : records) {
        const std::string name = Discover_SafeText(r.deviceName);
        // The model name is looked up again from spec.model rather than taken from modelName.
        const char* model = aDefs_GetModelName((int)r.spec.model);
        // A device that could not be connected or read shows its error,
        // whatever the link: a row of zeros would look like a real device.
        if (r.error != aErrNone) {
            display->print(0, "    %08X  [Error (%d): Is someone else connected to this device?]",
                           r.spec.serialNumber, (int)r.error);
        } else if (r.spec.type == linkTypeTCPIP) {
            // The first four bytes of the transport word are printed in memory order as a dotted
            // address.
            const uint8_t* ip = (const uint8_t*)&r.spec.transport;
            char ipText[24];
            snprintf(ipText, sizeof ipText, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            display->print(0, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                           r.spec.serialNumber, r.spec.moduleAddress, r.spec.routerAddress, model,
                           (int)r.major, (int)r.minor, (int)r.patch, r.build, ipText, name.c_str());
        } else {
            display->print(0, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                           r.spec.serialNumber, r.spec.moduleAddress, r.spec.routerAddress, model,
                           (int)r.major, (int)r.minor, (int)r.patch, r.build, name.c_str());
        }
    }
}
