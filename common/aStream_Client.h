/*
 * The client stream: a byte stream whose far end is a local link server
 * (aServer.h).  A link built on it (aLink_CreateClient) reads the server's
 * frames byte by byte and writes one packet per frame.
 *
 * An actor of the stream owns the socket that talks to the server and
 * forwards frames between it and two internal socket pairs, so the link's
 * input thread (reads) and output thread (writes) never share a socket.
 *
 *  - read: the next byte of the current server frame; with no frame, waits
 *    up to 100 ms for one (aErrNotReady when none came).  An empty frame
 *    is dropped;
 *  - write: the bytes are split into their packets ([address][length]
 *    [data]) and each goes as one frame (pooled writes included); bytes
 *    that do not form whole packets give aErrParam, a frame that cannot be
 *    sent aErrIO;
 *  - put back: aErrUnimplemented.
 */
#ifndef _aStream_Client_H_
#define _aStream_Client_H_

#include "aStream.h"

aC_BEGIN

/* address: the server's IPv4 address, network order; port: its TCP port. */
aLIBEXPORT aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRecord** stream);

aC_END

#endif /* _aStream_Client_H_ */
