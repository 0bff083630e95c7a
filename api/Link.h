/*
 * Link: the object-layer handle of one connection to a device.
 *
 * A Link finds a device, asks the link layer for a link of the right
 * transport, waits until it runs, and then moves packets, UEI requests and
 * stream samples over it and can log its packets to a file.
 *
 * Copies are cheap: every copy (copy construction or assignment) refers to
 * one shared implementation (connection, configuration, link spec, name, stream
 * subscriptions), which is torn down once, when the last copy goes.  The
 * teardown stops and joins the stream worker and stops the packet logger
 * before the link they read is released.
 */
#ifndef _Tessal_Link_H_
#define _Tessal_Link_H_

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkSpecifier.h"
#include "aPacket.h"

namespace Quenlor {
namespace Tessal {

/* Network-transport configuration of a Link. */
struct aLIBEXPORT NimboConfig {
    uint8_t enabled = 1;          /* USB through a local link server; Nimbo links allowed */
    uint8_t fallback = 1;         /* discoverAndConnect may retry over the other transport */
    uint8_t localOnly = 1;        /* local link server on 127.0.0.1 only */
    uint32_t assignedPort = 0;    /* TCP port of the local link server */
    uint32_t networkInterface = 0x0100007Fu;  /* 127.0.0.1, network order */
};

/* Value types of a UEI. */
enum ueiType : uint32_t {
    ueiTypeVoid = 0,
    ueiTypeByte = 1,
    ueiTypeShort = 2,
    ueiTypeInt = 4,
    ueiTypeBytes = 5
};

/* UEI flag bits on the wire. */
constexpr uint8_t ueiOptionGet = 0x40;
constexpr uint8_t ueiOptionSet = 0x80;
constexpr uint8_t ueiOptionSetReply = 0xC0;
constexpr uint8_t ueiSpecifierRequest = 0x20;
constexpr uint8_t ueiSpecifierStream = 0x40;
constexpr uint8_t ueiSpecifierError = 0x80;
constexpr uint8_t ueiSpecifierIndexMask = 0x1F;
constexpr uint8_t ueiMaxIndex = 31;
constexpr uint8_t ueiMaxOption = 63;

/* One UEI request or reply. */
struct aLIBEXPORT uei {
    uint8_t module = 0;     /* destination, and expected source of the reply */
    uint8_t command = 0;    /* entity class code */
    uint8_t option = 0;     /* option number plus flag bits */
    uint8_t specifier = 0;  /* entity index plus flag bits */
    union {
        uint8_t byteVal;
        uint16_t shortVal;
        uint32_t intVal;
        uint8_t* bytePtr;
    } value{};
    uint32_t sequence = 0;        /* bytes get: low byte next sequence, second byte continue flag */
    uint32_t byteCount = 0;       /* type 5: bytes; bytes get: capacity */
    uint32_t* received = nullptr; /* bytes get: the caller's received count */
    uint32_t type = ueiTypeVoid;  /* ueiType */
};

/* Match filter over queued incoming packets: non-zero takes the packet. */
typedef aPacketMatchProc ueiFilterProc;

struct LinkImpl;

class aLIBEXPORT Link {
public:
    /* ---- streaming types ---- */
    /* "Any" in a stream key or pattern; defined (and exported) by the library. */
    static const uint8_t STREAM_WILDCARD = 0xFF;
    enum STREAM_KEY {
        STREAM_KEY_MODULE = 0,
        STREAM_KEY_COMMAND = 1,
        STREAM_KEY_OPTION = 2,
        STREAM_KEY_INDEX = 3,
        STREAM_KEY_SUBINDEX = 4
    };
    enum STREAM_PACKET {
        STREAM_PACKET_NONE = 0,
        STREAM_PACKET_U8 = 1,
        STREAM_PACKET_U16 = 2,
        STREAM_PACKET_U32 = 3,
        STREAM_PACKET_STATUS = 4,
        STREAM_PACKET_U8_SUBINDEX = 5,
        STREAM_PACKET_U16_SUBINDEX = 6,
        STREAM_PACKET_U32_SUBINDEX = 7
    };
    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };
    typedef std::function<uint8_t(const aPacket*, void*)> StreamCallback;

    /* ---- construction ---- */
    explicit Link(const char* name = "Link");
    Link(linkSpec spec, const char* name);
    Link(const Link& other);             /* shares other's connection */
    Link& operator=(const Link& other);  /* shares other's connection */
    ~Link();

