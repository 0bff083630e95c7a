/*
 * Serves canned HTTP replies on a loopback port for tests of update code. One thread accepts and
 * serves connections one at a time. For each, it reads the request head, records the target and
 * picks a reply by the query's op value. It then applies the reply's delay, close, truncation and
 * stall settings. m_mutex guards the reply table, the recorded targets and the stop flag, and m_cv
 * lets stop cut a delay or stall short.
 */
#include "UpdateServerStub.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

const char* reasonOf(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Any other status gets a generic reason phrase.
    default: return "Status";
    }
}

bool sendAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE; partial sends loop
        // until every byte is out.
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= (size_t)n;
    }
    return true;
}

/* The raw value of `key` in the query of `target` ("" when absent). */
std::string queryValue(const std::string& target, const std::string& key)
{
    size_t q = target.find('?');
    if (q == std::string::npos)
        return "";
    size_t pos = q + 1;
    while (pos < target.size()) {
        size_t amp = target.find('&', pos);
        if (amp == std::string::npos)
            amp = target.size();
        std::string pair = target.substr(pos, amp - pos);
        size_t eq = pair.find('=');
        // Keys match exactly with no decoding, and a pair without '=' matches with value ''; e.g.
        // '/cgi/u?op=qu&x=1' with key 'op' gives 'qu'.
        if (pair.substr(0, eq) == key)
            return eq == std::string::npos ? "" : pair.substr(eq + 1);
        pos = amp + 1;
    }
    return "";
}

}  // namespace

std::string Base64Encode(const std::vector<uint8_t>& bytes)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Each full 3-byte group becomes 4 characters; e.g. 'Man' (4D 61 6E) packs to 0x4D616E and
        // yields 'TWFu'.
        uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One leftover byte gives two characters and '==', and two leftover bytes give three
    // characters and '='; e.g. 'M' gives 'TQ=='.
    if (i + 1 == bytes.size()) {
        uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

UpdateServerStub::UpdateServerStub()
{
    // Default replies for the known ops; tests replace them with setReply or setBody.
    m_replies["hi"].body = "ok\n";
    m_replies["qu"].body = "ok\n1234\n2.11.5\n";
    m_replies["builds"].body = "ok\n1234;2.11.5\n";
    m_replies["bird"].body = "ok\n";
    m_replies["ent_jwt"].body = "ok\naa.bb.cc\n";
    m_replies["fix"].body = "ok\n40F5849A\n1234\n";

    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        throw std::runtime_error("UpdateServerStub: socket failed");
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(m_listen, (sockaddr*)&addr, sizeof addr) != 0 || listen(m_listen, 16) != 0 ||
        getsockname(m_listen, (sockaddr*)&addr, &len) != 0) {
        close(m_listen);
        throw std::runtime_error("UpdateServerStub: bind/listen failed");
    }
    m_port = ntohs(addr.sin_port);
    // The thread starts last, once m_listen and m_port are set.
    m_thread = std::thread(&UpdateServerStub::run, this);
}

UpdateServerStub::~UpdateServerStub() { stop(); }

std::string UpdateServerStub::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + "/cgi/u";
}

void UpdateServerStub::setReply(const std::string& op, const StubReply& reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies[op] = reply;
}

void UpdateServerStub::setBody(const std::string& op, const std::string& body, int status)
{
    StubReply reply;
    reply.status = status;
    reply.body = body;
    setReply(op, reply);
}

std::vector<std::string> UpdateServerStub::targets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_targets;
}

std::vector<std::string> UpdateServerStub::ops() const
{
    std::vector<std::string> out;
    for (const auto& t : targets())
        out.push_back(queryValue(t, "op"));
    return out;
}

void UpdateServerStub::clearTargets()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_targets.clear();
}

void UpdateServerStub::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag is set under the mutex, so waitStop's predicate cannot miss the notify.
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // The listening socket is closed only after the join, so run never polls a closed descriptor;
    // a second stop does nothing.
    if (m_listen >= 0) {
        close(m_listen);
        m_listen = -1;
    }
}

bool UpdateServerStub::waitStop(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // True when stop came within ms, which makes serve abandon the reply.
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
}

void UpdateServerStub::run()
{
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        // The 50 ms poll lets the loop see m_stop soon; since connections are served one at a
        // time, a delayed reply holds off the next client.
        int r = poll(&p, 1, 50);
        if (r <= 0)
            continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serve(fd);
        close(fd);
    }
}

void UpdateServerStub::serve(int fd)
{
    /* Read the request head, bounded in size and time. */
    std::string head;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Reading stops at the blank line that ends the head, at 64 KiB, at stop, or after 5 s; a
    // request body is never looked at.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !m_stop) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return;
        pollfd p{fd, POLLIN, 0};
        // The poll is capped at 50 ms so m_stop is rechecked.
        int r = poll(&p, 1, (int)std::min<long long>(left, 50));
        if (r < 0)
            return;
        if (r == 0)
            continue;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // If the peer closes or fails before the head is complete, no reply is sent.
        if (n <= 0)
            return;
        head.append(buffer, (size_t)n);
    }
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.rfind(' ');
    // The target lies between the first and last spaces; e.g. 'GET /cgi/u?op=hi HTTP/1.1' gives
    // '/cgi/u?op=hi', and a line with one space fails because sp2 equals sp1.
    if (sp1 == std::string::npos || sp2 <= sp1)
        return;
    std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);

    StubReply reply;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The target is recorded even when no reply follows.
        m_targets.push_back(target);
        auto it = m_replies.find(queryValue(target, "op"));
        if (it != m_replies.end()) {
            reply = it->second;
        } else {
            reply.status = 404;
            reply.body = "unknown op\n";
        }
    }
    // A stop during the delay abandons the reply; closeWithoutReply applies only after the delay.
    if (reply.delayMs > 0 && waitStop(reply.delayMs))
        return;
    if (reply.closeWithoutReply)
        return;
    // Content-Length always states the full body size, so with a 10-byte body and partialBytes 4,
    // the header says 10 and only 4 bytes are sent.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) +
                      "\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    size_t bodyBytes = reply.body.size();
    // A negative partialBytes, or one not below the body size, sends the whole body.
    if (reply.partialBytes >= 0 && (size_t)reply.partialBytes < bodyBytes)
        bodyBytes = (size_t)reply.partialBytes;
    out.append(reply.body, 0, bodyBytes);
    if (!sendAll(fd, out.data(), out.size()))
        return;
    if (reply.stallMs > 0)
        waitStop(reply.stallMs);
    // After any stall, shutdown signals end of stream, and run then closes the socket.
    shutdown(fd, SHUT_WR);
}

}  // namespace testsupport
