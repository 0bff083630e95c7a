/*
 * How the boot-loader clients name a serial port they could not open.
 */
#ifndef FLINTOR_RECOVERY_PORTFAILURE_H
#define FLINTOR_RECOVERY_PORTFAILURE_H

#include <string>

#include "aError.h"

/* The device path a port name stands for: a name without a leading "/"
 * lives under /dev. */
std::string Recovery_PortPath(const std::string& name);
/* "Could not open serial port P: reason" for a failed aStream_CreateSerial
 * of `name`; `reason` is errno right after the call.  P is the device path
 * tried, with any user:password@ part hidden. */
std::string Recovery_PortOpenFailure(const std::string& name, aErr err, int reason);

#endif
