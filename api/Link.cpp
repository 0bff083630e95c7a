/*
 * Link: connection, packet and UEI transport, streaming and the packet log.
 */
#include "Link.h"

#include <string.h>

#include <algorithm>
#include <chrono>

#include "LinkImpl.h"
#include "aDebug.h"
#include "aFile.h"
#include "aLinkReplies.h"
#include "aLinkStreams.h"
#include "aServer.h"
#include "aTime.h"
#include "aUEI.h"

namespace Quenlor {
namespace Tessal {

namespace {

constexpr uint32_t kReplyMS = 1000;
constexpr uint32_t kLargeReplyMS = 4000;
constexpr uint32_t kLargePayload = 1000;
constexpr uint32_t kRunPolls = 200;  /* x 10 ms */
/* How long a Link looks for the local link server of a USB device that
 * another program holds (that program may still be starting its server). */
constexpr uint32_t kHeldDeviceWaitMS = 10000;
constexpr size_t kMaxName = 1024;
constexpr uint8_t kStreamCommand = 0x5D;
constexpr uint32_t kLogIdleMS = 5;

/* Whole link creations run one at a time, but for client links: each of
 * them is a link of its own, and their connects run side by side. */
std::mutex& creationLock()
{
    static std::mutex m;
    return m;
}

bool validAddress(uint8_t a)
{
    return a != 0 && (a & 1) == 0;
}

/* ---- stream packet dispatch ----
 * A link has one user packet filter, but several Link records can share one
 * link (modules behind a router).  Every record registers here under its
 * link id for as long as it holds the link; the link's filter hands each
 * stream packet to all of them and takes it, so that no stream sample,
 * wanted or not, ever reaches the incoming queue where it would cost a
 * request its reply (samples of a stream turned off keep coming a while,
 * and a device streams what any user of it turned on).  Lock order:
 * registry, then a record's streamLock.  Filter installs and removals are
 * serialised by installLock, which the input thread never takes, so
 * installing never waits for a running filter while holding the
 * registry. */
std::mutex& installLock()
{
    static std::mutex m;
    return m;
}
std::mutex& registryLock()
{
    static std::mutex m;
    return m;
}
std::map<uint32_t, std::vector<LinkImpl*>>& registry()
{
    static std::map<uint32_t, std::vector<LinkImpl*>> r;
    return r;
}

uint8_t sDispatchFilter(const aPacket* packet, void* ref)
{
    Link::STREAM_PACKET kind;
    if (!Link::getStreamPacketType(packet, &kind))
        return 0;
    uint32_t handle = (uint32_t)(uintptr_t)ref;
    std::lock_guard<std::mutex> g(registryLock());
    auto it = registry().find(handle);
    if (it != registry().end())
        for (LinkImpl* impl : it->second)
            Link::linkStreamFilter(packet, impl);
    return 1;
}

/* Registers or unregisters a record for the stream packets of a link. */
aErr setDispatch(LinkImpl* impl, uint32_t handle, bool on)
{
    std::lock_guard<std::mutex> install(installLock());
    bool install_ = false, remove_ = false;
    uint32_t removeFrom = 0;
    {
        std::lock_guard<std::mutex> g(registryLock());
        if (impl->filterHandle != 0 && (!on || impl->filterHandle != handle)) {
            auto it = registry().find(impl->filterHandle);
            if (it != registry().end()) {
                auto& v = it->second;
                v.erase(std::remove(v.begin(), v.end(), impl), v.end());
                if (v.empty()) {
                    registry().erase(it);
                    remove_ = true;
                    removeFrom = impl->filterHandle;
                }
            }
            impl->filterHandle = 0;
        }
        if (on && impl->filterHandle == 0) {
            auto& v = registry()[handle];
            install_ = v.empty();
            v.push_back(impl);
            impl->filterHandle = handle;
        }
    }
    if (remove_)
        aLink_InstallUserPacketFilter(removeFrom, nullptr, nullptr);
    if (install_) {
        aErr e = aLink_InstallUserPacketFilter(handle, sDispatchFilter, (void*)(uintptr_t)handle);
        if (e != aErrNone) {
            std::lock_guard<std::mutex> g(registryLock());
            registry().erase(handle);
            impl->filterHandle = 0;
            return e;
        }
    }
    return aErrNone;
}

/* Tells the link which streams the record has on (module, command, option,
 * index of each subscription; 0xFF any), so that no other user of the link
 * (another Link of it, a client of a local link server on it) turns one of
 * them off at the device. */
void publishStreams(LinkImpl* impl)
{
    const uint32_t h = impl->handle.load();
    if (h == 0)
        return;
    std::vector<uint32_t> keys;
    bool any = false;
    {
        std::lock_guard<std::mutex> g(impl->streamLock);
        for (const auto& kv : impl->streamCallbacks) {
            if (Link::getStreamKeyElement(kv.first, Link::STREAM_KEY_SUBINDEX) != Link::STREAM_WILDCARD)
                continue; /* a sample's cached value: a subscription covers it */
            try {
                keys.push_back((uint32_t)kv.first);
            } catch (...) {
                any = true;
            }
        }
    }
    aLinkStreams_Set(h, impl, std::string(), keys, any);
}

/* ---- filters ---- */

struct PrefixRef {
    uint8_t address;
    uint8_t length;
    const uint8_t* bytes;
};

/* Leading data bytes equal, from the expected module, never a stream sample. */
uint8_t sPrefixFilter(const aPacket* p, void* ref)
{
    const PrefixRef* r = (const PrefixRef*)ref;
    if (p->address != r->address || Link::isStreamPacket(p))
        return 0;
    if (r->length == 0)
        return 1;
    return p->length >= r->length && memcmp(p->data, r->bytes, r->length) == 0;
}

uint8_t sEmptyPacketFilter(const aPacket* p, void*)
{
    return p->length == 0;
}

/* One request on the link: its packets go out (`send`) once it is its turn
 * there, when no answer that another request out on the link awaits, or
 * may still get, could be taken for its own (whoever sent that one: another
 * Link or Module of the link, another thread, a link server of this
 * process).  `first` is its first packet, which tells what answers it;
 * its sender waits ownerMS for the answer.  Only a request that went out
 * is remembered. */
template <typename Send>
aErr sRequest(uint32_t h, const aPacket& first, uint32_t ownerMS, Send send)
{
    uint64_t turn = 0;
    aErr e = aLinkReplies_Hold(h, &first, true, &turn);
    if (e != aErrNone)
        return e;
    e = send();
    if (e == aErrNone)
        aLinkReplies_Sent(h, turn, ownerMS, 0, 0);
    else
        aLinkReplies_Forget(h, turn);
    return e;
}

/* The head of a UEI request {command, option, specifier}, which tells what
 * answers it. */
aPacket sUEIHead(const uei& u)
{
    aPacket p;
    memset(&p, 0, sizeof p);
    p.check = aPACKET_CHECK;
    p.address = u.module;
    p.length = 3;
    p.count = 5;
    p.data[0] = u.command;
    p.data[1] = u.option;
    p.data[2] = u.specifier;
    return p;
}

bool firstModelMatch(const linkSpec* found, bool* success, void* ref)
{
    linkSpec* want = (linkSpec*)ref;
    if (want->model != 0 && found->model != want->model)
        return true;
    *want = *found;
    *success = true;
    return false;
}

/* ---- the packet-log writer (logger thread) ---- */
void sLogWriter(aFileRecord* file, void* ref)
{
    LogTarget* target = (LogTarget*)ref;
    uint32_t handle = target->handle.load();
    uint32_t tag = 0, length = 255;
    uint8_t data[256];
    aErr e = aLink_PacketDebug_Read(handle, &tag, &length, data);
    if (e != aErrNone) {
        /* Empty ring, no link (yet) or no log: wait a little, never spin. */
        target->emptySeen++;
        aTime_MSSleep(kLogIdleMS);
        return;
    }
    char line[16 + 256 * 5 + 4];
    int n = snprintf(line, sizeof line, "%d %s ", (int)length, tag == aLINK_PACKETLOG_SENT ? ">" : "<");
    for (uint32_t i = 0; i < length; i++) {
        if (tag == aLINK_PACKETLOG_TEXT)
            line[n++] = (char)data[i];
        else
            n += snprintf(line + n, sizeof line - (size_t)n, "0x%X ", data[i]);
    }
    line[n++] = '\r';
    line[n++] = '\n';
    aFile_Write(file, line, (uint32_t)n, nullptr);
}

}  // namespace

/* ======================= StreamWorker ======================= */

StreamWorker::~StreamWorker()
{
    asyncPacket item;
    while (ring.pop(item))
        aPacket_Destroy(&item.packet);
}

void StreamWorker::notify()
{
    {
        std::lock_guard<std::mutex> g(wakeLock);
    }
    wake.notify_one();
}

void StreamWorker::run()
{
    while (!stop.load()) {
        asyncPacket item;
        while (ring.pop(item)) {
            if (item.callback) {
                try {
                    item.callback(item.packet, item.ref);
                } catch (...) {
                    /* a throwing callback must not end the worker */
                }
            }
            aPacket_Destroy(&item.packet);
            item = asyncPacket();
        }
        std::unique_lock<std::mutex> g(wakeLock);
        wake.wait_for(g, std::chrono::milliseconds(100), [this] { return stop.load() || !ring.empty(); });
    }
    if (deleteSelf.load())
        delete this;
}

/* ======================= LinkImpl ======================= */

LinkImpl::~LinkImpl()
{
    /* The logger and the stream worker go before the link they read. */
    flushPacketLog();
    if (logger != nullptr) {
        if (aLogger_Destroy(&logger) != aErrNone) {
            /* Its thread could not be stopped: leave it what it uses. */
            logger = nullptr;
            logTarget = nullptr;
        }
    }
    delete logTarget;
    logTarget = nullptr;
    setStreamingActive(false);
    setDispatch(this, 0, false);
    reapRetiredWorkers();
    {
        std::lock_guard<std::mutex> g(retiredLock);
        for (StreamWorker* w : retiredWorkers) {
            /* Stopped from its own thread, which is this one: let it free itself. */
            w->thread.detach();
            w->deleteSelf = true;
        }
        retiredWorkers.clear();
    }
    uint32_t h = handle.exchange(0);
    if (h != 0)
        aLink_Destroy(&h);
    aLinkSpec_Destroy(&spec);
}

bool LinkImpl::running() const
{
    uint32_t h = handle.load();
    return h != 0 && aLink_GetStatus(h) == kLinkStatusRunning;
}

aErr LinkImpl::createLink(const linkSpec& s)
{
    std::unique_lock<std::mutex> g(creationLock(), std::defer_lock);
    if (s.type != linkTypeNimbo)
        g.lock();
    uint32_t h = 0;
    aErr result = aErrNone;
    switch (s.type) {
    case linkTypeUSB: {
        aErr why = aErrNone;
        if (config.enabled) {
            /* The device is served by a local link server; this Link talks
             * to it through a client link like every other user. */
            uint16_t port = (uint16_t)config.assignedPort;
            h = aLink_CreateServerWhy(s.serialNumber, &port, &config.networkInterface,
                                      config.localOnly, &why);
            if (h != 0)
                config.assignedPort = port;
        } else {
            h = aLink_CreateUSBWhy(s.serialNumber, &why);
        }
        /* Another program holds the device: said as such (a failure of
         * any other kind is a link that never ran, below). */
        if (h == 0 && why == aErrBusy)
            result = aErrBusy;
        break;
    }
    case linkTypeTCPIP:
        h = aLink_CreateTCPIP(s.transport, (uint16_t)(s.transport2 & 0xFFFF));
        break;
    case linkTypeSerial: {
        char port[aLINKSPEC_PORTNAME_SIZE + 1];
        memcpy(port, s.portName, aLINKSPEC_PORTNAME_SIZE);
        port[aLINKSPEC_PORTNAME_SIZE] = '\0';
        h = aLink_CreateSerial(s.serialNumber, port, s.transport);
        break;
    }
    case linkTypeNimbo:
        /* The current handle, when there is one, is the router's link to
         * share (connectThroughLinkModule); else a client link of this
         * device only. */
        if (!config.enabled)
            result = aErrConfiguration;
        else if (handle.load() != 0)
            h = aLink_CreateClient(s.transport, (uint16_t)(s.transport2 & 0xFFFF), handle.load());
        else
            h = aLink_CreateClientFor(s.transport, (uint16_t)(s.transport2 & 0xFFFF), s.serialNumber,
                                      s.moduleAddress <= 0xFF && validAddress((uint8_t)s.moduleAddress)
                                          ? (uint8_t)s.moduleAddress
                                          : 0);
        break;
    default:
        result = aErrMode;
        break;
    }
    if (result == aErrNone)
        handle = h;
    return result;
}

aErr LinkImpl::awaitRunning()
{
    uint32_t h = handle.load();
    linkStatus s = aLink_GetStatus(h);
    switch (s) {
    case kLinkStatusStopped:
    case kLinkStatusStarting:
    case kLinkStatusSyncing:
        for (uint32_t i = 0; i < kRunPolls; i++) {
            s = aLink_GetStatus(h);
            if (s == kLinkStatusRunning)
                break;
            aTime_MSSleep(10);
        }
        return aLink_GetStatus(h) == kLinkStatusRunning ? aErrNone : aErrConnection;
    case kLinkStatusRunning:
        return aErrNone;
    case kLinkStatusStopping:
        return aErrBusy;
    case kLinkStatusNoStream:
    case kLinkStatusIOError:
    case kLinkStatusQueueError:
        return aErrConnection;
    default:
        return aErrDuplicate;
    }
}

void LinkImpl::afterConnect()
{
    uint32_t h = handle.load();
    if (h != 0)
        setDispatch(this, h, true); /* streaming on or not: see the dispatch */
    if (logOn && h != 0) {
        /* Logging goes on over the new link. */
        aLink_PacketDebug_Enable(h);
        if (logTarget != nullptr)
            logTarget->handle = h;
    }
}

aErr LinkImpl::connectFromSpec()
{
    if (spec == nullptr)
        return aErrConfiguration;
    linkSpec copy = *spec;
    aErr e = createLink(copy);
    if (e != aErrNone)
        return e;
    if (handle.load() == 0)
        return aErrConnection;
    afterConnect();
    e = awaitRunning();
    if (e != aErrNone) {
        /* A link that never ran is given back: keeping its handle would
         * make every later connect of this Link fail at once. */
        releaseHandle();
    }
    return e;
}

/* Lets the logger write out what the link logged so far (the link is about
 * to go): waits, bounded, until the writer has found the ring empty twice
 * after this call. */
void LinkImpl::flushPacketLog()
{
    if (logger == nullptr || logTarget == nullptr || !logOn || logTarget->handle.load() == 0)
        return;
    uint32_t seen = logTarget->emptySeen.load();
    uint32_t start = aTime_GetMSTicks();
    while ((uint32_t)(logTarget->emptySeen.load() - seen) < 2 &&
           !aTime_Reached(aTime_GetMSTicks(), start + 500))
        aTime_MSSleep(1);
}

aErr LinkImpl::releaseHandle()
{
    setStreamingActive(false);
    setDispatch(this, 0, false);
    flushPacketLog();
    uint32_t h = handle.exchange(0);
    if (logTarget != nullptr)
        logTarget->handle = 0;
    if (h != 0)
        aLink_Destroy(&h);
    return aErrNone;
}

void LinkImpl::queueCallback(const StreamCallbackEntry& entry, const aPacket* packet)
{
    if (!entry.callback || worker == nullptr)
        return;
    asyncPacket item;
    item.callback = entry.callback;
    item.ref = entry.ref;
    item.packet = aVALIDPACKET(packet) ? aPacket_Copy(packet) : nullptr;
    if (!worker->ring.push(std::move(item))) {
        aPacket_Destroy(&item.packet);
        streamOverflows++;
        return;
    }
    worker->notify();
}

void LinkImpl::stopWorker(StreamWorker* w)
{
    if (w == nullptr)
        return;
    w->stop = true;
    w->notify();
    if (w->thread.get_id() == std::this_thread::get_id()) {
        /* A callback turned streaming off: the worker ends after it returns. */
        std::lock_guard<std::mutex> g(retiredLock);
        retiredWorkers.push_back(w);
        return;
    }
    if (w->thread.joinable())
        w->thread.join();
    delete w;
}

void LinkImpl::reapRetiredWorkers()
{
    std::list<StreamWorker*> done;
    {
        std::lock_guard<std::mutex> g(retiredLock);
        for (auto it = retiredWorkers.begin(); it != retiredWorkers.end();) {
            if ((*it)->thread.get_id() == std::this_thread::get_id()) {
                ++it;
                continue;
            }
            done.push_back(*it);
            it = retiredWorkers.erase(it);
        }
    }
    for (StreamWorker* w : done) {
        if (w->thread.joinable())
            w->thread.join();
        delete w;
    }
}

aErr LinkImpl::setStreamingActive(bool on)
{
    reapRetiredWorkers();
    uint32_t h = handle.load();
    if (on) {
        if (h == 0)
            return aErrConnection;
        aErr e = setDispatch(this, h, true);
        if (e != aErrNone)
            return e;
        std::lock_guard<std::mutex> g(streamLock);
        if (worker == nullptr) {
            StreamWorker* w = new (std::nothrow) StreamWorker();
            if (w == nullptr)
                return aErrMemory;
            try {
                w->thread = std::thread([w] { w->run(); });
            } catch (...) {
                delete w;
                return aErrResource;
            }
            worker = w;
        }
        return aErrNone;
    }
    /* The dispatch stays while the link is held: samples still on their
     * way are taken there. */
    StreamWorker* w;
    {
        std::lock_guard<std::mutex> g(streamLock);
        streamCallbacks.clear();
        w = worker;
        worker = nullptr;
    }
    publishStreams(this);
    stopWorker(w);
    return h == 0 ? aErrConnection : aErrNone;
}

/* ======================= Link: construction ======================= */

static std::shared_ptr<LinkImpl> makeImpl(const char* name)
{
    auto impl = std::make_shared<LinkImpl>();
    const char* n = name ? name : "";
    impl->name.assign(n, strnlen(n, kMaxName));
    return impl;
}

Link::Link(const char* name) : m_impl(makeImpl(name)) {}

Link::Link(linkSpec spec, const char* name) : m_impl(makeImpl(name))
{
    setLinkSpecifier(spec);
}

Link::Link(const Link& other) = default;

Link& Link::operator=(const Link& other)
{
    if (this != &other)
        m_impl = other.m_impl;
    return *this;
}

Link::~Link() = default;

/* ======================= discovery ======================= */

aErr Link::sDiscover(linkType type, bool (*callback)(const linkSpec*, bool*, void*), void* ref,
                     uint32_t networkInterface)
{
    if (callback == nullptr)
        return aErrParam;
    return aDiscovery_EnumerateModules(type, callback, ref, networkInterface) > 0 ? aErrNone
                                                                                 : aErrNotFound;
}

aErr Link::sDiscover(linkType type, std::list<linkSpec>* list, uint32_t networkInterface)
{
    if (list == nullptr)
        return aErrParam;
    return sDiscover(type, &Link::sFindAll, list, networkInterface);
}

bool Link::sFindAll(const linkSpec* spec, bool* success, void* ref)
{
    if (spec == nullptr || success == nullptr || ref == nullptr)
        return true;
    try {
        ((std::list<linkSpec>*)ref)->push_back(*spec);
        *success = true;
    } catch (...) {
    }
    return true;
}

/* ======================= configuration and connection ======================= */

aErr Link::getConfig(NimboConfig* config)
{
    if (config == nullptr)
        return aErrParam;
    *config = m_impl->config;
    return aErrNone;
}

aErr Link::setConfig(NimboConfig config)
{
    if (m_impl->running())
        return aErrMode;
    m_impl->config = config;
    return aErrNone;
}

static aErr discoverOnce(LinkImpl* impl, Link* link, linkType type, uint32_t serialNumber,
                         uint8_t model)
{
    if (type == linkTypeNimbo && !impl->config.enabled)
        return aErrConfiguration;
    linkSpec* found = nullptr;
    if (serialNumber == 0) {
        found = aLinkSpec_Create(type);
        if (found == nullptr)
            return aErrMemory;
        found->model = model;
        if (aDiscovery_EnumerateModules(type, firstModelMatch, found,
                                        impl->config.networkInterface) == 0) {
            aLinkSpec_Destroy(&found);
            return aErrNotFound;
        }
    } else {
        found = aDiscovery_FindModule(type, serialNumber, impl->config.networkInterface);
        if (found == nullptr)
            return aErrNotFound;
    }
    link->setLinkSpecifier(*found);
    aLinkSpec_Destroy(&found);
    if (impl->handle.load() != 0)
        return aErrConnection;
    return impl->connectFromSpec();
}

/* A USB device that another program holds (its USB attempt gave aErrBusy):
 * reached through that program's local link server, found by its beacon.
 * The holder may still be starting its server (it claims the device before
 * its beacon exists), so the search goes on, bounded; after each round
 * without a server, and once more at the end, the device is tried over USB
 * (the holder may have let it go).  A configuration that allows no server
 * link: aErrBusy at once. */
static aErr reachHeldDevice(LinkImpl* impl, Link* link, uint32_t serialNumber, uint8_t model)
{
    if (!impl->config.enabled)
        return aErrBusy;
    const uint32_t deadline = aTime_GetMSTicks() + kHeldDeviceWaitMS;
    do {
        aErr e = discoverOnce(impl, link, linkTypeNimbo, serialNumber, model);
        /* none found yet, or one found that did not run (a server that
         * is going away): look again */
        if (e != aErrNotFound && e != aErrConnection)
            return e;
        if (discoverOnce(impl, link, linkTypeUSB, serialNumber, model) == aErrNone)
            return aErrNone;
    } while (!aTime_Reached(aTime_GetMSTicks(), deadline));
    return discoverOnce(impl, link, linkTypeUSB, serialNumber, model);
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model)
{
    aErr e = discoverOnce(m_impl.get(), this, type, serialNumber, model);
    /* A device that another program holds is what the fallback is for:
     * that program's server serves it. */
    const bool held = type == linkTypeUSB && e == aErrBusy;
    bool retry = (e == aErrConnection || e == aErrNotFound || e == aErrInitialization || held) &&
                 (type == linkTypeUSB || type == linkTypeNimbo) && m_impl->config.fallback;
    if (!retry)
        return e;
    linkType other = type == linkTypeUSB ? linkTypeNimbo : linkTypeUSB;
    aDebug_Printf(aDEBUG_LINK, "Executing Fallback: %s\n", other == linkTypeUSB ? "USB" : "Nimbo");
    if (held)
        return reachHeldDevice(m_impl.get(), this, serialNumber, model);
    e = discoverOnce(m_impl.get(), this, other, serialNumber, model);
    if (other == linkTypeUSB && e == aErrBusy)
        return reachHeldDevice(m_impl.get(), this, serialNumber, model);
    return e;
}

aErr Link::connect()
{
    if (m_impl->handle.load() != 0)
        return aErrConnection;
    return m_impl->connectFromSpec();
}

aErr Link::connectThroughLinkModule(Link& other)
{
    if (!other.m_impl || other.m_impl->handle.load() == 0)
        return aErrInitialization;
    if (other.m_impl == m_impl)
        return aErrNone;  /* one connection already */
    /* A handle of our own from an earlier connection is given up first. */
    m_impl->releaseHandle();
    if (m_impl->spec == nullptr)
        return aErrConfiguration;
    if (m_impl->spec->type == linkTypeNimbo) {
        if (!m_impl->config.enabled)
            return aErrConfiguration;
        /* A client link shares the router's link: one more use of it. */
        m_impl->handle = other.m_impl->handle.load();
    }
    return m_impl->connectFromSpec();
}

bool Link::isConnected()
{
    return m_impl->running();
}

linkStatus Link::getStatus()
{
    uint32_t h = m_impl->handle.load();
    if (h == 0)
        return 8;
    return aLink_GetStatus(h);
}

aErr Link::disconnect()
{
    return m_impl->releaseHandle();
}

aErr Link::reset()
{
    uint32_t h = m_impl->handle.load();
    if (h == 0)
        return aErrConnection;  /* nothing was reset */
    return aLink_Reset(h);
}

aErr Link::getModuleAddress(uint8_t* address)
{
    if (address == nullptr)
        return aErrParam;
    *address = 0;
    if (!m_impl->running())
        return aErrNotReady;
    uint32_t h = m_impl->handle.load();
    aDebug_Printf(aDEBUG_LINK, "getModuleAddress\n");
    aPacket* q = aPacket_CreateWithData(aPACKET_ADDR_SYNC, 0, (const uint8_t*)"");
    if (q != nullptr) {
        aLink_PutPacket(h, q);
        aPacket_Destroy(&q);
    }
    aDebug_Printf(aDEBUG_LINK, "getModuleAddress wait\n");
    aPacket* r = aLink_AwaitFirst(h, sEmptyPacketFilter, nullptr, kReplyMS);
    if (r == nullptr)
        return aErrNotReady;
    *address = r->address;
    aPacket_Destroy(&r);
    return aErrNone;
}

const char* Link::getName()
{
    return m_impl->name.c_str();
}

aErr Link::getLinkSpecifier(linkSpec* spec)
{
    if (spec == nullptr)
        return aErrParam;
    if (m_impl->spec == nullptr)
        return aErrNotFound;
    *spec = *m_impl->spec;
    return aErrNone;
}

aErr Link::setLinkSpecifier(linkSpec spec)
{
    if (m_impl->running())
        return aErrBusy;
    linkSpec* copy = aLinkSpec_Copy(spec);
    if (copy == nullptr)
        return aErrMemory;
    aLinkSpec_Destroy(&m_impl->spec);
    m_impl->spec = copy;
    return aErrNone;
}

bool Link::hasLinkSpecifier() const
{
    return m_impl->spec != nullptr;
}

uint32_t Link::getLinkHandle() const
{
    return m_impl->handle.load();
}

/* ======================= packets and UEIs ======================= */

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data)
{
    if (!m_impl->running())
        return aErrConnection;
    if (length > aPACKET_MAX_DATA - 1)
        return aErrParam;
    if (!validAddress(address))
        return aErrPacket;
    if (length > 0 && data == nullptr)
        return aErrParam;
    uint8_t bytes[aPACKET_MAX_DATA];
    bytes[0] = command;
    if (length > 0)
        memcpy(bytes + 1, data, length);
    aPacket* p = aPacket_CreateWithData(address, (uint8_t)(length + 1), bytes);
    if (p == nullptr)
        return aErrResource;
    const uint32_t h = m_impl->handle.load();
    /* A packet that could not be queued is never reported as sent. */
    aErr e = sRequest(h, *p, kReplyMS,
                      [&] { return aLink_PutPacket(h, p) == aErrNone ? aErrNone : aErrWrite; });
    aPacket_Destroy(&p);
    return e;
}

aErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* data)
{
    if (length == nullptr || data == nullptr || (*length > 0 && match == nullptr))
        return aErrParam;
    if (!m_impl->running())
        return aErrConnection;
    if (!validAddress(address))
        return aErrPacket;
    PrefixRef ref{address, *length, match};
    const uint32_t h = m_impl->handle.load();
    const aReplyMatch mine = aReply_MatchPrefix(address, match, *length);
    aLinkReplies_Claim(h, &mine, kReplyMS);
    aPacket* p = aLink_AwaitFirst(h, sPrefixFilter, &ref, kReplyMS);
    if (p == nullptr)
        return m_impl->running() ? aErrTimeout : aErrConnection;
    *length = p->length;
    memcpy(data, p->data, p->length);
    aPacket_Destroy(&p);
    return aErrNone;
}

