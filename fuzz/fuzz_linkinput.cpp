/*
 * libFuzzer target: the bytes a device sends, through a link's own input
 * processing (aLinkInput.h: the steps the input thread runs on what its
 * stream reads, without threads or a stream, so every run is deterministic
 * and starts nothing).
 *
 * Input: a settings byte, a filter byte, then the bytes the stream gives.
 *   settings bit 0: the link starts syncing (as after aLink_Sync);
 *   bits 1-2: user packet filter: 0 none, 1 takes packets from the address
 *     given by the filter byte, 2 packets whose command is the filter byte,
 *     3 every packet;
 *   bit 3: 0xFF 0x00 in the stream stands for a read that gave no byte
 *     (0xFF followed by anything else is the byte 0xFF);
 *   bits 4-7: packet log: 0 off, else on with a ring size from a table
 *     (small ones wrap).
 *
 * The run is compared with a model written from the link's rules: the sync
 * handshake ([addr][0][addr][0] ends it; anything else sends the sync
 * packets again), packet assembly (an even non-zero address, a length of at
 * most 28, then the data; a bad byte restarts the sync), and each complete
 * packet offered to the user filter, else answered when it is a heartbeat
 * ([a][2][0][v] -> [a][2][0][v+2]), else queued (the incoming FIFO keeps the
 * newest 1000 and counts the rest as overruns).  Checked: the packets the
 * filter saw, the incoming FIFO, the overrun count, the packets written
 * (force-route 1 first, sync packets in rounds of six, the heartbeat
 * answers), the link state, and the packet log (the newest received packets,
 * in order).
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aLink.h"
#include "aLinkInput.h"
#include "aPacket.h"
#include "aPacketFifo.h"

namespace {

using Wire = std::vector<uint8_t>;

void fail(const char* what)
{
    fprintf(stderr, "linkinput: %s\n", what);
    abort();
}

Wire wireOf(const aPacket* p)
{
    return Wire(&p->address, &p->address + p->length + 2);
}

struct FilterRule {
    int mode;
    uint8_t value;
    bool takes(const Wire& w) const
    {
        switch (mode) {
        case 1:
            return w[0] == value;
        case 2:
            return w.size() > 2 && w[2] == value;
        case 3:
            return true;
        default:
            return false;
        }
    }
};

struct FilterState {
    FilterRule rule;
    std::vector<Wire> seen;
};

uint8_t filterProc(const aPacket* p, void* ref)
{
    FilterState* f = static_cast<FilterState*>(ref);
    if (!aVALIDPACKET(p) || p->length > aPACKET_MAX_DATA || p->count != p->length + 2)
        fail("the filter got an incomplete or invalid packet");
    Wire w = wireOf(p);
    f->seen.push_back(w);
    return f->rule.takes(w) ? 1 : 0;
}

/* The model. */
struct Model {
    enum { kIdle, kStart, kByte1, kByte2, kByte3, kByte4 };
    bool syncing = false;
    int sync = kIdle;
    uint8_t syncAddress = 0;
    Wire assembly;
    FilterRule rule{0, 0};
    std::vector<Wire> seen;
    std::vector<Wire> queued;
    std::vector<Wire> answers;
    uint32_t syncStarts = 0;

    void syncStart()
    {
        syncing = true;
        sync = kByte1;
        assembly.clear();
        syncStarts++;
    }

    void idle()
    {
        if (syncing)
            syncStart();
    }

    void byte(uint8_t b)
    {
        if (syncing) {
            if (sync == kIdle)
                syncStart();
            switch (sync) {
            case kByte1:
                if (b != 0 && (b & 1) == 0) {
                    syncAddress = b;
                    sync = kByte2;
                } else {
                    syncStart();
                }
                break;
            case kByte2:
                sync = b == 0 ? kByte3 : kStart;
                break;
            case kByte3:
                sync = b == syncAddress ? kByte4 : kStart;
                break;
            case kByte4:
                if (b == 0) {
                    sync = kIdle;
                    syncing = false;
                    assembly.clear();
                } else {
                    sync = kStart;
                }
                break;
            default:
                syncStart();
                break;
            }
            return;
        }
        assembly.push_back(b);
        if (assembly.size() == 1 && (b == 0 || (b & 1) != 0)) {
            syncStart();
            return;
        }
        if (assembly.size() == 2 && b > aPACKET_MAX_DATA) {
            syncStart();
            return;
        }
        if (assembly.size() >= 2 && assembly.size() == (size_t)assembly[1] + 2) {
            Wire p = assembly;
            assembly.clear();
            seen.push_back(p);
            if (rule.takes(p))
                return;
            if (p[1] == 2 && p[2] == 0)
                answers.push_back(Wire{p[0], 2, 0, (uint8_t)(p[3] + 2)});
            else
                queued.push_back(p);
        }
    }
};

