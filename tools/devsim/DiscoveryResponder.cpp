/*
 * Answers discovery requests on a background thread. start() parses the group and device
 * addresses, opens a listening socket on the request port that joins the multicast group, and
 * opens a reply socket bound to the device address, then launches serve(). serve() polls for
 * datagrams, records each one in m_received under m_mutex, and passes exact requests to answer().
 * answer() waits out the configured delay, then sends either the formatted identity reply,
 * repeated 1 + extra-copies times, or the raw datagrams. stop() sets the atomic flag the thread
 * checks, joins the thread and then closes both sockets.
 */
#include "DiscoveryResponder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace devsim {

namespace {

// Returns false so callers can write return fail(...). The message is built from errno, so callers
// set errno themselves when the failure did not come from a system call.
bool fail(std::string* error, const std::string& what)
{
    if (error != nullptr)
        *error = what + ": " + strerror(errno);
    return false;
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(const DiscoveryIdentity& identity,
                                       const DiscoveryOptions& options)
    : m_identity(identity), m_options(options)
{
}

DiscoveryResponder::~DiscoveryResponder()
{
    stop();
}

// Bytes 8-11 and 13-15 stay zero from the value-initialised array. Both multi-byte fields are
// little-endian: tcpPort 0x1234 gives bytes 2-3 = 0x34, 0x12, and serial 0x0A0B0C0D gives bytes
// 4-7 = 0x0D, 0x0C, 0x0B, 0x0A.
DiscoveryResponder::Packet DiscoveryResponder::formatReply(const DiscoveryIdentity& identity)
{
    Packet reply{};
    reply[0] = 2;
    reply[1] = identity.moduleAddress;
    reply[2] = (uint8_t)(identity.tcpPort & 0xFF);
    reply[3] = (uint8_t)(identity.tcpPort >> 8);
    for (int i = 0; i < 4; ++i)
        reply[4 + i] = (uint8_t)(identity.serialNumber >> (8 * i));
    reply[12] = identity.model;
    return reply;
}

bool DiscoveryResponder::isRequest(const uint8_t* data, size_t length)
{
    // The length must be exactly kPacketSize, so a longer datagram that begins with a valid
    // request is rejected too.
    if (data == nullptr || length != kPacketSize || data[0] != 1)
        return false;
    for (size_t i = 1; i < kPacketSize; ++i)
        if (data[i] != 0)
            return false;
    return true;
}

void DiscoveryResponder::setRawReplies(const std::vector<std::vector<uint8_t>>& datagrams)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_raw = datagrams;
}

std::vector<DiscoveryRequestSeen> DiscoveryResponder::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

bool DiscoveryResponder::start(std::string* error)
{
    // A second start() while the thread runs reports success without reopening any sockets.
    if (m_thread.joinable())
        return true;
    struct in_addr group;
    struct in_addr own;
    // With no address option, the group is joined on INADDR_ANY, leaving the interface to the
    // system, and replies leave from any local address.
    own.s_addr = htonl(INADDR_ANY);
    if (inet_pton(AF_INET, m_options.group.c_str(), &group) != 1) {
        errno = EINVAL;
        return fail(error, "group address");
    }
    if (!m_options.address.empty() && inet_pton(AF_INET, m_options.address.c_str(), &own) != 1) {
        errno = EINVAL;
        return fail(error, "device address");
    }

    m_listen = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m_listen < 0)
        return fail(error, "socket");
    /* Several simulated devices may listen on one host. */
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_port = htons(m_options.requestPort);
    // Bound to INADDR_ANY rather than the device address, so datagrams addressed to the group
    // reach this socket.
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    struct ip_mreq membership;
    membership.imr_multiaddr = group;
    membership.imr_interface = own;
    if (bind(m_listen, (struct sockaddr*)&local, sizeof(local)) != 0
        || setsockopt(m_listen, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership))
               != 0) {
        bool r = fail(error, "request socket");
        // fail() runs before stop() because close() could overwrite errno. The thread has not
        // started yet, so stop() only closes whichever sockets are open and resets them to -1.
        stop();
        return r;
    }

    /* Replies leave from the device's own address. */
    m_send = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    struct sockaddr_in source;
    memset(&source, 0, sizeof(source));
    source.sin_family = AF_INET;
    source.sin_addr = own;
    // The port is left at zero, so the system picks the source port; only the source address is
    // fixed.
    if (m_send < 0 || bind(m_send, (struct sockaddr*)&source, sizeof(source)) != 0) {
        bool r = fail(error, "reply socket");
        stop();
        return r;
    }

    // This flag is reset before the thread starts, because an earlier stop() left it true and
    // serve() would otherwise exit at once.
    m_stop = false;
    m_thread = std::thread(&DiscoveryResponder::serve, this);
    return true;
}

void DiscoveryResponder::stop()
{
    // The flag is set before joining, so serve() and any delay loop in answer() leave within one
    // poll or one sleep step.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        close(m_listen);
    if (m_send >= 0)
        close(m_send);
    m_listen = -1;
    m_send = -1;
}

void DiscoveryResponder::serve()
{
    while (!m_stop) {
        struct pollfd pfd;
        pfd.fd = m_listen;
        pfd.events = POLLIN;
        pfd.revents = 0;
        /* Short waits so stop() is seen quickly. */
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        uint8_t data[2048];
        struct sockaddr_in from;
        socklen_t fromLength = sizeof(from);
        // MSG_DONTWAIT stops the read from blocking if the datagram is gone after poll. A failed
        // read just restarts the loop, where m_stop is checked again. Datagrams longer than 2048
        // bytes are recorded truncated.
        ssize_t n = recvfrom(m_listen, data, sizeof(data), MSG_DONTWAIT, (struct sockaddr*)&from,
                             &fromLength);
        if (n < 0)
            continue;
        DiscoveryRequestSeen seen;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        seen.from = text;
        seen.fromPort = ntohs(from.sin_port);
        // Every datagram is recorded, including non-requests and those that arrive while silent,
        // so tests can see everything the host sent.
        seen.bytes.assign(data, data + n);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back(seen);
        }
        // m_silent is read for each datagram, so toggling it while running takes effect from the
        // next one.
        if (isRequest(data, (size_t)n) && !m_silent)
            answer(seen);
    }
}

void DiscoveryResponder::answer(const DiscoveryRequestSeen& request)
{
    // The delay is read once per request and slept in 10 ms steps, so a delay of 25 is slept as
    // 30.
    uint32_t delay = m_delayMs.load();
    /* Bounded by stop(): the delay is slept in steps. */
    for (uint32_t slept = 0; slept < delay && !m_stop; slept += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (m_stop)
        return;

    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(m_options.replyPort);
    // The reply goes to the sender's address on replyPort, not back to the sender's source port.
    inet_pton(AF_INET, request.from.c_str(), &to.sin_addr);

    std::vector<std::vector<uint8_t>> datagrams;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The list is copied under the lock so setRawReplies() can run while this thread is
        // sending.
        datagrams = m_raw;
    }
    if (datagrams.empty()) {
        Packet reply = formatReply(m_identity);
        // With setExtraCopies(2), three identical 16-byte datagrams are sent back to back.
        datagrams.assign(1 + m_extraCopies.load(), std::vector<uint8_t>(reply.begin(), reply.end()));
    }
    for (const auto& d : datagrams)
        sendto(m_send, d.data(), d.size(), MSG_NOSIGNAL, (struct sockaddr*)&to, sizeof(to));
    // Counted once per answered request, however many datagrams went out.
    ++m_answered;
}

}  // namespace devsim