/* `burst`: one of many packets sent back to back (byte-array chunks), queued
 * so that the link can pool them. */
static aErr putPacket(uint32_t handle, uint8_t address, uint8_t length, const uint8_t* data,
                      bool burst = false)
{
    aPacket* p = aPacket_CreateWithData(address, length, data);
    if (p == nullptr)
        return aErrResource;
    aErr e = burst ? aLink_QueuePacket(handle, p) : aLink_PutPacket(handle, p);
    aPacket_Destroy(&p);
    return e;
}

aErr Link::sendUEI(uei u)
{
    if (!m_impl->running())
        return aErrConnection;
    if (!validAddress(u.module))
        return aErrPacket;
    if (u.type == ueiTypeBytes && u.byteCount > 0 && u.value.bytePtr == nullptr)
        return aErrParam;
    uint32_t h = m_impl->handle.load();
    uint8_t d[aPACKET_MAX_DATA] = {u.command, u.option, u.specifier};
    uint8_t length;
    switch (u.type) {
    case ueiTypeVoid:
        length = 3;
        break;
    case ueiTypeByte:
        d[3] = u.value.byteVal;
        length = 4;
        break;
    case ueiTypeShort:
        d[3] = (uint8_t)(u.value.shortVal >> 8);
        d[4] = (uint8_t)u.value.shortVal;
        length = 5;
        break;
    case ueiTypeInt:
        d[3] = (uint8_t)(u.value.intVal >> 24);
        d[4] = (uint8_t)(u.value.intVal >> 16);
        d[5] = (uint8_t)(u.value.intVal >> 8);
        d[6] = (uint8_t)u.value.intVal;
        length = 7;
        break;
    case ueiTypeBytes: {
        /* its answer comes after the last chunk; a large one is awaited
         * longer (receiveUEI) */
        const uint32_t ms = u.byteCount > kLargePayload ? kLargeReplyMS : kReplyMS;
        return sRequest(h, sUEIHead(u), ms, [&]() -> aErr {
            uint32_t sent = 0;
            uint32_t chunk = 0;
            do {
                uint32_t n = std::min<uint32_t>(u.byteCount - sent, 24);
                if (n > 0)
                    memcpy(d + 3, u.value.bytePtr + sent, n);
                sent += n;
                d[3 + n] = (uint8_t)((chunk & 0x7F) | (sent < u.byteCount ? 0x80 : 0));
                aErr e = putPacket(h, u.module, (uint8_t)(n + 4), d, u.byteCount > 24);
                if (e != aErrNone)
                    return e;
                chunk++;
            } while (sent < u.byteCount);
            return aErrNone;
        });
    }
    default:
        return aErrParam;  /* an unknown value type is never sent as an empty packet */
    }
    return sRequest(h, sUEIHead(u), kReplyMS, [&] { return putPacket(h, u.module, length, d); });
}

