/*
 * Streaming and the packet log against the device simulator.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "ApiTestUtil.h"
#include "TestSupport.h"

using namespace Quenlor::Tessal;
using namespace apitest;
using devsim::Packet;
using devsim::UeiStore;
using linktest::eventually;

namespace {

// Shared between the stream worker that runs the callbacks and the test thread; the lock guards
// all three vectors, which grow together, one element each per callback, so index i in each
// describes the same sample.
struct Seen {
    std::mutex lock;
    std::vector<uint32_t> values;
    std::vector<std::thread::id> threads;
    std::vector<void*> refs;
    size_t size()
    {
        std::lock_guard<std::mutex> g(lock);
        return values.size();
    }
};

// The returned callback reads the sample's value through getStreamSample, then records it with the
// calling thread's id and the ref pointer given at registration, and returns 0.
Link::StreamCallback recorder(Seen* seen)
{
    return [seen](const aPacket* p, void* ref) -> uint8_t {
        // The all-ones start value is what gets recorded if getStreamSample writes nothing.
        uint32_t v = 0xFFFFFFFF;
        Link::getStreamSample(p, nullptr, &v, nullptr);
        std::lock_guard<std::mutex> g(seen->lock);
        seen->values.push_back(v);
        seen->threads.push_back(std::this_thread::get_id());
        seen->refs.push_back(ref);
        return 0;
    };
}

struct ApiStream : ::testing::Test {
    std::unique_ptr<SimDevice> sim;
    std::unique_ptr<Module> module;
    Link* link = nullptr;

    // Each test passes its own IP so its simulator is separate from the others; clearing the
    // records after connecting leaves only the test's own traffic for the request checks.
    void start(const char* ip)
    {
        sim = std::make_unique<SimDevice>(ip);
        module = std::make_unique<Module>(6, 0);
        module->setConfig(offlineConfig());
        ASSERT_EQ(module->connectFromSpec(sim->spec()), aErrNone);
        link = module->getLink();
        sim->dev->clearRecords();
    }
    void sample(uint8_t cmd, uint8_t opt, uint8_t idx, uint8_t kind, uint32_t v, uint8_t sub = 0,
                uint8_t addr = 6)
    {
        sim->dev->sendPacket(UeiStore::streamSample(addr, cmd, opt, idx, kind, v, sub, 0x0102030405060708ull));
    }
    // The module goes first so its link stops before the simulated device it talks to is
    // destroyed.
    void TearDown() override
    {
        module.reset();
        sim.reset();
    }
};

TEST_F(ApiStream, SubscribeBytesCallbacksInOrderAndTheCache)
{
    start("127.0.9.40");
    Seen seen;
    int marker = 0;
    // The subscribe request is 0x5D 0x81 0x20 followed by module, command, option and index; the
    // set key packs the same four bytes, 6, 0x12, 3, 1, into 0x06120301.
    ASSERT_EQ(link->registerStreamCallback(6, 0x12, 3, 1, true, recorder(&seen), &marker), aErrNone);
    EXPECT_EQ(requests(*sim->dev), std::vector<Packet>({Packet(6, {0x5D, 0x81, 0x20, 6, 0x12, 3, 1})}));
    EXPECT_EQ(sim->store->subscriptions(), std::set<uint32_t>({0x06120301u}));
    uint8_t on = 0;
    ASSERT_EQ(link->isLinkStreaming(6, &on), aErrNone);
    EXPECT_EQ(on, 1);

    for (uint32_t i = 0; i < 100; i++)
        sample(0x12, 3, 1, 2, i);
    ASSERT_TRUE(eventually([&] { return seen.size() == 100; }, 3000));
    for (uint32_t i = 0; i < 100; i++) {
        EXPECT_EQ(seen.values[i], i);
        // Callbacks never run on the test thread, and the front/back check below shows all 100 ran
        // on one thread.
        EXPECT_NE(seen.threads[i], std::this_thread::get_id());
        EXPECT_EQ(seen.refs[i], &marker);
    }
    EXPECT_EQ(seen.threads.front(), seen.threads.back());

    /* The wildcard (subindex) subscription created an exact entry. */
    uint32_t v = 0;
    // The first read returns the cached value; the second read of the same unchanged entry returns
    // aErrStreamStale, and index 2 was never subscribed, so it is not found.
    EXPECT_EQ(link->getStreamValue(6, 0x12, 3, 1, 0, &v), aErrNone);
    EXPECT_EQ(v, 99u);
    EXPECT_EQ(link->getStreamValue(6, 0x12, 3, 1, 0, &v), aErrStreamStale);
    EXPECT_EQ(link->getStreamValue(6, 0x12, 3, 2, 0, &v), aErrNotFound);

    /* Entities read the cache first: fresh, then stale, nothing sent. */
    sample(0x12, 3, 1, 2, 0xABCD);
    ASSERT_TRUE(eventually([&] { return seen.size() == 101; }, 2000));
    // The entity reads command 0x12, index 1; getUEI16 of option 3 is served from the stream
    // cache, fresh then stale, with the value kept both times and no request reaching the device.
    EntityClass e;
    e.init(module.get(), 0x12, 1);
    sim->dev->clearRecords();
    uint16_t s = 0;
    EXPECT_EQ(e.getUEI16(3, &s), aErrNone);
    EXPECT_EQ(s, 0xABCD);
    s = 0;
    EXPECT_EQ(e.getUEI16(3, &s), aErrStreamStale);
    EXPECT_EQ(s, 0xABCD);
    EXPECT_TRUE(requests(*sim->dev).empty());

    Link::StreamStatusEntry entries[4];
    uint32_t count = 0;
    // 0xFF in every field matches all entries; the buffer holds up to 4.
    ASSERT_EQ(link->getStreamStatus(6, 0xFF, 0xFF, 0xFF, 0xFF, entries, 4, &count), aErrNone);
    ASSERT_EQ(count, 1u);  /* only the exact entry, never the registered wildcard */
    EXPECT_EQ(entries[0].key, Link::createStreamKey(6, 0x12, 3, 1, 0));
    EXPECT_EQ(entries[0].value, 0xABCDu);

    /* Unsubscribing the last stream: bytes; samples that still come are
     * dropped before the incoming queue (a packet sent after one is the
     * first there). */
    sim->dev->clearRecords();
    // Unsubscribing sends 0x82 in place of 0x81, and the cached entry goes with it.
    ASSERT_EQ(link->registerStreamCallback(6, 0x12, 3, 1, false, nullptr, nullptr), aErrNone);
    EXPECT_EQ(requests(*sim->dev), std::vector<Packet>({Packet(6, {0x5D, 0x82, 0x20, 6, 0x12, 3, 1})}));
    EXPECT_TRUE(sim->store->subscriptions().empty());
    EXPECT_EQ(link->getStreamValue(6, 0x12, 3, 1, 0, &v), aErrNotFound);
    sample(0x12, 3, 1, 2, 7);
    // The simulator sends in order, so if the late sample had reached the incoming queue it would
    // come out before this 0x17 packet.
    sim->dev->sendPacket(Packet(6, {0x17, 0x42}));
    aPacket* p = aLink_AwaitPacket(link->getLinkHandle(), 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(Link::isStreamPacket(p));
    EXPECT_EQ(p->data[0], 0x17);
    // The packet from aLink_AwaitPacket is released here.
    aPacket_Destroy(&p);
    // Still 101: the sample sent after unsubscribing reached no callback.
    EXPECT_EQ(seen.size(), 101u);
}

