#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApplicationParameters.h"
#include "CaptureDisplay.h"
#include "OptionParser.h"

namespace {

struct Parsed {
    int rc;
    ApplicationParameters params;
    CaptureDisplay display;
};

void parse(const std::vector<std::string>& args, Parsed* out)
{
    std::vector<std::string> all = {"/usr/local/bin/flintor"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    out->rc = Parse_Arguments(&out->display, (int)all.size(), argv.data(), &out->params);
}

std::string joinErrors(const CaptureDisplay& d)
{
    std::string s;
    for (auto& e : d.errors)
        s += e + "|";
    return s;
}

TEST(Options, DefaultsBeforeAnyArgument)
{
    Parsed p;
    parse({}, &p);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.params.flags, 0u);
    EXPECT_EQ(p.params.transport, 1u);
    EXPECT_EQ(p.params.transportGiven, 0);
    EXPECT_EQ(p.params.baudRate, 115200u);
    EXPECT_EQ(p.params.useUEIData, 1);
    EXPECT_EQ(p.params.extendedUsage, 1);
    EXPECT_EQ(p.params.logFileName, "Flintor.log");
    EXPECT_EQ(p.params.serverUrl, "http://update.quenlor.com/cgi/u");
    EXPECT_EQ(p.params.programName, "flintor");
    EXPECT_TRUE(p.params.build.empty());
    EXPECT_TRUE(p.display.errors.empty());
}

struct Case {
    std::vector<std::string> args;
    int rc;
    std::string errors;  // every error line, each followed by "|"
    void (*check)(const ApplicationParameters&);
};

TEST(Options, Table)
{
    const Case cases[] = {
        {{"-d", "0x40f5849a"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.serialNumber, 0x40F5849Au); }},
        {{"-d", "0X40F5849A"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.serialNumber, 0x40F5849Au); }},
        {{"-d", "40F5849A"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.serialNumber, 0x40F5849Au); }},
        {{"-d=40F5849A"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.serialNumber, 0x40F5849Au); }},
        {{"-d", "12G4"}, 1, "Invalid serial number obtained from argument [12G4]|", [](const ApplicationParameters& p) { EXPECT_EQ(p.serialNumber, 0u); }},
        {{"-d", "0"}, 1, "Invalid serial number obtained from argument [0]|", nullptr},
        {{"-d", "0x"}, 1, "Invalid serial number obtained from argument []|", nullptr},
        {{"-d", "1FFFFFFFF"}, 1, "Invalid serial number obtained from argument [1FFFFFFFF]|", nullptr},
        {{"-d"}, 1, "Missing argument for option: [-d]|", [](const ApplicationParameters& p) { EXPECT_EQ(p.serialNumber, 0u); }},
        {{"-d", "-D"}, 1, "Missing argument for option: [-d]|", [](const ApplicationParameters& p) { EXPECT_EQ(p.flags, 0x1u); }},
        {{"-r", "0xD272031D"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.routerSerialNumber, 0xD272031Du); }},
        {{"-r", "xyz"}, 1, "Invalid router serial number obtained from argument [xyz]|", nullptr},
        {{"-b", "007"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.build, "7"); }},
        {{"-b", "99528558"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.build, "99528558"); }},
        {{"-b", "12x"}, 1, "Invalid build number obtained from argument [12x]|", [](const ApplicationParameters& p) { EXPECT_TRUE(p.build.empty()); }},
        {{"-b", "0"}, 1, "Invalid build number obtained from argument [0]|", nullptr},
        {{"-b", "4294967296"}, 1, "Invalid build number obtained from argument [4294967296]|", nullptr},
        {{"-b", "4294967295"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.build, "4294967295"); }},
        {{"-o", "9600baud"}, 1, "Invalid baud rate obtained from argument [9600baud]|", [](const ApplicationParameters& p) { EXPECT_EQ(p.baudRate, 115200u); }},
        {{"-o", "9600"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.baudRate, 9600u); }},
        {{"-t", "TCPIP"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.transport, 2u); EXPECT_EQ(p.transportGiven, 1); }},
        {{"-t", "TCP"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.transport, 2u); }},
        {{"-t", "USB"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.transport, 1u); EXPECT_EQ(p.transportGiven, 1); }},
        {{"-t", "RECOVER"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.transport, 255u); }},
        {{"-t", "usb"}, 1, "Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER|",
         [](const ApplicationParameters& p) { EXPECT_EQ(p.transport, 0u); EXPECT_EQ(p.transportGiven, 1); }},
        {{"-m", "yes"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.useUEIData, 0); }},
        {{"-m", "true1"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.useUEIData, 1); }},
        {{"-m", "10"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.useUEIData, 1); }},
        {{"-X", "12zz"}, 0, "Invalid format for \"-X\" parameter, unprocessed characters [zz]|",
         [](const ApplicationParameters& p) { EXPECT_EQ(p.debugMask, 0u); EXPECT_EQ(p.extendedUsage, 1); }},
        {{"-Y", "-h"}, 0, "Unhandled command: [-Y]|", [](const ApplicationParameters& p) { EXPECT_EQ(p.helpRequested, 1); EXPECT_EQ(p.flags, 0x80000000u); }},
        {{"-h", "-Y", "-d", "zz"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.helpRequested, 1); EXPECT_EQ(p.serialNumber, 0u); }},
        {{"-H"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.helpRequested, 1); }},
        {{"--he"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.helpRequested, 1); }},
        // The switch that skips the safety checks counts only in full.
        {{"-O"}, 1, "Option [-O] must be written in full: -OVERRIDE|", [](const ApplicationParameters& p) { EXPECT_EQ(p.override_, 0); EXPECT_EQ(p.flags, 0u); }},
        {{"-OVER"}, 1, "Option [-OVER] must be written in full: -OVERRIDE|", [](const ApplicationParameters& p) { EXPECT_EQ(p.override_, 0); }},
        {{"-U", "-O", "9600", "-d", "1"}, 1, "Option [-O] must be written in full: -OVERRIDE|",
         [](const ApplicationParameters& p) { EXPECT_EQ(p.override_, 0); EXPECT_EQ(p.baudRate, 115200u); }},
        {{"-OVERR=1"}, 1, "Option does not take an argument: [-OVERR=1]|", [](const ApplicationParameters& p) { EXPECT_EQ(p.override_, 0); }},
        // An empty value is an error, never "not given".
        {{"-f", ""}, 1, "Empty value for option: [-f]|", [](const ApplicationParameters& p) { EXPECT_TRUE(p.firmwareFile.empty()); }},
        {{"-f="}, 1, "Empty value for option: [-f]|", nullptr},
        {{"-i", ""}, 1, "Empty value for option: [-i]|", nullptr},
        {{"-U", "-d", "1", "-f", ""}, 1, "Empty value for option: [-f]|", [](const ApplicationParameters& p) { EXPECT_EQ(p.flags, 0x2u); }},
        {{"-u="}, 1, "Empty value for option: [-u]|", [](const ApplicationParameters& p) { EXPECT_EQ(p.serverUrl, "http://update.quenlor.com/cgi/u"); }},
        {{"-d", ""}, 1, "Empty value for option: [-d]|", nullptr},
        {{"-b="}, 1, "Empty value for option: [-b]|", nullptr},
        {{"-X", ""}, 1, "Empty value for option: [-X]|", nullptr},
        {{"-s", "", "-k", "", "-l", ""}, 1, "Empty value for option: [-s]|Empty value for option: [-k]|Empty value for option: [-l]|", nullptr},
        // A mistyped switch is echoed without the password of a URL in it;
        // a value that is no URL is echoed as typed, "@" and all.
        {{"-url=http://user:secret@host/cgi/u"}, 1, "Unknown option: [-url=http://user:***@host/cgi/u]|", nullptr},
        {{"-uhttp://user:pa/ss@host/cgi/u"}, 1, "Unknown option: [-uhttp://***@host/cgi/u]|", nullptr},
        {{"--u=https://tok@h/x"}, 1, "Unknown option: [--u=https://***@h/x]|", nullptr},
        {{"-uuser:secret@h/x"}, 1, "Unknown option: [-uuser:***@h/x]|", nullptr},
        {{"-uhttp://a:secret@h=x"}, 1, "Unknown option: [-uhttp://***@h=x]|", nullptr},
        // The echoed part of a value keeps its URL's password hidden when
        // the scheme stands in the part that was read.
        {{"-X", "0x1F584://user:secret@h"}, 0, "Invalid format for \"-X\" parameter, unprocessed characters [://user:***@h]|", nullptr},
        {{"-d", "0xhttp://tok@h"}, 1, "Invalid serial number obtained from argument [http://***@h]|", nullptr},
        {{"-B=u:pw@host"}, 1, "Option does not take an argument: [-B=u:pw@host]|", nullptr},
        {{"-B=http://u:pw@host"}, 1, "Option does not take an argument: [-B=http://u:***@host]|", nullptr},
        {{"-t", "http://a:b@h/"}, 1, "Invalid transport type:[http://a:***@h/]\nMust be one of the following: USB, TCPIP, RECOVER|", nullptr},
        {{"-t", "/dev/tty@1"}, 1, "Invalid transport type:[/dev/tty@1]\nMust be one of the following: USB, TCPIP, RECOVER|", nullptr},
        {{"-d", "u:pw@h"}, 1, "Invalid serial number obtained from argument [u:pw@h]|", nullptr},
        {{"-Ou:secret=x@h"}, 1, "Unknown option: [-Ou:secret=x@h]|", nullptr},
        {{"-d", "u:se=cret@h"}, 1, "Invalid serial number obtained from argument [u:se=cret@h]|", nullptr},
        {{"-d", "see ftp://tok@h and https://a:b@c"}, 1, "Invalid serial number obtained from argument [see ftp://***@h and https://a:***@c]|", nullptr},
        {{"-OVERRIDE"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.override_, 1); }},
        {{"-OVERRIDES"}, 1, "Unknown option: [-OVERRIDES]|", [](const ApplicationParameters& p) { EXPECT_EQ(p.override_, 0); }},
        {{"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J", "-Z", "x"}, 0, "",
         [](const ApplicationParameters& p) { EXPECT_EQ(p.flags, 0x3FFu); }},
        {{"/D"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.flags, 0u); }},
        {{"-s", "/dev/ttyS0"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.serialPort, "/dev/ttyS0"); }},
        {{"-s=/dev/ttyS0"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.serialPort, "/dev/ttyS0"); }},
        {{"-i", "/tmp/store", "-f", "/tmp/fw.bird"}, 0, "",
         [](const ApplicationParameters& p) { EXPECT_EQ(p.storeDirectory, "/tmp/store"); EXPECT_EQ(p.firmwareFile, "/tmp/fw.bird"); }},
        {{"-u", "http://127.0.0.1:8080/cgi/u", "-l", "note", "-k", "x.log", "-e", "-n"}, 0, "",
         [](const ApplicationParameters& p) {
             EXPECT_EQ(p.serverUrl, "http://127.0.0.1:8080/cgi/u");
             EXPECT_EQ(p.historyMessage, "note");
             EXPECT_EQ(p.logFileName, "x.log");
             EXPECT_EQ(p.echo, 1);
             EXPECT_EQ(p.noArgument, 1);
         }},
        {{"-i", "/a", "-i", "/b"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.storeDirectory, "/b"); }},
        {{"-D=1"}, 1, "Option does not take an argument: [-D=1]|", [](const ApplicationParameters& p) { EXPECT_EQ(p.flags, 0u); }},
        {{"-DU"}, 1, "Unknown option: [-DU]|", [](const ApplicationParameters& p) { EXPECT_EQ(p.flags, 0u); }},
        {{"-d40F5849A"}, 1, "Unknown option: [-d40F5849A]|", [](const ApplicationParameters& p) { EXPECT_EQ(p.serialNumber, 0u); }},
        {{"-"}, 1, "Unknown option: [-]|", nullptr},
        {{"update", "-D", "now"}, 0, "", [](const ApplicationParameters& p) { EXPECT_EQ(p.flags, 0x1u); }},
        {{"-d", "12G4", "-t", "x", "-U"}, 1,
         "Invalid serial number obtained from argument [12G4]|Invalid transport type:[x]\nMust be one of the following: USB, TCPIP, RECOVER|",
         [](const ApplicationParameters& p) { EXPECT_EQ(p.flags, 0x2u); }},
    };
    for (const Case& c : cases) {
        std::string label;
        for (auto& a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        Parsed p;
        parse(c.args, &p);
        EXPECT_EQ(p.rc, c.rc);
        EXPECT_EQ(joinErrors(p.display), c.errors);
        EXPECT_TRUE(p.display.messages.empty());
        if (c.check)
            c.check(p.params);
    }
}

