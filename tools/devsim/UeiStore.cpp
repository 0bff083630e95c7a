/*
 * Answers the UEI commands of a simulated device from an in-memory value store. The constructor
 * fills the system entity of the device's own address and registers a handler for every command
 * that isSystemCommand does not exclude, plus the echo and module information commands. Each
 * handler holds lock_ while it answers. Override rules are checked before the normal answer. For
 * UEI and stream requests, a KeepingReplier records the answer so sendLate can follow it with
 * extra replies. An optional streamer thread shares the subscription state under the same lock and
 * sends samples every interval.
 */
#include "UeiStore.h"

#include <algorithm>
#include <chrono>

namespace devsim {

namespace {

// Steady-clock milliseconds; only differences of these values are used, to age streams that were
// turned off.
uint64_t nowMs()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr uint8_t kSystem = 3;
constexpr uint8_t kInfo = 0x49;
constexpr uint8_t kEcho = 0x17;
constexpr uint8_t kStream = 0x5D;
// Codes sent in the last byte of an error reply: 29 for a get of an absent value or of an action,
// 24 for malformed sets and byte-array chunks out of order.
constexpr uint8_t kErrInvalidOption = 29;
constexpr uint8_t kErrPacket = 24;

/* Commands the link layer or other handlers own. */
bool isSystemCommand(uint8_t c)
{
    // The constructor registers no handler for these commands; 0x17 and 0x49 are in the list only
    // because it registers them separately afterwards, and 4 and 94 (0x5E) are the store and
    // factory commands of StoreSlotSim.
    switch (c) {
    case 0: case 1: case 2: case 4: case 8: case 9: case 0x17: case 24: case 0x49:
    case 94: case 95: case 0xAD: case 0xAF:
        return true;
    default:
        return false;
    }
}

// Width of a numeric kind's value on the wire; Action and Bytes carry no fixed-width number and
// give 0.
size_t kindSize(ValueKind k)
{
    switch (k) {
    case ValueKind::U8:
        return 1;
    case ValueKind::U16:
        return 2;
    case ValueKind::U32:
        return 4;
    default:
        return 0;
    }
}

// Writes the low n bytes of v, most significant first, so v = 0x1234 with n = 2 appends 12 34, and
// with n = 1 appends only 34; `i-- > 0` counts n-1 down to 0 without wrapping the unsigned index.
void appendBE(std::vector<uint8_t>& d, uint32_t v, size_t n)
{
    for (size_t i = n; i-- > 0;)
        d.push_back((uint8_t)(v >> (8 * i)));
}

// Inverse of appendBE: bytes 00 01 02 03 give 0x00010203; the caller keeps at+n within d and n at
// most 4, or high bytes shift out.
uint32_t readBE(const std::vector<uint8_t>& d, size_t at, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = (v << 8) | d[at + i];
    return v;
}

/* Passes every reply on and keeps a copy (the answer to one request). */
class KeepingReplier : public Replier {
public:
    explicit KeepingReplier(Replier& inner) : inner_(inner) {}
    void send(const Packet& p) override
    {
        // The copy is taken before forwarding, so `sent` lists the answer in the order it went
        // out.
        sent.push_back(p);
        inner_.send(p);
    }
    uint8_t moduleAddress() const override { return inner_.moduleAddress(); }
    Transport transport() const override { return inner_.transport(); }
    int session() const override { return inner_.session(); }

