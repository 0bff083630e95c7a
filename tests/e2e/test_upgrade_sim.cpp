/*
 * The simulator's upgrade protocol, driven with raw packets over a link:
 * replies, the flash image it rebuilds, the UEI byte transfer, restarts and
 * fault knobs.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "DeviceSim.h"
#include "LinkTestUtil.h"
#include "TestSupport.h"
#include "UpgradeSim.h"
#include "aLink.h"
#include "aStream_USB.h"

using namespace linktest;
using devsim::Device;
using devsim::Packet;
using devsim::UpgradeSim;
using Step = devsim::UpgradeSim::Step;
using Fault = devsim::UpgradeSim::Fault;

namespace {

constexpr uint8_t kAddr = 6;

uint8_t matchUpgrade(const aPacket* p, void* ref)
{
    uint8_t option = *(uint8_t*)ref;
    return p->address == kAddr && p->length >= 2 && p->data[0] == 0x5F && p->data[1] == option;
}

struct UpgradeSimTest : ::testing::Test {
    std::unique_ptr<Device> dev;
    std::unique_ptr<UpgradeSim> sim;
    uint32_t link = 0;

    void startTcp(const char* ip)
    {
        dev = std::make_unique<Device>();
        sim = std::make_unique<UpgradeSim>(*dev);
        std::string err;
        ASSERT_TRUE(dev->listenTcp(ip, 0, &err)) << err;
        link = aLink_CreateTCPIP(ipv4(ip), dev->tcpPort());
        ASSERT_NE(link, 0u);
    }
    void TearDown() override
    {
        if (link != 0)
            aLink_Destroy(&link);
        sim.reset();
        if (dev)
            dev->stop();
    }
    /* Sends `data` and returns the reply with option `option` (empty when
     * none came within ms). */
    std::vector<uint8_t> ask(std::vector<uint8_t> data, uint8_t option, uint32_t ms = 1000)
    {
        if (put(link, kAddr, data) != aErrNone)
            return {};
        aPacket* r = aLink_AwaitFirst(link, matchUpgrade, &option, ms);
        if (r == nullptr)
            return {};
        std::vector<uint8_t> v(r->data, r->data + r->length);
        aPacket_Destroy(&r);
        return v;
    }
    /* A restart of the device (after LOAD and REBOOT, by default): the link
     * sees its connection lost and, once the device is back, runs again. */
    bool restartedAndBack(uint32_t lossesBefore)
    {
        return eventually(
            [&] {
                uint32_t losses = 0;
                return aLink_GetLossCount(link, &losses) == aErrNone && losses > lossesBefore &&
                       aLink_GetStatus(link) == kLinkStatusRunning;
            },
            3000);
    }
    std::vector<uint8_t> data(const std::vector<uint8_t>& bytes)
    {
        std::vector<uint8_t> v{0x5F, 1};
        v.insert(v.end(), bytes.begin(), bytes.end());
        return ask(v, 1);
    }
};

