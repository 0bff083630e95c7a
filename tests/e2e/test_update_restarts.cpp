/*
 * -U against a device that really restarts after LOAD and after REBOOT
 * (simulated USB): the link drops at the reply, 200 ms after it, instead of
 * it, or 4 s after it (in the middle of the firmware), and the device is
 * away 0.3 s or 5 s.  Each run must end with exit 0 and the flash equal to
 * the image; a device that never comes back ends with "Could not connect to
 * device" and exit 1.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "BirdBuilder.h"
#include "DeviceSim.h"
#include "RestartTable.h"
#include "TestSupport.h"
#include "UeiStore.h"
#include "UpgradeSim.h"

using devsim::Device;
using devsim::UpgradeSim;
using flintor_test::BirdBuilder;
using flintor_test::Bytes;
using testsupport::ProcessResult;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kLoader = 0x20000000;
constexpr uint32_t kImage1 = 0x08004000;
constexpr uint32_t kImage2 = 0x08040000;

using flintor_test::patternBytes;

struct Usb {
    testsupport::TempDir home, usb, store;
    std::unique_ptr<Device> dev;
    std::unique_ptr<devsim::UeiStore> uei;
    std::unique_ptr<UpgradeSim> sim;
    /* big enough that a drop 4 s after LOAD falls inside the firmware */
    Bytes loader = patternBytes(120, 1), image1 = patternBytes(96 * 1024, 2),
          image2 = patternBytes(700, 3);
    std::string bird;

    Usb()
    {
        devsim::Config cfg;
        cfg.serialNumber = kSerial;
        cfg.model = 17;
        dev = std::make_unique<Device>(cfg);
        uei = std::make_unique<devsim::UeiStore>(*dev);
        sim = std::make_unique<UpgradeSim>(*dev);
        sim->setBlockSize(1024);
        std::string err;
        EXPECT_TRUE(dev->attachUsb(usb.path(), &err)) << err;
        bird = home.join("fw.bird");
        EXPECT_TRUE(BirdBuilder()
                        .loader(kLoader, loader)
                        .image(kImage1, image1, 1)
                        .image(kImage2, image2)
                        .description("2.11.5", kSerial, "Gavrin")
                        .writeTo(bird));
    }
    ~Usb()
    {
        sim.reset();
        uei.reset();
        dev->stop();
    }
    ProcessResult update(int timeoutMs = 120000)
    {
        return testsupport::RunFlintor({"-U", "-d", "40F5849A", "-f", bird, "-m", "0", "-X", "0x10000",
                                        "-i", store.path(), "-u", "http://127.0.0.1:9/cgi/u"},
                                       home.path(), {{"TESSAL_SIM_USB_DIR", usb.path()}}, timeoutMs);
    }
};

class UpdateRestartsUsb : public ::testing::TestWithParam<restarts::Case> {};

TEST_P(UpdateRestartsUsb, UpdatesTheDevice)
{
    const restarts::Case& c = GetParam();
    Usb u;
    restarts::Apply(*u.sim, c);
    const bool late = c.dropMs >= 4000;
    if (late)
        u.dev->setReplyDelay(1);  /* the firmware is still under way 4 s after LOAD */
    auto t0 = std::chrono::steady_clock::now();
    ProcessResult r = u.update();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(r.timedOut);
    auto flash = u.sim->flash();
    EXPECT_EQ(flash[kImage1], u.image1);
    EXPECT_EQ(flash[kImage2], u.image2);
    EXPECT_EQ(u.sim->loader()[kLoader], u.loader);
    EXPECT_EQ(u.sim->mode(), UpgradeSim::Mode::Rebooted);
    /* the device really went away twice */
    EXPECT_EQ(u.sim->restarts(), 2);
    if (late) {
        /* the drop hit the firmware: its block was begun again on the new
         * connection */
        int prepared = 0;
        for (const auto& p : u.sim->prepares())
            prepared += p.address == kImage1;
        EXPECT_GE(prepared, 2);
    }
    RecordProperty("seconds", std::to_string(s));
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateRestartsUsb, ::testing::ValuesIn(restarts::Table(false)),
                         [](const ::testing::TestParamInfo<restarts::Case>& i) { return i.param.name; });

/* A device that never comes back after LOAD: the reconnect tries end the
 * update with "Could not connect to device" and exit 1; nothing else is
 * sent to a dead link. */
TEST(UpdateRestartsUsbNeverBack, CouldNotConnect)
{
    Usb u;
    u.sim->setFault(UpgradeSim::Step::Load, UpgradeSim::Fault::NeverReturns);
    ProcessResult r = u.update();
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Could not connect to device\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error firmware transfer init"), std::string::npos) << r.err;
    size_t lines = 0;
    for (size_t at = r.err.find("refreshing libusb context"); at != std::string::npos;
         at = r.err.find("refreshing libusb context", at + 1))
        lines++;
    EXPECT_EQ(lines, 5u);
    EXPECT_EQ(u.sim->requests(UpgradeSim::Step::Prepare), 1);  /* the loader's only */
}

/* The link drops while the loader is being sent: nothing is started, and
 * the user is told the connection was lost, not that a packet was bad. */
TEST(UpdateRestartsUsbLoaderDrop, SaysTheConnectionWasLost)
{
    Usb u;
    u.sim->setFault(UpgradeSim::Step::Data, UpgradeSim::Fault::DropLink, 1, 2);
    ProcessResult r = u.update();
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Update of device 40F5849A failed: Connection error"), std::string::npos)
        << r.err;
    EXPECT_EQ(u.sim->requests(UpgradeSim::Step::Load), 0);
    EXPECT_TRUE(u.sim->flash().empty());
}

/* After LOAD a request that gets no reply may mean a device that restarted
 * without a word, or just a lost reply: the firmware's PREPARE is sent once
 * more and the update goes on.  Whether the device dropped its link at LOAD
 * or kept it. */
TEST(UpdateRestartsUsbLostReply, UnansweredFirmwarePrepareIsSentAgain)
{
    for (bool keepLink : {false, true}) {
        SCOPED_TRACE(keepLink ? "link kept at LOAD" : "restart at LOAD");
        Usb u;
        if (keepLink)
            u.sim->setLoadDropsLink(false);
        /* the loader's PREPARE is answered, the first firmware PREPARE not */
        u.sim->setFault(UpgradeSim::Step::Prepare, UpgradeSim::Fault::NoReply, 1, 1);
        ProcessResult r = u.update();
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        auto flash = u.sim->flash();
        EXPECT_EQ(flash[kImage1], u.image1);
        EXPECT_EQ(flash[kImage2], u.image2);
        EXPECT_EQ(u.sim->mode(), UpgradeSim::Mode::Rebooted);
        /* loader, the unanswered one, its repeat, the second image */
        EXPECT_EQ(u.sim->requests(UpgradeSim::Step::Prepare), 4);
    }
}

}  // namespace
