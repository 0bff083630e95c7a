/*
 * The device's side of TCP/IP discovery: listens for the host's 16-byte
 * request on UDP port 9888 (multicast group 232.2.2.2) and answers each with
 * the device's 16-byte reply, sent to the requesting address on UDP port
 * 9889.
 *
 * Reply layout (what the host reads):
 *   byte 0      2 (reply marker, not read by the host)
 *   byte 1      module address
 *   bytes 2-3   TCP port of the device, little-endian
 *   bytes 4-7   serial number, little-endian
 *   byte 12     model
 *   the rest    0
 *
 * The sockets are made in start(), in the calling thread's network
 * namespace; a test that runs the device in another namespace calls start()
 * while its thread is inside that namespace.  Test knobs: silence, a reply
 * delay, extra copies of each reply, and raw datagrams sent in place of the
 * reply.
 */
#ifndef DEVSIM_DISCOVERY_RESPONDER_H
#define DEVSIM_DISCOVERY_RESPONDER_H

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devsim {

struct DiscoveryIdentity {
    uint32_t serialNumber = 0;
    uint8_t model = 0;
    uint8_t moduleAddress = 2;
    uint16_t tcpPort = 0;
};

struct DiscoveryOptions {
    /* The device's own IPv4 address (dotted): the group is joined on its
     * interface and replies leave from it.  Empty: any interface. */
    std::string address;
    std::string group = "232.2.2.2";
    uint16_t requestPort = 9888;
    uint16_t replyPort = 9889;
};

/* One datagram the responder received. */
struct DiscoveryRequestSeen {
    std::string from;  /* sender's IPv4 address, dotted */
    uint16_t fromPort = 0;
    std::vector<uint8_t> bytes;
};

class DiscoveryResponder {
public:
    static constexpr size_t kPacketSize = 16;
    using Packet = std::array<uint8_t, kPacketSize>;

    explicit DiscoveryResponder(const DiscoveryIdentity& identity,
                                const DiscoveryOptions& options = DiscoveryOptions());
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    /* Opens the sockets, joins the group and starts the serving thread.
     * False (with *error set when given) when a socket step fails. */
    bool start(std::string* error = nullptr);
    /* Stops and joins the serving thread (within about 100 ms) and closes the
     * sockets.  Called by the destructor. */
    void stop();
    bool running() const { return m_thread.joinable(); }

    /* The reply the device sends for `identity`. */
    static Packet formatReply(const DiscoveryIdentity& identity);
    /* True for exactly the 16-byte request (byte 0 = 1, the rest 0). */
    static bool isRequest(const uint8_t* data, size_t length);

    /* Knobs, settable while running. */
    void setSilent(bool silent) { m_silent = silent; }
    void setReplyDelayMs(uint32_t ms) { m_delayMs = ms; }
    /* Each reply is sent 1 + n times. */
    void setExtraCopies(uint32_t n) { m_extraCopies = n; }
    /* Datagrams sent, in order, in place of the reply (one set per request);
     * an empty list restores the normal reply. */
    void setRawReplies(const std::vector<std::vector<uint8_t>>& datagrams);

    /* Every datagram received on the request port, and how many of them were
     * requests that were answered. */
    std::vector<DiscoveryRequestSeen> received() const;
    uint32_t answered() const { return m_answered.load(); }

private:
    void serve();
    void answer(const DiscoveryRequestSeen& request);

    DiscoveryIdentity m_identity;
    DiscoveryOptions m_options;
    int m_listen = -1;
    int m_send = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_silent{false};
    std::atomic<uint32_t> m_delayMs{0};
    std::atomic<uint32_t> m_extraCopies{0};
    std::atomic<uint32_t> m_answered{0};
    mutable std::mutex m_mutex;
    std::vector<std::vector<uint8_t>> m_raw;
    std::vector<DiscoveryRequestSeen> m_received;
};

}  // namespace devsim

#endif