// LOAD makes the device restart, so the firmware PREPARE only goes out after restartedAndBack(0)
// sees the first lost connection. In every reply after option 7, byte 2 is the status, with 0
// meaning success. The block size and the sum come big-endian after it: 0,4 is a block size of 4,
// and 0,0,0,6 is 1+2+3.
TEST_F(UpgradeSimTest, LoaderThenFirmwareBuildsFlashAndLoaderImages)
{
    startTcp("127.0.0.40");
    sim->setBlockSize(4);
    // The INIT reply carries this base big-endian, as 0x20,0x00,0x10,0x00.
    sim->setLoadBase(0x20001000);
    EXPECT_EQ(ask({0x5F, 0}, 0), (std::vector<uint8_t>{0x5F, 0, 0x20, 0x00, 0x10, 0x00}));
    /* loader object at 0x20000000 with flags 0x20: PREPARE, DATA, SUM */
    EXPECT_EQ(ask({0x5F, 3, 0x20, 0x20, 0, 0, 0}, 7), (std::vector<uint8_t>{0x5F, 7, 0, 0, 4}));
    EXPECT_EQ(data({1, 2, 3}), (std::vector<uint8_t>{0x5F, 1, 3}));
    EXPECT_EQ(ask({0x5F, 4}, 7), (std::vector<uint8_t>{0x5F, 7, 0, 0, 0, 0, 6}));
    EXPECT_EQ(ask({0x5F, 2}, 2), (std::vector<uint8_t>{0x5F, 2}));
    EXPECT_TRUE(sim->waitForMode(UpgradeSim::Mode::Loader, 1000));
    ASSERT_TRUE(restartedAndBack(0)) << "LOAD did not restart the device";
    /* image at 0x08004000: two blocks of 4 and 2 bytes, each DATA, SUM, WRITE */
    EXPECT_EQ(ask({0x5F, 3, 0x40, 0x08, 0x00, 0x40, 0x00}, 7), (std::vector<uint8_t>{0x5F, 7, 0, 0, 4}));
    EXPECT_EQ(data({10, 11, 12, 13}), (std::vector<uint8_t>{0x5F, 1, 4}));
    // 46 is 10+11+12+13.
    EXPECT_EQ(ask({0x5F, 4}, 7), (std::vector<uint8_t>{0x5F, 7, 0, 0, 0, 0, 46}));
    EXPECT_EQ(ask({0x5F, 5, 0, 4}, 7), (std::vector<uint8_t>{0x5F, 7, 0}));
    EXPECT_EQ(data({14, 15}), (std::vector<uint8_t>{0x5F, 1, 2}));
    // 29 is 14+15.
    EXPECT_EQ(ask({0x5F, 4}, 7), (std::vector<uint8_t>{0x5F, 7, 0, 0, 0, 0, 29}));
    /* a WRITE of a count the device did not receive is refused */
    EXPECT_EQ(ask({0x5F, 5, 0, 3}, 7), (std::vector<uint8_t>{0x5F, 7, 1}));
    // After the refused WRITE the two bytes are sent again, and the WRITE of 2 is then accepted;
    // the flash still holds each byte once.
    EXPECT_EQ(data({14, 15}), (std::vector<uint8_t>{0x5F, 1, 2}));
    EXPECT_EQ(ask({0x5F, 5, 0, 2}, 7), (std::vector<uint8_t>{0x5F, 7, 0}));

    auto flash = sim->flash();
    ASSERT_EQ(flash.size(), 1u);
    EXPECT_EQ(flash[0x08004000], (std::vector<uint8_t>{10, 11, 12, 13, 14, 15}));
    auto loader = sim->loader();
    EXPECT_EQ(loader[0x20000000], (std::vector<uint8_t>{1, 2, 3}));
    auto prepares = sim->prepares();
    // Only the two PREPAREs are recorded. The second one happened with the device already in its
    // loader.
    ASSERT_EQ(prepares.size(), 2u);
    EXPECT_EQ(prepares[0].flags, 0x20);
    EXPECT_EQ(prepares[1].flags, 0x40);
    EXPECT_EQ(prepares[1].mode, UpgradeSim::Mode::Loader);

    /* REBOOT: no reply, the device restarts again */
    EXPECT_EQ(put(link, kAddr, {0x5F, 6}), aErrNone);
    EXPECT_TRUE(sim->waitForMode(UpgradeSim::Mode::Rebooted, 1000));
    // The count is 1 here because LOAD already caused one loss.
    EXPECT_TRUE(restartedAndBack(1)) << "REBOOT did not restart the device";
    // One connection is accepted at the start, one after LOAD and one after REBOOT.
    EXPECT_EQ(dev->connectionsAccepted(), 3);
    EXPECT_EQ(sim->restarts(), 2);
}

TEST_F(UpgradeSimTest, UeiByteTransferOverManyChunksWithWrappingSequence)
{
    startTcp("127.0.0.41");
    sim->setLoadBase(0);
    ASSERT_EQ(ask({0x5F, 2}, 2).size(), 2u);
    ASSERT_TRUE(sim->waitForMode(UpgradeSim::Mode::Loader, 1000));
    ASSERT_TRUE(restartedAndBack(0));
    // 4096 / 24 gives 170 full chunks and a last chunk of 16 bytes.
    const uint32_t size = 4096;  /* 171 chunks: the sequence wraps past 127 */
    std::vector<uint8_t> block(size);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < size; i++) {
        block[i] = (uint8_t)(i * 7 + 3);
        // The uint32_t sum cannot overflow: at most 4096 * 255.
        sum += block[i];
    }
    sim->setBlockSize(4096);
    // Address 0,0,0x80,0 is 0x8000, where the flash image is checked at the end. The reply's block
    // size 0x10,0x00 is 4096.
    ASSERT_EQ(ask({0x5F, 3, 0, 0, 0, 0x80, 0}, 7), (std::vector<uint8_t>{0x5F, 7, 0, 0x10, 0}));
    uint32_t chunk = 0;
    for (uint32_t off = 0; off < size; off += 24, chunk++) {
        uint32_t n = std::min<uint32_t>(24, size - off);
        std::vector<uint8_t> p{0x5F, 0x8A, 0x20};
        p.insert(p.end(), block.begin() + off, block.begin() + off + n);
        // The trailing byte is a 7-bit sequence number that wraps past 127. Bit 0x80 is set while
        // more chunks follow, so only the last chunk has it clear.
        p.push_back((uint8_t)((chunk & 0x7F) | (off + n < size ? 0x80 : 0)));
        // No reply is awaited per chunk; only one 0xCA reply, status 0, is expected after the last
        // chunk.
        ASSERT_EQ(put(link, kAddr, p), aErrNone);
    }
    uint8_t opt = 0xCA;
    aPacket* r = aLink_AwaitFirst(link, matchUpgrade, &opt, 2000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(r->data, r->data + r->length), (std::vector<uint8_t>{0x5F, 0xCA, 0}));
    aPacket_Destroy(&r);
    auto s = ask({0x5F, 4}, 7);
    ASSERT_EQ(s.size(), 7u);
    EXPECT_EQ((uint32_t)s[3] << 24 | (uint32_t)s[4] << 16 | (uint32_t)s[5] << 8 | s[6], sum);
    // The WRITE count 0x10,0x00 is the whole 4096-byte block.
    EXPECT_EQ(ask({0x5F, 5, 0x10, 0}, 7), (std::vector<uint8_t>{0x5F, 7, 0}));
    EXPECT_EQ(sim->flash()[0x8000], block);
    // The 171 chunks count as a single UEI data request.
    EXPECT_EQ(sim->requests(Step::DataUei), 1);
}

