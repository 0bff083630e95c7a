/*
 * The client stream: a byte stream whose far end is a local link server
 * (aServer.h).  A link built on it (aLink_CreateClient) reads the server's
 * frames byte by byte and writes one packet per frame.
 *
 * An actor of the stream owns the socket that talks to the server and
 * forwards frames between it and two internal socket pairs, so the link's
 * input thread (reads) and output thread (writes) never share a socket.  A
 * frame that the next queue cannot take yet is held, never dropped: the
 * hold-up reaches the server (which keeps what its queue to the client
 * cannot take) or the link's writes (which wait, bounded, for room).
 *
 *  - read: the next byte of the current server frame; with no frame, waits
 *    up to 100 ms for one (aErrNotReady when none came).  An empty frame
 *    is dropped;
 *  - write: the bytes are split into their packets ([address][length]
 *    [data]) and each goes as one frame (pooled writes included); bytes
 *    that do not form whole packets give aErrParam, a frame that cannot be
 *    sent aErrIO;
 *  - put back: aErrUnimplemented.
 *
 * A client stream is a connection to one server of one device.  It is made
 * in these steps, all within the caller's bound:
 *  1. the connection: the messaging handshake with the server must succeed
 *     (a refused connection, or nothing that answers, gives no stream);
 *  2. the greeting: a frame of at least aCLIENT_GREETING_SIZE bytes, longer
 *     than any packet frame, so that a server that knows no greeting drops
 *     it as a bad frame and it never reaches a device; it names the streams
 *     the link has on (the session's).  This project's server
 *     answers "up" with its device's serial number and, once it knows it,
 *     module address (or "lost" while its device link is lost: no stream);
 *  3. a server that gives no answer within a short while is taken for one
 *     that speaks the plain protocol: the stream asks the device for its
 *     serial number, which a device always answers, as its first request
 *     (so too when an "up" answer names no serial number, as earlier
 *     servers of this project send it).  It asks at the module address
 *     found a moment ago, or at the one it knows: its session's (the link
 *     spec's, or learned on an earlier connection) or, failing that, one
 *     that another client link of this process learned from the same
 *     server's device.  Only with none known, or where a request went
 *     unanswered (the device may have moved), is the device asked for its
 *     module address first.  A device answers only two such queries that
 *     come close together, and a plain server holds every client behind an
 *     unanswered request: what one stream of the host finds out serves the
 *     others, and one stream of the host at a time asks
 *     (aAddressFinder.h).  This project's server answers the module-address
 *     query itself.  An "up" answer that comes meanwhile is taken all the
 *     same;
 *  4. the device must be the client's own: once a serial number is pinned
 *     in the session, a server of another device gives no stream; a session
 *     without one pins the serial number of the first device it reaches.
 * Connection events that were queued before the server's answer (a refusal
 * of an earlier try, say) never end the connection the answer came on; a
 * drop after the handshake the stream greeted on does.
 *
 * From then on the stream is lost for good (read and write answer
 * aErrConnection) when the connection drops or a greeting server tells it
 * that its device link was lost; with a plain server a loss is seen only
 * through the connection.  The link then makes a new client stream, as it
 * reconnects any stream.
 *
 * A plain server learns that a connection wants stream batches only from a
 * stream enable request, which goes on to its device; a new stream to such a
 * server does not repeat one on its own.
 */
#ifndef _aStream_Client_H_
#define _aStream_Client_H_

#include "aStream.h"

aC_BEGIN

/* address: the server's IPv4 address, network order; port: its TCP port. */
aLIBEXPORT aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRecord** stream);

aC_END

/* Frames between a client stream and its server that are no packets: their
 * second byte is above aPACKET_MAX_DATA, so no packet, nor a batch of them,
 * starts so.  [FF][FF][kind]... */
#define aCLIENT_CONTROL 0xFF
/* client: [FF][FF]['H'][flags], zero-filled to aCLIENT_GREETING_SIZE bytes
 * (a server of this project also takes the 4-byte form of earlier clients);
 * with aCLIENT_HELLO_KEYS, a count byte and that many stream keys follow
 * (4 bytes each, as a stream request carries them), zero-filled to at least
 * aCLIENT_GREETING_SIZE bytes */
#define aCLIENT_HELLO 'H'
#define aCLIENT_HELLO_STREAMING 0x01 /* flag: send this client stream batches */
#define aCLIENT_HELLO_KEYS 0x02      /* flag: the streams it has on follow */
#define aCLIENT_HELLO_KEYS_AT 4
#define aCLIENT_HELLO_MAX_KEYS 255
#define aCLIENT_GREETING_SIZE 32
/* server: its device link is up: [FF][FF]['U'][serial number, 4 bytes, most
 * significant first], then the device's module address once the server knows
 * it (earlier servers sent the first three bytes only) */
#define aCLIENT_UP 'U'
#define aCLIENT_UP_SIZE 7
#define aCLIENT_UP_ADDRESS_SIZE 8
#define aCLIENT_LOST 'L'           /* server: its device link is lost */
/* How long a client waits for the answer to its greeting before it speaks
 * the plain protocol (at most half of its bound). */
