/*
 * The upgrade entity (command 95): speaks the firmware upgrade protocol with
 * one connected device.  Made by a transfer driver for one transfer.
 *
 *   option  request                       reply
 *   0 INIT     5F 00                      5F 00 loadBase(u32)
 *   1 DATA     5F 01 <1..26 bytes>        5F 01 n
 *   2 LOAD     5F 02                      5F 02
 *   3 PREPARE  5F 03 flags A3 A2 A1 A0    5F 07 status blockSize(u16)
 *   4 SUM      5F 04                      5F 07 status sum(u32)
 *   5 WRITE    5F 05 count(u16)           5F 07 status
 *   6 REBOOT   5F 06                      none; the link drops
 *   10 DATA_UEI  a UEI byte-array set of option 10 (one block)
 */
#ifndef FLINTOR_ENTITY_H
#define FLINTOR_ENTITY_H

#include <cstdint>

#include "EntityClass.h"
#include "Module.h"

class FlintorDisplayInterface;

#define cmdUPGRADE 95
#define val_UPGRADE_INIT 0
#define val_UPGRADE_DATA 1
#define val_UPGRADE_LOAD 2
#define val_UPGRADE_PREPARE 3
#define val_UPGRADE_SUM 4
#define val_UPGRADE_WRITE 5
#define val_UPGRADE_REBOOT 6
#define val_UPGRADE_STATUS 7
#define val_UPGRADE_DATA_UEI 10

class FlintorEntity : public Quenlor::Tessal::EntityClass {
public:
    /* Largest data chunk of one DATA packet. */
    static constexpr uint32_t kDataChunk = 26;
    /* A chunk the device keeps answering with a wrong count is resent at
     * most this many times. */
    static constexpr int kMaxChunkResends = 5;
    /* Default bound of the wait for the link to drop after REBOOT. */
    static constexpr uint32_t kRebootWaitMs = 30000;

    FlintorEntity();
    ~FlintorEntity() override;

    void init(Quenlor::Tessal::Module* module, uint8_t index, bool validate, bool throughRouter);

    aErr loaderInitialization();
    aErr TransferPrepare(const uint8_t* data, int32_t length, uint8_t flags, uint16_t* blockSize);
    aErr loaderTransfer(const uint8_t* data, uint32_t length);
    aErr firmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                          FlintorDisplayInterface* display);
    aErr blockTransfer(const uint8_t* data, uint32_t length, uint32_t* blockCount);
    aErr blockTransferUEI(const uint8_t* data, uint32_t length, uint32_t* blockCount,
                          uint32_t* sum);
    aErr firmwareWrite(uint32_t count);
    aErr loaderStart();
    aErr loaderReboot(FlintorDisplayInterface* display);
    aErr reconnect(uint32_t delayMs);
    aErr CheckUEIDataSupport();
    aErr checkProtocolVersion();

    /* ---- the device's restarts ---- */
    /* Where the module's link stands: which link, and how many connections
     * it lost so far. */
    struct LinkMark {
        uint32_t handle = 0;
        uint32_t losses = 0;
    };
    static LinkMark markLink(Quenlor::Tessal::Module* module);
    /* True when the link is not running, is another link, or lost its
     * connection since `mark` (it may have connected again meanwhile: a
     * restart that was over before anyone looked still counts). */
    static bool lostSince(Quenlor::Tessal::Module* module, const LinkMark& mark);
    /* Waits for a restarted device to be back: up to kReconnectTries tries
     * of about a second each.  The module's own link connects again by
     * itself; every third try the module starts over from discovery over
     * `type` with `serial`.  aErrNone once the module runs, aErrBusy when
     * the last of those connects found the device held by another program,
     * else aErrConnection. */
    static constexpr int kReconnectTries = 15;
    static aErr awaitDevice(Quenlor::Tessal::Module* module, linkType type, uint32_t serial);

    Quenlor::Tessal::Module* module = nullptr;
    bool validate = true;
    bool throughRouter = false;
    bool useUEIData = false;
    /* Bound of the reboot wait (tests shorten it). */
    uint32_t rebootWaitMs = kRebootWaitMs;

private:
    /* Sends 5F option <payload> after dropping queued replies to it. */
    aErr request(uint8_t replyOption, uint8_t length, const uint8_t* payload);
    /* Awaits 5F option from the module (1000 ms); *length receives the data
     * length, data holds 28 bytes. */
    aErr awaitReply(uint8_t option, uint8_t* length, uint8_t* data);
    /* Queued replies 5F option from the module are dropped. */
    void drainReplies(uint8_t option);
};

#endif
