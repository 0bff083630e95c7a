/*
 * One device link, two kinds of users in one process: a direct user (a
 * Module whose Link opened the device's USB link itself, with the link
 * server off) and this process's local link server, which a later Module
 * with the server on brings onto the same USB link (that Module talks to
 * the device through its own client link).  The device streams what it is
 * subscribed to.
 *  - each user keeps the samples of every stream it has on: when the server
 *    joins, when the other turns a stream off, when the other goes away;
 *  - a stream off reaches the device only when no user of the link (the
 *    direct one, the server's clients) has the stream on any more, also
 *    when the direct user turned it on while the server's off waited for
 *    its turn;
 *  - a packet the device sends on its own stays queued for the direct user
 *    while the server serves its clients; with the server alone on the
 *    link again, nothing is left queued that nobody reads;
 *  - the server first: a direct user is refused (aErrBusy) and the served
 *    one goes on.
 */
#include <gtest/gtest.h>

#include "ApiTestUtil.h"
#include "StreamTestUtil.h"
#include "TestSupport.h"

#include <czmq.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Quenlor::Tessal;
using devsim::Config;
using devsim::Device;
using devsim::Packet;
using devsim::UeiStore;
using devsim::ValueKind;
using linktest::eventually;

namespace {

constexpr uint8_t kAddr = 6;
constexpr uint8_t kCmd = 0x12;
constexpr uint8_t kIdx = 0;
/* streams: one both users have on, and one of each user's own */
constexpr uint8_t kShared = 1;
constexpr uint8_t kOwn[2] = {2, 3};
/* a value both users read, and the result the device sends on its own */
constexpr uint8_t kValueOpt = 9;
constexpr uint32_t kValue = 0x00C0FFEE;
constexpr uint8_t kResultOpt = 10;
constexpr uint32_t kResult = 0x1234ABCD;
/* a value the device answers late */
constexpr uint8_t kSlowOpt = 11;
constexpr uint32_t kSlowMS = 400;
/* bounds: generous, for a busy host under the thread sanitizer */
constexpr int kGrowMS = 10000;

enum Side { Direct = 0, Served = 1 };

const char* sideName(int side)
{
    return side == Direct ? "direct" : "served";
}

uint32_t keyOf(uint8_t option)
{
    return ((uint32_t)kAddr << 24) | ((uint32_t)kCmd << 16) | ((uint32_t)option << 8) | kIdx;
}

/* An entity whose result the device sends on its own (an application
 * entity's, once its routine has finished): awaited without asking. */
struct ResultEntity : EntityClass {
    using EntityClass::awaitUEI32Val;
};

/* A simulated USB device and its two users in this process. */
struct ServedDirect : ::testing::Test {
    testsupport::TempDir dir;
    std::unique_ptr<Device> dev;
    std::unique_ptr<UeiStore> store;
    /* what the users' callbacks got, by side: the shared stream, its own;
     * made before the users, gone after them */
    streamtest::StreamValues values[2][2];
    /* by side; a second served user after them */
    std::unique_ptr<Module> user[3];
    uint32_t serial = 0;

    void SetUp() override
    {
        zsys_handler_set(NULL);
        setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1);
        Config cfg;
        cfg.serialNumber = 0x5D1E0000u | ((uint32_t)getpid() & 0xFFFF);
        cfg.model = 17;
        serial = cfg.serialNumber;
        dev = std::make_unique<Device>(cfg);
        store = std::make_unique<UeiStore>(*dev);
        std::string err;
        ASSERT_TRUE(dev->attachUsb(dir.path(), &err)) << err;
        dev->setRecording(false);
        store->put(kAddr, kCmd, kValueOpt, kIdx, 0, kValue, ValueKind::U32);
    }
    void TearDown() override
    {
        if (store)
            store->streamSubscriptions(0);
        for (auto& u : user)
            u.reset();
        store.reset();
        dev.reset();
    }

    /* The user of this side, connected over USB: the direct one with the
     * link server off, the served one with the default configuration.  A
     * device answers only two identification queries that come less than
     * 50 ms apart: users are made 100 ms apart. */
    Module* connect(int side, int slot = -1)
    {
        if (slot < 0)
            slot = side;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto m = std::make_unique<Module>(0, (uint8_t)0);
        if (side == Direct)
            m->setConfig(apitest::offlineConfig());
        aErr e = m->connect(linkTypeUSB, serial);
        EXPECT_EQ(e, aErrNone) << sideName(side) << " user";
        if (e != aErrNone)
            return nullptr;
        user[slot] = std::move(m);
        return user[slot].get();
    }

    /* The user reads the device's value (its requests are served). */
    aErr read(int slot, uint8_t option = kValueOpt)
    {
        EntityClass e;
        e.init(user[slot].get(), kCmd, kIdx);
        uint32_t v = 0;
        aErr r = e.getUEI32(option, &v);
        return r == aErrNone && v != kValue ? aErrPacket : r;
    }

