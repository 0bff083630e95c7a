/*
 * Links: one open conversation with a device over one byte stream.
 *
 * Callers hold a link id, a key into the process-wide managed link table.
 * The table shares one link between every caller that asks for the same
 * device (serial number for USB and serial links, IPv4 address for TCP/IP
 * links; the two kinds of key never match each other), counts its users and
 * tears the link down when the last one lets go.
 *
 * Each link runs an input thread (reads the stream byte by byte, assembles
 * packets, answers heartbeats, offers packets to the user filter and to a
 * local link server's filter, queues the rest on the incoming FIFO) and an
 * output thread (writes the outgoing FIFO to the stream, optionally pooled
 * into writes of up to 4096 bytes).
 *
 * A lost connection (FIN, RST, a failed write, the USB device gone) is a
 * state: the link shows kLinkStatusIOError at once, counts the loss, drops
 * what was queued for the old connection (counted) and refuses new packets
 * with aErrConnection.  Its input thread then connects again by itself
 * (short attempts, 50 ms apart at first, then at most 400 ms apart, for as
 * long as the link lives), sends force-route 1, resyncs and runs again; no
 * aLink_Reset is needed.  A client link of a local link server (which syncs
 * its own device link) runs again without a sync, and only on a server of
 * its own device; its connection is lost when the server is gone or tells it
 * that its device link was lost.  Other read errors (a cancelled transfer)
 * leave the link running unless they go on for half a second with no byte
 * between.
 */
#ifndef _aLink_H_
#define _aLink_H_

#include "aPacketFifo.h"
#include "aStream.h"

aC_BEGIN

/* Link states as aLink_GetStatus reports them. */
typedef uint32_t linkStatus;
#define kLinkStatusStopped 0u      /* initialised with a stream, not running */
#define kLinkStatusStarting 1u     /* threads being started */
#define kLinkStatusRunning 2u      /* running and in sync */
#define kLinkStatusStopping 3u     /* stop in progress */
#define kLinkStatusSyncing 4u      /* sync requested or in progress */
#define kLinkStatusNoStream 5u     /* no stream; also any unknown link id */
#define kLinkStatusIOError 6u      /* the connection is lost; the link is connecting again */
#define kLinkStatusQueueError 8u   /* an incoming packet could not be queued */

/* User packet filter: non-zero means the filter took the packet (it is then
 * neither answered as a heartbeat nor queued).  Runs on the link's input
 * thread; the packet belongs to the link, so copy what you keep. */
typedef aPacketMatchProc aLinkPacketFilterProc;

/* ---- creation and lifetime (0 means failure) ---- */
aLIBEXPORT uint32_t aLink_CreateUSB(uint32_t serialNumber);
/* address: IPv4 in network order; port in host order. */
aLIBEXPORT uint32_t aLink_CreateTCPIP(uint32_t address, uint16_t port);
/* portName: absolute device path, or a bare name under /dev; names with
 * ".." are refused.  baudRate: 2400 ... 230400. */
aLIBEXPORT uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName,
                                       uint32_t baudRate);
/* A client link to a local link server (address: IPv4, network order).
 * ref: an existing link id to share (one more use of it; 0 when unknown),
 * or 0 for a new client link.  A new client link keeps to the device of the
 * server it first reaches (its serial number, which the server or else the
 * device must tell): after a loss it runs again only on a server of that
 * device, wherever another server took the port meanwhile. */
aLIBEXPORT uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t ref);
/* Opens the device's USB link with a local link server beside it and
 * returns a client link to that server; *port and *networkInterface get
 * the server's port and interface (in: the interface wanted; 0 or
 * 127.0.0.1 with localOnly set means loopback only).  When this process
 * serves the device already, a new client link to that server.  The client
 * link holds one use of the USB link. */
aLIBEXPORT uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port,
                                       uint32_t* networkInterface, uint8_t localOnly);
/* A link over a stream the caller made; the link owns the stream from now on,
 * also when creation fails.  Every call makes a new link. */
aLIBEXPORT uint32_t aLink_Create(aStreamRecord* stream);
/* Releases one use; the last use tears the link down.  Clears *id. */
aLIBEXPORT aErr aLink_Destroy(uint32_t* id);
/* Stops the link, rebuilds its stream (up to 20 tries, 100 ms apart, a TCP
 * connection bounded to 1000 ms) and its FIFOs and starts it again.  The use
 * count is unchanged.  The tries run without the link's lifecycle lock;
 * aErrBusy while another reset of the link runs. */
aLIBEXPORT aErr aLink_Reset(uint32_t id);

/* ---- engine controls ---- */
/* Runs the sync handshake; 0 once in sync, aErrNotReady after about 2 s. */
aLIBEXPORT aErr aLink_Sync(uint32_t id);
/* Queues a force-route packet [0xAF][0x01][route]. */
aLIBEXPORT aErr aLink_ForceRoute(uint32_t id, uint8_t route);

/* ---- packets ----
 * The readers below (Get..., Await..., DrainPackets) never take the answer
 * to a request that another thread of this process has out on the link
 * (sent through the object layer or a local link server's sync task, and
 * still awaited or unanswered while its answer may come): that answer is
 * its sender's, or, late, dropped. */
