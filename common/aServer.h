/*
 * The local link server: lets several processes share one USB link.
 *
 * The process that owns the device's USB link runs the server beside it;
 * every user (that process included) talks to the device through a client
 * link (aStream_CreateClient) connected to the server's TCP frontend.
 *
 *  - clients send single-packet frames [address][length][data]; a frame
 *    whose size is not length + 2, or whose length exceeds 28, is refused;
 *  - requests go to the device one at a time, each carrying the identity of
 *    the client that sent it; the replies (matched on module address and
 *    command; a multi-packet byte-array reply chunk by chunk, as they come)
 *    go back to that client only;
 *  - the server waits for an answer less long than its client does: 900 ms
 *    from when the request came in (2900 ms for a store slot to open, 3900 ms
 *    for the answer to a byte-array write of more than 1000 bytes), and
 *    900 ms for each further chunk of a byte array from the one before.  A
 *    request whose time ran out while it waited for its turn is never sent.
 *    A reply that comes later is dropped (the device's queue is emptied
 *    before each request), never handed to its client's next request nor
 *    to another client;
 *  - force-route packets from clients never reach the device;
 *  - a byte-array write (UEI chunks with sequence bytes 0x80, 0x81, ...,
 *    modulo 128) is collected per client and sent to the device in one go
 *    after its last chunk;
 *  - stream samples go, batched (up to 4096 bytes), to the clients that
 *    have a stream on (0x5D option 0x81 turns one on, 0x82 off), for as long
 *    as they have any on; an "off" of a stream that another client, or a
 *    Link of this process that opened the device link directly, may still
 *    have on is answered by the server, never sent to the device.  A
 *    batch is flushed on the device's heartbeat, when the next sample would
 *    not fit, and at the latest 50 ms after its first sample;
 *  - every frame goes to its client in order: what the client's queue
 *    cannot take yet waits at the server while the other clients are
 *    served.  A client that takes nothing for 5 s is cut off: it is told
 *    "lost" as soon as it takes that, and is never sent the rest of an
 *    answer it missed part of.  Stream batches for a client that is behind
 *    are dropped (samples, not answers);
 *  - a client that is gone is dropped from every list, and a stream it left
 *    on that no other user of the device link has on is turned off at the
 *    device (a request of the server's own, in turn with the clients'); a
 *    client stream's greeting that names streams turns them on again (its
 *    client's earlier stream may have been found gone first);
 *  - Links of the process that opened the device's USB link directly before
 *    the server came keep it beside the server: they get their stream
 *    samples as its clients get theirs (the server filters the link's
 *    packets in a slot of its own), and while they hold it the server drops
 *    from its incoming queue only late answers, never a packet one of them
 *    may be about to await;
 *  - a client stream starts with a greeting (aStream_Client.h); it is
 *    answered "up" naming the device's serial number and, once the server
 *    knows it, its module address (and the client is sent
 *    stream batches when its greeting asks for them) or, while the device
 *    link is lost, "lost".  When the device link loses its connection every
 *    client that greeted is told "lost" and forgotten (its link makes a new
 *    client stream once it can); a request that cannot go on the lost device
 *    link is answered "lost" too.  A client that never greets is served all
 *    the same (aServerFrames.h has the frame handling);
 *  - the server answers Nimbo discovery requests with its beacon (see
 *    aBeacon.h), whose link spec names the device's module address too
 *    once the server knows it.  In local-only mode it binds 127.0.0.1 only and answers
 *    only this host.  The network mode has no authentication: it is meant
 *    for a trusted network and is never the default.
 */
#ifndef _aServer_H_
#define _aServer_H_

#include "aDefs.h"
#include "aLink.h"

struct aServerRecord;

/* A new server for the USB link `linkID` (device serial number
 * `serialNumber`), not started.  networkInterface: IPv4, network order;
 * 0 means 127.0.0.1.  NULL when the link is unknown or memory runs out. */
aServerRecord* aServer_Create(uint32_t linkID, uint32_t serialNumber, uint32_t networkInterface,
                              uint8_t localOnly);
/* Builds the sockets and tasks and takes over the link's incoming packets
 * (beside the link's direct users, when it has any: see above).  False when
 * any part could not be made (the record then still needs
 * aServer_Destroy). */
bool aServer_Start(aServerRecord* server);
/* Stops and frees the server and gives the link its packets back (the
 * server's packet filter goes; the user packet filter stays). */
bool aServer_Destroy(aServerRecord* server);
/* TCP port of the frontend (0 before a successful start). */
uint16_t aServer_GetPort(const aServerRecord* server);
/* The interface the frontend is bound to (IPv4, network order). */
uint32_t aServer_GetInterface(const aServerRecord* server);
/* Records what the device told about itself; the beacon is published only
 * once the model is known. */
void aServer_SetDeviceInfo(aServerRecord* server, uint8_t moduleAddress, uint8_t model);

/* A new client link to the server at address:port (as aLink_CreateClient
 * with ref 0) that runs only on a server of the device with this serial
 * number (0: of the first device it reaches).  moduleAddress: the device's,
 * when the caller knows it (a link spec from a beacon names it); 0: not
 * known. */
uint32_t aLink_CreateClientFor(uint32_t address, uint16_t port, uint32_t serialNumber,
                               uint8_t moduleAddress);

/* aLink_CreateUSB and aLink_CreateServer that say why they failed: *why
 * (when not NULL) is aErrNone on success, aErrBusy when the device is held
 * elsewhere (another program claimed its USB interface, or a server of this
 * process serves it and a direct link is asked for), else aErrConnection. */
uint32_t aLink_CreateUSBWhy(uint32_t serialNumber, aErr* why);
uint32_t aLink_CreateServerWhy(uint32_t serialNumber, uint16_t* port, uint32_t* networkInterface,
                               uint8_t localOnly, aErr* why);

/* The device link's packet filter of its local link server: a slot of its
 * own beside the user packet filter (aLink_InstallUserPacketFilter), offered
 * every packet as that one is; NULL removes it.  aErrParam for an unknown
 * link. */
aErr aLink_InstallServerPacketFilter(uint32_t id, aLinkPacketFilterProc proc, void* ref);
/* True when a served USB link has users other than its server (Links of
 * this process that opened it directly, before the server came). */
bool aLink_HasDirectUsers(uint32_t usbLinkID);

/* Tears down every client link and served USB link still open (at exit,
 * before the messaging library shuts down). */
void aLink_ReleaseMessagingLinks();

#if defined(TESSAL_SIM_USB)
struct _zsock_t;
aC_BEGIN
/* Test seams, present only in builds made with the simulated USB backend:
 *  - every server of the process answers a greeting `ms` after it came (0:
 *    at once, as always); it goes on serving its other clients meanwhile;
 *  - `bind` (NULL: none) binds the frontend of every server started from
 *    then on, in place of a port the server picks, and returns the port
 *    (-1 on failure): a test restarts a server on the port it holds. */
aLIBEXPORT void aServer_SetGreetingAnswerDelay(uint32_t ms);
aLIBEXPORT void aServer_SetFrontendBindHook(int (*bind)(struct _zsock_t* frontend, void* ref),
                                            void* ref);
aC_END
#endif

#endif /* _aServer_H_ */
