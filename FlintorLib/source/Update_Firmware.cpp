/*
 * -U: puts one firmware build on one device (choose the build, load and
 * check the file, send the loader, wait for the device to come back, send
 * the firmware, record the transfer).
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>

#include "FirmwareTransfer.h"
#include "FlintorApplication.h"
#include "FlintorEntity.h"
#include "FlintorStore.h"
#include "Log.h"
#include "Module.h"
#include "ServerComm.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aLink.h"
#include "aTime.h"

using Quenlor::Tessal::Module;
using Quenlor::Tessal::SystemClass;

namespace {

/* After LOAD the device restarts into its loader; its drop may reach us a
 * little after the LOAD reply. */
constexpr uint32_t kLoadDropWaitMs = 3000;
constexpr uint32_t kLoadDropPollMs = 20;

/* True when the link dropped (its loss counted, even if it is back already)
 * within the bounded wait after the loader start. */
bool sWaitForLoadDrop(Module* module, const FlintorEntity::LinkMark& mark)
{
    // Polls every 20 ms until a drop is counted or the 3000 ms deadline passes, which is about 150
    // checks at most.
    uint32_t deadline = aTime_GetMSTicks() + kLoadDropWaitMs;
    for (;;) {
        if (FlintorEntity::lostSince(module, mark))
            return true;
        if (aTime_Reached(aTime_GetMSTicks(), deadline))
            return false;
        aTime_MSSleep(kLoadDropPollMs);
    }
}

}  // namespace