    // Read by sendLate to repeat the answer or to build an error from its first packet.
    std::vector<Packet> sent;

private:
    Replier& inner_;
};

}  // namespace

UeiStore::UeiStore(Device& device) : device_(device)
{
    struct SysDef {
        uint8_t option;
        ValueKind kind;
    };
    // Kinds of the system entity's options; options left out of this table get no definition, so
    // kindOf falls back to a stored value or the request length for them.
    static const SysDef sys[] = {
        {1, ValueKind::U8},     {2, ValueKind::U8},     {3, ValueKind::U8},
        {4, ValueKind::U8},     {6, ValueKind::U8},     {7, ValueKind::U32},
        {8, ValueKind::U8},     {9, ValueKind::U32},    {10, ValueKind::Action},
        {11, ValueKind::Action}, {12, ValueKind::U32},  {13, ValueKind::U8},
        {14, ValueKind::U8},    {15, ValueKind::U8},    {16, ValueKind::U8},
        {20, ValueKind::U8},    {21, ValueKind::U32},   {22, ValueKind::U32},
        {23, ValueKind::U32},   {24, ValueKind::Action}, {25, ValueKind::U32},
        {26, ValueKind::U32},   {27, ValueKind::U32},   {28, ValueKind::U32},
        {29, ValueKind::U8},    {30, ValueKind::U8},    {31, ValueKind::Bytes},
        {32, ValueKind::Bytes}, {33, ValueKind::U32},   {34, ValueKind::U32},
        {35, ValueKind::U32},   {36, ValueKind::Action}, {37, ValueKind::Action},
        {38, ValueKind::U8},    {40, ValueKind::U32},   {41, ValueKind::U32},
        {42, ValueKind::U8},    {43, ValueKind::U32},   {45, ValueKind::U32},
    };
    for (const auto& d : sys)
        defs_[{kSystem, d.option}] = Def{d.kind, false};
    // Option 39 is the only subindexed system option; fillSystem stores its subindexes 0 to 3.
    defs_[{kSystem, 39}] = Def{ValueKind::U32, true};
    fillSystem(device.config().moduleAddress, device.config().serialNumber, device.config().model,
               device.config().moduleAddress);

    // An int counter, because a uint8_t would wrap from 255 to 0 and never end the loop; commands_
    // records each command so the destructor can remove exactly these handlers.
    for (int c = 0; c < 256; c++) {
        uint8_t cmd = (uint8_t)c;
        if (isSystemCommand(cmd))
            continue;
        commands_.push_back(cmd);
        if (cmd == kStream)
            device_.setHandler(cmd, [this](const Packet& r, Replier& rep) { handleStream(r, rep); });
        else
            device_.setHandler(cmd, [this](const Packet& r, Replier& rep) { handleUEI(r, rep); });
    }
    commands_.push_back(kEcho);
    // The lock is needed because applyOverride walks and may erase overrides_; with no matching
    // rule the request goes back unchanged.
    device_.setHandler(kEcho, [this](const Packet& r, Replier& rep) {
        std::lock_guard<std::mutex> g(lock_);
        if (!applyOverride(r, rep))
            rep.send(r);
    });
    commands_.push_back(kInfo);
    device_.setHandler(kInfo, [this](const Packet& r, Replier& rep) { handleInfo(r, rep); });
}

UeiStore::~UeiStore()
{
    // Streaming stops first, so that the thread is joined before the handlers are removed. The
    // plain echo is then put back, because the constructor replaced the device's own echo handler.
    stopStreaming();
    for (uint8_t c : commands_)
        device_.removeHandler(c);
    /* The device's own echo comes back. */
    device_.setHandler(kEcho, [](const Packet& r, Replier& rep) { rep.send(r); });
}

// Overwrites the whole default system entity of address `a`, including values a test put there
// before; options 1 and 14 hold the address itself, options 2 and 16 the router address.
void UeiStore::fillSystem(uint8_t a, uint32_t serial, uint8_t model, uint8_t router)
{
    std::lock_guard<std::mutex> g(lock_);
    // The kind stored decides the width of a get reply: put8 values answer 1 byte, put32 values 4.
    auto put8 = [&](uint8_t o, uint32_t v) { values_[Key(a, kSystem, o, 0, 0)] = Value{ValueKind::U8, v, {}}; };
    auto put32 = [&](uint8_t o, uint32_t v) { values_[Key(a, kSystem, o, 0, 0)] = Value{ValueKind::U32, v, {}}; };
    put8(1, a);
    put8(2, router);
    put8(3, 10);
    put8(4, 1);
    put8(6, 0);
    put32(7, kDefaultVersion);
    put8(8, model);
    put32(9, serial);
    put32(12, 5000000);
    put8(13, 0);
    put8(14, a);
    put8(15, 0);
    put8(16, router);
    put32(21, 250000);
    put32(22, 3600);
    put32(23, 61000);
    put32(25, 12000000);
    put32(26, 100000);
    put32(27, 35500);
    // Stored in two's complement, so a get answers FF FF EC 78.
    put32(28, (uint32_t)-5000);
    put8(29, 1);
    put8(30, 0);
    put32(33, 60000000);
    put32(34, 60000000);
    put32(35, 0);
    put8(38, 0);
    put32(40, 3);
    put32(41, 0);
    put8(42, 200);
    put32(43, kDefaultBuild);
    put32(45, 0x80000001u);
    // Distinct values per subindex, for example 0x10203042 under subindex 2.
    for (uint8_t s = 0; s < 4; s++)
        values_[Key(a, kSystem, 39, 0, s)] = Value{ValueKind::U32, 0x10203040u + s, {}};
    // A byte array made of a fixed text followed by the decimal address, for example ending in "5"
    // for address 5.
    std::string name = "Tessal sim " + std::to_string(a);
    values_[Key(a, kSystem, 32, 0, 0)] = Value{ValueKind::Bytes, 0, std::vector<uint8_t>(name.begin(), name.end())};
    // An empty byte array; a get of it answers one chunk with no data and sequence byte 0.
    values_[Key(a, kSystem, 31, 0, 0)] = Value{ValueKind::Bytes, 0, {}};
    builds_[a] = kDefaultBuild;
}

// The device must accept the address before requests to it can reach the handlers; the router
// option holds the device's own address.
void UeiStore::addModule(uint8_t address, uint32_t serialNumber, uint8_t model)
{
    device_.addModuleAddress(address);
    fillSystem(address, serialNumber, model, device_.config().moduleAddress);
}

/* ---- schema and values ---- */

void UeiStore::define(uint8_t command, uint8_t option, ValueKind kind, bool subindexed)
{
    std::lock_guard<std::mutex> g(lock_);
    // A definition covers every address and index of this command and option and wins over the
    // kind of any stored value in kindOf.
    defs_[{command, option}] = Def{kind, subindexed};
}

void UeiStore::put(uint8_t a, uint8_t c, uint8_t o, uint8_t i, uint8_t s, uint32_t v, ValueKind k)
{
    std::lock_guard<std::mutex> g(lock_);
    values_[Key(a, c, o, i, s)] = Value{k, v, {}};
}

void UeiStore::putBytes(uint8_t a, uint8_t c, uint8_t o, uint8_t i, const std::vector<uint8_t>& b)
{
    std::lock_guard<std::mutex> g(lock_);
    values_[Key(a, c, o, i, 0)] = Value{ValueKind::Bytes, 0, b};
}

void UeiStore::erase(uint8_t a, uint8_t c, uint8_t o, uint8_t i, uint8_t s)
{
    std::lock_guard<std::mutex> g(lock_);
    values_.erase(Key(a, c, o, i, s));
}

// Returns false for an absent value or a byte array and leaves *v unchanged then; actions and
// numbers of any width give their stored number.
bool UeiStore::get(uint8_t a, uint8_t c, uint8_t o, uint8_t i, uint8_t s, uint32_t* v) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = values_.find(Key(a, c, o, i, s));
    if (it == values_.end() || it->second.kind == ValueKind::Bytes)
        return false;
    *v = it->second.number;
    return true;
}

