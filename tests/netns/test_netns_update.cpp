/*
 * -U over TCP/IP: the simulated device listens on the device side of the
 * namespace harness and answers discovery; the flintor binary, run on the
 * host side, finds it (no USB device: the simulated USB folder is empty),
 * transfers loader and firmware, reconnects over TCP/IP after the loader
 * start when the link dropped, and records the transfer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BirdBuilder.h"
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
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1664525u + 1013904223u;
        v = (uint8_t)(x >> 24);
    }
    return b;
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

}  // namespace
