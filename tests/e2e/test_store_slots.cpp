/*
 * Store slots and factory data end to end against the device simulator:
 * the packets of every transfer, the chunking and the edge cases, and every
 * way a reply can go wrong (error, none, short, long, wrong sum, another
 * module), through the Link and through StoreClass.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "ApiTestUtil.h"
#include "StoreSlotSim.h"

using namespace Quenlor::Tessal;
using namespace apitest;
using devsim::Packet;
using devsim::StoreSlotSim;
using Step = devsim::StoreSlotSim::Step;
using Fault = devsim::StoreSlotSim::Fault;

namespace {

// Byte i is seed + 37·i, truncated to 8 bits; because 37 is odd, no value repeats within 256
// bytes, so a chunk that is shifted, dropped or doubled shows up in a comparison. For example,
// seed 1 gives 1, 38, 75, 112, and so on.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 37);
    return v;
}

// Adds the n bytes starting at `from` in an unsigned accumulator and keeps the low 8 bits, which
// the test then compares with the sum byte in each write reply. from + n must not pass v.size().
uint8_t sum(const std::vector<uint8_t>& v, size_t from, size_t n)
{
    return (uint8_t)std::accumulate(v.begin() + (long)from, v.begin() + (long)(from + n), 0u);
}

// Each test calls start with its own loopback address before it touches `link`; the fixture does
// not connect by itself.
struct StoreSlots : ::testing::Test {
    // Holds the simulated device; `sent()` reads its records through sim->dev.
    std::unique_ptr<SimDevice> sim;
    // Built on *sim->dev, so it must not outlive sim.
    std::unique_ptr<StoreSlotSim> slots;
    std::unique_ptr<Module> module;
    // Belongs to `module` and stays valid only while the module lives.
    Link* link = nullptr;

    void start(const char* ip)
    {
        // A distinct address per test keeps each test's simulated device apart from the others.
        sim = std::make_unique<SimDevice>(ip);
        slots = std::make_unique<StoreSlotSim>(*sim->dev);
        module = std::make_unique<Module>(6, 0);
        module->setConfig(offlineConfig());
        ASSERT_EQ(module->connectFromSpec(sim->spec()), aErrNone);
        link = module->getLink();
        // Drops the packets of connecting, so sent() and records() afterwards hold only the
        // traffic of the operation under test.
        sim->dev->clearRecords();
    }
    // Returns the host's packets to the device, in order, as recorded since the last clearRecords.
    std::vector<Packet> sent() { return requests(*sim->dev); }
    void TearDown() override
    {
        // Teardown runs in reverse order of construction: the Module and its link go first, then
        // the slot simulator that was built on the device, then the device.
        module.reset();
        slots.reset();
        sim.reset();
    }
};

// Checks that a load sends one open, then 25-byte write chunks, then one close, all carrying the
// handle from the open's reply.
TEST_F(StoreSlots, LoadSixtyBytesAsThreeChunks)
{
    start("127.0.131.1");
    // Arguments are module 6, store 1, slot 2 and a capacity of 200; with no data given, the slot
    // starts empty.
    slots->defineSlot(6, 1, 2, 200);
    auto data = pattern(60, 1);
    ASSERT_EQ(link->loadStoreSlot(6, 1, 2, data.data(), 60), aErrNone);
    EXPECT_EQ(slots->slot(6, 1, 2), data);
    auto s = sent();
    ASSERT_EQ(s.size(), 5u);
    // The open for writing has opcode 4, followed by the store and the slot.
    EXPECT_EQ(s[0], Packet(6, {4, 4, 1, 2}));
    // The handle is taken from the first write, because the device's reply to the open is not
    // among the sent packets.
    const uint8_t h = s[1].data[2];
    EXPECT_NE(h, 0xFF);
    // 60 bytes split as 25 + 25 + 10, so the last chunk is short rather than padded.
    const size_t sizes[] = {25, 25, 10};
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        std::vector<uint8_t> want{4, 7, h};
        want.insert(want.end(), data.begin() + (long)at, data.begin() + (long)(at + sizes[i]));
        EXPECT_EQ(s[1 + i], Packet(6, want)) << "chunk " << i;
        at += sizes[i];
    }
    // The close carries only the handle, with no count.
    EXPECT_EQ(s[4], Packet(6, {4, 8, h}));
    EXPECT_EQ(slots->openHandles(), 0);

    /* Each chunk's reply carried its sum. */
    std::vector<uint8_t> sums;
    // The device answers each write with 4 bytes {4, 7, handle, sum}; those sums are collected
    // here in order.
    for (auto& r : sim->dev->records())
        if (r.direction == devsim::Direction::ToHost && r.packet.data.size() == 4 &&
            r.packet.data[0] == 4 && r.packet.data[1] == 7)
            sums.push_back(r.packet.data[3]);
    EXPECT_EQ(sums, std::vector<uint8_t>({sum(data, 0, 25), sum(data, 25, 25), sum(data, 50, 10)}));
}

