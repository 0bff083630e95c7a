/*
 * Relays client frames from a ZeroMQ ROUTER socket to a device link in this process and routes the
 * device's packets back. The broker thread polls the socket and turns each two-part message into a
 * client frame. It answers greetings, collects byte-array chunks per client and queues requests.
 * The sync thread takes requests one at a time under m_lock, records them, puts them on the link
 * and gathers the replies into Out entries. The link's packet filter runs on the link's input
 * thread and queues stream batches as Out entries with no identity. The broker drains m_out after
 * every poll, so all socket writes happen on the broker thread.
 */
#include "PlainServer.h"

#include <czmq.h>

#include <string.h>

#include <algorithm>
#include <chrono>

#include "aLink.h"
#include "aUEI.h"

namespace testsupport {

namespace {

// Largest client frame accepted: two header bytes plus at most 28 data bytes, as packetOf reads
// them.
constexpr size_t kMaxFrame = 30;
// How long handle waits for each reply packet; a chain of continuing chunks can wait this long per
// chunk.
constexpr uint32_t kReplyAwaitMS = 2000;
// Once the stream batch holds more bytes than this, it is flushed to stream clients even without a
// heartbeat.
constexpr size_t kBatchFlushAbove = 4065;

/* The packet a frame makes, its length byte trusted (data beyond the frame
 * reads as zeros); false when the length byte is more than a packet holds. */
bool packetOf(const PlainServer::Bytes& frame, aPacket* p)
{
    memset(p, 0, sizeof *p);
    // A frame of fewer than 2 bytes has no length byte, so it makes no packet.
    if (frame.size() < 2 || frame[1] > aPACKET_MAX_DATA)
        return false;
    p->check = aPACKET_CHECK;
    p->address = frame[0];
    p->length = frame[1];
    // count covers the address and length bytes plus the data, e.g. a length byte of 5 gives count
    // 7.
    p->count = (uint8_t)(frame[1] + 2);
    // Copies only the data the frame carries, capped at the packet's data size; a 2-byte frame
    // copies nothing.
    memcpy(p->data, frame.data() + 2, std::min<size_t>(frame.size() - 2, aPACKET_MAX_DATA));
    return true;
}

bool isUEI(const aPacket* p)
{
    // The length check keeps a packet with no data byte from being passed to aUEI_isUEIPayload.
    return p->length >= 1 && aUEI_isUEIPayload(p);
}

/* A full byte-array chunk with more to follow. */
bool continues(const aPacket* p)
{
    // The top bit of the last data byte marks more to follow; only 27- or 28-byte payloads count,
    // so a shorter final chunk ends the chain.
    return isUEI(p) && (p->length == 27 || p->length == 28) && (p->data[p->length - 1] & 0x80) != 0;
}

bool isStreamSample(const aPacket* p)
{
    // A sample needs more than 4 data bytes, the top two bits of the second data byte clear, and
    // bit 6 of the third data byte set.
    return p->length > 4 && isUEI(p) && (p->data[1] & 0xC0) == 0 && (p->data[2] & 0x40) != 0;
}

void sendTo(zsock_t* frontend, const PlainServer::Bytes& identity, const PlainServer::Bytes& frame)
{
    zframe_t* id = zframe_new(identity.data(), identity.size());
    zframe_t* f = zframe_new(frame.data(), frame.size());
    // DONTWAIT keeps the broker from blocking on a slow or departed client; if either send fails,
    // both frames are destroyed here, and a frame already sent has a null pointer, so destroying
    // it does nothing.
    if (zframe_send(&id, frontend, ZFRAME_MORE | ZFRAME_DONTWAIT) != 0 ||
        zframe_send(&f, frontend, ZFRAME_DONTWAIT) != 0) {
        zframe_destroy(&id);
        zframe_destroy(&f);
    }
}

}  // namespace

PlainServer::PlainServer(uint32_t deviceLink, Options options) : m_link(deviceLink), m_options(options)
{
}

PlainServer::~PlainServer()
{
    // Stopping here joins both threads and removes the filter before the object goes, since all
    // three hold this.
    stop();
}

bool PlainServer::start(const HeldPort* held)
{
    // A second start while running is refused, so the running threads are never overwritten.
    if (m_broker.joinable())
        return false;
    zsock_t* frontend = zsock_new(ZMQ_ROUTER);
    if (frontend == nullptr)
        return false;
    // Linger 0 lets zsock_destroy close at once without waiting on queued frames.
    zsock_set_linger(frontend, 0);
    if (held == nullptr) {
        // The own port is made once and kept across stop and start, so a restarted server serves
        // on the same port.
        if (!m_ownPort)
            m_ownPort.reset(new HeldPort);
        held = m_ownPort.get();
    }
    int port = held->bind(frontend) ? held->port() : -1;
    // If the filter cannot be installed, the socket is destroyed and no thread starts.
    if (port <= 0 || aLink_InstallUserPacketFilter(m_link, filter, this) != aErrNone) {
        zsock_destroy(&frontend);
        return false;
    }
    m_port = (uint16_t)port;
    m_stop = false;
    m_sync = std::thread([this] { sync(); });
    // From here the broker thread owns the socket and destroys it when it ends.
    m_broker = std::thread([this, frontend] { broker(frontend); });
    return true;
}

void PlainServer::stop()
{
    if (!m_broker.joinable())
        return;
    // m_stop is set before the notify so that sync's wait predicate sees it; both threads then
    // leave their loops within one poll or wait period.
    m_stop = true;
    m_wake.notify_all();
    m_broker.join();
    m_sync.join();
    // The filter is removed only after both threads have ended.
    aLink_InstallUserPacketFilter(m_link, nullptr, nullptr);
    /* a server that starts again knows nothing of its earlier clients */
    std::lock_guard<std::mutex> g(m_lock);
    // m_record and m_bad survive a stop so a test can inspect them afterwards; only clearRecord
    // empties them.
    m_requests.clear();
    m_out.clear();
    m_batch.clear();
    m_streamClients.clear();
    m_pending.clear();
}

std::vector<PlainServer::Bytes> PlainServer::handedToDevice() const
{
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<Bytes> out;
    for (const Handed& h : m_record)
        out.push_back(h.frame);
    return out;
}

std::vector<PlainServer::Bytes> PlainServer::handedToDevice(const Bytes& identity) const
{
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<Bytes> out;
    for (const Handed& h : m_record)
        if (h.identity == identity)
            out.push_back(h.frame);
    return out;
}

PlainServer::Bytes PlainServer::identityThatSent(const Bytes& frame) const
{
    std::lock_guard<std::mutex> g(m_lock);
    // Returns the first match in handing order, so a frame that two clients sent names the one
    // handed earlier.
    for (const Handed& h : m_record)
        if (h.frame == frame)
            return h.identity;
    return Bytes();
}

uint32_t PlainServer::badFrames() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return (uint32_t)m_bad.size();
}

