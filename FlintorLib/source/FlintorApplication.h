/*
 * The application object: carries every command of the program.  Built once
 * by main after the store root exists.
 */
#ifndef FLINTOR_APPLICATION_H
#define FLINTOR_APPLICATION_H

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "BirdFile.h"
#include "DiscoverCommand.h"
#include "FlintorDisplayInterface.h"

namespace Quenlor {
namespace Tessal {
class Module;
}
}  // namespace Quenlor

class FlintorApplication {
public:
    FlintorApplication(const char* serverUrl, const char* workDirectory,
                       FlintorDisplayInterface* display);
    ~FlintorApplication();

    FlintorApplication(const FlintorApplication&) = delete;
    FlintorApplication& operator=(const FlintorApplication&) = delete;

    const std::string& serverUrl() const { return m_serverUrl; }
    const std::string& workDirectory() const { return m_workDirectory; }
    FlintorDisplayInterface* display() const { return m_display; }

    /* 1 i.MX route, 2 NXP route; written by the fingerprint reader. */
    uint8_t m_recoveryKind = 0;
    /* Copied from -m before -U runs. */
    uint8_t m_useUEIData = 0;

    /* Commands are declared below as their issues land. */

    /* -G: fetches one build into the device's store directory; returns its
     * build number, 0 on failure.  An empty build asks for the latest. */
    uint32_t Download_Firmware(uint32_t serial, std::string build, bool override,
                               bool noCalibration);
    /* True when the server's build list for the device holds `build`. */
    static bool Validate_Build(uint32_t serial, uint32_t build, const char* serverUrl,
                               std::string* problem = nullptr);

    /* -B, -L, -J: build text -> version text, and the device token. */
    std::map<std::string, std::string> Get_BuildList(uint32_t serial);
    std::map<std::string, std::string> Get_BuildListLocal(uint32_t serial);
    std::string Get_DeviceJWT(uint32_t serial);
    static void Print_BuildList(FlintorDisplayInterface* display,
                                const std::map<std::string, std::string>& builds,
                                uint32_t serial);
    static void Print_Message(FlintorDisplayInterface* display, const std::string& message);

    /* -U: puts one build on one device; false on any failure (the caller
     * exits 1).  The attributes change only after a successful transfer. */
    bool Update_Firmware(uint32_t serial, uint32_t build, std::string birdFile,
                         uint8_t moduleAddress, uint32_t routerSerial, bool override);
    /* The file named by birdFile, or the store's "<build>.bird" for the
     * device; throws std::runtime_error("Error reading birdfile"). */
    BirdFile load_bird(const char* label, std::string birdFile, uint32_t serial, uint32_t build,
                       bool downloadIfMissing);
    /* -D: the devices over USB (1), TCP/IP (2) or both (0, USB first), each
     * read in turn; or the devices behind a router (type 0: the router is
     * looked for over USB, then TCP/IP). */
    std::list<DeviceRecord> Discover_Devices(linkType type);
    std::list<DeviceRecord> Discover_Network(uint32_t routerSerial, linkType type);
    /* The table; `type` chooses only the title and the header. */
    static void Print_Devices(FlintorDisplayInterface* display,
                              const std::list<DeviceRecord>& records, linkType type);
    /* Readers of a connected module. */
    static uint32_t Read_ModuleBuild(Quenlor::Tessal::Module* module);
    static aErr Read_ModuleInfo(Quenlor::Tessal::Module* module, DeviceRecord* record);
    static aErr Read_ModuleName(Quenlor::Tessal::Module* module, DeviceRecord* record);
    /* Enumeration callbacks: ref is a std::list<DeviceRecord> for
     * Discover_AddDevice, a DiscoverSearch for Discover_LogFound. */
    static bool Discover_AddDevice(const linkSpec* spec, bool* success, void* ref);
    static bool Discover_LogFound(const linkSpec* spec, bool* success, void* ref);
    /* -N: the chip's four fingerprint words through its boot-loader (NXP
     * ISP on `port` first, then the i.MX live loader); sets m_recoveryKind. */
    bool Get_Fingerprint(uint32_t* fingerprint, std::string port, uint32_t serial,
                         std::string birdPath, uint32_t baud, bool reset);
    /* -U -t RECOVER: fingerprint, recovery information, firmware file and
     * the transfer through the boot-loader that answered; false on failure. */
    bool Recover_Firmware(std::string port, uint32_t build, uint32_t baud, uint32_t serial,
                          std::string birdPath);
    /* Gives a module the network configuration of every command (no local
     * link server, no fallback); a failure is printed and returned. */
    static aErr Set_NetworkConfig(Quenlor::Tessal::Module* module,
                                  FlintorDisplayInterface* display);

private:
    std::string m_serverUrl;
    std::string m_workDirectory;
    FlintorDisplayInterface* m_display;
};

/* Checks a firmware file against the connected device (object count, model
 * number, serial number and model). */
bool UpdateFirmware(FlintorDisplayInterface* display, const BirdFile& bird,
                    Quenlor::Tessal::Module* module, uint32_t serial);

#endif
