/*
 * Builds and drives IPv4 UDP multicast sockets for one group and port, each fixed at creation as
 * either a sender or a receiver. aMulticast_Create turns the numeric addresses into text, resolves
 * them through sResolve, then opens and configures the socket step by step. Any failed step hands
 * the partly built record to sRelease and returns NULL. Send and Receive check the record's role
 * before touching the socket, and Destroy frees everything Create set up.
 */
#include "aMulticast.h"

#include "aDebug.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// group is both the membership joined and the destination of every send; interfaceAddress picks
// the local interface; bindAddress is the port a receiver binds.
struct aMulticastRecord {
    int socket;
    struct addrinfo* group;
    struct addrinfo* bindAddress;
    struct addrinfo* interfaceAddress;
    uint8_t sender;
};

namespace {

#define MC_TRACE(...) aDebug_Printf(aDEBUG_MULTICAST, __VA_ARGS__)

/* Asks the resolver for a numeric host/service; NULL (and a trace line) on
 * failure.  A NULL host gives the passive (any) address. */
struct addrinfo* sResolve(const char* host, const char* service, int family, int socktype,
                          int protocol)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Numeric-only flags keep getaddrinfo from doing name or service lookups; AI_PASSIVE applies
    // only to a NULL host, giving the wildcard address.
    hints.ai_flags = (host == NULL ? AI_PASSIVE : 0) | AI_NUMERICSERV;
    if (host != NULL)
        hints.ai_flags |= AI_NUMERICHOST;
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    hints.ai_protocol = protocol;
    struct addrinfo* result = NULL;
    int rc = getaddrinfo(host, service, &hints, &result);
    if (rc != 0) {
        MC_TRACE("Invalid address %s, getaddrinfo failed: %d\n", host ? host : "(any)", rc);
        return NULL;
    }
    return result;
}

// Accepts a record at any stage of construction, since every member is NULL or -1 until set.
void sRelease(aMulticastRecord* record)
{
    if (record == NULL)
        return;
    if (record->group != NULL)
        freeaddrinfo(record->group);
    if (record->bindAddress != NULL)
        freeaddrinfo(record->bindAddress);
    if (record->interfaceAddress != NULL)
        freeaddrinfo(record->interfaceAddress);
    if (record->socket >= 0)
        close(record->socket);
    free(record);
}

// Casts without checking, so the address must be AF_INET; Create checks the family before its
// first call.
struct in_addr sIPv4(const struct addrinfo* info)
{
    return ((const struct sockaddr_in*)info->ai_addr)->sin_addr;
}

} // namespace

