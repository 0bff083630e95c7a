/*
 * libFuzzer target: what discovery reads from the network.  The input holds
 * a few settings and then datagram payloads, each as a 2-byte little-endian
 * length and its bytes.  Every payload goes through:
 *  - the listener's reading of a 128-byte link spec (aBeacon_ReadSpec) and a
 *    discovery listener (aBeaconListener: each serial number once, local mode
 *    keeping only link specs served from this host);
 *  - the server's test for the discovery text;
 *  - our own beacon's delivery rule (its filter, its own transmission, the
 *    sender's address on the loopback interface);
 *  - the server's test of the sender's address text;
 *  - the reading of a TCP/IP discovery reply (aDiscovery_ParseReply);
 * and each result is checked against a plain statement of the rule.  The
 * link spec a server publishes is read back as a listener reads it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <czmq.h>

#include "aBeacon.h"
#include "aDiscoveryReply.h"

namespace {

void fail(const char* what)
{
    fprintf(stderr, "beacon: %s\n", what);
    abort();
}

uint32_t word(const uint8_t* p)
{
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

bool sameSpec(const linkSpec& a, const linkSpec& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

/* A dotted IPv4 address written plainly: four decimal parts of 0 to 255,
 * no leading zeros, nothing else.  *address in network order. */
bool dotted(const std::string& text, uint32_t* address)
{
    uint32_t value = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            pos++;
        }
        size_t start = pos;
        uint32_t n = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 4)
            n = n * 10 + (uint32_t)(text[pos++] - '0');
        size_t digits = pos - start;
        if (digits == 0 || digits > 3 || n > 255 || (digits > 1 && text[start] == '0'))
            return false;
        value = value << 8 | n;
    }
    if (pos != text.size())
        return false;
    *address = htonl(value);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const bool localMode = data[0] & 1;
    const uint32_t host = word(data + 1);
    data += 5;
    size -= 5;

    aBeaconListener listener(localMode, host);
    std::set<uint32_t> reported;
    std::string previous;
    bool havePrevious = false;
    const std::string text = aBEACON_DISCOVERY_TEXT;

    while (size >= 2) {
        size_t length = (size_t)data[0] | (size_t)data[1] << 8;
        data += 2;
        size -= 2;
        if (length > size)
            length = size;
        const std::string payload(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(payload.data());

        /* A link spec as a listener reads it. */
        bool valid = length == sizeof(linkSpec) && word(bytes) == linkTypeNimbo &&
                     word(bytes + 4) != 0 && word(bytes + 28) >= 1 && word(bytes + 28) <= 65535;
        linkSpec spec;
        memset(&spec, 0xA5, sizeof spec);
        const linkSpec untouched = spec;
        bool read = aBeacon_ReadSpec(bytes, length, &spec);
        if (read != valid)
            fail("spec accepted or refused against the rule");
        if (read ? memcmp(&spec, bytes, sizeof spec) != 0 : !sameSpec(spec, untouched))
            fail("spec not the payload's bytes, or touched when refused");

        /* The listener: each serial once, local mode only this host's. */
        bool local = valid && (spec.transport == htonl(INADDR_LOOPBACK) ||
                               (host != 0 && spec.transport == host));
        bool expected = valid && !reported.count(spec.serialNumber) && (!localMode || local);
        linkSpec taken;
        memset(&taken, 0, sizeof taken);
        if (listener.take(bytes, length, &taken) != expected)
            fail("listener reported against the rule");
        if (expected) {
            reported.insert(taken.serialNumber);
            if (!sameSpec(taken, spec))
                fail("listener reported another spec");
        }

        /* The server's test for the discovery text. */
        bool request = payload.compare(0, text.size(), text) == 0 && length >= text.size();
        if (aBeacon_IsDiscoveryRequest(bytes, length) != request)
            fail("discovery text test");

        /* Our own beacon's delivery rule, on the loopback interface and on
         * another: the payload's first word (or the host) as sender, the
         * previous payload as filter prefix and as the beacon's own
         * transmission. */
        uint32_t from = length >= 4 ? word(bytes) : host;
        bool fromHere = (ntohl(from) >> 24) == 127;
        std::string filter = havePrevious ? previous.substr(0, previous.size() / 2) : std::string();
        for (int variant = 0; variant < 6; variant++) {
            bool loopbackOnly = variant < 3;
            zframe_t* filterFrame =
                variant % 3 == 0 ? nullptr : zframe_new(filter.data(), filter.size());
            zframe_t* transmitFrame =
                variant % 3 == 2 && havePrevious ? zframe_new(previous.data(), previous.size()) : nullptr;
            bool delivered = (fromHere || !loopbackOnly) && filterFrame != nullptr &&
                             payload.compare(0, filter.size(), filter) == 0 &&
                             length >= filter.size() &&
                             !(transmitFrame != nullptr && previous == payload);
            if (aBeacon_OwnBeaconDelivers(bytes, length, from, loopbackOnly, filterFrame,
                                          transmitFrame) != delivered)
                fail("own beacon's delivery rule");
            zframe_destroy(&filterFrame);
            zframe_destroy(&transmitFrame);
        }

        /* The sender's address text (up to the first NUL, as czmq hands it). */
        std::string sender(payload.c_str());
        uint32_t address = 0;
        bool senderLocal =
            dotted(sender, &address) && (address == host || (ntohl(address) >> 24) == 127);
        if (aBeacon_SenderIsLocal(sender.c_str(), host) != senderLocal)
            fail("sender address test");

        /* A TCP/IP discovery reply from `host`. */
        bool reply = length == aDISCOVERY_PACKET_SIZE && bytes[1] != 0 && (bytes[1] & 1) == 0 &&
                     (bytes[2] | bytes[3] << 8) != 0;
        linkSpec fromReply;
        memset(&fromReply, 0xA5, sizeof fromReply);
        if (aDiscovery_ParseReply(bytes, length, host, &fromReply) != reply)
            fail("discovery reply accepted or refused against the rule");
        if (reply) {
            uint32_t serial = word(bytes + 4);
            if (fromReply.type != linkTypeTCPIP || fromReply.serialNumber != serial ||
                fromReply.moduleAddress != bytes[1] || fromReply.routerAddress != bytes[1] ||
                fromReply.routerSerialNumber != serial || fromReply.model != bytes[12] ||
                fromReply.transport != host ||
                fromReply.transport2 != (uint32_t)(bytes[2] | bytes[3] << 8))
                fail("discovery reply read wrongly");
            for (uint32_t w = 0; w < 24; w++)
                if (fromReply.more[1 + w] != 0)
                    fail("discovery reply leaves words set");
        } else if (!sameSpec(fromReply, untouched)) {
            fail("refused discovery reply touched the link spec");
        }

        /* The link spec a server would publish from these values, read back. */
        if (length >= 10) {
            uint32_t serial = word(bytes);
            uint8_t model = bytes[4];
            uint16_t port = (uint16_t)(bytes[8] | bytes[9] << 8);
            linkSpec published = aBeacon_ServerSpec(serial, model, host, port);
            linkSpec back;
            bool ok = aBeacon_ReadSpec(&published, sizeof published, &back);
            if (ok != (serial != 0 && port != 0))
                fail("published spec not read back");
            if (ok && (back.serialNumber != serial || back.model != model ||
                       back.transport != host || back.transport2 != port ||
                       back.moduleAddress != 0 || back.routerAddress != 0 ||
                       back.routerSerialNumber != 0))
                fail("published spec read back wrongly");
            for (uint32_t w = 0; ok && w < 24; w++)
                if (back.more[1 + w] != 0)
                    fail("published spec has words set beyond the port");
        }

        previous = payload;
        havePrevious = true;
    }
    return 0;
}
