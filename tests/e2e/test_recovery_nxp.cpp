/*
 * The flintor binary against the NXP ISP boot-loader stand-in (and the
 * update-server stand-in): -N and -U -t RECOVER end to end.  Checks the
 * printed fingerprint, the command sequence the boot-loader saw, the flash
 * it ended with, the messages and exit codes, and that nothing is flashed
 * or stored when the recovery is refused.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "BirdBuilder.h"
#include "BirdFile.h"
#include "IspSim.h"
#include "TestSupport.h"
#include "UpdateServerStub.h"

using flintor_test::BirdBuilder;
using flintor_test::Bytes;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::UpdateServerStub;

namespace {

const uint32_t kWords[4] = {0x1A2B3C4Du, 0x00000005u, 0xFFFFFFFEu, 0x80000001u};
const char kFingerprintLine[] = "[ 1A2B3C4D 00000005 FFFFFFFE 80000001 ]";
const char kFp[] = "1A2B3C4D%2000000005%20FFFFFFFE%2080000001";

Bytes pattern(size_t n, uint8_t seed)
{
    /* Pseudo-random, so that the file does not inflate beyond 8 times its
     * compressed size. */
    return flintor_test::patternBytes(n, seed);
}

/* The flash that a correct recovery leaves: every image transformed with
 * the fingerprint, erased (0xFF) elsewhere. */
Bytes expectedFlash(const Bytes& file)
{
    BirdFile bird(file.data(), file.size(), "expected");
    bird.transformImage(kWords);
    Bytes flash(ispsim::IspSim::kFlashSize, 0xFF);
    for (const BirdObject& o : bird.getObjects(BIRD_OBJECT_IMAGE)) {
        if (o.length - 4 == 4)
            break;
        std::copy(o.data + 4, o.data + o.length, flash.begin() + o.address);
    }
    return flash;
}


/* The ISP commands of one recovery of the given (address, size) images. */
std::vector<std::string> expectedSequence(const std::vector<std::pair<uint32_t, uint32_t>>& images)
{
    std::vector<std::string> seq = {"N", "U 23130", "P 0 29", "E 0 29", "A 0"};
    auto sector = [](uint32_t a) { return a < 0x10000 ? a / 0x1000 : 16 + (a - 0x10000) / 0x8000; };
    for (const auto& image : images) {
        for (uint32_t off = 0; off < image.second; off += 4096) {
            uint32_t chunk = std::min<uint32_t>(4096, image.second - off);
            uint32_t copy = chunk <= 256 ? 256 : chunk <= 512 ? 512 : chunk <= 1024 ? 1024 : 4096;
            uint32_t addr = image.first + off;
            seq.push_back("W 268439552 " + std::to_string(copy));
            seq.push_back("P " + std::to_string(sector(addr)) + " " +
                          std::to_string(sector(addr + copy - 1)));
            seq.push_back("C " + std::to_string(addr) + " 268439552 " + std::to_string(copy));
        }
    }
    seq.push_back("A 1");
    seq.push_back("G 0 T");
    return seq;
}