// A zero-length load with null data is accepted (unlike a null with length 4 at 1019) and still
// opens and closes, which empties the slot.
TEST_F(StoreSlots, LoadNothingOpensAndCloses)
{
    start("127.0.131.2");
    // Gives the slot 9 bytes first, so the empty slot at 664 shows that the load replaced the
    // contents.
    slots->defineSlot(6, 0, 0, 50, pattern(9, 3));
    ASSERT_EQ(link->loadStoreSlot(6, 0, 0, nullptr, 0), aErrNone);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], Packet(6, {4, 4, 0, 0}));
    // Only the close follows the open: 3 bytes, and no write.
    EXPECT_EQ(s[1].data.size(), 3u);
    EXPECT_EQ(s[1].data[1], 8);
    EXPECT_TRUE(slots->slot(6, 0, 0).empty());
}

// A 40-byte slot read into 30 bytes fills the buffer, reports 30 and returns aErrOverrun.
TEST_F(StoreSlots, UnloadIntoSmallerBufferIsOverrun)
{
    start("127.0.131.3");
    auto data = pattern(40, 7);
    slots->defineSlot(6, 2, 5, 64, data);
    std::vector<uint8_t> buf(30, 0xEE);
    uint32_t got = 99;
    EXPECT_EQ(link->unloadStoreSlot(6, 2, 5, buf.data(), 30, &got), aErrOverrun);
    EXPECT_EQ(got, 30u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));
    auto s = sent();
    // Two reads are needed because, as the read faults below show, the first read brings 25 bytes,
    // which is short of 30.
    ASSERT_EQ(s.size(), 5u);  /* size, open, two reads, close */
    // The size query has opcode 2 and the open for reading has opcode 3, each with store and slot.
    EXPECT_EQ(s[0], Packet(6, {4, 2, 2, 5}));
    EXPECT_EQ(s[1], Packet(6, {4, 3, 2, 5}));
    // A read request is 3 bytes: opcode 6 and the handle.
    EXPECT_EQ(s[2].data, std::vector<uint8_t>({4, 6, s[2].data[2]}));
    EXPECT_EQ(s[4].data[1], 8);
    EXPECT_EQ(slots->openHandles(), 0);

    /* Room for all of it: the whole slot, aErrNone. */
    std::vector<uint8_t> big(64, 0);
    // The buffer is larger than the slot, so only 40 of its 64 bytes are written.
    ASSERT_EQ(link->unloadStoreSlot(6, 2, 5, big.data(), 64, &got), aErrNone);
    EXPECT_EQ(got, 40u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), big.begin()));
    /* Exactly as long as the buffer: no overrun. */
    ASSERT_EQ(link->unloadStoreSlot(6, 2, 5, big.data(), 40, &got), aErrNone);
    // A buffer exactly the size of the slot's data is not an overrun here, whereas factory data at
    // 916 refuses an exact fit.
    EXPECT_EQ(got, 40u);
    /* An empty slot opens and closes. */
    slots->defineSlot(6, 2, 6, 64);
    // Set to 99 first so the check proves that an empty unload writes 0.
    got = 99;
    ASSERT_EQ(link->unloadStoreSlot(6, 2, 6, big.data(), 64, &got), aErrNone);
    EXPECT_EQ(got, 0u);
}

