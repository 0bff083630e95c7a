/*
 * Finds devices over USB, over TCP/IP by UDP multicast request and reply, or over Nimbo through a
 * separate enumerator, and reports each one to a callback as a linkSpec. The USB path lists the
 * platform's devices and keeps one row per serial number. The TCP/IP path opens a reply socket,
 * sends one request per usable IPv4 interface, then takes replies until none has come for a quiet
 * time or an overall limit passes. The find helpers run the same enumeration with a callback that
 * copies the first match and stops the walk.
 */
#include "aDiscovery.h"

#include "aBeacon.h"

#include "aDebug.h"
#include "aDiscoveryReply.h"
#include "aPlatformUSB.h"
#include "aTime.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

/* ---------------------------------------------------------------- USB --- */

struct UsbRow {
    // The row's key; never 0, since zero serials are skipped before a row is taken.
    uint32_t serialNumber;
    uint8_t model;
};

// Returns how many callbacks set success, not how many devices were found. A failed platform
// enumeration gives 0 and calls no callback.
uint8_t sEnumerateUSB(aDiscoveryModuleFoundProc callback, void* ref)
{
    // The loop below is bounded by both listed and devices.size(), so a listed count beyond the
    // buffer reads no further.
    std::vector<aUSBDeviceInfo> devices(aUSB_MAX_RAW_DEVICES);
    uint32_t listed = 0;
    aErr err = aPlatformUSB_Enumerate(devices.data(), (uint32_t)devices.size(), &listed);
    if (err != aErrNone) {
        aDebug_Printf(aDEBUG_DISCOVERY, "USB enumeration unavailable: %s\n",
                      aError_GetErrorText(err));
        return 0;
    }

    /* One row per serial number: interfaces of one device and repeated
     * entries report once, a later entry updating its row.  Serial number 0
     * (a serial text of neither form) takes no row; a 129th device is
     * dropped. */
    UsbRow rows[aDISCOVERY_MAX_USB_DEVICES];
    uint32_t used = 0;
    for (uint32_t i = 0; i < listed && i < devices.size(); ++i) {
        const aUSBDeviceInfo& d = devices[i];
        if (d.serialNumber == 0)
            continue;
        // Linear search over the rows in use; row == used means the serial is new and takes the
        // next slot.
        uint32_t row = 0;
        while (row < used && rows[row].serialNumber != d.serialNumber)
            ++row;
        if (row == used) {
            if (used == aDISCOVERY_MAX_USB_DEVICES) {
                aDebug_Printf(aDEBUG_DISCOVERY, "USB device 0x%08X dropped: table full\n",
                              d.serialNumber);
                continue;
            }
            ++used;
        }
        // A repeated serial overwrites its row, so the model of the last entry wins.
        rows[row].serialNumber = d.serialNumber;
        rows[row].model = d.model;
    }

    uint8_t count = 0;
    for (uint32_t row = 0; row < used; ++row) {
        // Each row gets a fresh spec that is destroyed right after its callback, so the callback
        // must copy whatever it keeps.
        linkSpec* spec = aLinkSpec_Create(linkTypeUSB);
        // A failed creation ends the walk; rows not yet reported are skipped and the count so far
        // is returned.
        if (spec == NULL)
            break;
        spec->serialNumber = rows[row].serialNumber;
        spec->model = rows[row].model;
        // For USB links, transport carries the serial number as well.
        spec->transport = rows[row].serialNumber;
        bool success = false;
        bool goOn = callback(spec, &success, ref);
        if (success)
            ++count;
        aLinkSpec_Destroy(&spec);
        // The spec is already destroyed when a false return stops the walk.
        if (!goOn)
            break;
    }
    return count;
}

/* ------------------------------------------------------------- TCP/IP --- */

class Socket {
public:
    // Owns one UDP socket, closed on destruction. fd() is negative when socket() failed or after
    // reset(), which is how a failed bind reaches the caller.
    Socket() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {}
    ~Socket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

bool sUsableAddress(const struct ifaddrs* ifa)
{
    if (ifa->ifa_addr == NULL || ifa->ifa_addr->sa_family != AF_INET)
        return false;
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0)
        return false;
    uint32_t address = ((const struct sockaddr_in*)ifa->ifa_addr)->sin_addr.s_addr;
    return address != htonl(INADDR_ANY) && address != htonl(INADDR_LOOPBACK);
}