// Gives an empty vector both for an absent key and for a numeric value, whose byte vector is
// empty.
std::vector<uint8_t> UeiStore::bytes(uint8_t a, uint8_t c, uint8_t o, uint8_t i) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = values_.find(Key(a, c, o, i, 0));
    return it == values_.end() ? std::vector<uint8_t>() : it->second.bytes;
}

int UeiStore::calls(uint8_t a, uint8_t c, uint8_t o, uint8_t i) const
{
    std::lock_guard<std::mutex> g(lock_);
    // Counts are kept per index without a subindex; only action sets in answerUEI increase them.
    auto it = calls_.find({a, c, o, i});
    return it == calls_.end() ? 0 : it->second;
}

/* ---- faults ---- */

void UeiStore::setError(uint8_t a, uint8_t c, uint8_t o, uint8_t code)
{
    std::lock_guard<std::mutex> g(lock_);
    // Keyed without an index, so every index of the option errors; answerUEI checks this before
    // any kind or value.
    errors_[OptionKey(a, c, o)] = code;
}

void UeiStore::clearErrors()
{
    std::lock_guard<std::mutex> g(lock_);
    errors_.clear();
}

void UeiStore::overrideReply(uint8_t address, const std::vector<uint8_t>& prefix,
                             const std::vector<Packet>& replies, int times)
{
    std::lock_guard<std::mutex> g(lock_);
    // Rules are tried in the order they were added and the first match wins, so an earlier rule
    // with the same prefix hides a later one.
    overrides_.push_back(Override{address, prefix, replies, times});
}