// Checks that a bird file fits the connected device: it must hold objects, and a file without
// offsets must accept this serial through isModelNumber. The serial read over the link must equal
// the requested one, and the device's model name must match the file. Any failed read or mismatch
// gives false. Update_Firmware calls this only without -OVERRIDE.
bool UpdateFirmware(FlintorDisplayInterface* display, const BirdFile& bird, Module* module,
                    uint32_t serial)
{
    if (bird.objectCount == 0)
        return false;
    if (!bird.hasOffsets && !bird.isModelNumber(serial))
        return false;
    Log_Debug(DEBUG_Flintor, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(module, 0);
    uint32_t deviceSerial = 0;
    aErr e = system.getSerialNumber(&deviceSerial);
    if (e != aErrNone || deviceSerial != serial) {
        Log_Debug(DEBUG_Flintor, "Bird serial number and connected device don't match (%d).\n", (int)e);
        return false;
    }
    uint8_t model = 0;
    e = system.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    // An unknown model yields a null name, which is compared and printed as "".
    if (!bird.matchesModel(name ? name : "")) {
        display->print(1, "Connected device model and Bird file model do not match [%s] (%d)",
                       name ? name : "", (int)e);
        return false;
    }
    return true;
}

// An explicit bird file is read from its path as given; otherwise "<build>.bird" comes from the
// device's store directory. When that read throws, the call either throws again or downloads the
// build and reads once more, and a failure of that second read propagates. A store that cannot be
// created yields an empty BirdFile, even when a path was given.
BirdFile FlintorApplication::load_bird(const char* label, std::string birdFile, uint32_t serial,
                                       uint32_t build, bool downloadIfMissing)
{
    std::unique_ptr<FlintorStore> store = Create_Store(m_display, m_workDirectory, "load_bird");
    if (!store)
        return BirdFile();
    if (!birdFile.empty()) {
        m_display->print(0, "%s from Birdfile: %s", label, birdFile.c_str());
        return BirdFile(birdFile.c_str());
    }
    StoreItem item = store->deviceDirectory(serial);
    m_display->print(0, "%s firmware with build: %u", label, build);
    std::string name = std::to_string(build) + ".bird";
    try {
        return store->GetBird(item, name.c_str());
    } catch (const std::runtime_error&) {
        if (!downloadIfMissing)
            throw std::runtime_error("Error reading birdfile");
    }
    m_display->print(0, "Downloading firmware build %u", build);
    (void)Download_Firmware(serial, std::to_string(build), false, false);
    return store->GetBird(item, name.c_str());
}

// Finds a build, loads and checks its file, connects directly or through a link module, sends the
// loader, reconnects when the device dropped, sends the firmware and records the transfer. Every
// failure prints a message and returns false before the firmware is sent.
bool FlintorApplication::Update_Firmware(uint32_t serial, uint32_t build, std::string birdFile,
                                         uint8_t moduleAddress, uint32_t routerSerial, bool override)
{
    FlintorDisplayInterface* display = m_display;
    if (serial == 0) {
        display->print(1, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<FlintorStore> store = Create_Store(display, m_workDirectory, "Update_Firmware");
    if (!store)
        return false;
    std::string lockProblem;
    // storeLock stays in scope until the function returns, so the device's store entry is held for
    // the whole update.
    StoreLock storeLock = store->lockDevice(serial, display, &lockProblem);
    if (!storeLock.held()) {
        display->print(1, "Could not lock the store for device %08X: %s", serial,
                       lockProblem.c_str());
        return false;
    }
    StoreItem item;
    // known tells whether the device already had a store entry; it decides whether Unmade may
    // remove a directory made during this run.
    const bool known = store->FindDevice(serial, &item);
    const uint32_t start = aTime_GetMSTicks();

    // Order of choice: the server's newest build, but only when its file is already in the store;
    // then LATEST_DOWNLOAD; then LATEST_TRANSFER. Worked: the server answers 412, 412.bird is
    // absent, so a stored LATEST_DOWNLOAD of 398 is used.
    if (birdFile.empty() && build == 0) {
        std::string latest, tag;
        (void)ServerCommClass::QueryBuild(serial, &latest, &tag, m_serverUrl.c_str());
        if (!parseBuildNumber(latest, &build)) {
            Log_Debug(DEBUG_Flintor, "Error: Could not convert %s to int.\n", latest.c_str());
            build = 0;
        }
        if (build != 0) {
            try {
                StoreItem device = store->deviceDirectory(serial);
                std::string name = std::to_string(build) + ".bird";
                // The file is read only to prove that it exists and reads; load_bird reads it
                // again below.
                BirdFile probe = store->GetBird(device, name.c_str());
                (void)probe;
            } catch (const std::runtime_error&) {
                display->print(0, "New firmware is available.  Flintor will proceed if valid "
                                  "firmware is found locally.");
                build = 0;
            }
        }
        /* "<build>.bird" reads as the build number, as a full 32-bit value. */
        if (build == 0) {
            if (!parseBuildNumber(item.attributes.get("LATEST_DOWNLOAD", ""), &build))
                build = 0;
            if (build != 0)
                display->print(0, "Updating with the Latest Download");
        }
        if (build == 0) {
            // LATEST_TRANSFER holds the name written when a transfer is recorded. "412.bird"
            // parses as 412 because parsing stops at the dot, while a -b path such as
            // "/tmp/x.bird" has no leading digit and leaves build at 0.
            if (!parseBuildNumber(item.attributes.get("LATEST_TRANSFER", ""), &build))
                build = 0;
            if (build != 0)
                display->print(0, "Updating with the Latest Transfer");
        }
        if (build == 0) {
            (void)item.attributes.get("LAST_TRANSFER_VERSION", "");
            display->print(1, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile bird;
    try {
        // Nothing is downloaded during an update: a build missing from the store fails here.
        bird = load_bird("Updating", birdFile, serial, build, false);
    } catch (const std::runtime_error&) {
        display->print(1, "Failed to load bird file");
        return false;
    }
    /* A file without a firmware image would start the loader and reboot the
     * device having written nothing: refused, with or without -OVERRIDE. */
    if (bird.getObjects(BIRD_OBJECT_IMAGE).empty()) {
        display->print(1, "Birdfile failed validation");
        return false;
    }
    /* The transfer is recorded in the device's own store directory: make
     * sure it can be, before anything is sent to the device. */
    StoreItem deviceItem;
    try {
        deviceItem = store->deviceDirectory(serial);
    } catch (const std::runtime_error& e) {
        display->print(1, "Could not use the store directory for device %08X: %s", serial,
                       e.what());
        return false;
    }
    if (!deviceItem.attributes.readable()) {
        display->print(1, "Cannot use %s: %s", deviceItem.attributes.fileName().c_str(),
                       deviceItem.attributes.problem().c_str());
        return false;
    }

    // Only a file with offsets gets the serial patched into its image, before anything is sent to
    // the device.
    if (bird.hasOffsets) {
        Log_Debug(DEBUG_Flintor, "Setting serial number into firmware... ");
        if (!bird.setSerialNumber(serial)) {
            Log_Debug(DEBUG_Flintor, "Error: Unable to modify serial number in bird.\n");
            display->print(1, "Could not write the serial number %08X into the firmware", serial);
            return false;
        }
        Log_Debug(DEBUG_Flintor, " Serial Number inserted into firmware.\n");
    }

    /* A directory this run made for a device it never reaches (not found,
     * or held by another program) goes again: the store stays as it was. */
    struct Unmade {
        FlintorStore* store;
        const StoreItem* item;
        bool armed;
        // Runs on every return after this point. It is declared after deviceItem and store, so it
        // is destroyed first, while the pointers it holds are still valid.
        ~Unmade()
        {
            if (armed)
                (void)store->removeEmptyDevice(*item);
        }
    } unmade{store.get(), &deviceItem, !known};

    aErr code = aErrNone;
    linkType connectedType = linkTypeUSB;
    Module device(moduleAddress, 0);
    code = Set_NetworkConfig(&device, display);
    if (code == aErrNone) {
        // USB is tried first, and TCP/IP only when USB reports not found; connectedType keeps the
        // kind that was used, for the reconnect after the loader.
        if (routerSerial == 0) {
            code = device.connect(linkTypeUSB, serial);
            if (code == aErrNotFound) {
                connectedType = linkTypeTCPIP;
                code = device.connect(linkTypeTCPIP, serial);
            }
            if (code == aErrBusy)
                Print_DeviceHeld(display, serial);
            else if (code != aErrNone)
                display->print(1, "Failed to connect to module [%08X]", serial);
        } else {
            // Without an address, the network behind the router is searched for a record with this
            // serial; no match is fatal.
            if (moduleAddress == 0) {
                std::list<DeviceRecord> records = Discover_Network(routerSerial, 0);
                if (records.empty()) {
                    display->print(1, "Unable to find modules on Network");
                    return false;
                }
                uint16_t address = 0;
                for (const DeviceRecord& record : records)
                    if (record.spec.serialNumber == serial)
                        address = record.busAddress;  /* the last match wins */
                if (address == 0) {
                    display->print(1,
                                   "Module address required for indirect firmware update, could "
                                   "not find serial number [0x%08X] on network",
                                   serial);
                    return false;
                }
                device.setModuleAddress((uint8_t)address);
            }
            // The router stays open until return, because the device is reached through it.
            std::unique_ptr<Module> router(new Module(0, (uint8_t)0));
            code = Set_NetworkConfig(router.get(), display);
            if (code == aErrNone) {
                aErr c = router->connect(linkTypeUSB, routerSerial);
                if (c == aErrNotFound)
                    c = router->connect(linkTypeTCPIP, routerSerial);
                if (c != aErrNone) {
                    if (c == aErrBusy)
                        Print_DeviceHeld(display, routerSerial);
                    display->print(1, "Failed to connect to link module [%08X]", routerSerial);
                    return false;
                }
                code = device.connectThroughLinkModule(router.get());
                if (code != aErrNone)
                    display->print(1, "Failed to connect to module [%08X]", serial);
            }
        }
    }
    // Once connected, the device's directory is kept even if a later step fails.
    if (code == aErrNone)
        unmade.armed = false;
    // -OVERRIDE skips only the serial and model checks; the image check above still applies.
    if (code == aErrNone && !override && !UpdateFirmware(display, bird, &device, serial)) {
        display->print(1, "Birdfile failed validation");
        return false;
    }
    if (code == aErrNone) {
        // The mark is taken before the loader is sent, so a drop that happens during
        // Transfer_Loader still counts.
        const FlintorEntity::LinkMark mark = FlintorEntity::markLink(&device);
        code = Transfer_Loader(display, &device, bird);
        // Only a direct link waits for the drop and reconnects with the same link kind. Through a
        // router, or when no drop comes within 3 s, the firmware goes over the current connection.
        if (code == aErrNone && routerSerial == 0 && sWaitForLoadDrop(&device, mark)) {
            code = FlintorEntity::awaitDevice(&device, connectedType, serial);
            if (code == aErrBusy)
                Print_DeviceHeld(display, serial);
            else if (code != aErrNone)
                display->print(1, "Could not connect to device");
        }
    }
    if (code == aErrNone)
        code = Transfer_Firmware(display, &device, bird, routerSerial != 0, m_useUEIData != 0);
    if (code != aErrNone) {
        Log_Debug(DEBUG_Flintor, "Failed _transfer_firmware(): %d\n", (int)code);
        display->print(1, "Update of device %08X failed: %s", serial,
                       aError_GetErrorDescription(code));
        return false;
    }

    /* The transfer is recorded in the device's own store directory. */
    if (birdFile.empty())
        birdFile = std::to_string(build) + ".bird";
    deviceItem.attributes.set("LATEST_TRANSFER", birdFile);
    deviceItem.attributes.set("LAST_TRANSFER_DATE", Attributes::timeText());
    aErr saved = deviceItem.attributes.save();
    // A failed save is reported, yet the update still returns true, since the device already has
    // the firmware.
    if (saved == aErrMedia)
        display->print(1, "Recorded the transfer in %s, but it %s",
                       deviceItem.attributes.fileName().c_str(),
                       deviceItem.attributes.problem().c_str());
    else if (saved != aErrNone)
        display->print(1, "Could not record the transfer in the store for device %08X: %s", serial,
                       deviceItem.attributes.problem().c_str());

    Log_Debug(DEBUG_Flintor, "Updating device firmware: \n");
    // Time since start, taken just after the store lock, in seconds: 12345 ms prints 12.3450.
    display->print(0, "Update time: %.4f sec",
                   (double)aTime_Elapsed(start, aTime_GetMSTicks()) / 1000.0);
    return true;
}
