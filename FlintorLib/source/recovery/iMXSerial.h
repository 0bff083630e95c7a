/*
 * Live-loader transfer into an i.MX chip that sits in its boot ROM's serial
 * download mode, over USB HID or a serial port.
 */
#ifndef FLINTOR_RECOVERY_IMXSERIAL_H
#define FLINTOR_RECOVERY_IMXSERIAL_H

#include <string>

#include "BirdFile.h"
#include "aError.h"

class FlintorDisplayInterface;

/* Sends every loader object of `bird` into the chip and starts it at the
 * jump address (the first jump-address object, else 0x20000400). `port` is
 * exactly "USB" for the HID transport; any other text names a serial port
 * (e.g. "/dev/ttyUSB0" or "ttyUSB0"). The display is not used.
 * Returns aErrNone, aErrNotReady when the transport cannot be opened, or
 * aErrConnection when a block cannot be transferred.  On failure, *failure
 * (when given) says why in words for the user: the port and the system's
 * reason, or the SDP step and the status the boot ROM gave. */
aErr Transfer_Loader_iMXSerial(FlintorDisplayInterface* display, BirdFile* bird,
                               const std::string& port, std::string* failure = nullptr);

#endif
