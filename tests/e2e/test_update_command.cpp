/*
 * -U end to end: the real flintor binary updates a simulated device over the
 * simulated USB backend.  Checked: the flash image the device rebuilt, the
 * 0x5F packet trace, the attribute file, stdout/stderr and the exit code;
 * one table injects a fault into every step of the protocol.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <cctype>

#include "BirdBuilder.h"
#include "DeviceSim.h"
#include "LinkTestUtil.h"
#include "RouterI2C.h"
#include "TestSupport.h"
#include "UeiStore.h"
#include "UpdateServerStub.h"
#include "UpgradeSim.h"
#include "aError.h"
#include "aLink.h"

using devsim::Device;
using devsim::Direction;
using devsim::Packet;
using devsim::UpgradeSim;
using flintor_test::BirdBuilder;
using flintor_test::Bytes;
using testsupport::ProcessResult;
using Step = devsim::UpgradeSim::Step;
using Fault = devsim::UpgradeSim::Fault;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kModel = 17;  /* "Gavrin" */
constexpr uint32_t kLoaderAddress = 0x20000000;
constexpr uint32_t kImage1 = 0x08004000;
constexpr uint32_t kImage2 = 0x08010000;
constexpr uint32_t kSerialOffset = kImage1 + 0x40;
constexpr uint32_t kDescriptorOffset = kImage1 + 0x80;

Bytes pattern(size_t n, uint8_t seed)
{
    /* pseudo-random, so that the file does not compress too well */
    Bytes b(n);
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        b[i] = (uint8_t)(x >> 24);
    }
    return b;
}

struct Firmware {
    Bytes loader = pattern(100, 1);
    Bytes image1 = pattern(1000, 2);
    Bytes image2 = pattern(300, 3);
    BirdBuilder builder(bool offsets = true, const std::string& model = "Gavrin",
                        uint32_t modelNumber = kSerial) const
    {
        BirdBuilder b;
        b.loader(kLoaderAddress, loader, 1)
            .image(kImage1, image1, 2)
            .image(kImage2, image2, 5)
            .description("2.11.5", modelNumber, model);
        if (offsets)
            b.offsets(kSerialOffset, kDescriptorOffset);
        return b;
    }
    /* image1 as the device must hold it: serial number and its text written */
    Bytes image1WithSerial() const
    {
        Bytes b = image1;
        size_t s = kSerialOffset - kImage1;
        b[s] = (uint8_t)kSerial;
        b[s + 1] = (uint8_t)(kSerial >> 8);
        b[s + 2] = (uint8_t)(kSerial >> 16);
        b[s + 3] = (uint8_t)(kSerial >> 24);
        const char* text = "40F5849A";
        for (int i = 0; i < 8; i++)
            b[kDescriptorOffset - kImage1 + 2 * i] = (uint8_t)text[i];
        return b;
    }
};

/* The options of the 0x5F requests from the host, in order (UEI data: 0x8A
 * once per transfer, counted at its last chunk). */
std::vector<uint8_t> upgradeTrace(const Device& dev)
{
    std::vector<uint8_t> v;
    for (const auto& p : dev.received()) {
        if (p.data.size() < 2 || p.data[0] != 0x5F)
            continue;
        if (p.data[1] == 0x8A && (p.data.back() & 0x80))
            continue;
        v.push_back(p.data[1]);
    }
    return v;
}

int countOption(const std::vector<uint8_t>& trace, uint8_t option)
{
    int n = 0;
    for (uint8_t o : trace)
        n += o == option;
    return n;
}

class UpdateCommand : public ::testing::Test {
protected:
    testsupport::TempDir home, usb, store;
    std::unique_ptr<Device> dev;
    std::unique_ptr<devsim::UeiStore> uei;
    std::unique_ptr<UpgradeSim> sim;
    testsupport::UpdateServerStub server;
    Firmware fw;
    std::string root, deviceDir, birdPath;