void UeiStore::clearOverrides()
{
    std::lock_guard<std::mutex> g(lock_);
    overrides_.clear();
}

/* Called with lock_ held. */
bool UeiStore::applyOverride(const Packet& request, Replier& reply)
{
    // A rule matches when its address is the request's, its count is not used up, and its prefix
    // begins the request data; an empty prefix therefore matches every request to that address.
    // Its replies, possibly none, replace the normal answer.
    for (auto it = overrides_.begin(); it != overrides_.end(); ++it) {
        if (it->address != request.address || it->times == 0)
            continue;
        if (request.data.size() < it->prefix.size() ||
            !std::equal(it->prefix.begin(), it->prefix.end(), request.data.begin()))
            continue;
        for (const Packet& p : it->replies)
            reply.send(p);
        // A rule counting down is removed when it reaches 0; the loop returns at once, so the
        // erased iterator is not used again. Negative counts never run out.
        if (it->times > 0 && --it->times == 0)
            overrides_.erase(it);
        return true;
    }
    return false;
}

void UeiStore::lateReplies(uint8_t address, uint8_t command, uint8_t option,
                           const std::vector<Late>& extra, uint8_t code, int times)
{
    std::lock_guard<std::mutex> g(lock_);
    // The option is stored without its two flag bits, so one rule covers gets and sets alike:
    // option 0x45 or 0x85 is kept as 5.
    late_.push_back(LateRule{address, command, (uint8_t)(option & 0x3F), extra, code, times});
}

void UeiStore::clearLateReplies()
{
    std::lock_guard<std::mutex> g(lock_);
    late_.clear();
}

/* Called with lock_ held, after `answer` went out. */
void UeiStore::sendLate(const Packet& req, const std::vector<Packet>& answer, Replier& reply)
{
    // Nothing follows an answer that sent no packet (for example an override with no replies) or
    // whose first packet is shorter than three bytes; only the first matching rule acts, and its
    // extra replies go to the inner replier, outside the record.
    if (answer.empty() || answer.front().data.size() < 3 || req.data.size() < 2)
        return;
    for (auto it = late_.begin(); it != late_.end(); ++it) {
        if (it->address != req.address || it->command != req.data[0] ||
            it->option != (req.data[1] & 0x3F) || it->times == 0)
            continue;
        const auto& first = answer.front().data;
        for (Late l : it->extra) {
            if (l == Late::Error) {
                // The error keeps the first packet's command and option byte and sets bit 7 of its
                // index: index byte 0x03 becomes 0x83.
                reply.send(Packet(req.address, {first[0], first[1], (uint8_t)((first[2] & 0x1F) | 0x80),
                                                it->code}));
            } else {
                // Repeats every packet of the answer, so a byte-array get is sent again in all its
                // chunks.
                for (const Packet& p : answer)
                    reply.send(p);
            }
        }
        if (it->times > 0 && --it->times == 0)
            late_.erase(it);
        return;
    }
}

/* ---- module information ---- */

void UeiStore::setBuild(uint8_t a, uint32_t build)
{
    std::lock_guard<std::mutex> g(lock_);
    builds_[a] = build;
}