    /* The user's callbacks got `more` samples of the stream (0 shared,
     * 1 its own) from now on. */
    bool grows(int side, int stream, size_t more)
    {
        streamtest::StreamValues& v = values[side][stream];
        const size_t from = v.got().size();
        return eventually([&] { return v.got().size() >= from + more; }, kGrowMS);
    }

    /* The device sends a result on its own, as an application entity does
     * when it has finished; then the served user reads twice, so that the
     * server has served a request after the result was queued (the result
     * came before the answer to the first read, on the same stream). */
    void resultWhileServing()
    {
        std::vector<uint8_t> d{kCmd, kResultOpt, kIdx};
        for (uint8_t b : apitest::bigEndianBytes(kResult, 4))
            d.push_back(b);
        dev->sendPacket(Packet(kAddr, d));
        EXPECT_EQ(read(Served), aErrNone);
        EXPECT_EQ(read(Served), aErrNone);
    }
};

/* Rows differ in the side that turns the shared stream off and the side
 * that goes away first. */
struct Row {
    int turnsOff;
    int goesFirst;
};

struct BothUsersStreams : ServedDirect, ::testing::WithParamInterface<Row> {};

std::string rowName(const ::testing::TestParamInfo<Row>& i)
{
    return std::string(sideName(i.param.turnsOff)) + "TurnsOff_" + sideName(i.param.goesFirst) +
           "GoesFirst";
}

/* Streams on both sides (a shared one and each its own): each user gets
 * the samples of what it has on once the server has joined the direct
 * user's link; one side turns the shared stream off and the other keeps
 * it (the device still streams it); then one side goes away, and the other
 * keeps its samples and its requests, and its off of its own stream
 * reaches the device. */
TEST_P(BothUsersStreams, EachUserKeepsWhatItHasOn)
{
    const Row row = GetParam();
    store->streamSubscriptions(2);
    Module* mod[2] = {connect(Direct), nullptr};
    ASSERT_NE(mod[Direct], nullptr);
    ASSERT_EQ(values[Direct][0].registerOn(mod[Direct]->getLink(), kAddr, kCmd, kShared, kIdx), aErrNone);
    ASSERT_EQ(values[Direct][1].registerOn(mod[Direct]->getLink(), kAddr, kCmd, kOwn[Direct], kIdx),
              aErrNone);
    ASSERT_TRUE(grows(Direct, 0, 20) && grows(Direct, 1, 20));

    mod[Served] = connect(Served);
    ASSERT_NE(mod[Served], nullptr);
    ASSERT_EQ(values[Served][0].registerOn(mod[Served]->getLink(), kAddr, kCmd, kShared, kIdx), aErrNone);
    ASSERT_EQ(values[Served][1].registerOn(mod[Served]->getLink(), kAddr, kCmd, kOwn[Served], kIdx),
              aErrNone);
    for (int side : {Direct, Served})
        for (int stream : {0, 1})
            EXPECT_TRUE(grows(side, stream, 50))
                << "with the server on the link, the " << sideName(side) << " user's "
                << (stream == 0 ? "shared" : "own") << " stream stopped";

    const int off = row.turnsOff, keeps = 1 - row.turnsOff;
    ASSERT_EQ(mod[off]->getLink()->enableStream(kAddr, kCmd, kShared, kIdx, false), aErrNone);
    EXPECT_TRUE(grows(keeps, 0, 100)) << "the " << sideName(keeps) << " user's shared stream stopped";
    const size_t offGot = values[off][0].got().size();
    EXPECT_TRUE(grows(keeps, 0, 100) && grows(off, 1, 20));
    EXPECT_EQ(values[off][0].got().size(), offGot) << "samples of the stream turned off";
    EXPECT_EQ(store->subscriptions(),
              std::set<uint32_t>({keyOf(kShared), keyOf(kOwn[Direct]), keyOf(kOwn[Served])}));

    const int stays = 1 - row.goesFirst;
    user[row.goesFirst].reset();
    mod[row.goesFirst] = nullptr;
    EXPECT_TRUE(grows(stays, 1, 100)) << "the " << sideName(stays) << " user's own stream stopped";
    if (stays == keeps) {
        EXPECT_TRUE(grows(stays, 0, 100)) << "the " << sideName(stays) << " user's shared stream stopped";
    }
    EXPECT_EQ(read(stays), aErrNone);
    ASSERT_EQ(mod[stays]->getLink()->enableStream(kAddr, kCmd, kOwn[stays], kIdx, false), aErrNone);
    EXPECT_EQ(store->subscriptions().count(keyOf(kOwn[stays])), 0u) << "its off never reached the device";
}