TEST_F(ApiStream, EntityWildcardsStatusAndRefusals)
{
    start("127.0.9.41");
    EntityClass e;
    e.init(module.get(), 0x12, 2);
    // Enabling the entity's stream subscribes every option of index 2, so the option byte in the
    // key is 0xFF.
    ASSERT_EQ(e.setStreamEnabled(1), aErrNone);
    EXPECT_EQ(sim->store->subscriptions(), std::set<uint32_t>({0x0612FF02u}));
    sample(0x12, 4, 2, 3, 0x11223344);
    sample(0x12, 5, 2, 1, 9);
    sample(0x12, 5, 3, 1, 10);      /* other index: no entry */
    sample(0x12, 6, 2, 7, 77, 3);   /* with subindex 3 */
    Link::StreamStatusEntry entries[8];
    uint32_t count = 0;
    // Three entries match: options 4 and 5 at index 2, and option 6 at index 2 with subindex 3.
    ASSERT_TRUE(eventually([&] {
        return e.getStreamStatus(entries, 8, &count) == aErrNone && count == 3;
    }, 2000));
    uint32_t v = 0;
    EXPECT_EQ(link->getStreamValue(6, 0x12, 6, 2, 3, &v), aErrNone);
    EXPECT_EQ(v, 77u);
    uint32_t w = 0;
    EXPECT_EQ(e.getUEI32(4, &w), aErrNone);
    EXPECT_EQ(w, 0x11223344u);
    // A capacity of 1 for 3 entries gives aErrSize, with count set to 1; a null buffer is a
    // parameter error.
    EXPECT_EQ(e.getStreamStatus(entries, 1, &count), aErrSize);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(e.getStreamStatus(nullptr, 1, &count), aErrParam);

    /* A kind-1 packet one byte long is no sample: not cached. */
    Packet odd = UeiStore::streamSample(6, 0x12, 7, 2, 1, 5);
    // Inserting a zero before the last byte makes a 15-byte packet, which is not taken as a
    // sample.
    odd.data.insert(odd.data.end() - 1, 0);
    ASSERT_EQ(odd.data.size(), 15u);
    sim->dev->sendPacket(odd);
    // Nothing signals a dropped packet, so a fixed wait stands in before the cache is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(link->getStreamValue(6, 0x12, 7, 2, 0, &v), aErrNotFound);

    // Module addresses other than the link's 6, including 0xFF, are refused.
    EXPECT_EQ(link->registerStreamCallback(3, 0x12, 1, 0, true, nullptr, nullptr), aErrParam);
    EXPECT_EQ(link->registerStreamCallback(0xFF, 0x12, 1, 0, true, nullptr, nullptr), aErrParam);

    /* A device that refuses leaves no entry behind. */
    sim->store->overrideReply(6, {0x5D, 0x81}, {Packet(6, {0x5D, 0xC1, 0x80, 29})}, 1);
    EXPECT_EQ(link->enableStream(6, 0x20, 1, 0, true), aErrInvalidOption);
    EXPECT_TRUE(link->filterActiveStreamKeys(6, 0x20, 0xFF, 0xFF, 0xFF).empty());
    /* A refusal with code 0 is still a refusal. */
    sim->store->overrideReply(6, {0x5D, 0x81}, {Packet(6, {0x5D, 0xC1, 0x80, 0})}, 1);
    EXPECT_EQ(link->enableStream(6, 0x21, 1, 0, true), aErrUnknown);
    EXPECT_TRUE(link->filterActiveStreamKeys(6, 0x21, 0xFF, 0xFF, 0xFF).empty());
    // The entity's own wildcard subscription survives both refusals, and switching it off leaves
    // no active key.
    EXPECT_FALSE(link->filterActiveStreamKeys(6, 0x12, 0xFF, 2, 0xFF).empty());
    ASSERT_EQ(e.setStreamEnabled(0), aErrNone);
    EXPECT_TRUE(link->filterActiveStreamKeys(6, 0xFF, 0xFF, 0xFF, 0xFF).empty());
}

