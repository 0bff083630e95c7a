/*
 * -N and -U -t RECOVER through the i.MX route, end to end: the real flintor
 * binary sends the live loader to the boot-ROM stand-in (serial line on a
 * pty, or HID with "-s USB"), then finds the live loader on the simulated
 * USB bus as DEADDEAD, reads its fingerprint and installs the firmware over
 * the upgrade protocol.  Checked: the ROM's memory and jump, the flash the
 * live loader rebuilt, the server requests, the output and the exit code.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "BirdBuilder.h"
#include "DeviceSim.h"
#include "SdpRom.h"
#include "TestSupport.h"
#include "UeiStore.h"
#include "UpdateServerStub.h"
#include "UpgradeSim.h"

using flintor_test::BirdBuilder;
using flintor_test::Bytes;
using flintor_test::patternBytes;
using testsupport::ProcessResult;

namespace {

constexpr uint32_t kLoaderAddress = 0x20001000;
constexpr uint32_t kJump = 0x20001101;
constexpr uint32_t kImage1 = 0x60002000;
constexpr uint32_t kImage2 = 0x60010000;
constexpr uint32_t kDeviceSerial = 0x40F5849A;
const std::array<uint32_t, 4> kFingerprint = {{0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCC}};
const char* const kFingerprintLine = "[ 0A0B0C0D 11223344 55667788 99AABBCC ]";

enum class Form { Serial, Hid };

std::string formName(const testing::TestParamInfo<Form>& info)
{
    return info.param == Form::Serial ? "Serial" : "Hid";
}

class RecoveryImx : public ::testing::TestWithParam<Form> {
protected:
    testsupport::TempDir home, usb, hid, store;
    testsupport::UpdateServerStub server;
    std::unique_ptr<sdprom::BootRom> rom;
    std::string port, birdPath;
    Bytes liveLoader = patternBytes(3000, 1);
    Bytes image1 = patternBytes(1500, 2);
    Bytes image2 = patternBytes(700, 3);
    Bytes file;

    void SetUp() override
    {
        rom = std::make_unique<sdprom::BootRom>();
        sdprom::LiveLoader live;
        live.usbDir = usb.path();
        live.fingerprint = kFingerprint;
        rom->setLiveLoader(live);
        std::string error;
        if (GetParam() == Form::Serial) {
            ASSERT_TRUE(rom->openSerial(&error)) << error;
            port = rom->serialPath();
        } else {
            ASSERT_TRUE(rom->attachHid(hid.path(), &error)) << error;
            port = "USB";
        }
        file = BirdBuilder()
                   .loader(kLoaderAddress, liveLoader)
                   .jumpAddress(kJump)
                   .image(kImage1, image1, 2)
                   .image(kImage2, image2)
                   .description("2.11.5", 0x11, "Gavrin")
                   .build();
        birdPath = home.join("recover.bird");
        ASSERT_TRUE(flintor_test::writeBytes(birdPath, file));
        /* the server hands out this file for any serial number */
        server.setBody("qu", "ok\n1234\n2.11.5\n");
        server.setBody("builds", "ok\n1234;2.11.5\n");
        server.setBody("bird", "ok\n" + testsupport::Base64Encode(file) + "\n");
        server.setBody("fix", "ok\n40F5849A\n1234\n");
    }
    void TearDown() override { rom.reset(); }

    ProcessResult run(std::vector<std::string> args)
    {
        args.insert(args.end(), {"-s", port, "-i", store.path(), "-u", server.url()});
        return testsupport::RunFlintor(
            args, home.path(),
            {{"TESSAL_SIM_USB_DIR", usb.path()}, {"FLINTOR_SIM_HID_DIR", hid.path()}}, 120000);
    }

    void expectLoaderSent()
    {
        EXPECT_EQ(rom->memory()[kLoaderAddress], liveLoader);
        EXPECT_TRUE(rom->jumped());
        EXPECT_EQ(rom->jumpTarget(), kJump);
    }
    void expectFlashIsTheFile()
    {
        devsim::UpgradeSim* up = rom->liveUpgrade();
        ASSERT_NE(up, nullptr);
        auto flash = up->flash();
        ASSERT_EQ(flash.size(), 2u);
        EXPECT_EQ(flash[kImage1], image1);
        EXPECT_EQ(flash[kImage2], image2);
        EXPECT_TRUE(up->waitForMode(devsim::UpgradeSim::Mode::Rebooted, 5000));
    }
    /* The "sn" values of the server's "bird" requests. */
    std::vector<std::string> birdRequests()
    {
        std::vector<std::string> out;
        for (const std::string& t : server.targets()) {
            if (t.find("op=bird") == std::string::npos)
                continue;
            size_t at = t.find("sn=");
            out.push_back(at == std::string::npos ? "" : t.substr(at + 3, t.find('&', at) - at - 3));
        }
        return out;
    }
};