TEST(Options, NumberConversions)
{
    char* rest = nullptr;
    const char* text = "40F5849A";
    EXPECT_EQ(Parse_HexNumber(text, &rest), 0x40F5849Au);
    EXPECT_EQ(rest, text + 8);
    EXPECT_EQ(Parse_HexNumber("", &rest), 0u);
    char* untouched = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(Parse_HexNumber("12G4", &untouched), 0u);
    EXPECT_EQ(untouched, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(Parse_HexNumber("123456789", &rest), 0xFFFFFFFFu);
    EXPECT_EQ(Parse_DecNumber("007", &rest), 7u);
    EXPECT_EQ(Parse_DecNumber("99999999999", &rest), 0xFFFFFFFFu);
    EXPECT_EQ(Parse_DecNumber("12x", &rest), 0u);
}

TEST(Options, ParserReportsRowTextForAbbreviations)
{
    const OptionRow table[] = {
        {kOptionCommand, "-OVERRIDE", kArgumentNone},
        {kOptionCommand, "-OVERLAY", kArgumentNone},
        {kOptionValue, "-d", kArgumentRequired},
        {kOptionHelp, "--help", kArgumentNone},
        {-1, nullptr, kArgumentNone},
    };
    std::vector<std::string> args = {"prog", "-OVERR", "-OVER", "--h", "-d", "x", "-d=", "word"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    OptionParser parser;
    parser.Init((int)argv.size(), argv.data(), table, 0);

    ASSERT_TRUE(parser.Next());
    EXPECT_EQ(parser.error(), kOptionErrorNone);
    EXPECT_EQ(parser.option(), "-OVERRIDE");
    ASSERT_TRUE(parser.Next());
    EXPECT_EQ(parser.error(), kOptionErrorAmbiguous);
    ASSERT_TRUE(parser.Next());
    EXPECT_EQ(parser.option(), "--help");
    EXPECT_EQ(parser.id(), kOptionHelp);
    ASSERT_TRUE(parser.Next());
    EXPECT_EQ(parser.option(), "-d");
    EXPECT_EQ(parser.argument(), "x");
    ASSERT_TRUE(parser.Next());
    EXPECT_EQ(parser.error(), kOptionErrorNone);
    EXPECT_TRUE(parser.hasArgument());
    EXPECT_EQ(parser.argument(), "");
    EXPECT_FALSE(parser.Next());
}

}  // namespace