class RecoveryNxp : public ::testing::Test {
protected:
    void startIsp(const ispsim::IspConfig& base = ispsim::IspConfig())
    {
        ispsim::IspConfig config = base;
        std::copy(kWords, kWords + 4, config.serialNumber);
        isp.reset(new ispsim::IspSim(config));
        std::string error;
        ASSERT_TRUE(isp->start(&error)) << error;
    }
    void SetUp() override
    {
        /* The store root exists before the first run, so that state
         * comparisons see only what a command changed. */
        ASSERT_EQ(mkdir((store.path() + "/flintor").c_str(), 0755), 0);
    }
    ProcessResult run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {})
    {
        args.insert(args.end(), {"-i", store.path(), "-u", server.url()});
        ProcessResult r = testsupport::RunFlintor(args, home.path(), env, 90000);
        EXPECT_FALSE(r.timedOut);
        /* What the program wrote last may still wait in the pty. */
        if (isp) {
            EXPECT_TRUE(isp->waitIdle(5000));
        }
        return r;
    }
    std::string write(const std::string& name, const Bytes& bytes)
    {
        std::string path = files / name;
        EXPECT_TRUE(flintor_test::writeBytes(path, bytes));
        return path;
    }
    /* Every command came at `rate`.  The last one, "G 0 T", is left out:
     * the program closes the port right after it, and a pty (unlike a UART)
     * has no queue to drain, so its rate is gone before it can be read. */
    void expectRate(uint32_t rate)
    {
        std::vector<uint32_t> rates = isp->commandRates();
        ASSERT_GE(rates.size(), 2u);
        EXPECT_EQ(isp->commands().back(), "G 0 T");
        EXPECT_EQ(std::vector<uint32_t>(rates.begin(), rates.end() - 1),
                  std::vector<uint32_t>(rates.size() - 1, rate));
    }
    std::map<std::string, std::string> storeState()
    {
        return testsupport::SnapshotTree(store.path());
    }

    TempDir home;
    TempDir store;
    TempDir files;
    UpdateServerStub server;
    std::unique_ptr<ispsim::IspSim> isp;
};