/* Sends the request through the interface with `address` (network order);
 * INADDR_ANY leaves the choice to the routing table. */
bool sSendRequest(uint32_t address)
{
    // A new socket for each request, closed on return, so each interface's IP_MULTICAST_IF choice
    // applies to its own socket only.
    Socket sock;
    if (sock.fd() < 0)
        return false;
    int one = 1;
    setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (address != htonl(INADDR_ANY)) {
        struct in_addr ifaddr;
        ifaddr.s_addr = address;
        // A failure gives up on this address only; sSendRequests goes on with the next.
        if (setsockopt(sock.fd(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof(ifaddr)) != 0) {
            aDebug_Printf(aDEBUG_DISCOVERY, "IP_MULTICAST_IF failed: %d\n", errno);
            return false;
        }
    }
    struct sockaddr_in group;
    memset(&group, 0, sizeof(group));
    group.sin_family = AF_INET;
    group.sin_port = htons(aDISCOVERY_REQUEST_PORT);
    inet_pton(AF_INET, aDISCOVERY_GROUP, &group.sin_addr);
    uint8_t request[aDISCOVERY_PACKET_SIZE];
    aDiscovery_FormatRequest(request);
    // A short send counts as a failure, the same as an error.
    ssize_t sent = sendto(sock.fd(), request, sizeof(request), MSG_NOSIGNAL,
                          (const struct sockaddr*)&group, sizeof(group));
    if (sent != (ssize_t)sizeof(request)) {
        aDebug_Printf(aDEBUG_DISCOVERY, "discovery request not sent: %d\n", errno);
        return false;
    }
    return true;
}

/* Sends one request per usable local address; returns how many went out. */
uint32_t sSendRequests(void)
{
    struct ifaddrs* list = NULL;
    if (getifaddrs(&list) != 0) {
        aDebug_Printf(aDEBUG_DISCOVERY, "no address table (%d): default interface\n", errno);
        // Without an address table one request goes out through the routing table's choice and
        // counts as 1 when sent.
        return sSendRequest(htonl(INADDR_ANY)) ? 1 : 0;
    }
    uint32_t sent = 0;
    for (const struct ifaddrs* ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
        if (!sUsableAddress(ifa))
            continue;
        uint32_t address = ((const struct sockaddr_in*)ifa->ifa_addr)->sin_addr.s_addr;
        char text[aDISCOVERY_IPV4_TEXT_SIZE];
        // The text is used only for the trace line below.
        aDiscovery_ConvertIPv4Interface(address, text, sizeof(text));
        if (sSendRequest(address)) {
            ++sent;
            aDebug_Printf(aDEBUG_DISCOVERY, "discovery request sent through %s\n", text);
        }
    }
    freeifaddrs(list);
    return sent;
}

/* Opens the reply socket: UDP, address reuse, any local address, port 9889. */
void sOpenReplySocket(Socket& sock)
{
    // A socket that could not be made is left as it is; the caller sees fd() < 0.
    if (sock.fd() < 0)
        return;
    int one = 1;
    setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_port = htons(aDISCOVERY_REPLY_PORT);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock.fd(), (const struct sockaddr*)&local, sizeof(local)) != 0) {
        aDebug_Printf(aDEBUG_DISCOVERY, "reply socket bind failed: %d\n", errno);
        // Closing here makes sEnumerateTCPIP return 0, though the requests still go out.
        sock.reset();
    }
}

