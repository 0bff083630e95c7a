/*
 * Network beacons: how local link servers announce themselves and how Nimbo
 * discovery finds them.
 *
 * Protocol (UDP port 8585):
 *  - a discovering host publishes the text "Tessal2-Discovery" (its own
 *    length, no terminating NUL) every 100 ms while it listens;
 *  - a server that hears it publishes its 128-byte linkSpec every 100 ms
 *    for about 2 s: word 0 = 4 (Nimbo), word 1 = device serial number,
 *    word 5 = model, word 6 = the server's IPv4 address (network order),
 *    word 7 = the server's TCP port, every other word 0;
 *  - listeners take only 128-byte payloads as link specs, and only valid ones
 *    (type 4, serial number not 0, port 1 to 65535).
 *
 * Two carriers with the same commands and messages (an actor that takes
 * CONFIGURE/PUBLISH/SILENCE/SUBSCRIBE/UNSUBSCRIBE and hands out
 * [sender address text][payload]):
 *  - network mode: the messaging library's own beacon on the interface the
 *    beacon-interface setting names.  That library keeps its interface
 *    setting process-wide and its beacon reads it again whenever a send
 *    fails, so the setting is never changed while one of its beacons made
 *    here runs; a beacon asked for meanwhile on another interface is one of
 *    ours on that interface: datagrams to the interface's broadcast address,
 *    a listener on 0.0.0.0:8585 with address and port reuse, and the
 *    interface's address as the host;
 *  - local mode (127.0.0.1): a beacon of ours on the loopback interface
 *    (the messaging library lists no loopback interface): datagrams to
 *    127.255.255.255, listeners on 0.0.0.0:8585 with address and port
 *    reuse, so every listener on this host hears every beacon; datagrams
 *    from outside 127.0.0.0/8 are never handed out.
 */
#ifndef _aBeacon_H_
#define _aBeacon_H_

#include "aDiscovery.h"

#define aBEACON_PORT 8585u
#define aBEACON_DISCOVERY_TEXT "Tessal2-Discovery"
#define aBEACON_INTERVAL_MS 100u
/* How long a Nimbo discovery listens. */
#define aBEACON_LISTEN_MS 2200u
/* How long a server keeps publishing after a discovery request. */
#define aBEACON_PUBLISH_MS 2000u

aC_BEGIN

/* Listens for server beacons for about 2.2 s and hands each new valid link spec
 * to the callback.  networkInterface: IPv4, network order; 0 or 127.0.0.1
 * is local mode (only servers on this host count).  Returns the number of
 * callback calls that set *success. */
aLIBEXPORT uint8_t aDiscovery_Enumerate_NimboModules(aDiscoveryModuleFoundProc callback, void* ref,
                                                     uint32_t networkInterface);

aC_END

#ifdef __cplusplus
#include <czmq.h>

#include <string>
#include <vector>

/* The listening loop of a discovery (beacon interface already set). */
uint8_t _findLinkSpecs_beacon(bool localMode, aDiscoveryModuleFoundProc callback, void* ref);

/* A new beacon actor, made with the beacon-interface lock held: `loopback`,
 * the loopback carrier; otherwise the messaging library's beacon when the
 * library's interface setting names the interface of the beacon-interface
 * text in force, else (another library beacon of this process holds that
 * setting) a beacon of ours on that interface, with the same commands and
 * messages. */
zactor_t* aBeacon_New(bool loopback);
/* Destroys a beacon made by aBeacon_New; NULL and *NULL are ignored. */
void aBeacon_Destroy(zactor_t** beacon);
/* CONFIGURE with the port; *host gets the address text the beacon uses
 * ("" when it has none).  Returns that address in network order, 0 when
 * it has none. */
uint32_t aBeacon_Configure(zactor_t* beacon, uint16_t port, std::string* host);
/* True for a link spec a listener may report. */
bool aBeacon_SpecIsValid(const linkSpec* spec);
/* A received payload as a listener reads it: true, with *spec filled, for a
 * payload of exactly 128 bytes that holds a valid link spec; *spec is left alone
 * otherwise. */
bool aBeacon_ReadSpec(const void* payload, size_t size, linkSpec* spec);
/* True for a link spec served from this host: from 127.0.0.1, or from `host` (the
 * address the listening beacon uses, network order; 0 when it has none).
 * Local mode reports only these. */
bool aBeacon_SpecIsLocal(const linkSpec* spec, uint32_t host);
/* True for a payload that begins with the discovery text. */
bool aBeacon_IsDiscoveryRequest(const void* payload, size_t size);
/* True when the beacon's sender text is a dotted IPv4 address of this host:
 * in 127.0.0.0/8, or `host` (network order). */
bool aBeacon_SenderIsLocal(const char* sender, uint32_t host);
/* True when our own beacon hands a datagram out to its listener: on the
 * loopback interface (`loopbackOnly`) only one sent from 127.0.0.0/8
 * (`from`, network order); always one beginning with the subscribed filter
 * (none subscribed: nothing is handed out) and not the beacon's own
 * transmission. */
bool aBeacon_OwnBeaconDelivers(const void* payload, size_t size, uint32_t from, bool loopbackOnly,
                               zframe_t* filter, zframe_t* transmit);
/* What a discovery listener makes of the payloads it hears: each valid link spec
 * once per serial number; in local mode only the link specs served from this
 * host (aBeacon_SpecIsLocal with the listening beacon's address). */
class aBeaconListener {
public:
    aBeaconListener(bool localMode, uint32_t host) : m_localMode(localMode), m_host(host) {}
    /* True, with *spec filled, for a payload to report; its serial number
     * then counts as seen. */
    bool take(const void* payload, size_t size, linkSpec* spec);

private:
    bool m_localMode;
    uint32_t m_host;
    std::vector<uint32_t> m_seen;
};
/* The 128-byte payload a server publishes (moduleAddress: the device's, 0
 * while not known). */
linkSpec aBeacon_ServerSpec(uint32_t serialNumber, uint8_t model, uint32_t host, uint16_t port,
                            uint8_t moduleAddress = 0);
#endif

#endif /* _aBeacon_H_ */