const int32_t kLogSizes[16] = {0, 1, 2, 3, 5, 8, 13, 31, 32, 33, 64, 100, 257, 1000, 4096, 65536};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t settings = data[0];
    const bool syncing = settings & 1;
    const int filterMode = (settings >> 1) & 3;
    const bool escapes = settings & 8;
    const int32_t logSize = kLogSizes[settings >> 4];
    FilterState filter{{filterMode, data[1]}, {}};
    data += 2;
    size -= 2;

    uint32_t link = aLinkInput_Create(syncing);
    if (link == 0)
        fail("no link");
    if (filterMode != 0 && aLink_InstallUserPacketFilter(link, filterProc, &filter) != aErrNone)
        fail("filter not installed");
    if (logSize > 0 && (aLink_PacketDebug_SetLogSize(link, logSize) != aErrNone ||
                        aLink_PacketDebug_Enable(link) != aErrNone))
        fail("packet log not enabled");

    Model model;
    model.rule = filter.rule;
    if (syncing) {
        model.syncing = true;
        model.sync = Model::kIdle;
    }

    /* The reads: bytes, and reads that gave none where the escape says. */
    std::vector<int16_t> reads;
    Wire stream;
    for (size_t i = 0; i < size; i++) {
        if (escapes && data[i] == 0xFF && i + 1 < size && data[i + 1] == 0x00) {
            i++;
            reads.push_back(aLINKINPUT_IDLE);
            model.idle();
        } else {
            reads.push_back(data[i]);
            model.byte(data[i]);
            stream.push_back(data[i]);
        }
    }
    /* What the link writes, taken after every read as its output thread
     * would take it (so its outgoing FIFO never fills). */
    std::vector<Wire> written;
    auto collect = [](const aPacket* p, void* ref) {
        static_cast<std::vector<Wire>*>(ref)->push_back(wireOf(p));
    };
    if (aLinkInput_Feed(link, reads.data(), reads.size(), collect, &written) != aErrNone)
        fail("reads refused");

    /* The link state. */
    linkStatus status = aLink_GetStatus(link);
    if (status != (model.syncing ? kLinkStatusSyncing : kLinkStatusRunning))
        fail("link state differs from the model");

    /* What the filter saw. */
    if (filterMode != 0 && filter.seen != model.seen)
        fail("the filter saw other packets than the model");

    /* Every packet is made of stream bytes, in order, without overlap. */
    {
        size_t from = 0;
        for (const Wire& w : model.seen) {
            auto it = std::search(stream.begin() + (long)from, stream.end(), w.begin(), w.end());
            if (it == stream.end())
                fail("a packet not made of the stream's bytes in order");
            from = (size_t)(it - stream.begin()) + w.size();
        }
    }

    /* The incoming FIFO: the newest 1000 queued packets; the rest overruns. */
    std::vector<Wire> incoming;
    while (aPacket* p = aLink_GetPacket(link)) {
        incoming.push_back(wireOf(p));
        aPacket_Destroy(&p);
    }
    size_t queued = model.queued.size();
    size_t kept = queued < aPACKETFIFO_CAPACITY ? queued : aPACKETFIFO_CAPACITY;
    if (incoming != std::vector<Wire>(model.queued.end() - (long)kept, model.queued.end()))
        fail("incoming FIFO differs from the model");
    if (aLink_GetOverrunCount(link) != queued - kept)
        fail("overrun count differs from the model");

    /* Written: force-route 1 first, then sync rounds and heartbeat answers. */
    const Wire forceRoute{0xAF, 1, 1};
    const Wire syncPacket{0xAD, 0};
    if (written.empty() || written[0] != forceRoute)
        fail("force-route 1 not written first");
    std::vector<Wire> answers;
    size_t syncs = 0;
    for (size_t i = 1; i < written.size(); i++) {
        if (written[i] == syncPacket) {
            syncs++;
        } else if (written[i] == forceRoute) {
            fail("force-route written again");
        } else {
            answers.push_back(written[i]);
        }
    }
    if (answers != model.answers)
        fail("heartbeat answers differ from the model");
    uint32_t rounds = model.syncStarts + (syncing ? 1 : 0);
    if (syncs % 6 != 0 || syncs > 6u * rounds || (rounds > 0 && syncs == 0))
        fail("sync packets not in rounds of six, one round at least per sync");

    /* The packet log: the newest received packets, in order (a record as
     * large as the whole ring, [tag][length] included, is never kept). */
    if (logSize > 0) {
        std::vector<Wire> loggable;
        size_t need = 1;  /* a full ring keeps one byte free */
        for (const Wire& w : model.seen)
            if (w.size() + 2 < (size_t)logSize) {
                loggable.push_back(w);
                need += w.size() + 2;
            }
        std::vector<Wire> logged;
        for (;;) {
            uint32_t tag = 0, length = 64;
            uint8_t bytes[64];
            aErr e = aLink_PacketDebug_Read(link, &tag, &length, bytes);
            if (e == aErrNotFound)
                break;
            if (e != aErrNone || tag != aLINK_PACKETLOG_RECEIVED)
                fail("packet log record unreadable or not a received packet");
            logged.push_back(Wire(bytes, bytes + length));
        }
        if (logged.size() > loggable.size() ||
            !std::equal(logged.begin(), logged.end(), loggable.end() - (long)logged.size()))
            fail("packet log is not the newest received packets");
        if (need <= (size_t)logSize && logged.size() != loggable.size())
            fail("packet log lost packets it had room for");
        if (!loggable.empty() && logged.empty())
            fail("packet log lost the newest packet");
    }

    if (aLink_Destroy(&link) != aErrNone)
        fail("link not destroyed");
    return 0;
}
