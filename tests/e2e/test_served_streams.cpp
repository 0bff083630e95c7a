/*
 * Stream samples a process is owed, and none it is not: over a direct link
 * and through this project's local link server, with a device that streams
 * what it is subscribed to (and, where a row says so, goes on a while after
 * a stream is turned off).
 *  - a user keeps the samples of every stream it still has on, whatever it
 *    turns off, also across a new client stream;
 *  - a user that turns off a stream another user of the device still has on
 *    leaves it on for that one;
 *  - samples of a stream nobody in the process has on never reach the
 *    incoming queue, so they never cost a request its reply.
 */
#include <gtest/gtest.h>

#include "ApiTestUtil.h"
#include "StreamTestUtil.h"
#include "TestSupport.h"
#include "aStream_Client.h"

#include <czmq.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace Quenlor::Tessal;
using devsim::Config;
using devsim::Device;
using devsim::UeiStore;
using devsim::ValueKind;
using linktest::eventually;

namespace {

constexpr uint8_t kAddr = 6;
constexpr uint8_t kCmd = 0x12;
constexpr uint8_t kIdx = 0;
constexpr uint8_t kArrayOpt = 6;

uint32_t keyOf(uint8_t option)
{
    return ((uint32_t)kAddr << 24) | ((uint32_t)kCmd << 16) | ((uint32_t)option << 8) | kIdx;
}

enum class Road { Direct, Served };

std::string roadName(const ::testing::TestParamInfo<Road>& i)
{
    return i.param == Road::Direct ? "Direct" : "Served";
}

/* A device this process reaches over a direct TCP link or through its own
 * local link server (simulated USB). */
struct Streams : ::testing::TestWithParam<Road> {
    testsupport::TempDir dir;
    std::unique_ptr<apitest::SimDevice> tcp;
    std::unique_ptr<Device> usb;
    std::unique_ptr<UeiStore> usbStore;
    /* what the users' callbacks got; gone after the users (TearDown) */
    streamtest::StreamValues values[2];
    apitest::ModuleList modules;
    Device* dev = nullptr;
    UeiStore* store = nullptr;
    const std::vector<uint8_t> small{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                     21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38,
                                     39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50};

    void SetUp() override
    {
        zsys_handler_set(NULL);
        Config cfg;
        cfg.serialNumber = 0x5E410000u | ((uint32_t)getpid() & 0xFFFF);
        cfg.model = 17;
        if (GetParam() == Road::Direct) {
            tcp = std::make_unique<apitest::SimDevice>("127.0.9.70", cfg);
            dev = tcp->dev.get();
            store = tcp->store.get();
        } else {
            setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1);
            usb = std::make_unique<Device>(cfg);
            usbStore = std::make_unique<UeiStore>(*usb);
            std::string err;
            ASSERT_TRUE(usb->attachUsb(dir.path(), &err)) << err;
            dev = usb.get();
            store = usbStore.get();
        }
        dev->setRecording(false);
        store->define(kCmd, kArrayOpt, ValueKind::Bytes);
        store->putBytes(kAddr, kCmd, kArrayOpt, 2, small);
    }
    void TearDown() override
    {
        if (store != nullptr)
            store->streamSubscriptions(0);
        modules.clear();
        usbStore.reset();
        usb.reset();
        tcp.reset();
    }

    /* One more user of the device: over its own client link through the
     * server, or sharing the direct link. */
    Module* user()
    {
        if (GetParam() == Road::Served)
            return modules.addServed(dev->config().serialNumber);
        return modules.add([this](Module& m) {
            m.setConfig(apitest::offlineConfig());
            return m.connectFromSpec(tcp->spec());
        });
    }
};

/* Waits (5 s at most) until `values` got `more` samples beyond `from`. */
bool grows(streamtest::StreamValues& values, size_t from, size_t more)
{
    return eventually([&] { return values.got().size() >= from + more; }, 5000);
}

/* The device streams (a sample of each stream every 2 ms); `values` takes
 * `option` on `m`'s link, and its samples come. */
void flowing(UeiStore* store, streamtest::StreamValues& values, Module* m, uint8_t option)
{
    store->streamSubscriptions(2);
    ASSERT_EQ(values.registerOn(m->getLink(), kAddr, kCmd, option, kIdx), aErrNone);
    ASSERT_TRUE(grows(values, 0, 20));
}

