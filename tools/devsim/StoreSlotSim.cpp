/*
 * Simulates a device's store slots and factory data areas, registering a handler for each command
 * on construction and removing both on destruction. Slot contents and factory data are keyed by
 * module address, and open handles by module address plus handle byte. All of this state, along
 * with per-step request counters and fault specs, sits behind lock_, which each handler holds for
 * the whole request. Every handled request passes through faultFor(), which counts it and picks
 * the fault to apply. Most replies go out through answer(), which applies that fault to a normal
 * or error reply.
 */
#include "StoreSlotSim.h"

#include <algorithm>

namespace devsim {

namespace {

constexpr uint8_t kErrNotFound = 3;
constexpr uint8_t kErrIO = 6;
constexpr uint8_t kErrOverrun = 15;
constexpr uint8_t kErrorBit = 0x80;
constexpr size_t kStoreChunk = 25;
constexpr size_t kFactoryChunk = 26;

}  // namespace

StoreSlotSim::StoreSlotSim(Device& device) : device_(device)
{
    device_.setHandler(kStoreCommand,
                       [this](const Packet& r, Replier& rep) { handleStore(r, rep); });
    device_.setHandler(kFactoryCommand,
                       [this](const Packet& r, Replier& rep) { handleFactory(r, rep); });
}

StoreSlotSim::~StoreSlotSim()
{
    device_.removeHandler(kStoreCommand);
    device_.removeHandler(kFactoryCommand);
}

/* ---- contents ---- */

void StoreSlotSim::defineSlot(uint8_t a, uint8_t store, uint8_t slot, uint16_t capacity,
                              const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> g(lock_);
    // Replaces any slot with the same key, but leaves handles already open on it untouched.
    slots_[{a, store, slot}] = Slot{capacity, bytes};
}

std::vector<uint8_t> StoreSlotSim::slot(uint8_t a, uint8_t store, uint8_t slot) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = slots_.find({a, store, slot});
    return it == slots_.end() ? std::vector<uint8_t>() : it->second.bytes;
}

void StoreSlotSim::setFactoryData(uint8_t a, uint8_t area, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> g(lock_);
    factory_[{a, area}] = bytes;
}

std::vector<uint8_t> StoreSlotSim::factoryData(uint8_t a, uint8_t area) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = factory_.find({a, area});
    return it == factory_.end() ? std::vector<uint8_t>() : it->second;
}

/* ---- faults and observation ---- */

void StoreSlotSim::setFault(Step step, Fault fault, uint8_t code, int times, int after)
{
    std::lock_guard<std::mutex> g(lock_);
    // after counts from the requests already seen. With 4 earlier Read requests, after 1 and times
    // 2, the 6th and 7th Read requests get the fault. A negative times means no upper limit.
    faults_[(int)step] = FaultSpec{fault, code, times, after + counts_[(int)step]};
}

void StoreSlotSim::clearFaults()
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto& f : faults_)
        f = FaultSpec();
}

int StoreSlotSim::requests(Step step) const
{
    std::lock_guard<std::mutex> g(lock_);
    return counts_[(int)step];
}

int StoreSlotSim::openHandles() const
{
    std::lock_guard<std::mutex> g(lock_);
    return (int)open_.size();
}

/* Called with lock_ held. */
StoreSlotSim::FaultSpec StoreSlotSim::faultFor(Step step)
{
    // Counts every request for the step, including those that get no fault or are then rejected as
    // not found.
    const int n = ++counts_[(int)step];
    const FaultSpec& f = faults_[(int)step];
    if (f.fault == Fault::None || n <= f.after || (f.times >= 0 && n > f.after + f.times))
        return FaultSpec();
    return f;
}

void StoreSlotSim::answer(Replier& reply, uint8_t address, const FaultSpec& f,
                          std::vector<uint8_t> normal, std::vector<uint8_t> error)
{
    switch (f.fault) {
    case Fault::NoReply:
        return;
    case Fault::ErrorReply:
        // The code replaces the last byte of the error template, which callers append as a
        // placeholder 0.
        error.back() = f.code;
        reply.send(Packet(address, error));
        return;
    case Fault::ShortReply:
        // ShortReply drops the last byte of the normal reply, LongReply appends a 0, and
        // OtherModule sends from address + 2, so module 4 appears to answer from 6.
        normal.pop_back();
        break;
    case Fault::LongReply:
        normal.push_back(0);
        break;
    case Fault::OtherModule:
        address = (uint8_t)(address + 2);
        break;
    default:
        break;
    }
    reply.send(Packet(address, normal));
}

