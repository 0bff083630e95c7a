/*
 * -U over TCP/IP: the simulated device listens on the device side of the
 * namespace harness and answers discovery; the flintor binary, run on the
 * host side, finds it (no USB device: the simulated USB folder is empty),
 * transfers loader and firmware, reconnects over TCP/IP after the loader
 * start when the link dropped, and records the transfer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BirdBuilder.h"
#include "RestartTable.h"
#include "NetnsTest.h"
#include "TestSupport.h"
#include "devsim/DeviceSim.h"
#include "devsim/DiscoveryResponder.h"
#include "devsim/UeiStore.h"
#include "devsim/UpgradeSim.h"

using devsim::UpgradeSim;
using flintor_test::BirdBuilder;
using flintor_test::Bytes;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;

Bytes pattern(size_t n, uint32_t seed)
{
    return flintor_test::patternBytes(n, (uint8_t)seed);
}

struct Row {
    const char* name;
    bool ueiData;
    bool loadDrops;  /* the link drops 300 ms after the LOAD reply */
};

class UpdateOverTcp : public ::testing::TestWithParam<Row> {};

TEST_P(UpdateOverTcp, UpdatesTheDeviceFoundByDiscovery)
{
    ASSERT_TRUE(netns::InHarness());
    const Row row = GetParam();
    devsim::Config cfg;
    cfg.serialNumber = kSerial;
    cfg.model = 17;
    devsim::Device dev(cfg);
    devsim::UeiStore uei(dev);
    UpgradeSim sim(dev);
    if (row.ueiData)
        uei.define(0x5F, 10, devsim::ValueKind::Bytes);
    sim.setBlockSize(row.ueiData ? 4096 : 256);
    sim.setLoadDropsLink(row.loadDrops, 300);
    devsim::DiscoveryIdentity id;
    devsim::DiscoveryOptions options;
    options.address = netns::DeviceAddr();
    std::unique_ptr<devsim::DiscoveryResponder> responder;
    {
        netns::Enter inside(netns::DeviceNsPath());
        ASSERT_TRUE(inside.ok());
        std::string error;
        ASSERT_TRUE(dev.listenTcp(netns::DeviceAddr(), 0, &error)) << error;
        id.serialNumber = kSerial;
        id.model = cfg.model;
        id.moduleAddress = cfg.moduleAddress;
        id.tcpPort = dev.tcpPort();
        responder = std::make_unique<devsim::DiscoveryResponder>(id, options);
        ASSERT_TRUE(responder->start(&error)) << error;
    }

    testsupport::TempDir home, usb, store;
    Bytes loader = pattern(80, 1), image1 = pattern(9000, 2), image2 = pattern(500, 3);
    std::string bird = home.join("fw.bird");
    ASSERT_TRUE(BirdBuilder()
                    .loader(0x20000000, loader)
                    .image(0x08004000, image1, 1)
                    .image(0x08020000, image2)
                    .description("2.11.5", kSerial, "Gavrin")
                    .writeTo(bird));
    std::vector<std::string> args{"-U", "-d", "40F5849A", "-f", bird, "-i", store.path(), "-u",
                                  "http://127.0.0.1:9/cgi/u", "-m", row.ueiData ? "1" : "0"};
    testsupport::ProcessResult r =
        testsupport::RunFlintor(args, home.path(), {{"TESSAL_SIM_USB_DIR", usb.path()}}, 90000);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    auto flash = sim.flash();
    EXPECT_EQ(flash[0x08004000], image1);
    EXPECT_EQ(flash[0x08020000], image2);
    EXPECT_EQ(sim.loader()[0x20000000], loader);
    EXPECT_EQ(sim.mode(), UpgradeSim::Mode::Rebooted);
    EXPECT_EQ(sim.requests(UpgradeSim::Step::DataUei) > 0, row.ueiData);
    /* a dropped link was found again over TCP/IP after the loader start */
    if (row.loadDrops) {
        EXPECT_GE(dev.connectionsAccepted(), 2);
    }
    EXPECT_NE(testsupport::ReadFile(store.path() + "/flintor/40F5849A/.settings")
                  .find("LATEST_TRANSFER=" + bird + "\n"),
              std::string::npos);
    responder->stop();
    dev.stop();
}

