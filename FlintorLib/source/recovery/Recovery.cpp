/*
 * The recovery flow: fingerprint through the NXP ISP or the i.MX live
 * loader, recovery information from the server, and the transfer.
 */
#include "Recovery.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "FirmwareTransfer.h"
#include "FlintorApplication.h"
#include "FlintorStore.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerial.h"
#include "ServerComm.h"
#include "SystemClass.h"
#include "aTime.h"
#include "iMXSerial.h"

using Quenlor::Tessal::Module;
using Quenlor::Tessal::SystemClass;

namespace {

/* Tries the live loader as the default recovery serial first, then as the
 * device's own serial; true once connected. */
bool sConnectLiveLoader(Module* module, uint32_t serial)
{
    (void)module->discoverAndConnect(linkTypeUSB, kRecoverySerial);
    if (module->isConnected())
        return true;
    if (serial != kRecoverySerial && serial != 0) {
        (void)module->discoverAndConnect(linkTypeUSB, serial);
        if (module->isConnected())
            return true;
    }
    return false;
}

}  // namespace

bool _get_fingerprint_nxp(const std::string& port, uint32_t baud, uint32_t* fingerprint)
{
    NXPSerial isp;
    aErr err = isp.Open(port.c_str(), baud);
    if (err != aErrNone) {
        Log_Debug(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", (int)err);
        return false;
    }
    Log_Debug(DEBUG_APP, "\n\tSync to Device:\n");
    err = isp.Synchronize();
    if (err != aErrNone) {
        Log_Debug(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                  (int)err);
        return false;
    }
    Log_Debug(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.ReadSerialNumber() != aErrNone) {
        Log_Debug(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    memcpy(fingerprint, isp.serialNumber, sizeof isp.serialNumber);
    return true;
}

bool _get_fingerprint_imx(FlintorDisplayInterface* display, FlintorApplication* application,
                          const std::string& port, uint32_t serial, const std::string& birdPath,
                          uint32_t* fingerprint, bool reset)
{
    std::unique_ptr<FlintorStore> store =
        Create_Store(display, application->workDirectory(), "_get_fingerprint_imx");
    if (!store)
        return false;
    if (serial == 0)
        serial = kRecoverySerial;
    StoreItem item;
    (void)store->FindDevice(serial, &item);

    BirdFile bird;
    try {
        if (!birdPath.empty()) {
            if (serial == kRecoverySerial) {
                display->print(1, "Add serial number or remove the bird filename to use a "
                                  "default recovery image.");
                return false;
            }
            bird = BirdFile(birdPath.c_str());
        } else {
            std::string name;
            if (item.isValid()) {
                name = item.attributes.get("LATEST_DOWNLOAD", "");
            } else {
                display->setQuiet(true);
                Log_Debug(DEBUG_APP, "Existing loader device not found. Downloading.\n");
                uint32_t build = application->Download_Firmware(serial, std::string(), false, false);
                if (build != 0) {
                    name = std::to_string(build) + ".bird";
                    (void)store->FindDevice(serial, &item);
                }
                display->setQuiet(false);
            }
            if (name.empty() || !item.isValid())
                throw std::runtime_error("No live loader in the store for " +
                                         std::to_string(serial));
            bird = store->GetBird(item, name.c_str());
        }
    } catch (const std::exception& e) {
        display->setQuiet(false);
        Log_Debug(DEBUG_APP, "%s\n", e.what());
        return false;
    }

    if (Transfer_Loader_iMXSerial(display, &bird, port) != aErrNone) {
        Log_Debug(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, (uint8_t)0);
    if (FlintorApplication::Set_NetworkConfig(&module, display) != aErrNone)
        return false;
    bool connected = false;
    for (int attempt = 1; attempt <= kLiveLoaderAttempts; ++attempt) {
        if (attempt % 3 == 0)
            Log_Debug(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
        if ((connected = sConnectLiveLoader(&module, serial)))
            break;
        aTime_MSSleep(kLiveLoaderRetryMs);
    }
    if (!connected) {
        Log_Debug(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t i = 0; i < 4; ++i) {
        if (system.getUEI32(kIdentifierOption, i, &fingerprint[3 - i]) != aErrNone) {
            Log_Debug(DEBUG_APP, "Error getting Identifier %d.\n", (int)i);
            return false;
        }
    }
    if (reset)
        (void)system.reset();
    return true;
}

bool Recover_iMX(FlintorDisplayInterface* display, BirdFile* bird, uint32_t serial,
                 bool useUEIBytes)
{
    Module module(0, (uint8_t)0);
    if (FlintorApplication::Set_NetworkConfig(&module, display) != aErrNone)
        return false;
    bool connected = false;
    for (int attempt = 1; attempt <= kLiveLoaderAttempts && !connected; ++attempt) {
        if (!(connected = sConnectLiveLoader(&module, serial)))
            aTime_MSSleep(kLiveLoaderRetryMs);
    }
    if (!connected) {
        display->print(1, "Could not connect to device");
        return false;
    }
    if (Transfer_Firmware(display, &module, *bird, false, useUEIBytes) != aErrNone) {
        display->print(1, "Failed to transfer firmware");
        return false;
    }
    return true;
}

bool FlintorApplication::Get_Fingerprint(uint32_t* fingerprint, std::string port, uint32_t serial,
                                         std::string birdPath, uint32_t baud, bool reset)
{
    memset(fingerprint, 0, 4 * sizeof(uint32_t));
    if (_get_fingerprint_nxp(port, baud, fingerprint)) {
        m_recoveryKind = kRecoveryKindNXP;
        return true;
    }
    m_recoveryKind = kRecoveryKindIMX;
    return _get_fingerprint_imx(m_display, this, port, serial, birdPath, fingerprint, reset);
}

bool FlintorApplication::Recover_Firmware(std::string port, uint32_t build, uint32_t baud,
                                          uint32_t serial, std::string birdPath)
{
    FlintorDisplayInterface* display = m_display;
    const uint32_t start = aTime_GetMSTicks();
    uint32_t fingerprint[4] = {0, 0, 0, 0};
    // One rate for the whole recovery: the one the user gave.
    if (!Get_Fingerprint(fingerprint, port, serial, birdPath, baud, false)) {
        display->print(1, "Could not get Device Identifier");
        return false;
    }
    uint32_t serverBuild = 0;
    if (birdPath.empty()) {
        if (!ServerCommClass::GetRecoveryInfo(fingerprint, &serial, &serverBuild,
                                              m_serverUrl.c_str())) {
            display->print(1, "Failed to retrieve recovery information from Quenlor server");
            return false;
        }
    }
    if (build != 0)
        serverBuild = build;

    // Loading a stored build makes the device's store directory; a load
    // that fails must not leave a new, empty one behind.
    std::unique_ptr<FlintorStore> store;
    bool known = true;
    if (birdPath.empty()) {
        store = Create_Store(display, m_workDirectory, "Recover_Firmware");
        StoreItem existing;
        known = !store || store->FindDevice(serial, &existing);
    }
    BirdFile bird;
    try {
        bird = load_bird("Recovering", birdPath, serial, serverBuild, true);
    } catch (const std::exception&) {
        if (!known) {
            char name[9];
            snprintf(name, sizeof name, "%08X", serial);
            (void)store->removeEmptyDevice(StoreItem::withoutAttributes(store->root(), name, 1));
        }
        display->print(1, "Failed to load bird file");
        return false;
    }
    if (bird.hasOffsets) {
        display->print(1, "Flintor does not support offline recovery");
        return false;
    }

    bool result = false;
    switch (m_recoveryKind) {
    case kRecoveryKindIMX:
        result = Recover_iMX(display, &bird, serial, m_useUEIData != 0);
        break;
    case kRecoveryKindNXP:
        bird.transformImage(fingerprint);
        result = Recover_NXPSerial(display, &bird, port, baud, fingerprint);
        break;
    default:
        display->print(1, "Unknown device");
        break;
    }
    display->print(0, "Update time: %.4f sec",
                   ((double)aTime_GetMSTicks() - (double)start) / 1000.0);
    return result;
}
