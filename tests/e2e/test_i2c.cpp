/*
 * I2CClass against the device simulator: request bytes, reply matching and
 * the status rules, as tables of cases; and the simulated router's bus.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "ApiTestUtil.h"
#include "I2CClass.h"
#include "RouterI2C.h"

using namespace Quenlor::Tessal;
using namespace apitest;
using devsim::Config;
using devsim::Packet;

namespace {

// The same address is given to the simulator and to the Module. A reply sent from kRouter + 2
// therefore counts as coming from another module.
constexpr uint8_t kRouter = 4;

/* A device on its own loopback address with a Module connected to it. */
class I2CTest : public ::testing::Test {
protected:
    // The Module is configured offline and then connected to the simulator; i2c is bound to it at
    // entity index 0. A failing assertion returns before init, leaving i2c unbound.
    void SetUp() override
    {
        Config cfg;
        cfg.moduleAddress = kRouter;
        cfg.serialNumber = 0x11C0FFEE;
        sim = std::make_unique<SimDevice>("127.0.11.1", cfg);
        module = std::make_unique<Module>(kRouter, 0);
        ASSERT_EQ(module->setConfig(offlineConfig()), aErrNone);
        ASSERT_EQ(module->connectFromSpec(sim->spec()), aErrNone);
        i2c.init(module.get(), 0);
    }
    // The Module is disconnected and freed before the simulator, so the link closes while its
    // device still exists. The null check covers a SetUp that stopped early.
    void TearDown() override
    {
        if (module)
            module->disconnect();
        module.reset();
        sim.reset();
    }

    /* Command-8 requests the device received. */
    std::vector<Packet> sent() const
    {
        // Only packets whose first byte is 8 are kept, so any other command the link sends does
        // not disturb the request counts.
        std::vector<Packet> out;
        for (auto& p : sim->dev->received())
            if (!p.data.empty() && p.data[0] == 8)
                out.push_back(p);
        return out;
    }

    /* Answers every command-8 request with `replies` (none: silence). */
    void script(const std::vector<Packet>& replies)
    {
        // replies is captured by value, so the handler outlives the caller's vector. Packets go
        // out in order, which is how "wrong one first" delivers the foreign reply before the
        // matching one. An empty list means silence and a timeout.
        sim->dev->setHandler(8, [replies](const Packet&, devsim::Replier& r) {
            for (auto& p : replies)
                r.send(p);
        });
    }

    std::unique_ptr<SimDevice> sim;
    std::unique_ptr<Module> module;
    I2CClass i2c;
};

// Speeds 0 to 3 are accepted and 4 is refused. init sets the speed back to 0. A copy keeps speed 2
// and index 0. sent() stays empty because setting a speed sends nothing to the device.
TEST_F(I2CTest, SpeedIsKeptInTheObject)
{
    uint8_t speed = 9;
    ASSERT_EQ(i2c.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 0);  // after init
    EXPECT_EQ(i2c.setSpeed(3), aErrNone);
    EXPECT_EQ(i2c.setSpeed(4), aErrParam);
    ASSERT_EQ(i2c.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 3);  // the refused speed left the old one
    EXPECT_EQ(i2c.getSpeed(nullptr), aErrParam);
    i2c.init(module.get(), 0);
    ASSERT_EQ(i2c.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 0);
    // A copy carries the speed and shares the binding.
    i2c.setSpeed(2);
    I2CClass copy(i2c);
    ASSERT_EQ(copy.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 2);
    EXPECT_EQ(copy.getIndex(), 0);
    EXPECT_TRUE(sent().empty());
}

