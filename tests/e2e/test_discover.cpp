/*
 * The discover command (-D) end to end over the simulated USB backend: the
 * real flintor binary against simulated devices and routers, comparing
 * standard output, standard error and the exit code exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "DiscoverTestUtil.h"
#include "LinkTestUtil.h"
#include "TestSupport.h"

using discovertest::SimHub;
using devsim::Packet;
using testsupport::ProcessResult;
using testsupport::RunFlintor;
using testsupport::TempDir;

namespace {

const std::string kBanner = "Flintor (Version: 2.11.5 Oct 13 2025)\n";
const std::string kSearching = "Searching for Tessal devices\n";
const std::string kUsbHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name\n";
const std::string kIpHeader = "    Device    Module   Router  Model          Firmware Version (Build)   "
                              "[IP address]       Device Name\n";

std::string searchingRouter(const char* serial)
{
    return std::string("Searching for Tessal Network devices connected to ") + serial + "\n";
}

class Discover : public ::testing::Test {
protected:
    ProcessResult run(const std::vector<std::string>& args)
    {
        ProcessResult r = RunFlintor(args, home.path(), {{"TESSAL_SIM_USB_DIR", usb.path()}}, 120000);
        EXPECT_FALSE(r.timedOut);
        return r;
    }
    SimHub& add(uint32_t serial, uint8_t address, uint8_t model)
    {
        hubs.push_back(std::make_unique<SimHub>(serial, address, model));
        std::string error;
        EXPECT_TRUE(hubs.back()->dev->attachUsb(usb.path(), &error)) << error;
        return *hubs.back();
    }
    /* A device that is listed but refuses every connection: its socket
     * accepts nothing. */
    void addRefusing(uint32_t serial, uint8_t model)
    {
        char name[32];
        snprintf(name, sizeof name, "%08X.simusb", serial);
        std::ostringstream text;
        text << "vendor=6A3F\nproduct=00" << std::hex << std::uppercase << (model < 16 ? "0" : "")
             << (int)model << "\nserial=" << std::hex << serial << "\nsocket=" << usb.path()
             << "/refused.sock\n";
        testsupport::WriteFile(usb.join(name), text.str());
    }

    TempDir home;
    TempDir usb;
    std::vector<std::unique_ptr<SimHub>> hubs;
};

