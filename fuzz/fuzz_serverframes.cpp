/*
 * libFuzzer target: what the local link server does with the frames its
 * clients send (common/aServerFrames.h): frame to packet, greetings and
 * other control frames, byte-array write reassembly, stream enables, and
 * the device link's losses and clients that are gone, in any order.
 *
 * The input is a list of operations (first byte of each):
 *   0-3  a client frame: [client][size][bytes...]
 *   4    a byte-array chunk, well formed: [client][command][option][index]
 *        [sequence byte][data length]
 *   5    the device link is lost / back
 *   6    a client is gone (the server's sends to it fail from now on), and
 *        is dropped
 *   7    a stream batch: [size][bytes...]
 * The frame handling is checked against what the server promises:
 *  - what goes to the device is whole packets of 2 to 30 bytes, never a
 *    force-route packet and never a control frame, from the client that
 *    sent them: the frame just handled, or a byte-array write whose chunks
 *    are numbered from 0x80 on, each full and with more to follow but the
 *    last;
 *  - what goes to a client is an "up" naming the device, a "lost", an empty
 *    probe, a stream batch, or the server's own answer to a stream "off"
 *    that another client's streams overlap (which then never reaches the
 *    device); batches go only to the clients that have streams on (a model
 *    of the greeted clients and of each one's streams is kept);
 *  - the server's own requests (a stream off for a client that is gone, a
 *    stream on that a greeting names) are well-formed stream requests to
 *    the key's module;
 *  - aServer_PacketFromFrame takes exactly the frames that are one packet.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <czmq.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "aServerFrames.h"
#include "aStream_Client.h"

namespace {

constexpr uint32_t kSerial = 0x5E4E0F00;
using Bytes = std::vector<uint8_t>;

#define CHECK(cond)   \
    do {              \
        if (!(cond))  \
            abort();  \
    } while (0)

Bytes bytesOf(zframe_t* f)
{
    return Bytes(zframe_data(f), zframe_data(f) + zframe_size(f));
}

uint8_t clientOf(zframe_t* identity)
{
    CHECK(zframe_size(identity) == 2 && zframe_data(identity)[0] == 'c');
    return zframe_data(identity)[1];
}

bool onePacket(const Bytes& f)
{
    return f.size() >= 2 && f.size() <= aPACKET_MAX_WIRE && f[1] <= aPACKET_MAX_DATA &&
           f.size() == (size_t)f[1] + 2;
}

struct Harness : aServerClients::Output {
    /* the message being handled */
    uint8_t current = 0;
    Bytes content;
    bool handling = false;
    bool batching = false;
    Bytes batch;

    bool lost = false;
    std::set<uint8_t> gone;
    /* the model */
    struct Streams {
        std::vector<uint32_t> keys;
        bool unlisted = false;
    };
    std::set<uint8_t> known;
    std::map<uint8_t, Streams> streams;
    bool offAnswerDue = false; /* the frame handled is an "off" the server answers */
    bool offAnswered = false;
    bool sentToDevice = false;

    void toDevice(zframe_t* identity, zmsg_t** packets) override
    {
        CHECK(handling && packets != nullptr && *packets != nullptr);
        CHECK(clientOf(identity) == current);
        sentToDevice = true;
        std::vector<Bytes> frames;
        for (zframe_t* f = zmsg_first(*packets); f != nullptr; f = zmsg_next(*packets))
            frames.push_back(bytesOf(f));
        zmsg_destroy(packets);
        CHECK(!frames.empty());
        CHECK(frames.back() == content);
        for (size_t i = 0; i < frames.size(); i++) {
            const Bytes& f = frames[i];
            CHECK(onePacket(f));
            CHECK(f[0] != aPACKET_ADDR_FORCEROUTE);
            CHECK(aClient_ControlKind(f.data(), f.size()) == 0);
            if (frames.size() > 1) {
                /* a collected write: numbered chunks, full but the last */
                const uint8_t last = f.back();
                CHECK(f[1] >= 3);
                CHECK((last & 0x7F) == (uint8_t)(i & 0x7F));
                if (i == 0)
                    CHECK(f[1] == aPACKET_MAX_DATA && last == 0x80);
                if (i + 1 < frames.size())
                    CHECK((last & 0x80) != 0 && (f[1] == 27 || f[1] == 28));
                else
                    CHECK((last & 0x80) == 0 || (f[1] != 27 && f[1] != 28));
            }
        }
    }

    bool toClient(zframe_t* identity, zframe_t* frame) override
    {
        const uint8_t who = clientOf(identity);
        const Bytes f = bytesOf(frame);
        if (batching) {
            CHECK(f == batch);
            CHECK(streams.count(who) == 1);
        } else if (f.empty()) {
            CHECK(known.count(who) == 1);  /* a probe of the known */
        } else if (offAnswerDue && handling && who == current && f.size() == 5) {
            CHECK(f == (Bytes{content[0], 3, 0x5D, 0xC2, 0}));
            offAnswered = true;
        } else {
            CHECK(aClient_ControlKind(f.data(), f.size()) != 0);
            if (f[2] == aCLIENT_UP)
                CHECK(f.size() == aCLIENT_UP_SIZE && aClient_UpSerialNumber(f.data(), f.size()) == kSerial &&
                      who == current && !lost);
            else
                CHECK(f.size() == 3 && f[2] == aCLIENT_LOST);
        }
        return gone.count(who) == 0;
    }

    bool deviceLost() override { return lost; }

    /* the server's own stream on or off: a well-formed request to the
     * key's module */
    void serverRequest(const aPacket* p) override
    {
        CHECK(p != nullptr);
        const Bytes f(&p->address, &p->address + p->length + 2);
        uint32_t key = 0;
        CHECK(onePacket(f) && aClient_StreamRequest(f.data(), f.size(), &key) != 0);
        CHECK(f[0] == (uint8_t)(key >> 24) && f[0] != 0 && (f[0] & 1) == 0);
    }

    void forget(uint8_t who)
    {
        known.erase(who);
        streams.erase(who);
    }
};