uint32_t PlainServer::badFrames(const Bytes& identity) const
{
    std::lock_guard<std::mutex> g(m_lock);
    // m_bad holds one identity per dropped frame, so counting an identity gives that client's
    // drops.
    return (uint32_t)std::count(m_bad.begin(), m_bad.end(), identity);
}

void PlainServer::clearRecord()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_record.clear();
    m_bad.clear();
}

void PlainServer::broker(zsock_t* frontend)
{
    zpoller_t* poller = zpoller_new(frontend, NULL);
    while (poller != nullptr && !m_stop.load()) {
        // The 5 ms wait bounds how late queued replies and stream batches go out when no client
        // frame arrives.
        if (zpoller_wait(poller, 5) == frontend) {
            zmsg_t* m = zmsg_recv(frontend);
            // Only two-part messages (identity, content) are handled; other messages are dropped
            // without being counted as bad.
            if (m != nullptr && zmsg_size(m) == 2) {
                zframe_t* id = zmsg_first(m);
                zframe_t* content = zmsg_next(m);
                clientFrame(Bytes(zframe_data(id), zframe_data(id) + zframe_size(id)),
                            Bytes(zframe_data(content), zframe_data(content) + zframe_size(content)));
            }
            zmsg_destroy(&m);
        }
        std::deque<Out> out;
        {
            std::lock_guard<std::mutex> g(m_lock);
            // Swapping takes all queued output at once, so the sends below run without m_lock held
            // and do not stall the filter or the sync thread.
            out.swap(m_out);
        }
        for (const Out& o : out) {
            for (const Bytes& f : o.frames) {
                // An empty identity marks a stream batch, so each of its frames goes to every
                // stream client.
                if (!o.identity.empty())
                    sendTo(frontend, o.identity, f);
                else
                    for (const Bytes& id : m_streamClients)
                        sendTo(frontend, id, f);
            }
        }
    }
    zpoller_destroy(&poller);
    zsock_destroy(&frontend);
}