/* A user with two streams on turns one off: the other's samples go on, and
 * (through the server) also on the client stream its link makes next. */
TEST_P(Streams, TurningOneStreamOffKeepsTheOthers)
{
    Module* m = user();
    ASSERT_NE(m, nullptr);
    streamtest::StreamValues& one = values[0];
    streamtest::StreamValues& two = values[1];
    ASSERT_NO_FATAL_FAILURE(flowing(store, one, m, 1));
    ASSERT_NO_FATAL_FAILURE(flowing(store, two, m, 2));

    ASSERT_EQ(m->getLink()->enableStream(kAddr, kCmd, 2, kIdx, false), aErrNone);
    EXPECT_TRUE(grows(one, one.got().size(), 100)) << "option 1 stopped with option 2";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t twoAfter = two.got().size();

    if (GetParam() == Road::Served) {
        /* a new client stream names what the link still has on */
        uint32_t link = m->getLink()->getLinkHandle();
        ASSERT_EQ(m->getLink()->reset(), aErrNone);
        ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusRunning; }, 5000));
        EXPECT_TRUE(grows(one, one.got().size(), 100)) << "option 1 lost with the new client stream";
    }
    EXPECT_EQ(two.got().size(), twoAfter) << "samples of the stream turned off";
    EXPECT_EQ(store->subscriptions(), std::set<uint32_t>({keyOf(1)}));
}

/* Two users of one device have the same stream on; one turns it off: the
 * other keeps its samples, the device keeps streaming it, and the first gets
 * none of it any more. */
TEST_P(Streams, TurningOffAStreamAnotherUserHasOnLeavesItOn)
{
    Module* a = user();
    Module* b = user();
    ASSERT_TRUE(a != nullptr && b != nullptr);
    streamtest::StreamValues& va = values[0];
    streamtest::StreamValues& vb = values[1];
    ASSERT_NO_FATAL_FAILURE(flowing(store, va, a, 1));
    ASSERT_NO_FATAL_FAILURE(flowing(store, vb, b, 1));

    EXPECT_EQ(b->getLink()->enableStream(kAddr, kCmd, 1, kIdx, false), aErrNone);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t bAfter = vb.got().size();
    EXPECT_TRUE(grows(va, va.got().size(), 100)) << "the other user's stream stopped";
    EXPECT_EQ(vb.got().size(), bAfter);
    EXPECT_EQ(store->subscriptions(), std::set<uint32_t>({keyOf(1)}));

    /* the last user turns it off: the device stops */
    EXPECT_EQ(a->getLink()->enableStream(kAddr, kCmd, 1, kIdx, false), aErrNone);
    EXPECT_TRUE(store->subscriptions().empty());
}

/* A user that goes away without turning its streams off (its Module is
 * gone, as when its process ends): through the server, the stream no other
 * user has on stops at the device, and the one another user has on goes on
 * for that one. */
TEST_P(Streams, AUserGoneWithoutTurningOffLeavesOnlyWhatOthersHaveOn)
{
    if (GetParam() != Road::Served)
        GTEST_SKIP() << "a server's client that goes away";
    Module* a = user();
    Module* b = user();
    ASSERT_TRUE(a != nullptr && b != nullptr);
    streamtest::StreamValues& va = values[0];
    streamtest::StreamValues& vb = values[1];
    ASSERT_NO_FATAL_FAILURE(flowing(store, va, a, 1));
    ASSERT_EQ(a->getLink()->enableStream(kAddr, kCmd, 2, kIdx, true), aErrNone);
    ASSERT_NO_FATAL_FAILURE(flowing(store, vb, b, 1));
    ASSERT_EQ(store->subscriptions(), std::set<uint32_t>({keyOf(1), keyOf(2)}));

    modules.modules.erase(modules.modules.begin()); /* a goes, no off sent */
    EXPECT_TRUE(eventually([&] { return store->subscriptions() == std::set<uint32_t>({keyOf(1)}); }, 5000))
        << "the stream only the gone user had on still streams";
    EXPECT_TRUE(grows(vb, vb.got().size(), 100)) << "the other user's stream stopped";
    EXPECT_EQ(store->subscriptions(), std::set<uint32_t>({keyOf(1)}));
}

