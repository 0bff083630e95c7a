/*
 * What the flintor binary echoes of the paths and URLs it was given, at the
 * default level and with every debug bit: file, port and store paths are
 * shown as typed, "@" and all; a URL shows everything but its password (and
 * a user name that stands without one).
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "HeldPort.h"
#include "SdpRom.h"
#include "TestSupport.h"

using testsupport::HeldPort;
using testsupport::ProcessResult;
using testsupport::TempDir;

namespace {

/* No -X, each debug bit on its own, and all of them. */
const std::vector<std::string> kLevels = {
    "",       "0x1",    "0x2",    "0x4",     "0x8",        "0x10",      "0x20",     "0x100",
    "0x200",  "0x400",  "0x1000", "0x2000",  "0x4000",     "0x10000",   "0x10000000",
    "0xFFFFFFFF"};

// An empty level means the run had no -X, so no bit is set. Otherwise the level is read as hex,
// "0x" prefix included. For example, "0x10000" with bit 0x10000 gives true, and "0xFFFFFFFF" holds
// every bit any case asks for.
bool hasBit(const std::string& level, unsigned bit)
{
    return !level.empty() && (std::stoul(level, nullptr, 16) & bit) != 0;
}

// Each test gets a held port for refused requests, a home directory for the binary and a scratch
// directory under which all echoed paths are built.
class EchoedTexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(held.port(), 0);
        host = "127.0.0.1:" + std::to_string(held.port());
        /* Nothing listens on the held port: every request is refused at
         * once, and none leaves the host. */
        server = "http://" + host + "/cgi/u";
    }
    // "-X level" goes in front of the command letter, so one argument list serves every level. A
    // timed-out run is still returned, so the caller's checks report what it printed.
    ProcessResult run(const std::string& level, std::vector<std::string> args)
    {
        if (!level.empty())
            args.insert(args.begin(), {"-X", level});
        ProcessResult r = testsupport::RunFlintor(args, home.path(), {}, 30000);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    // held lives as long as the fixture, so the port written into host and server stays the one it
    // holds for every run of a test.
    HeldPort held;
    std::string host, server;
    TempDir home, places;
};