aErr Link::sendUEI(uei u, uint8_t subindex)
{
    if (!m_impl->running())
        return aErrConnection;
    if (!validAddress(u.module))
        return aErrPacket;
    uint8_t d[8] = {u.command, u.option, u.specifier, subindex};
    uint8_t len;
    switch (u.type) {
    case ueiTypeVoid:
        len = 4;
        break;
    case ueiTypeByte:
        d[4] = u.value.byteVal;
        len = 5;
        break;
    case ueiTypeShort:
        d[4] = (uint8_t)(u.value.shortVal >> 8);
        d[5] = (uint8_t)u.value.shortVal;
        len = 6;
        break;
    case ueiTypeInt:
        d[4] = (uint8_t)(u.value.intVal >> 24);
        d[5] = (uint8_t)(u.value.intVal >> 16);
        d[6] = (uint8_t)(u.value.intVal >> 8);
        d[7] = (uint8_t)u.value.intVal;
        len = 8;
        break;
    default:
        return aErrParam;  /* an unknown value type is never sent as an empty packet */
    }
    const uint32_t h = m_impl->handle.load();
    return sRequest(h, sUEIHead(u), kReplyMS, [&] { return putPacket(h, u.module, len, d); });
}

uint8_t Link::sUEIReplyFilter(const aPacket* p, void* ref)
{
    uei* u = (uei*)ref;
    if (p->address != u->module || p->length < 3 || p->data[0] != u->command ||
        p->data[1] != u->option || (p->data[2] & ueiSpecifierIndexMask) != u->specifier)
        return 0;
    /* A stream sample is never a reply. */
    if (isStreamPacket(p))
        return 0;
    if (p->data[2] & ueiSpecifierError) {
        u->specifier = p->data[2];
        u->value.intVal = p->length > 3 ? p->data[3] : 0;
        return 1;
    }
    switch (p->length) {
    case 3:
        u->type = ueiTypeVoid;
        break;
    case 4:
        u->type = ueiTypeByte;
        u->value.intVal = p->data[3];
        break;
    case 5:
        u->type = ueiTypeShort;
        u->value.intVal = aUEI_RetrieveShort(p->data + 3);
        break;
    case 7:
        u->type = ueiTypeInt;
        u->value.intVal = aUEI_RetrieveInt(p->data + 3);
        break;
    default:
        break;
    }
    return 1;
}