/* ---- store slots ---- */

void StoreSlotSim::handleStore(const Packet& req, Replier& reply)
{
    std::lock_guard<std::mutex> g(lock_);
    const auto& d = req.data;
    const uint8_t a = req.address;
    // Requests shorter than three bytes get no reply at all.
    if (d.size() < 3)
        return;
    const uint8_t op = d[1];
    auto fail = [&](std::vector<uint8_t> head, uint8_t code) {
        head[1] = (uint8_t)(head[1] | kErrorBit);
        head.push_back(code);
        reply.send(Packet(a, head));
    };

    // Ops 1-4 name a slot by its store and slot bytes; ops 6-8 name an open handle.
    if (op >= 1 && op <= 4) {
        if (d.size() < 4)
            return;
        static const Step steps[] = {Step::Capacity, Step::Size, Step::OpenRead, Step::OpenWrite};
        const FaultSpec f = faultFor(steps[op - 1]);
        const std::vector<uint8_t> head{kStoreCommand, op, d[2], d[3]};
        std::vector<uint8_t> error = head;
        error[1] = (uint8_t)(op | kErrorBit);
        error.push_back(0);
        auto it = slots_.find({a, d[2], d[3]});
        // Error and no-reply faults take precedence over a missing slot, so a fault test does not
        // need the slot defined.
        if (it == slots_.end() && f.fault != Fault::ErrorReply && f.fault != Fault::NoReply) {
            fail(head, kErrNotFound);
            return;
        }
        std::vector<uint8_t> out = head;
        // Capacity and size replies carry a big-endian 16-bit value: a size of 300 gives bytes
        // 0x01, 0x2C.
        if (op <= 2 && it != slots_.end()) {
            const uint32_t v = op == 1 ? it->second.capacity : (uint32_t)it->second.bytes.size();
            out.push_back((uint8_t)(v >> 8));
            out.push_back((uint8_t)v);
        } else if (f.fault != Fault::ErrorReply && it != slots_.end()) {
            // After the first handle, handles cycle through 1..0xFE, since 0xFE % 0xFE + 1 is 1.
            // An open entry with a reused number is overwritten.
            uint8_t h = nextHandle_;
            nextHandle_ = (uint8_t)(nextHandle_ % 0xFE + 1);
            open_[{a, h}] = Open{it->first, op == 4, false, 0, {}};
            out.push_back(h);
        }
        answer(reply, a, f, out, error);
        return;
    }

    const uint8_t h = d[2];
    // Op 0, op 5 and ops above 8 map to Count and are dropped without a reply.
    const Step step = op == 6 ? Step::Read : op == 7 ? Step::Write : op == 8 ? Step::Close
                                                                            : Step::Count;
    if (step == Step::Count)
        return;
    const FaultSpec f = faultFor(step);
    const std::vector<uint8_t> head{kStoreCommand, op, h};
    std::vector<uint8_t> error{kStoreCommand, (uint8_t)(op | kErrorBit), h, 0};
    auto o = open_.find({a, h});
    if (o == open_.end() && f.fault != Fault::ErrorReply && f.fault != Fault::NoReply) {
        fail(head, kErrNotFound);
        return;
    }
    std::vector<uint8_t> out = head;
    // An error fault on close still drops the handle. On read or write it marks the handle failed,
    // so a later close does not commit the written bytes.
    if (f.fault == Fault::ErrorReply) {
        if (o != open_.end() && step == Step::Close)
            open_.erase(o);
        else if (o != open_.end())
            o->second.failed = true;
        answer(reply, a, f, out, error);
        return;
    }
    if (step == Step::Read) {
        const auto& bytes = slots_[o->second.slot].bytes;
        // Each read returns at most 25 bytes from the current position, and past the end n is 0.
        // With 60 bytes stored, successive reads return 25, 25, 10, then 0.
        const size_t n = std::min(kStoreChunk, bytes.size() - std::min(bytes.size(), o->second.position));
        out.insert(out.end(), bytes.begin() + (long)o->second.position,
                   bytes.begin() + (long)(o->second.position + n));
        o->second.position += n;
        // The position has already advanced, so the withheld chunk is skipped by the next read.
        if (f.fault == Fault::ShortReply) {
            /* A reply without data bytes. */
            reply.send(Packet(a, head));
            return;
        }
    } else if (step == Step::Write) {
        if (d.size() < 4)
            return;
        Slot& s = slots_[o->second.slot];
        const size_t n = d.size() - 3;
        // A write on a read handle fails with kErrIO, and a write that would exceed capacity fails
        // with kErrOverrun. Both mark the handle failed, so close discards its data.
        if (!o->second.writing || o->second.written.size() + n > s.capacity) {
            o->second.failed = true;
            fail(head, o->second.writing ? kErrOverrun : kErrIO);
            return;
        }
        // The reply carries the 8-bit sum of the data bytes; WrongChecksum adds 1 to it.
        uint8_t sum = 0;
        for (size_t i = 3; i < d.size(); i++)
            sum = (uint8_t)(sum + d[i]);
        o->second.written.insert(o->second.written.end(), d.begin() + 3, d.end());
        out.push_back(f.fault == Fault::WrongChecksum ? (uint8_t)(sum + 1) : sum);
    } else {
        // Written bytes become the slot contents only at close, replacing them whole, and only if
        // no step on the handle failed.
        if (o->second.writing && !o->second.failed)
            slots_[o->second.slot].bytes = o->second.written;
        open_.erase(o);
        out.push_back(0);
    }
    answer(reply, a, f, out, error);
}