    void SetUp() override
    {
        devsim::Config cfg;
        cfg.serialNumber = kSerial;
        cfg.model = kModel;
        dev = std::make_unique<Device>(cfg);
        uei = std::make_unique<devsim::UeiStore>(*dev);
        sim = std::make_unique<UpgradeSim>(*dev);
        sim->setUsbDirectory(usb.path());
        sim->setLoadReturnDelay(100);
        sim->setRebootReturnDelay(100);
        std::string err;
        ASSERT_TRUE(dev->attachUsb(usb.path(), &err)) << err;
        root = store.path() + "/flintor";
        deviceDir = root + "/40F5849A";
        birdPath = home.join("fw.bird");
        ASSERT_TRUE(fw.builder().writeTo(birdPath));
        /* the server knows no build unless a test says so */
        server.setBody("qu", "fail\n");
    }
    void TearDown() override
    {
        sim.reset();
        uei.reset();
        if (dev)
            dev->stop();
    }
    void supportUeiData() { uei->define(0x5F, 10, devsim::ValueKind::Bytes); }

    ProcessResult run(std::vector<std::string> args, int timeoutMs = 60000,
                      std::map<std::string, std::string> env = {})
    {
        args.insert(args.end(), {"-i", store.path(), "-u", server.url()});
        env["TESSAL_SIM_USB_DIR"] = usb.path();
        return testsupport::RunFlintor(args, home.path(), env, timeoutMs);
    }
    std::string settings() { return testsupport::ReadFile(deviceDir + "/.settings"); }
    void setSettings(const std::string& text)
    {
        ASSERT_EQ(system(("mkdir -p '" + deviceDir + "'").c_str()), 0);
        testsupport::WriteFile(deviceDir + "/.settings", text);
    }
    void expectFlashIsTheFile()
    {
        auto flash = sim->flash();
        ASSERT_EQ(flash.size(), 2u);
        EXPECT_EQ(flash[kImage1], fw.image1WithSerial());
        EXPECT_EQ(flash[kImage2], fw.image2);
        EXPECT_EQ(sim->loader()[kLoaderAddress], fw.loader);
        EXPECT_EQ(sim->mode(), UpgradeSim::Mode::Rebooted);
    }
};

/* Checks text against a shape: 'A' an upper-case letter, 'a' a lower-case
 * letter, '9' a digit, '_' a blank or a digit, anything else itself. */
bool hasShape(const std::string& text, const std::string& shape)
{
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        switch (shape[i]) {
        case 'A': if (!isupper(c)) return false; break;
        case 'a': if (!islower(c)) return false; break;
        case '9': if (!isdigit(c)) return false; break;
        case '_': if (c != ' ' && !isdigit(c)) return false; break;
        default: if (text[i] != shape[i]) return false;
        }
    }
    return true;
}

/* The program's banner line, then `body`. */
bool startsWithBanner(const std::string& out, const std::string& body)
{
    size_t eol = out.find('\n');
    if (eol == std::string::npos || out.compare(0, 18, "Flintor (Version: ") != 0 || out[eol - 1] != ')')
        return false;
    return out.compare(eol + 1, body.size(), body) == 0;
}