zframe_t* identityOf(uint8_t client)
{
    const uint8_t id[2] = {'c', client};
    return zframe_new(id, sizeof id);
}

/* The model's view of one client frame. */
void model(Harness& h, const Bytes& f)
{
    if (aClient_ControlKind(f.data(), f.size()) == aCLIENT_HELLO) {
        if (h.lost)
            return;
        if (h.known.size() >= 64) {
            /* the known that are gone are found out first */
            for (uint8_t g : h.gone)
                if (h.known.count(g))
                    h.forget(g);
        }
        h.known.insert(h.current);
        h.streams.erase(h.current);
        const uint8_t flags = f.size() >= 4 ? f[3] : 0;
        const size_t count = f.size() >= 5 ? f[4] : 0;
        const bool listed = (flags & aCLIENT_HELLO_KEYS) != 0 && f.size() >= 5 + 4 * count;
        if ((flags & aCLIENT_HELLO_STREAMING) != 0 && (!listed || count > 0)) {
            Harness::Streams& mine = h.streams[h.current];
            mine.unlisted = !listed;
            for (size_t i = 0; listed && i < count; i++) {
                const uint32_t key = ((uint32_t)f[5 + 4 * i] << 24) | ((uint32_t)f[6 + 4 * i] << 16) |
                                     ((uint32_t)f[7 + 4 * i] << 8) | f[8 + 4 * i];
                if (std::find(mine.keys.begin(), mine.keys.end(), key) == mine.keys.end())
                    mine.keys.push_back(key);
            }
        }
        return;
    }
    if (onePacket(f) && f.size() == 9 && f[2] == 0x5D && (f[3] == 0x81 || f[3] == 0x82)) {
        const uint32_t key = ((uint32_t)f[5] << 24) | ((uint32_t)f[6] << 16) | ((uint32_t)f[7] << 8) | f[8];
        if (f[3] == 0x81) {
            auto& keys = h.streams[h.current].keys;
            if (std::find(keys.begin(), keys.end(), key) == keys.end())
                keys.push_back(key);
            return;
        }
        auto mine = h.streams.find(h.current);
        if (mine != h.streams.end()) {
            auto& keys = mine->second.keys;
            for (auto it = keys.begin(); it != keys.end();) {
                bool covered = true;
                for (int shift = 0; shift < 32; shift += 8)
                    covered = covered && ((uint8_t)(key >> shift) == 0xFF ||
                                          (uint8_t)(key >> shift) == (uint8_t)(*it >> shift));
                it = covered ? keys.erase(it) : it + 1;
            }
            if (keys.empty() && !mine->second.unlisted)
                h.streams.erase(mine);
        }
        for (auto& other : h.streams) {
            if (other.first == h.current)
                continue;
            h.offAnswerDue = h.offAnswerDue || other.second.unlisted;
            for (uint32_t k : other.second.keys) {
                bool overlap = true;
                for (int shift = 0; shift < 32; shift += 8) {
                    const uint8_t x = (uint8_t)(k >> shift), y = (uint8_t)(key >> shift);
                    overlap = overlap && (x == y || x == 0xFF || y == 0xFF);
                }
                h.offAnswerDue = h.offAnswerDue || overlap;
            }
        }
    }
}

