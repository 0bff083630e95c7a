/*
 * Helpers for link tests: addresses, packets and bounded waits.
 */
#ifndef LINK_TEST_UTIL_H
#define LINK_TEST_UTIL_H

#include <arpa/inet.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <string.h>

#include "aLink.h"
#include "aLinkSpecifier.h"
#include "aPacket.h"

namespace linktest {

inline uint32_t ipv4(const char* dotted)
{
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

/* The link spec of a device's local link server on 127.0.0.1 at `port`, as
 * the server's beacon gives it. */
inline linkSpec nimboSpec(uint32_t serialNumber, uint16_t port, uint8_t model = 19)
{
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = linkTypeNimbo;
    spec.serialNumber = serialNumber;
    spec.model = model;
    spec.transport = htonl(INADDR_LOOPBACK);
    spec.transport2 = port;
    return spec;
}

/* A link id given back (aLink_Destroy) when the guard goes, however the test
 * ends: a failed assertion leaks no link into later tests. */
class LinkGuard {
public:
    explicit LinkGuard(uint32_t id = 0) : m_id(id) {}
    ~LinkGuard() { release(); }
    LinkGuard(const LinkGuard&) = delete;
    LinkGuard& operator=(const LinkGuard&) = delete;
    LinkGuard& operator=(uint32_t id)
    {
        release();
        m_id = id;
        return *this;
    }
    operator uint32_t() const { return m_id; }
    uint32_t id() const { return m_id; }
    void release()
    {
        if (m_id != 0)
            aLink_Destroy(&m_id);
    }

private:
    uint32_t m_id;
};

/* Polls cond every 5 ms until it holds or ms pass. */
inline bool eventually(const std::function<bool()>& cond, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

/* aLink_PutPacket of a packet; `queued`: aLink_QueuePacket instead (a burst
 * packet, left to the output thread). */
inline aErr put(uint32_t link, uint8_t address, std::vector<uint8_t> data, bool queued = false)
{
    aPacket* p = aPacket_CreateWithData(address, (uint8_t)data.size(), data.data());
    aErr e = queued ? aLink_QueuePacket(link, p) : aLink_PutPacket(link, p);
    aPacket_Destroy(&p);
    return e;
}

struct MatchRef {
    uint8_t address;
    uint8_t command;
};

/* Replies are matched on the sender's module address and the command. */
inline uint8_t matchReply(const aPacket* p, void* ref)
{
    const MatchRef* m = (const MatchRef*)ref;
    return p->address == m->address && p->length > 0 && p->data[0] == m->command;
}

/* Sends a debug echo (0x17) and waits for its reply; true when the reply
 * carries the same bytes. */
inline bool echo(uint32_t link, uint8_t address, std::vector<uint8_t> payload, uint32_t ms = 1000)
{
    std::vector<uint8_t> data{0x17};
    data.insert(data.end(), payload.begin(), payload.end());
    if (put(link, address, data) != aErrNone)
        return false;
    MatchRef m{address, 0x17};
    aPacket* r = aLink_AwaitFirst(link, matchReply, &m, ms);
    if (r == nullptr)
        return false;
    bool ok = r->length == data.size() && std::equal(data.begin(), data.end(), r->data);
    aPacket_Destroy(&r);
    return ok;
}

}  // namespace linktest

#include "DeviceSim.h"
#include <ostream>
namespace devsim {
inline void PrintTo(const Packet& p, std::ostream* os)
{
    char b[8];
    snprintf(b, sizeof b, "[%02X]", p.address);
    *os << b << "[" << p.data.size() << "]";
    for (uint8_t d : p.data) {
        snprintf(b, sizeof b, " %02X", d);
        *os << b;
    }
}
}  // namespace devsim

#endif
