#include "aBeacon.h"

#include "aBeaconInterface.h"
#include "aDebug.h"
#include "aTime.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxBeacon = 255;   /* largest payload either carrier takes */
constexpr int kPipeTimeoutMS = 1000; /* idle wait of our own beacon */

bool isLoopback(uint32_t networkOrder)
{
    return (ntohl(networkOrder) >> 24) == 127;
}

/* ---- our own carrier: the loopback beacon, and a beacon on one interface ---- */

/* Where our own beacon sends and what it answers to CONFIGURE.  On the
 * loopback interface: 127.255.255.255, "127.0.0.1", and only datagrams from
 * 127.0.0.0/8 are handed out.  On another interface: its broadcast address,
 * its own address, and datagrams from anywhere (as the messaging library's
 * beacon, whose listening socket is bound to 0.0.0.0 too).  No address: no
 * socket, and CONFIGURE answers "". */
struct OwnBeaconPlace {
    uint32_t sendTo = 0;   /* network order */
    std::string host;      /* dotted text of the address used */
    bool loopbackOnly = false;
};

OwnBeaconPlace loopbackPlace()
{
    OwnBeaconPlace p;
    p.sendTo = htonl(0x7FFFFFFFu); /* 127.255.255.255 */
    p.host = "127.0.0.1";
    p.loopbackOnly = true;
    return p;
}

/* The interface that carries the dotted address `text`: its address and
 * broadcast address.  Anything else (no such interface, one without
 * broadcast, "", "*") leaves the place empty. */
OwnBeaconPlace interfacePlace(const std::string& text)
{
    OwnBeaconPlace p;
    struct in_addr want;
    if (inet_pton(AF_INET, text.c_str(), &want) != 1)
        return p;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return p;
    for (const struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET ||
            ((const struct sockaddr_in*)ifa->ifa_addr)->sin_addr.s_addr != want.s_addr)
            continue;
        /* The broadcast address from the netmask (as the messaging library
         * finds it): an address set without one reports its own address. */
        if ((ifa->ifa_flags & IFF_BROADCAST) != 0 && ifa->ifa_netmask != nullptr &&
            ifa->ifa_netmask->sa_family == AF_INET) {
            uint32_t mask = ((const struct sockaddr_in*)ifa->ifa_netmask)->sin_addr.s_addr;
            p.sendTo = (want.s_addr & mask) | ~mask;
            p.host = text;
        }
        break;
    }
    freeifaddrs(list);
    return p;
}

struct OwnBeacon {
    zsock_t* pipe = nullptr;
    OwnBeaconPlace place;
    int fd = -1;
    uint16_t port = 0;
    zframe_t* transmit = nullptr;
    zframe_t* filter = nullptr;
    uint32_t interval = aBEACON_INTERVAL_MS;
    uint32_t pingAt = 0;
    bool terminated = false;

    ~OwnBeacon()
    {
        if (fd >= 0)
            close(fd);
        zframe_destroy(&transmit);
        zframe_destroy(&filter);
    }

