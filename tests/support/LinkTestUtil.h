/*
 * Helpers for link tests: addresses, packets and bounded waits.
 */
#ifndef LINK_TEST_UTIL_H
#define LINK_TEST_UTIL_H

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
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

/* Milliseconds gone since t0. */
inline int msSince(std::chrono::steady_clock::time_point t0)
{
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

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

#if defined(TESSAL_SIM_USB)
/* Holds one link's input thread in its recovery window (the seam
 * aLink_SetRecoveryHook): once its lost connection is back and before it
 * runs on it again, until the test releases it (3 s at most), once per
 * arming.  One process-wide instance, which outlives every link. */
class RecoveryWindow {
public:
    static RecoveryWindow& arm(uint32_t link)
    {
        static RecoveryWindow w;
        {
            std::lock_guard<std::mutex> g(w.m_lock);
            w.m_link = link;
            w.m_held = false;
            w.m_released = false;
        }
        aLink_SetRecoveryHook(&RecoveryWindow::hook, &w);
        return w;
    }
    /* True once the link is held in the window (within ms). */
    bool awaitHeld(int ms)
    {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_held; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_released = true;
        m_cv.notify_all();
    }
    ~RecoveryWindow() { aLink_SetRecoveryHook(nullptr, nullptr); }

private:
    static void hook(uint32_t id, void* ref)
    {
        RecoveryWindow* w = (RecoveryWindow*)ref;
        std::unique_lock<std::mutex> g(w->m_lock);
        if (id != w->m_link || w->m_released)
            return;
        w->m_held = true;
        w->m_cv.notify_all();
        w->m_cv.wait_for(g, std::chrono::milliseconds(3000), [&] { return w->m_released; });
        w->m_released = true;
    }
    std::mutex m_lock;
    std::condition_variable m_cv;
    uint32_t m_link = 0;
    bool m_held = false;
    bool m_released = false;
};

/* Holds one await back (the seam aLink_SetAwaitHook) until the awaited
 * link's full incoming queue has dropped `drops` more packets (`maxMS`, 5 s
 * by default, at most):
 * the first await of `link`, or with `anyOther`, of any link but `link`
 * (the link server's wait on its device link, beside a client's own).
 * `armed` turns false once an await has been held.  One process-wide
 * instance, which outlives every link. */
struct HeldAwait {
    std::atomic<uint32_t> link{0};
    std::atomic<bool> anyOther{false};
    std::atomic<bool> armed{false};
    std::atomic<uint32_t> drops{0};
    std::atomic<int> maxMS{5000};

    static HeldAwait& arm(uint32_t link, uint32_t drops, bool anyOther = false, int maxMS = 5000)
    {
        static HeldAwait h;
        h.drops = drops;
        h.maxMS = maxMS;
        h.link = link;
        h.anyOther = anyOther;
        h.armed = true;
        aLink_SetAwaitHook(&HeldAwait::hook, &h);
        return h;
    }
    static void hook(uint32_t id, void* ref)
    {
        HeldAwait* h = (HeldAwait*)ref;
        if (id == 0 || (id == h->link.load()) == h->anyOther.load() || !h->armed.exchange(false))
            return;
        const uint32_t from = aLink_GetOverrunCount(id);
        eventually([&] { return aLink_GetOverrunCount(id) >= from + h->drops.load(); }, h->maxMS.load());
    }
    ~HeldAwait() { aLink_SetAwaitHook(nullptr, nullptr); }
};

/* A request put while the link is held in its recovery window is refused
 * (the link is not running yet), or else awaited for its whole time and
 * answered with its own reply; once the link runs, the next request gets its
 * own answer.  The window is released 200 ms after the put.  Returns what
 * went wrong, empty when nothing did. */
inline std::string requestInRecoveryWindow(RecoveryWindow& w, uint32_t link, uint8_t address)
{
    if (!w.awaitHeld(5000))
        return "the link was never held in its recovery window";
    std::string wrong;
    const aErr e = put(link, address, {0x17, 0xA1});
    std::thread releaser([&w] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        w.release();
    });
    if (e == aErrNone) {
        MatchRef m{address, 0x17};
        aPacket* r = aLink_AwaitFirst(link, matchReply, &m, 3000);
        if (r == nullptr)
            wrong = "a request accepted in the recovery window was given up";
        else if (r->length != 2 || r->data[1] != 0xA1)
            wrong = "a request accepted in the recovery window got another answer";
        if (r != nullptr)
            aPacket_Destroy(&r);
    } else if (e != aErrConnection) {
        wrong = "a request in the recovery window was refused with " + std::to_string((int)e);
    }
    releaser.join();
    if (!eventually([&] { return aLink_GetStatus(link) == kLinkStatusRunning; }, 5000))
        wrong += "; the link never ran again";
    else if (!echo(link, address, {0xB2}))
        wrong += "; the next request did not get its own answer";
    return wrong;
}
#endif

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