// Returns how many callbacks set success. The wait ends at the quiet time or the overall limit, on
// a receive error, when a copy cannot be made, or when the callback returns false.
uint8_t sEnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* ref)
{
    /* The reply socket is open before any request leaves, so no early reply
     * is lost. */
    Socket replies;
    sOpenReplySocket(replies);
    uint32_t sent = sSendRequests();
    // With no request out or no reply socket nothing can be heard, so the wait is skipped.
    if (sent == 0 || replies.fd() < 0)
        return 0;

    std::vector<uint32_t> seen;
    uint8_t count = 0;
    // Two deadlines in millisecond ticks: quietEnd moves forward with every valid reply, limitEnd
    // only by the callbacks' time.
    uint32_t quietEnd = aTime_GetMSTicks() + aDISCOVERY_QUIET_MS;
    uint32_t limitEnd = aTime_GetMSTicks() + aDISCOVERY_LIMIT_MS;
    for (;;) {
        uint32_t now = aTime_GetMSTicks();
        if (aTime_Reached(now, quietEnd) || aTime_Reached(now, limitEnd))
            break;
        uint32_t toQuiet = quietEnd - now;
        uint32_t toLimit = limitEnd - now;
        struct pollfd pfd;
        pfd.fd = replies.fd();
        pfd.events = POLLIN;
        pfd.revents = 0;
        // poll waits for the nearer deadline: with 300 ms left to the quiet end and 900 to the
        // limit, it waits at most 300.
        int ready = poll(&pfd, 1, (int)(toQuiet < toLimit ? toQuiet : toLimit));
        // EINTR and a timeout both loop back to test the deadlines again; any other poll error
        // ends the wait.
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;

        uint8_t data[64];
        struct sockaddr_in from;
        socklen_t fromLength = sizeof(from);
        memset(&from, 0, sizeof(from));
        /* MSG_TRUNC: the datagram's real length, so an oversized one is seen
         * as such and not read as its first 64 bytes. */
        ssize_t length = recvfrom(replies.fd(), data, sizeof(data), MSG_DONTWAIT | MSG_TRUNC,
                                  (struct sockaddr*)&from, &fromLength);
        // MSG_DONTWAIT: a datagram gone between poll and receive gives EAGAIN and a new poll,
        // never a blocked thread.
        if (length < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            aDebug_Printf(aDEBUG_DISCOVERY, "reply receive failed: %d\n", errno);
            break;
        }
        linkSpec spec;
        // The sender's address length, its family and the parse must all pass. A rejected datagram
        // does not move the quiet deadline.
        if (fromLength < sizeof(from) || from.sin_family != AF_INET
            || !aDiscovery_ParseReply(data, (size_t)length, from.sin_addr.s_addr, &spec)) {
            aDebug_Printf(aDEBUG_DISCOVERY, "ignored a malformed discovery reply (%d bytes)\n",
                          (int)length);
            continue;
        }
        // Any valid reply, even from a device already reported, restarts the quiet time.
        quietEnd = aTime_GetMSTicks() + aDISCOVERY_QUIET_MS;

        // Only devices not yet reported in this run reach the callback, so repeated replies from
        // one device report once.
        bool known = false;
        for (uint32_t serial : seen)
            known = known || serial == spec.serialNumber;
        if (known)
            continue;
        // The cap counts distinct devices reported, whatever their callbacks returned. Further new
        // devices are skipped but still restart the quiet time.
        if (seen.size() >= aDISCOVERY_MAX_TCPIP_DEVICES) {
            aDebug_Printf(aDEBUG_DISCOVERY, "device 0x%08X ignored: too many devices\n",
                          spec.serialNumber);
            continue;
        }
        seen.push_back(spec.serialNumber);
        aDebug_Printf(aDEBUG_DISCOVERY,
                      "Got NEW linkSpec(tcpip): SN: 0x%08X - Port: %u - Address: 0x%08X - "
                      "Module: %u - Model: %u\n",
                      spec.serialNumber, spec.transport2, ntohl(spec.transport),
                      spec.moduleAddress, spec.model);

        /* The callback's own time counts neither against the quiet time nor
         * against the overall limit. */
        uint32_t before = aTime_GetMSTicks();
        // The callback gets a heap copy that is destroyed right after it; a failed copy ends the
        // wait.
        linkSpec* copy = aLinkSpec_Copy(spec);
        if (copy == NULL)
            break;
        bool success = false;
        bool goOn = callback(copy, &success, ref);
        aLinkSpec_Destroy(&copy);
        if (success)
            ++count;
        if (!goOn)
            break;
        // An unsigned tick difference. Both deadlines move by it, so a callback taking 50 ms
        // pushes each 50 ms later.
        uint32_t spent = aTime_GetMSTicks() - before;
        quietEnd += spent;
        limitEnd += spent;
    }
    return count;
}