    void configure(int wanted)
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
        port = (uint16_t)wanted;
        const char* host = "";
        int s = place.host.empty() ? -1 : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (s >= 0 && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
            setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 &&
            bind(s, (struct sockaddr*)&a, sizeof a) == 0) {
            fd = s;
            host = place.host.c_str();
        } else if (s >= 0) {
            aDebug_Printf(aDEBUG_SERVER_BEACON, "own beacon: no socket on port %u (%d)\n",
                          (unsigned)port, errno);
            close(s);
        }
        zstr_send(pipe, host);
    }

    void send()
    {
        if (fd < 0 || transmit == nullptr)
            return;
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = place.sendTo;
        if (sendto(fd, zframe_data(transmit), zframe_size(transmit), MSG_NOSIGNAL,
                   (struct sockaddr*)&to, sizeof to) < 0)
            aDebug_Printf(aDEBUG_SERVER_BEACON, "own beacon: send failed (%d)\n", errno);
    }

    void handlePipe()
    {
        zmsg_t* msg = zmsg_recv(pipe);
        if (msg == nullptr) {
            terminated = true;
            return;
        }
        char* command = zmsg_popstr(msg);
        if (command == nullptr) {
        } else if (streq(command, "CONFIGURE")) {
            char* p = zmsg_popstr(msg);
            configure(p != nullptr ? atoi(p) : 0);
            zstr_free(&p);
        } else if (streq(command, "PUBLISH")) {
            zframe_destroy(&transmit);
            transmit = zmsg_pop(msg);
            char* p = zmsg_popstr(msg);
            interval = p != nullptr && atoi(p) > 0 ? (uint32_t)atoi(p) : aBEACON_INTERVAL_MS;
            zstr_free(&p);
            if (transmit != nullptr && zframe_size(transmit) > kMaxBeacon)
                zframe_destroy(&transmit);
            pingAt = aTime_GetMSTicks();
        } else if (streq(command, "SILENCE")) {
            zframe_destroy(&transmit);
        } else if (streq(command, "SUBSCRIBE")) {
            zframe_destroy(&filter);
            filter = zmsg_pop(msg);
        } else if (streq(command, "UNSUBSCRIBE")) {
            zframe_destroy(&filter);
        } else if (streq(command, "$TERM")) {
            terminated = true;
        }
        zstr_free(&command);
        zmsg_destroy(&msg);
    }

    void handleUdp()
    {
        uint8_t buffer[kMaxBeacon];
        struct sockaddr_in from;
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, (struct sockaddr*)&from,
                             &fromLength);
        if (n < 0 || from.sin_family != AF_INET)
            return;
        if (!aBeacon_OwnBeaconDelivers(buffer, (size_t)n, from.sin_addr.s_addr, place.loopbackOnly,
                                        filter, transmit))
            return;
        char peer[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
        zstr_sendm(pipe, peer);
        zframe_t* frame = zframe_new(buffer, (size_t)n);
        zframe_send(&frame, pipe, 0);
    }

    void run()
    {
        zsock_signal(pipe, 0);
        while (!terminated) {
            zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0}, {nullptr, fd, ZMQ_POLLIN, 0}};
            long timeout = kPipeTimeoutMS;
            if (transmit != nullptr && fd >= 0) {
                int32_t left = (int32_t)(pingAt - aTime_GetMSTicks());
                timeout = left > 0 ? left : 0;
            }
            int rc = zmq_poll(items, fd >= 0 ? 2 : 1, timeout);
            if (rc < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (items[0].revents & ZMQ_POLLIN)
                handlePipe();
            if (fd >= 0 && (items[1].revents & ZMQ_POLLIN))
                handleUdp();
            if (transmit != nullptr && aTime_Reached(aTime_GetMSTicks(), pingAt)) {
                send();
                pingAt = aTime_GetMSTicks() + interval;
            }
        }
    }
};

/* Takes the place made for it by aBeacon_New. */
void ownBeaconActor(zsock_t* pipe, void* args)
{
    std::unique_ptr<OwnBeaconPlace> place((OwnBeaconPlace*)args);
    OwnBeacon b;
    b.pipe = pipe;
    b.place = *place;
    b.run();
}

/* The messaging library's beacons made here that have not been destroyed.
 * Such a beacon reads the library's process-wide interface setting when it
 * is configured, and again whenever a send fails; while one runs, that
 * setting is left alone (aBeacon_LibraryBeaconsRunning). */
std::mutex& libraryBeaconLock()
{
    static std::mutex m;
    return m;
}
std::vector<zactor_t*> gLibraryBeacons;

/* Counted by each library beacon as its very last step, before its thread
 * signals its end; read once a beacon is destroyed, so that the sanitizer
 * sees what that beacon did (its reads of the interface setting) as done
 * before whatever the destroying thread does next. */
std::atomic<unsigned> gLibraryBeaconsEnded{0};

void libraryBeaconActor(zsock_t* pipe, void* args)
{
    zbeacon(pipe, args);
    gLibraryBeaconsEnded.fetch_add(1, std::memory_order_release);
}

}  // namespace

zactor_t* aBeacon_New(bool loopback)
{
    aBeacon_PrepareMessaging();
    std::string text = loopback ? std::string("127.0.0.1") : std::string(zBeaconInterface_get());
    if (!loopback) {
        const char* library = zsys_interface();
        if (library != nullptr && aBeaconInterface_NameOf(text) == library) {
            std::lock_guard<std::mutex> g(libraryBeaconLock());
            try {
                gLibraryBeacons.reserve(gLibraryBeacons.size() + 1);
            } catch (...) {
                return nullptr;
            }
            zactor_t* beacon = zactor_new(libraryBeaconActor, nullptr);
            if (beacon != nullptr)
                gLibraryBeacons.push_back(beacon);
            return beacon;
        }
        /* The library's setting names another interface: a library beacon
         * of this process runs on it, and it must not change under that
         * beacon (aBeaconInterface.cpp). */
        aDebug_Printf(aDEBUG_SERVER_BEACON, "beacon on %s: the library's interface is %s, own beacon\n",
                      text.c_str(), library != nullptr ? library : "");
    }
    OwnBeaconPlace* place = new (std::nothrow) OwnBeaconPlace;
    if (place == nullptr)
        return nullptr;
    try {
        *place = loopback ? loopbackPlace() : interfacePlace(text);
    } catch (...) {
        delete place;
        return nullptr;
    }
    return zactor_new(ownBeaconActor, place);
}