aMulticastRecord* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                                    bool sender)
{
    aMulticastRecord* record = (aMulticastRecord*)calloc(1, sizeof(aMulticastRecord));
    if (record == NULL)
        return NULL;
    // calloc leaves socket at 0, a valid descriptor, so -1 marks "no socket" before any failure
    // path can reach sRelease.
    record->socket = -1;
    record->sender = sender ? 1 : 0;

    if (interfaceAddress == 0)
        interfaceAddress = htonl(INADDR_LOOPBACK);
    // A dotted quad needs at most 16 bytes including the terminator, and port 65535 needs five
    // digits plus one.
    char groupText[22];
    char interfaceText[22];
    char portText[6];
    struct in_addr in;
    in.s_addr = groupAddress;
    inet_ntop(AF_INET, &in, groupText, sizeof(groupText));
    in.s_addr = interfaceAddress;
    inet_ntop(AF_INET, &in, interfaceText, sizeof(interfaceText));
    snprintf(portText, sizeof(portText), "%u", (unsigned)port);

    record->group = sResolve(groupText, portText, AF_UNSPEC, SOCK_DGRAM, IPPROTO_UDP);
    if (record->group == NULL) {
        MC_TRACE("Unable to convert multicast address '%s - port: %s': Error %d\n", groupText,
                 portText, errno);
        sRelease(record);
        return NULL;
    }
    // The bind and interface lookups reuse the group's family, type and protocol so all three
    // addresses match the socket.
    const int family = record->group->ai_family;
    const int socktype = record->group->ai_socktype;
    const int protocol = record->group->ai_protocol;

    // A sender resolves its interface on port 0, but only a receiver binds, on the wildcard
    // address at the group port.
    record->bindAddress = sender ? sResolve(interfaceText, "0", family, socktype, protocol)
                                 : sResolve(NULL, portText, family, socktype, protocol);
    if (record->bindAddress == NULL) {
        MC_TRACE("Unable to convert bind address '%s': Error %d\n",
                 sender ? interfaceText : "(any)", errno);
        sRelease(record);
        return NULL;
    }
    record->interfaceAddress = sResolve(interfaceText, "0", family, socktype, protocol);
    if (record->interfaceAddress == NULL) {
        MC_TRACE("Unable to convert interface address '%s': Error %d\n", interfaceText, errno);
        sRelease(record);
        return NULL;
    }

    record->socket = socket(family, socktype | SOCK_CLOEXEC, protocol);
    if (record->socket < 0) {
        MC_TRACE("socket() failed with with error code %d\n", errno);
        sRelease(record);
        return NULL;
    }
    // Reuse is explicitly off, so a second receiver on a port already held fails to bind.
    int off = 0;
    if (setsockopt(record->socket, SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off)) != 0) {
        MC_TRACE("Failed to set reuse %d\n", errno);
        sRelease(record);
        return NULL;
    }
    if (!sender
        && bind(record->socket, record->bindAddress->ai_addr, record->bindAddress->ai_addrlen)
               != 0) {
        // EADDRINUSE is the expected result of a port already in use and is returned quietly.
        if (errno != EADDRINUSE)
            MC_TRACE("bind() failed with error code %d\n", errno);
        sRelease(record);
        return NULL;
    }

    if (family != AF_INET) {
        MC_TRACE("Attempting to join multicast group for invalid address family!\n");
        sRelease(record);
        return NULL;
    }
    // Both senders and receivers join the group on the chosen interface.
    struct ip_mreq membership;
    membership.imr_multiaddr = sIPv4(record->group);
    membership.imr_interface = sIPv4(record->interfaceAddress);
    if (setsockopt(record->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership))
        != 0) {
        MC_TRACE("JoinMulticastGroup: setsockopt failed with error code %d\n", errno);
        sRelease(record);
        return NULL;
    }
    struct in_addr outgoing = sIPv4(record->interfaceAddress);
    if (setsockopt(record->socket, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing)) != 0) {
        MC_TRACE("Failed to set send interface. error code %d\n", errno);
        sRelease(record);
        return NULL;
    }
    // A time-to-live of 1 keeps datagrams on the local network segment.
    unsigned char ttl = 1;
    if (setsockopt(record->socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
        MC_TRACE("SetMulticastTtl: setsockopt() failed with error code %d\n", errno);
        sRelease(record);
        return NULL;
    }
    struct timeval timeout;
    // With the 1000 ms constant this gives tv_sec 1 and tv_usec 0.
    timeout.tv_sec = aMULTICAST_RECEIVE_TIMEOUT_MS / 1000;
    timeout.tv_usec = (aMULTICAST_RECEIVE_TIMEOUT_MS % 1000) * 1000;
    if (setsockopt(record->socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
        MC_TRACE("SetReceivTimeout: setsockopt() failed with error code %d\n", errno);
        sRelease(record);
        return NULL;
    }
    // Loopback delivers a sender's datagrams to receivers on the same host.
    unsigned char loop = 1;
    if (setsockopt(record->socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
        MC_TRACE("SetMulticastLoopBack: setsockopt() failed with error code %d\n", errno);
        sRelease(record);
        return NULL;
    }
    return record;
}

int aMulticast_Send(aMulticastRecord* record, const char* data, int length)
{
    // The checks run in a fixed order: a NULL record gives -2, a receiving record -3, and bad data
    // or a negative length -1. A length of 0 sends an empty datagram.
    if (record == NULL)
        return -2;
    if (!record->sender)
        return -3;
    if (data == NULL || length < 0)
        return -1;
    // MSG_NOSIGNAL suppresses SIGPIPE on a send error.
    ssize_t sent = sendto(record->socket, data, (size_t)length, MSG_NOSIGNAL,
                          record->group->ai_addr, record->group->ai_addrlen);
    if (sent < 0) {
        MC_TRACE("sendto() failed with error code %d\n", errno);
        return -1;
    }
    return (int)sent;
}

int aMulticast_Receive(aMulticastRecord* record, char* buffer, int size)
{
    if (record == NULL)
        return -2;
    if (record->sender)
        return -3;
    if (buffer == NULL || size < 0)
        return -1;
    // The sender's address is discarded, and a datagram longer than size is cut to size bytes.
    ssize_t received = recvfrom(record->socket, buffer, (size_t)size, 0, NULL, NULL);
    if (received < 0) {
        /* A time-out is the ordinary "nothing arrived". */
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            MC_TRACE("recvfrom() failed with error code %d\n", errno);
        return -1;
    }
    return (int)received;
}

// A second call on the same pointer returns -2, because the first call sets it to NULL.
int aMulticast_Destroy(aMulticastRecord** record)
{
    if (record == NULL || *record == NULL)
        return -2;
    sRelease(*record);
    *record = NULL;
    return 0;
}