    /* ---- discovery ---- */
    static aErr sDiscover(linkType type, bool (*callback)(const linkSpec*, bool* success, void* ref),
                          void* ref, uint32_t networkInterface);
    static aErr sDiscover(linkType type, std::list<linkSpec>* list, uint32_t networkInterface);
    static bool sFindAll(const linkSpec* spec, bool* success, void* ref);

    /* ---- configuration and connection ---- */
    aErr getConfig(NimboConfig* config);
    aErr setConfig(NimboConfig config);
    /* A USB device that another program holds gives aErrBusy; with the
     * fallback (and server links) on, it is reached through that program's
     * local link server instead, looked for up to 10 s (the holder may still
     * be starting it). */
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
    aErr connect();
    aErr connectThroughLinkModule(Link& other);
    bool isConnected();
    linkStatus getStatus();
    aErr disconnect();
    aErr reset();
    aErr getModuleAddress(uint8_t* address);
    const char* getName();
    aErr getLinkSpecifier(linkSpec* spec);
    aErr setLinkSpecifier(linkSpec spec);
    bool hasLinkSpecifier() const;
    /* Link id in the managed link table (0 = none). */
    uint32_t getLinkHandle() const;

    /* ---- packets and UEIs ----
     * A request (sendPacket, sendUEI) goes out once no answer to another
     * request out on the link could be taken for its own: while one is
     * awaited, or went unanswered and may still be answered, it waits (and
     * drops that late answer); aErrTimeout when its turn did not come
     * within 10 s.  The receive on the thread that sent it takes its
     * answer; no other reader does. */
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* data);
    aErr sendUEI(uei u);
    aErr sendUEI(uei u, uint8_t subindex);
    aErr receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                    ueiFilterProc filter);
    aErr receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply);
    aErr dropMatchingUEIPackets(uint8_t address, uint8_t command, uint8_t option, uint8_t index);
    aErr enablePooledPackets(bool enable);
    /* The default UEI reply filter (ref: the expected reply as a uei). */
    static uint8_t sUEIReplyFilter(const aPacket* packet, void* ref);

    /* ---- streaming ---- */
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
    static bool isStreamPacket(const aPacket* packet);
    static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* type);
    static bool isSubindexType(STREAM_PACKET type);
    static bool isStreamSample(const aPacket* packet);
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                                uint8_t* subindex);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);
    /* Consumes every stream packet (ref: the implementation record). */
    static bool linkStreamFilter(const aPacket* packet, void* ref);

    /* Subscribes (enable) or unsubscribes one stream; STREAM_WILDCARD in the
     * command, option or index means any.  An odd module or STREAM_WILDCARD
     * as module, an option above 63 or an index above 31 (other than the
     * wildcard) gives aErrParam before anything is sent. */
    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                bool enable, StreamCallback callback, void* ref);
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    aErr isLinkStreaming(uint8_t address, uint8_t* streaming);
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subindex, uint32_t* value);
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex, bool lock = true);
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                         uint8_t subindex, StreamStatusEntry* entries, uint32_t capacity,
                         uint32_t* count);
    /* Stream callbacks dropped because the worker's ring was full. */
    uint32_t getStreamOverflowCount() const;

    /* ---- store slots and factory data ----
     * Transfers with one module outside the UEI scheme.  Every reply is
     * matched on the module's address as well as the operation, store and
     * slot (or handle), or the factory area.  A missing reply is
     * aErrTimeout; an error reply gives the device's code. */
    aErr storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, uint32_t* capacity);
    aErr storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, uint32_t* size);
    /* Writes `length` bytes in chunks of 25, each acknowledged with its sum. */
    aErr loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data,
                       uint32_t length);
    /* Reads at most bufferLength bytes; aErrOverrun (with the buffer full)
     * when the slot holds more.  unloadedLength always gets the count read. */
    aErr unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer,
                         uint32_t bufferLength, uint32_t* unloadedLength);
    /* Area 0 to 15.  The data must leave at least one byte of the buffer
     * free (aErrOverrun otherwise). */
    aErr getFactoryData(uint8_t address, uint8_t area, uint8_t* buffer, uint32_t size,
                        uint32_t* length);
    aErr setFactoryData(uint8_t address, uint8_t area, const uint8_t* data, uint32_t length);

    /* ---- packet log ---- */
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

private:
    std::shared_ptr<LinkImpl> m_impl;
};

}  // namespace Tessal
}  // namespace Quenlor

#endif /* _Tessal_Link_H_ */