// Length 24 is refused with aErrSize while 23 passes in other tests, so 23 is the largest length.
// Index 32 and null buffers are aErrParam, and an unbound object is aErrResource. None of these
// sends anything.
TEST_F(I2CTest, RequestsAreRefusedBeforeAnythingIsSent)
{
    uint8_t buffer[32] = {0};
    I2CClass unbound;
    I2CClass highIndex;
    highIndex.init(module.get(), 32);
    struct Case {
        const char* name;
        std::function<aErr()> call;
        aErr expected;
    } cases[] = {
        {"read of 24 bytes", [&] { return i2c.read(0xA0, 24, buffer); }, aErrSize},
        {"write of 24 bytes", [&] { return i2c.write(0xA0, 24, buffer); }, aErrSize},
        {"read into no buffer", [&] { return i2c.read(0xA0, 2, nullptr); }, aErrParam},
        {"write from no data", [&] { return i2c.write(0xA0, 2, nullptr); }, aErrParam},
        {"entity index 32", [&] { return highIndex.write(0xA0, 1, buffer); }, aErrParam},
        {"no module (read)", [&] { return unbound.read(0xA0, 1, buffer); }, aErrResource},
        {"no module (write)", [&] { return unbound.write(0xA0, 1, buffer); }, aErrResource},
        {"no module (pull-up)", [&] { return unbound.setPullup(true); }, aErrResource},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
    EXPECT_TRUE(sent().empty());

    // A disconnected link: the link's own check.
    module->disconnect();
    EXPECT_EQ(i2c.write(0xA0, 1, buffer), aErrConnection);
}

// The request layout is [8, index, address byte, length, speed, data...]. A read sets bit 0 (0xA0
// gives 0xA1), and a write sends the address as given. A pull-up is [8, index, 0x01, on/off] with
// no speed. The handler echoes bytes 1 and 2 with count 0 and status 0, which lets every case
// succeed.
TEST_F(I2CTest, RequestBytes)
{
    // Every request is acknowledged with its own address byte.
    sim->dev->setHandler(8, [](const Packet& req, devsim::Replier& r) {
        r.send(Packet(kRouter, {8, req.data[1], req.data[2], 0, 0}));
    });
    uint8_t buffer[23] = {0};
    const uint8_t data[3] = {0x11, 0x22, 0x33};
    i2c.setSpeed(2);
    struct Case {
        const char* name;
        std::function<aErr()> call;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"read of 23 bytes", [&] { return i2c.read(0xA0, 23, buffer); }, {8, 0, 0xA1, 23, 2}},
        {"read keeps bit 0", [&] { return i2c.read(0xA1, 1, buffer); }, {8, 0, 0xA1, 1, 2}},
        {"write", [&] { return i2c.write(0x42, 3, data); }, {8, 0, 0x42, 3, 2, 0x11, 0x22, 0x33}},
        {"probe", [&] { return i2c.write(0x06, 2, (const uint8_t*)"\0\0"); }, {8, 0, 0x06, 2, 2, 0, 0}},
        {"pull-up on", [&] { return i2c.setPullup(true); }, {8, 0, 0x01, 1}},
        {"pull-up off", [&] { return i2c.setPullup(false); }, {8, 0, 0x01, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Records are cleared per case so sent() holds exactly this call's request.
        sim->dev->clearRecords();
        EXPECT_EQ(c.call(), aErrNone);
        auto got = sent();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], Packet(kRouter, c.bytes));
    }
}