void aBeacon_Destroy(zactor_t** beacon)
{
    if (beacon == nullptr || *beacon == nullptr)
        return;
    zactor_t* which = *beacon;
    /* The destroy waits on the pipe for the beacon's end, and a receive
     * time-out left from its use would cut that wait short: the pipe would
     * go while the beacon still runs, and a beacon it heard meanwhile would
     * block the actor for good in its send to the gone pipe (a thread and
     * its socket lost, and an abort at exit when the messaging library
     * closes that socket).  While waiting, the destroy reads and drops
     * what the beacon still sends, so the wait ends once it has read its
     * end. */
    zsock_set_rcvtimeo(which, -1);
    zactor_destroy(beacon);
    (void)gLibraryBeaconsEnded.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> g(libraryBeaconLock());
    for (auto it = gLibraryBeacons.begin(); it != gLibraryBeacons.end(); ++it)
        if (*it == which) {
            gLibraryBeacons.erase(it);
            break;
        }
}

bool aBeacon_LibraryBeaconsRunning()
{
    std::lock_guard<std::mutex> g(libraryBeaconLock());
    return !gLibraryBeacons.empty();
}

uint32_t aBeacon_Configure(zactor_t* beacon, uint16_t port, std::string* host)
{
    host->clear();
    if (beacon == nullptr || zsock_send(beacon, "si", "CONFIGURE", (int)port) != 0)
        return 0;
    char* name = zstr_recv(beacon);
    if (name == nullptr)
        return 0;
    try {
        *host = name;
    } catch (...) {
    }
    zstr_free(&name);
    struct in_addr a;
    if (inet_pton(AF_INET, host->c_str(), &a) != 1)
        return 0;
    return a.s_addr;
}

bool aBeacon_SpecIsValid(const linkSpec* spec)
{
    return spec != nullptr && spec->type == linkTypeNimbo && spec->serialNumber != 0 &&
           spec->transport2 >= 1 && spec->transport2 <= 65535;
}

bool aBeacon_ReadSpec(const void* payload, size_t size, linkSpec* spec)
{
    if (payload == nullptr || spec == nullptr || size != sizeof(linkSpec))
        return false;
    linkSpec read;
    memcpy(&read, payload, sizeof read);
    if (!aBeacon_SpecIsValid(&read))
        return false;
    *spec = read;
    return true;
}

bool aBeacon_SpecIsLocal(const linkSpec* spec, uint32_t host)
{
    return spec != nullptr &&
           (spec->transport == htonl(INADDR_LOOPBACK) || (host != 0 && spec->transport == host));
}

bool aBeacon_IsDiscoveryRequest(const void* payload, size_t size)
{
    const size_t textLength = strlen(aBEACON_DISCOVERY_TEXT);
    return payload != nullptr && size >= textLength &&
           memcmp(payload, aBEACON_DISCOVERY_TEXT, textLength) == 0;
}

bool aBeacon_SenderIsLocal(const char* sender, uint32_t host)
{
    struct in_addr from;
    return sender != nullptr && inet_pton(AF_INET, sender, &from) == 1 &&
           (from.s_addr == host || isLoopback(from.s_addr));
}

bool aBeacon_OwnBeaconDelivers(const void* payload, size_t size, uint32_t from, bool loopbackOnly,
                               zframe_t* filter, zframe_t* transmit)
{
    if (loopbackOnly && !isLoopback(from))
        return false;  /* on the loopback interface: only this host's beacons */
    if (filter == nullptr)
        return false;
    size_t fs = zframe_size(filter);
    if (size < fs || (fs > 0 && memcmp(payload, zframe_data(filter), fs) != 0))
        return false;
    if (transmit != nullptr && zframe_size(transmit) == size &&
        (size == 0 || memcmp(zframe_data(transmit), payload, size) == 0))
        return false;  /* our own */
    return true;
}

bool aBeaconListener::take(const void* payload, size_t size, linkSpec* spec)
{
    linkSpec read;
    if (spec == nullptr || !aBeacon_ReadSpec(payload, size, &read))
        return false;
    for (uint32_t serial : m_seen)
        if (serial == read.serialNumber)
            return false;
    aDebug_Printf(aDEBUG_DISCOVERY,
                  "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - "
                  "Type: %d - Model: %d\n",
                  read.serialNumber, (int)read.transport2, (int)read.transport, (int)read.type,
                  (int)read.model);
    if (m_localMode && !aBeacon_SpecIsLocal(&read, m_host)) {
        aDebug_Printf(aDEBUG_DISCOVERY, "We are in local mode, ignoring(1)\n");
        return false;
    }
    try {
        m_seen.push_back(read.serialNumber);
    } catch (...) {
    }
    *spec = read;
    return true;
}