void PlainServer::send(Out out)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_out.push_back(std::move(out));
}

void PlainServer::clientFrame(const Bytes& identity, const Bytes& frame)
{
    // The greeting is checked before the size limits, so a greeting longer than 30 bytes is still
    // answered.
    if (m_options.greets && frame.size() >= 3 && frame[0] == 0xFF && frame[1] == 0xFF &&
        frame[2] == 'H') {
        const uint32_t n = m_options.serialNumber;
        m_greetings++;
        Bytes up{0xFF, 0xFF, 'U'};
        // The serial is appended big-endian, e.g. 0x01020304 gives FF FF 'U' 01 02 03 04.
        if (n != 0)
            up.insert(up.end(), {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n});
        send(Out{identity, {up}});
        return;
    }
    // Frames outside 2 to 30 bytes are counted as bad and never reach the device.
    if (frame.size() < 2 || frame.size() > kMaxFrame) {
        std::lock_guard<std::mutex> g(m_lock);
        m_bad.push_back(identity);
        return;
    }
    aPacket p;
    const bool fits = packetOf(frame, &p);
    // A client is added only once however often it sends the enable; the frame still goes on
    // toward the device below.
    if (fits && p.length == 7 && p.data[0] == 0x5D && p.data[1] == 0x81 &&
        std::find(m_streamClients.begin(), m_streamClients.end(), identity) == m_streamClients.end())
        m_streamClients.push_back(identity);
    // A frame whose length byte exceeds the packet's data size skips write collection, but it can
    // still reach request and then be dropped in handle.
    if (fits && collectWrite(identity, frame, p))
        return;
    if (frame[0] == aPACKET_ADDR_FORCEROUTE && frame[1] == 1)
        return;  /* blocked */
    request(identity, frame);
}

bool PlainServer::collectWrite(const Bytes& identity, const Bytes& frame, const aPacket& p)
{
    if (!isUEI(&p))
        return false;
    Pending* mine = nullptr;
    // Every UEI packet from any client ages every pending write, the sender's own included; with
    // ttl 2000, an entry survives 2000 later UEI packets and is erased by the next one.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->ttl == 0) {
            it = m_pending.erase(it);
            continue;
        }
        it->ttl--;
        ++it;
    }
    // A client has at most one entry, because a new entry is made only when none matches.
    for (Pending& pw : m_pending)
        if (pw.identity == identity)
            mine = &pw;
    const uint8_t last = p.data[p.length - 1];
    if (mine == nullptr) {
        // A write starts only with a full 28-byte payload whose last byte is exactly 0x80
        // (sequence 0, more to follow); anything else goes on as an ordinary request.
        if (p.length != 28 || last != 0x80)
            return false;
        Pending n;
        n.identity = identity;
        n.chunks.push_back(frame);
        m_pending.push_back(std::move(n));
        return true;
    }
    const uint8_t sequence = last & 0x7F;
    // Sequence numbers wrap at 128, so after 127 the next chunk expected is 0; after the first
    // chunk lastSequence is still 0, so 1 is expected.
    if (sequence != ((mine->lastSequence + 1) & 0x7F))
        return true;  /* dropped; the entry ages out */
    mine->chunks.push_back(frame);
    // A full chunk with the top bit set keeps the write open; lastSequence advances only here.
    if ((last & 0x80) != 0 && (p.length == 27 || p.length == 28)) {
        mine->lastSequence = sequence;
        return true;
    }
    // The final chunk ends the write: all chunks, the first included, are queued in order for the
    // sync thread, then the entry is erased by its index.
    for (const Bytes& chunk : mine->chunks)
        request(identity, chunk);
    m_pending.erase(m_pending.begin() + (mine - m_pending.data()));
    return true;
}