aErr Link::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                      ueiFilterProc filter)
{
    if (reply == nullptr || filter == nullptr)
        return aErrParam;
    if (!m_impl->running())
        return aErrConnection;
    if (!validAddress(address))
        return aErrPacket;
    uint32_t ms = kReplyMS;
    if (reply->type == ueiTypeBytes && reply->byteCount > kLargePayload) {
        ms = kLargeReplyMS;
        aDebug_Printf(aDEBUG_LINK, "receiveUEI - Expanding timeout for large payload: %lu\n",
                      (unsigned long)ms);
    }
    /* A request of this thread that such a reply answers is awaited that
     * long (the link remembers it as unanswered after that: its late answer
     * is dropped before a request it could answer goes out). */
    const uint32_t h = m_impl->handle.load();
    const aReplyMatch mine = aReply_MatchUEI(reply->module, reply->command, reply->option,
                                             reply->specifier);
    aLinkReplies_Claim(h, &mine, ms);
    aPacket* p = aLink_AwaitFirst(h, filter, reply, ms);
    if (p == nullptr)
        return aErrTimeout;
    aPacket_Destroy(&p);
    return aErrNone;
}

aErr Link::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply)
{
    return receiveUEI(address, command, option, index, reply, &Link::sUEIReplyFilter);
}

