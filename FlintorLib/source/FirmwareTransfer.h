/*
 * The two drivers of the upgrade protocol: the loader objects of a BIRD file
 * and the loader start, then the image objects block by block and the
 * reboot into the new firmware.
 */
#ifndef FLINTOR_FIRMWARE_TRANSFER_H
#define FLINTOR_FIRMWARE_TRANSFER_H

#include "BirdFile.h"
#include "Module.h"
#include "aError.h"

class FlintorDisplayInterface;

/* A firmware block (image object) is tried at most this many times. */
constexpr int kFirmwareBlockAttempts = 5;

aErr Transfer_Loader(FlintorDisplayInterface* display, Quenlor::Tessal::Module* module,
                     const BirdFile& bird);
aErr Transfer_Firmware(FlintorDisplayInterface* display, Quenlor::Tessal::Module* module,
                       const BirdFile& bird, bool throughRouter, bool useUEIData);

#endif
