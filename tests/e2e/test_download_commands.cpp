/*
 * The flintor binary against the stand-in update server: -G, -B, -L and -J
 * end to end (request targets, stored bytes, .settings, stdout, stderr,
 * exit code), and the store left exactly as it was after every failure.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "BirdBuilder.h"
#include "TestSupport.h"
#include "UpdateServerStub.h"

using flintor_test::BirdBuilder;
using flintor_test::Bytes;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::StubReply;
using testsupport::TempDir;
using testsupport::UpdateServerStub;
using testsupport::WriteFile;

namespace {

const char kBanner[] = "Flintor (Version: 2.11.5 Oct 13 2025)";

std::vector<std::string> linesOf(const std::string& text)
{
    return testsupport::SplitLines(text);
}

Bytes birdWithVersion(const std::string& version, uint8_t fill = 0x5A)
{
    return BirdBuilder()
        .description(version, 0x13, "Rovask")
        .loader(0x20000000, Bytes(64, 0x11))
        .image(0x1000, Bytes(300, fill))
        .build();
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }


class DownloadCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        useStore(store.path());
        bird = birdWithVersion("2.11.5");
        server.setBody("bird", "ok\n" + testsupport::Base64Encode(bird) + "\n");
        server.setBody("builds", "ok\n1234;2.11.5\n1200;2.10.4\n");
    }

    void useStore(const std::string& path)
    {
        storePath = path;
        root = path + "/flintor";
        device = root + "/40F5849A";
    }

    ProcessResult run(std::vector<std::string> args, const std::string& url = "")
    {
        args.insert(args.end(), {"-i", storePath, "-u", url.empty() ? server.url() : url});
        ProcessResult r = testsupport::RunFlintor(args, home.path(), {}, 60000);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    std::map<std::string, std::string> storeState()
    {
        return testsupport::SnapshotTree(storePath);
    }

    /* A device seen before: one build and its settings. */
    void seedDevice()
    {
        ASSERT_TRUE(mkdir(root.c_str(), 0755) == 0 || errno == EEXIST);
        ASSERT_EQ(mkdir(device.c_str(), 0755), 0);
        WriteFile(device + "/1200.bird", text(birdWithVersion("2.10.4")));
        WriteFile(device + "/.settings",
                  "CREATED_TIME=Mon Jan  5 10:00:00 2026\nLATEST_DOWNLOAD=1200.bird\n");
    }

    TempDir home, store;
    UpdateServerStub server;
    std::string storePath, root, device;
    Bytes bird;
};

TEST_F(DownloadCommands, LatestBuildIsValidatedDownloadedAndRecorded)
{
    ProcessResult r = run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(linesOf(r.out), (std::vector<std::string>{
                                  kBanner,
                                  "Retrieving firmware for device with serial number 40F5849A",
                                  "No build specified",
                                  "Using Latest build",
                                  "Retrieving build 1234",
                                  "Validating build 1234 with server",
                                  "Build 1234 is valid",
                              }));
    EXPECT_EQ(server.targets(), (std::vector<std::string>{
                                    "/cgi/u?op=hi&rv=2&",
                                    "/cgi/u?op=qu&sn=40F5849A&",
                                    "/cgi/u?op=builds&sn=40F5849A&",
                                    "/cgi/u?bld=1234&fw=2.11.5&no_cal=false&op=bird&sn=40F5849A&",
                                }));
    EXPECT_EQ(ReadFile(device + "/1234.bird"), text(bird));
    std::vector<std::string> settings = linesOf(ReadFile(device + "/.settings"));
    ASSERT_EQ(settings.size(), 4u) << ReadFile(device + "/.settings");
    EXPECT_EQ(settings[0].rfind("CREATED_TIME=", 0), 0u);
    EXPECT_EQ(settings[1].rfind("LAST_DOWNLOAD_DATE=", 0), 0u);
    EXPECT_EQ(settings[1].size(), std::string("LAST_DOWNLOAD_DATE=").size() + 24);
    EXPECT_EQ(settings[2], "LATEST_DOWNLOAD=1234.bird");
    EXPECT_EQ(settings[3].rfind("UPDATED_TIME=", 0), 0u);
    EXPECT_EQ(testsupport::ListDir(device),
              (std::vector<std::string>{".settings", "1234.bird"}));
}