void clientFrame(aServerClients& clients, Harness& h, uint8_t client, const Bytes& f)
{
    /* frame to packet, on its own */
    aPacket p;
    memset(&p, 0xA5, sizeof p);
    const bool packet = aServer_PacketFromFrame(f.data(), f.size(), &p);
    CHECK(packet == onePacket(f));
    if (packet)
        CHECK(p.address == f[0] && p.length == f[1] && memcmp(p.data, f.data() + 2, f[1]) == 0);

    zframe_t* id = identityOf(client);
    zframe_t* content = zframe_new(f.data(), f.size());
    CHECK(id != nullptr && content != nullptr);
    h.current = client;
    h.content = f;
    h.handling = true;
    h.offAnswerDue = h.offAnswered = h.sentToDevice = false;
    model(h, f);
    clients.handle(id, content);
    h.handling = false;
    /* an "off" another client's streams overlap is answered, never sent on */
    CHECK(h.offAnswered == h.offAnswerDue);
    if (h.offAnswerDue)
        CHECK(!h.sentToDevice);
    zframe_destroy(&id);
    zframe_destroy(&content);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zsys_handler_set(NULL);
    zsys_set_logstream(NULL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness h;
    aServerClients clients(&h, kSerial);
    CHECK(clients.ready());
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        const uint8_t op = next() & 7;
        if (op <= 3) {
            const uint8_t client = next() & 0x7F;
            size_t n = next();
            n = n < size - at ? n : size - at;
            Bytes f(data + at, data + at + n);
            at += n;
            clientFrame(clients, h, client, f);
        } else if (op == 4) {
            const uint8_t client = next() & 0x7F;
            const uint8_t command = next();
            const uint8_t option = next();
            const uint8_t index = next();
            const uint8_t sequence = next();
            uint8_t length = next() % (aPACKET_MAX_DATA + 1);
            if (length < 4)
                length = aPACKET_MAX_DATA;
            Bytes f{0x06, length, command, option, index};
            for (uint8_t i = 3; i + 1 < length; i++)
                f.push_back(next());
            f.push_back(sequence);
            clientFrame(clients, h, client, f);
        } else if (op == 5) {
            h.lost = !h.lost;
            if (h.lost) {
                clients.tellLost();
                h.known.clear();
                h.streams.clear();
            }
        } else if (op == 6) {
            const uint8_t client = next() & 0x7F;
            h.gone.insert(client);
            zframe_t* id = identityOf(client);
            clients.drop(id);
            zframe_destroy(&id);
            h.forget(client);
        } else {
            size_t n = next();
            n = n < size - at ? n : size - at;
            h.batch.assign(data + at, data + at + n);
            at += n;
            zframe_t* f = zframe_new(h.batch.data(), h.batch.size());
            h.batching = true;
            clients.sendToStreamClients(f);
            h.batching = false;
            zframe_destroy(&f);
            /* a stream client found gone is dropped altogether */
            for (uint8_t g : h.gone)
                if (h.streams.count(g))
                    h.forget(g);
        }
        CHECK(clients.knownCount() == h.known.size());
        CHECK(clients.streamClientCount() == h.streams.size());
        CHECK(clients.pendingWriteCount() <= 128);
    }
    return 0;
}