/* A subscription whose option or index the wire cannot carry could never
 * deliver a sample: refused before anything is sent, while the wildcard
 * (any option, any index, any command) and the largest real values go out. */
TEST_F(ApiStream, OutOfRangeSubscriptionsAreRefusedBeforeSending)
{
    start("127.0.9.47");
    const uint8_t W = Link::STREAM_WILDCARD;
    EntityClass e, far, wild;
    e.init(module.get(), 0x12, 1);
    far.init(module.get(), 0x12, 32);
    wild.init(module.get(), 0x12, W);
    auto cb = [](const aPacket*, void*) -> uint8_t { return 0; };
    struct Case {
        const char* what;
        std::function<aErr()> call;
    };
    // Options of 64 and above and indexes of 32 and above are refused, 0xFE included; 0xFF as the
    // entity's own index is refused as well.
    const Case refused[] = {
        {"link, option 64", [&] { return link->registerStreamCallback(6, 0x12, 64, 0, true, cb, nullptr); }},
        {"link, option 0xFE", [&] { return link->registerStreamCallback(6, 0x12, 0xFE, 0, true, cb, nullptr); }},
        {"link, index 32", [&] { return link->registerStreamCallback(6, 0x12, 1, 32, true, cb, nullptr); }},
        {"link, index 0xFE", [&] { return link->registerStreamCallback(6, 0x12, 1, 0xFE, true, cb, nullptr); }},
        {"link off, option 64", [&] { return link->registerStreamCallback(6, 0x12, 64, 0, false, nullptr, nullptr); }},
        {"link off, index 32", [&] { return link->registerStreamCallback(6, 0x12, 1, 32, false, nullptr, nullptr); }},
        {"enableStream, option 100", [&] { return link->enableStream(6, 0x12, 100, 1, true); }},
        {"enableStream, index 40", [&] { return link->enableStream(6, 0x12, 1, 40, true); }},
        {"entity option 64", [&] { return e.registerOptionCallback(64, true, cb, nullptr); }},
        {"entity option 200, off", [&] { return e.registerOptionCallback(200, false, nullptr, nullptr); }},
        {"entity index 32, option 1", [&] { return far.registerOptionCallback(1, true, cb, nullptr); }},
        {"entity index 32, all options", [&] { return far.setStreamEnabled(1); }},
        {"entity index 32, all options off", [&] { return far.setStreamEnabled(0); }},
        {"entity index 0xFF, all options", [&] { return wild.setStreamEnabled(1); }},
        {"entity index 0xFF, option 1", [&] { return wild.registerOptionCallback(1, true, cb, nullptr); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        sim->dev->clearRecords();
        EXPECT_EQ(c.call(), aErrParam);
        EXPECT_TRUE(nothingSent(*sim->dev));
        // W in all four fields asks for any active key, so an empty result means no refused call
        // left one.
        EXPECT_TRUE(link->filterActiveStreamKeys(6, W, W, W, W).empty());
    }
    EXPECT_TRUE(sim->store->subscriptions().empty());

    struct Taken {
        const char* what;
        std::function<aErr()> call;
        std::vector<uint8_t> key;  /* module, command, option, index on the wire */
    };
    // The largest accepted values are option 63 and index 31, and a wildcard in any field goes on
    // the wire as 0xFF.
    const Taken taken[] = {
        {"link, option 63, index 31", [&] { return link->registerStreamCallback(6, 0x12, 63, 31, true, cb, nullptr); }, {6, 0x12, 63, 31}},
        {"link, any option", [&] { return link->registerStreamCallback(6, 0x12, W, 31, true, cb, nullptr); }, {6, 0x12, W, 31}},
        {"link, any index", [&] { return link->registerStreamCallback(6, 0x12, 0, W, true, cb, nullptr); }, {6, 0x12, 0, W}},
        {"link, any command", [&] { return link->enableStream(6, W, 1, 0, true); }, {6, W, 1, 0}},
        {"entity option 63", [&] { return e.registerOptionCallback(63, true, cb, nullptr); }, {6, 0x12, 63, 1}},
        {"entity, any option by callback", [&] { return e.registerOptionCallback(W, true, cb, nullptr); }, {6, 0x12, W, 1}},
        {"entity, all options", [&] { return e.setStreamEnabled(1); }, {6, 0x12, W, 1}},
    };
    for (const Taken& c : taken) {
        SCOPED_TRACE(c.what);
        sim->dev->clearRecords();
        EXPECT_EQ(c.call(), aErrNone);
        // The expected request is the subscribe prefix 0x5D 0x81 0x20 followed by the four key
        // bytes.
        std::vector<uint8_t> request{0x5D, 0x81, 0x20};
        request.insert(request.end(), c.key.begin(), c.key.end());
        EXPECT_EQ(requests(*sim->dev), std::vector<Packet>({Packet(6, request)}));
        EXPECT_FALSE(link->filterActiveStreamKeys(6, c.key[1], c.key[2], c.key[3], W).empty());
    }
    // Seven calls give six subscriptions because the last two entity calls both produce key {6,
    // 0x12, W, 1} and the set holds it once.
    EXPECT_EQ(sim->store->subscriptions().size(), 6u);
    // Unsubscribing with wildcards in command, option and index clears every active key for module
    // 6.
    ASSERT_EQ(link->registerStreamCallback(6, W, W, W, false, nullptr, nullptr), aErrNone);
    EXPECT_TRUE(link->filterActiveStreamKeys(6, W, W, W, W).empty());
}

TEST_F(ApiStream, RingOverflowIsCountedAndTheLinkKeepsRunning)
{
    start("127.0.9.42");
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    // Each call blocks for up to 400 × 5 ms = 2 s unless release is set, so the worker falls
    // behind and its queue fills.
    auto slow = [&](const aPacket*, void*) -> uint8_t {
        calls++;
        for (int i = 0; i < 400 && !release.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(6, 0x12, 1, 0, true, slow, nullptr), aErrNone);
    const int n = 700;
    for (int i = 0; i < n; i++)
        sample(0x12, 1, 0, 1, (uint32_t)i);
    ASSERT_TRUE(eventually([&] { return link->getStreamOverflowCount() > 0; }, 3000));
    /* Every sample reached the filter: queued or counted. */
    EXPECT_TRUE(eventually([&] { return link->getStreamOverflowCount() >= (uint32_t)(n - 500); }, 3000));
    release = true;
    // After release, every sample is either delivered once or counted once: calls + overflow =
    // 700.
    ASSERT_TRUE(eventually([&] { return calls.load() + (int)link->getStreamOverflowCount() == n; }, 5000));
    EXPECT_TRUE(module->isConnected());
    uint8_t model = 0;
    SystemClass sys;
    sys.init(module.get(), 0);
    // An ordinary request still gets its answer after the overflow.
    EXPECT_EQ(sys.getModel(&model), aErrNone);
}

TEST_F(ApiStream, CallbackThatUnsubscribesItself)
{
    start("127.0.9.43");
    std::atomic<int> calls{0};
    std::atomic<aErr> result{aErrUnknown};
    Link* l = link;
    // The callback unsubscribes its own stream from the worker thread on its first call only;
    // result starts at aErrUnknown to mark "not yet".
    auto once = [&, l](const aPacket*, void*) -> uint8_t {
        if (calls++ == 0)
            result = l->registerStreamCallback(6, 0x12, 1, 0, false, nullptr, nullptr);
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(6, 0x12, 1, 0, true, once, nullptr), aErrNone);
    sample(0x12, 1, 0, 1, 1);
    sample(0x12, 1, 0, 1, 2);
    ASSERT_TRUE(eventually([&] { return result.load() != aErrUnknown; }, 3000));
    EXPECT_EQ(result.load(), aErrNone);
    EXPECT_TRUE(sim->store->subscriptions().empty());
    /* Streaming again afterwards works with a new worker. */
    Seen seen;
    // Subscribing again after the self-unsubscribe must deliver callbacks again.
    ASSERT_EQ(link->registerStreamCallback(6, 0x12, 1, 0, true, recorder(&seen), nullptr), aErrNone);
    sample(0x12, 1, 0, 1, 3);
    EXPECT_TRUE(eventually([&] { return seen.size() == 1; }, 2000));
}

TEST_F(ApiStream, DestroyWhileStreamingAndAfterDisconnect)
{
    start("127.0.9.44");
    std::atomic<int> calls{0};
    auto count = [&](const aPacket*, void*) -> uint8_t {
        calls++;
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(6, 0x12, 1, 0, true, count, nullptr), aErrNone);
    std::atomic<bool> stop{false};
    // The feeder sends up to 2000 samples, 200 µs apart, until told to stop.
    std::thread feeder([&] {
        for (int i = 0; i < 2000 && !stop.load(); i++) {
            sample(0x12, 1, 0, 1, (uint32_t)i);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    ASSERT_TRUE(eventually([&] { return calls.load() > 10; }, 2000));
    ASSERT_EQ(module->disconnect(), aErrNone);
    // The module, and its link, is destroyed while the feeder still sends samples; the feeder is
    // stopped and joined only afterwards.
    module.reset();  /* Link destroyed after disconnect, samples still arriving */
    stop = true;
    feeder.join();

    /* And a Link torn down while its worker runs. */
    module = std::make_unique<Module>(6, 0);
    module->setConfig(offlineConfig());
    ASSERT_EQ(module->connectFromSpec(sim->spec()), aErrNone);
    calls = 0;
    ASSERT_EQ(module->getLink()->registerStreamCallback(6, 0x12, 1, 0, true, count, nullptr), aErrNone);
    for (int i = 0; i < 50; i++)
        sample(0x12, 1, 0, 1, (uint32_t)i);
    ASSERT_TRUE(eventually([&] { return calls.load() > 0; }, 2000));
    module.reset();
}

TEST_F(ApiStream, ModulesBehindARouterEachGetTheirStreams)
{
    start("127.0.9.45");
    sim->store->addModule(8, 0x8888, 19);
    Module child(8, 0);
    // The child at address 8 reaches the device through the router module's link.
    ASSERT_EQ(child.connectThroughLinkModule(module.get()), aErrNone);
    Seen fromRouter, fromChild;
    ASSERT_EQ(link->registerStreamCallback(6, 0x12, 1, 0, true, recorder(&fromRouter), nullptr), aErrNone);
    ASSERT_EQ(child.getLink()->registerStreamCallback(8, 0x12, 1, 0, true, recorder(&fromChild), nullptr),
              aErrNone);
    // Each sample's value is set to its source address, 6 or 8, so a callback that got the other
    // module's sample shows up in the values.
    sample(0x12, 1, 0, 1, 6, 0, 6);
    sample(0x12, 1, 0, 1, 8, 0, 8);
    ASSERT_TRUE(eventually([&] { return fromRouter.size() == 1 && fromChild.size() == 1; }, 2000));
    EXPECT_EQ(fromRouter.values[0], 6u);
    EXPECT_EQ(fromChild.values[0], 8u);
    /* The router stops streaming; the child keeps its stream. */
    ASSERT_EQ(link->registerStreamCallback(6, 0x12, 1, 0, false, nullptr, nullptr), aErrNone);
    sample(0x12, 1, 0, 1, 9, 0, 8);
    EXPECT_TRUE(eventually([&] { return fromChild.size() == 2; }, 2000));
}

/* ---------------- packet log ---------------- */

std::string readLog(const std::string& path)
{
    // An empty string stands for a file that does not exist yet, so polling can start before the
    // logger creates it.
    return testsupport::FileExists(path) ? testsupport::ReadFile(path) : std::string();
}

TEST_F(ApiStream, PacketLogLinesAndReconnect)
{
    start("127.0.9.46");
    testsupport::TempDir tmp;
    const std::string path = tmp.join("packets.log");
    // A path in a directory that does not exist is refused with aErrIO.
    EXPECT_EQ(module->enablePacketLog(tmp.join("missing/dir/x.log").c_str()), aErrIO);
    ASSERT_EQ(module->enablePacketLog(path.c_str()), aErrNone);
    SystemClass sys;
    sys.init(module.get(), 0);
    uint8_t model = 0;
    ASSERT_EQ(sys.getModel(&model), aErrNone);
    // Each line is a count, a direction mark (> sent, < received) and that many items, each
    // followed by a space: "5 >" has five hex bytes, and "START" plus its NUL makes six
    // characters.
    const std::string start = std::string("6 < START") + '\0' + "\r\n";
    const std::string sent = "5 > 0x6 0x3 0x3 0x48 0x20 \r\n";
    const std::string got = "6 < 0x6 0x4 0x3 0x8 0x0 0x11 \r\n";
    // On failure the current log contents are printed.
    ASSERT_TRUE(eventually([&] { return readLog(path) == start + sent + got; }, 2000)) << readLog(path);

    /* Logging goes on across a reconnect, into the same file. */
    ASSERT_EQ(module->disconnect(), aErrNone);
    ASSERT_EQ(module->reconnect(), aErrNone);
    ASSERT_EQ(sys.getModel(&model), aErrNone);
    // After the reconnect, a two-byte exchange comes before the repeated model request; the search
    // starts past the earlier lines, so it finds only new ones.
    const std::string query = "2 > 0xAD 0x0 \r\n";
    const std::string answer = "2 < 0x6 0x0 \r\n";
    std::string after = start + sent + got;
    ASSERT_TRUE(eventually([&] {
        std::string s = readLog(path);
        return s.find(query + answer + sent + got, after.size()) != std::string::npos;
    }, 2000)) << readLog(path);

    /* Off: nothing more is written; on again: a new START, nothing from
     * the time in between. */
    ASSERT_EQ(module->disablePacketLog(), aErrNone);
    // Log size after logging is switched off.
    size_t size = readLog(path).size();
    ASSERT_EQ(sys.getModel(&model), aErrNone);
    // Without a fixed wait, a late write could land after the size check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(readLog(path).size(), size);
    ASSERT_EQ(module->enablePacketLog(path.c_str()), aErrNone);
    // Enabling again appends only a new START line, nothing from the gap.
    ASSERT_TRUE(eventually([&] { return readLog(path).size() == size + start.size(); }, 2000));
    EXPECT_EQ(readLog(path).substr(size), start);
    /* Teardown writes what is left and stops the logger first. */
    ASSERT_EQ(sys.getModel(&model), aErrNone);
    // Destroying the module writes the pending lines before the logger stops, so the log ends with
    // the last model request and its answer.
    module.reset();
    EXPECT_EQ(readLog(path).substr(size), start + sent + got);
}

}  // namespace