void UeiStore::setClassQuantity(uint8_t a, uint8_t cls, uint8_t count)
{
    std::lock_guard<std::mutex> g(lock_);
    classQuantities_[{a, cls}] = count;
}

void UeiStore::setSubClassQuantity(uint8_t a, uint8_t cls, uint8_t sub, uint8_t count)
{
    std::lock_guard<std::mutex> g(lock_);
    subClassQuantities_[{a, cls, sub}] = count;
}

void UeiStore::setEntityGroup(uint8_t a, uint8_t cls, uint8_t sub, uint8_t group)
{
    std::lock_guard<std::mutex> g(lock_);
    groups_[{a, cls, sub}] = group;
}

void UeiStore::handleInfo(const Packet& req, Replier& reply)
{
    std::lock_guard<std::mutex> g(lock_);
    // Requests that are too short, and unknown subcommands, get no reply; byte 1 selects the
    // subcommand, and each reply echoes it.
    if (applyOverride(req, reply))
        return;
    const auto& d = req.data;
    const uint8_t a = req.address;
    if (d.size() < 2)
        return;
    std::vector<uint8_t> out{kInfo, d[1]};
    switch (d[1]) {
    case 0xFF:
        // Build number as 4 big-endian bytes, 0 for an address without one.
        appendBE(out, builds_.count(a) ? builds_[a] : 0, 4);
        break;
    case 1: {
        if (d.size() < 6)
            return;
        // The option counts as known if it is defined, for any address, or if this address has any
        // value under it; byte 4 is echoed, and the last byte is 0 or 29.
        bool known = defs_.count({d[2], d[3]}) != 0;
        for (auto& kv : values_)
            known = known || (std::get<0>(kv.first) == a && std::get<1>(kv.first) == d[2] &&
                              std::get<2>(kv.first) == d[3]);
        out.insert(out.end(), {d[2], d[3], d[4], (uint8_t)(known ? 0 : kErrInvalidOption)});
        break;
    }
    case 4: {
        if (d.size() < 3)
            return;
        // Without a count set, the count is the number of distinct indexes that have a value under
        // this command at this address: values at indexes 0, 0 and 2 give 2.
        uint8_t count;
        auto it = classQuantities_.find({a, d[2]});
        if (it != classQuantities_.end()) {
            count = it->second;
        } else {
            std::set<uint8_t> indexes;
            for (auto& kv : values_)
                if (std::get<0>(kv.first) == a && std::get<1>(kv.first) == d[2])
                    indexes.insert(std::get<3>(kv.first));
            count = (uint8_t)indexes.size();
        }
        out.insert(out.end(), {d[2], count});
        break;
    }
    case 5:
    case 6: {
        if (d.size() < 4)
            return;
        // Both maps share one key shape, so one lookup serves both subcommands; an unset entry
        // answers 0.
        auto& m = d[1] == 5 ? subClassQuantities_ : groups_;
        auto it = m.find({a, d[2], d[3]});
        out.insert(out.end(), {d[2], d[3], (uint8_t)(it == m.end() ? 0 : it->second)});
        break;
    }
    default:
        return;
    }
    reply.send(Packet(a, out));
}

/* ---- streams ---- */

std::set<uint32_t> UeiStore::subscriptions() const
{
    std::lock_guard<std::mutex> g(lock_);
    return subscriptions_;
}

void UeiStore::handleStream(const Packet& req, Replier& reply)
{
    std::lock_guard<std::mutex> g(lock_);
    // The lock spans the answer and the late replies, so no other request or stream sample changes
    // the state between them.
    KeepingReplier kept(reply);
    answerStream(req, kept);
    sendLate(req, kept.sent, reply);
}

