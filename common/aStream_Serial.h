/*
 * Byte stream over a serial port (termios).
 *
 * The port is opened exclusively (TIOCEXCL and an flock on the device node),
 * switched to raw mode at the chosen speed and framing, and its former
 * settings are put back when the stream is destroyed.  A read waits up to
 * 10 ms for a byte before it answers aErrNotReady; a byte that arrives ends
 * the wait at once.  One reader and one writer may use the stream at once.
 */
#ifndef _aStream_Serial_H_
#define _aStream_Serial_H_

#include "aStream.h"

aC_BEGIN

#define aSERIAL_CHECK 0xDEEFu
/* How long get-byte waits for a byte before it answers aErrNotReady. */
#define aSERIAL_READ_WAIT_MS 10u
/* A write fails with aErrIO when the port takes no byte for this long. */
#define aSERIAL_WRITE_STALL_MS 1000u

/*
 * Opens a serial port as a byte stream.
 *
 * portName: an absolute path is opened as given ("/dev/ttyUSB0"); a name
 *   without a leading "/" means /dev/NAME ("ttyUSB0").  A name containing ".."
 *   is refused.
 * baudIndex: 0..7 for 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400.
 * parity: 0 none; non-zero odd parity, with input parity checking when bit 0
 *   is set.
 * sevenDataBits, twoStopBits: 0 or 1.
 *
 * Results: aErrParam (NULL portName or stream, an empty name, a name with
 * "..", a path too long), aErrRange (baudIndex above 7), aErrMode (flags
 * other than 0/1), aErrMemory, aErrIO (the port is missing, in use, no
 * serial port, or refuses the settings), aErrResource (no stream record),
 * aErrNone with *stream set.  *stream is set to NULL before the port is
 * opened.  With aErrIO, errno holds the system's reason (EBUSY when another
 * program holds the port).
 *
 * Stream operations: get-byte (aErrNone, aErrNotReady after the 10 ms wait,
 * aErrIO when the port failed or hung up), put-byte and write-block (aErrIO
 * for a failed write or one that stalls for aSERIAL_WRITE_STALL_MS), delete
 * (restores the saved settings; aErrIO when that fails, the port is closed
 * all the same).
 */
aLIBEXPORT aErr aStream_CreateSerial(const char* portName, uint32_t baudIndex, uint8_t parity,
                                     int sevenDataBits, int twoStopBits, aStreamRecord** stream);

/* Bits per second of a baud index; 0 for an index above 7. */
aLIBEXPORT uint32_t aStream_SerialBaudRate(uint32_t baudIndex);

/* Index of an exact bits-per-second value; aErrRange when the table has none. */
aLIBEXPORT aErr aStream_SerialBaudIndex(uint32_t bitsPerSecond, uint32_t* baudIndex);

aC_END

#endif /* _aStream_Serial_H_ */