TEST_P(RecoveryImx, FingerprintThroughTheDownloadedLiveLoader)
{
    ProcessResult r = run({"-N"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string(kFingerprintLine) + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    expectLoaderSent();
    /* the live loader came from the server for the default recovery serial */
    EXPECT_EQ(birdRequests(), std::vector<std::string>{"DEADDEAD"});
    /* -N restarts the chip after reading it (system reset, option 11) */
    devsim::UeiStore* uei = rom->liveStore();
    ASSERT_NE(uei, nullptr);
    EXPECT_EQ(uei->calls(6, 3, 11), 1);
}

TEST_P(RecoveryImx, RecoverWithFileAndSerial)
{
    ProcessResult r = run({"-U", "-t", "RECOVER", "-f", birdPath, "-d", "40F5849A"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
    expectLoaderSent();
    expectFlashIsTheFile();
    /* with a file, the server is not asked */
    for (const std::string& op : server.ops())
        EXPECT_NE(op, "fix");
}

TEST_P(RecoveryImx, RecoverFromTheServer)
{
    ProcessResult r = run({"-U", "-t", "RECOVER"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    expectLoaderSent();
    expectFlashIsTheFile();
    bool askedFix = false;
    for (const std::string& t : server.targets())
        if (t.find("op=fix") != std::string::npos) {
            askedFix = true;
            EXPECT_NE(t.find("fp=0A0B0C0D%2011223344%2055667788%2099AABBCC"), std::string::npos) << t;
        }
    EXPECT_TRUE(askedFix);
    /* the live loader for DEADDEAD, then the firmware for the server's serial */
    std::vector<std::string> birds = birdRequests();
    ASSERT_FALSE(birds.empty());
    EXPECT_EQ(birds.front(), "DEADDEAD");
    EXPECT_EQ(birds.back(), "40F5849A");
}

TEST_P(RecoveryImx, BuildOptionOverridesTheServersBuildButNotItsSerial)
{
    server.setBody("builds", "ok\n1234;2.11.5\n1300;2.11.6\n");
    ProcessResult r = run({"-U", "-t", "RECOVER", "-b", "1300"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    expectFlashIsTheFile();
    std::string last;
    for (const std::string& t : server.targets())
        if (t.find("op=bird") != std::string::npos)
            last = t;
    EXPECT_NE(last.find("bld=1300&"), std::string::npos) << last;
    EXPECT_NE(last.find("sn=40F5849A"), std::string::npos) << last;
    EXPECT_NE(r.out.find("Recovering firmware with build: 1300"), std::string::npos) << r.out;
}

TEST_P(RecoveryImx, LiveLoaderThatEnumeratesWithTheDeviceSerial)
{
    sdprom::LiveLoader live;
    live.usbDir = usb.path();
    live.serialNumber = kDeviceSerial;
    live.fingerprint = kFingerprint;
    rom->setLiveLoader(live);
    ProcessResult r = run({"-U", "-t", "RECOVER", "-f", birdPath, "-d", "40F5849A"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    expectLoaderSent();
    expectFlashIsTheFile();
}

TEST_P(RecoveryImx, FileWithOffsetsIsRefusedBeforeAnyFirmwareByte)
{
    Bytes withOffsets = BirdBuilder()
                            .loader(kLoaderAddress, liveLoader)
                            .image(kImage1, image1)
                            .offsets(kImage1 + 0x40, kImage1 + 0x80)
                            .build();
    ASSERT_TRUE(flintor_test::writeBytes(birdPath, withOffsets));
    ProcessResult r = run({"-U", "-t", "RECOVER", "-f", birdPath, "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Flintor does not support offline recovery"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
    /* the live loader was read for the fingerprint, but got no firmware */
    devsim::UpgradeSim* up = rom->liveUpgrade();
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->requests(devsim::UpgradeSim::Step::Prepare), 0);
    EXPECT_TRUE(up->flash().empty());
}

TEST_P(RecoveryImx, RomFailuresExitOneAndStartNothing)
{
    struct Case {
        const char* name;
        void (*knob)(sdprom::BootRom&);
    } cases[] = {
        {"silent", [](sdprom::BootRom& r) { r.setSilent(true); }},
        {"early reply", [](sdprom::BootRom& r) { r.setEarlyReplyAfter(1024); }},
        {"bad final status", [](sdprom::BootRom& r) { r.setFinalStatus(0x12345678); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp(); /* a fresh ROM */
        if (HasFatalFailure())
            return;
        c.knob(*rom);
        ProcessResult n = run({"-N"});
        EXPECT_EQ(n.exitCode, 1) << n.out << n.err;
        EXPECT_NE(n.err.find("Got no response from chip"), std::string::npos) << n.err;
        ProcessResult u = run({"-U", "-t", "RECOVER", "-f", birdPath, "-d", "40F5849A"});
        EXPECT_EQ(u.exitCode, 1) << u.out << u.err;
        EXPECT_NE(u.err.find("Could not get Device Identifier"), std::string::npos) << u.err;
        EXPECT_FALSE(rom->jumped());
        EXPECT_EQ(rom->liveDevice(), nullptr);
        /* the loader reached the ROM and was turned away there */
        EXPECT_FALSE(rom->commands().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, RecoveryImx, ::testing::Values(Form::Serial, Form::Hid), formName);

}  // namespace