#define aCLIENT_GREETING_ANSWER_MS 150u

#if defined(TESSAL_SIM_USB)
aC_BEGIN
/* Test seam: `hook` (NULL: none) is called by every new client stream with
 * the server's port, once it has started to connect and before it looks at
 * the connection or greets; a test stalls there.  Present only in builds made
 * with the simulated USB backend. */
aLIBEXPORT void aStream_SetClientConnectHook(void (*hook)(uint16_t port, void* ref), void* ref);
aC_END
#endif

#ifdef __cplusplus
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

/* Stream requests as a client sends them: a packet {0x5D, 0x81 (on) or 0x82
 * (off), specifier, key}, the key being 4 bytes (module, command, option,
 * index; 0xFF stands for any) in the order they go.  An "off" ends every key
 * it covers: each byte of it 0xFF or equal to the key's. */
#define aCLIENT_STREAM_COMMAND 0x5D
#define aCLIENT_STREAM_ON 0x81
#define aCLIENT_STREAM_OFF 0x82

/* The stream request a packet frame ([address][length][data]) holds: 1 on,
 * -1 off (*key its key), 0 none. */
inline int aClient_StreamRequest(const uint8_t* frame, size_t size, uint32_t* key)
{
    if (size != 9 || frame[1] != 7 || frame[2] != aCLIENT_STREAM_COMMAND ||
        (frame[3] != aCLIENT_STREAM_ON && frame[3] != aCLIENT_STREAM_OFF))
        return 0;
    *key = ((uint32_t)frame[5] << 24) | ((uint32_t)frame[6] << 16) | ((uint32_t)frame[7] << 8) | frame[8];
    return frame[3] == aCLIENT_STREAM_ON ? 1 : -1;
}

/* True when one sample could belong to both keys (in each byte, equal or
 * one of them 0xFF). */
inline bool aClient_StreamKeysOverlap(uint32_t a, uint32_t b)
{
    for (int shift = 0; shift < 32; shift += 8) {
        const uint8_t x = (uint8_t)(a >> shift), y = (uint8_t)(b >> shift);
        if (x != y && x != 0xFF && y != 0xFF)
            return false;
    }
    return true;
}

/* The keys after a stream request (1 on, -1 off) of `key`. */
inline void aClient_ApplyStreamRequest(std::vector<uint32_t>* keys, int request, uint32_t key)
{
    if (request > 0) {
        for (uint32_t k : *keys)
            if (k == key)
                return;
        keys->push_back(key);
        return;
    }
    for (auto it = keys->begin(); it != keys->end();) {
        bool covered = true;
        for (int shift = 0; shift < 32; shift += 8) {
            const uint8_t off = (uint8_t)(key >> shift);
            covered = covered && (off == 0xFF || off == (uint8_t)(*it >> shift));
        }
        it = covered ? keys->erase(it) : it + 1;
    }
}

/* What a client link keeps across its client streams: the streams it has
 * on (a new stream names them in its greeting, and the server sends it
 * stream batches while it has any), the serial number of its device (0
 * until known; then only a server of that device is taken) and the device's
 * module address (0 until known; a plain server's device is asked at it).
 * `confirmed`: a client stream of the session was answered by that device
 * (or its server) at least once. */
struct aClientSession {
    std::mutex streamLock;
    std::vector<uint32_t> streamKeys; /* under streamLock */
    std::atomic<uint32_t> serialNumber{0};
    std::atomic<uint8_t> moduleAddress{0};
    std::atomic<bool> confirmed{false};
};

/* As aStream_CreateClient; the server (and, for a plain server, the device)
 * must answer within boundMS.  session may be null (no device is pinned). */
aErr aStream_CreateClientWithin(uint32_t address, uint16_t port, uint32_t boundMS,
                                const std::shared_ptr<aClientSession>& session,
                                aStreamRecord** stream);

/* The control frame kind of a frame, 0 when it is none. */
inline uint8_t aClient_ControlKind(const uint8_t* data, size_t size)
{
    return size >= 3 && data[0] == aCLIENT_CONTROL && data[1] == aCLIENT_CONTROL ? data[2] : 0;
}

/* The serial number an "up" answer names; 0 when it names none. */
inline uint32_t aClient_UpSerialNumber(const uint8_t* data, size_t size)
{
    if (aClient_ControlKind(data, size) != aCLIENT_UP || size < aCLIENT_UP_SIZE)
        return 0;
    return ((uint32_t)data[3] << 24) | ((uint32_t)data[4] << 16) | ((uint32_t)data[5] << 8) | data[6];
}

/* The module address an "up" answer names; 0 when it names none. */
inline uint8_t aClient_UpModuleAddress(const uint8_t* data, size_t size)
{
    if (aClient_UpSerialNumber(data, size) == 0 || size < aCLIENT_UP_ADDRESS_SIZE)
        return 0;
    return data[7];
}
#endif

#endif /* _aStream_Client_H_ */