// The reply layout is [8, index, address byte, count, status, data...]. The bytes copied are the
// smallest of count, the requested length and the data present. For example, count 4 with length 2
// copies 2, and count 9 with one data byte copies 1. Status 0x86 gives aErrIO, 0x80 aErrUnknown,
// and fewer than five bytes aErrPacket. A reply with the wrong address byte, index or module is
// never matched, so the read times out.
TEST_F(I2CTest, ReadReplies)
{
    struct Case {
        const char* name;
        std::vector<Packet> replies;
        uint8_t length;
        aErr expected;
        std::vector<uint8_t> data;  // buffer after the read (first 4 bytes)
    } cases[] = {
        {"data", {Packet(kRouter, {8, 0, 0xA1, 3, 0, 1, 2, 3})}, 3, aErrNone, {1, 2, 3, 0xEE}},
        {"count above the length", {Packet(kRouter, {8, 0, 0xA1, 4, 0, 1, 2, 3, 4})}, 2, aErrNone,
         {1, 2, 0xEE, 0xEE}},
        {"count above the reply", {Packet(kRouter, {8, 0, 0xA1, 9, 0, 7})}, 4, aErrNone,
         {7, 0xEE, 0xEE, 0xEE}},
        {"status 0x86", {Packet(kRouter, {8, 0, 0xA1, 0, 0x86})}, 3, aErrIO, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"status 0x80", {Packet(kRouter, {8, 0, 0xA1, 0, 0x80})}, 3, aErrUnknown,
         {0xEE, 0xEE, 0xEE, 0xEE}},
        {"short reply", {Packet(kRouter, {8, 0, 0xA1, 0})}, 3, aErrPacket, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"other address byte", {Packet(kRouter, {8, 0, 0xA3, 1, 0, 5})}, 1, aErrTimeout,
         {0xEE, 0xEE, 0xEE, 0xEE}},
        {"other entity index", {Packet(kRouter, {8, 1, 0xA1, 1, 0, 5})}, 1, aErrTimeout,
         {0xEE, 0xEE, 0xEE, 0xEE}},
        {"from another module", {Packet(kRouter + 2, {8, 0, 0xA1, 1, 0, 5})}, 1, aErrTimeout,
         {0xEE, 0xEE, 0xEE, 0xEE}},
        {"wrong one first", {Packet(kRouter + 2, {8, 0, 0xA1, 1, 0, 5}),
                             Packet(kRouter, {8, 0, 0xA1, 1, 0, 6})}, 1, aErrNone,
         {6, 0xEE, 0xEE, 0xEE}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.replies);
        // 0xEE marks bytes the read did not write, so a failed read must leave all four as they
        // were.
        uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(i2c.read(0xA0, c.length, buffer), c.expected);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), c.data);
    }
}

// A write reply must carry count 0; count 2 is not matched and times out. A pull-up refused with
// status 0x95 gives aErrUnimplemented.
TEST_F(I2CTest, WriteAndPullupReplies)
{
    const uint8_t two[2] = {0, 0};
    struct Case {
        const char* name;
        std::vector<Packet> replies;
        bool pullup;
        aErr expected;
    } cases[] = {
        {"acknowledged", {Packet(kRouter, {8, 0, 0x42, 0, 0})}, false, aErrNone},
        {"absent device", {Packet(kRouter, {8, 0, 0x42, 0, 0x86})}, false, aErrIO},
        {"count other than 0", {Packet(kRouter, {8, 0, 0x42, 2, 0})}, false, aErrTimeout},
        {"short reply", {Packet(kRouter, {8, 0, 0x42, 0})}, false, aErrPacket},
        {"other address", {Packet(kRouter, {8, 0, 0x44, 0, 0})}, false, aErrTimeout},
        {"from another module", {Packet(kRouter + 2, {8, 0, 0x42, 0, 0})}, false, aErrTimeout},
        {"pull-up acknowledged", {Packet(kRouter, {8, 0, 0x01, 0, 0})}, true, aErrNone},
        {"pull-up refused", {Packet(kRouter, {8, 0, 0x01, 0, 0x95})}, true, aErrUnimplemented},
        {"pull-up short", {Packet(kRouter, {8, 0, 0x01, 0})}, true, aErrPacket},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.replies);
        EXPECT_EQ(c.pullup ? i2c.setPullup(true) : i2c.write(0x42, 2, two), c.expected);
    }
}

/* An answer that comes after its request timed out is dropped before the
 * next request, so it is never taken for that request's answer. */