/* Called with lock_ held. */
void UeiStore::answerStream(const Packet& req, Replier& reply)
{
    // Answers only option 0x41 (status 1 when any subscription exists) and 0x81/0x82 with exactly
    // 7 bytes; all other stream requests go unanswered.
    if (applyOverride(req, reply))
        return;
    const auto& d = req.data;
    if (d.size() < 3)
        return;
    if (d[1] == 0x41) {
        reply.send(Packet(req.address, {kStream, 1, 0, (uint8_t)(subscriptions_.empty() ? 0 : 1)}));
    } else if ((d[1] == 0x81 || d[1] == 0x82) && d.size() == 7) {
        uint32_t v = readBE(d, 3, 4);
        // A subscribe cancels any lingering after-off stream of the same value. An unsubscribe of
        // a present value records the time when afterOffMs is non-zero, so streamLoop keeps
        // sending it for that long.
        if (d[1] == 0x81) {
            subscriptions_.insert(v);
            turnedOff_.erase(v);
        } else if (subscriptions_.erase(v) > 0 && streamAfterOffMs_ > 0) {
            turnedOff_[v] = nowMs();
        }
        // The reply option sets bit 6: 0x81 answers 0xC1, 0x82 answers 0xC2.
        reply.send(Packet(req.address, {kStream, (uint8_t)(d[1] | 0x40), 0}));
    }
}

void UeiStore::streamSubscriptions(uint32_t intervalMs, uint32_t afterOffMs)
{
    // Joins any running streamer first, so at most one thread streams; interval 0 only stops.
    stopStreaming();
    if (intervalMs == 0)
        return;
    std::lock_guard<std::mutex> g(lock_);
    streamIntervalMs_ = intervalMs;
    streamAfterOffMs_ = afterOffMs;
    streamer_ = std::thread([this] { streamLoop(); });
}

uint32_t UeiStore::samplesSent(uint32_t subscription) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = samplesSent_.find(subscription);
    return it == samplesSent_.end() ? 0 : it->second;
}

void UeiStore::stopStreaming()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        // Interval 0 together with the notify wakes the loop from its wait and makes it exit.
        streamIntervalMs_ = 0;
        streamWake_.notify_all();
    }
    // Joined outside the lock, because the loop needs lock_ to notice the stop and return.
    if (streamer_.joinable())
        streamer_.join();
}

void UeiStore::streamLoop()
{
    // Holds lock_ except while sending and while waiting; it reads streamIntervalMs_ again after
    // each wake, so a stop during a send ends it at the next check.
    std::unique_lock<std::mutex> g(lock_);
    while (streamIntervalMs_ != 0) {
        streamWake_.wait_for(g, std::chrono::milliseconds(streamIntervalMs_));
        if (streamIntervalMs_ == 0)
            break;
        const uint64_t now = nowMs();
        std::vector<uint32_t> streams(subscriptions_.begin(), subscriptions_.end());
        // Expired after-off streams are dropped: with afterOffMs 500 and a stream turned off at t
        // = 1000, it is still sent at t = 1400 and removed at t = 1500.
        for (auto it = turnedOff_.begin(); it != turnedOff_.end();) {
            if (now - it->second >= streamAfterOffMs_) {
                it = turnedOff_.erase(it);
            } else {
                streams.push_back(it->first);
                ++it;
            }
        }
        std::vector<Packet> samples;
        for (uint32_t v : streams) {
            // Only command, option and index map 0xFF to 0; the high byte is used as the module
            // address as it is.
            auto element = [v](int shift) {
                const uint8_t e = (uint8_t)(v >> shift);
                return e == 0xFF ? (uint8_t)0 : e;
            };
            // The counter is increased before use, so a stream's first sample carries value 1.
            samples.push_back(streamSample((uint8_t)(v >> 24), element(16), element(8), element(0), 3,
                                           ++samplesSent_[v], 0, now));
        }
        // Sending with the lock released lets handlers take lock_ while the device sends the
        // samples.
        g.unlock();
        for (const Packet& p : samples)
            device_.sendPacket(p);
        g.lock();
    }
}

