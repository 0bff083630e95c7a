#include "FirmwareTransfer.h"

#include "FlintorDisplayInterface.h"
#include "FlintorEntity.h"
#include "Log.h"

#include <cstring>

using Quenlor::Tessal::Module;

namespace {

/* A block failed: when the link lost its connection meanwhile (the device
 * restarted late, e.g. a drop after LOAD that came after the wait for it),
 * wait for the device to be back, so that the block's next attempt runs on
 * the new connection.  Through a router nothing is reconnected. */
aErr sAfterFailedBlock(Module* module, const FlintorEntity::LinkMark& mark, bool throughRouter)
{
    if (throughRouter || !FlintorEntity::lostSince(module, mark))
        return aErrNone;
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    if (module->getLink() == nullptr || module->getLink()->getLinkSpecifier(&spec) != aErrNone)
        return aErrConnection;
    Log_Debug(DEBUG_Network, "NETWORK: link lost during the block; waiting for the device\n");
    return FlintorEntity::awaitDevice(module, spec.type, spec.serialNumber);
}

}  // namespace

aErr Transfer_Loader(FlintorDisplayInterface* display, Module* module, const BirdFile& bird)
{
    FlintorEntity entity;
    entity.init(module, 0, true, false);
    aErr e = entity.loaderInitialization();
    if (e != aErrNone) {
        Log_Debug(DEBUG_Flintor, "Error starting loader [%d, %s].\n", (int)e, aError_GetErrorText(e));
        return e;
    }
    display->print(0, "Transferring loader to device");
    std::vector<BirdObject> loaders = bird.getObjects(BIRD_OBJECT_LOADER);
    const int count = (int)loaders.size();
    display->clear(true);
    int block = 1;
    uint32_t total = 0;
    aErr result = aErrNone;
    const FlintorEntity::LinkMark mark = FlintorEntity::markLink(module);
    for (const BirdObject& object : loaders) {
        display->print(0, "Transferring loader block %d of %d, %d bytes", block, count,
                       (int)object.length);
        uint16_t blockSize = 0;
        e = entity.TransferPrepare(object.data, (int32_t)object.length, object.flags, &blockSize);
        if (e != aErrNone && e != aErrTimeout) {
            Log_Debug(DEBUG_Flintor, "Error Preparing transfer [%d, %s].\n", (int)e,
                      aError_GetErrorText(e));
            result = e;
            break;
        }
        e = entity.loaderTransfer(object.data, object.length);
        if (e == aErrNone) {
            total += object.length;
            block++;
            result = aErrNone;
        } else {
            Log_Debug(DEBUG_Flintor, "Error loader transfer [%d, %s].\n", (int)e, aError_GetErrorText(e));
            /* A partial loader must never be started.  A link lost on the
             * way is said as such, not as the missing reply it caused. */
            result = FlintorEntity::lostSince(module, mark) ? aErrConnection : e;
            break;
        }
    }
    display->print(0, "Transferred %d blocks, %d total bytes", block - 1, (int)total);
    display->clear(false);
    if (result == aErrNone) {
        display->print(0, "Starting Load on Device");
        e = entity.loaderStart();
        if (e == aErrTimeout) {
            Log_Debug(DEBUG_Flintor,
                      "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
            e = aErrNone;
        } else if (e != aErrNone) {
            display->print(1, "Error starting loader [%d, %s]", (int)e, aError_GetErrorText(e));
        }
        result = e;
    }
    return result;
}

aErr Transfer_Firmware(FlintorDisplayInterface* display, Module* module, const BirdFile& bird,
                       bool throughRouter, bool useUEIData)
{
    FlintorEntity entity;
    entity.init(module, 0, true, throughRouter);
    if (useUEIData && entity.CheckUEIDataSupport() == aErrNone)
        (void)entity.checkProtocolVersion();
    Log_Debug(DEBUG_Flintor, "Transferring firmware to device %s\n", bird.filename.c_str());
    std::vector<BirdObject> images = bird.getObjects(BIRD_OBJECT_IMAGE);
    const unsigned count = (unsigned)images.size();
    unsigned block = 1;
    uint32_t total = 0;
    aErr result = aErrNone;
    for (const BirdObject& object : images) {
        int attempt = 0;
        for (;;) {
            display->print(0, "Transferring firmware block %u of %u, %d bytes", block, count,
                           (int)object.length);
            if (attempt > 0)
                display->print(0, "  Retry %d", attempt);
            uint16_t blockSize = 0;
            const FlintorEntity::LinkMark mark = FlintorEntity::markLink(module);
            aErr e = entity.TransferPrepare(object.data, (int32_t)object.length, object.flags,
                                            &blockSize);
            if (e != aErrNone) {
                Log_Debug(DEBUG_Flintor, "Error firmware transfer init: [%d, %s].\n", (int)e,
                          aError_GetErrorText(e));
                /* A PREPARE lost to a restart is tried again on the new
                 * connection, within the block's attempts.  So is one that
                 * got no reply: the device may have restarted without a word
                 * (the next request then meets the new device's reset and
                 * the link connects again), or just the reply was lost. */
                bool lost = FlintorEntity::lostSince(module, mark);
                if ((lost || e == aErrTimeout) && !throughRouter &&
                    attempt + 1 < kFirmwareBlockAttempts &&
                    sAfterFailedBlock(module, mark, throughRouter) == aErrNone) {
                    attempt++;
                    continue;
                }
                Log_Debug(DEBUG_Flintor, "Error firmware transfer block failed.\n");
                if (lost && !throughRouter && !module->isConnected())
                    display->print(1, "Could not connect to device");
                result = e;
                break;
            }
            e = entity.firmwareTransfer(object.data, object.length, blockSize, display);
            if (e == aErrNone) {
                total += object.length;
                block++;
                break;
            }
            Log_Debug(DEBUG_Flintor, "Error firmware transfer [%d, %s].\n", (int)e, aError_GetErrorText(e));
            attempt++;
            if (attempt >= kFirmwareBlockAttempts) {
                Log_Debug(DEBUG_Flintor, "Error firmware transfer block failed.\n");
                result = e;
                break;
            }
            if (sAfterFailedBlock(module, mark, throughRouter) != aErrNone) {
                Log_Debug(DEBUG_Flintor, "Error firmware transfer block failed.\n");
                display->print(1, "Could not connect to device");
                result = aErrConnection;
                break;
            }
        }
        if (result != aErrNone)
            break;
    }
    display->print(0, "Transferred %d blocks, %d total bytes", (int)block - 1, (int)total);
    if (result == aErrNone)
        result = entity.loaderReboot(display);
    return result;
}