aLIBEXPORT linkStatus aLink_GetStatus(uint32_t id);
aLIBEXPORT aPacket* aLink_GetPacket(uint32_t id);
aLIBEXPORT aPacket* aLink_AwaitPacket(uint32_t id, uint32_t ms);
aLIBEXPORT aPacket* aLink_GetFirst(uint32_t id, aPacketMatchProc proc, void* ref);
/* Waits up to ms for the first queued packet that proc takes; NULL at once
 * when the link does not run.  Once under way, the wait ends early only
 * when the link stops or loses its connection (no answer can come then),
 * not when it resyncs; a packet queued before that is still handed out. */
aLIBEXPORT aPacket* aLink_AwaitFirst(uint32_t id, aPacketMatchProc proc, void* ref, uint32_t ms);
aLIBEXPORT uint32_t aLink_DrainPackets(uint32_t id, aPacketMatchProc proc, void* ref);
/* Sends a copy, written on the caller's thread once the packets queued ahead
 * of it are written (waiting at most 1000 ms for them: aErrTimeout), within
 * the stream's bounded write.  The result is the write's: aErrNone means the
 * packet went onto a live connection.  Refused at once while the link does
 * not run: aErrConnection while the connection is lost (and until the link
 * runs on a new one), aErrNotReady while it syncs, starts or stops. */
aLIBEXPORT aErr aLink_PutPacket(uint32_t id, const aPacket* packet);
/* As aLink_PutPacket, but always queued: for the packets of a burst (the
 * chunks of a byte array), which the output thread can then pool into few
 * writes while the caller goes on.  Refused as aLink_PutPacket is while
 * the link does not run; a queued packet whose connection is lost before it is
 * written is dropped and counted (aLink_GetDiscardCount), never written on
 * a later connection. */
aLIBEXPORT aErr aLink_QueuePacket(uint32_t id, const aPacket* packet);
aLIBEXPORT aErr aLink_InstallUserPacketFilter(uint32_t id, aLinkPacketFilterProc proc, void* ref);
aLIBEXPORT aErr aLink_EnablePooledPackets(uint32_t id, uint8_t on);
/* Incoming packets dropped because the incoming FIFO was full (never reset
 * while the link lives).  A drop is counted by the time a reader can take
 * the packet whose put made it. */
aLIBEXPORT uint32_t aLink_GetOverrunCount(uint32_t id);
/* Connection counters of a link, never reset while it lives: connections
 * made (1 after creation, one more per recovery or reset), connections lost,
 * and queued packets dropped because their connection was lost.  aErrParam
 * for a NULL count, aErrNotFound for an unknown link. */
aLIBEXPORT aErr aLink_GetStreamConnectionCount(uint32_t id, uint32_t* count);
aLIBEXPORT aErr aLink_GetLossCount(uint32_t id, uint32_t* count);
aLIBEXPORT aErr aLink_GetDiscardCount(uint32_t id, uint32_t* count);
/* The device's module address as the link knows it without asking: from the
 * device's answers to the sync of the current connection, or, for a client
 * link, as its server (or the device through it) told it when the client
 * stream was made.  aErrNotFound when the link knows none (no sync ended on
 * this connection: TCP/IP and serial links, a lost connection), aErrParam
 * for a NULL address or an unknown link. */
aLIBEXPORT aErr aLink_GetKnownModuleAddress(uint32_t id, uint8_t* address);

/* ---- packet debugging (the link's packet log ring) ---- */
#define aLINK_PACKETLOG_SENT 1
#define aLINK_PACKETLOG_RECEIVED 2
#define aLINK_PACKETLOG_TEXT 3
aLIBEXPORT aErr aLink_PacketDebug_SetLogSize(uint32_t id, int32_t size);
aLIBEXPORT aErr aLink_PacketDebug_Enable(uint32_t id);
aLIBEXPORT aErr aLink_PacketDebug_Disable(uint32_t id);
aLIBEXPORT aErr aLink_PacketDebug_Read(uint32_t id, uint32_t* tag, uint32_t* length, uint8_t* data);
aLIBEXPORT aErr aLink_PacketDebug_Write(uint32_t id, uint8_t tag, uint32_t length, const void* data);

#if defined(TESSAL_SIM_USB)
/* Test seam: `hook` (NULL: none) is called by a link's input thread once a
 * lost connection is back and force-route 1 is queued on it, before the link
 * runs on it again (before the sync, or for a client link before it shows
 * running); a test holds the link there.  Present only in builds made with
 * the simulated USB backend. */
aLIBEXPORT void aLink_SetRecoveryHook(void (*hook)(uint32_t id, void* ref), void* ref);
/* Test seam: `hook` (NULL: none) is called by every aLink_AwaitFirst, on the
 * caller's thread, once it has seen whether the link runs and before it
 * looks at the incoming FIFO; a test holds a reader back there. */
aLIBEXPORT void aLink_SetAwaitHook(void (*hook)(uint32_t id, void* ref), void* ref);
#endif

aC_END

#endif /* _aLink_H_ */