/* ---- factory data ---- */

void StoreSlotSim::handleFactory(const Packet& req, Replier& reply)
{
    std::lock_guard<std::mutex> g(lock_);
    const auto& d = req.data;
    const uint8_t a = req.address;
    if (d.size() < 2)
        return;
    // Byte 1 holds flags in its high nibble and the area in its low nibble: 0x40 starts a
    // transfer, 0x10 selects writing and 0x20 closes.
    const uint8_t flags = d[1] & 0xF0, area = d[1] & 0x0F;
    FactoryState& st = factoryState_[a];

    if (flags & 0x20) {
        // The close counter advances even for a too-short request, which then gets no reply.
        const FaultSpec f = faultFor(Step::FactoryClose);
        if (d.size() < 4)
            return;
        const uint32_t count = (uint32_t)d[2] << 8 | d[3];
        std::vector<uint8_t> error{kFactoryCommand, kErrorBit, 0};
        if (f.fault == Fault::ErrorReply) {
            answer(reply, a, f, {}, error);
            return;
        }
        if (st.writing) {
            // The count is compared modulo 65536 with the bytes gathered since the write began; a
            // mismatch discards them and resets the state.
            if (count != (st.written.size() & 0xFFFF)) {
                reply.send(Packet(a, {kFactoryCommand, kErrorBit, kErrIO}));
                st = FactoryState();
                return;
            }
            factory_[{a, st.area}] = st.written;
        }
        st = FactoryState();
        answer(reply, a, f, {kFactoryCommand, 0}, error);
        return;
    }

    const bool write = (flags & 0x10) != 0, first = (flags & 0x40) != 0;
    const FaultSpec f = faultFor(write ? Step::FactoryWrite : Step::FactoryRead);
    std::vector<uint8_t> error{kFactoryCommand, (uint8_t)(area | kErrorBit), 0};
    if (f.fault == Fault::ErrorReply) {
        answer(reply, a, f, {}, error);
        return;
    }
    // The state restarts on the first flag, or when the area or direction changes, so a read
    // without the first flag continues from the last position.
    if (first || st.area != area || st.writing != write)
        st = FactoryState{area, write, 0, {}};
    std::vector<uint8_t> out{kFactoryCommand, area};
    if (write) {
        st.written.insert(st.written.end(), d.begin() + 2, d.end());
    } else if (f.fault == Fault::ShortReply) {
        /* No data bytes: the data seems to end here. */
        reply.send(Packet(a, out));
        return;
    } else {
        const auto& bytes = factory_[{a, area}];
        const size_t from = std::min(bytes.size(), st.position);
        const size_t n = std::min(kFactoryChunk, bytes.size() - from);
        // Factory reads return chunks of up to 26 bytes. Once the data is used up, replies carry
        // only the two header bytes.
        out.insert(out.end(), bytes.begin() + (long)from, bytes.begin() + (long)(from + n));
        st.position = from + n;
    }
    answer(reply, a, f, out, error);
}

}  // namespace devsim
