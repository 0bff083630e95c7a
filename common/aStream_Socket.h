/*
 * Byte stream over one TCP connection to a device's network port.
 *
 * The socket is non-blocking after the connection is made.  A read waits up
 * to 10 ms for a byte before it answers aErrNotReady (a byte that arrives
 * ends the wait at once).  A connection that the peer resets or closes (FIN)
 * is lost: the read or write that sees it connects again to the same address
 * and port, so a link survives a device restart.  When that reconnection
 * fails, every later read and write answers aErrConnection until the stream
 * is destroyed and made anew.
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
/* Bound of a reconnection made inside a read or write (pipe threads never
 * block longer than 1000 ms in one call). */
#define aSOCKET_RECONNECT_MS 1000u
/* A write gives up with aErrWrite after this many tries without progress;
 * each try waits at most aSOCKET_WRITE_WAIT_MS for room. */
#define aSOCKET_WRITE_TRIES 10u
#define aSOCKET_WRITE_WAIT_MS 60u

/*
 * Connects to address:port and makes a byte stream of the connection.
 * address: IPv4 address in network byte order; port in host order.
 * Results: aErrResource (NULL stream pointer, no memory, the connection
 * failed or timed out), aErrNone with *stream set.  *stream is set to NULL
 * first.
 *
 * Stream operations:
 *  get-byte: aErrNone; aErrNotReady when no byte came within 10 ms (also
 *    right after a successful reconnection); aErrConnection when not
 *    connected or a reconnection failed; aErrIO for other socket errors.
 *  put-byte, write-block: aErrNone when every byte was sent; aErrWrite when
 *    the peer took nothing for aSOCKET_WRITE_TRIES tries; aErrConnection when
 *    not connected or a reconnection failed; aErrIO for other socket errors.
 *    After a reconnection the block is sent again from its first byte (the
 *    new connection never saw its start).
 *  delete: closes the socket; aErrNone.
 */
aLIBEXPORT aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRecord** stream);

/*
 * Number of connections the socket stream has made: 1 after creation, one
 * more for each successful reconnection.  Lets a caller see that the device
 * went away and came back between two moments.  aErrParam when the stream is
 * not a socket stream or count is NULL.
 */
aLIBEXPORT aErr aStream_GetSocketConnectionCount(aStreamRecord* stream, uint32_t* count);

aC_END

#endif /* _aStream_Socket_H_ */
