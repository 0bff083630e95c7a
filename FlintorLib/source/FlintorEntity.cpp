/*
 * Drives the firmware upgrade command with one connected module. Each request first drops queued
 * replies of the option it will wait for, then sends, then awaits and checks that reply's length
 * and status byte. Data goes as chunks of up to 26 bytes, each accepted only when the device
 * echoes its count, or as one UEI byte set; when validate is on, a local byte sum is compared with
 * the device's SUM answer. firmwareTransfer cuts an image into blocks of the size TransferPrepare
 * returned and commits each with WRITE. The restart helpers compare link marks (handle plus loss
 * count), so a drop that has already reconnected is still seen.
 */
#include "FlintorEntity.h"

#include <cstring>

#include "FlintorDisplayInterface.h"
#include "Log.h"
#include "SystemClass.h"
#include "aError.h"
#include "aLink.h"
#include "aTime.h"

using Quenlor::Tessal::Link;
using Quenlor::Tessal::Module;
using Quenlor::Tessal::SystemClass;
using Quenlor::Tessal::uei;

namespace {

// reconnect() calls the module's reconnect at most this many times.
constexpr uint32_t kReconnectAttempts = 5;
// Each pass of the reboot wait sleeps this long before checking the link again.
constexpr uint32_t kRebootPassMs = 250;
// Per try, awaitDevice waits this long for a link that reconnects by itself, or sleeps this long
// after a failed discovery connect.
constexpr uint32_t kReconnectSleepMs = 1000;
constexpr uint32_t kReconnectPollMs = 10;

// Reads four bytes most significant first; 00 00 10 00 gives 4096.
uint32_t be32(const uint8_t* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

struct ReplyMatch {
    uint8_t address;
    uint8_t option;
};

// Nonzero for a packet from the module's address whose first two data bytes are the upgrade
// command and the wanted option; packets shorter than two bytes never match.
uint8_t sReplyFilter(const aPacket* p, void* ref)
{
    const ReplyMatch* m = (const ReplyMatch*)ref;
    return p != nullptr && p->address == m->address && p->length >= 2 && p->data[0] == cmdUPGRADE &&
           p->data[1] == m->option;
}

}  // namespace

FlintorEntity::FlintorEntity() = default;
FlintorEntity::~FlintorEntity() = default;

// Sets the module that every other member works with; most members return early or fail without
// it. useUEIData stays false until CheckUEIDataSupport finds support.
void FlintorEntity::init(Module* m, uint8_t index, bool v, bool router)
{
    module = m;
    validate = v;
    throughRouter = router;
    useUEIData = false;
    EntityClass::init(m, cmdUPGRADE, index);
}

// Does nothing without a module, a link or a nonzero link handle.
void FlintorEntity::drainReplies(uint8_t option)
{
    if (module == nullptr || module->getLink() == nullptr)
        return;
    uint32_t handle = module->getLink()->getLinkHandle();
    if (handle == 0)
        return;
    ReplyMatch m{module->getModuleAddress(), option};
    aLink_DrainPackets(handle, sReplyFilter, &m);
}

// replyOption names the reply to drain and can differ from the request: PREPARE, SUM and WRITE are
// all answered with option 7.
aErr FlintorEntity::request(uint8_t replyOption, uint8_t length, const uint8_t* payload)
{
    /* A late reply to an earlier request must not be taken for this one. */
    drainReplies(replyOption);
    return sendPacket(cmdUPGRADE, length, payload);
}

// The 28-byte buffer is cleared first, so bytes past a short reply read as zero; callers still
// check the returned length before reading them.
aErr FlintorEntity::awaitReply(uint8_t option, uint8_t* length, uint8_t* data)
{
    const uint8_t match[2] = {cmdUPGRADE, option};
    *length = 2;
    memset(data, 0, 28);
    return receivePacket(match, length, data);
}

// Without a module or link, the mark is handle 0 and losses 0; the loss count is read only for a
// nonzero handle, and a failed read leaves it 0.
FlintorEntity::LinkMark FlintorEntity::markLink(Module* module)
{
    LinkMark mark;
    if (module == nullptr || module->getLink() == nullptr)
        return mark;
    mark.handle = module->getLink()->getLinkHandle();
    if (mark.handle != 0)
        (void)aLink_GetLossCount(mark.handle, &mark.losses);
    return mark;
}

// For a mark of handle 7 with 2 losses, a fresh mark of handle 7 with 3 losses means the device
// dropped, even if it is connected again.
bool FlintorEntity::lostSince(Module* module, const LinkMark& mark)
{
    if (module == nullptr || !module->isConnected())
        return true;
    LinkMark now = markLink(module);
    return now.handle != mark.handle || now.losses != mark.losses;
}

aErr FlintorEntity::awaitDevice(Module* module, linkType type, uint32_t serial)
{
    if (module == nullptr || module->getLink() == nullptr)
        return aErrResource;
    // Stays aErrConnection when no try reached discovery, so a busy result needs a discovery
    // connect to have reported it.
    aErr last = aErrConnection; /* of the latest connect from discovery */
    // Fifteen tries; on tries 3, 6, 9, 12 and 15 a link that stayed down is disconnected, so any
    // following try goes through discovery instead.
    for (int n = 1; n <= kReconnectTries; n++) {
        if (n % 3 == 0)
            Log_Debug(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
        if (module->isConnected())
            return aErrNone;
        // A nonzero handle means the link still exists and may reconnect on its own; polling every
        // 10 ms for up to 1000 ms gives it the chance.
        if (module->getLink()->getLinkHandle() != 0) {
            /* the link connects again by itself once the device is back */
            const uint32_t until = aTime_GetMSTicks() + kReconnectSleepMs;
            while (!module->isConnected() && !aTime_Reached(aTime_GetMSTicks(), until))
                aTime_MSSleep(kReconnectPollMs);
            if (module->isConnected())
                return aErrNone;
            if (n % 3 == 0)
                (void)module->disconnect();  /* start over from discovery */
            continue;
        }
        // The connect's error is kept, so a device held elsewhere is reported as aErrBusy after
        // the last try.
        last = module->discoverAndConnect(type, serial);
        if (module->isConnected())
            return aErrNone;
        aTime_MSSleep(kReconnectSleepMs);
    }
    if (module->isConnected())
        return aErrNone;
    /* back, but another program holds it */
    return last == aErrBusy ? aErrBusy : aErrConnection;
}

// Sends INIT and needs a reply of at least 6 bytes: the two matched bytes and a four-byte load
// base, which is only logged.
aErr FlintorEntity::loaderInitialization()
{
    Log_Debug(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t payload[1] = {val_UPGRADE_INIT};
    aErr e = request(val_UPGRADE_INIT, 1, payload);
    if (e != aErrNone) {
        Log_Debug(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", (int)e);
        return e;
    }
    uint8_t length = 0, data[28];
    e = awaitReply(val_UPGRADE_INIT, &length, data);
    if (e != aErrNone)
        return e;
    if (length < 6)
        return aErrPacket;
    uint32_t base = be32(data + 2);
    Log_Debug(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", (int)base, base);
    return aErrNone;
}

// The data starts with a four-byte big-endian address that is sent as is after the flags. On
// failure *blockSize keeps its old value, which is also the value logged below.
aErr FlintorEntity::TransferPrepare(const uint8_t* data, int32_t length, uint8_t flags,
                                    uint16_t* blockSize)
{
    if (data == nullptr || blockSize == nullptr || length < 4)
        return aErrParam;
    Log_Debug(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", (int)length,
              flags, (int)*blockSize);
    uint32_t address = be32(data);
    Log_Debug(DEBUG_Network_FIRM,
              "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
              flags, data[0], data[1], data[2], data[3]);
    Log_Debug(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", (int)address);
    const uint8_t payload[6] = {val_UPGRADE_PREPARE, flags, data[0], data[1], data[2], data[3]};
    aErr e = request(val_UPGRADE_STATUS, sizeof payload, payload);
    if (e != aErrNone) {
        Log_Debug(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", (int)e);
        return e;
    }
    uint8_t n = 0, reply[28];
    e = awaitReply(val_UPGRADE_STATUS, &n, reply);
    if (e != aErrNone)
        return e;
    // The status is checked before the length of the size field: a reply that is short or has a
    // nonzero status gives aErrInvalidOption, and a good status with only 3 or 4 bytes gives
    // aErrPacket.
    if (n < 3 || reply[2] != 0) {
        Log_Debug(DEBUG_Network_FIRM,
                  "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    if (n < 5)
        return aErrPacket;
    // Reply bytes 01 00 at positions 3 and 4 give a block size of 256.
    uint16_t size = (uint16_t)(reply[3] << 8 | reply[4]);
    if (size == 0) {
        /* no block of size 0 would ever make progress */
        Log_Debug(DEBUG_Network_FIRM,
                  "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    *blockSize = size;
    Log_Debug(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
              (int)size);
    return aErrNone;
}

// The whole block goes in one UEI set with no count reply to check. Every byte is added to the
// caller's running *sum, modulo 2^32, and *blockCount is set to 1, not increased.
aErr FlintorEntity::blockTransferUEI(const uint8_t* data, uint32_t length, uint32_t* blockCount,
                                     uint32_t* sum)
{
    Log_Debug(DEBUG_Network_FIRM,
              "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", (int)length);
    uei u;
    u.type = Quenlor::Tessal::ueiTypeBytes;
    u.value.bytePtr = const_cast<uint8_t*>(data);
    u.byteCount = length;
    aErr e = setUEI(val_UPGRADE_DATA_UEI, &u);
    if (e != aErrNone) {
        Log_Debug(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", (int)e);
        return e;
    }
    for (uint32_t i = 0; i < length; i++)
        *sum += data[i];
    *blockCount = 1;
    return aErrNone;
}

// The local sum starts at zero on every call, so a SUM check covers only the data given to this
// call. In the chunked path *blockCount grows by one per accepted chunk.
aErr FlintorEntity::blockTransfer(const uint8_t* data, uint32_t length, uint32_t* blockCount)
{
    Log_Debug(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    uint32_t sent = 0;
    aErr err = aErrNone;
    if (useUEIData) {
        err = blockTransferUEI(data, length, blockCount, &sum);
        if (err != aErrNone)
            return err;
        Log_Debug(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", (int)length);
        sent = length;
    } else {
        int resends = 0;
        while (sent < length && err == aErrNone) {
            // 60 bytes go as chunks of 26, 26 and 8.
            uint32_t chunk = length - sent < kDataChunk ? length - sent : kDataChunk;
            Log_Debug(DEBUG_Network_FIRM,
                      "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", (int)chunk);
            // At most 27 bytes, so the length cast to uint8_t cannot wrap.
            uint8_t payload[1 + kDataChunk];
            payload[0] = val_UPGRADE_DATA;
            memcpy(payload + 1, data + sent, chunk);
            aErr e = request(val_UPGRADE_DATA, (uint8_t)(chunk + 1), payload);
            if (e != aErrNone) {
                Log_Debug(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", (int)e);
                return e;
            }
            uint8_t n = 0, reply[28];
            e = awaitReply(val_UPGRADE_DATA, &n, reply);
            if (e != aErrNone) {
                Log_Debug(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                /* a lost link is said as such, not as a bad packet */
                err = e == aErrConnection ? aErrConnection : aErrPacket;
                break;
            }
            // A chunk counts only when the third reply byte equals its length, and only then are
            // its bytes summed, so a resent chunk is never summed twice.
            if (n >= 3 && reply[2] == chunk) {
                for (uint32_t i = 0; i < chunk; i++)
                    sum += data[sent + i];
                *blockCount += 1;
                sent += chunk;
                // Resetting after each accepted chunk makes the limit apply to each chunk on its
                // own.
                resends = 0;
                Log_Debug(DEBUG_Network_FIRM,
                          "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", (int)chunk,
                          (int)(length - sent), (int)length);
            } else {
                /* a reply without a count counts as a wrong one */
                Log_Debug(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n",
                          n >= 3 ? (int)reply[2] : -1, (int)chunk);
                // The first wrong reply makes resends 1 and only the sixth exceeds 5, so a chunk
                // is sent at most six times before aErrPacket.
                if (++resends > kMaxChunkResends) {
                    err = aErrPacket;
                    break;
                }
            }
        }
    }
    Log_Debug(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", (int)sent, (int)length);
    // The SUM check runs only after a complete, error-free transfer and only when validate is on.
    if (err != aErrNone || !validate)
        return err;

    Log_Debug(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t payload[1] = {val_UPGRADE_SUM};
    (void)request(val_UPGRADE_STATUS, 1, payload);  /* a failed send shows as no reply */
    uint8_t n = 0, reply[28];
    // No reply, or fewer than 3 bytes, gives aErrPacket.
    if (awaitReply(val_UPGRADE_STATUS, &n, reply) != aErrNone || n < 3) {
        Log_Debug(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    // Bytes 3 to 6 hold the device's sum; a reply too short to hold it uses 0, and the length test
    // below fails it anyway.
    uint32_t deviceSum = n >= 7 ? be32(reply + 3) : 0;
    // A nonzero status, a short reply or a different sum all give aErrInvalidOption.
    if (reply[2] != 0 || n < 7 || deviceSum != sum) {
        Log_Debug(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", reply[2], sum,
                  deviceSum);
        return aErrInvalidOption;
    }
    Log_Debug(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", 0,
              sum, deviceSum, (int)*blockCount);
    return aErrNone;
}

// The object's first four bytes are its address and are only logged. The rest goes as a single
// blockTransfer, with no WRITE and no progress.
aErr FlintorEntity::loaderTransfer(const uint8_t* data, uint32_t length)
{
    if (data == nullptr || length < 4)
        return aErrParam;
    Log_Debug(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", be32(data),
              (int)(length - 4));
    uint32_t count = 0;
    return blockTransfer(data + 4, length - 4, &count);
}

// For 604 bytes (4-byte address plus 600) and block size 256, blocks of 256, 256 and 88 each get a
// blockTransfer and then a WRITE. Progress divides by the full length, so after the first block it
// is (604 − 344) / 604, about 0.43, and it ends at 1.0.
aErr FlintorEntity::firmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                     FlintorDisplayInterface* display)
{
    if (data == nullptr || length < 4)
        return aErrParam;
    // A block size of 0 would never make progress.
    if (blockSize == 0)
        return aErrInvalidOption;
    uint32_t address = be32(data);
    uint32_t remaining = length - 4;
    Log_Debug(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", address,
              (int)remaining);
    if (display)
        display->clear(true);
    const uint8_t* position = data + 4;
    uint32_t counter = 0;
    aErr err = aErrNone;
    while (remaining > 0 && err == aErrNone) {
        uint32_t chunk = remaining < blockSize ? remaining : blockSize;
        err = blockTransfer(position, chunk, &counter);
        if (err != aErrNone)
            break;
        remaining -= chunk;
        position += chunk;
        counter++;
        if (display)
            display->progress((double)(length - remaining) / (double)length, nullptr);
        Log_Debug(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                  (int)chunk, (int)remaining, (int)length);
        // A failed WRITE ends the loop like a failed block; the count always fits the 16-bit field
        // because blockSize is 16-bit.
        err = firmwareWrite(chunk);
    }
    // The display is cleared on success and on failure alike, once the loop has started.
    if (display)
        display->clear(false);
    Log_Debug(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", (int)(length - remaining),
              (int)length);
    if (err != aErrNone)
        Log_Debug(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

// The count goes big-endian: 300 is sent as 01 2C. A missing reply, a reply shorter than 3 bytes
// or a nonzero status gives aErrInvalidOption.
aErr FlintorEntity::firmwareWrite(uint32_t count)
{
    Log_Debug(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
              (int)count);
    const uint8_t payload[3] = {val_UPGRADE_WRITE, (uint8_t)(count >> 8), (uint8_t)count};
    aErr e = request(val_UPGRADE_STATUS, sizeof payload, payload);
    if (e != aErrNone) {
        Log_Debug(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", (int)e,
                  aError_GetErrorText(e));
        return e;
    }
    uint8_t n = 0, reply[28];
    if (awaitReply(val_UPGRADE_STATUS, &n, reply) == aErrNone && n >= 3 && reply[2] == 0) {
        Log_Debug(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
        return aErrNone;
    }
    Log_Debug(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    return aErrInvalidOption;
}

// The device can drop the link while starting the loader. When no LOAD reply comes, the entity
// reconnects (5 tries, 500 ms apart) and waits for the reply once more. Any failure after a good
// send is aErrTimeout.
aErr FlintorEntity::loaderStart()
{
    Log_Debug(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const uint8_t payload[1] = {val_UPGRADE_LOAD};
    aErr e = request(val_UPGRADE_LOAD, 1, payload);
    if (e != aErrNone) {
        Log_Debug(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", (int)e);
        return e;
    }
    uint8_t n = 0, reply[28];
    if (awaitReply(val_UPGRADE_LOAD, &n, reply) == aErrNone) {
        Log_Debug(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    e = reconnect(500);
    if (e != aErrNone) {
        Log_Debug(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", (int)e,
                  aError_GetErrorText(e));
        return aErrTimeout;
    }
    e = awaitReply(val_UPGRADE_LOAD, &n, reply);
    if (e == aErrNone) {
        Log_Debug(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return aErrNone;
    }
    Log_Debug(DEBUG_Network_FIRM,
              "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", (int)e,
              aError_GetErrorText(e));
    return aErrTimeout;
}

// The mark is taken before REBOOT is sent, so a drop and reconnect that finish before the first
// check are still seen. The wait ends when the link is lost since the mark or when rebootWaitMs
// passes. Through a router there is at most one pass of 250 ms.
aErr FlintorEntity::loaderReboot(FlintorDisplayInterface* display)
{
    Log_Debug(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    /* The link connects again by itself: a device that restarted quickly
     * shows as a lost connection counted, not as a link that is down. */
    const LinkMark mark = markLink(module);
    const uint8_t payload[1] = {val_UPGRADE_REBOOT};
    aErr result = sendPacket(cmdUPGRADE, 1, payload);
    if (result != aErrNone)
        Log_Debug(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    uint32_t deadline = aTime_GetMSTicks() + rebootWaitMs;
    while (module != nullptr && !lostSince(module, mark)) {
        // The signed difference keeps the deadline test right across a wrap of the 32-bit tick
        // counter.
        if ((int32_t)(aTime_GetMSTicks() - deadline) >= 0) {
            // A send error takes precedence over the timeout.
            if (result == aErrNone)
                result = aErrTimeout;
            break;
        }
        aTime_MSSleep(kRebootPassMs);
        if (display)
            display->spinner(true, "Verifying Update");
        Log_Debug(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log_Debug(DEBUG_Network_FIRM, "Rebooting Device\n");
        if (throughRouter)
            break;
    }
    if (display)
        display->spinner(false, "Verifying Update");
    return result;
}

// Disconnects first, then tries the module's reconnect up to five times, sleeping delayMs after
// every failure, the last one included; the last error is returned.
aErr FlintorEntity::reconnect(uint32_t delayMs)
{
    if (module == nullptr)
        return aErrResource;
    (void)module->disconnect();
    aErr e = aErrNone;
    for (uint32_t attempt = 1; attempt <= kReconnectAttempts; attempt++) {
        Log_Debug(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", (int)attempt,
                  (int)kReconnectAttempts);
        e = module->reconnect();
        if (e == aErrNone) {
            Log_Debug(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log_Debug(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", (int)delayMs);
        aTime_MSSleep(delayMs);
    }
    return e;
}

// Success makes every later blockTransfer send each block as one UEI set instead of DATA chunks.
aErr FlintorEntity::CheckUEIDataSupport()
{
    if (module == nullptr)
        return aErrResource;
    aErr e = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
    Log_Debug(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", (int)e);
    if (e == aErrNone)
        useUEIData = true;
    return e;
}

// Reads the feature word of system entity 0. Only when its top bit is set are pooled packets
// enabled on the link; a clear bit returns aErrNone with the link unchanged, and a read error is
// returned as is.
aErr FlintorEntity::checkProtocolVersion()
{
    if (module == nullptr)
        return aErrResource;
    SystemClass system;
    system.init(module, 0);
    uint32_t features = 0;
    aErr e = system.getProtocolFeatures(&features);
    Log_Debug(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", (int)features, (int)e);
    if (e != aErrNone || (features & 0x80000000u) == 0)
        return e;
    Link* link = module->getLink();
    if (link == nullptr)
        return aErrConnection;
    return link->enablePooledPackets(true);
}
