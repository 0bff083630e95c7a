/*
 * Live-loader transfer into an i.MX boot ROM.
 */
#include "iMXSerial.h"

#include <vector>

#include "Log.h"
#include "SDPLoader.h"
#include "aUEI.h"

aErr Transfer_Loader_iMXSerial(FlintorDisplayInterface* display, BirdFile* bird,
                               const std::string& port, std::string* failure)
{
    (void)display;
    std::string ignored;
    if (failure == nullptr)
        failure = &ignored;
    Log_Debug(DEBUG_Flintor, "Transfer Loader via Serial Interface (iMX):\n");
    if (bird == nullptr)
        return aErrParam;

    const std::vector<BirdObject> blocks = bird->getObjects(BIRD_OBJECT_LOADER);
    /* A block without room for its load address cannot be sent: refuse the
     * file before anything reaches the chip. */
    for (const BirdObject& block : blocks) {
        if (block.length < 4 || block.data == nullptr) {
            Log_Debug(DEBUG_Flintor, "Loader block of %u bytes has no load address\n",
                      unsigned(block.length));
            *failure = "Loader block of " + std::to_string(block.length) +
                       " bytes has no load address";
            return aErrConnection;
        }
    }

    SDPLoader loader;
    SDPLoader_Interface* transport;
    if (port == "USB")
        transport = new HID_SDPLoader(kSdpVendorId, kSdpProductId);
    else
        transport = new Serial_SDPLoader(port.c_str());
    // The loader takes ownership only when it accepts the transport, so a refused one is deleted
    // here to avoid leaking it.
    if (!loader.setInterface(transport)) {
        delete transport;
        return aErrNotReady;
    }
    // A failed open leaves the transport's own reason, such as the port and system error, in the
    // loader's failure text, which is passed on to the caller.
    if (loader.open() != aErrNone) {
        *failure = loader.failure();
        return aErrNotReady;
    }

    int counter = 0;
    for (const BirdObject& block : blocks) {
        // Each block begins with its 4-byte load address and the image follows, so a 1028-byte
        // block sends 1024 bytes in one data report; the earlier length check keeps `length - 4`
        // from wrapping.
        const uint32_t address = aUEI_RetrieveInt(block.data);
        const size_t size = block.length - 4;
        Log_Debug(DEBUG_Flintor, "Writting Block: %d, size %zu, address: %d", counter, size,
                  int(address));
        if (loader.transferLoader(block.data + 4, size, address) != SDPLoader::kTransferOk) {
            *failure = loader.failure();
            return aErrConnection;
        }
        ++counter;
    }

    // Only the first jump-address object is read, and only when it holds four bytes; otherwise the
    // default start is used.
    uint32_t start = kSdpDefaultJump;
    const std::vector<BirdObject> jumps = bird->getObjects(BIRD_OBJECT_JUMP_ADDRESS);
    if (!jumps.empty() && jumps.front().length >= 4 && jumps.front().data != nullptr)
        start = aUEI_RetrieveInt(jumps.front().data);
    // The reply to JUMP_ADDRESS is not examined, so success here only means every block was
    // accepted.
    loader.jumpAddress(start);
    return aErrNone;
}