TEST_F(EchoedTexts, PathsArePrintedAsTyped)
{
    // None of these paths is created. The missing "x" directory makes opening the port fail with
    // "No such file or directory", and the bird file is likewise never found.
    const std::string port = places.join("x/tty@1");
    const std::string bird = places.join("x/fw@2.bird");
    const std::string root = places.join("home/me@corp/x");
    /* A store root below a regular file cannot be made. */
    testsupport::WriteFile(places.join("me@corp"), "a file");
    const std::string badRoot = places.join("me@corp/x");

    // out and err are substrings searched for in the streams. An empty string is found at position
    // 0, so "" demands nothing of that stream.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out, err;  /* texts each stream must hold */
        unsigned bit;          /* with this debug bit ... */
        std::string debug;     /* ... stderr holds this line too */
    } cases[] = {
        {{"-N", "-s", port, "-u", server}, 1, "",
         "Could not open serial port " + port + ": No such file or directory\n"
         "Got no response from chip\n",
         0x1000, "Creating serial connection: [" + port + "] stream baud:"},
        {{"-U", "-t", "RECOVER", "-s", port, "-u", server}, 1, "",
         "Could not open serial port " + port + ": No such file or directory\n",
         0x1000, "Error Creating Serial [" + port + "] ==> "},
        {{"-U", "-d", "40F5849A", "-f", bird, "-u", server}, 1,
         "Updating from Birdfile: " + bird + "\n", "", 0x8,
         "BIRDFILE: BIRD file not found [" + bird + "]\n"},
        {{"-I", "-i", badRoot}, 1, "", "Could not find flintor directory at " + badRoot + "/flintor\n",
         0x10000, "\t[" + badRoot + "]\n"},
        {{"-I", "-i", root}, 0, "", "", 0x10000, "\t[-i]\n\t[" + root + "]\n"},
        {{"-I", "-i=" + root}, 0, "", "", 0x10000, "\t[-i=" + root + "]\n"},
        {{"-U", "-d", "40F5849A", "-s", port, "-o", "12x@3"}, 1, "",
         "Invalid baud rate obtained from argument [12x@3]\n", 0x10000, "\t[" + port + "]\n"},
        {{"-B", "-d", "40F5849A", "-u", server + "?mail=me@corp"}, 0, "",
         "Server request failed for " + server + "?mail=me@corp\n", 0x20,
         "GET(" + server + "?mail=me@corp&"},
        {{"-B", "-d", "40F5849A", "-u", "http://" + host + "/me@corp/fw@2#a@b"}, 0, "",
         "Server request failed for http://" + host + "/me@corp/fw@2#a@b\n", 0x20,
         "GET(http://" + host + "/me@corp/fw@2?"},
        {{"-B", "-d", "40F5849A", "-u", server + "?mail=me@corp"}, 0, "", "", 0x10000,
         "\t[-u]\n\t[" + server + "?mail=me@corp]\n"},
    };
    // 10 cases at 16 levels make 160 runs. In the -B cases the "@" sits in the query or fragment,
    // not in a user part, so the URL is echoed whole. The GET line shows the binary adding its own
    // parameters: "&" after an existing query, "?" after the path once "#a@b" is dropped. A failed
    // server request still exits 0 for -B.
    for (const auto& c : cases) {
        for (const std::string& level : kLevels) {
            // The first and last argument name the case, such as "-I /tmp/.../home/me@corp/x". The
            // level shows which of the 16 runs failed.
            SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 1] + " at -X [" + level + "]");
            ProcessResult r = run(level, c.args);
            EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            // The debug line is demanded only when the level holds the case's bit, so at "" and at
            // single other bits only the plain messages are checked.
            if (hasBit(level, c.bit)) {
                EXPECT_NE(r.err.find(c.debug), std::string::npos) << r.err;
            }
            // Nothing here is a secret: nothing is hidden.
            EXPECT_EQ(r.out.find("***"), std::string::npos) << r.out;
            // No argument here has a user part before a host, so masking must never apply and
            // "***" must appear on neither stream.
            EXPECT_EQ(r.err.find("***"), std::string::npos) << r.err;
        }
    }
}

/* The i.MX route names a -f file it cannot read as it was given. */
TEST_F(EchoedTexts, FirmwareFileOfARecoveryIsNamedAsTyped)
{
    // The simulated boot ROM supplies a real serial path, so the recovery gets past opening the
    // port and fails only on the firmware file.
    sdprom::BootRom rom;
    std::string error;
    ASSERT_TRUE(rom.openSerial(&error)) << error;
    // "me@corp" is not made in this test, so reading the .bird file fails with "No such file or
    // directory".
    const std::string bird = places.join("me@corp/fw@2.bird");
    TempDir store;
    for (const std::string& level : kLevels) {
        SCOPED_TRACE("-X [" + level + "]");
        ProcessResult r = run(level, {"-U", "-t", "RECOVER", "-s", rom.serialPath(), "-f", bird,
                                      "-d", "40F5849A", "-i", store.path(), "-u", server});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("Could not read firmware file " + bird + ": No such file or directory\n"),
                  std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("***"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("***"), std::string::npos) << r.err;
    }
    // Across all 16 runs the ROM received no command, so the unreadable file stops the recovery
    // before anything reaches the chip.
    EXPECT_TRUE(rom.commands().empty());
}