aErr Link::dropMatchingUEIPackets(uint8_t address, uint8_t command, uint8_t option, uint8_t index)
{
    if (!m_impl->running())
        return aErrConnection;
    if (!validAddress(address))
        return aErrPacket;
    /* Every queued reply of the UEI, error replies and values alike (the
     * match never changes as it takes one).  The answer to a request that
     * another thread (or Link of the link) awaits is not taken; the late
     * answer of one whose sender gave up (this thread's own too) is still
     * owed, and is awaited and dropped as well, so that a wait for the UEI
     * that follows never takes it. */
    aReplyMatch key = aReply_MatchUEI(address, command, option, index);
    const uint32_t h = m_impl->handle.load();
    aLink_DrainPackets(h, aReply_Filter, &key);
    return aLinkReplies_AwaitOwed(h, &key);
}

aErr Link::enablePooledPackets(bool enable)
{
    return aLink_EnablePooledPackets(m_impl->handle.load(), enable ? 1 : 0) == aErrNone ? aErrNone
                                                                                        : aErrParam;
}

/* ======================= streaming ======================= */

/* The class gives the value; this is the one definition, exported with the
 * class, that a reference to the constant binds to. */
const uint8_t Link::STREAM_WILDCARD;

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex)
{
    return ((uint64_t)subindex << 32) | ((uint64_t)module << 24) | ((uint64_t)command << 16) |
           ((uint64_t)option << 8) | (uint64_t)index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element)
{
    switch (element) {
    case STREAM_KEY_MODULE:
        return (uint8_t)(key >> 24);
    case STREAM_KEY_COMMAND:
        return (uint8_t)(key >> 16);
    case STREAM_KEY_OPTION:
        return (uint8_t)(key >> 8);
    case STREAM_KEY_INDEX:
        return (uint8_t)key;
    case STREAM_KEY_SUBINDEX:
        return (uint8_t)(key >> 32);
    default:
        return 0;
    }
}

bool Link::isStreamPacket(const aPacket* packet)
{
    return packet != nullptr && packet->length >= 5 && aUEI_isUEIPayload(packet) &&
           packet->data[1] < 64 && (packet->data[2] & ueiSpecifierStream) != 0;
}

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* type)
{
    if (type != nullptr)
        *type = STREAM_PACKET_NONE;
    if (!isStreamPacket(packet))
        return false;
    STREAM_PACKET k;
    if (packet->data[packet->length - 1] != 0)
        k = STREAM_PACKET_STATUS;
    else if (packet->data[3] >= 1 && packet->data[3] <= 7)
        k = (STREAM_PACKET)packet->data[3];
    else
        return false;
    if (type != nullptr)
        *type = k;
    return true;
}

bool Link::isSubindexType(STREAM_PACKET type)
{
    return type == STREAM_PACKET_U8_SUBINDEX || type == STREAM_PACKET_U16_SUBINDEX ||
           type == STREAM_PACKET_U32_SUBINDEX;
}

static uint8_t sampleLength(Link::STREAM_PACKET k)
{
    static const uint8_t lengths[8] = {0, 14, 15, 17, 0, 15, 16, 18};
    return lengths[k & 7];
}

bool Link::isStreamSample(const aPacket* packet)
{
    STREAM_PACKET k;
    if (!getStreamPacketType(packet, &k) || k == STREAM_PACKET_STATUS)
        return false;
    return packet->data[packet->length - 1] == 0 && packet->length == sampleLength(k);
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex)
{
    STREAM_PACKET k;
    if (!getStreamPacketType(packet, &k))
        return aErrPacket;
    if (k == STREAM_PACKET_STATUS)
        return aErrSize;
    if (!isStreamSample(packet))
        return aErrPacket;
    const uint8_t* d = packet->data;
    uint32_t pos = 4;
    uint8_t sub = 0;
    if (isSubindexType(k))
        sub = d[pos++];
    uint64_t ts = ((uint64_t)aUEI_RetrieveInt(d + pos) << 32) | aUEI_RetrieveInt(d + pos + 4);
    pos += 8;
    uint32_t v;
    switch (k) {
    case STREAM_PACKET_U8:
    case STREAM_PACKET_U8_SUBINDEX:
        v = d[pos];
        break;
    case STREAM_PACKET_U16:
    case STREAM_PACKET_U16_SUBINDEX:
        v = aUEI_RetrieveShort(d + pos);
        break;
    default:
        v = aUEI_RetrieveInt(d + pos);
        break;
    }
    if (timestamp)
        *timestamp = ts;
    if (value)
        *value = v;
    if (subindex)
        *subindex = sub;
    return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low)
{
    if (high)
        *high = (uint32_t)(timestamp >> 32);
    if (low)
        *low = (uint32_t)timestamp;
}