INSTANTIATE_TEST_SUITE_P(Orders, BothUsersStreams,
                         ::testing::Values(Row{Direct, Direct}, Row{Direct, Served}, Row{Served, Direct},
                                           Row{Served, Served}),
                         rowName);

/* A result the device sends on its own waits in the direct user's queue
 * while the server serves its client, as it would on a link of its own,
 * until the direct user awaits it. */
TEST_F(ServedDirect, ResultSentOnItsOwnWaitsForTheDirectUser)
{
    Module* direct = connect(Direct);
    ASSERT_NE(direct, nullptr);
    ASSERT_NE(connect(Served), nullptr);
    resultWhileServing();
    ResultEntity app;
    app.init(direct, kCmd, kIdx);
    uint32_t result = 0;
    EXPECT_EQ(app.awaitUEI32Val(kResultOpt, &result, 1000), aErrNone);
    EXPECT_EQ(result, kResult);
    EXPECT_EQ(read(Direct), aErrNone);
}

/* The direct user gone, the server is alone on the link again: what the
 * device sent that nobody awaits is dropped, never left queued. */
TEST_F(ServedDirect, ServerAloneAgainLeavesNothingQueued)
{
    Module* direct = connect(Direct);
    ASSERT_NE(direct, nullptr);
    const uint32_t usb = direct->getLink()->getLinkHandle();
    ASSERT_NE(connect(Served), nullptr);
    user[Direct].reset();
    ASSERT_EQ(aLink_GetStatus(usb), kLinkStatusRunning) << "the server's device link went with the direct user";
    resultWhileServing();
    aPacket* left = aLink_GetPacket(usb);
    EXPECT_EQ(left, nullptr) << "a packet nobody awaits was left queued";
    if (left != nullptr)
        aPacket_Destroy(&left);
}

/* A served user's off of a stream that nobody else has on waits for its
 * turn at the server (another client's request is out on the device link,
 * answered late); meanwhile the direct user turns the stream on.  The off
 * never reaches the device: the direct user keeps its samples. */
TEST_F(ServedDirect, OffThatWaitedItsTurnSparesAStreamTurnedOnMeanwhile)
{
    Module* direct = connect(Direct);
    Module* served = connect(Served);
    ASSERT_TRUE(direct != nullptr && served != nullptr && connect(Served, 2) != nullptr);
    store->put(kAddr, kCmd, kSlowOpt, kIdx, 0, kValue, ValueKind::U32);
    store->streamSubscriptions(2);
    ASSERT_EQ(values[Served][0].registerOn(served->getLink(), kAddr, kCmd, kShared, kIdx), aErrNone);
    ASSERT_TRUE(grows(Served, 0, 20));

    dev->delayReplies(kAddr, {kCmd, (uint8_t)(kSlowOpt | 0x40)}, kSlowMS);
    aErr slow = aErrUnknown, off = aErrUnknown;
    std::thread other([&] { slow = read(2, kSlowOpt); });
    const bool slowOut = eventually([&] { return dev->pendingReplies() > 0; }, 5000);
    std::thread turnsOff([&] { off = served->getLink()->enableStream(kAddr, kCmd, kShared, kIdx, false); });
    /* the off has reached the server and waits behind the slow request */
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const aErr on = values[Direct][0].registerOn(direct->getLink(), kAddr, kCmd, kShared, kIdx);
    turnsOff.join();
    other.join();
    ASSERT_TRUE(slowOut) << "the slow request never reached the device";
    EXPECT_EQ(slow, aErrNone);
    EXPECT_EQ(off, aErrNone);
    ASSERT_EQ(on, aErrNone);
    EXPECT_TRUE(grows(Direct, 0, 100)) << "the direct user's stream stopped";
    EXPECT_EQ(store->subscriptions().count(keyOf(kShared)), 1u) << "the served user's off reached the device";
}

/* The server first: a direct user of the device in this process is
 * refused, and the served user goes on with its requests and streams. */
TEST_F(ServedDirect, ServerFirstRefusesADirectUser)
{
    Module* served = connect(Served);
    ASSERT_NE(served, nullptr);
    store->streamSubscriptions(2);
    ASSERT_EQ(values[Served][1].registerOn(served->getLink(), kAddr, kCmd, kOwn[Served], kIdx), aErrNone);
    ASSERT_TRUE(grows(Served, 1, 20));

    Module direct(0, (uint8_t)0);
    direct.setConfig(apitest::offlineConfig());
    EXPECT_EQ(direct.connect(linkTypeUSB, serial), aErrBusy);
    EXPECT_EQ(aLink_CreateUSB(serial), 0u);

    EXPECT_TRUE(grows(Served, 1, 100)) << "the served user's stream stopped";
    EXPECT_EQ(read(Served), aErrNone);
}

}  // namespace