// Each URL is run with -B, -J and -G at every level, 8 × 3 × 16 = 384 runs. A user name with a
// password keeps the name, and a lone user name becomes "***". An empty password ("T0kenXyz:") is
// treated like a lone name. A percent-encoded "%40" in the name stays as typed.
TEST_F(EchoedTexts, UrlPasswordsAndLoneUserNamesNeverShow)
{
    const std::string tail = host + "/cgi/u";
    struct Case {
        std::string url;     /* the -u value */
        std::string shown;   /* how every message shows it */
        std::string secret;  /* never on stdout or stderr */
    } cases[] = {
        {"http://user:S3cretPw@" + tail, "http://user:***@" + tail, "S3cretPw"},
        {"http://T0kenXyz@" + tail + "?mail=me@corp", "http://***@" + tail + "?mail=me@corp",
         "T0kenXyz"},
        {"T0kenXyz@" + tail, "***@" + tail, "T0kenXyz"},
        {"user:S3cretPw@" + tail, "user:***@" + tail, "S3cretPw"},
        {"http://T0kenXyz:@" + tail, "http://***@" + tail, "T0kenXyz"},
        {"http://me%40corp:S3cretPw@" + tail + "?m=a@b", "http://me%40corp:***@" + tail + "?m=a@b",
         "S3cretPw"},
        // libcurl refuses the URL (a raw "/" or "@" in the password): the
        // whole user information goes.
        {"http://user:S3cret/Pw@" + tail, "http://***@" + tail, "S3cret"},
        {"http://user:S3cret@Pw@" + tail, "http://***@" + tail, "S3cret"},
    };
    for (const auto& c : cases) {
        for (const char* command : {"-B", "-J", "-G"}) {
            for (const std::string& level : kLevels) {
                SCOPED_TRACE(c.url + " " + command + " at -X [" + level + "]");
                ProcessResult r = run(level, {command, "-d", "40F5849A", "-u", c.url});
                // Only -G exits 1 on the refused request; -B and -J exit 0.
                EXPECT_EQ(r.exitCode, command[1] == 'G' ? 1 : 0) << r.out << r.err;
                EXPECT_NE(r.err.find("Server request failed for " + c.shown + "\n"), std::string::npos)
                    << r.err;
                if (hasBit(level, 0x10000)) {
                    EXPECT_NE(r.err.find("\t[-u]\n\t[" + c.shown + "]\n"), std::string::npos)
                        << r.err;
                }
                if (hasBit(level, 0x20)) {
                    EXPECT_NE(r.err.find("GET(" + c.shown.substr(0, c.shown.find('?'))),
                              std::string::npos) << r.err;
                }
                // The secret is checked on both streams at every level, 0xFFFFFFFF included, so no
                // debug line may leak it.
                EXPECT_EQ(r.out.find(c.secret), std::string::npos) << r.out;
                EXPECT_EQ(r.err.find(c.secret), std::string::npos) << r.err;
            }
        }
    }
}

// These URLs sit inside an unknown option or a bad -t value, yet the echoed argument is still
// masked. The last two cases use "***" as the secret to show that a value which is no URL is not
// masked.
TEST_F(EchoedTexts, UrlsInsideOtherArgumentsLoseTheirPasswords)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string secret;
    } cases[] = {
        {{"-B", "-d", "40F5849A", "-url=http://user:S3cretPw@" + host + "/cgi/u"},
         "Unknown option: [-url=http://user:***@" + host + "/cgi/u]\n", "S3cretPw"},
        {{"-B", "-d", "40F5849A", "-uT0kenXyz@" + host + "/cgi/u"},
         "Unknown option: [-u***@" + host + "/cgi/u]\n", "T0kenXyz"},
        {{"-D", "-t", "http://T0kenXyz@" + host + "/a@b"},
         "Invalid transport type:[http://***@" + host + "/a@b]\n", "T0kenXyz"},
        // A value that is no URL is shown as typed.
        {{"-D", "-t", "me:pw@corp"}, "Invalid transport type:[me:pw@corp]\n", "***"},
        {{"-B", "-d", "/home/me@corp"},
         "Invalid serial number obtained from argument [/home/me@corp]\n", "***"},
    };
    for (const auto& c : cases) {
        for (const std::string& level : kLevels) {
            SCOPED_TRACE(c.err + " at -X [" + level + "]");
            ProcessResult r = run(level, c.args);
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find(c.secret), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(c.secret), std::string::npos) << r.err;
        }
    }
}

}  // namespace