/* One row per knob: the request, the reply the device gives instead. */
TEST_F(UpgradeSimTest, FaultKnobsChangeOneReply)
{
    startTcp("127.0.0.42");
    sim->setBlockSize(64);
    struct Row {
        Step step;
        Fault fault;
        std::vector<uint8_t> request;
        uint8_t replyOption;
        std::vector<uint8_t> expected;  /* empty: no reply */
    } rows[] = {
        {Step::Init, Fault::ShortReply, {0x5F, 0}, 0, {0x5F, 0, 0x20, 0, 0}},
        {Step::Init, Fault::NoReply, {0x5F, 0}, 0, {}},
        {Step::Prepare, Fault::BlockSizeZero, {0x5F, 3, 0, 0, 0, 0, 0}, 7, {0x5F, 7, 0, 0, 0}},
        {Step::Prepare, Fault::ErrorStatus, {0x5F, 3, 0, 0, 0, 0, 0}, 7, {0x5F, 7, 1, 0, 64}},
        {Step::Prepare, Fault::ShortReply, {0x5F, 3, 0, 0, 0, 0, 0}, 7, {0x5F, 7, 0}},
        {Step::Data, Fault::WrongCount, {0x5F, 1, 9, 9, 9}, 1, {0x5F, 1, 2}},
        {Step::Data, Fault::NoReply, {0x5F, 1, 9}, 1, {}},
        {Step::Sum, Fault::WrongSum, {0x5F, 4}, 7, {0x5F, 7, 0, 0, 0, 0, 1}},
        {Step::Sum, Fault::ErrorStatus, {0x5F, 4}, 7, {0x5F, 7, 1, 0, 0, 0, 0}},
        {Step::Write, Fault::ErrorStatus, {0x5F, 5, 0, 0}, 7, {0x5F, 7, 1}},
        {Step::Write, Fault::NoReply, {0x5F, 5, 0, 0}, 7, {}},
    };
    // The rows are, in order: INIT answered with 5 bytes instead of 6; block size 0; status 1 with
    // the block size still 64; 3 bytes sent but a count of 2 reported; sum 1 instead of 0; and no
    // reply at all.
    for (const auto& row : rows) {
        // The trace value step*100+fault tells which row failed.
        SCOPED_TRACE((int)row.step * 100 + (int)row.fault);
        sim->clearFaults();
        // A fresh PREPARE before each row resets the object, so the expected sums and counts start
        // from zero.
        ASSERT_EQ(ask({0x5F, 3, 0, 0, 0, 0, 0}, 7).size(), 5u);  /* fresh object, sum 0 */
        sim->setFault(row.step, row.fault, 1);
        // Rows that expect no reply wait only 200 ms, to keep the test short.
        EXPECT_EQ(ask(row.request, row.replyOption, row.expected.empty() ? 200 : 1000), row.expected);
    }
    /* the fault hit once: the next request is answered normally */
    EXPECT_EQ(ask({0x5F, 5, 0, 0}, 7), (std::vector<uint8_t>{0x5F, 7, 0}));
    /* the link drops instead of the second answer */
    sim->clearFaults();
    sim->dropAfterRequests(2);
    // The first INIT is answered normally with 6 bytes. The second gets no reply, because the link
    // drops in its place.
    EXPECT_EQ(ask({0x5F, 0}, 0).size(), 6u);
    EXPECT_TRUE(ask({0x5F, 0}, 0, 300).empty());
    // After the drop, either a reconnection or a state with no open connection is accepted.
    EXPECT_TRUE(eventually([&] { return dev->connectionsAccepted() >= 2 || dev->openConnections() == 0; }, 2000));
}

