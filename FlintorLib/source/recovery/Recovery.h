/*
 * Recovery of devices whose firmware no longer runs: which boot-loader the
 * chip has, its identity (the four fingerprint words), and the transfer of
 * the firmware through it.
 */
#ifndef FLINTOR_RECOVERY_RECOVERY_H
#define FLINTOR_RECOVERY_RECOVERY_H

#include <cstdint>
#include <string>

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

/* The four words of the NXP boot-loader's serial number. */
bool _get_fingerprint_nxp(const std::string& port, uint32_t baud, uint32_t* fingerprint);
/* Starts the live loader through the i.MX boot ROM and reads the chip's
 * identifier words over USB (subindex i into word 3 - i). */
bool _get_fingerprint_imx(FlintorDisplayInterface* display, FlintorApplication* application,
                          const std::string& port, uint32_t serial, const std::string& birdPath,
                          uint32_t* fingerprint, bool reset);
/* Installs the firmware through the running live loader. */
bool Recover_iMX(FlintorDisplayInterface* display, BirdFile* bird, uint32_t serial,
                 bool useUEIBytes);

#endif