Packet UeiStore::streamSample(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                              uint8_t kind, uint32_t value, uint8_t subindex, uint64_t timestamp,
                              uint8_t status)
{
    // Layout: command, option, index with bit 6 set, kind, a subindex for kinds 5 to 7, an 8-byte
    // big-endian timestamp (high word first), the value, then the status byte.
    std::vector<uint8_t> d{command, option, (uint8_t)((index & 0x1F) | 0x40), kind};
    if (kind >= 5 && kind <= 7)
        d.push_back(subindex);
    appendBE(d, (uint32_t)(timestamp >> 32), 4);
    appendBE(d, (uint32_t)timestamp, 4);
    // Kinds 1 and 5 send 1 value byte, kinds 2 and 6 send 2, and every other kind 4.
    size_t n = (kind == 1 || kind == 5) ? 1 : (kind == 2 || kind == 6) ? 2 : 4;
    appendBE(d, value, n);
    d.push_back(status);
    return Packet(address, d);
}

std::vector<Packet> UeiStore::bytesReply(uint8_t address, uint8_t command, uint8_t option,
                                         uint8_t index, const std::vector<uint8_t>& bytes,
                                         uint8_t firstSequence)
{
    std::vector<Packet> out;
    size_t sent = 0;
    uint32_t chunk = firstSequence;
    // A do-while, so an empty array still yields one chunk; 50 bytes give chunks of 24, 24 and 2
    // with sequence bytes 0x80, 0x81 and 0x02 when firstSequence is 0.
    do {
        size_t n = std::min<size_t>(bytes.size() - sent, 24);
        std::vector<uint8_t> d{command, option, index};
        d.insert(d.end(), bytes.begin() + (long)sent, bytes.begin() + (long)(sent + n));
        sent += n;
        // Sequence byte: chunk number mod 128, with bit 7 set while bytes remain.
        d.push_back((uint8_t)((chunk & 0x7F) | (sent < bytes.size() ? 0x80 : 0)));
        out.emplace_back(address, d);
        chunk++;
    } while (sent < bytes.size());
    return out;
}

/* ---- UEI gets and sets ---- */

/* Called with lock_ held. */
ValueKind UeiStore::kindOf(uint8_t a, uint8_t c, uint8_t o, uint8_t i, size_t valueLength,
                           bool* subindexed) const
{
    *subindexed = false;
    // Precedence: a definition of the command and option, then a value stored under subindex 0 of
    // this address and index, then the length after the specifier: 0 action, 1 u8, 2 u16, 4 u32,
    // else a byte-array chunk (so a 3-byte tail counts as a chunk).
    auto d = defs_.find({c, o});
    if (d != defs_.end()) {
        *subindexed = d->second.subindexed;
        return d->second.kind;
    }
    auto v = values_.find(Key(a, c, o, i, 0));
    if (v != values_.end())
        return v->second.kind;
    switch (valueLength) {
    case 0:
        return ValueKind::Action;
    case 1:
        return ValueKind::U8;
    case 2:
        return ValueKind::U16;
    case 4:
        return ValueKind::U32;
    default:
        return ValueKind::Bytes;
    }
}

void UeiStore::handleUEI(const Packet& req, Replier& reply)
{
    std::lock_guard<std::mutex> g(lock_);
    // Same record-then-late pattern as handleStream.
    KeepingReplier kept(reply);
    answerUEI(req, kept);
    sendLate(req, kept.sent, reply);
}