void PlainServer::request(const Bytes& identity, const Bytes& frame)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_requests.push_back(Request{identity, frame});
    }
    // The notify comes after the lock is released, so the sync thread does not wake into a held
    // mutex.
    m_wake.notify_all();
}

void PlainServer::sync()
{
    while (!m_stop.load()) {
        Request r;
        {
            std::unique_lock<std::mutex> g(m_lock);
            // The 20 ms timeout makes the loop recheck m_stop even when no notify arrives.
            m_wake.wait_for(g, std::chrono::milliseconds(20),
                            [this] { return m_stop.load() || !m_requests.empty(); });
            if (m_stop.load() || m_requests.empty())
                continue;
            r = std::move(m_requests.front());
            m_requests.pop_front();
            // The frame is recorded before the link call, so the record also holds frames that the
            // link then rejects.
            m_record.push_back(Handed{r.identity, r.frame});
        }
        // handle runs outside the lock because it can block for up to 2 s per reply.
        handle(r);
    }
}

void PlainServer::handle(const Request& r)
{
    aPacket p;
    // A frame whose length byte is too large, or a packet the link refuses, gets no reply at all.
    if (!packetOf(r.frame, &p) || aLink_PutPacket(m_link, &p) != aErrNone)
        return;  /* dropped: the client times out */
    if (p.address == aPACKET_ADDR_FORCEROUTE || continues(&p))
        return;
    Out out{r.identity, {}};
    for (;;) {
        aPacket* reply = aLink_AwaitPacket(m_link, kReplyAwaitMS);
        if (reply == nullptr)
            break;
        // Each reply is forwarded as address, length and data, so a 3-byte payload gives a 5-byte
        // frame.
        out.frames.push_back(Bytes(&reply->address, &reply->address + reply->length + 2));
        bool more = continues(reply);
        aPacket_Destroy(&reply);
        // Replies keep chaining while each one is a continuing chunk; m_stop cuts a chain short.
        if (!more || m_stop.load())
            break;
    }
    // If the first wait times out, nothing is sent and the client relies on its own timeout.
    if (!out.frames.empty())
        send(std::move(out));
}

uint8_t PlainServer::filter(const aPacket* p, void* ref)
{
    PlainServer* s = (PlainServer*)ref;
    // This runs on the link's input thread, so it takes m_lock, which guards m_batch and m_out.
    std::lock_guard<std::mutex> g(s->m_lock);
    uint8_t taken = 0;
    if (isStreamSample(p)) {
        s->m_batch.insert(s->m_batch.end(), &p->address, &p->address + p->length + 2);
        taken = 1;
    }
    // A heartbeat has a 2-byte payload and a sample needs more than 4, so a heartbeat flushes the
    // batch but is never added to it.
    bool heartbeat = p->length == 2 && p->data[0] == 0;
    // The size check follows the append, so a batch goes out holding 4066 bytes or more; the
    // broker sends it on its next pass.
    if ((heartbeat || s->m_batch.size() > kBatchFlushAbove) && !s->m_batch.empty()) {
        s->m_out.push_back(Out{Bytes(), {s->m_batch}});
        s->m_batch.clear();
    }
    return taken;
}

}  // namespace testsupport