bool Link::linkStreamFilter(const aPacket* packet, void* ref)
{
    STREAM_PACKET k;
    if (ref == nullptr || !getStreamPacketType(packet, &k))
        return false;
    LinkImpl* impl = (LinkImpl*)ref;
    const uint8_t module = packet->address;
    const uint8_t command = packet->data[0];
    const uint8_t option = packet->data[1] & 0x3F;
    const uint8_t index = packet->data[2] & 0x1F;
    const uint8_t sub = isSubindexType(k) ? packet->data[4] : 0;
    uint32_t value = 0;
    bool sample = getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    std::lock_guard<std::mutex> g(impl->streamLock);
    auto& map = impl->streamCallbacks;
    const uint64_t exact = createStreamKey(module, command, option, index, sub);
    auto it = map.find(exact);
    bool haveExact = it != map.end();
    if (haveExact) {
        impl->queueCallback(it->second, packet);
        if (sample) {
            it->second.lastValue = value;
            it->second.fresh = 1;
        }
    }
    bool wildHit = false;
    for (unsigned n = 1; n <= 15; n++) {
        uint64_t key = createStreamKey(module, (n & 4) ? STREAM_WILDCARD : command,
                                       (n & 2) ? STREAM_WILDCARD : option,
                                       (n & 1) ? STREAM_WILDCARD : index,
                                       (n & 8) ? STREAM_WILDCARD : sub);
        auto w = map.find(key);
        if (w != map.end()) {
            wildHit = true;
            impl->queueCallback(w->second, packet);
        }
    }
    if (!haveExact && wildHit && sample) {
        try {
            StreamCallbackEntry e;
            e.key = exact;
            e.fresh = 1;
            e.lastValue = value;
            map.emplace(exact, std::move(e));
        } catch (...) {
        }
    }
    return true;
}

/* Sends a stream off (`u`: the int UEI set {0x5D, 0x82, specifier, key})
 * unless another user of the link (another Link of it, a client of a local
 * link server on it) has a stream on that one of its samples could belong
 * to: the device, which streams it once for all of them, must go on; *held
 * then, and nothing is sent.  The look and the put are one step against the
 * other users' turning streams on. */
static aErr sendStreamOff(const LinkImpl* impl, const uei& u, bool* held)
{
    *held = false;
    if (!impl->running())
        return aErrConnection;
    if (!validAddress(u.module))
        return aErrPacket;
    const uint32_t h = impl->handle.load();
    const uint32_t key = u.value.intVal;
    const uint8_t d[7] = {u.command, u.option, u.specifier, (uint8_t)(key >> 24),
                          (uint8_t)(key >> 16), (uint8_t)(key >> 8), (uint8_t)key};
    aErr put = aErrNone;
    aErr e = sRequest(h, sUEIHead(u), kReplyMS, [&]() -> aErr {
        *held = !aLinkStreams_OffUnlessHeld(h, impl, std::string(), key,
                                            [&] { put = putPacket(h, u.module, sizeof d, d); });
        return *held ? aErrBusy : put;
    });
    return *held ? aErrNone : e;
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, StreamCallback callback, void* ref)
{
    const uint64_t key = createStreamKey(module, command, option, index, STREAM_WILDCARD);
    if ((module & 1) || module == STREAM_WILDCARD)
        return aErrParam;
    /* An option or index the wire cannot carry could never deliver a sample;
     * the wildcard stands for all of them. */
    if ((option > ueiMaxOption && option != STREAM_WILDCARD) ||
        (index > ueiMaxIndex && index != STREAM_WILDCARD))
        return aErrParam;
    LinkImpl* impl = m_impl.get();
    auto eraseStream = [&] {
        std::lock_guard<std::mutex> g(impl->streamLock);
        for (uint64_t k : filterActiveStreamKeys(module, command, option, index, STREAM_WILDCARD, false))
            impl->streamCallbacks.erase(k);
    };
    bool empty;
    {
        std::lock_guard<std::mutex> g(impl->streamLock);
        if (enable) {
            auto it = impl->streamCallbacks.find(key);
            if (it == impl->streamCallbacks.end()) {
                StreamCallbackEntry e;
                e.key = key;
                e.callback = std::move(callback);
                e.ref = ref;
                impl->streamCallbacks.emplace(key, std::move(e));
            } else {
                it->second.callback = std::move(callback);
                it->second.ref = ref;
            }
        } else {
            for (uint64_t k :
                 filterActiveStreamKeys(module, command, option, index, STREAM_WILDCARD, false))
                impl->streamCallbacks.erase(k);
        }
        empty = impl->streamCallbacks.empty();
    }
    aErr e = impl->setStreamingActive(!empty);
    /* the link knows what this record has on before an "on" goes out */
    publishStreams(impl);
    if (e == aErrNone) {
        uei u;
        u.module = module;
        u.command = kStreamCommand;
        u.option = enable ? 0x81 : 0x82;
        u.specifier = ueiSpecifierRequest;
        u.type = ueiTypeInt;
        u.value.intVal = (uint32_t)key;
        /* A late answer to an earlier subscription is never taken for this
         * one: sendUEI holds it until no such answer may come.  Another user
         * of the link may still have the stream on: the off is not sent,
         * and this record takes none of the stream any more. */
        bool held = false;
        e = enable ? sendUEI(u) : sendStreamOff(impl, u, &held);
        if (e == aErrNone && !held) {
            uei r;
            r.module = module;
            r.command = kStreamCommand;
            r.option = enable ? 0xC1 : 0xC2;
            r.specifier = 0;
            e = receiveUEI(module, kStreamCommand, r.option, 0, &r);
            /* A refusal is never success, whatever its code (0: unknown). */
            if (e == aErrNone && (r.specifier & ueiSpecifierError))
                e = r.value.byteVal != 0 ? (aErr)r.value.byteVal : aErrUnknown;
        }
    }
    if (e != aErrNone) {
        eraseStream();
        bool nowEmpty;
        {
            std::lock_guard<std::mutex> g(impl->streamLock);
            nowEmpty = impl->streamCallbacks.empty();
        }
        if (nowEmpty)
            impl->setStreamingActive(false);
        else
            publishStreams(impl);
    }
    return e;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable)
{
    return registerStreamCallback(module, command, option, index, enable, StreamCallback(), nullptr);
}

aErr Link::isLinkStreaming(uint8_t address, uint8_t* streaming)
{
    if (streaming == nullptr)
        return aErrParam;
    uei u;
    u.module = address;
    u.command = kStreamCommand;
    u.option = 0x41;
    u.specifier = ueiSpecifierRequest;
    u.type = ueiTypeVoid;
    aErr e = sendUEI(u);
    if (e != aErrNone)
        return e;
    uei r;
    r.module = address;
    r.command = kStreamCommand;
    r.option = 1;
    r.specifier = 0;
    r.type = 0xFF;
    e = receiveUEI(address, kStreamCommand, 1, 0, &r);
    if (e != aErrNone)
        return e;
    if (r.specifier & ueiSpecifierError)
        return r.value.byteVal != 0 ? (aErr)r.value.byteVal : aErrUnknown;
    if (r.type == 0xFF || r.type == ueiTypeVoid)
        return aErrPacket;
    *streaming = r.value.byteVal;
    return aErrNone;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value)
{
    if (value == nullptr)
        return aErrParam;
    std::lock_guard<std::mutex> g(m_impl->streamLock);
    auto it = m_impl->streamCallbacks.find(createStreamKey(module, command, option, index, subindex));
    if (it == m_impl->streamCallbacks.end())
        return aErrNotFound;
    *value = it->second.lastValue;
    if (it->second.fresh) {
        it->second.fresh = 0;
        return aErrNone;
    }
    return aErrStreamStale;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock)
{
    std::vector<uint64_t> out;
    std::unique_lock<std::mutex> g(m_impl->streamLock, std::defer_lock);
    if (lock)
        g.lock();
    const uint8_t pattern[5] = {module, command, option, index, subindex};
    for (auto& kv : m_impl->streamCallbacks) {
        bool ok = true;
        for (int e = 0; e < 5 && ok; e++) {
            uint8_t p = pattern[e];
            ok = p == STREAM_WILDCARD || getStreamKeyElement(kv.first, (STREAM_KEY)e) == p;
        }
        if (ok)
            out.push_back(kv.first);
    }
    return out;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, uint32_t capacity,
                           uint32_t* count)
{
    if (!m_impl->running())
        return aErrConnection;
    if (entries == nullptr || count == nullptr || capacity == 0)
        return aErrParam;
    std::lock_guard<std::mutex> g(m_impl->streamLock);
    *count = 0;
    for (uint64_t key : filterActiveStreamKeys(module, command, option, index, subindex, false)) {
        bool wild = false;
        for (int e = 0; e < 5; e++)
            wild = wild || getStreamKeyElement(key, (STREAM_KEY)e) == STREAM_WILDCARD;
        if (wild)
            continue;
        if (*count == capacity)
            return aErrSize;
        entries[*count].key = key;
        entries[*count].value = m_impl->streamCallbacks[key].lastValue;
        (*count)++;
    }
    return aErrNone;
}

