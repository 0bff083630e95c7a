/*
 * Recovery of devices whose firmware no longer runs: which boot-loader the
 * chip has, its identity (the four fingerprint words), and the transfer of
 * the firmware through it.
 */
#ifndef FLINTOR_RECOVERY_RECOVERY_H
#define FLINTOR_RECOVERY_RECOVERY_H

#include <cstdint>
#include <string>
#include <vector>

#include "BirdFile.h"

class FlintorApplication;
class FlintorDisplayInterface;

/* The serial number of the default recovery image and of the live loader. */
constexpr uint32_t kRecoverySerial = 0xDEADDEADu;
/* Device kinds written by the fingerprint reader. */
constexpr uint8_t kRecoveryKindIMX = 1;
constexpr uint8_t kRecoveryKindNXP = 2;
/* Connection attempts to the live loader, one second apart. */
constexpr int kLiveLoaderAttempts = 15;
constexpr uint32_t kLiveLoaderRetryMs = 1000;
/* System option holding the chip's identifier words. */
constexpr uint8_t kIdentifierOption = 39;

/* Why one route of the fingerprint failed, for the line that tells the
 * user. */
struct RecoveryFailure {
    /* In words: the port and the system's reason, the file and why it
     * cannot be read, the SDP step and the status received, the ISP command
     * and its code.  Empty when the route has said all there is to say. */
    std::string text;
    /* The serial port itself could not be opened. */
    bool portFailed = false;
    /* A boot-loader answered (NXP), or the route got as far as its
     * transport (i.MX): its reason outweighs the other route's. */
    bool reachedChip = false;
    /* What the user gave is at fault (a firmware file that cannot be
     * read): the reason stands alone. */
    bool inputFault = false;
};

/* The four words of the NXP boot-loader's serial number. */
bool _get_fingerprint_nxp(const std::string& port, uint32_t baud, uint32_t* fingerprint,
                          RecoveryFailure* why = nullptr);
/* Starts the live loader through the i.MX boot ROM and reads the chip's
 * identifier words over USB (subindex i into word 3 - i). */
bool _get_fingerprint_imx(FlintorDisplayInterface* display, FlintorApplication* application,
                          const std::string& port, uint32_t serial, const std::string& birdPath,
                          uint32_t* fingerprint, bool reset, RecoveryFailure* why = nullptr);
/* The reason of the two routes' failures that tells the user most (empty:
 * nothing to add). */
std::string Recovery_FailureText(const std::string& port, const RecoveryFailure& nxp,
                                 const RecoveryFailure& imx);
/* Loads a firmware file into `bird`; empty on success, else why it cannot
 * be loaded (the reader's own reason: the system's, or that it is no valid
 * bird file). */
std::string Recovery_LoadFile(const std::string& path, BirdFile* bird);
/* Why a firmware file cannot be loaded (empty: it can). */
std::string Recovery_FileProblem(const std::string& path);
/* The image objects that the route of the given device kind writes, in
 * file order: the NXP route stops at the 4-byte end marker, the i.MX route
 * writes every image object. */
std::vector<BirdObject> Recovery_ImageBlocks(const BirdFile& bird, uint8_t kind);
/* True when the route writes at least one byte of firmware from the file:
 * some image object it writes carries bytes past its address. */
bool Recovery_WritesFirmware(const BirdFile& bird, uint8_t kind);
/* Why the route cannot write the file's firmware (empty: it can).  The
 * refusal is "Firmware image cannot be written to the chip: " and this. */
std::string Recovery_ImageProblem(const BirdFile& bird, uint8_t kind);
/* Seconds from `start` to `now` (millisecond ticks), across a wrap of the
 * tick. */
double Recovery_ElapsedSeconds(uint32_t start, uint32_t now);
/* Installs the firmware through the running live loader. */
bool Recover_iMX(FlintorDisplayInterface* display, BirdFile* bird, uint32_t serial,
                 bool useUEIBytes);

#endif
