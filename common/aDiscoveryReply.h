/*
 * The TCP/IP discovery datagrams: the request the host sends and the reading
 * of a device's reply into a linkSpec.  Internal to the library (nothing here
 * is exported); header-only so the tests can check it table by table.
 */
#ifndef _aDiscoveryReply_H_
#define _aDiscoveryReply_H_

#include "aDiscovery.h"

#include <string.h>

/* The 16-byte request: byte 0 = 1, the rest 0. */
static inline void aDiscovery_FormatRequest(uint8_t request[aDISCOVERY_PACKET_SIZE])
{
    memset(request, 0, aDISCOVERY_PACKET_SIZE);
    request[0] = 1;
}

/*
 * Reads one reply datagram of `length` bytes that came from `sender` (IPv4,
 * network order) into `spec`.  False, with `spec` untouched, for a datagram
 * that is not exactly 16 bytes, a module address that is 0 or odd, or a TCP
 * port of 0.
 */
static inline bool aDiscovery_ParseReply(const uint8_t* data, size_t length, uint32_t sender,
                                         linkSpec* spec)
{
    if (data == NULL || spec == NULL || length != aDISCOVERY_PACKET_SIZE)
        return false;
    const uint8_t address = data[1];
    const uint16_t port = (uint16_t)(data[2] | (data[3] << 8));
    const uint32_t serial = (uint32_t)data[4] | ((uint32_t)data[5] << 8)
        | ((uint32_t)data[6] << 16) | ((uint32_t)data[7] << 24);
    if (address == 0 || (address & 1) != 0 || port == 0)
        return false;
    memset(spec, 0, sizeof(*spec));
    spec->type = linkTypeTCPIP;
    spec->serialNumber = serial;
    spec->moduleAddress = address;
    spec->routerAddress = address;
    spec->routerSerialNumber = serial;
    spec->model = data[12];
    spec->transport = sender;
    spec->transport2 = port;
    return true;
}

#endif /* _aDiscoveryReply_H_ */