/* What a connection attempt to ip:port meets within 300 ms: "accepted",
 * "refused" or "silent". */
std::string probeConnect(const char* ip, uint16_t port)
{
    // The socket is non-blocking, so connect() can fail at once, succeed at once, or return
    // EINPROGRESS.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ipv4(ip);
    std::string what = "silent";
    if (connect(fd, (struct sockaddr*)&a, sizeof a) == 0) {
        what = "accepted";
    } else if (errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        // Writability within 300 ms means the attempt finished, and SO_ERROR tells how. A poll
        // timeout leaves "silent".
        if (poll(&p, 1, 300) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            // Any other pending error is reported as "error". An immediate failure other than
            // ECONNREFUSED stays "silent".
            what = err == 0 ? "accepted" : err == ECONNREFUSED ? "refused" : "error";
        }
    } else if (errno == ECONNREFUSED) {
        what = "refused";
    }
    close(fd);
    return what;
}

/* After LOAD the device restarts as configured: away refusing or ignoring
 * connections, then back on the same port; or it keeps its link. */
TEST_F(UpgradeSimTest, LoadRestartKnobs)
{
    struct Row {
        const char* ip;
        bool dropsLink;
        Device::Away how;
        const char* whileAway;
    } rows[] = {
        {"127.0.0.43", true, Device::Away::Refuse, "refused"},
        {"127.0.0.44", true, Device::Away::Silent, "silent"},
        {"127.0.0.45", false, Device::Away::Refuse, "accepted"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ip);
        // Each row gets a fresh device and link on its own address, so restarts and losses are
        // counted per row.
        TearDown();
        startTcp(row.ip);
        UpgradeSim::Restart restart;
        restart.dropsLink = row.dropsLink;
        // The probe runs 100 ms after the LOAD reply, well inside the 800 ms away window.
        restart.awayMs = 800;
        restart.how = row.how;
        sim->setLoadRestart(restart);
        ASSERT_EQ(ask({0x5F, 2}, 2).size(), 2u);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(probeConnect(row.ip, dev->tcpPort()), row.whileAway);
        uint32_t losses = 0;
        aLink_GetLossCount(link, &losses);
        // When the device keeps its link, there is no loss, the probe is accepted and no restart
        // is counted.
        EXPECT_EQ(losses, row.dropsLink ? 1u : 0u);
        if (row.dropsLink) {
            EXPECT_TRUE(restartedAndBack(0));
            EXPECT_EQ(probeConnect(row.ip, dev->tcpPort()), "accepted");
        }
        EXPECT_EQ(sim->restarts(), row.dropsLink ? 1 : 0);
    }
}

TEST(UpgradeSimUsb, LoadUnplugsTheDeviceAndItComesBack)
{
    testsupport::TempDir dir;
    // The variable points the USB stream at the same directory the simulated device is attached
    // to.
    setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1);
    devsim::Config cfg;
    cfg.serialNumber = 0x0C0FFEE0;
    Device dev(cfg);
    std::string err;
    ASSERT_TRUE(dev.attachUsb(dir.path(), &err)) << err;
    {
        UpgradeSim sim(dev);
        sim.setUsbDirectory(dir.path());
        // The device is away for 300 ms after LOAD before it reappears on the bus.
        sim.setLoadReturnDelay(300);
        uint32_t link = aLink_CreateUSB(cfg.serialNumber);
        ASSERT_NE(link, 0u);
        ASSERT_EQ(put(link, kAddr, {0x5F, 2}), aErrNone);
        uint8_t opt = 2;
        aPacket* r = aLink_AwaitFirst(link, matchUpgrade, &opt, 1000);
        ASSERT_NE(r, nullptr);
        aPacket_Destroy(&r);
        /* the link drops: the device left the bus */
        EXPECT_TRUE(eventually([&] { return aLink_GetStatus(link) != kLinkStatusRunning; }, 3000));
        // The dead link is destroyed. The device can only be reached again through a new link to
        // the same serial number.
        aLink_Destroy(&link);
        /* ... and comes back in its loader */
        uint32_t again = 0;
        EXPECT_TRUE(eventually([&] {
            // Creating the link is retried until the device is back; 0 means it is not present
            // yet.
            again = aLink_CreateUSB(cfg.serialNumber);
            return again != 0;
        }, 3000));
        EXPECT_EQ(sim.mode(), UpgradeSim::Mode::Loader);
        if (again != 0) {
            // The echo shows that the new link really reaches the device.
            EXPECT_TRUE(echo(again, kAddr, {1}));
            aLink_Destroy(&again);
        }
    }
    // The UpgradeSim goes out of scope before the device is stopped, and the environment variable
    // is cleared after it.
    dev.stop();
    unsetenv("TESSAL_SIM_USB_DIR");
}

}  // namespace