/* No device over USB nor over TCP/IP: the connect fails, nothing changes. */
TEST(UpdateOverTcpNoDevice, FailsToConnect)
{
    ASSERT_TRUE(netns::InHarness());
    testsupport::TempDir home, usb, store;
    std::string bird = home.join("fw.bird");
    ASSERT_TRUE(BirdBuilder()
                    .loader(0x20000000, pattern(10, 1))
                    .image(0x08004000, pattern(10, 2))
                    .description("2.11.5", kSerial, "Gavrin")
                    .writeTo(bird));
    testsupport::ProcessResult r = testsupport::RunFlintor(
        {"-U", "-d", "40F5849A", "-f", bird, "-i", store.path(), "-u", "http://127.0.0.1:9/cgi/u", "-X", "1"},
        home.path(), {{"TESSAL_SIM_USB_DIR", usb.path()}}, 60000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Failed to connect to module [40F5849A]\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed _transfer_firmware(): "), std::string::npos) << r.err;
    EXPECT_FALSE(testsupport::FileExists(store.path() + "/flintor/40F5849A/.settings") &&
                 testsupport::ReadFile(store.path() + "/flintor/40F5849A/.settings").find("LATEST_TRANSFER") !=
                     std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, UpdateOverTcp,
                         ::testing::Values(Row{"DataPacketsLinkKept", false, false},
                                           Row{"UeiDataLinkDropsLate", true, true}),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });


/* ---- a device that really restarts (see RestartTable.h) ---- */

/* One simulated device on the device side of the harness, answering
 * discovery; reused run after run (its upgrade state is reset). */
struct TcpDevice {
    devsim::Config cfg;
    std::unique_ptr<devsim::Device> dev;
    std::unique_ptr<devsim::UeiStore> uei;
    std::unique_ptr<UpgradeSim> sim;
    std::unique_ptr<devsim::DiscoveryResponder> responder;
    testsupport::TempDir home, usb, store;
    Bytes loader = pattern(80, 11), image1 = pattern(24 * 1024, 12), image2 = pattern(500, 13);
    std::string bird;

    bool open(std::string* error)
    {
        cfg.serialNumber = kSerial;
        cfg.model = 17;
        dev = std::make_unique<devsim::Device>(cfg);
        uei = std::make_unique<devsim::UeiStore>(*dev);
        sim = std::make_unique<UpgradeSim>(*dev);
        sim->setBlockSize(1024);
        netns::Enter inside(netns::DeviceNsPath());
        if (!inside.ok() || !dev->listenTcp(netns::DeviceAddr(), 0, error))
            return false;
        devsim::DiscoveryIdentity id;
        id.serialNumber = kSerial;
        id.model = cfg.model;
        id.moduleAddress = cfg.moduleAddress;
        id.tcpPort = dev->tcpPort();
        devsim::DiscoveryOptions options;
        options.address = netns::DeviceAddr();
        responder = std::make_unique<devsim::DiscoveryResponder>(id, options);
        if (!responder->start(error))
            return false;
        bird = home.join("fw.bird");
        return BirdBuilder()
            .loader(0x20000000, loader)
            .image(0x08004000, image1, 1)
            .image(0x08020000, image2)
            .description("2.11.5", kSerial, "Gavrin")
            .writeTo(bird);
    }
    ~TcpDevice()
    {
        if (responder)
            responder->stop();
        sim.reset();
        uei.reset();
        if (dev)
            dev->stop();
    }
    /* One -U run against the device restarting as `c` says; "" when it
     * passed, else what went wrong. */
    std::string run(const restarts::Case& c)
    {
        sim->clearFaults();
        sim->reset();
        restarts::Apply(*sim, c);
        /* a device that vanishes also stops answering discovery */
        devsim::DiscoveryResponder* r = responder.get();
        const bool silent = c.how == devsim::Device::Away::Silent;
        sim->setAwayHook([r, silent](bool away) { r->setSilent(silent && away); });
        dev->setReplyDelay(c.dropMs >= 4000 ? 2 : 0);
        testsupport::ProcessResult res = testsupport::RunFlintor(
            {"-U", "-d", "40F5849A", "-f", bird, "-m", "0", "-i", store.path(), "-u",
             "http://127.0.0.1:9/cgi/u"},
            home.path(), {{"TESSAL_SIM_USB_DIR", usb.path()}}, 120000);
        std::string why;
        if (res.exitCode != 0)
            why += "exit " + std::to_string(res.exitCode) + ": " + res.err;
        auto flash = sim->flash();
        if (flash[0x08004000] != image1 || flash[0x08020000] != image2)
            why += " flash differs from the image;";
        if (sim->loader()[0x20000000] != loader)
            why += " loader differs;";
        if (sim->restarts() != 2)
            why += " restarts " + std::to_string(sim->restarts()) + ";";
        int prepared = 0;
        for (const auto& p : sim->prepares())
            prepared += p.address == 0x08004000;
        if (c.dropMs >= 4000 && prepared < 2)
            why += " the late drop missed the firmware;";
        /* wait until the device is back before the next run */
        for (int i = 0; i < 700 && dev->isAway(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return why;
    }
};

std::vector<restarts::Case> rowsWhere(bool shortOnes)
{
    std::vector<restarts::Case> out;
    for (const auto& c : restarts::Table(true)) {
        bool isShort = c.awayMs < 1000 && c.dropMs < 4000;
        if (isShort == shortOnes)
            out.push_back(c);
    }
    return out;
}

/* The short rows (away 0.3 s; drop at the reply, 200 ms after it, instead
 * of it; refused and silent), ten times over: a flake cannot pass.  Each
 * round is a test of its own, so that the rounds run side by side. */
class UpdateRestartsTcpShort : public ::testing::TestWithParam<int> {};

TEST_P(UpdateRestartsTcpShort, ShortRows)
{
    ASSERT_TRUE(netns::InHarness());
    TcpDevice d;
    std::string error;
    ASSERT_TRUE(d.open(&error)) << error;
    for (const auto& c : rowsWhere(true)) {
        std::string why = d.run(c);
        ASSERT_EQ(why, "") << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Round, UpdateRestartsTcpShort, ::testing::Range(1, 11));

/* The long rows (away 5 s, or the drop 4 s after LOAD and REBOOT), once
 * each. */
class UpdateRestartsTcpLong : public ::testing::TestWithParam<restarts::Case> {};

TEST_P(UpdateRestartsTcpLong, UpdatesTheDevice)
{
    ASSERT_TRUE(netns::InHarness());
    TcpDevice d;
    std::string error;
    ASSERT_TRUE(d.open(&error)) << error;
    EXPECT_EQ(d.run(GetParam()), "");
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateRestartsTcpLong, ::testing::ValuesIn(rowsWhere(false)),
                         [](const ::testing::TestParamInfo<restarts::Case>& i) { return i.param.name; });

}  // namespace
