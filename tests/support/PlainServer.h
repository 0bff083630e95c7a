/*
 * A stand-in link server that speaks the plain link-server protocol exactly,
 * as a server other than this project's does.  It knows no greeting and
 * sends no control frames:
 *  - frontend: a ROUTER on 127.0.0.1; a client frame of 2 to 30 bytes is a
 *    packet {address = byte 0, length = byte 1, data from byte 2} for the
 *    device (the length byte is trusted); other frames are dropped;
 *  - a stream enable (data length 7, 0x5D, 0x81) makes the client a stream
 *    client for good, and goes on to the device;
 *  - a force-route packet (address 0xAF, data length 1) is blocked;
 *  - byte-array writes are collected per client (a first chunk of 28 data
 *    bytes ending 0x80, then chunks numbered on) and go to the device one
 *    after another once their last chunk came; an unfinished one ages out
 *    after 2000 more UEI packets of any client;
 *  - requests go to the device one at a time; the packets the device sends
 *    next go back to the client that asked (each awaited 2 s at most; more
 *    while the last is a full byte-array chunk with more to follow); no
 *    reply is awaited for force-route packets and for byte-array chunks with
 *    more to follow;
 *  - stream samples are batched ([address][length][data]...) and sent to
 *    every stream client on the device's next heartbeat, or once the batch
 *    holds more than 4065 bytes.
 * It runs in front of a device link of this process (a simulated USB
 * device, say) and records every packet it hands to that device.
 *
 * Knob (off by default): `greets` makes it answer a greeting frame
 * ([FF][FF]['H']...) as this project's server does, "up" naming
 * `serialNumber` (0: the 3-byte "up" of earlier servers, which names no
 * device), instead of taking it for a packet or a bad frame.
 */
#ifndef FLINTOR_PLAIN_SERVER_H
#define FLINTOR_PLAIN_SERVER_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HeldPort.h"
#include "aPacket.h"

struct _zsock_t;

namespace testsupport {

struct PlainServerOptions {
    bool greets = false;
    uint32_t serialNumber = 0;
};

class PlainServer {
public:
    using Options = PlainServerOptions;
    using Bytes = std::vector<uint8_t>;

    /* deviceLink: a running link id of this process; it stays the caller's. */
    explicit PlainServer(uint32_t deviceLink, Options options = Options());
    ~PlainServer();
    PlainServer(const PlainServer&) = delete;
    PlainServer& operator=(const PlainServer&) = delete;

    /* Serves on the held port, or (null) on a port of its own that it holds
     * for as long as it lives.  (A port that other processes' link servers
     * used may still be tried by their clients: tests tell their own client
     * apart by its identity.) */
    bool start(const HeldPort* held = nullptr);
    /* The frontend closes: every client's connection drops. */
    void stop();
    uint16_t port() const { return m_port; }

    /* Every packet handed to the device, as the frames they came from; with
     * an identity, those of that client only. */
    std::vector<Bytes> handedToDevice() const;
    std::vector<Bytes> handedToDevice(const Bytes& identity) const;
    /* The identity of the client whose frame this was (the first handed to
     * the device); empty when none. */
    Bytes identityThatSent(const Bytes& frame) const;
    void clearRecord();
    /* Client frames dropped as no packet (of one client). */
    uint32_t badFrames() const;
    uint32_t badFrames(const Bytes& identity) const;
    /* Greetings answered (with the knob on). */
    uint32_t greetings() const { return m_greetings.load(); }

private:
    struct Request {
        Bytes identity;
        Bytes frame;
    };
    struct Out {
        Bytes identity;  /* empty: a stream batch for every stream client */
        std::vector<Bytes> frames;
    };
    struct Handed {
        Bytes identity;
        Bytes frame;
    };
    struct Pending {
        Bytes identity;
        std::vector<Bytes> chunks;
        uint8_t lastSequence = 0;
        uint32_t ttl = 2000;
    };

    void broker(struct _zsock_t* frontend);
    void sync();
    void clientFrame(const Bytes& identity, const Bytes& frame);
    bool collectWrite(const Bytes& identity, const Bytes& frame, const aPacket& p);
    void request(const Bytes& identity, const Bytes& frame);
    void handle(const Request& r);
    void send(Out out);
    static uint8_t filter(const aPacket* p, void* ref);

    const uint32_t m_link;
    const Options m_options;
    uint16_t m_port = 0;
    std::thread m_broker, m_sync;
    std::atomic<bool> m_stop{false};

    /* broker thread only */
    std::vector<Bytes> m_streamClients;
    std::vector<Pending> m_pending;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Request> m_requests;  /* to the sync thread */
    std::deque<Out> m_out;           /* to the broker */
    std::vector<Handed> m_record;
    std::vector<Bytes> m_bad;          /* identities of bad frames */
    std::unique_ptr<HeldPort> m_ownPort;
    Bytes m_batch;                   /* the link's input thread */
    std::atomic<uint32_t> m_greetings{0};
};

}  // namespace testsupport

#endif