uint32_t Link::getStreamOverflowCount() const
{
    return m_impl->streamOverflows.load();
}

/* ======================= packet log ======================= */

aErr Link::enablePacketLog(const char* path)
{
    LinkImpl* impl = m_impl.get();
    uint32_t h = impl->handle.load();
    if (h == 0)
        return aErrConfiguration;
    if (path == nullptr && impl->logger == nullptr)
        return aErrParam;
    aErr e = aLink_PacketDebug_Enable(h);
    if (e != aErrNone)
        return e;
    if (impl->logTarget == nullptr) {
        impl->logTarget = new (std::nothrow) LogTarget();
        if (impl->logTarget == nullptr)
            return aErrMemory;
    }
    impl->logTarget->handle = h;
    if (impl->logger == nullptr) {
        impl->logger = aLogger_Create(impl->logTarget, sLogWriter, path);
        /* A log that cannot be written is an error, never a silent no-op. */
        if (impl->logger == nullptr)
            return aErrIO;
    } else if (!impl->logOn) {
        /* Drop what the link recorded while logging was off. */
        uint32_t tag, len = 255;
        uint8_t buf[256];
        for (int i = 0; i < 100000 && aLink_PacketDebug_Read(h, &tag, &len, buf) == aErrNone; i++)
            len = 255;
    }
    e = aLogger_Enable(impl->logger);
    if (e != aErrNone)
        return e;
    impl->logOn = true;
    aLink_PacketDebug_Write(h, aLINK_PACKETLOG_TEXT, 6, "START");
    return aErrNone;
}

aErr Link::disablePacketLog()
{
    LinkImpl* impl = m_impl.get();
    uint32_t h = impl->handle.load();
    if (h == 0)
        return aErrConfiguration;
    aLink_PacketDebug_Disable(h);
    impl->flushPacketLog();
    impl->logOn = false;
    if (impl->logger == nullptr)
        return aErrNone;
    return aLogger_Disable(impl->logger);
}

/* ================== store slots and factory data ================== */

