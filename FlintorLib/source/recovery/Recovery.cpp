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
#include "aError.h"
#include "aTime.h"
#include "iMXSerial.h"

using Quenlor::Tessal::Module;
using Quenlor::Tessal::SystemClass;

namespace {

const char kNoImage[] = "no firmware image to write";

/* The refusal of a firmware file whose firmware a route cannot write (the
 * NXP transfer's own check words it the same). */
void sRefuseImage(FlintorDisplayInterface* display, const std::string& problem)
{
    display->print(1, "Firmware image cannot be written to the chip: %s", problem.c_str());
}

/* The refusal of a firmware file with an offsets object. */
void sRefuseOffsets(FlintorDisplayInterface* display)
{
    display->print(1, "Flintor does not support offline recovery");
}

/* Tries the live loader as the default recovery serial first, then as the
 * device's own serial; true once connected.  *held: the serial number found
 * held by another program in this try (0: none). */
bool sConnectLiveLoader(Module* module, uint32_t serial, uint32_t* held)
{
    *held = 0;
    if (module->discoverAndConnect(linkTypeUSB, kRecoverySerial) == aErrBusy)
        *held = kRecoverySerial;
    if (module->isConnected())
        return true;
    if (serial != kRecoverySerial && serial != 0) {
        if (module->discoverAndConnect(linkTypeUSB, serial) == aErrBusy)
            *held = serial;
        if (module->isConnected())
            return true;
    }
    return false;
}

std::string sHex32(uint32_t value)
{
    char text[9];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

}  // namespace

std::string Recovery_LoadFile(const std::string& path, BirdFile* bird)
{
    bird->filename = path;
    if (bird->load())
        return std::string();
    return bird->loadError.empty() ? "not a valid bird file" : bird->loadError;
}

std::string Recovery_FileProblem(const std::string& path)
{
    BirdFile bird;
    return Recovery_LoadFile(path, &bird);
}

std::vector<BirdObject> Recovery_ImageBlocks(const BirdFile& bird, uint8_t kind)
{
    std::vector<BirdObject> images = bird.getObjects(BIRD_OBJECT_IMAGE);
    if (kind != kRecoveryKindNXP)
        return images;
    // The NXP image ends at its end marker: an object of an address and
    // 4 bytes, which is not written.
    std::vector<BirdObject> blocks;
    for (const BirdObject& object : images) {
        if (object.length == 8)
            break;
        blocks.push_back(object);
    }
    return blocks;
}

bool Recovery_WritesFirmware(const BirdFile& bird, uint8_t kind)
{
    for (const BirdObject& object : Recovery_ImageBlocks(bird, kind))
        if (object.length > 4)
            return true;
    return false;
}

std::string Recovery_ImageProblem(const BirdFile& bird, uint8_t kind)
{
    if (kind == kRecoveryKindNXP)
        return NXPSerial_CheckImage(bird);
    return Recovery_WritesFirmware(bird, kind) ? std::string() : kNoImage;
}

double Recovery_ElapsedSeconds(uint32_t start, uint32_t now)
{
    return (double)aTime_Elapsed(start, now) / 1000.0;
}

std::string Recovery_FailureText(const std::string& port, const RecoveryFailure& nxp,
                                 const RecoveryFailure& imx)
{
    // An NXP boot-loader that answered is the chip; an i.MX route that got
    // to its transport met the chip (or its port) too.
    if (nxp.reachedChip)
        return nxp.text;
    if (imx.reachedChip || imx.inputFault)
        return imx.text;
    // The i.MX route stopped before its port, which it would have found as
    // the NXP route did ("USB" is no serial port: the i.MX route takes HID).
    if (nxp.portFailed)
        return port != "USB" ? nxp.text : imx.text;
    // Neither route got to a chip: both reasons (none when the i.MX route
    // has printed its own refusal).
    if (imx.text.empty() || nxp.text.empty())
        return imx.text;
    return nxp.text + "; " + imx.text;
}

bool _get_fingerprint_nxp(const std::string& port, uint32_t baud, uint32_t* fingerprint,
                          RecoveryFailure* why)
{
    RecoveryFailure ignored;
    if (why == nullptr)
        why = &ignored;
    *why = RecoveryFailure();
    NXPSerial isp;
    aErr err = isp.Open(port.c_str(), baud);
    if (err != aErrNone) {
        Log_Debug(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", (int)err);
        why->text = isp.failure;
        why->portFailed = true;
        return false;
    }
    Log_Debug(DEBUG_APP, "\n\tSync to Device:\n");
    err = isp.Synchronize();
    if (err != aErrNone) {
        Log_Debug(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                  (int)err);
        why->text = isp.failure;
        return false;
    }
    Log_Debug(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.ReadSerialNumber() != aErrNone) {
        Log_Debug(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        why->text = isp.failure;
        why->reachedChip = true;
        return false;
    }
    memcpy(fingerprint, isp.serialNumber, sizeof isp.serialNumber);
    return true;
}

bool _get_fingerprint_imx(FlintorDisplayInterface* display, FlintorApplication* application,
                          const std::string& port, uint32_t serial, const std::string& birdPath,
                          uint32_t* fingerprint, bool reset, RecoveryFailure* why)
{
    RecoveryFailure ignored;
    if (why == nullptr)
        why = &ignored;
    *why = RecoveryFailure();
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
            const bool stored = item.isValid();
            if (stored) {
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
            if (name.empty() || !item.isValid()) {
                why->text = "No live loader for " + sHex32(serial) +
                            (stored ? ": its store entry names none"
                                    : ": none in the store, and none could be downloaded");
                throw std::runtime_error("No live loader in the store for " +
                                         std::to_string(serial));
            }
            why->text = "Could not read the live loader " + name + " of " + sHex32(serial) +
                        " in the store";
            bird = store->GetBird(item, name.c_str());
            why->text.clear();
        }
    } catch (const std::exception& e) {
        display->setQuiet(false);
        Log_Debug(DEBUG_APP, "%s\n", e.what());
        if (!birdPath.empty()) {
            why->text = "Could not read firmware file " + birdPath + ": " +
                        Recovery_FileProblem(birdPath);
            why->inputFault = true;
        }
        return false;
    }

    why->reachedChip = true;
    if (Transfer_Loader_iMXSerial(display, &bird, port, &why->text) != aErrNone) {
        Log_Debug(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, (uint8_t)0);
    if (FlintorApplication::Set_NetworkConfig(&module, display) != aErrNone)
        return false;
    bool connected = false;
    uint32_t held = 0;
    for (int attempt = 1; attempt <= kLiveLoaderAttempts; ++attempt) {
        if (attempt % 3 == 0)
            Log_Debug(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
        if ((connected = sConnectLiveLoader(&module, serial, &held)))
            break;
        aTime_MSSleep(kLiveLoaderRetryMs);
    }
    if (!connected) {
        Log_Debug(DEBUG_APP, "Could not connect to device.\n");
        if (held != 0)
            why->text = Text_DeviceHeld(held);
        else
            why->text = "The live loader did not appear on USB as " + sHex32(kRecoverySerial) +
                        (serial != kRecoverySerial ? " or " + sHex32(serial) : std::string()) +
                        " within " + std::to_string(kLiveLoaderAttempts) + " attempts";
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t i = 0; i < 4; ++i) {
        aErr err = system.getUEI32(kIdentifierOption, i, &fingerprint[3 - i]);
        if (err != aErrNone) {
            Log_Debug(DEBUG_APP, "Error getting Identifier %d.\n", (int)i);
            why->text = "The live loader did not give its identifier (option " +
                        std::to_string(kIdentifierOption) + ", subindex " + std::to_string(i) +
                        "): " + aError_GetErrorDescription(err);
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
    uint32_t held = 0;
    for (int attempt = 1; attempt <= kLiveLoaderAttempts && !connected; ++attempt) {
        if (!(connected = sConnectLiveLoader(&module, serial, &held)))
            aTime_MSSleep(kLiveLoaderRetryMs);
    }
    if (!connected) {
        if (held != 0)
            Print_DeviceHeld(display, held);
        else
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
    RecoveryFailure nxp, imx;
    if (_get_fingerprint_nxp(port, baud, fingerprint, &nxp)) {
        m_recoveryKind = kRecoveryKindNXP;
        return true;
    }
    m_recoveryKind = kRecoveryKindIMX;
    if (_get_fingerprint_imx(m_display, this, port, serial, birdPath, fingerprint, reset, &imx))
        return true;
    // The caller ends with its own line; this one says why.
    const std::string why = Recovery_FailureText(port, nxp, imx);
    if (!why.empty())
        m_display->print(1, "%s", why.c_str());
    return false;
}

bool FlintorApplication::Recover_Firmware(std::string port, uint32_t build, uint32_t baud,
                                          uint32_t serial, std::string birdPath)
{
    FlintorDisplayInterface* display = m_display;
    const uint32_t start = aTime_GetMSTicks();
    // A given file that cannot be loaded, that has an offsets object, or
    // that holds no firmware for a route this port can take, is refused
    // before any byte reaches the port.  Which route it is, is known only
    // once a chip has answered: so the file must hold firmware for each of
    // them ("USB" is no serial port, only the i.MX route takes it).
    if (!birdPath.empty()) {
        BirdFile given;
        const std::string why = Recovery_LoadFile(birdPath, &given);
        if (!why.empty()) {
            display->print(1, "Could not read firmware file %s: %s", birdPath.c_str(), why.c_str());
            display->print(1, "Failed to load bird file");
            return false;
        }
        if (given.hasOffsets) {
            sRefuseOffsets(display);
            return false;
        }
        if (!Recovery_WritesFirmware(given, kRecoveryKindIMX) ||
            (port != "USB" && !Recovery_WritesFirmware(given, kRecoveryKindNXP))) {
            sRefuseImage(display, kNoImage);
            return false;
        }
    }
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
        sRefuseOffsets(display);
        return false;
    }
    // The route is known now: a file it cannot write is refused before its
    // transfer touches the chip.
    const std::string problem = Recovery_ImageProblem(bird, m_recoveryKind);
    if (!problem.empty()) {
        sRefuseImage(display, problem);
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
    display->print(0, "Update time: %.4f sec", Recovery_ElapsedSeconds(start, aTime_GetMSTicks()));
    return result;
}
