/*
 * Byte stream over the bulk pipes of one USB device of the family.
 *
 * The device is chosen by its 32-bit serial number as USB enumeration
 * reports it (vendor 0x6A3F, product 0x00mm, serial string "%X" or
 * "VAZIR%d.A").  Its vendor interface (class 0xFF, subclass 0x88, protocol
 * 0x10) is claimed, and its bulk IN and OUT endpoints carry the bytes.
 * Reads fetch one bulk packet (at most the IN maximum packet size) with a
 * 1000 ms time-out and hand it out byte by byte; writes go out in chunks of
 * the OUT maximum packet size (a 512-byte chunk goes as 511 bytes).
 */
#ifndef _aStream_USB_H_
#define _aStream_USB_H_

#include "aStream.h"

aC_BEGIN

#define aUSB_CHECK 0xDEADu
/* Time-out of one bulk IN transfer; get-byte answers aErrNotReady after it. */
#define aUSB_READ_TIMEOUT_MS 1000u
/* Time-out of one OUT chunk; a write fails with aErrWrite after this many
 * failed or short chunks.  Together at most 1000 ms, so a write against a
 * stalled device never outlasts the bound every link thread keeps. */
#define aUSB_WRITE_TIMEOUT_MS 100u
#define aUSB_WRITE_TRIES 10u
/* Bound of one whole write-block. */
#define aUSB_WRITE_BOUND_MS 1000u

/*
 * Opens the device with that serial number.
 * Results: aErrParam (NULL stream pointer), aErrNotFound (no USB subsystem,
 * USB cannot be initialised, no device of the family with that serial
 * number, or it vanished before it opened), aErrPermission (the system
 * refuses access to the device; a line naming the device permissions is
 * written to standard error), aErrBusy (another program holds the device's
 * interface), aErrInitialization (no vendor interface or bulk endpoints),
 * aErrMemory, aErrNone with *stream set.  *stream is set to NULL first.
 *
 * Stream operations:
 *  get-byte: aErrNone; aErrNotReady when no packet came within 1000 ms (also
 *    after a stall, which is cleared); aErrCancel when the transfer was
 *    interrupted; aErrPermission for access refused; aErrConnection when the
 *    device is gone (unplugged, restarted); aErrIO when a transfer failed.
 *  put-byte, write-block: aErrNone; aErrWrite after aUSB_WRITE_TRIES failed
 *    or short chunks, or when the block took longer than
 *    aUSB_WRITE_BOUND_MS; aErrConnection at once when the device is gone;
 *    aErrIO when a transfer failed.
 *  delete: releases the interface and closes the device; aErrNone.
 */
aLIBEXPORT aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRecord** stream);

aC_END

#endif /* _aStream_USB_H_ */
