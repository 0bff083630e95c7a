#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"

using testsupport::DirExists;
using testsupport::ListDir;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::RunFlintor;
using testsupport::TempDir;

namespace {

const std::string kBanner = "Flintor (Version: 2.11.5 Oct 13 2025)\n";
const std::string kNotice = "Tessal device firmware maintenance for Linux. Use -h for full usage.\n";

std::string data(const char* name)
{
    return ReadFile(std::string(FLINTOR_SOURCE_DIR) + "/tests/e2e/data/" + name);
}

class Cli : public ::testing::Test {
protected:
    ProcessResult run(const std::vector<std::string>& args)
    {
        ProcessResult r = RunFlintor(args, home.path());
        EXPECT_FALSE(r.timedOut);
        return r;
    }
    std::string storeRoot() const { return home.path() + "/.quenlor/flintor"; }
    TempDir home;
};

TEST_F(Cli, UsageRunsTouchNothing)
{
    struct Case {
        std::vector<std::string> args;
        const char* usage;
    } cases[] = {
        {{}, "usage_short.txt"},
        {{"-d", "40F5849A"}, "usage_short.txt"},
        {{"-OVERRIDE", "-b", "5"}, "usage_short.txt"},
        {{"-h"}, "usage_help.txt"},
        {{"-H"}, "usage_help.txt"},
        {{"--help"}, "usage_help.txt"},
        {{"-D", "--he"}, "usage_help.txt"},
        {{"-Y", "-h"}, "usage_help.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usage);
        ProcessResult r = run(c.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kBanner + kNotice);
        std::string expectedErr = data(c.usage);
        if (c.args.size() == 2 && c.args[0] == "-Y")
            expectedErr = "Unhandled command: [-Y]\n" + expectedErr;
        EXPECT_EQ(r.err, expectedErr);
        EXPECT_TRUE(ListDir(home.path()).empty());
    }
}

TEST_F(Cli, InfoCreatesTheStoreRoot)
{
    ProcessResult r = run({"-I"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(DirExists(storeRoot()));

    TempDir store;
    std::string nested = store.path() + "/a/b/";
    r = run({"-C", "-i", nested});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(DirExists(store.path() + "/a/b/flintor"));
    EXPECT_EQ(ListDir(store.path() + "/a/b"), std::vector<std::string>{"flintor"});
}

TEST_F(Cli, UnusableStoreRootFails)
{
    TempDir store;
    testsupport::WriteFile(store.join("file"), "x");
    ProcessResult r = run({"-I", "-i", store.join("file")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "Could not find flintor directory at " + store.join("file") + "/flintor\n");

    // The root itself exists as a regular file.
    ASSERT_EQ(system(("mkdir -p '" + home.path() + "/.quenlor'").c_str()), 0);
    testsupport::WriteFile(home.path() + "/.quenlor/flintor", "not a directory");
    r = run({"-I"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Could not find flintor directory at " + storeRoot() + "\n");
    EXPECT_EQ(ReadFile(home.path() + "/.quenlor/flintor"), "not a directory");
}

TEST_F(Cli, HomeDirectoryThatCannotBeFoundIsAnError)
{
    // A HOME longer than any path: the lookup fails.
    ProcessResult r = RunFlintor({"-I"}, std::string(5000, 'h'));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "Could not find the home directory (Buffer/queue overrun); set HOME or give -i\n");
}

TEST_F(Cli, ParseErrorsPrintBannerAndShortUsage)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-d", "12G4", "-U"}, "Invalid serial number obtained from argument [12G4]\n"},
        {{"-U", "-d", "0"}, "Invalid serial number obtained from argument [0]\n"},
        {{"-U", "-d"}, "Missing argument for option: [-d]\n"},
        {{"-U", "-d", "1", "-b", "12x"}, "Invalid build number obtained from argument [12x]\n"},
        {{"-U", "-d", "1", "-o", "9600baud"}, "Invalid baud rate obtained from argument [9600baud]\n"},
        {{"-D", "-r", "zz"}, "Invalid router serial number obtained from argument [zz]\n"},
        {{"-D", "-t", "usb"}, "Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER\n"},
        {{"-D", "-Q"}, "Unknown option: [-Q]\n"},
        {{"-D=1"}, "Option does not take an argument: [-D=1]\n"},
        {{"-Y", "-D"}, "Unhandled command: [-Y]\n"},
        {{"-U", "-d", "40F5849A", "-f", ""}, "Empty value for option: [-f]\n"},
        {{"-U", "-d", "40F5849A", "-f="}, "Empty value for option: [-f]\n"},
        {{"-I", "-i", ""}, "Empty value for option: [-i]\n"},
        {{"-U", "-d", "40F5849A", "-O", "9600"}, "Option [-O] must be written in full: -OVERRIDE\n"},
        {{"-B", "-d", "1", "-url=http://user:secret@127.0.0.1:9/cgi/u"},
         "Unknown option: [-url=http://user:***@127.0.0.1:9/cgi/u]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ProcessResult r = run(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kBanner + kNotice);
        EXPECT_EQ(r.err, c.message + data("usage_short.txt"));
        EXPECT_TRUE(ListDir(home.path()).empty());
    }
}

TEST_F(Cli, RequiredOptions)
{
    const std::string shortUsage = data("usage_short.txt");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-N"}, "Must specify the serial port used for connecting\n"},
        {{"-G"}, "-G must specify a specific device via -d\n--help for usage information\n"},
        {{"-U"}, "Must specify the specific device to be updated\n"},
        {{"-U", "-t", "USB"}, "Must specify the specific device to be updated\n"},
        {{"-B"}, "Error must supply a serial number for the List Builds command\n" + shortUsage},
        {{"-L"}, "Error must supply a serial number for the List Local Builds command\n" + shortUsage},
        {{"-J"}, "Error must supply a serial number for the Get JWT command\n" + shortUsage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ProcessResult r = run(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kBanner);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(DirExists(storeRoot()));
    }
}

TEST_F(Cli, RecoveryCommandsWithoutChipFailInOrder)
{
    const std::string kNoPort =
        "Could not open serial port /nonexistent/tty: No such file or directory\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        /* -U asks the server (a closed port here) for the latest build */
        {{"-U", "-B", "-d", "40F5849A", "-u", "http://127.0.0.1:9/cgi/u"}, "Could not find valid build for this device.\n"},
        /* no chip answers on a port that does not exist, and the live
         * loader cannot be fetched from a closed server port: the port is
         * named as the reason */
        {{"-U", "-t", "RECOVER", "-s", "/nonexistent/tty", "-u", "http://127.0.0.1:9/cgi/u"},
         kNoPort + "Could not get Device Identifier\n"},
        {{"-N", "-s", "/nonexistent/tty", "-u", "http://127.0.0.1:9/cgi/u"}, kNoPort + "Got no response from chip\n"},
        {{"-N", "-s", "/nonexistent/tty", "-U", "-d", "40F5849A", "-u", "http://127.0.0.1:9/cgi/u"},
         kNoPort + "Got no response from chip\nCould not find valid build for this device.\n"},
        /* a bare name is a device under /dev */
        {{"-N", "-s", "ttyFlintorNoSuchPort", "-u", "http://127.0.0.1:9/cgi/u"},
         "Could not open serial port /dev/ttyFlintorNoSuchPort: No such file or directory\n"
         "Got no response from chip\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        ProcessResult r = run(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kBanner);
        EXPECT_EQ(r.err, c.err);
    }
}

// -D runs before -U and exits 0 whatever it found; without -t, and with -t
// RECOVER, only USB is searched (here: an empty simulated USB bus).
TEST_F(Cli, DiscoverRunsFirstAndSearchesUsbOnly)
{
    TempDir usb;
    const std::string table =
        "Searching for Tessal devices\nDiscovered Devices: (USB)\n    No devices found.\n";
    const std::vector<std::vector<std::string>> cases = {
        {"-D"},
        {"-D", "-U", "-d", "40F5849A"},
        {"-D", "-t", "RECOVER"},
        {"-U", "-D", "-B", "-d", "40F5849A"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        ProcessResult r = RunFlintor(args, home.path(), {{"TESSAL_SIM_USB_DIR", usb.path()}});
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kBanner + table);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Cli, DebugLinesFollowTheMask)
{
    ProcessResult r = run({"-X", "1", "-d", "0x40F5849A", "-I"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "Discarding '0x' serial number prefix\n");

    r = run({"-X", "0x10000", "-I", "-u", "http://user:secret@127.0.0.1:9/cgi/u"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "\nApplication parameters:[flintor]\n\t[" + std::string(FLINTOR_BINARY) +
                         "]\n\t[-X]\n\t[0x10000]\n\t[-I]\n\t[-u]\n\t[http://user:***@127.0.0.1:9/cgi/u]\n");

    // Without a scheme, and in the "-u=" form, the password goes as well.
    r = run({"-X", "0x10000", "-I", "-u", "u:secretpw@127.0.0.1:9/cgi/u", "-u=v:pw2@127.0.0.1:9/x"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err.find("secretpw"), std::string::npos);
    EXPECT_EQ(r.err.find("pw2"), std::string::npos);
    EXPECT_NE(r.err.find("\t[u:***@127.0.0.1:9/cgi/u]\n"), std::string::npos);
    EXPECT_NE(r.err.find("\t[-u=v:***@127.0.0.1:9/x]\n"), std::string::npos);

    r = run({"-X", "12zz", "-I"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "Invalid format for \"-X\" parameter, unprocessed characters [zz]\n");
}

}  // namespace
