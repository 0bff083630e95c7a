/*
 * Finding devices: on USB (libusb, the maker's vendor id) and on the local
 * IPv4 networks (one UDP multicast request per usable local address, then
 * the devices' unicast replies).  Each device found is described by a
 * linkSpec and handed to the caller's callback.
 *
 * TCP/IP discovery protocol:
 *  - request: 16 bytes (byte 0 = 1, the rest 0) to 232.2.2.2, UDP port 9888,
 *    once through each local IPv4 address that is up, not loopback and not
 *    0.0.0.0;
 *  - replies: 16 bytes each, unicast to the asking host's UDP port 9889:
 *      byte 1      module address (also the router address)
 *      bytes 2-3   TCP port of the device, little-endian
 *      bytes 4-7   serial number, little-endian
 *      byte 12     model
 *    the device's IPv4 address is the sender of the datagram.
 *  Replies are untrusted: a datagram that is not exactly 16 bytes, or has a
 *  zero or odd module address, or TCP port 0, is ignored; a device (serial
 *  number) is reported once.  Discovery ends 2000 ms after the last reply,
 *  when the callback says stop, or at the latest after 5000 ms of waiting in
 *  all (time spent inside the callback is not counted).
 */
#ifndef _aDiscovery_H_
#define _aDiscovery_H_

#include "aLinkSpecifier.h"

aC_BEGIN

#define aDISCOVERY_GROUP "232.2.2.2"
#define aDISCOVERY_REQUEST_PORT 9888u
#define aDISCOVERY_REPLY_PORT 9889u
#define aDISCOVERY_PACKET_SIZE 16u
/* Quiet time after the last reply that ends a TCP/IP discovery. */
#define aDISCOVERY_QUIET_MS 2000u
/* Longest a TCP/IP discovery waits for replies in all. */
#define aDISCOVERY_LIMIT_MS 5000u
/* Most devices one TCP/IP discovery reports (the count is 8 bits). */
#define aDISCOVERY_MAX_TCPIP_DEVICES 255u
/* Most devices one USB discovery reports. */
#define aDISCOVERY_MAX_USB_DEVICES 128u
/* Smallest text buffer aDiscovery_ConvertIPv4Interface accepts. */
#define aDISCOVERY_IPV4_TEXT_SIZE 22u

/*
 * Called once per device found, on the calling thread.  Set *success to true
 * when the link specifier is taken (copy it to keep it: it is freed after
 * the call).
 * Return true to go on, false to stop the discovery.
 */
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* success, void* ref);

/*
 * Enumerates devices of one transport: linkTypeUSB, linkTypeTCPIP or
 * linkTypeNimbo (local link servers, found by their beacons: see aBeacon.h);
 * any other type answers 0 at once.  `networkInterface` (IPv4, network
 * order) is used only by the beacon transport.  Returns the number of
 * callback calls that set *success.
 */
aLIBEXPORT uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                               void* ref, uint32_t networkInterface);

/* The link spec of the device with that serial number, or NULL.  Free it with
 * aLinkSpec_Destroy. */
aLIBEXPORT linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber,
                                           uint32_t networkInterface);

/* The link spec of the first device found whose serial number is not 0, or NULL. */
aLIBEXPORT linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

/* Writes the dotted text of an IPv4 address (network order) into `text`
 * (zeroed first) and returns its length; 0 when `size` is below 22 or the
 * conversion fails. */
aLIBEXPORT uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, uint32_t size);

/* Fills `addresses` with the IPv4 addresses (network order) of the host's
 * interfaces that are up and not loopback, 0.0.0.0 and 127.0.0.1 left out,
 * at most `maximum`; returns how many.  NULL array: 0. */
aLIBEXPORT uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t maximum);

aC_END

#endif /* _aDiscovery_H_ */