linkSpec aBeacon_ServerSpec(uint32_t serialNumber, uint8_t model, uint32_t host, uint16_t port,
                            uint8_t moduleAddress)
{
    linkSpec s;
    memset(&s, 0, sizeof s);
    s.type = linkTypeNimbo;
    s.serialNumber = serialNumber;
    s.moduleAddress = moduleAddress;
    s.model = model;
    s.transport = host;
    s.transport2 = port;
    return s;
}

uint8_t _findLinkSpecs_beacon(bool localMode, aDiscoveryModuleFoundProc callback, void* ref)
{
    if (callback == nullptr)
        return 0;
    /* The beacon-interface lock is held: the interface text says which carrier. */
    std::string current = zBeaconInterface_get();
    bool loopback = current == "127.0.0.1";
    /* Destroyed however the loop ends (a callback may throw): a library
     * beacon left running would hold the library's interface for good. */
    struct Owner {
        zactor_t* beacon;
        ~Owner() { aBeacon_Destroy(&beacon); }
    } owner{aBeacon_New(loopback)};
    zactor_t* beacon = owner.beacon;
    if (beacon == nullptr)
        return 0;
    std::string hostText;
    uint32_t host = aBeacon_Configure(beacon, (uint16_t)aBEACON_PORT, &hostText);
    aDebug_Printf(aDEBUG_DISCOVERY, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n",
                  hostText.c_str(), (int)aBEACON_PORT);
    const char* text = aBEACON_DISCOVERY_TEXT;
    zsock_send(beacon, "sbi", "PUBLISH", text, strlen(text), (int)aBEACON_INTERVAL_MS);
    zsock_send(beacon, "sb", "SUBSCRIBE", "", (size_t)0);

    aBeaconListener listener(localMode, host);
    uint8_t count = 0;
    bool goOn = true;
    uint32_t deadline = aTime_GetMSTicks() + aBEACON_LISTEN_MS;
    while (goOn) {
        uint32_t now = aTime_GetMSTicks();
        if (aTime_Reached(now, deadline))
            break;
        uint32_t wait = deadline - now;
        zsock_set_rcvtimeo(beacon, (int)(wait < aBEACON_INTERVAL_MS ? wait : aBEACON_INTERVAL_MS));
        char* sender = zstr_recv(beacon);
        if (sender == nullptr)
            continue;
        zframe_t* frame = zframe_recv(beacon);
        /* Both are freed before the callback runs, which may throw. */
        linkSpec spec;
        bool take = frame != nullptr && listener.take(zframe_data(frame), zframe_size(frame), &spec);
        zframe_destroy(&frame);
        zstr_free(&sender);
        if (!take)
            continue;
        bool success = false;
        goOn = callback(&spec, &success, ref);
        if (success)
            count++;
    }
    aDebug_Printf(aDEBUG_DISCOVERY, "Done with discovery\n");
    zstr_sendx(beacon, "SILENCE", NULL);
    zstr_sendx(beacon, "UNSUBSCRIBE", NULL);
    return count;
}

uint8_t aDiscovery_Enumerate_NimboModules(aDiscoveryModuleFoundProc callback, void* ref,
                                          uint32_t networkInterface)
{
    if (callback == nullptr)
        return 0;
    const uint32_t localhost = htonl(INADDR_LOOPBACK);
    bool localMode = networkInterface == 0 || networkInterface == localhost;
    uint32_t interfaces[50];
    uint32_t found = aDiscovery_GetIPv4Interfaces(interfaces, 50);
    aDebug_Printf(aDEBUG_DISCOVERY, "aDiscovery_Enumerate_NimboModules found count: %d\n",
                  (int)found);
    char text[aDISCOVERY_IPV4_TEXT_SIZE] = "127.0.0.1";
    if (!localMode && found > 0) {
        aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text);
        aDebug_Printf(aDEBUG_DISCOVERY, "New Interface: %s\n", text);
    }
    if (!zBeaconInterface_backupSetAndLock(text))
        return 0;
    uint8_t count = 0;
    try {
        count = _findLinkSpecs_beacon(localMode, callback, ref);
    } catch (...) {
    }
    zBeaconInterface_restoreAndUnlock();
    return count;
}