namespace {

constexpr uint8_t kStoreCommand = 4;
constexpr uint8_t kFactoryCommand = 0x5E;
constexpr uint32_t kStoreOpenMS = 3000;
constexpr uint32_t kStoreChunk = 25;
constexpr uint32_t kFactoryChunk = 26;
constexpr uint8_t kNoHandle = 0xFF;
constexpr uint8_t kReplyErrorBit = 0x80;
constexpr uint8_t kFactoryAreaMax = 0x0F;
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryClose = 0x20;

enum StoreOp : uint8_t {
    kOpCapacity = 1,
    kOpSize = 2,
    kOpOpenRead = 3,
    kOpOpenWrite = 4,
    kOpRead = 6,
    kOpWrite = 7,
    kOpClose = 8
};

struct PacketFree {
    void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketFree>;

/* What a store reply must echo: the operation and, for operations 1 to 4,
 * store and slot, else the handle (in `store`). */
struct StoreRef {
    uint8_t address;
    uint8_t op;
    uint8_t store;
    uint8_t slot;
};

uint8_t sStoreReplyFilter(const aPacket* p, void* ref)
{
    const StoreRef* r = (const StoreRef*)ref;
    if (p->address != r->address || p->length < 3 || p->data[0] != kStoreCommand ||
        (p->data[1] & 0x7F) != r->op || p->data[2] != r->store)
        return 0;
    /* Operations on a handle echo only the handle: a reply of three bytes
     * is theirs too (and then too short to carry anything). */
    if (r->op > kOpOpenWrite)
        return 1;
    return p->length >= 4 && p->data[3] == r->slot;
}

struct FactoryRef {
    uint8_t address;
    uint8_t area;  /* 0 for the close */
};

uint8_t sFactoryDataFilter(const aPacket* p, void* ref)
{
    const FactoryRef* r = (const FactoryRef*)ref;
    return p->address == r->address && p->length >= 2 && p->data[0] == kFactoryCommand &&
           (p->data[1] & 0x7F) == r->area;
}

aErr sDeviceCode(uint8_t code)
{
    return code == 0 ? aErrUnknown : (aErr)code;
}

/* The link's handle, when it runs and the module address is valid. */
aErr sLinkReady(const LinkImpl& impl, uint8_t address, uint32_t* h)
{
    if (!impl.running())
        return aErrConnection;
    if (!validAddress(address))
        return aErrPacket;
    *h = impl.handle.load();
    return aErrNone;
}

/* One request and its reply, once it is the request's turn on the link
 * (the answer to an earlier, abandoned exchange is dropped first). */
aErr sExchange(uint32_t h, uint8_t address, const uint8_t* data, uint32_t length,
               aPacketMatchProc filter, void* ref, uint32_t ms, PacketPtr* reply)
{
    reply->reset();
    PacketPtr request(aPacket_CreateWithData(address, (uint8_t)length, data));
    if (!request)
        return aErrResource;
    aErr e = sRequest(h, *request, ms, [&] {
        return aLink_PutPacket(h, request.get()) == aErrNone ? aErrNone : aErrWrite;
    });
    if (e != aErrNone)
        return e;
    reply->reset(aLink_AwaitFirst(h, filter, ref, ms));
    return *reply ? aErrNone : aErrTimeout;
}

/* Capacity or size of a slot (operation 1 or 2). */
aErr sSlotValue(uint32_t h, uint8_t address, uint8_t op, uint8_t store, uint8_t slot,
                uint32_t* value)
{
    const uint8_t req[] = {kStoreCommand, op, store, slot};
    StoreRef ref{address, op, store, slot};
    PacketPtr r;
    aErr e = sExchange(h, address, req, sizeof req, sStoreReplyFilter, &ref, kReplyMS, &r);
    if (e != aErrNone)
        return e;
    if (r->data[1] & kReplyErrorBit)
        return sDeviceCode(r->length > 4 ? r->data[4] : 0);
    if (r->length != 6)
        return aErrUnknown;
    *value = (uint32_t)r->data[4] << 8 | r->data[5];
    return aErrNone;
}

/* The slot's handle, or kNoHandle when it did not open. */
uint8_t sOpenSlot(uint32_t h, uint8_t address, uint8_t op, uint8_t store, uint8_t slot)
{
    const uint8_t req[] = {kStoreCommand, op, store, slot};
    StoreRef ref{address, op, store, slot};
    PacketPtr r;
    if (sExchange(h, address, req, sizeof req, sStoreReplyFilter, &ref, kStoreOpenMS, &r) !=
        aErrNone)
        return kNoHandle;
    if ((r->data[1] & kReplyErrorBit) || r->length < 5)
        return kNoHandle;
    return r->data[4];
}

aErr sCloseSlot(uint32_t h, uint8_t address, uint8_t handle)
{
    const uint8_t req[] = {kStoreCommand, kOpClose, handle};
    StoreRef ref{address, kOpClose, handle, 0};
    PacketPtr r;
    aErr e = sExchange(h, address, req, sizeof req, sStoreReplyFilter, &ref, kReplyMS, &r);
    if (e != aErrNone)
        return e;
    if (r->length != 4)
        return aErrIO;
    if (r->data[1] & kReplyErrorBit)
        return sDeviceCode(r->data[3]);
    return aErrNone;
}

/* The device's code of a factory-data error reply, aErrNone for any other. */
aErr sFactoryError(const aPacket* r)
{
    if ((r->data[1] & kReplyErrorBit) == 0)
        return aErrNone;
    return sDeviceCode(r->length > 2 ? r->data[2] : 0);
}

aErr sFactoryClose(uint32_t h, uint8_t address, uint32_t count)
{
    const uint8_t req[] = {kFactoryCommand, kFactoryClose, (uint8_t)(count >> 8), (uint8_t)count};
    FactoryRef ref{address, 0};
    PacketPtr r;
    aErr e = sExchange(h, address, req, sizeof req, sFactoryDataFilter, &ref, kReplyMS, &r);
    return e != aErrNone ? e : sFactoryError(r.get());
}

}  // namespace

static aErr sSlotValueRequest(const LinkImpl& impl, uint8_t address, uint8_t op, uint8_t store,
                              uint8_t slot, uint32_t* value)
{
    if (value == nullptr)
        return aErrParam;
    uint32_t h = 0;
    aErr e = sLinkReady(impl, address, &h);
    return e != aErrNone ? e : sSlotValue(h, address, op, store, slot, value);
}

aErr Link::storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, uint32_t* capacity)
{
    return sSlotValueRequest(*m_impl, address, kOpCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, uint32_t* size)
{
    return sSlotValueRequest(*m_impl, address, kOpSize, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data,
                         uint32_t length)
{
    if (data == nullptr && length > 0)
        return aErrParam;
    uint32_t h = 0;
    aErr e = sLinkReady(*m_impl, address, &h);
    if (e != aErrNone)
        return e;
    const uint8_t handle = sOpenSlot(h, address, kOpOpenWrite, store, slot);
    if (handle == kNoHandle)
        return aErrMedia;
    aErr result = aErrNone;
    StoreRef ref{address, kOpWrite, handle, 0};
    for (uint32_t done = 0; done < length && result == aErrNone;) {
        const uint32_t n = std::min(length - done, kStoreChunk);
        uint8_t req[3 + kStoreChunk] = {kStoreCommand, kOpWrite, handle};
        uint8_t sum = 0;
        for (uint32_t i = 0; i < n; i++) {
            req[3 + i] = data[done + i];
            sum = (uint8_t)(sum + data[done + i]);
        }
        PacketPtr r;
        result = sExchange(h, address, req, 3 + n, sStoreReplyFilter, &ref, kReplyMS, &r);
        if (result != aErrNone)
            break;
        /* Every write reply carries the chunk's sum (or the device's code). */
        if (r->data[1] & kReplyErrorBit)
            result = sDeviceCode(r->length > 3 ? r->data[3] : 0);
        else if (r->length < 4)
            result = aErrPacket;
        else if (r->data[3] != sum)
            result = aErrIO;
        done += n;
    }
    const aErr closed = sCloseSlot(h, address, handle);
    return result != aErrNone ? result : closed;
}

aErr Link::unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer,
                           uint32_t bufferLength, uint32_t* unloadedLength)
{
    if (unloadedLength == nullptr || (buffer == nullptr && bufferLength > 0))
        return aErrParam;
    *unloadedLength = 0;
    uint32_t h = 0;
    aErr e = sLinkReady(*m_impl, address, &h);
    if (e != aErrNone)
        return e;
    uint32_t size = 0;
    e = sSlotValue(h, address, kOpSize, store, slot, &size);
    if (e != aErrNone)
        return e;
    const uint8_t handle = sOpenSlot(h, address, kOpOpenRead, store, slot);
    if (handle == kNoHandle)
        return aErrMedia;
    const uint32_t limit = std::min(size, bufferLength);
    uint32_t count = 0;
    aErr result = aErrNone;
    const uint8_t req[] = {kStoreCommand, kOpRead, handle};
    StoreRef ref{address, kOpRead, handle, 0};
    while (count < limit) {
        PacketPtr r;
        result = sExchange(h, address, req, sizeof req, sStoreReplyFilter, &ref, kReplyMS, &r);
        if (result != aErrNone)
            break;
        if (r->data[1] & kReplyErrorBit) {
            result = sDeviceCode(r->length > 3 ? r->data[3] : 0);
            break;
        }
        /* A reply without data bytes would never end the read. */
        if (r->length <= 3) {
            result = aErrIO;
            break;
        }
        const uint32_t n = std::min<uint32_t>(r->length - 3u, limit - count);
        memcpy(buffer + count, r->data + 3, n);
        count += n;
    }
    const aErr closed = sCloseSlot(h, address, handle);
    *unloadedLength = count;
    if (result != aErrNone)
        return result;
    if (closed != aErrNone)
        return closed;
    return size > bufferLength ? aErrOverrun : aErrNone;
}

aErr Link::getFactoryData(uint8_t address, uint8_t area, uint8_t* buffer, uint32_t size,
                          uint32_t* length)
{
    /* An area above 15 would set the request's flag bits. */
    if (area > kFactoryAreaMax || buffer == nullptr || length == nullptr)
        return aErrParam;
    *length = 0;
    uint32_t h = 0;
    aErr e = sLinkReady(*m_impl, address, &h);
    if (e != aErrNone)
        return e;
    FactoryRef ref{address, area};
    uint8_t req[] = {kFactoryCommand, (uint8_t)(area | kFactoryFirst)};
    uint32_t count = 0;
    for (;;) {
        PacketPtr r;
        e = sExchange(h, address, req, sizeof req, sFactoryDataFilter, &ref, kReplyMS, &r);
        if (e == aErrNone)
            e = sFactoryError(r.get());
        if (e != aErrNone)
            return e;
        const uint32_t n = r->length - 2u;
        /* The data must leave at least one byte of the buffer free. */
        if (count + n >= size)
            return aErrOverrun;
        memcpy(buffer + count, r->data + 2, n);
        count += n;
        *length = count;
        if (r->length < 2 + kFactoryChunk)
            break;
        req[1] = area;
    }
    return sFactoryClose(h, address, count);
}

aErr Link::setFactoryData(uint8_t address, uint8_t area, const uint8_t* data, uint32_t length)
{
    if (area > kFactoryAreaMax || (data == nullptr && length > 0))
        return aErrParam;
    uint32_t h = 0;
    aErr e = sLinkReady(*m_impl, address, &h);
    if (e != aErrNone)
        return e;
    FactoryRef ref{address, area};
    uint32_t sent = 0;
    while (sent < length) {
        const uint32_t n = std::min(length - sent, kFactoryChunk);
        uint8_t req[2 + kFactoryChunk] = {
            kFactoryCommand,
            (uint8_t)(area | kFactoryWrite | (sent == 0 ? kFactoryFirst : 0))};
        memcpy(req + 2, data + sent, n);
        PacketPtr r;
        e = sExchange(h, address, req, 2 + n, sFactoryDataFilter, &ref, kReplyMS, &r);
        if (e == aErrNone)
            e = sFactoryError(r.get());
        if (e != aErrNone)
            return e;
        if (r->length != 2)
            return aErrSize;
        sent += n;
    }
    return sFactoryClose(h, address, sent);
}

}  // namespace Tessal
}  // namespace Quenlor
