/*
 * What the local link server (aServer.h) does with the frames its clients
 * send, apart from its sockets: the server's broker hands each client
 * message to an aServerClients and gives it an output to send through.
 * Internal to the library; tests and the fuzzer drive it on its own.
 *
 * A client message is [identity][content]:
 *  - a greeting ([FF][FF]['H'][flags]..., aStream_Client.h) is answered
 *    "up" with the device's serial number (and its module address once the
 *    server knows it), or "lost" while the device link is lost; the client
 *    is known from then on (told when the device link is lost) and sent
 *    stream batches when its greeting names streams it has on (or, from an
 *    earlier client that names none, asks for batches); the streams it
 *    names are turned on at the device again (a server request);
 *  - a packet frame [address][length][data] (2 to 30 bytes, the length byte
 *    at most 28 and equal to the size less 2) goes on: a module-address
 *    query ([AD][00]) is answered by the server itself while it knows the
 *    device's address (the device is never asked then); a stream request
 *    (0x5D, option 0x81 on, 0x82 off) turns that stream of the client on or
 *    off, and the client is sent stream batches while it has any stream on.
 *    It goes on to the device, but for an "off" of a stream that another
 *    client, or another user of the device link (a Link of the server's
 *    process that opened it directly), may still have on: the server
 *    answers that one itself, so the other's samples go on; a force-route
 *    packet never does; the chunks
 *    of a byte-array write are collected per client and go on together
 *    after the last one; every other packet goes on as it is;
 *  - anything else is dropped.
 * Only the broker's thread uses an aServerClients.
 */
#ifndef _aServerFrames_H_
#define _aServerFrames_H_

#include "aPacket.h"

#include <stddef.h>
#include <stdint.h>

#include <vector>

typedef struct _zframe_t zframe_t;
typedef struct _zmsg_t zmsg_t;
typedef struct _zlist_t zlist_t;

/* A packet frame as a packet; false (and *out untouched) for a frame that
 * is not exactly one packet. */
bool aServer_PacketFromFrame(const uint8_t* data, size_t size, aPacket* out);
/* True for a packet that carries a UEI (module command, option, index). */
bool aServer_IsUEIPacket(const aPacket* p);
/* What a device at `address` answers to a stream off: the server's answer
 * in its place, where the off must not reach it. */
aPacket aServer_StreamOffAnswer(uint8_t address);

class aServerClients {
public:
    class Output {
    public:
        virtual ~Output() = default;
        /* A request for the device: one packet frame, or the frames of a
         * collected byte-array write in order; takes *packets. */
        virtual void toDevice(zframe_t* identity, zmsg_t** packets) = 0;
        /* One frame to one client (the frame stays the caller's); false
         * when the client is gone. */
        virtual bool toClient(zframe_t* identity, zframe_t* frame) = 0;
        /* A stream batch to one client, as toClient; samples, not an
         * answer: the output may drop it for a client that is behind. */
        virtual bool toStreamClient(zframe_t* identity, zframe_t* batch) { return toClient(identity, batch); }
        /* Whether the device link is lost now (the output may tell every
         * known client first, through tellLost). */
        virtual bool deviceLost() = 0;
        /* The answer to a client's greeting, as toClient (the frame stays
         * the caller's). */
        virtual void answerGreeting(zframe_t* identity, zframe_t* frame) { toClient(identity, frame); }
        /* The device's module address; 0 while the server does not know it. */
        virtual uint8_t moduleAddress() { return 0; }
        /* The streams a client has on now (`any`: it may have any on); none
         * and not `any` once it has none on or is forgotten. */
        virtual void streamsChanged(zframe_t* identity, const std::vector<uint32_t>& keys, bool any)
        {
            (void)identity;
            (void)keys;
            (void)any;
        }
        /* Whether another user of the device link than this client (a
         * Link of the server's process that opened it directly; the
         * server's other clients may be counted too) has a stream on that
         * one sample could belong to with `key`. */
        virtual bool streamHeldByOtherUser(zframe_t* identity, uint32_t key)
        {
            (void)identity;
            (void)key;
            return false;
        }
        /* A request of the server's own for the device (a stream on or off
         * on behalf of its clients); its answer goes to no client. */
        virtual void serverRequest(const aPacket* p) { (void)p; }
    };

    aServerClients(Output* output, uint32_t serialNumber);
    ~aServerClients();
    aServerClients(const aServerClients&) = delete;
    aServerClients& operator=(const aServerClients&) = delete;

    /* False when its lists could not be made. */
    bool ready() const;
    /* One client message; identity and content stay the caller's. */
    void handle(zframe_t* identity, zframe_t* content);
    /* Forgets a client that is gone: its greeting, stream entry and write.
     * A stream it left on that no other user of the device link has on is
     * turned off at the device (a server request). */
    void drop(zframe_t* identity);
    /* The device link was lost: every known client is told and forgotten,
     * stream entries and unfinished writes with them. */
    void tellLost();
    /* A control frame [FF][FF][kind] to one client. */
    void notice(zframe_t* identity, uint8_t kind);
    /* A stream batch to every client that wants them; the gone are dropped. */
    void sendToStreamClients(zframe_t* batch);

    size_t knownCount() const;
    size_t streamClientCount() const;
    size_t pendingWriteCount() const;

private:
    struct PendingWrite;
    /* A client sent stream batches: the streams it has on; `unlisted`: its
     * greeting asked for batches without naming them. */
    struct StreamClient {
        zframe_t* identity;
        std::vector<uint32_t> keys;
        bool unlisted;
    };
    void greet(zframe_t* identity, zframe_t* content);
    bool streamRequest(zframe_t* identity, const aPacket* p);
    bool streamHeldByOther(zframe_t* identity, uint32_t key);
    void requestStream(uint8_t onOff, uint32_t key);
    bool collectWrite(zframe_t* identity, zframe_t* content, const aPacket* p);
    bool answerModuleAddress(zframe_t* identity, const aPacket* p);
    bool answer(zframe_t* identity, const uint8_t* packet, size_t size);
    StreamClient* streamClient(zframe_t* identity);
    StreamClient* addStreamClient(zframe_t* identity);
    void removeStreamClient(zframe_t* identity);
    void publishStreams(zframe_t* identity);
    void prune();

    Output* m_out;
    uint32_t m_serialNumber;
    zlist_t* m_known = nullptr;   /* zframe_t* identities that greeted */
    std::vector<StreamClient> m_streams;
    zlist_t* m_writes = nullptr;  /* PendingWrite* */
};

#endif /* _aServerFrames_H_ */