TEST_F(Discover, NoDeviceGivesTheEmptyTable)
{
    for (auto args : std::vector<std::vector<std::string>>{{"-D"}, {"-D", "-t", "USB"}}) {
        ProcessResult r = run(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kBanner + kSearching + "Discovered Devices: (USB)\n    No devices found.\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Discover, UsbTableColumnByColumn)
{
    SimHub& a = add(0x1A000001, 6, 17);
    a.firmware(2, 11, 5, 1234);
    a.name("Bench hub");
    SimHub& b = add(0x1A000002, 8, 4);
    b.oldFirmware(3, 987654321);  // 2.10.3: no name
    addRefusing(0x1A000003, 18);
    SimHub& d = add(0x1A000004, 10, 27);
    d.firmware(2, 10, 4, 4294967295u);  // the first firmware with a name
    d.name("Lab\x1b[2J\x07hub\x9b" "1m \xc2\x9b\xe2\x80\xae" "x");
    SimHub& e = add(0x0000000F, 0x24, 99);  // unknown model, 2 digits of serial
    e.firmware(3, 0, 12, 0);
    e.name(std::string("zero\0after", 10));

    ProcessResult r = run({"-D"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              kBanner + kSearching + "Discovered Devices: (USB)\n" + kUsbHeader +
                  "    0000000F  24       24      Unknown        3.0.12 (         0)         zero\n"
                  "    1A000001  06       06      Gavrin         2.11.5 (      1234)         Bench hub\n"
                  "    1A000002  08       08      Vantor         2.10.3 ( 987654321)         \n"
                  "    1A000003  [Error (25): Is someone else connected to this device?]\n"
                  "    1A000004  0A       0A      Pelmar         2.10.4 (4294967295)         "
                  "Lab?[2J?hub?1m ??x\n");

    // Old firmware is never asked for its name; newer firmware is.
    EXPECT_EQ(b.nameRequests(), 0u);
    EXPECT_EQ(a.nameRequests(), 1u);
    EXPECT_EQ(d.nameRequests(), 1u);
    // Each device was connected once and let go again.
    for (auto& h : hubs) {
        EXPECT_EQ(h->dev->connectionsAccepted(), 1);
        EXPECT_TRUE(linktest::eventually([&] { return h->dev->openConnections() == 0; }, 5000));
    }
}

/* A device that another program holds over USB (here: this test's own USB
 * link to it) gets the error row with the code that says so; it never sees
 * the command's session. */
TEST_F(Discover, DeviceHeldByAnotherProgramGivesTheErrorRowWithItsCode)
{
    SimHub& a = add(0x1A000021, 6, 17);
    a.firmware(2, 11, 5, 21);
    a.name("free");
    SimHub& b = add(0x1A000022, 8, 17);
    b.firmware(2, 11, 5, 22);
    setenv("TESSAL_SIM_USB_DIR", usb.path().c_str(), 1);
    linktest::LinkGuard held(aLink_CreateUSB(0x1A000022));
    ASSERT_NE(held.id(), 0u);

    ProcessResult r = run({"-D"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + kSearching + "Discovered Devices: (USB)\n" + kUsbHeader +
                         "    1A000021  06       06      Gavrin         2.11.5 (        21)         free\n"
                         "    1A000022  [Error (5): Is someone else connected to this device?]\n");
    EXPECT_EQ(b.dev->connectionsAccepted(), 1);
    EXPECT_EQ(b.dev->peakUsbSessions(), 1);
    EXPECT_TRUE(linktest::echo(held, 8, {1}, 3000));
}

/* A router that another program holds: the walk ends before it begins,
 * with the message that says so. */
TEST_F(Discover, RouterHeldByAnotherProgramIsSaidSo)
{
    SimHub& router = add(0x2B000040, 4, 20);
    router.behind(0x0A, 0x2B00004A, 21);
    setenv("TESSAL_SIM_USB_DIR", usb.path().c_str(), 1);
    linktest::LinkGuard held(aLink_CreateUSB(0x2B000040));
    ASSERT_NE(held.id(), 0u);

    ProcessResult r = run({"-D", "-r", "2B000040"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kBanner + searchingRouter("2B000040") +
                         "Discovered Devices: (Unknown)\n    No devices found.\n");
    EXPECT_EQ(r.err,
              "Device [2B000040] is in use by another program, which holds its USB connection: "
              "close that program and try again\n"
              "Error 5 on connectFromSpec\n");
    EXPECT_TRUE(router.router().probes().empty());
    EXPECT_EQ(router.dev->connectionsAccepted(), 1);
}

/* A device whose name request fails gets the error row with that code. */
TEST_F(Discover, FailedReadGivesTheErrorRow)
{
    SimHub& a = add(0x1A000011, 6, 17);
    a.firmware(2, 11, 0, 7);
    a.store->setError(6, 3, discovertest::kOptionName, 12);
    SimHub& b = add(0x1A000012, 6, 17);
    b.firmware(2, 11, 0, 8);
    b.store->setError(6, 3, discovertest::kOptionVersion, 29);

    ProcessResult r = run({"-D", "-t", "USB"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + kSearching + "Discovered Devices: (USB)\n" + kUsbHeader +
                         "    1A000011  [Error (12): Is someone else connected to this device?]\n"
                         "    1A000012  [Error (29): Is someone else connected to this device?]\n");
    EXPECT_EQ(b.nameRequests(), 0u);  // reading stops at the first failure
}

std::string walkDebug(const std::vector<uint8_t>& probed, const std::vector<uint8_t>& acked,
                      const std::vector<std::pair<uint8_t, uint32_t>>& serials)
{
    std::string out;
    char line[96];
    for (uint8_t a : probed) {
        snprintf(line, sizeof line, "Searching Address 0x%02x\n", a);
        out += line;
        if (std::find(acked.begin(), acked.end(), a) == acked.end())
            continue;
        snprintf(line, sizeof line, "Attempt Connect on address: 0x%02x\n", a);
        out += line;
        for (auto& s : serials)
            if (s.first == a) {
                snprintf(line, sizeof line, "Got Serial [0x%08X]\n", s.second);
                out += line;
            }
    }
    return out;
}

/* The walk behind a router found over USB: every even address but the
 * router's own is probed in order, routing is on for the walk only, and the
 * devices that acknowledge and answer are listed. */
TEST_F(Discover, RouterWalkOverUsb)
{
    SimHub& router = add(0x2B000010, 4, 20);
    router.firmware(2, 11, 5, 500);
    router.behind(2, 0x2B000002, 18);
    router.firmware(2, 10, 3, 302, 2);
    router.behind(0x10, 0x2B000016, 19);
    router.firmware(2, 12, 0, 1600, 0x10);
    router.behind(0xFC, 0x2B0000FC, 99);  // the last address probed
    router.firmware(2, 11, 1, 2520, 0xFC);
    // A module that acknowledges on the bus but answers from another module
    // address: it is not listed (and not mistaken for the module at 0x10).
    router.router().addPresent(0x0C);
    router.dev->addModuleAddress(0x0C);
    router.store->overrideReply(
        0x0C, {3}, {Packet(0x10, {3, 9, 0, 0x2B, 0x00, 0x00, 0x16}), Packet(0x10, {3, 8, 0, 19})});
    // One that acknowledges but does not answer at all.
    router.router().addPresent(0x20);

    ProcessResult r = run({"-D", "-r", "2B000010", "-t", "USB", "-X", "0x101"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kBanner + searchingRouter("2B000010") + "Discovered Devices: (USB)\n" +
                         kUsbHeader +
                         "    2B000002  02       04      Holmet         2.10.3 (       302)         \n"
                         "    2B000016  10       04      Istrel         2.12.0 (      1600)         \n"
                         "    2B0000FC  FC       04      Unknown        2.11.1 (      2520)         \n");
    EXPECT_EQ(r.err, "Found Link Module\n" +
                         walkDebug(discovertest::walkOrder(4), {2, 0x0C, 0x10, 0x20, 0xFC},
                                   {{2, 0x2B000002}, {0x10, 0x2B000016}, {0xFC, 0x2B0000FC}}));

    EXPECT_EQ(router.router().probes(), discovertest::walkOrder(4));
    for (auto& q : router.router().requests()) {
        EXPECT_EQ(q.speed, 3);
        EXPECT_EQ(q.data, (std::vector<uint8_t>{0, 0}));
    }
    discovertest::expectRoutedWalk(router);
    // Modules behind a router are not asked for their names.
    EXPECT_EQ(router.nameRequests(2) + router.nameRequests(0x10), 0u);
}

/* Without -t the router is looked for over USB (and found there); the
 * title says "Unknown" and the header has the IP column, while rows of USB
 * records have none. */
TEST_F(Discover, RouterWithoutTransport)
{
    SimHub& router = add(0x2B000020, 6, 20);
    router.behind(2, 0x2B000022, 21);
    router.firmware(2, 11, 2, 42, 2);

    ProcessResult r = run({"-D", "-r", "2B000020", "-X", "0x100"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kBanner + searchingRouter("2B000020") + "Discovered Devices: (Unknown)\n" +
                         kIpHeader +
                         "    2B000022  02       06      Kaspen         2.11.2 (        42)         \n");
    EXPECT_EQ(r.err, "NETWORK: Found device [2B000020] via link type [1]\n");
    EXPECT_EQ(router.router().probes(), discovertest::walkOrder(6));
}

/* A router that does not answer some probes costs one reply wait for each
 * of them, and the walk goes on. */
TEST_F(Discover, SilentProbesCostOneReplyWaitEach)
{
    SimHub& router = add(0x2B000030, 4, 20);
    router.behind(0x0A, 0x2B00003A, 21);
    router.firmware(2, 11, 2, 1, 0x0A);
    for (uint8_t a : {2, 6, 8})
        router.router().setSilent(a, true);

    auto start = std::chrono::steady_clock::now();
    ProcessResult r = run({"-D", "-r", "2B000030", "-t", "USB"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + searchingRouter("2B000030") + "Discovered Devices: (USB)\n" +
                         kUsbHeader +
                         "    2B00003A  0A       04      Kaspen         2.11.2 (         1)         \n");
    EXPECT_EQ(router.router().probes(), discovertest::walkOrder(4));

    // Each silent probe held the walk for about one reply wait (1000 ms).
    std::vector<devsim::Record> probes;
    for (auto& rec : router.dev->records())
        if (rec.direction == devsim::Direction::FromHost && rec.packet.data.size() == 7 &&
            rec.packet.data[0] == 8)
            probes.push_back(rec);
    ASSERT_EQ(probes.size(), discovertest::walkOrder(4).size());
    for (size_t i = 0; i + 1 < probes.size(); i++) {
        uint8_t a = probes[i].packet.data[2];
        uint64_t gap = probes[i + 1].ms - probes[i].ms;
        SCOPED_TRACE(a);
        if (a == 2 || a == 6 || a == 8) {
            EXPECT_GE(gap, 950u);
            EXPECT_LE(gap, 1500u);
        }
    }
    EXPECT_LT(took, std::chrono::seconds(30));
}

/* Failures to reach the router: the empty table, a message where one is
 * due, exit 0. */
TEST_F(Discover, RouterNotReached)
{
    SimHub& other = add(0x2B000040, 4, 20);
    // Not found over USB: no message.
    ProcessResult r = run({"-D", "-r", "2B000041", "-t", "USB"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kBanner + searchingRouter("2B000041") +
                         "Discovered Devices: (USB)\n    No devices found.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(other.got({8}).empty());

    // Routing refused.
    other.store->setError(4, 3, discovertest::kOptionRouteToMe, 21);
    r = run({"-D", "-r", "2B000040", "-t", "USB"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kBanner + searchingRouter("2B000040") +
                         "Discovered Devices: (USB)\n    No devices found.\n");
    EXPECT_EQ(r.err, "Error 21 on route to me\n");
    EXPECT_TRUE(other.got({8}).empty());

    // The router refuses the connection.
    addRefusing(0x2B000042, 20);
    r = run({"-D", "-r", "2B000042", "-t", "USB"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kBanner + searchingRouter("2B000042") +
                         "Discovered Devices: (USB)\n    No devices found.\n");
    EXPECT_EQ(r.err, "Error 25 on connectFromSpec\n");
}

}  // namespace