// Checks that a slot filled exactly to its capacity of 4096 reads back whole, and that one more
// byte is refused.
TEST_F(StoreSlots, RoundTripOfAFullSlot)
{
    start("127.0.131.4");
    slots->defineSlot(6, 0, 1, 4096);
    auto data = pattern(4096, 11);
    ASSERT_EQ(link->loadStoreSlot(6, 0, 1, data.data(), 4096), aErrNone);
    uint32_t cap = 0, size = 0;
    ASSERT_EQ(link->storeSlotCapacity(6, 0, 1, &cap), aErrNone);
    ASSERT_EQ(link->storeSlotSize(6, 0, 1, &size), aErrNone);
    EXPECT_EQ(cap, 4096u);
    EXPECT_EQ(size, 4096u);
    std::vector<uint8_t> back(5000);
    uint32_t got = 0;
    ASSERT_EQ(link->unloadStoreSlot(6, 0, 1, back.data(), 5000, &got), aErrNone);
    ASSERT_EQ(got, 4096u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    /* Past the slot's capacity: the device's overrun code, and closed. */
    auto more = pattern(4097, 2);
    // 4097 bytes exceed the capacity, so the device's overrun comes back as aErrOverrun; the
    // handle is closed and the slot keeps the earlier 4096 bytes.
    EXPECT_EQ(link->loadStoreSlot(6, 0, 1, more.data(), 4097), aErrOverrun);
    EXPECT_EQ(slots->openHandles(), 0);
    EXPECT_EQ(slots->slot(6, 0, 1), data);
}

TEST_F(StoreSlots, CapacityAndSizeReplies)
{
    start("127.0.131.5");
    // Capacity 0x1234 and 0x321 bytes of data, so the two queries can be told apart by value.
    slots->defineSlot(6, 3, 4, 0x1234, pattern(0x321, 0));
    // Each case arms one fault on one step and gives the expected error. Device code 29 maps to
    // aErrInvalidOption and code 0 to aErrUnknown. A silent device and a reply from another module
    // both time out.
    struct Case {
        const char* what;
        Step step;
        Fault fault;
        uint8_t code;
        aErr want;
    } cases[] = {
        {"capacity", Step::Capacity, Fault::None, 0, aErrNone},
        {"size", Step::Size, Fault::None, 0, aErrNone},
        {"capacity error", Step::Capacity, Fault::ErrorReply, 29, aErrInvalidOption},
        {"size error 0", Step::Size, Fault::ErrorReply, 0, aErrUnknown},
        {"capacity silent", Step::Capacity, Fault::NoReply, 0, aErrTimeout},
        {"size silent", Step::Size, Fault::NoReply, 0, aErrTimeout},
        {"capacity short", Step::Capacity, Fault::ShortReply, 0, aErrUnknown},
        {"size long", Step::Size, Fault::LongReply, 0, aErrUnknown},
        {"size from another module", Step::Size, Fault::OtherModule, 0, aErrTimeout},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        slots->clearFaults();
        // The fourth argument arms the fault for one request, so the next case starts with a clean
        // device after clearFaults.
        slots->setFault(c.step, c.fault, c.code, 1);
        // A sentinel value that a failed query must leave untouched.
        uint32_t v = 0xABCDEF;
        aErr e = c.step == Step::Capacity ? link->storeSlotCapacity(6, 3, 4, &v)
                                          : link->storeSlotSize(6, 3, 4, &v);
        EXPECT_EQ(e, c.want);
        const uint32_t want = c.want != aErrNone ? 0xABCDEFu  /* never written on failure */
                              : c.step == Step::Capacity ? 0x1234u : 0x321u;
        EXPECT_EQ(v, want);
    }
    /* A slot the device does not know. */
    uint32_t v = 0;
    // Slot 9 was never defined, so the device reports it as unknown.
    EXPECT_EQ(link->storeSlotSize(6, 3, 9, &v), aErrNotFound);
    sim->dev->clearRecords();
    // A null out-pointer is refused before any packet is sent; the 30 ms wait gives a stray packet
    // time to show up in the records.
    EXPECT_EQ(link->storeSlotSize(6, 3, 4, nullptr), aErrParam);
    EXPECT_EQ(link->storeSlotCapacity(6, 3, 4, nullptr), aErrParam);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(sent().empty());
}

// Any failed open, whether for write or for read, becomes aErrMedia with got 0. No write or close
// is sent afterwards, because no handle exists.
TEST_F(StoreSlots, OpenThatFailsIsMediaError)
{
    start("127.0.131.6");
    slots->defineSlot(6, 0, 0, 64, pattern(10, 0));
    auto data = pattern(10, 1);
    uint8_t buf[16];
    uint32_t got = 0;
    struct Case {
        const char* what;
        Fault fault;
        uint8_t code;
    } cases[] = {
        {"error reply", Fault::ErrorReply, 29},
        {"error reply with code 0", Fault::ErrorReply, 0},
        {"four data bytes, no handle", Fault::ShortReply, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        slots->clearFaults();
        // Both open directions are faulted once, so the load and then the unload each meet their
        // own fault.
        slots->setFault(Step::OpenWrite, c.fault, c.code, 1);
        slots->setFault(Step::OpenRead, c.fault, c.code, 1);
        EXPECT_EQ(link->loadStoreSlot(6, 0, 0, data.data(), 10), aErrMedia);
        EXPECT_EQ(link->unloadStoreSlot(6, 0, 0, buf, sizeof buf, &got), aErrMedia);
        EXPECT_EQ(got, 0u);
    }
    EXPECT_EQ(slots->requests(Step::Close), 0);
    EXPECT_EQ(slots->requests(Step::Write), 0);
    /* The open waits 3 s for its reply. */
    slots->clearFaults();
    // With no reply to the open, the load waits at least 2.9 s before giving up, and the slot
    // keeps its earlier 10 bytes.
    slots->setFault(Step::OpenWrite, Fault::NoReply, 0, 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(link->loadStoreSlot(6, 0, 0, data.data(), 10), aErrMedia);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
    EXPECT_EQ(slots->slot(6, 0, 0), pattern(10, 0));
    EXPECT_EQ(slots->requests(Step::Close), 0);

    /* A device that hands out handle 0xFF: the slot did not open. */
    slots.reset();
    // After the slot simulator is dropped, command 4 gets a handler that answers only opens (ops 3
    // and 4), echoing store and slot with handle 0xFF.
    sim->dev->setHandler(4, [](const Packet& r, devsim::Replier& rep) {
        if (r.data.size() == 4 && (r.data[1] == 3 || r.data[1] == 4))
            rep.send(Packet(6, {4, r.data[1], r.data[2], r.data[3], 0xFF}));
    });
    sim->dev->clearRecords();
    EXPECT_EQ(link->loadStoreSlot(6, 0, 0, data.data(), 10), aErrMedia);
    // Only the open is sent; a 0xFF handle leads to neither a write nor a close.
    EXPECT_EQ(sent(), std::vector<Packet>({Packet(6, {4, 4, 0, 0})}));
}

// Whatever goes wrong with a chunk, the load sends exactly one close and leaves no handle open.
TEST_F(StoreSlots, WriteFaultsStillCloseTheSlot)
{
    start("127.0.131.7");
    slots->defineSlot(6, 0, 3, 200, pattern(5, 5));
    auto data = pattern(60, 9);
    struct Case {
        const char* what;
        Fault fault;
        uint8_t code;
        // Device code 7 maps to aErrMode, a wrong sum to aErrIO and a reply without a sum to
        // aErrPacket. A longer reply with the right sum is accepted, so all 3 chunks go out.
        aErr want;
        int writes;  /* chunks sent before the loop ended */
    } cases[] = {
        {"wrong sum on chunk 2", Fault::WrongChecksum, 0, aErrIO, 2},
        {"error on chunk 2", Fault::ErrorReply, 7, aErrMode, 2},
        {"error 0 on chunk 2", Fault::ErrorReply, 0, aErrUnknown, 2},
        {"no reply to chunk 2", Fault::NoReply, 0, aErrTimeout, 2},
        {"reply without sum", Fault::ShortReply, 0, aErrPacket, 2},
        {"reply from another module", Fault::OtherModule, 0, aErrTimeout, 2},
        {"longer reply with the right sum", Fault::LongReply, 0, aErrNone, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        slots->clearFaults();
        // The fifth argument lets the first write through, so the fault hits chunk 2; this is why
        // most cases count 2 writes.
        slots->setFault(Step::Write, c.fault, c.code, 1, 1);
        const int w0 = slots->requests(Step::Write), c0 = slots->requests(Step::Close);
        EXPECT_EQ(link->loadStoreSlot(6, 0, 3, data.data(), 60), c.want);
        EXPECT_EQ(slots->requests(Step::Write) - w0, c.writes);
        EXPECT_EQ(slots->requests(Step::Close) - c0, 1);
        EXPECT_EQ(slots->openHandles(), 0);
    }
    /* A failed close after good chunks is the result. */
    struct CloseCase {
        // Once every chunk is good, the close's outcome is the result: device code 31 gives
        // aErrMedia, a silence gives a time-out, and a malformed reply gives aErrIO.
        const char* what;
        Fault fault;
        uint8_t code;
        aErr want;
    } closes[] = {
        {"close error", Fault::ErrorReply, 31, aErrMedia},
        {"close silent", Fault::NoReply, 0, aErrTimeout},
        {"close long", Fault::LongReply, 0, aErrIO},
        {"close short", Fault::ShortReply, 0, aErrIO},
    };
    for (auto& c : closes) {
        SCOPED_TRACE(c.what);
        slots->clearFaults();
        slots->setFault(Step::Close, c.fault, c.code, 1);
        EXPECT_EQ(link->loadStoreSlot(6, 0, 3, data.data(), 60), c.want);
    }
}

// A fault on the second read leaves the first read's 25 bytes copied and counted, and one close is
// still sent.
TEST_F(StoreSlots, ReadFaults)
{
    start("127.0.131.8");
    auto data = pattern(80, 4);
    slots->defineSlot(6, 1, 1, 100, data);
    struct Case {
        const char* what;
        Fault fault;
        uint8_t code;
        aErr want;
        uint32_t got;
    } cases[] = {
        /* A read answered without data bytes would never end. */
        {"empty read reply", Fault::ShortReply, 0, aErrIO, 25},
        {"read error", Fault::ErrorReply, 9, aErrRead, 25},
        {"read silent", Fault::NoReply, 0, aErrTimeout, 25},
        {"read from another module", Fault::OtherModule, 0, aErrTimeout, 25},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        slots->clearFaults();
        // As at 836, the first read passes and the second is faulted.
        slots->setFault(Step::Read, c.fault, c.code, 1, 1);
        const int c0 = slots->requests(Step::Close);
        std::vector<uint8_t> buf(100);
        uint32_t got = 0;
        EXPECT_EQ(link->unloadStoreSlot(6, 1, 1, buf.data(), 100, &got), c.want);
        EXPECT_EQ(got, c.got);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + got, data.begin()));
        EXPECT_EQ(slots->requests(Step::Close) - c0, 1);
    }
    /* A size error ends the unload before anything is opened. */
    slots->clearFaults();
    // Device code 3 on the size query comes back as aErrNotFound, and got is reset from 5 to 0.
    slots->setFault(Step::Size, Fault::ErrorReply, 3, 1);
    std::vector<uint8_t> buf(100);
    uint32_t got = 5;
    EXPECT_EQ(link->unloadStoreSlot(6, 1, 1, buf.data(), 100, &got), aErrNotFound);
    EXPECT_EQ(got, 0u);
    /* A close error after a whole read. */
    slots->clearFaults();
    // Close code 6 after a complete read returns aErrIO while keeping got at 80.
    slots->setFault(Step::Close, Fault::ErrorReply, 6, 1);
    EXPECT_EQ(link->unloadStoreSlot(6, 1, 1, buf.data(), 100, &got), aErrIO);
    EXPECT_EQ(got, 80u);
}

// Checks that factory data moves in 26-byte packets whose first data byte is flags | area. 0x40
// marks a transfer's first packet, 0x10 marks a write, and area sits in the low 4 bits.
TEST_F(StoreSlots, FactoryDataEdges)
{
    start("127.0.131.9");
    auto d26 = pattern(26, 1);
    slots->setFactoryData(6, 3, d26);
    std::vector<uint8_t> buf(64, 0);
    uint32_t len = 77;
    /* Data that would fill the buffer exactly is refused. */
    EXPECT_EQ(link->getFactoryData(6, 3, buf.data(), 26, &len), aErrOverrun);
    // Unlike unloadStoreSlot, factory data needs one byte more than its length: 26 bytes into a
    // 26-byte buffer is an overrun, while 27 succeeds.
    sim->dev->clearRecords();
    ASSERT_EQ(link->getFactoryData(6, 3, buf.data(), 27, &len), aErrNone);
    EXPECT_EQ(len, 26u);
    EXPECT_TRUE(std::equal(d26.begin(), d26.end(), buf.begin()));
    // Reads go on until a reply carries no data, so 26 bytes take a first read 0x43 (0x40 | 3) and
    // a second 0x03, then the close 0x20 with the count 0, 26.
    EXPECT_EQ(sent(), std::vector<Packet>({Packet(6, {0x5E, 0x43}), Packet(6, {0x5E, 0x03}),
                                           Packet(6, {0x5E, 0x20, 0, 26})}));

    /* Writing nothing sends only the close with count 0. */
    sim->dev->clearRecords();
    // A zero-length write with null data sends no chunk, only a close with count 0.
    ASSERT_EQ(link->setFactoryData(6, 4, nullptr, 0), aErrNone);
    EXPECT_EQ(sent(), std::vector<Packet>({Packet(6, {0x5E, 0x20, 0, 0})}));

    /* 60 bytes as 26, 26 and 8, flags 0x50 then 0x10, close with 60. */
    auto d60 = pattern(60, 2);
    sim->dev->clearRecords();
    ASSERT_EQ(link->setFactoryData(6, 15, d60.data(), 60), aErrNone);
    auto s = sent();
    ASSERT_EQ(s.size(), 4u);
    // Area 15 gives 0x40 | 0x10 | 0xF = 0x5F for the first chunk and 0x1F for the rest; 60 bytes
    // split as 26 + 26 + 8.
    std::vector<uint8_t> c0{0x5E, 0x5F}, c1{0x5E, 0x1F}, c2{0x5E, 0x1F};
    c0.insert(c0.end(), d60.begin(), d60.begin() + 26);
    c1.insert(c1.end(), d60.begin() + 26, d60.begin() + 52);
    c2.insert(c2.end(), d60.begin() + 52, d60.end());
    EXPECT_EQ(s[0], Packet(6, c0));
    EXPECT_EQ(s[1], Packet(6, c1));
    EXPECT_EQ(s[2], Packet(6, c2));
    EXPECT_EQ(s[3], Packet(6, {0x5E, 0x20, 0, 60}));
    EXPECT_EQ(slots->factoryData(6, 15), d60);
    ASSERT_EQ(link->getFactoryData(6, 15, buf.data(), 64, &len), aErrNone);
    EXPECT_EQ(len, 60u);
    EXPECT_TRUE(std::equal(d60.begin(), d60.end(), buf.begin()));
    /* An empty area: one empty reply, then the close. */
    ASSERT_EQ(link->getFactoryData(6, 0, buf.data(), 1, &len), aErrNone);
    // An empty area fits a 1-byte buffer, since 0 bytes leave room.
    EXPECT_EQ(len, 0u);

    /* An area above 15 would change the flag bits: refused, nothing sent. */
    sim->dev->clearRecords();
    // Area 16 or 0x40 would spill into the flag bits, and null pointers are refused; none of these
    // calls sends anything.
    EXPECT_EQ(link->getFactoryData(6, 16, buf.data(), 64, &len), aErrParam);
    EXPECT_EQ(link->setFactoryData(6, 0x40, d60.data(), 4), aErrParam);
    EXPECT_EQ(link->getFactoryData(6, 1, nullptr, 64, &len), aErrParam);
    EXPECT_EQ(link->getFactoryData(6, 1, buf.data(), 64, nullptr), aErrParam);
    EXPECT_EQ(link->setFactoryData(6, 1, nullptr, 4), aErrParam);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(sent().empty());
}

// Each case arms one fault and runs a get of area 2 and then a set of area 5. `closes` counts both
// together: 1 when a chunk of one direction fails, 2 when the close step itself fails.
TEST_F(StoreSlots, FactoryDataFaults)
{
    start("127.0.131.10");
    auto d40 = pattern(40, 8);
    slots->setFactoryData(6, 2, d40);
    struct Case {
        const char* what;
        Step step;
        Fault fault;
        uint8_t code;
        int after;
        // Read code 13 maps to aErrRange. Write code 8 maps to aErrWrite, a long write reply to
        // aErrSize and a short one to a time-out.
        aErr wantGet;
        aErr wantSet;
        int closes;  /* closes sent by get and set together */
    } cases[] = {
        {"read error", Step::FactoryRead, Fault::ErrorReply, 13, 0, aErrRange, aErrNone, 1},
        {"read error 0", Step::FactoryRead, Fault::ErrorReply, 0, 1, aErrUnknown, aErrNone, 1},
        {"read silent", Step::FactoryRead, Fault::NoReply, 0, 1, aErrTimeout, aErrNone, 1},
        {"read from another module", Step::FactoryRead, Fault::OtherModule, 0, 0, aErrTimeout,
         aErrNone, 1},
        {"write error", Step::FactoryWrite, Fault::ErrorReply, 8, 1, aErrNone, aErrWrite, 1},
        {"write silent", Step::FactoryWrite, Fault::NoReply, 0, 0, aErrNone, aErrTimeout, 1},
        {"write reply too long", Step::FactoryWrite, Fault::LongReply, 0, 0, aErrNone, aErrSize, 1},
        {"write reply too short", Step::FactoryWrite, Fault::ShortReply, 0, 0, aErrNone,
         aErrTimeout, 1},
        {"close error", Step::FactoryClose, Fault::ErrorReply, 31, 0, aErrMedia, aErrMedia, 2},
        {"close silent", Step::FactoryClose, Fault::NoReply, 0, 0, aErrTimeout, aErrTimeout, 2},
        {"close from another module", Step::FactoryClose, Fault::OtherModule, 0, 0, aErrTimeout,
         aErrTimeout, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        slots->clearFaults();
        slots->setFactoryData(6, 2, d40);
        // `after` chooses which request of the step is faulted: 0 hits the first, 1 lets one
        // through.
        slots->setFault(c.step, c.fault, c.code, -1, c.after);
        const int c0 = slots->requests(Step::FactoryClose);
        std::vector<uint8_t> buf(64);
        uint32_t len = 0;
        EXPECT_EQ(link->getFactoryData(6, 2, buf.data(), 64, &len), c.wantGet);
        if (c.wantGet == aErrNone) {
            // The length is checked only when the get was expected to succeed.
            EXPECT_EQ(len, 40u);
        }
        EXPECT_EQ(link->setFactoryData(6, 5, d40.data(), 40), c.wantSet);
        /* After a failed chunk no close is sent. */
        EXPECT_EQ(slots->requests(Step::FactoryClose) - c0, c.closes);
    }
    /* The device refuses a close whose count is not what it received. */
    slots->clearFaults();
    // With no fault armed, the set's close count matches the 40 bytes sent, and the area holds
    // them.
    ASSERT_EQ(link->setFactoryData(6, 5, d40.data(), 40), aErrNone);
    EXPECT_EQ(slots->factoryData(6, 5), d40);
}

TEST_F(StoreSlots, ParametersAndLinkState)
{
    start("127.0.131.11");
    slots->defineSlot(6, 0, 0, 64, pattern(8, 0));
    uint8_t buf[8];
    uint32_t got = 3;
    // Null data with a nonzero length, or null out-pointers, are refused before any packet goes
    // out.
    EXPECT_EQ(link->loadStoreSlot(6, 0, 0, nullptr, 4), aErrParam);
    EXPECT_EQ(link->unloadStoreSlot(6, 0, 0, nullptr, 8, &got), aErrParam);
    EXPECT_EQ(link->unloadStoreSlot(6, 0, 0, buf, 8, nullptr), aErrParam);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(sent().empty());
    /* An odd or zero module address. */
    uint32_t v = 0;
    // Addresses 7, 0 and 5 are all refused with aErrPacket, while 6 and 8 work elsewhere in this
    // file.
    EXPECT_EQ(link->storeSlotSize(7, 0, 0, &v), aErrPacket);
    EXPECT_EQ(link->loadStoreSlot(0, 0, 0, buf, 8), aErrPacket);
    EXPECT_EQ(link->getFactoryData(5, 0, buf, 8, &got), aErrPacket);
    /* A Link that does not run. */
    Link idle;
    // A default-constructed Link is not running, so each operation returns aErrConnection.
    EXPECT_EQ(idle.storeSlotCapacity(6, 0, 0, &v), aErrConnection);
    EXPECT_EQ(idle.unloadStoreSlot(6, 0, 0, buf, 8, &got), aErrConnection);
    EXPECT_EQ(idle.setFactoryData(6, 0, buf, 8), aErrConnection);
}

TEST_F(StoreSlots, StoreClassForwardsToTheLink)
{
    start("127.0.131.12");
    StoreClass store;
    // Binds the StoreClass to store 2 of the module, and each slot call passes only the slot
    // number.
    store.init(module.get(), 2);
    slots->defineSlot(6, 2, 7, 300);
    auto data = pattern(260, 6);
    ASSERT_EQ(store.loadSlot(7, data.data(), 260), aErrNone);
    // The open shows store 2 and slot 7 taken from the StoreClass.
    EXPECT_EQ(sent().front(), Packet(6, {4, 4, 2, 7}));
    EXPECT_EQ(slots->slot(6, 2, 7), data);
    uint32_t cap = 0, size = 0, got = 0;
    ASSERT_EQ(store.getSlotCapacity(7, &cap), aErrNone);
    ASSERT_EQ(store.getSlotSize(7, &size), aErrNone);
    EXPECT_EQ(cap, 300u);
    EXPECT_EQ(size, 260u);
    /* unloadSlot takes the buffer's size before the buffer. */
    std::vector<uint8_t> back(100);
    // 100 of the 260 bytes fit, so this is an overrun with the first 100 bytes copied.
    EXPECT_EQ(store.unloadSlot(7, 100, back.data(), &got), aErrOverrun);
    EXPECT_EQ(got, 100u);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
    back.resize(300);
    ASSERT_EQ(store.unloadSlot(7, 300, back.data(), &got), aErrNone);
    EXPECT_EQ(got, 260u);

    StoreClass lone;
    // A StoreClass never given a module returns aErrResource from every call.
    EXPECT_EQ(lone.loadSlot(0, data.data(), 4), aErrResource);
    EXPECT_EQ(lone.unloadSlot(0, 4, back.data(), &got), aErrResource);
    EXPECT_EQ(lone.getSlotCapacity(0, &cap), aErrResource);
    EXPECT_EQ(lone.getSlotSize(0, &size), aErrResource);
}

/* Two modules behind one link: replies are told apart by module address. */
TEST_F(StoreSlots, ModulesBehindOneLinkKeepTheirReplies)
{
    start("127.0.131.13");
    // Module 8 sits behind the same link as module 6, and each has its own slot contents.
    sim->store->addModule(8, 0x55, 17);
    slots->defineSlot(6, 0, 0, 64, pattern(30, 1));
    slots->defineSlot(8, 0, 0, 64, pattern(50, 2));
    slots->setFactoryData(8, 1, pattern(5, 3));
    std::vector<uint8_t> buf(64);
    uint32_t got = 0;
    ASSERT_EQ(link->unloadStoreSlot(8, 0, 0, buf.data(), 64, &got), aErrNone);
    EXPECT_EQ(got, 50u);
    ASSERT_EQ(link->unloadStoreSlot(6, 0, 0, buf.data(), 64, &got), aErrNone);
    EXPECT_EQ(got, 30u);
    ASSERT_EQ(link->getFactoryData(8, 1, buf.data(), 64, &got), aErrNone);
    EXPECT_EQ(got, 5u);
    // Module 6 has no factory data in area 1, so it reads as empty, while module 8's 5 bytes stay
    // its own.
    ASSERT_EQ(link->getFactoryData(6, 1, buf.data(), 64, &got), aErrNone);
    EXPECT_EQ(got, 0u);
}

}  // namespace
