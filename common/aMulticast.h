/*
 * IPv4 UDP multicast sockets: one call makes a socket that sends to a group
 * or receives from it on a chosen local interface, with the group joined,
 * time-to-live 1, loopback on and a 1000 ms receive time-out.  Diagnostics go
 * to the library trace under category 0x08.
 */
#ifndef _aMulticast_H_
#define _aMulticast_H_

#include "aDefs.h"

aC_BEGIN

typedef struct aMulticastRecord aMulticastRecord;

/* Receive time-out of every multicast socket. */
#define aMULTICAST_RECEIVE_TIMEOUT_MS 1000

/*
 * A new sending (`sender` true) or receiving socket for `groupAddress` and
 * `port` on the interface with `interfaceAddress`; both addresses are IPv4 in
 * network order, and an interface of 0 or 127.0.0.1 means 127.0.0.1.  A
 * receiver binds the port without address reuse, so a port that another
 * socket holds fails.  NULL on any failure.
 */
aLIBEXPORT aMulticastRecord* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress,
                                               uint16_t port, bool sender);

/* Sends one datagram to the group: bytes sent, or -1 on failure; -2 for a
 * NULL record, -3 for a receiving record. */
aLIBEXPORT int aMulticast_Send(aMulticastRecord* record, const char* data, int length);

/* Receives one datagram (at most `size` bytes): bytes received, or -1 on
 * failure or after the 1000 ms time-out; -2 for a NULL record, -3 for a
 * sending record. */
aLIBEXPORT int aMulticast_Receive(aMulticastRecord* record, char* buffer, int size);

/* Closes the socket, frees the record and sets *record to NULL: 0, or -2 for
 * a NULL record. */
aLIBEXPORT int aMulticast_Destroy(aMulticastRecord** record);

aC_END

#endif /* _aMulticast_H_ */