TEST_F(DownloadCommands, GivenBuildAndCrlfReplies)
{
    seedDevice();
    server.setBody("qu", "ok\r\n1234\r\n2.11.5\r\n");
    server.setBody("builds", "ok\r\n1234;2.11.5\r\n1200;2.10.4\r\n");
    server.setBody("bird", "ok\r\n" + testsupport::Base64Encode(bird) + "\r\n");
    ProcessResult r = run({"-G", "-d", "40F5849A", "-b", "1200"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(linesOf(r.out), (std::vector<std::string>{
                                  kBanner,
                                  "Retrieving firmware for device with serial number 40F5849A",
                                  "Retrieving firmware build 1200",
                                  "Retrieving build 1200",
                                  "Validating build 1200 with server",
                                  "Build 1200 is valid",
                              }));
    EXPECT_EQ(server.targets().back(),
              "/cgi/u?bld=1200&fw=2.11.5&no_cal=false&op=bird&sn=40F5849A&");
    EXPECT_EQ(ReadFile(device + "/1200.bird"), text(bird));
    std::string settings = ReadFile(device + "/.settings");
    EXPECT_NE(settings.find("CREATED_TIME=Mon Jan  5 10:00:00 2026\n"), std::string::npos);
    EXPECT_NE(settings.find("LATEST_DOWNLOAD=1200.bird\n"), std::string::npos);
    EXPECT_NE(settings.find("LAST_DOWNLOAD_DATE="), std::string::npos);
}

TEST_F(DownloadCommands, BuildMissingFromTheListNeedsOverride)
{
    auto before = storeState();
    ProcessResult r = run({"-G", "-d", "40F5849A", "-b", "999"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "No valid build 999\n");
    EXPECT_EQ(server.ops(), (std::vector<std::string>{"hi", "qu", "builds"}));
    EXPECT_EQ(storeState().count("flintor/40F5849A"), 0u) << "the new device directory stays away";

    server.clearTargets();
    r = run({"-G", "-d", "40F5849A", "-b", "999", "-OVERRIDE"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\nOverride specified, skipping validation of build 999\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Validating"), std::string::npos);
    EXPECT_EQ(server.targets(), (std::vector<std::string>{
                                    "/cgi/u?op=hi&rv=2&",
                                    "/cgi/u?op=qu&sn=40F5849A&",
                                    "/cgi/u?bld=999&fw=2.11.5&no_cal=false&op=bird&sn=40F5849A&",
                                }));
    EXPECT_EQ(ReadFile(device + "/999.bird"), text(bird));
}

TEST_F(DownloadCommands, DownloadRunsBeforeUpdate)
{
    /* The update (given a file that cannot be read, so it stops before it
     * looks for the device) runs after the download and decides the exit
     * code. */
    ProcessResult r = run({"-G", "-U", "-d", "40F5849A", "-f", "/nonexistent/fw.bird"});
    EXPECT_EQ(server.ops(), (std::vector<std::string>{"hi", "qu", "builds", "bird"}));
    EXPECT_EQ(ReadFile(device + "/1234.bird"), text(bird));
    EXPECT_NE(r.out.find("Build 1234 is valid"), std::string::npos);
    EXPECT_LT(r.out.find("Build 1234 is valid"), r.out.find("Updating from Birdfile: /nonexistent/fw.bird"));
    EXPECT_EQ(r.err, "Failed to load bird file\n");
    EXPECT_EQ(r.exitCode, 1);

    /* A successful -G after a failed -N: exit code 0. */
    server.clearTargets();
    r = run({"-N", "-s", "/nonexistent/tty", "-G", "-d", "40F5849A"});
    EXPECT_EQ(r.err,
              "Could not open serial port /nonexistent/tty: No such file or directory\n"
              "Got no response from chip\n");
    EXPECT_EQ(r.exitCode, 0);
    /* -N fetched the default live loader before it found no port; -G
     * then ran its own four requests. */
    std::vector<std::string> ops = server.ops();
    ASSERT_GE(ops.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(ops.end() - 4, ops.end()),
              (std::vector<std::string>{"hi", "qu", "builds", "bird"}));
}

struct FailureCase {
    const char* name;
    const char* op;
    StubReply reply;
    std::string err;  /* expected standard error ("%URL%" for the server URL) */
};

StubReply body(const std::string& b, int status = 200)
{
    StubReply r;
    r.body = b;
    r.status = status;
    return r;
}

TEST_F(DownloadCommands, BadRepliesFailClearlyAndLeaveTheStoreAsItWas)
{
    StubReply dropped;
    dropped.closeWithoutReply = true;
    std::string b64 = testsupport::Base64Encode(bird);
    Bytes truncatedBird(bird.begin(), bird.begin() + bird.size() / 2);
    StubReply cut = body("ok\n" + b64 + "\n");
    cut.partialBytes = 40;
    const std::string noBird = "Failed to retrieve a valid BIRD file";
    FailureCase cases[] = {
        {"ping 500", "hi", body("ok\n", 500), "Server request failed for %URL%\n"},
        {"ping not ok", "hi", body("no\n"), "Server request failed for %URL%\n"},
        {"query 404", "qu", body("ok\n1\n", 404), "No build information for device\n"},
        {"query not ok", "qu", body("OK\n1234\n"), "No build information for device\n"},
        {"query no digits", "qu", body("ok\nlatest\nfw\n"), "No build information for device\n"},
        {"list 500", "builds", body("", 500), "No valid build 1234\n"},
        {"bird 500", "bird", body("ok\n" + b64 + "\n", 500), "Download failed\n" + noBird + "\n"},
        {"bird dropped", "bird", dropped, "Download failed\n" + noBird + "\n"},
        {"bird cut short", "bird", cut, "Download failed\n" + noBird + "\n"},
        {"bird empty", "bird", body("ok\n"), noBird + "\n"},
        {"bird garbage", "bird", body("ok\n!!!!####\n"),
         noBird + ": the reply is not valid Base64\n"},
        {"bird truncated base64", "bird", body("ok\n" + b64.substr(0, b64.size() - 3) + "\n"),
         noBird + ": the reply is not valid Base64\n"},
        {"bird not a bird", "bird", body("ok\n" + testsupport::Base64Encode({'h', 'e', 'l', 'l', 'o', '!'}) + "\n"),
         noBird + ": build 1234 is not a BIRD file\n"},
        {"bird truncated bird", "bird", body("ok\n" + testsupport::Base64Encode(truncatedBird) + "\n"),
         noBird + ": build 1234 is not a BIRD file\n"},
    };
    for (bool seen : {true, false}) {
        for (const auto& c : cases) {
            TempDir fresh;
            useStore(fresh.path());
            if (seen)
                seedDevice();
            else
                ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
            UpdateServerStub local;
            local.setBody("bird", "ok\n" + b64 + "\n");
            local.setBody("builds", "ok\n1234;2.11.5\n");
            local.setReply(c.op, c.reply);
            auto before = storeState();
            ProcessResult r = run({"-G", "-d", "40F5849A"}, local.url());
            std::string err = c.err;
            size_t at = err.find("%URL%");
            if (at != std::string::npos)
                err.replace(at, 5, local.url());
            EXPECT_EQ(r.exitCode, 1) << c.name;
            EXPECT_EQ(r.err, err) << c.name << (seen ? " (seen)" : " (new)");
            EXPECT_EQ(storeState(), before) << c.name << (seen ? " (seen)" : " (new)");
        }
    }
}

TEST_F(DownloadCommands, ServerDownTouchesNothing)
{
    std::string url = server.url();
    server.stop();
    ProcessResult r = run({"-G", "-d", "40F5849A"}, url);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Server request failed for " + url + "\n");
    EXPECT_EQ(storeState(), (std::map<std::string, std::string>{{"flintor", "<dir>"}}));
}

/* Two downloads for one device at once: a failing one never takes the
 * device directory away from the other. */
TEST_F(DownloadCommands, ConcurrentDownloadsForOneDeviceDoNotClash)
{
    UpdateServerStub slowFailing;
    StubReply slowBuilds;
    slowBuilds.body = "ok\n1234;2.11.5\n";
    slowBuilds.delayMs = 1500;
    slowFailing.setReply("builds", slowBuilds);
    StubReply slowBird;
    slowBird.body = "ok\n" + testsupport::Base64Encode(bird) + "\n";
    slowBird.delayMs = 1500;
    server.setReply("bird", slowBird);

    ProcessResult failing, good;
    std::thread first([&] { failing = run({"-G", "-d", "40F5849A", "-b", "9999"}, slowFailing.url()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread second([&] { good = run({"-G", "-d", "40F5849A", "-b", "1234"}); });
    first.join();
    second.join();
    EXPECT_EQ(failing.exitCode, 1);
    EXPECT_EQ(failing.err, "No valid build 9999\n");
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_EQ(good.err, "");
    EXPECT_EQ(ReadFile(device + "/1234.bird"), text(bird));
    EXPECT_NE(ReadFile(device + "/.settings").find("LATEST_DOWNLOAD=1234.bird\n"), std::string::npos);
    EXPECT_EQ(testsupport::ListDir(root), std::vector<std::string>{"40F5849A"});
}

/* A download killed part way leaves no new device directory, and a
 * temporary file of a killed write is removed by the next write. */
TEST_F(DownloadCommands, KilledDownloadLeavesNothingAndStaleTemporariesGo)
{
    StubReply slowBird;
    slowBird.body = "ok\n" + testsupport::Base64Encode(bird) + "\n";
    slowBird.delayMs = 5000;
    server.setReply("bird", slowBird);
    std::vector<std::string> args = {"-G", "-d", "40F5849A", "-i", storePath, "-u", server.url()};
    ProcessResult r = testsupport::RunFlintor(args, home.path(), {}, 1500);
    EXPECT_TRUE(r.timedOut);
    /* No device directory; only the killed run's hidden lock file, which the
     * next run takes over and removes. */
    EXPECT_EQ(storeState(), (std::map<std::string, std::string>{{"flintor", "<dir>"},
                                                                 {"flintor/.40F5849A.lock", ""}}));

    seedDevice();
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    std::string stale = device + "/.1234.bird.tmp." + std::to_string(dead) + ".3";
    WriteFile(stale, std::string(4096, 'p'));
    server.setBody("bird", "ok\n" + testsupport::Base64Encode(bird) + "\n");
    r = run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(testsupport::ListDir(device),
              (std::vector<std::string>{".settings", "1200.bird", "1234.bird"}));
    EXPECT_EQ(testsupport::ListDir(root), std::vector<std::string>{"40F5849A"});
}

/* A .settings that is not a regular file is refused at once, never waited on. */
TEST_F(DownloadCommands, SettingsThatIsNotARegularFileIsRefused)
{
    seedDevice();
    ASSERT_EQ(unlink((device + "/.settings").c_str()), 0);
    ASSERT_EQ(mkfifo((device + "/.settings").c_str(), 0644), 0);
    std::string message = "Cannot use " + device + "/.settings: not a regular file\n";

    ProcessResult r = run({"-L", "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, message);
    EXPECT_NE(r.out.find("1200"), std::string::npos) << r.out;

    r = run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, message);
    struct stat st;
    ASSERT_EQ(lstat((device + "/.settings").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(testsupport::ListDir(device), (std::vector<std::string>{".settings", "1200.bird"}));
}

TEST_F(DownloadCommands, PasswordsNeverReachStderr)
{
    // A raw "/", "?", "#" or "@" in the password makes a URL libcurl
    // refuses: its whole user information is hidden in the message, and
    // nothing of the password shows.  A password libcurl reads is hidden
    // alone.
    for (const char* password : {"pa/ss", "pa?ss", "pa#ss", "p@ss", "plain"}) {
        SCOPED_TRACE(password);
        std::string url = std::string("http://user:") + password + "@127.0.0.1:9/cgi/u";
        std::string shown = std::string("http://") + (strcmp(password, "plain") == 0 ? "user:" : "") +
                            "***@127.0.0.1:9/cgi/u";
        for (const char* command : {"-B", "-J", "-G"}) {
            ProcessResult r = run({command, "-d", "40F5849A"}, url);
            EXPECT_EQ(r.exitCode, 1 - (command[1] != 'G'));
            EXPECT_EQ(r.err, "Server request failed for " + shown + "\n");
            EXPECT_EQ(r.err.find("ss"), std::string::npos);
            EXPECT_EQ(r.out.find("ss"), std::string::npos);
            EXPECT_EQ(r.err.find("plain"), std::string::npos);
        }
    }
}

TEST_F(DownloadCommands, UnwritableStoreIsReportedAndLosesNothing)
{
    /* The device's place in the store is taken by a file. */
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    WriteFile(device, "not a directory");
    auto before = storeState();
    ProcessResult r = run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Could not create directory for storing BIRD file\n");
    EXPECT_EQ(storeState(), before);

    /* The target name is taken by a directory that cannot be replaced. */
    ASSERT_EQ(unlink(device.c_str()), 0);
    seedDevice();
    ASSERT_EQ(mkdir((device + "/1234.bird").c_str(), 0755), 0);
    WriteFile(device + "/1234.bird/keep", "x");
    before = storeState();
    r = run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Failed to write file " + device + "/1234.bird: Is a directory (Invalid parameter)\n");
    EXPECT_EQ(storeState(), before);

    if (geteuid() != 0) {
        ASSERT_EQ(rmdir((device + "/1234.bird").c_str()) == 0 ||
                      (unlink((device + "/1234.bird/keep").c_str()) == 0 &&
                       rmdir((device + "/1234.bird").c_str()) == 0),
                  true);
        ASSERT_EQ(chmod(device.c_str(), 0555), 0);
        before = storeState();
        r = run({"-G", "-d", "40F5849A"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(storeState(), before);
        chmod(device.c_str(), 0755);
    }
}

TEST_F(DownloadCommands, BuildListNewestFirstWithCutColumns)
{
    server.setBody("builds", "ok\n100;1.2.9\r\n101;1.2.10\n99;2.0.0\n"
                             "abcdefghijklmnopqrst;1.2.3.4.5.6.7.8.9.10\n");
    ProcessResult r = run({"-B", "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(linesOf(r.out), (std::vector<std::string>{
                                  kBanner,
                                  "Build List for device [40F5849A]:",
                                  "",
                                  "Build          \tVersion        ",
                                  "99             \t2.0.0          ",
                                  "101            \t1.2.10         ",
                                  "100            \t1.2.9          ",
                                  "abcdefghijklmno\t1.2.3.4.5.6.7.8",
                              }));
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/cgi/u?op=hi&rv=2&",
                                                          "/cgi/u?op=builds&sn=40F5849A&"}));
    EXPECT_EQ(storeState(), (std::map<std::string, std::string>{{"flintor", "<dir>"}}));
}

/* A -u URL with a query of its own: the query is kept and the operation's
 * parameters join it, so -B lists the builds and -G downloads. */
TEST_F(DownloadCommands, ServerUrlWithAQueryKeepsItAndFindsTheBuilds)
{
    const std::string url = server.url() + "?key=abc";
    ProcessResult r = run({"-B", "-d", "40F5849A"}, url);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(linesOf(r.out), (std::vector<std::string>{
                                  kBanner,
                                  "Build List for device [40F5849A]:",
                                  "",
                                  "Build          \tVersion        ",
                                  "1234           \t2.11.5         ",
                                  "1200           \t2.10.4         ",
                              }));
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/cgi/u?key=abc&op=hi&rv=2&",
                                                          "/cgi/u?key=abc&op=builds&sn=40F5849A&"}));

    server.clearTargets();
    r = run({"-G", "-d", "40F5849A"}, url);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(server.targets(),
              (std::vector<std::string>{
                  "/cgi/u?key=abc&op=hi&rv=2&",
                  "/cgi/u?key=abc&op=qu&sn=40F5849A&",
                  "/cgi/u?key=abc&op=builds&sn=40F5849A&",
                  "/cgi/u?key=abc&bld=1234&fw=2.11.5&no_cal=false&op=bird&sn=40F5849A&",
              }));
    EXPECT_EQ(ReadFile(device + "/1234.bird"), text(bird));
}

TEST_F(DownloadCommands, BuildListFailures)
{
    server.setBody("builds", "error unknown device\n");
    ProcessResult r = run({"-B", "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "Failed to retrieve builds for 40F5849A\n");
    EXPECT_EQ(linesOf(r.out),
              (std::vector<std::string>{kBanner, "No builds found for device [40F5849A]"}));

    std::string url = server.url();
    server.stop();
    r = run({"-B", "-d", "40F5849A"}, url);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "Server request failed for " + url + "\n");
    EXPECT_EQ(linesOf(r.out),
              (std::vector<std::string>{kBanner, "No builds found for device [40F5849A]"}));
}

TEST_F(DownloadCommands, LocalBuildListReadsTheStoreOnly)
{
    seedDevice();
    WriteFile(device + "/100.bird", text(birdWithVersion("1.2.9")));
    WriteFile(device + "/101.bird", text(birdWithVersion("1.2.10")));
    WriteFile(device + "/junk.txt", "not a bird file");
    Bytes corrupt = birdWithVersion("9.9.9");
    corrupt.resize(20);
    WriteFile(device + "/102.bird", text(corrupt));
    auto before = storeState();
    ProcessResult r = run({"-L", "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(linesOf(r.out), (std::vector<std::string>{
                                  kBanner,
                                  "Build List for device [40F5849A]:",
                                  "",
                                  "Build          \tVersion        ",
                                  "1200           \t2.10.4         ",
                                  "101            \t1.2.10         ",
                                  "100            \t1.2.9          ",
                                  "102            \t               ",
                                  "junk.txt       \t               ",
                              }));
    EXPECT_TRUE(server.targets().empty());
    EXPECT_EQ(storeState(), before);
}

TEST_F(DownloadCommands, LocalBuildListOfAnUnknownDeviceCreatesNothing)
{
    ProcessResult r = run({"-L", "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(linesOf(r.out),
              (std::vector<std::string>{kBanner, "No builds found for device [40F5849A]"}));
    EXPECT_EQ(storeState(), (std::map<std::string, std::string>{{"flintor", "<dir>"}}));
}

TEST_F(DownloadCommands, DeviceTokenIsPrintedButNeverLogged)
{
    server.setBody("ent_jwt", "ok\r\nhdrXX.bodyYY.sigZZ\r\n");
    std::string withCredentials =
        "http://alice:pa55word@127.0.0.1:" + std::to_string(server.port()) + "/cgi/u";
    ProcessResult r = run({"-J", "-d", "40F5849A", "-X", "0xFFFFFFFF"}, withCredentials);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(linesOf(r.out), (std::vector<std::string>{kBanner, "hdrXX.bodyYY.sigZZ"}));
    EXPECT_NE(r.err.find("GET("), std::string::npos) << "debug log is on";
    for (const char* secret : {"hdrXX", "bodyYY", "sigZZ", "pa55word"})
        EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in " << r.err;
    EXPECT_EQ(server.targets(), (std::vector<std::string>{
                                    "/cgi/u?op=hi&rv=2&",
                                    "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&",
                                }));

    /* A token longer than any print buffer is printed whole. */
    std::string longToken = std::string(3000, 'h') + "." + std::string(5000, 'b') + "." +
                            std::string(700, 's');
    server.setBody("ent_jwt", "ok\n" + longToken + "\n");
    r = run({"-J", "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(linesOf(r.out), (std::vector<std::string>{kBanner, longToken}));

    server.setBody("ent_jwt", "ok\naa.b.cc\n");
    r = run({"-J", "-d", "40F5849A"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "Failed to retrieve jwt for 40F5849A\n");
    EXPECT_EQ(linesOf(r.out), (std::vector<std::string>{kBanner, ""}));
}

}  // namespace