TEST_F(I2CTest, LateAnswerIsNotTakenForTheNextOne)
{
    const uint8_t two[2] = {0, 0};
    script({});  // the first probe goes unanswered
    EXPECT_EQ(i2c.write(0x42, 2, two), aErrTimeout);
    // The late answer arrives now, while nobody waits for it.
    sim->dev->sendPacket(Packet(kRouter, {8, 0, 0x42, 0, 0x86}));
    ASSERT_TRUE(linktest::eventually([&] { return !sim->dev->records().empty(); }, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sim->dev->setHandler(8, [](const Packet& req, devsim::Replier& r) {
        r.send(Packet(kRouter, {8, 0, req.data[2], 0, 0}));
    });
    EXPECT_EQ(i2c.write(0x42, 2, two), aErrNone);
}

/* The simulated router's bus: present addresses acknowledge, absent ones
 * answer with an error at once, silent ones cost one reply wait. */
TEST_F(I2CTest, SimulatedRouterBus)
{
    devsim::RouterI2C bus(*sim->dev);
    bus.addPresent(0x06);
    bus.addPresent(0x0B);  // bit 0 is ignored: 0x0A
    bus.setReadData(0x06, {0xDE, 0xAD});
    bus.setSilent(0x0C, true);
    const uint8_t two[2] = {0, 0};
    i2c.setSpeed(3);

    EXPECT_EQ(i2c.write(0x06, 2, two), aErrNone);
    EXPECT_EQ(i2c.write(0x0A, 2, two), aErrNone);
    EXPECT_EQ(i2c.write(0x08, 2, two), aErrIO);
    // A silent address gets no reply, so the write waits the full reply time. The 950 ms bound
    // checks it was not cut short.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(i2c.write(0x0C, 2, two), aErrTimeout);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    EXPECT_EQ(i2c.write(0x06, 24 - 1, std::vector<uint8_t>(23).data()), aErrNone);

    uint8_t buffer[4] = {0};
    EXPECT_EQ(i2c.read(0x06, 4, buffer), aErrNone);
    EXPECT_EQ(buffer[0], 0xDE);
    EXPECT_EQ(buffer[1], 0xAD);
    EXPECT_EQ(buffer[2], 0);  // data beyond what the device holds is not made up
    EXPECT_EQ(i2c.read(0x08, 1, buffer), aErrIO);
    EXPECT_EQ(i2c.setPullup(true), aErrNone);
    EXPECT_EQ(bus.pullup(), 1);

    // Requests count 8: five writes (0x06, 0x0A, 0x08, 0x0C, then the 23-byte write at index 4),
    // two reads at 5 and 6, and the pull-up at 7. probes lists only the first four writes.
    EXPECT_EQ(bus.probes(), (std::vector<uint8_t>{0x06, 0x0A, 0x08, 0x0C}));
    auto reqs = bus.requests();
    ASSERT_EQ(reqs.size(), 8u);
    EXPECT_EQ(reqs[0].kind, devsim::I2CRequest::Write);
    EXPECT_EQ(reqs[0].speed, 3);
    EXPECT_EQ(reqs[4].length, 23);
    EXPECT_EQ(reqs[5].kind, devsim::I2CRequest::Read);
    EXPECT_EQ(reqs[7].kind, devsim::I2CRequest::Pullup);

    // A second entity index the router does not have.
    I2CClass second;
    // This object shares the Module but uses index 1, which the simulated router rejects with
    // aErrIndexRange.
    second.init(module.get(), 1);
    EXPECT_EQ(second.write(0x06, 2, two), aErrIndexRange);

    // Faults: wrong count byte, replies from another module address.
    bus.setWriteReplyCount(1);
    EXPECT_EQ(i2c.write(0x06, 2, two), aErrTimeout);
    bus.setWriteReplyCount(-1);
    bus.setReplyFrom(kRouter + 2);
    EXPECT_EQ(i2c.write(0x06, 2, two), aErrTimeout);
    bus.setReplyFrom(0);
    bus.setSilentAll(true);
    EXPECT_EQ(i2c.setPullup(false), aErrTimeout);
    bus.setSilentAll(false);
    EXPECT_EQ(i2c.write(0x06, 2, two), aErrNone);
}

}  // namespace