/* --------------------------------------------------------- find helpers --- */

struct FindContext {
    // The search key on entry; overwritten with the matching spec on success.
    linkSpec* spec;
    // When true, any nonzero serial matches and the key's serial is ignored.
    bool firstNonZero;
};

// Copies the first matching spec over ctx->spec, sets success and returns false to stop the
// enumeration; a spec that does not match lets it go on.
bool sFindCallback(const linkSpec* spec, bool* success, void* ref)
{
    FindContext* ctx = (FindContext*)ref;
    bool match = ctx->firstNonZero ? spec->serialNumber != 0
                                   : spec->serialNumber == ctx->spec->serialNumber;
    if (!match)
        return true;
    memcpy(ctx->spec, spec, sizeof(linkSpec));
    *success = true;
    return false;
}

// Returns a caller-owned spec of the module found, or NULL when creation failed or the enumeration
// counted no success. For USB and TCP/IP that count is nonzero only after sFindCallback copied a
// match.
linkSpec* sFind(linkType type, uint32_t serialNumber, bool firstNonZero, uint32_t networkInterface)
{
    linkSpec* spec = aLinkSpec_Create(type);
    if (spec == NULL)
        return NULL;
    spec->serialNumber = serialNumber;
    FindContext ctx = {spec, firstNonZero};
    if (aDiscovery_EnumerateModules(type, sFindCallback, &ctx, networkInterface) == 0)
        aLinkSpec_Destroy(&spec);
    return spec;
}

} // namespace

// Dispatches by link type; networkInterface is passed only to the Nimbo path. A null callback or
// any other type gives 0 with no work done.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface)
{
    if (callback == NULL)
        return 0;
    switch (type) {
    case linkTypeUSB:
        return sEnumerateUSB(callback, ref);
    case linkTypeTCPIP:
        return sEnumerateTCPIP(callback, ref);
    case linkTypeNimbo:
        return aDiscovery_Enumerate_NimboModules(callback, ref, networkInterface);
    default:
        return 0;
    }
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface)
{
    // Searching for serial 0 never matches over USB, since zero serials are skipped there.
    return sFind(type, serialNumber, false, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface)
{
    // The 0 key is ignored; the first module with a nonzero serial is taken.
    return sFind(type, 0, true, networkInterface);
}

// A buffer smaller than aDISCOVERY_IPV4_TEXT_SIZE gives 0 and is left untouched. Otherwise it
// returns the text's length, and leaves the buffer all zero when inet_ntop fails.
uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, uint32_t size)
{
    if (text == NULL || size < aDISCOVERY_IPV4_TEXT_SIZE)
        return 0;
    memset(text, 0, size);
    struct in_addr in;
    in.s_addr = address;
    if (inet_ntop(AF_INET, &in, text, size) == NULL) {
        memset(text, 0, size);
        return 0;
    }
    return (uint32_t)strlen(text);
}

// Stores at most maximum addresses in network order, in the table's order, by the same test the
// request sender uses, so an interface with several IPv4 addresses gives each of them. Gives 0
// when the table cannot be read.
uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t maximum)
{
    if (addresses == NULL)
        return 0;
    struct ifaddrs* list = NULL;
    if (getifaddrs(&list) != 0)
        return 0;
    uint32_t count = 0;
    for (const struct ifaddrs* ifa = list; ifa != NULL && count < maximum; ifa = ifa->ifa_next) {
        if (!sUsableAddress(ifa))
            continue;
        aDebug_Printf(aDEBUG_DISCOVERY, "Interface Found: %d\n", (int)count);
        addresses[count++] = ((const struct sockaddr_in*)ifa->ifa_addr)->sin_addr.s_addr;
    }
    freeifaddrs(list);
    aDebug_Printf(aDEBUG_DISCOVERY, "aDiscovery_GetIPv4Interfaces count: %d\n", (int)count);
    return count;
}
