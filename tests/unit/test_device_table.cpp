/*
 * The device table: device-supplied names made safe for a terminal, and the
 * rows Print_Devices makes from records of each link type.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <list>
#include <string>

#include "CaptureDisplay.h"
#include "FlintorApplication.h"
#include "Module.h"

namespace {

TEST(DeviceTable, NamesAreMadeSafeForTheTerminal)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Bench hub", "Bench hub"},
        {"", ""},
        {"tab\there", "tab?here"},
        {"\x1b[2J\x1b]0;title\x07", "?[2J?]0;title?"},
        {"del\x7f", "del?"},
        {std::string("cut\0hidden", 10), "cut"},
        {"B\xc3\xbcro \xe2\x82\xac \xf0\x9f\x94\x8c", "B\xc3\xbcro \xe2\x82\xac \xf0\x9f\x94\x8c"},
        {"\xc2\x9b" "31m", "?31m"},             // C1 CSI, UTF-8 encoded
        {"\x9b" "31m", "?31m"},                 // C1 CSI, raw byte
        {"a\xe2\x80\xae" "b", "a?b"},           // right-to-left override
        {"a\xe2\x81\xa6" "b", "a?b"},           // left-to-right isolate
        {"\xc0\xaf", "??"},                     // overlong "/"
        {"\xed\xa0\x80", "???"},                // surrogate
        {"\xf4\x90\x80\x80", "????"},           // above U+10FFFF
        {"end\xe2\x82", "end??"},               // cut sequence
        {"\xff\xfe", "??"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Discover_SafeText(c.in), c.out);
    }
}

DeviceRecord record(linkType type, uint32_t serial, uint8_t module, uint8_t router, uint8_t model)
{
    DeviceRecord r;
    r.spec.type = type;
    r.spec.serialNumber = serial;
    r.spec.moduleAddress = module;
    r.spec.routerAddress = router;
    r.spec.model = model;
    return r;
}

TEST(DeviceTable, RowsFollowEachRecordsLinkType)
{
    std::list<DeviceRecord> records;
    DeviceRecord usb = record(linkTypeUSB, 0x40F5849A, 6, 6, 17);
    usb.major = 2, usb.minor = 11, usb.patch = 5, usb.build = 99;
    usb.deviceName = "Desk\x1b[0m";
    // The table ignores modelName and names the model from the model number, so 17 shows as
    // "Gavrin" in the expected row.
    usb.modelName = "ignored: the table names the model word";
    records.push_back(usb);
    DeviceRecord failed = record(linkTypeUSB, 0x1, 6, 6, 17);
    failed.error = aErrBusy;
    records.push_back(failed);
    DeviceRecord tcp = record(linkTypeTCPIP, 0xABCDEF01, 0xFE, 2, 13);
    tcp.major = 12, tcp.minor = 0, tcp.patch = 123456, tcp.build = 1;
    // inet_addr gives the address in network byte order, and the row prints it back in dotted form
    // in brackets.
    tcp.spec.transport = inet_addr("192.168.100.200");
    records.push_back(tcp);
    DeviceRecord tcpFailed = record(linkTypeTCPIP, 0xABCDEF02, 0xFE, 2, 13);
    tcpFailed.error = aErrTimeout;  // shown as an error row on every link
    tcpFailed.spec.transport = inet_addr("192.168.100.201");
    records.push_back(tcpFailed);

    CaptureDisplay usbTitle;
    // Every record gets a row whatever the requested link type. An error row shows only the serial
    // and the error code, and TCP/IP records still add their bracketed address.
    FlintorApplication::Print_Devices(&usbTitle, records, linkTypeUSB);
    EXPECT_TRUE(usbTitle.errors.empty());
    ASSERT_EQ(usbTitle.messages.size(), 6u);
    EXPECT_EQ(usbTitle.messages[0], "Discovered Devices: (USB)");
    EXPECT_EQ(usbTitle.messages[1],
              "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    EXPECT_EQ(usbTitle.messages[2],
              "    40F5849A  06       06      Gavrin         2.11.5 (        99)         Desk?[0m");
    EXPECT_EQ(usbTitle.messages[3],
              "    00000001  [Error (5): Is someone else connected to this device?]");
    // The wide patch number 123456 pushes the build column right. The build is right-aligned in
    // ten characters, as "(         1)" shows.
    EXPECT_EQ(usbTitle.messages[4], "    ABCDEF01  FE       02      Calmet        12.0.123456 (         1)"
                                    "        [192.168.100.200]  ");
    EXPECT_EQ(usbTitle.messages[5],
              "    ABCDEF02  [Error (18): Is someone else connected to this device?]");

    // TCPIP, 0 and 7 all get the header with the IP address column, but only TCPIP is named in the
    // title. The rows are the same as for USB.
    for (linkType t : {(linkType)linkTypeTCPIP, 0u, 7u}) {
        CaptureDisplay d;
        FlintorApplication::Print_Devices(&d, records, t);
        ASSERT_EQ(d.messages.size(), 6u);
        EXPECT_EQ(d.messages[0], t == linkTypeTCPIP ? "Discovered Devices: (TCPIP)"
                                                    : "Discovered Devices: (Unknown)");
        EXPECT_EQ(d.messages[1], "    Device    Module   Router  Model          Firmware Version "
                                 "(Build)   [IP address]       Device Name");
        EXPECT_EQ(d.messages[2], usbTitle.messages[2]);
    }

    CaptureDisplay empty;
    // An empty list gives the title and a no-devices line, with no column header.
    FlintorApplication::Print_Devices(&empty, {}, linkTypeTCPIP);
    EXPECT_EQ(empty.messages,
              (std::vector<std::string>{"Discovered Devices: (TCPIP)", "    No devices found."}));
}

TEST(DeviceTable, EnumerationCallbacks)
{
    std::list<DeviceRecord> list;
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = linkTypeUSB;
    spec.serialNumber = 42;
    bool success = false;
    // Adds a record for the found spec with default fields, sets success and returns true.
    EXPECT_TRUE(FlintorApplication::Discover_AddDevice(&spec, &success, &list));
    EXPECT_TRUE(success);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().spec.serialNumber, 42u);
    EXPECT_EQ(list.front().build, 0u);
    EXPECT_EQ(list.front().error, aErrNone);
    EXPECT_TRUE(list.front().deviceName.empty());

    DiscoverSearch search;
    search.serialNumber = 43;
    success = false;
    // A different serial number leaves foundType at 0 and returns true. A match stores the spec's
    // type and returns false. success is set in both cases.
    EXPECT_TRUE(FlintorApplication::Discover_LogFound(&spec, &success, &search));
    EXPECT_TRUE(success);
    EXPECT_EQ(search.foundType, 0u);
    spec.serialNumber = 43;
    spec.type = linkTypeTCPIP;
    success = false;
    EXPECT_FALSE(FlintorApplication::Discover_LogFound(&spec, &success, &search));
    EXPECT_TRUE(success);
    EXPECT_EQ(search.foundType, (linkType)linkTypeTCPIP);
}

TEST(DeviceTable, ReadersWithoutAConnection)
{
    // With no module, or a module that is not connected, the build reads as 0.
    EXPECT_EQ(FlintorApplication::Read_ModuleBuild(nullptr), 0u);
    Quenlor::Tessal::Module m(2, 0);
    EXPECT_EQ(FlintorApplication::Read_ModuleBuild(&m), 0u);
    DeviceRecord r;
    EXPECT_EQ(FlintorApplication::Read_ModuleInfo(&m, &r), aErrConnection);
    r.major = 2, r.minor = 10, r.patch = 3;
    // Firmware older than 2.10.4 is not asked for a name and gives aErrNone, while 2.10.4 and
    // later try and fail with aErrConnection. Patch 256 counts as newer, and minor 9 is older
    // whatever the patch.
    EXPECT_EQ(FlintorApplication::Read_ModuleName(&m, &r), aErrNone);  // too old: not asked
    r.patch = 4;
    EXPECT_EQ(FlintorApplication::Read_ModuleName(&m, &r), aErrConnection);
    r.patch = 256;  // 2.10.256 is newer than 2.10.4
    EXPECT_EQ(FlintorApplication::Read_ModuleName(&m, &r), aErrConnection);
    r.minor = 9, r.patch = 300;
    EXPECT_EQ(FlintorApplication::Read_ModuleName(&m, &r), aErrNone);
    CaptureDisplay d;
    // Without a connection, Set_NetworkConfig still succeeds and leaves a config that getConfig
    // reads back as disabled, no fallback, local only, port 0, on the loopback address.
    EXPECT_EQ(FlintorApplication::Set_NetworkConfig(&m, &d), aErrNone);
    Quenlor::Tessal::NimboConfig c;
    ASSERT_EQ(m.getConfig(&c), aErrNone);
    EXPECT_EQ(c.enabled, 0);
    EXPECT_EQ(c.fallback, 0);
    EXPECT_EQ(c.localOnly, 1);
    EXPECT_EQ(c.assignedPort, 0u);
    EXPECT_EQ(c.networkInterface, inet_addr("127.0.0.1"));
    EXPECT_TRUE(d.errors.empty());
}

}  // namespace