TEST_F(RecoveryNxp, FingerprintPrintsTheFourWordsAndSendsOnlyN)
{
    startIsp();
    for (const char* baud : {"115200", "9600", "100000"}) {
        SCOPED_TRACE(baud);
        ProcessResult r = run({"-N", "-s", isp->ptyPath(), "-o", baud});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(std::string(kFingerprintLine) + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(isp->commands(), (std::vector<std::string>{"N", "N", "N"}));
    EXPECT_TRUE(server.targets().empty());
    EXPECT_FALSE(isp->started());
}

TEST_F(RecoveryNxp, BadSerialNumberRepliesAreNoFingerprint)
{
    /* A code other than 0 (10 ends in "0", which a character test takes
     * for success), too few numbers, or text in place of a number. */
    /* The line before the summary names the command and what came back. */
    const struct {
        std::vector<std::string> reply;
        const char* why;
    } cases[] = {
        {{"10", "1", "2", "3", "4"}, "NXP ISP command \"N\" failed with code 10 (COMPARE_ERROR)"},
        {{"0", "1", "2", "3"}, "NXP ISP command \"N\" gave 3 of the 4 serial number words"},
        {{"0", "1", "2", "x3", "4"},
         "NXP ISP command \"N\" gave serial number word 3 of 4 as \"x3\", not a 32-bit number"},
        {{"19"}, "NXP ISP command \"N\" failed with code 19 (CODE_READ_PROTECTION_ENABLED)"},
        {{"OK"}, "NXP ISP command \"N\" got a reply without a return code: \"OK\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ispsim::IspConfig config;
        config.serialReply = c.reply;
        startIsp(config);
        ProcessResult r = run({"-N", "-s", isp->ptyPath()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out.find("[ "), std::string::npos) << r.out;
        EXPECT_EQ(r.err, std::string(c.why) + "\nGot no response from chip\n");
        isp->stop();
    }
}

TEST_F(RecoveryNxp, SilentPortGivesNoResponseAndStoresNothing)
{
    ispsim::IspConfig config;
    config.silent = true;
    startIsp(config);
    auto before = storeState();
    ProcessResult r = run({"-N", "-s", isp->ptyPath()});
    EXPECT_EQ(r.exitCode, 1);
    /* Neither boot-loader was found: the NXP one did not answer, and the
     * i.MX route had no live loader to send (the server has none). */
    EXPECT_EQ(r.err,
              "NXP ISP synchronisation \"?\" got no reply; No live loader for DEADDEAD: none in the "
              "store, and none could be downloaded\nGot no response from chip\n");
    EXPECT_GT(isp->bytesReceived(), 0u);   /* it did ask */
    EXPECT_EQ(isp->bytesSent(), 0u);
    EXPECT_EQ(storeState(), before);
}

TEST_F(RecoveryNxp, LiveLoaderFileNeedsTheDeviceSerial)
{
    /* No NXP chip answers, so the i.MX route runs; with a -f file it needs
     * a serial number other than the default recovery one, and it refuses
     * before it sends anything or asks the server. */
    ispsim::IspConfig config;
    config.silent = true;
    startIsp(config);
    const std::string path = write("loader.bird", BirdBuilder()
                                                      .loader(0x20000000, pattern(64, 1))
                                                      .image(0x60000000, pattern(64, 2))
                                                      .build());
    const std::string refusal = "Add serial number or remove the bird filename to use a default recovery image.\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-N", "-f", path}, refusal + "Got no response from chip\n"},
        {{"-U", "-t", "RECOVER", "-f", path}, refusal + "Could not get Device Identifier\n"},
        {{"-U", "-t", "RECOVER", "-f", path, "-d", "DEADDEAD"}, refusal + "Could not get Device Identifier\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        c.args.insert(c.args.begin() + 1, {"-s", isp->ptyPath()});
        ProcessResult r = run(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(server.targets().empty());
    EXPECT_EQ(isp->bytesSent(), 0u);
}

TEST_F(RecoveryNxp, RecoverWithFileFlashesTheTransformedImageInOrder)
{
    startIsp();
    /* Two images: one of 4100 bytes (chunks of 4096 and 4, the second
     * copied as 256 bytes padded with 0xFF), one across sectors 15/16. */
    Bytes a = pattern(4100, 3), b = pattern(6000, 9);
    Bytes file = BirdBuilder()
                     .description("2.11.5", 0x13, "Rovask")
                     .image(0x2000, a)
                     .image(0xF000, b)
                     .image(0, Bytes(4, 0))  /* end marker */
                     .build();
    std::string path = write("fw.bird", file);
    auto before = storeState();
    ProcessResult r = run({"-U", "-t", "RECOVER", "-s", isp->ptyPath(), "-f", path, "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(isp->commands(), expectedSequence({{0x2000, 4100}, {0xF000, 6000}}));
    EXPECT_TRUE(isp->flash() == expectedFlash(file));
    EXPECT_TRUE(isp->started());
    EXPECT_TRUE(server.targets().empty());
    for (const char* line : {"Recovering from Birdfile: ", "Transferring firmware block 1 of 2, 4100 bytes",
                             "Transferring firmware block 2 of 2, 6000 bytes",
                             "Transferred 2 blocks, 10100 total bytes", "Rebooting Device", "Update time: "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(storeState(), before);
    /* One rate for the fingerprint and the flashing: the default. */
    expectRate(115200);
}

TEST_F(RecoveryNxp, TheGivenRateIsUsedForFingerprintAndFlashing)
{
    startIsp();
    Bytes file = BirdBuilder().image(0x0, pattern(1024, 2)).build();
    ProcessResult r = run({"-U", "-t", "RECOVER", "-s", isp->ptyPath(), "-f", write("fw.bird", file),
                           "-d", "40F5849A", "-o", "57600"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(isp->commands(), expectedSequence({{0, 1024}}));
    expectRate(57600);
}

TEST_F(RecoveryNxp, RecoverAsksTheServerAndDownloadsTheBuild)
{
    startIsp();
    Bytes file = BirdBuilder().description("2.11.5", 0x13, "Rovask").image(0x0, pattern(1000, 1)).build();
    server.setBody("fix", "ok\n40F5849A\n0x4D2\n");  /* build 1234 */
    server.setBody("bird", "ok\n" + testsupport::Base64Encode(file) + "\n");
    server.setBody("builds", "ok\n1234;2.11.5\n");
    ProcessResult r = run({"-U", "-t", "RECOVER", "-s", isp->ptyPath()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> targets = server.targets();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets[0], std::string("/cgi/u?brief=true&fp=") + kFp + "&op=fix&");
    EXPECT_NE(r.out.find("Recovering firmware with build: 1234"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Downloading firmware build 1234"), std::string::npos) << r.out;
    EXPECT_TRUE(testsupport::FileExists(store.path() + "/flintor/40F5849A/1234.bird"));
    EXPECT_EQ(isp->commands(), expectedSequence({{0, 1000}}));
    EXPECT_TRUE(isp->flash() == expectedFlash(file));
}

TEST_F(RecoveryNxp, ServerFailuresFlashNothingAndStoreNothing)
{
    struct Case {
        const char* name;
        const char* fix;
        int fixStatus;
        const char* bird;
        const char* err;
    } cases[] = {
        {"no recovery information", "", 500, "ok\n", "Failed to retrieve recovery information from Quenlor server\n"},
        {"refused", "error\n", 200, "ok\n", "Failed to retrieve recovery information from Quenlor server\n"},
        {"build not downloadable", "ok\n40F5849A\n1234\n", 200, "ok\n", "Failed to load bird file\n"},
        {"build not a BIRD file", "ok\n40F5849A\n1234\n", 200, "ok\nAAAA\n", "Failed to load bird file\n"},
    };
    startIsp();
    server.setBody("builds", "ok\n1234;2.11.5\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setBody("fix", c.fix, c.fixStatus);
        server.setBody("bird", c.bird);
        auto before = storeState();
        size_t sent = isp->commands().size();
        ProcessResult r = run({"-U", "-t", "RECOVER", "-s", isp->ptyPath()});
        EXPECT_EQ(r.exitCode, 1);
        /* (the download says why it failed before) */
        ASSERT_GE(r.err.size(), strlen(c.err));
        EXPECT_EQ(r.err.substr(r.err.size() - strlen(c.err)), c.err);
        EXPECT_EQ(r.out.find("Update time"), std::string::npos);
        std::vector<std::string> after = isp->commands();
        EXPECT_EQ(std::vector<std::string>(after.begin() + sent, after.end()),
                  (std::vector<std::string>{"N"}));
        EXPECT_EQ(storeState(), before);
    }
}

TEST_F(RecoveryNxp, BuildOptionOverridesTheServerBuildButNotItsSerial)
{
    startIsp();
    Bytes file = BirdBuilder().image(0x100, pattern(512, 5)).build();
    std::string dir = store.path() + "/flintor";
    ASSERT_EQ(mkdir((dir + "/40F5849A").c_str(), 0755), 0);
    ASSERT_TRUE(flintor_test::writeBytes(dir + "/40F5849A/77.bird", file));
    ProcessResult r = run({"-U", "-t", "RECOVER", "-s", isp->ptyPath(), "-b", "77", "-d", "12345678"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(server.ops(), (std::vector<std::string>{"fix"}));
    EXPECT_NE(r.out.find("Recovering firmware with build: 77"), std::string::npos) << r.out;
    EXPECT_TRUE(isp->flash() == expectedFlash(file));
}

TEST_F(RecoveryNxp, FilesThatCannotBeWrittenAreRefusedBeforeAnythingIsErased)
{
    struct Case {
        const char* name;
        Bytes file;
    } cases[] = {
        {"not whole words", BirdBuilder().image(0x0, pattern(102, 1)).build()},
        {"unaligned", BirdBuilder().image(0x80, pattern(256, 1)).build()},
        {"past sector 29", BirdBuilder().image(0x7FF00, pattern(512, 1)).build()},
        {"padded copy past the end", BirdBuilder().image(0x7FF00, pattern(260, 1)).build()},
        {"overlap", BirdBuilder().image(0x0, pattern(300, 1)).image(0x100, pattern(64, 1)).build()},
    };
    startIsp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = write("bad.bird", c.file);
        size_t before = isp->commands().size();
        ProcessResult r = run({"-U", "-t", "RECOVER", "-s", isp->ptyPath(), "-f", path, "-d", "40F5849A"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.rfind("Firmware image cannot be written to the chip: ", 0), 0u) << r.err;
        std::vector<std::string> after = isp->commands();
        EXPECT_EQ(std::vector<std::string>(after.begin() + before, after.end()),
                  (std::vector<std::string>{"N"}));
    }
    EXPECT_TRUE(isp->flash() == Bytes(ispsim::IspSim::kFlashSize, 0xFF));
}

TEST_F(RecoveryNxp, AFileThatInstallsNothingIsRefusedBeforeTheBootLoaderIsAsked)
{
    const char* const nothing =
        "Firmware image cannot be written to the chip: no firmware image to write\n";
    const char* const offline = "Flintor does not support offline recovery\n";
    struct Case {
        const char* name;
        Bytes file;
        const char* err;
    } cases[] = {
        {"no image", BirdBuilder().description("2.11.5", 0x13, "Rovask").build(), nothing},
        {"loader only", BirdBuilder().loader(0x20000000, pattern(64, 1)).build(), nothing},
        {"image of an address alone", BirdBuilder().image(0x0, Bytes()).build(), nothing},
        {"offsets", BirdBuilder().image(0x0, pattern(256, 1)).offsets(0x10, 0).build(), offline},
        {"offsets beside a loader and images",
         BirdBuilder()
             .loader(0x20000000, pattern(64, 1))
             .image(0x0, pattern(256, 1))
             .offsets(0x10, 0x20)
             .image(0x1000, pattern(512, 2))
             .build(),
         offline},
    };
    startIsp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = run({"-U", "-t", "RECOVER", "-s", isp->ptyPath(), "-f",
                               write("empty.bird", c.file), "-d", "40F5849A"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
    }
    EXPECT_EQ(isp->bytesReceived(), 0u);
    EXPECT_TRUE(server.targets().empty());
}

TEST_F(RecoveryNxp, BootLoaderFailuresEndTheRecoveryWithExitCode1)
{
    Bytes file = BirdBuilder().image(0x0, pattern(2000, 1)).build();
    struct Case {
        const char* name;
        char command;
        int nth;
        int code;
        std::vector<int> resends;
        const char* err;
        bool started;
    } cases[] = {
        {"unlock refused", 'U', 1, 16, {},
         "Could not unlock\nNXP ISP command \"U 23130\" failed with code 16 (INVALID_CODE)\n", false},
        {"erase not prepared", 'E', 1, 9, {},
         "Could not erase\nNXP ISP command \"E 0 29\" failed with code 9 "
         "(SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION)\n",
         false},
        {"prepare: busy", 'P', 1, 11, {},
         "Could not prepare\nNXP ISP command \"P 0 29\" failed with code 11 (BUSY)\n", false},
        {"copy: compare error", 'C', 1, 10, {},
         "Recovery Error transfering data to device ==> [2, aErrParam]\n"
         "NXP ISP command \"C 0 268439552 4096\" failed with code 10 (COMPARE_ERROR)\n",
         false},
        {"third resend", 0, 0, 0, {1, 2, 3},
         "Recovery Error transfering data to device ==> [18, aErrTimeout]\n"
         "NXP ISP command \"W 268439552 4096\": the checksum of its data was answered RESEND 3 "
         "times\n",
         false},
        {"echo back on refused", 'A', 2, 12, {},
         "Recovery Error transfering data to device ==> [2, aErrParam]\n"
         "NXP ISP command \"A 1\" failed with code 12 (PARAM_ERROR)\n",
         false},
        {"two resends are absorbed", 0, 0, 0, {1, 2}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ispsim::IspConfig config;
        config.errorCommand = c.command;
        config.errorNth = c.nth;
        config.errorCode = c.code;
        config.resendOnChecksum = c.resends;
        startIsp(config);
        ProcessResult r = run({"-U", "-t", "RECOVER", "-s", isp->ptyPath(), "-f", write("fw.bird", file),
                               "-d", "40F5849A"});
        EXPECT_EQ(r.exitCode, c.started ? 0 : 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(isp->started(), c.started);
        EXPECT_NE(r.out.find("Update time: "), std::string::npos);
        if (c.started) {
            EXPECT_TRUE(isp->flash() == expectedFlash(file));
        }
        isp->stop();
    }
}

/* A -f file that cannot be read, is no valid bird file, or holds no
 * firmware that the route would write is refused before any byte reaches
 * the port: the reason on standard error, exit code 1. */
TEST_F(RecoveryNxp, AnUnusableFileIsRefusedBeforeAnyByteReachesThePort)
{
    const std::string missing = files / "missing.bird", directory = files / "dir.bird",
                      fifo = files / "fifo.bird", loop = files / "loop.bird",
                      garbage = write("garbage.bird", Bytes{'b', 'i', 'r', 'd', 1, 1, 'x', 'y', 'z'});
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("loop.bird", loop.c_str()), 0);
    const Bytes good = BirdBuilder().image(0x0, pattern(1024, 1)).build();
    const std::string cut = write("cut.bird", Bytes(good.begin(), good.end() - 9));
    const std::string unreadable = write("unreadable.bird", good);
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    const Bytes marker(4, 0);
    const std::string noImage = "Firmware image cannot be written to the chip: no firmware image to write\n";
    auto unread = [](const std::string& path, const char* why) {
        return "Could not read firmware file " + path + ": " + why + "\nFailed to load bird file\n";
    };
    struct Case {
        const char* name;
        std::string path;
        std::string err;
    } cases[] = {
        {"missing", missing, unread(missing, "No such file or directory")},
        {"a directory", directory, unread(directory, "Is a directory")},
        {"a FIFO", fifo, unread(fifo, "not a regular file")},
        {"a symbolic link loop", loop, unread(loop, "Too many levels of symbolic links")},
        {"below a file", garbage + "/x.bird", unread(garbage + "/x.bird", "Not a directory")},
        {"not a bird file", garbage, unread(garbage, "not a valid bird file")},
        {"cut short", cut, unread(cut, "not a valid bird file")},
        {"unreadable", unreadable,
         geteuid() == 0 ? std::string() : unread(unreadable, "Permission denied")},
        {"end marker only", write("marker.bird", BirdBuilder().image(0x0, marker).build()), noImage},
        {"end marker before the image",
         write("first.bird", BirdBuilder().image(0x0, marker).image(0x100, pattern(256, 2)).build()),
         noImage},
        {"loader only", write("loader.bird", BirdBuilder().loader(0x20000000, pattern(64, 1)).build()),
         noImage},
        {"empty image object", write("empty.bird", BirdBuilder().image(0x100, Bytes()).image(0, marker).build()),
         noImage},
    };
    startIsp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.err.empty())
            continue; /* root reads every file */
        const uint64_t before = isp->bytesReceived();
        ProcessResult r = run({"-U", "-t", "RECOVER", "-s", isp->ptyPath(), "-f", c.path, "-d", "40F5849A"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
        EXPECT_EQ(isp->bytesReceived(), before);
    }
    EXPECT_EQ(isp->bytesReceived(), 0u);
    EXPECT_TRUE(isp->commands().empty());
    EXPECT_TRUE(server.targets().empty());
}

/* Without -f the firmware comes from the store once the chip has answered:
 * one that the route would not write is refused before the transfer, and
 * no "Update time" follows the refusal. */
TEST_F(RecoveryNxp, AStoredBuildWithoutFirmwareForTheRouteIsRefusedWithoutUpdateTime)
{
    const Bytes marker(4, 0);
    const std::pair<const char*, Bytes> files[] = {
        {"end marker only", BirdBuilder().image(0x0, marker).build()},
        {"end marker before the image", BirdBuilder().image(0x0, marker).image(0x100, pattern(256, 2)).build()},
    };
    startIsp();
    server.setBody("fix", "ok\n40F5849A\n1234\n");
    server.setBody("builds", "ok\n1234;2.11.5\n");
    for (const auto& f : files) {
        SCOPED_TRACE(f.first);
        server.setBody("bird", "ok\n" + testsupport::Base64Encode(f.second) + "\n");
        const size_t sent = isp->commands().size();
        ProcessResult r = run({"-U", "-t", "RECOVER", "-s", isp->ptyPath()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "Firmware image cannot be written to the chip: no firmware image to write\n");
        EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
        std::vector<std::string> after = isp->commands();
        EXPECT_EQ(std::vector<std::string>(after.begin() + sent, after.end()),
                  (std::vector<std::string>{"N"}));
        std::remove((store.path() + "/flintor/40F5849A/1234.bird").c_str());
    }
    EXPECT_FALSE(isp->started());
    EXPECT_TRUE(isp->flash() == Bytes(ispsim::IspSim::kFlashSize, 0xFF));
}

/* A recovery and a fingerprint that name no port say so, in one text, and
 * ask nothing of a boot-loader or the server. */
TEST_F(RecoveryNxp, NoPortGivenIsSaidOnBothCommands)
{
    const std::string path = write("fw.bird", BirdBuilder().image(0x0, pattern(256, 1)).build());
    const std::vector<std::string> commands[] = {
        {"-N"},
        {"-U", "-t", "RECOVER"},
        {"-U", "-t", "RECOVER", "-f", path, "-d", "40F5849A"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args.size());
        ProcessResult r = run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "Must specify the serial port used for connecting\n");
        EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(server.targets().empty());
}

/* A failure text keeps its cause however long the path it names: a port
 * path of more than 2,000 characters, on both commands and in the debug
 * log. */
TEST_F(RecoveryNxp, ALongPortPathKeepsItsCause)
{
    std::string port = files.path();
    while (port.size() < 2100)
        port += "/" + std::string(200, 'd');
    port += "/tty";
    const std::string why = "Could not open serial port " + port + ": No such file or directory\n";
    const std::string path = write("fw.bird", BirdBuilder().image(0x0, pattern(256, 1)).build());
    ProcessResult n = run({"-N", "-s", port});
    EXPECT_EQ(n.exitCode, 1);
    EXPECT_EQ(n.err, why + "Got no response from chip\n");
    ProcessResult u = run({"-U", "-t", "RECOVER", "-s", port, "-f", path, "-d", "40F5849A"});
    EXPECT_EQ(u.exitCode, 1);
    EXPECT_EQ(u.err, why + "Could not get Device Identifier\n");
    /* the debug log's line of the same failure, whole */
    ProcessResult x = run({"-N", "-s", port, "-X", "0x1000"});
    EXPECT_EQ(x.exitCode, 1);
    EXPECT_NE(x.err.find("Error Creating Serial [" + port + "] ==> aErr"), std::string::npos) << x.err;
    EXPECT_NE(x.err.find(why + "Got no response from chip\n"), std::string::npos) << x.err;
}

TEST_F(RecoveryNxp, RateAboveTheFastestIsAParseError)
{
    startIsp();
    ProcessResult r = run({"-N", "-s", isp->ptyPath(), "-o", "230401"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Invalid baud rate obtained from argument [230401]"), std::string::npos);
    EXPECT_EQ(isp->bytesReceived(), 0u);
}

/* "Update time" across a wrap of the 32-bit millisecond tick.  The test
 * builds' clock seam makes the program's first reading of the tick, which is
 * the recovery's start, fall 300 ms before the wrap.  The boot-loader paces
 * its line at 115200 baud, as a UART would, so the recovery cannot end
 * before the wrap: its 6000 bytes alone take more than half a second on the
 * line.  The time printed is the recovery's own: past the wrap, and no more
 * than the whole run took (not about 49 days, nor negative). */
TEST_F(RecoveryNxp, UpdateTimeIsRightWhenTheTickWrapsDuringTheRecovery)
{
    const uint32_t wrapInMs = 300;
    ispsim::IspConfig paced;
    paced.pacingBaud = 115200;
    startIsp(paced);
    Bytes file = BirdBuilder().image(0x0, pattern(6000, 4)).image(0, Bytes(4, 0)).build();
    const auto begun = std::chrono::steady_clock::now();
    ProcessResult r = run({"-U", "-t", "RECOVER", "-s", isp->ptyPath(), "-f", write("fw.bird", file),
                           "-d", "40F5849A"},
                          {{"TESSAL_SIM_TICK_WRAP_MS", std::to_string(wrapInMs)}});
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(isp->flash() == expectedFlash(file));
    const double seconds = testsupport::UpdateTimeOf(r.out);
    EXPECT_GE(seconds, wrapInMs / 1000.0) << r.out;
    EXPECT_LE(seconds, wall) << r.out;
}

}  // namespace
