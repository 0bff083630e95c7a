/*
 * Byte stream over one TCP connection to a device's network port.
 *
 * The socket is non-blocking after the connection is made.  A read waits up
 * to 10 ms for a byte before it answers aErrNotReady (a byte that arrives
 * ends the wait at once).  A connection that the peer resets or closes (FIN)
 * is lost, and so is one on which a write left part of a block: from then
 * on every read and write answers aErrConnection at once.  The stream never
 * connects again by itself; the link layer makes a new stream (the link's
 * reader does, with bounded attempts, so a link survives a device restart).
 */
#ifndef _aStream_Socket_H_
#define _aStream_Socket_H_

#include "aStream.h"

aC_BEGIN

#define aSOCKET_CHECK 0xDEADu
/* How long get-byte waits for a byte before it answers aErrNotReady. */
#define aSOCKET_READ_WAIT_MS 10u
/* Bound of the connection made by aStream_CreateSocket. */
#define aSOCKET_CONNECT_MS 3000u
/* Bound of one whole write-block, however the peer paces its reading
 * (pipe threads and callers never block longer than 1000 ms in one call). */
#define aSOCKET_WRITE_BOUND_MS 1000u

/*
 * Connects to address:port and makes a byte stream of the connection.
 * address: IPv4 address in network byte order; port in host order.
 * Results: aErrResource (NULL stream pointer, no memory, the connection
 * failed or timed out), aErrNone with *stream set.  *stream is set to NULL
 * first.
 *
 * Stream operations:
 *  get-byte: aErrNone; aErrNotReady when no byte came within 10 ms;
 *    aErrConnection when the connection is lost (FIN, RST) or was lost
 *    before; aErrIO for other socket errors (the connection stays).
 *  put-byte, write-block: aErrNone when every byte was sent; aErrWrite when
 *    the block could not be sent within aSOCKET_WRITE_BOUND_MS (a block
 *    left partly sent also loses the connection); aErrConnection when the
 *    connection is lost; aErrIO for other socket errors.
 *  delete: closes the socket (with a reset); aErrNone.
 */
aLIBEXPORT aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRecord** stream);

/* As aStream_CreateSocket, with the connection bounded to timeoutMS (the
 * link's reader uses short attempts).  Internal to the library. */
aErr aStream_CreateSocketWithin(uint32_t address, uint16_t port, uint32_t timeoutMS,
                                aStreamRecord** stream);

aC_END

#endif /* _aStream_Socket_H_ */