#if defined(TESSAL_SIM_USB)
/* Holds every new client stream before it greets, until released (5 s at
 * most). */
struct GreetingStall {
    std::atomic<bool> released{false};
    static void hook(uint16_t, void* ref)
    {
        eventually([ref] { return ((GreetingStall*)ref)->released.load(); }, 5000);
    }
};

/* The user's link makes a new client stream that greets only after the
 * server found the old one gone and turned its stream off at the device (no
 * one else had it on): the new stream's greeting turns it on again, and the
 * user's samples go on. */
TEST_P(Streams, ANewClientStreamGetsItsStreamsBackAfterItsOldOneWasFoundGone)
{
    if (GetParam() != Road::Served)
        GTEST_SKIP() << "a server's client";
    Module* m = user();
    ASSERT_NE(m, nullptr);
    streamtest::StreamValues& one = values[0];
    ASSERT_NO_FATAL_FAILURE(flowing(store, one, m, 1));

    GreetingStall stall;
    aStream_SetClientConnectHook(GreetingStall::hook, &stall);
    const uint32_t link = m->getLink()->getLinkHandle();
    /* the reset waits for the new stream, which the hook holds */
    std::thread reset([m] { EXPECT_EQ(m->getLink()->reset(), aErrNone); });
    EXPECT_TRUE(eventually([&] { return store->subscriptions().empty(); }, 4000))
        << "the old client stream was not found gone";
    stall.released = true;
    reset.join();
    aStream_SetClientConnectHook(nullptr, nullptr);

    ASSERT_TRUE(eventually([&] { return aLink_GetStatus(link) == kLinkStatusRunning; }, 5000));
    EXPECT_TRUE(grows(one, one.got().size(), 100)) << "the stream stayed off";
    EXPECT_EQ(store->subscriptions(), std::set<uint32_t>({keyOf(1)}));
}
#endif

/* Packets of the user's link that are stream packets, taken out of its
 * incoming queue. */
int streamPacketsQueued(uint32_t link)
{
    int n = 0;
    while (aPacket* p = aLink_GetPacket(link)) {
        n += Link::isStreamPacket(p) ? 1 : 0;
        aPacket_Destroy(&p);
    }
    return n;
}

/* A stream turned on and off every 30 ms beside small byte-array gets, with
 * a device that goes on streaming 100 ms after a turn-off: no sample reaches
 * the incoming queue, and every get has its reply. */
TEST_P(Streams, SamplesOfAStreamTurnedOffNeverCostARequestItsReply)
{
    Module* m = user();
    ASSERT_NE(m, nullptr);
    store->streamSubscriptions(1, 100);
    Link* link = m->getLink();
    const uint32_t handle = link->getLinkHandle();
    EntityClass e;
    e.init(m, kCmd, 2);
    std::vector<uint8_t> buf(64);
    const uint32_t overruns = aLink_GetOverrunCount(handle);
    std::vector<int> failed;
    int gets = 0;
    auto get = [&] {
        uint32_t got = 0;
        aErr r = e.getUEIBytes(kArrayOpt, buf.data(), (uint32_t)buf.size(), &got);
        gets++;
        if (r != aErrNone || got != small.size() || !std::equal(small.begin(), small.end(), buf.begin()))
            failed.push_back((int)r);
    };
    for (int cycle = 0; cycle < 100; cycle++) {
        ASSERT_EQ(link->enableStream(kAddr, kCmd, 1, kIdx, true), aErrNone);
        get();
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        ASSERT_EQ(link->enableStream(kAddr, kCmd, 1, kIdx, false), aErrNone);
        get();
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    /* the samples after the last turn-off have come */
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    get();
    EXPECT_GT(store->samplesSent(keyOf(1)), 1000u);
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << gets
                                << " gets failed: " << ::testing::PrintToString(failed);
    EXPECT_EQ(aLink_GetOverrunCount(handle), overruns) << "the incoming queue dropped packets";
    EXPECT_EQ(streamPacketsQueued(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, Streams, ::testing::Values(Road::Direct, Road::Served), roadName);

}  // namespace
