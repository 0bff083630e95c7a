/*
 * -N and -U -t RECOVER through the i.MX route, end to end: the real flintor
 * binary sends the live loader to the boot-ROM stand-in (serial line on a
 * pty, or HID with "-s USB"), then finds the live loader on the simulated
 * USB bus as DEADDEAD, reads its fingerprint and installs the firmware over
 * the upgrade protocol.  Checked: the ROM's memory and jump, the flash the
 * live loader rebuilt, the server requests, the output and the exit code.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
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
        birdPath = home.join("recover.bird");
        useFile(BirdBuilder()
                    .loader(kLoaderAddress, liveLoader)
                    .jumpAddress(kJump)
                    .image(kImage1, image1, 2)
                    .image(kImage2, image2)
                    .description("2.11.5", 0x11, "Gavrin")
                    .build());
        server.setBody("qu", "ok\n1234\n2.11.5\n");
        server.setBody("builds", "ok\n1234;2.11.5\n");
        server.setBody("fix", "ok\n40F5849A\n1234\n");
    }
    /* The file given with -f, and the one the server hands out for any
     * serial number (the live loader and the firmware). */
    void useFile(const Bytes& bytes)
    {
        file = bytes;
        ASSERT_TRUE(flintor_test::writeBytes(birdPath, file));
        server.setBody("bird", "ok\n" + testsupport::Base64Encode(file) + "\n");
    }
    void TearDown() override { rom.reset(); }

    ProcessResult run(std::vector<std::string> args) { return runOn(port, std::move(args)); }
    ProcessResult runOn(const std::string& onPort, std::vector<std::string> args)
    {
        args.insert(args.end(), {"-s", onPort, "-i", store.path(), "-u", server.url()});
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

/* The live loader comes up on USB while another program holds it (here:
 * this test holds its claim from the start, the way that program's open
 * would): the failure says the device is held, not that it never came. */
TEST_P(RecoveryImx, LiveLoaderHeldByAnotherProgramIsSaidSo)
{
    const std::string claimPath = usb.path() + "/DEADDEAD.sock.claim";
    int fd = open(claimPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ProcessResult r = run({"-N"});
    close(fd);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Device [DEADDEAD] is in use by another program, which holds its USB "
                         "connection: close that program and try again\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("did not appear"), std::string::npos) << r.err;
    expectLoaderSent();
}

TEST_P(RecoveryImx, FileWithOffsetsIsRefusedBeforeAnyByte)
{
    Bytes withOffsets = BirdBuilder()
                            .loader(kLoaderAddress, liveLoader)
                            .image(kImage1, image1)
                            .offsets(kImage1 + 0x40, kImage1 + 0x80)
                            .build();
    ASSERT_TRUE(flintor_test::writeBytes(birdPath, withOffsets));
    ProcessResult r = run({"-U", "-t", "RECOVER", "-f", birdPath, "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "Flintor does not support offline recovery\n");
    EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
    /* not a byte reached the port: neither the NXP synchronisation nor
     * the live loader */
    EXPECT_TRUE(rom->received().empty());
    EXPECT_TRUE(rom->commands().empty());
    EXPECT_FALSE(rom->jumped());
    EXPECT_EQ(rom->liveDevice(), nullptr);
}

/* A failure of the boot ROM ends with the summary line of the command,
 * after one line that says why: the SDP step and the status received. */
TEST_P(RecoveryImx, RomFailuresSayWhyExitOneAndStartNothing)
{
    /* A loader of many data reports, so that an early reply is seen while
     * the data still goes out (a HID host writes reports faster than the
     * ROM answers). */
    const Bytes bigLoader = patternBytes(1024 * 1024, 4);
    struct Case {
        const char* name;
        void (*knob)(sdprom::BootRom&);
        const Bytes* loader;
        std::string why;
    } cases[] = {
        {"silent", [](sdprom::BootRom& r) { r.setSilent(true); }, &liveLoader,
         "i.MX boot ROM: no reply to ERROR_STATUS in 5 attempts"},
        {"bad final status", [](sdprom::BootRom& r) { r.setFinalStatus(0x12345678); }, &liveLoader,
         "i.MX boot ROM: WRITE_FILE of 3000 bytes to 0x20001000 ended with status 0x12345678, not "
         "0x88888888"},
        {"early reply", [](sdprom::BootRom& r) { r.setEarlyReplyAfter(0); }, &bigLoader,
         "i.MX boot ROM: WRITE_FILE of 1048576 bytes to 0x20001000 was answered before its data was "
         "complete, with status 0x00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp(); /* a fresh ROM */
        if (HasFatalFailure())
            return;
        /* -N takes the live loader from the server, not from an earlier case */
        std::filesystem::remove_all(store.join("flintor"));
        useFile(BirdBuilder()
                    .loader(kLoaderAddress, *c.loader)
                    .jumpAddress(kJump)
                    .image(kImage1, image1)
                    .build());
        c.knob(*rom);
        ProcessResult n = run({"-N"});
        EXPECT_EQ(n.exitCode, 1) << n.out << n.err;
        EXPECT_EQ(n.err, c.why + "\nGot no response from chip\n");
        ProcessResult u = run({"-U", "-t", "RECOVER", "-f", birdPath, "-d", "40F5849A"});
        EXPECT_EQ(u.exitCode, 1) << u.out << u.err;
        EXPECT_EQ(u.err, c.why + "\nCould not get Device Identifier\n");
        EXPECT_FALSE(rom->jumped());
        EXPECT_EQ(rom->liveDevice(), nullptr);
        /* the loader reached the ROM and was turned away there */
        EXPECT_FALSE(rom->commands().empty());
    }
}

/* A port that cannot be opened is named, with the system's reason, on
 * either command. */
/* (Serial only: the HID form takes no port name.) */
class RecoveryImxPort : public RecoveryImx {};

TEST_P(RecoveryImxPort, PortThatCannotBeOpenedIsNamedWithTheSystemsReason)
{
    testsupport::TempDir places;
    const std::string regular = places.join("regular"), fifo = places.join("fifo"),
                      directory = places.join("directory"), missing = places.join("missing");
    testsupport::WriteFile(regular, "not a tty\n");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::pair<std::string, std::string> cases[] = {
        {missing, "No such file or directory"},
        {regular, "Inappropriate ioctl for device"},
        {fifo, "Inappropriate ioctl for device"},
        {directory, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string why = "Could not open serial port " + c.first + ": " + c.second + "\n";
        ProcessResult n = runOn(c.first, {"-N"});
        EXPECT_EQ(n.exitCode, 1) << n.out << n.err;
        EXPECT_EQ(n.err, why + "Got no response from chip\n");
        ProcessResult u = runOn(c.first, {"-U", "-t", "RECOVER", "-f", birdPath, "-d", "40F5849A"});
        EXPECT_EQ(u.exitCode, 1) << u.out << u.err;
        EXPECT_EQ(u.err, why + "Could not get Device Identifier\n");
    }
    EXPECT_TRUE(rom->received().empty());
}

/* A -f file that cannot be read is named, with the reason, and not a byte
 * reaches the port (nor the NXP synchronisation, which a serial port would
 * otherwise get first). */
TEST_P(RecoveryImx, FirmwareFileThatCannotBeReadIsNamedWithTheReason)
{
    testsupport::TempDir places;
    const std::string missing = places.join("missing.bird"), directory = places.join("dir.bird"),
                      garbage = places.join("garbage.bird"), fifo = places.join("fifo.bird"),
                      loop = places.join("loop.bird"), cut = places.join("cut.bird"),
                      unreadable = places.join("unreadable.bird");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    testsupport::WriteFile(garbage, "bird, but not really\n");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("loop.bird", loop.c_str()), 0);
    ASSERT_TRUE(flintor_test::writeBytes(cut, Bytes(file.begin(), file.end() - 9)));
    ASSERT_TRUE(flintor_test::writeBytes(unreadable, file));
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    const std::pair<std::string, std::string> cases[] = {
        {missing, "No such file or directory"},
        {directory, "Is a directory"},
        {garbage, "not a valid bird file"},
        {fifo, "not a regular file"},
        {loop, "Too many levels of symbolic links"},
        {garbage + "/x.bird", "Not a directory"},
        {cut, "not a valid bird file"},
        {unreadable, geteuid() == 0 ? "" : "Permission denied"},  /* root reads it */
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        if (c.second.empty())
            continue;
        ProcessResult u = run({"-U", "-t", "RECOVER", "-f", c.first, "-d", "40F5849A"});
        EXPECT_EQ(u.exitCode, 1) << u.out << u.err;
        EXPECT_EQ(u.err, "Could not read firmware file " + c.first + ": " + c.second +
                             "\nFailed to load bird file\n");
        EXPECT_EQ(u.out.find("Update time"), std::string::npos) << u.out;
    }
    EXPECT_TRUE(rom->received().empty());
    EXPECT_TRUE(rom->commands().empty());
    EXPECT_FALSE(rom->jumped());
}

/* A file that would install nothing: refused before the boot ROM hears of
 * it when given with -f; from the server, the live loader (needed for the
 * fingerprint) runs but gets no PREPARE and no REBOOT. */
TEST_P(RecoveryImx, AFileThatInstallsNothingIsAFailure)
{
    const std::string refusal =
        "Firmware image cannot be written to the chip: no firmware image to write\n";
    const Bytes loaderOnly[] = {
        BirdBuilder().loader(kLoaderAddress, liveLoader).jumpAddress(kJump).build(),
        BirdBuilder().loader(kLoaderAddress, liveLoader).jumpAddress(kJump).image(kImage1, Bytes()).build(),
    };
    for (const Bytes& bytes : loaderOnly) {
        SCOPED_TRACE(bytes.size());
        SetUp();
        if (HasFatalFailure())
            return;
        useFile(bytes);
        ProcessResult given = run({"-U", "-t", "RECOVER", "-f", birdPath, "-d", "40F5849A"});
        EXPECT_EQ(given.exitCode, 1) << given.out << given.err;
        EXPECT_EQ(given.err, refusal);
        EXPECT_EQ(given.out.find("Update time"), std::string::npos) << given.out;
        EXPECT_EQ(given.out.find("Transferred"), std::string::npos) << given.out;
        EXPECT_TRUE(rom->received().empty());
        EXPECT_EQ(rom->liveDevice(), nullptr);

        ProcessResult served = run({"-U", "-t", "RECOVER"});
        EXPECT_EQ(served.exitCode, 1) << served.out << served.err;
        EXPECT_EQ(served.err, refusal);
        EXPECT_EQ(served.out.find("Update time"), std::string::npos) << served.out;
        devsim::UpgradeSim* up = rom->liveUpgrade();
        ASSERT_NE(up, nullptr);
        EXPECT_EQ(up->requests(devsim::UpgradeSim::Step::Prepare), 0);
        EXPECT_EQ(up->requests(devsim::UpgradeSim::Step::Reboot), 0);
        EXPECT_TRUE(up->flash().empty());
    }
}

/* On a serial port the route is known only once a chip has answered: a
 * file without firmware for the NXP route (its image ends at once, at the
 * end marker) is refused before either route sends a byte. */
TEST_P(RecoveryImxPort, AFileWithoutFirmwareForTheNxpRouteIsRefusedBeforeAnyByte)
{
    const Bytes marker(4, 0);
    const Bytes files[] = {
        BirdBuilder().loader(kLoaderAddress, liveLoader).jumpAddress(kJump).image(0, marker).build(),
        BirdBuilder()
            .loader(kLoaderAddress, liveLoader)
            .jumpAddress(kJump)
            .image(0, marker)
            .image(kImage1, image1)
            .build(),
    };
    for (const Bytes& bytes : files) {
        SCOPED_TRACE(bytes.size());
        useFile(bytes);
        ProcessResult u = run({"-U", "-t", "RECOVER", "-f", birdPath, "-d", "40F5849A"});
        EXPECT_EQ(u.exitCode, 1) << u.out << u.err;
        EXPECT_EQ(u.err, "Firmware image cannot be written to the chip: no firmware image to write\n");
        EXPECT_EQ(u.out.find("Update time"), std::string::npos) << u.out;
    }
    EXPECT_TRUE(rom->received().empty());
    EXPECT_EQ(rom->liveDevice(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Forms, RecoveryImx, ::testing::Values(Form::Serial, Form::Hid), formName);
INSTANTIATE_TEST_SUITE_P(Forms, RecoveryImxPort, ::testing::Values(Form::Serial), formName);

}  // namespace