/* Called with lock_ held. */
void UeiStore::answerUEI(const Packet& req, Replier& reply)
{
    const auto& d = req.data;
    const uint8_t a = req.address;
    // An overridden request also drops a byte-array write in progress for its option and index, so
    // the next chunk must start again at sequence 0.
    if (applyOverride(req, reply)) {
        /* an answered request ends a byte-array write of its option */
        if (d.size() >= 3)
            pending_.erase({a, d[0], (uint8_t)(d[1] & 0x3F), (uint8_t)(d[2] & 0x1F)});
        return;
    }
    // No reply to requests without a full specifier or without bit 5 in the index byte; flag bits
    // 00 or 11 in the option byte are ignored too.
    if (d.size() < 3 || (d[2] & 0x20) == 0)
        return;
    const uint8_t cmd = d[0], opt = d[1] & 0x3F, idx = d[2] & 0x1F;
    const bool isGet = (d[1] & 0xC0) == 0x40, isSet = (d[1] & 0xC0) == 0x80;
    if (!isGet && !isSet)
        return;
    // A get's reply carries the bare option, a set's reply the option with both flag bits.
    const uint8_t replyOpt = isGet ? opt : (uint8_t)(opt | 0xC0);
    auto error = [&](uint8_t code) { reply.send(Packet(a, {cmd, replyOpt, (uint8_t)(idx | 0x80), code})); };

    // A configured error wins over any value and ends a byte-array write in progress.
    auto e = errors_.find(OptionKey(a, cmd, opt));
    if (e != errors_.end()) {
        pending_.erase({a, cmd, opt, idx});
        error(e->second);
        return;
    }
    bool subindexed = false;
    // Counts all bytes after the specifier, including a subindex and a chunk's sequence byte.
    const size_t valueLength = d.size() - 3;
    ValueKind kind = kindOf(a, cmd, opt, idx, valueLength, &subindexed);

    if (isGet) {
        // A subindex byte is read only for subindexed options; other gets, and a subindexed get
        // without the byte, read subindex 0.
        uint8_t sub = (subindexed && d.size() >= 4) ? d[3] : 0;
        auto it = values_.find(Key(a, cmd, opt, idx, sub));
        if (it == values_.end() || it->second.kind == ValueKind::Action) {
            error(kErrInvalidOption);
            return;
        }
        if (it->second.kind == ValueKind::Bytes) {
            for (const Packet& p : bytesReply(a, cmd, opt, idx, it->second.bytes))
                reply.send(p);
            return;
        }
        std::vector<uint8_t> out{cmd, opt, idx};
        // The reply width follows the stored kind: a U16 value 0x1234 answers cmd, opt, idx, 12,
        // 34.
        appendBE(out, it->second.number, kindSize(it->second.kind));
        reply.send(Packet(a, out));
        return;
    }

    /* Set. */
    if (kind == ValueKind::Bytes) {
        // A chunk needs at least its sequence byte; the first chunk creates a pending entry
        // expecting sequence 0.
        if (d.size() < 4)
            return;
        auto& p = pending_[{a, cmd, opt, idx}];
        uint8_t seq = d.back();
        // Only the low 7 bits are compared; a mismatch discards the bytes gathered so far and
        // answers error 24.
        if ((seq & 0x7F) != (p.next & 0x7F)) {
            pending_.erase({a, cmd, opt, idx});
            error(kErrPacket);
            return;
        }
        p.bytes.insert(p.bytes.end(), d.begin() + 3, d.end() - 1);
        p.next = (uint8_t)((p.next + 1) & 0x7F);
        // No reply until the chunk without bit 7; that last chunk replaces the stored value with
        // the whole array and is acknowledged.
        if (seq & 0x80)
            return;
        values_[Key(a, cmd, opt, idx, 0)] = Value{ValueKind::Bytes, 0, std::move(p.bytes)};
        pending_.erase({a, cmd, opt, idx});
        reply.send(Packet(a, {cmd, replyOpt, idx}));
        return;
    }
    if (kind == ValueKind::Action) {
        // Value bytes sent with an action are ignored; only the call is counted.
        calls_[{a, cmd, opt, idx}]++;
        reply.send(Packet(a, {cmd, replyOpt, idx}));
        return;
    }
    size_t at = 3;
    uint8_t sub = 0;
    // A subindexed set must carry the subindex byte, or it answers error 24.
    if (subindexed) {
        if (d.size() < 4) {
            error(kErrPacket);
            return;
        }
        sub = d[3];
        at = 4;
    }
    size_t n = d.size() - at;
    // Any 1, 2 or 4 value bytes are accepted: four bytes 00 01 00 02 sent to a U16 option store
    // 0x00010002, and a get then answers only 00 02.
    if (n != 1 && n != 2 && n != 4) {
        error(kErrPacket);
        return;
    }
    /* The value keeps its declared width; a narrower or wider write is
     * taken as a number. */
    values_[Key(a, cmd, opt, idx, sub)] = Value{kind, readBE(d, at, n), {}};
    reply.send(Packet(a, {cmd, replyOpt, idx}));
}

}  // namespace devsim