/* Banner, `body`, then "Update time: N.NNNN sec" as the last line. */
bool isUpdateOutput(const std::string& out, const std::string& body)
{
    if (!startsWithBanner(out, body))
        return false;
    size_t eol = out.find('\n');
    std::string last = out.substr(eol + 1 + body.size());
    const std::string head = "Update time: ", tail = " sec\n";
    if (last.size() < head.size() + 6 + tail.size() || last.compare(0, head.size(), head) != 0 ||
        last.compare(last.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    std::string number = last.substr(head.size(), last.size() - head.size() - tail.size());
    size_t dot = number.find('.');
    return dot != std::string::npos && dot > 0 && number.size() - dot == 5 &&
           hasShape(number, std::string(dot, '9') + ".9999");
}

TEST_F(UpdateCommand, FileInDataPacketModeOverUsb)
{
    ProcessResult r = run({"-U", "-d", "40F5849A", "-f", birdPath, "-m", "0"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::string expected = "Updating from Birdfile: " + birdPath + "\n"
                           "Transferring loader to device\n"
                           "Transferring loader block 1 of 1, 104 bytes\n"
                           "Transferred 1 blocks, 104 total bytes\n"
                           "Starting Load on Device\n"
                           "Transferring firmware block 1 of 2, 1004 bytes\n"
                           "Transferring firmware block 2 of 2, 304 bytes\n"
                           "Transferred 2 blocks, 1308 total bytes\n";
    EXPECT_TRUE(isUpdateOutput(r.out, expected)) << r.out;
    expectFlashIsTheFile();

    /* loader: INIT, PREPARE, 4 DATA (26+26+26+22), SUM, LOAD; firmware: per
     * block of 256 bytes 10 DATA + SUM + WRITE; REBOOT */
    auto trace = upgradeTrace(*dev);
    std::vector<uint8_t> head{0, 3, 1, 1, 1, 1, 4, 2, 3};
    ASSERT_GE(trace.size(), head.size());
    EXPECT_EQ(std::vector<uint8_t>(trace.begin(), trace.begin() + head.size()), head);
    EXPECT_EQ(trace.back(), 6);
    EXPECT_EQ(countOption(trace, 5), 4 + 2);  /* 1000 = 3x256 + 232; 300 = 256 + 44 */
    EXPECT_EQ(countOption(trace, 0x8A), 0);
    auto prepares = sim->prepares();
    ASSERT_EQ(prepares.size(), 3u);
    EXPECT_EQ(prepares[0].flags, 1);
    EXPECT_EQ(prepares[0].address, kLoaderAddress);
    EXPECT_EQ(prepares[1].flags, 2);
    EXPECT_EQ(prepares[2].flags, 5);
    EXPECT_EQ(prepares[2].mode, UpgradeSim::Mode::Loader);

    std::string s = settings();
    EXPECT_NE(s.find("LATEST_TRANSFER=" + birdPath + "\n"), std::string::npos) << s;
    size_t date = s.find("LAST_TRANSFER_DATE=");
    ASSERT_NE(date, std::string::npos) << s;
    std::string value = s.substr(date + 19, s.find('\n', date) - date - 19);
    EXPECT_TRUE(hasShape(value, "Aaa Aaa _9 99:99:99 9999")) << value;
    EXPECT_FALSE(testsupport::FileExists(home.join(".settings")));
}

TEST_F(UpdateCommand, UeiDataPooledByDefaultWithBigBlocks)
{
    supportUeiData();
    sim->setBlockSize(4096);
    fw.image1 = pattern(10000, 9);
    ASSERT_TRUE(fw.builder().writeTo(birdPath));
    ProcessResult r = run({"-U", "-d", "40F5849A", "-f", birdPath});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    expectFlashIsTheFile();
    auto trace = upgradeTrace(*dev);
    /* the loader goes as DATA packets (UEI data is checked after LOAD only) */
    size_t load = std::find(trace.begin(), trace.end(), 2) - trace.begin();
    ASSERT_LT(load, trace.size());
    EXPECT_EQ(countOption(std::vector<uint8_t>(trace.begin() + load, trace.end()), 1), 0);
    EXPECT_EQ(countOption(trace, 0x8A), 3 + 1);  /* 10000 = 2x4096 + 1808; 300 */
    EXPECT_EQ(sim->requests(Step::DataUei), 4);
}

TEST_F(UpdateCommand, BuildChoiceInOrder)
{
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string settings;      /* "" : none */
        std::string queryReply;
        std::vector<std::string> storeBuilds;
        std::string firstLines;    /* stdout up to "Transferring loader" */
        std::string latestTransfer;
    } rows[] = {
        {"-b", {"-b", "1200"}, "", "fail\n", {"1200", "1300"},
         "Updating firmware with build: 1200\n", "1200.bird"},
        {"server latest", {}, "", "ok\n1300\n2.11.5\n", {"1200", "1300"},
         "Updating firmware with build: 1300\n", "1300.bird"},
        {"server build missing, LATEST_DOWNLOAD", {}, "LATEST_DOWNLOAD=1200.bird\n",
         "ok\n1400\n2.11.5\n", {"1200"},
         "New firmware is available.  Flintor will proceed if valid firmware is found locally.\n"
         "Updating with the Latest Download\nUpdating firmware with build: 1200\n",
         "1200.bird"},
        {"LATEST_TRANSFER", {}, "LATEST_TRANSFER=1300.bird\n", "fail\n", {"1300"},
         "Updating with the Latest Transfer\nUpdating firmware with build: 1300\n", "1300.bird"},
        /* a build number above 2^31 is still that build, not "none" */
        {"LATEST_DOWNLOAD above 2^31", {}, "LATEST_DOWNLOAD=3000000000.bird\nLATEST_TRANSFER=1300.bird\n",
         "fail\n", {"3000000000", "1300"},
         "Updating with the Latest Download\nUpdating firmware with build: 3000000000\n",
         "3000000000.bird"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
        setSettings(row.settings);
        for (const auto& b : row.storeBuilds)
            ASSERT_TRUE(fw.builder().writeTo(deviceDir + "/" + b + ".bird"));
        server.setBody("qu", row.queryReply);
        sim->reset();
        dev->clearRecords();
        std::vector<std::string> args{"-U", "-d", "40F5849A", "-m", "0"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        ProcessResult r = run(args);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(startsWithBanner(r.out, row.firstLines + "Transferring loader")) << r.out;
        EXPECT_NE(settings().find("LATEST_TRANSFER=" + row.latestTransfer + "\n"), std::string::npos)
            << settings();
        expectFlashIsTheFile();
        /* the device restarts after REBOOT: the next run finds it back */
        EXPECT_TRUE(linktest::eventually([&] { return sim->restarts() == 2 && !dev->isAway(); }, 10000));
    }
    /* nothing anywhere: no build, no device traffic */
    ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    server.setBody("qu", "fail\n");
    dev->clearRecords();
    ProcessResult r = run({"-U", "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Could not find valid build for this device.\n");
    EXPECT_TRUE(upgradeTrace(*dev).empty());
}

TEST_F(UpdateCommand, GetThenUpdateInOneRun)
{
    Bytes file = fw.builder().build();
    server.setBody("bird", "ok\n" + testsupport::Base64Encode(file) + "\n");
    server.setBody("builds", "ok\n1234;2.11.5\n");
    server.setBody("qu", "ok\n1234\n2.11.5\n");
    ProcessResult r = run({"-G", "-U", "-d", "40F5849A", "-b", "1234", "-m", "0"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Updating firmware with build: 1234\n"), std::string::npos) << r.out;
    expectFlashIsTheFile();
    EXPECT_NE(settings().find("LATEST_TRANSFER=1234.bird\n"), std::string::npos) << settings();
}

/* -G -U: when the download fails, the update does not fall back to an older
 * stored build: nothing is sent to the device and the exit code is 1. */
TEST_F(UpdateCommand, FailedDownloadStopsTheUpdate)
{
    struct Row {
        const char* name;
        std::vector<std::string> args;
    } rows[] = {
        {"latest build", {}},
        {"named build", {"-b", "1300"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        setSettings("LATEST_DOWNLOAD=1200.bird\nLATEST_TRANSFER=1200.bird\n");
        ASSERT_TRUE(fw.builder().writeTo(deviceDir + "/1200.bird"));
        server.setBody("qu", "ok\n1300\n2.11.5\n");
        server.setBody("builds", "ok\n1300;2.11.5\n");
        server.setBody("bird", "", 500);
        sim->reset();
        dev->clearRecords();
        std::vector<std::string> args{"-G", "-U", "-d", "40F5849A", "-m", "0"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        ProcessResult r = run(args);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("The download failed: the device is not updated\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Updating firmware with build"), std::string::npos) << r.out;
        EXPECT_TRUE(upgradeTrace(*dev).empty());
        EXPECT_EQ(settings(), "LATEST_DOWNLOAD=1200.bird\nLATEST_TRANSFER=1200.bird\n");
    }
}

TEST_F(UpdateCommand, ValidationFailuresSendNoUpgradePacket)
{
    struct Row {
        const char* name;
        BirdBuilder file;
        std::vector<std::string> extra;
        int exitCode;
        std::string err;
    } rows[] = {
        {"other model", fw.builder(true, "Zephyr"), {}, 1,
         "Connected device model and Bird file model do not match [Gavrin] (0)\n"
         "Birdfile failed validation\n"},
        {"made for another device", fw.builder(false, "Gavrin", 0x12345678),
         {}, 1, "Birdfile failed validation\n"},
        {"no objects", BirdBuilder(), {}, 1, "Birdfile failed validation\n"},
        {"serial offset outside the images", BirdBuilder(fw.builder(false)).offsets(0x1000, 0), {}, 1,
         "Could not write the serial number 40F5849A into the firmware\n"},
        {"object walk does not match", BirdBuilder().blockCount(5), {}, 1, "Failed to load bird file\n"},
        /* no firmware image: nothing to write, not even with -OVERRIDE */
        {"no image object", BirdBuilder().loader(0x10000000, Bytes(64, 0x11)), {"-OVERRIDE"}, 1,
         "Birdfile failed validation\n"},
        {"no objects, -OVERRIDE", BirdBuilder(), {"-OVERRIDE"}, 1, "Birdfile failed validation\n"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.file.writeTo(birdPath));
        dev->clearRecords();
        setSettings("LATEST_TRANSFER=1000.bird\n");
        std::vector<std::string> args{"-U", "-d", "40F5849A", "-f", birdPath, "-m", "0"};
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        ProcessResult r = run(args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(r.err, row.err);
        EXPECT_TRUE(upgradeTrace(*dev).empty());
        EXPECT_EQ(settings(), "LATEST_TRANSFER=1000.bird\n");
    }
    /* -OVERRIDE skips the checks: the other model's file is written */
    ASSERT_TRUE(fw.builder(true, "Zephyr").writeTo(birdPath));
    ProcessResult r = run({"-U", "-d", "40F5849A", "-f", birdPath, "-m", "0", "-OVERRIDE"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    expectFlashIsTheFile();
}

/* A device directory that cannot be used fails the update before anything
 * is sent to the device (it would be found only after the reboot). */
TEST_F(UpdateCommand, UnusableDeviceDirectoryFailsBeforeAnyPacket)
{
    ASSERT_TRUE(fw.builder().writeTo(birdPath));
    ASSERT_EQ(system(("rm -rf '" + deviceDir + "' && mkdir -p '" + root + "'").c_str()), 0);
    testsupport::WriteFile(deviceDir, "a file where the device directory goes");
    dev->clearRecords();
    ProcessResult r = run({"-U", "-d", "40F5849A", "-f", birdPath, "-m", "0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("Could not use the store directory for device 40F5849A: ", 0), 0u) << r.err;
    EXPECT_TRUE(upgradeTrace(*dev).empty());
    EXPECT_EQ(testsupport::ReadFile(deviceDir), "a file where the device directory goes");
}

/* A device that another program holds over USB (here: this test's own USB
 * link to it) cannot be opened: -U fails at once with a message that says
 * so and touches nothing.  No packet of it reaches the device (one USB
 * session, the holder's, all along), the store stays as it was, and the
 * holder's link goes on working. */
TEST_F(UpdateCommand, DeviceHeldByAnotherProgramFailsAtOnceAndTouchesNothing)
{
    setenv("TESSAL_SIM_USB_DIR", usb.path().c_str(), 1);
    linktest::LinkGuard held(aLink_CreateUSB(kSerial));
    ASSERT_NE(held.id(), 0u);
    ASSERT_TRUE(linktest::echo(held, 6, {1}, 3000));
    setSettings("LATEST_TRANSFER=1000.bird\n");
    const auto before = testsupport::SnapshotTree(store.path());
    dev->clearRecords();
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = run({"-U", "-d", "40F5849A", "-f", birdPath, "-m", "0"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err,
              "Device [40F5849A] is in use by another program, which holds its USB connection: "
              "close that program and try again\n"
              "Update of device 40F5849A failed: Resource busy\n");
    EXPECT_TRUE(startsWithBanner(r.out, "")) << r.out;
    /* no wait for the device, no retries: a run of the program and no more */
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(testsupport::SnapshotTree(store.path()), before);
    EXPECT_EQ(dev->connectionsAccepted(), 1);
    EXPECT_EQ(dev->peakUsbSessions(), 1);
    for (const devsim::Record& rec : dev->records())
        EXPECT_EQ(rec.session, 1) << "a packet of another session";
    EXPECT_TRUE(upgradeTrace(*dev).empty());
    EXPECT_TRUE(linktest::echo(held, 6, {2}, 3000));
}

/* The same for a device the store does not know yet: no directory of it
 * is left behind. */
TEST_F(UpdateCommand, DeviceHeldByAnotherProgramLeavesNoNewDeviceDirectory)
{
    setenv("TESSAL_SIM_USB_DIR", usb.path().c_str(), 1);
    linktest::LinkGuard held(aLink_CreateUSB(kSerial));
    ASSERT_NE(held.id(), 0u);
    ASSERT_EQ(system(("mkdir -p '" + root + "'").c_str()), 0);
    const auto before = testsupport::SnapshotTree(store.path());
    ProcessResult r = run({"-U", "-d", "40F5849A", "-f", birdPath, "-m", "0"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err,
              "Device [40F5849A] is in use by another program, which holds its USB connection: "
              "close that program and try again\n"
              "Update of device 40F5849A failed: Resource busy\n");
    EXPECT_EQ(testsupport::SnapshotTree(store.path()), before);
    EXPECT_EQ(dev->connectionsAccepted(), 1);
    EXPECT_TRUE(linktest::echo(held, 6, {1}, 3000));
}

/* Another program claims the device while it restarts after LOAD (here:
 * this test takes the claim as the device goes away, the way that program's
 * open would): the wait for the device ends with the message that says the
 * device is held, and the firmware transfer never starts. */
TEST_F(UpdateCommand, DeviceClaimedByAnotherProgramDuringItsRestartIsSaidSo)
{
    const std::string claimPath = usb.path() + "/40F5849A.sock.claim";
    std::atomic<bool> away{false};
    std::atomic<bool> ended{false};
    std::atomic<int> claimFd{-1};
    sim->setAwayHook([&](bool goingAway) {
        if (goingAway)
            away = true;
    });
    std::thread claimer([&] {
        linktest::eventually([&] { return away.load() || ended.load(); }, 120000);
        if (!away)
            return;
        /* the update's own handle lets go once it sees the device gone */
        linktest::eventually(
            [&] {
                int fd = open(claimPath.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    claimFd = fd;
                    return true;
                }
                if (fd >= 0)
                    close(fd);
                return false;
            },
            10000);
    });
    ProcessResult r = run({"-U", "-d", "40F5849A", "-f", birdPath, "-m", "0"}, 120000);
    ended = true;
    claimer.join();
    sim->setAwayHook(nullptr);
    ASSERT_GE(claimFd.load(), 0) << "the claim was never taken";
    close(claimFd.load());
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err,
              "Device [40F5849A] is in use by another program, which holds its USB connection: "
              "close that program and try again\n"
              "Update of device 40F5849A failed: Resource busy\n");
    /* LOAD went out; nothing of the firmware did */
    EXPECT_TRUE(sim->flash().empty());
}

/* Every step's fault ends in its code, exit 1, and no change to the
 * attributes.  The code shows in the "Failed _transfer_firmware()" line.
 * Each row is a test of its own, so that the rows run side by side. */
struct FaultRow {
    const char* name;
    std::function<void(UpgradeSim&, UpdateCommand&)> setup;
    bool uei;
    int code;
    std::string stderrPart;
    int loads;      /* LOAD requests expected */
    int reboots;    /* REBOOT requests expected */
};

const std::vector<FaultRow>& faultRows()
{
    auto fault = [](Step s, Fault f, int times = -1, int after = 0) {
        return [=](UpgradeSim& sim, UpdateCommand&) { sim.setFault(s, f, times, after); };
    };
    static const std::vector<FaultRow> rows = {
        {"INIT no reply", fault(Step::Init, Fault::NoReply), false, 18, "", 0, 0},
        {"INIT short reply", fault(Step::Init, Fault::ShortReply), false, 24, "", 0, 0},
        {"loader PREPARE status", fault(Step::Prepare, Fault::ErrorStatus, 1), false, 29, "", 0, 0},
        {"loader DATA no reply", fault(Step::Data, Fault::NoReply, 1), false, 24, "", 0, 0},
        {"loader SUM wrong", fault(Step::Sum, Fault::WrongSum, 1), false, 29,
         "NETWORK: Unable to validate transfer", 0, 0},
        {"firmware PREPARE status", fault(Step::Prepare, Fault::ErrorStatus, -1, 1), false, 29, "", 1, 0},
        {"firmware PREPARE block size 0", fault(Step::Prepare, Fault::BlockSizeZero, -1, 1), false, 29, "", 1, 0},
        {"firmware DATA wrong count", fault(Step::Data, Fault::WrongCount, -1, 4), false, 24,
         "NETWORK: Failed to transfer firmware", 1, 0},
        {"firmware SUM wrong", fault(Step::Sum, Fault::WrongSum, -1, 1), false, 29,
         "NETWORK: Unable to validate transfer", 1, 0},
        {"firmware SUM status", fault(Step::Sum, Fault::ErrorStatus, -1, 1), false, 29, "", 1, 0},
        {"firmware WRITE status", fault(Step::Write, Fault::ErrorStatus), false, 29, "", 1, 0},
        {"UEI data error", fault(Step::DataUei, Fault::ErrorStatus), true, 29, "", 1, 0},
        {"firmware WRITE no reply", fault(Step::Write, Fault::NoReply), false, 29, "", 1, 0},
        {"device never comes back after LOAD", fault(Step::Load, Fault::NeverReturns), false, 25,
         "Could not connect to device\n", 1, 0},
        /* the link drops at every WRITE: each block attempt fails */
        {"link drops at every firmware WRITE", [](UpgradeSim& sim, UpdateCommand&) {
             sim.setFault(Step::Write, Fault::DropLink);
         }, false, 29, "", 1, 0},
    };
    return rows;
}

class UpdateCommandFault : public UpdateCommand, public ::testing::WithParamInterface<size_t> {};

TEST_P(UpdateCommandFault, EndsInItsCodeAndChangesNothing)
{
    const FaultRow& row = faultRows()[GetParam()];
    SCOPED_TRACE(row.name);
    sim->clearFaults();
    sim->reset();
    if (row.uei)
        supportUeiData();
    row.setup(*sim, *this);
    dev->clearRecords();
    setSettings("LATEST_TRANSFER=1000.bird\n");
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = run({"-U", "-d", "40F5849A", "-f", birdPath, "-X", "1", "-m", row.uei ? "1" : "0"},
                          90000);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_FALSE(r.timedOut);
    EXPECT_LT(seconds, 60.0);
    EXPECT_NE(r.err.find("Failed _transfer_firmware(): " + std::to_string(row.code) + "\n"),
              std::string::npos)
        << r.err;
    if (!row.stderrPart.empty()) {
        EXPECT_NE(r.err.find(row.stderrPart), std::string::npos) << r.err;
    }
    /* Whatever the debug log said before, the run ends with one error
     * line that says what failed. */
    std::vector<std::string> errLines = testsupport::SplitLines(r.err);
    ASSERT_FALSE(errLines.empty());
    EXPECT_EQ(errLines.back(), std::string("Update of device 40F5849A failed: ") +
                                   aError_GetErrorDescription(row.code));
    EXPECT_EQ(sim->requests(Step::Load), row.loads);
    EXPECT_EQ(sim->requests(Step::Reboot), row.reboots);
    EXPECT_EQ(settings(), "LATEST_TRANSFER=1000.bird\n");
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateCommandFault, ::testing::Range<size_t>(0, faultRows().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                             std::string name;
                             for (char c : std::string(faultRows()[i.param].name))
                                 name += isalnum((unsigned char)c) ? c : '_';
                             return name;
                         });

/* -r: the device sits behind a router (over simulated USB) at bus address
 * 0x10; the router walk finds it, the update goes through the router's link
 * and the device's restarts leave that link up. */
TEST(UpdateThroughRouter, FindsTheDeviceAndUpdatesIt)
{
    testsupport::TempDir home, usb, store;
    devsim::Config cfg;
    cfg.serialNumber = 0x0A0B0C0D;
    cfg.model = kModel;
    Device router(cfg);
    devsim::UeiStore uei(router);
    devsim::RouterI2C bus(router);
    const uint8_t kBehind = 0x10;
    bus.addPresent(kBehind);
    uei.addModule(kBehind, kSerial, kModel);
    UpgradeSim sim(router);
    std::string err;
    ASSERT_TRUE(router.attachUsb(usb.path(), &err)) << err;
    Firmware fw;
    std::string birdPath = home.join("fw.bird");
    ASSERT_TRUE(fw.builder().writeTo(birdPath));

    ProcessResult r = testsupport::RunFlintor(
        {"-U", "-d", "40F5849A", "-r", "0A0B0C0D", "-f", birdPath, "-m", "0", "-i", store.path(), "-u",
         "http://127.0.0.1:9/cgi/u"},
        home.path(), {{"TESSAL_SIM_USB_DIR", usb.path()}}, 60000);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    auto flash = sim.flash();
    EXPECT_EQ(flash[kImage1], fw.image1WithSerial());
    EXPECT_EQ(flash[kImage2], fw.image2);
    EXPECT_EQ(sim.mode(), UpgradeSim::Mode::Rebooted);
    /* every upgrade request went to the device's bus address, and the
     * router's connection was never dropped */
    int upgrade = 0;
    for (const auto& p : router.received())
        if (!p.data.empty() && p.data[0] == 0x5F) {
            upgrade++;
            EXPECT_EQ(p.address, kBehind);
        }
    EXPECT_GT(upgrade, 0);
    /* one connection for the walk, one for the update: none after LOAD */
    EXPECT_EQ(router.connectionsAccepted(), 2);
    EXPECT_NE(testsupport::ReadFile(store.path() + "/flintor/40F5849A/.settings").find("LATEST_TRANSFER=" + birdPath),
              std::string::npos);

    /* a serial number the walk does not find */
    r = testsupport::RunFlintor({"-U", "-d", "40F5849B", "-r", "0A0B0C0D", "-f", birdPath, "-i", store.path(), "-u",
                                 "http://127.0.0.1:9/cgi/u"},
                                home.path(), {{"TESSAL_SIM_USB_DIR", usb.path()}}, 60000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Module address required for indirect firmware update, could not find serial "
                         "number [0x40F5849B] on network\n"),
              std::string::npos)
        << r.err;
    router.stop();
}

/* -r with a router that another program holds over USB (here: this test's
 * own USB link to it): the update ends before its walk begins, with the
 * message that says so, and the router sees no session but the holder's. */
TEST(UpdateThroughRouter, RouterHeldByAnotherProgramIsSaidSo)
{
    testsupport::TempDir home, usb, store;
    devsim::Config cfg;
    cfg.serialNumber = 0x0A0B0C0E;
    cfg.model = kModel;
    Device router(cfg);
    devsim::UeiStore uei(router);
    devsim::RouterI2C bus(router);
    bus.addPresent(0x10);
    uei.addModule(0x10, kSerial, kModel);
    UpgradeSim sim(router);
    std::string err;
    ASSERT_TRUE(router.attachUsb(usb.path(), &err)) << err;
    Firmware fw;
    std::string birdPath = home.join("fw.bird");
    ASSERT_TRUE(fw.builder().writeTo(birdPath));
    setenv("TESSAL_SIM_USB_DIR", usb.path().c_str(), 1);
    linktest::LinkGuard held(aLink_CreateUSB(0x0A0B0C0E));
    ASSERT_NE(held.id(), 0u);
    /* a store that knows no device yet */
    ASSERT_EQ(system(("mkdir -p '" + store.path() + "/flintor'").c_str()), 0);
    const auto before = testsupport::SnapshotTree(store.path());

    ProcessResult r = testsupport::RunFlintor(
        {"-U", "-d", "40F5849A", "-r", "0A0B0C0E", "-f", birdPath, "-i", store.path(), "-u",
         "http://127.0.0.1:9/cgi/u"},
        home.path(), {{"TESSAL_SIM_USB_DIR", usb.path()}}, 60000);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err,
              "Device [0A0B0C0E] is in use by another program, which holds its USB connection: "
              "close that program and try again\n"
              "Error 5 on connectFromSpec\n"
              "Unable to find modules on Network\n");
    EXPECT_TRUE(bus.probes().empty());
    EXPECT_TRUE(sim.flash().empty());
    EXPECT_EQ(testsupport::SnapshotTree(store.path()), before);
    EXPECT_EQ(router.connectionsAccepted(), 1);
    EXPECT_EQ(router.peakUsbSessions(), 1);
    EXPECT_TRUE(linktest::echo(held, 6, {1}, 3000));
    router.stop();
}

/* "Update time" across a wrap of the 32-bit millisecond tick.  The test
 * builds' clock seam puts the wrap 300 ms after the program's first reading
 * of the tick, which is the update's start (the connect before it reads no
 * tick).  The device is away for 600 ms after LOAD, so the update cannot
 * end before the wrap.  The time printed is the update's own: at least the
 * 600 ms away, and no more than the whole run took (not about 49 days, nor
 * negative). */
TEST_F(UpdateCommand, UpdateTimeIsRightWhenTheTickWrapsDuringTheUpdate)
{
    const uint32_t wrapInMs = 300, awayMs = 600;
    sim->setLoadReturnDelay(awayMs);
    const auto begun = std::chrono::steady_clock::now();
    ProcessResult r = run({"-U", "-d", "40F5849A", "-f", birdPath, "-m", "0"}, 60000,
                          {{"TESSAL_SIM_TICK_WRAP_MS", std::to_string(wrapInMs)}});
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    expectFlashIsTheFile();
    const double seconds = testsupport::UpdateTimeOf(r.out);
    EXPECT_GE(seconds, awayMs / 1000.0) << r.out;
    EXPECT_LE(seconds, wall) << r.out;
}

}  // namespace
