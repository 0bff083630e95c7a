// Discovery without the network: the link specifier, reply parsing, address
// texts, type dispatch, and USB enumeration through a fake device list.
// Nothing here sends a datagram (TCP/IP discovery runs only in
// tests/netns/).
#include "aDiscovery.h"
#include "aDiscoveryReply.h"
#include "aLinkSpecifier.h"
#include "aPlatformUSB.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stddef.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The 128-byte record is copied into 32 words so that a failed comparison shows each field by its
// word position. This relies on the size checked in LayoutIsTheWireRecord.
std::vector<uint32_t> words(const linkSpec& spec)
{
    std::vector<uint32_t> w(32);
    memcpy(w.data(), &spec, sizeof(spec));
    return w;
}

// The callback is always handed *success as false. It sets the flag to say whether it took the
// spec, and returns false to stop. A stopAfter of 0 means it never stops.
struct Collector {
    std::vector<linkSpec> specs;
    size_t stopAfter = 0;
    bool take = true;
    static bool callback(const linkSpec* spec, bool* success, void* ref)
    {
        auto* self = static_cast<Collector*>(ref);
        EXPECT_FALSE(*success);
        self->specs.push_back(*spec);
        *success = self->take;
        // With stopAfter 3, the third call sees size 3 and returns false, so the enumeration ends
        // after three specs.
        return self->stopAfter == 0 || self->specs.size() < self->stopAfter;
    }
};

// ------------------------------------------------------------ linkSpec ---

TEST(LinkSpec, LayoutIsTheWireRecord)
{
    EXPECT_EQ(sizeof(linkSpec), 128u);
    EXPECT_EQ(offsetof(linkSpec, type), 0u);
    EXPECT_EQ(offsetof(linkSpec, serialNumber), 4u);
    EXPECT_EQ(offsetof(linkSpec, moduleAddress), 8u);
    EXPECT_EQ(offsetof(linkSpec, routerAddress), 12u);
    EXPECT_EQ(offsetof(linkSpec, routerSerialNumber), 16u);
    EXPECT_EQ(offsetof(linkSpec, model), 20u);
    EXPECT_EQ(offsetof(linkSpec, transport), 24u);
    EXPECT_EQ(offsetof(linkSpec, transport2), 28u);
    // portName begins at the same offset as transport2, so the two share storage. At 100 bytes, it
    // runs exactly to the end of the 128-byte record.
    EXPECT_EQ(offsetof(linkSpec, portName), 28u);
    EXPECT_EQ(sizeof(((linkSpec*)nullptr)->portName), 100u);
}

TEST(LinkSpec, CreateCopyDestroy)
{
    for (linkType type : {linkTypeUSB, linkTypeTCPIP, linkTypeSerial, linkTypeNimbo}) {
        linkSpec* spec = aLinkSpec_Create(type);
        ASSERT_NE(spec, nullptr);
        // A fresh spec is all zero bytes except the type in word 0.
        std::vector<uint32_t> expected(32, 0);
        expected[0] = type;
        EXPECT_EQ(words(*spec), expected);

        spec->serialNumber = 0x12345678;
        // The port text overwrites the bytes of transport2, and the copy must still match byte for
        // byte.
        strcpy(spec->portName, "/dev/ttyUSB0");
        linkSpec* copy = aLinkSpec_Copy(*spec);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, spec);
        EXPECT_EQ(memcmp(copy, spec, sizeof(linkSpec)), 0);
        EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrNone);
        // Destroy clears the caller's pointer as well as freeing the spec.
        EXPECT_EQ(copy, nullptr);
        EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
        EXPECT_EQ(spec, nullptr);
    }
    linkSpec* none = nullptr;
    // Both a pointer-to-null and a null pointer are refused with aErrParam.
    EXPECT_EQ(aLinkSpec_Destroy(&none), aErrParam);
    EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
}

// ------------------------------------------------------- reply parsing ---

TEST(DiscoveryReply, RequestBytes)
{
    uint8_t request[16];
    // Pre-filling with 0xEE proves that all 16 bytes are written: byte 0 becomes 1 and every other
    // byte becomes 0.
    memset(request, 0xEE, sizeof(request));
    aDiscovery_FormatRequest(request);
    const uint8_t expected[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(request, expected, 16), 0);
}

struct ReplyCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
    uint32_t module, port, serial, model;
};

// The reply layout is: byte 1 holds the address, bytes 2–3 the port and bytes 4–7 the serial
// number, both least significant byte first, and byte 12 holds the model; every other byte is 0.
// For example, port 8000 = 0x1F40 is stored as r[2] = 0x40 and r[3] = 0x1F.
std::vector<uint8_t> makeReply(uint8_t addr, uint16_t port, uint32_t serial, uint8_t model)
{
    std::vector<uint8_t> r(16, 0);
    r[1] = addr;
    r[2] = (uint8_t)port;
    r[3] = (uint8_t)(port >> 8);
    for (int i = 0; i < 4; ++i)
        r[4 + i] = (uint8_t)(serial >> (8 * i));
    r[12] = model;
    return r;
}

TEST(DiscoveryReply, ParseTable)
{
    std::vector<uint8_t> noise = makeReply(0x0A, 0x1F91, 0xA1B2C3D4, 0x0E);
    // Bytes the host does not read may hold anything.
    noise[0] = 0xFF;
    for (int i : {8, 9, 10, 11, 13, 14, 15})
        noise[i] = 0xA5;
    std::vector<uint8_t> longer = makeReply(2, 80, 1, 1);
    longer.push_back(0);

    // A reply is accepted only at exactly 16 bytes, with a non-zero even address and a non-zero
    // port. A serial number of 0 does not reject a reply.
    const ReplyCase cases[] = {
        {"plain", makeReply(2, 8000, 0x1234, 0x11), true, 2, 8000, 0x1234, 0x11},
        {"little-endian fields", noise, true, 0x0A, 0x1F91, 0xA1B2C3D4, 0x0E},
        {"highest even address and port", makeReply(0xFE, 0xFFFF, 0xFFFFFFFF, 0xFF), true, 0xFE,
         0xFFFF, 0xFFFFFFFF, 0xFF},
        {"serial number 0 is still a reply", makeReply(4, 1, 0, 0), true, 4, 1, 0, 0},
        {"odd address", makeReply(3, 8000, 1, 1), false, 0, 0, 0, 0},
        {"address 0xFF", makeReply(0xFF, 8000, 1, 1), false, 0, 0, 0, 0},
        {"address 0", makeReply(0, 8000, 1, 1), false, 0, 0, 0, 0},
        {"port 0", makeReply(2, 0, 1, 1), false, 0, 0, 0, 0},
        {"15 bytes", std::vector<uint8_t>(noise.begin(), noise.end() - 1), false, 0, 0, 0, 0},
        {"17 bytes", longer, false, 0, 0, 0, 0},
        {"empty", {}, false, 0, 0, 0, 0},
    };
    const uint32_t sender = inet_addr("192.168.7.9");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        linkSpec spec;
        // With 0x5A everywhere, a rejected reply must leave every byte as it was, and an accepted
        // one must zero every field it does not set.
        memset(&spec, 0x5A, sizeof(spec));
        linkSpec before = spec;
        bool ok = aDiscovery_ParseReply(c.bytes.data(), c.bytes.size(), sender, &spec);
        ASSERT_EQ(ok, c.accepted);
        if (!ok) {
            EXPECT_EQ(memcmp(&spec, &before, sizeof(spec)), 0);
            continue;
        }
        // An accepted reply fills both serial words with the serial number and both address words
        // with the module address. The sender's address goes in transport (word 6) and the port in
        // transport2 (word 7).
        std::vector<uint32_t> expected(32, 0);
        expected[0] = linkTypeTCPIP;
        expected[1] = c.serial;
        expected[2] = c.module;
        expected[3] = c.module;
        expected[4] = c.serial;
        expected[5] = c.model;
        expected[6] = sender;
        expected[7] = c.port;
        EXPECT_EQ(words(spec), expected);
    }
    linkSpec spec;
    EXPECT_FALSE(aDiscovery_ParseReply(nullptr, 16, sender, &spec));
    EXPECT_FALSE(aDiscovery_ParseReply(noise.data(), 16, sender, nullptr));
}

// ------------------------------------------------------- address texts ---

TEST(DiscoveryAddress, ConvertIPv4Interface)
{
    struct {
        const char* dotted;
    } cases[] = {{"10.9.0.1"}, {"0.0.0.0"}, {"255.255.255.255"}, {"127.0.0.1"}, {"192.168.100.200"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dotted);
        char text[22];
        memset(text, 'x', sizeof(text));
        uint32_t n = aDiscovery_ConvertIPv4Interface(inet_addr(c.dotted), text, sizeof(text));
        // The return value is the text length without the terminator.
        EXPECT_EQ(n, strlen(c.dotted));
        EXPECT_STREQ(text, c.dotted);
        // The rest of the buffer was zeroed.
        for (size_t i = n; i < sizeof(text); ++i)
            EXPECT_EQ(text[i], 0);
    }
    char small[21];
    memset(small, 'x', sizeof(small));
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(inet_addr("1.2.3.4"), small, sizeof(small)), 0u);
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(inet_addr("1.2.3.4"), nullptr, 22), 0u);
}

// ------------------------------------------------------- type dispatch ---

bool mustNotBeCalled(const linkSpec*, bool*, void*)
{
    // The callback returns true, so any further unwanted calls would also be made and reported.
    ADD_FAILURE() << "callback called";
    return true;
}

TEST(DiscoveryDispatch, OtherTypesFindNothingAtOnce)
{
    // Serial ports are not discovered; unknown types find nothing.  (Beacon
    // discovery listens on the loopback, where local link servers of other
    // tests may answer: it is tested inside private network namespaces.)
    for (linkType type : {(linkType)linkTypeSerial, 0u, 5u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        // Each unsupported type returns at once: a count of 0 from enumeration and nullptr from
        // both finds.
        EXPECT_EQ(aDiscovery_EnumerateModules(type, mustNotBeCalled, nullptr, 0), 0);
        EXPECT_EQ(aDiscovery_FindModule(type, 1, 0), nullptr);
        EXPECT_EQ(aDiscovery_FindFirstModule(type, 0), nullptr);
    }
    // A null callback makes even USB enumeration return 0.
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeUSB, nullptr, nullptr, 0), 0);
}

// ------------------------------------------------- USB, fake device list ---

#if defined(TESSAL_SIM_USB)

struct FakeUsb {
    // While an instance is alive it is the USB backend, and the backend's ctx holds its address.
    // The object must therefore stay where it was built until its destructor removes the backend.
    std::vector<aUSBRawDevice> devices;
    aErr result = aErrNone;
    aUSBBackend backend{};

    FakeUsb()
    {
        backend.list = &FakeUsb::list;
        backend.ctx = this;
        aPlatformUSB_SetBackend(&backend);
    }
    ~FakeUsb() { aPlatformUSB_SetBackend(nullptr); }

    void add(uint16_t vendor, uint16_t product, const char* serial)
    {
        aUSBRawDevice d;
        // Zeroing first leaves every field the test does not set at 0.
        memset(&d, 0, sizeof(d));
        d.vendorId = vendor;
        d.productId = product;
        snprintf(d.serialText, sizeof(d.serialText), "%s", serial);
        // The locations run "1-1", "1-2" and so on, so each added device is distinct.
        snprintf(d.location, sizeof(d.location), "1-%zu", devices.size() + 1);
        d.bus = 1;
        devices.push_back(d);
    }

    static aErr list(aUSBRawDevice* out, uint32_t maximum, uint32_t* count, void* ctx)
    {
        auto* self = static_cast<FakeUsb*>(ctx);
        uint32_t n = 0;
        for (; n < self->devices.size() && n < maximum; ++n)
            out[n] = self->devices[n];
        *count = self->result == aErrNone ? n : 0;
        return self->result;
    }
};

// An expected USB spec holds the serial number in word 1 and again in transport (word 6), and the
// model in word 5; all other words are 0.
std::vector<uint32_t> usbWords(uint32_t serial, uint32_t model)
{
    std::vector<uint32_t> w(32, 0);
    w[0] = linkTypeUSB;
    w[1] = serial;
    w[5] = model;
    w[6] = serial;
    return w;
}

TEST(UsbDiscovery, FakeListTable)
{
    FakeUsb usb;
    usb.add(0x6A3F, 0x0011, "1A2B3C4D");     // hexadecimal form
    usb.add(0x6A3F, 0x0013, "VAZIR123.A");   // decimal form
    usb.add(0x1234, 0x0011, "ABCDEF01");     // other vendor
    usb.add(0x6A3F, 0x0111, "ABCDEF02");     // product id not 0x00mm
    usb.add(0x6A3F, 0x0011, "");             // no serial text: serial number 0
    usb.add(0x6A3F, 0x0011, "not-a-number"); // neither form: serial number 0
    usb.add(0x6A3F, 0x0011, "0");            // serial number 0 itself
    usb.add(0x6A3F, 0x0004, "ff");           // lower-case hexadecimal
    usb.add(0x6A3F, 0x0013, "1a2b3c4d");     // the first device again (another interface)

    Collector got;
    // Of the nine devices, only three count. The other vendor and the product 0x0111 are skipped,
    // and the three entries whose serial number comes out as 0 are dropped. "1a2b3c4d" matches
    // "1A2B3C4D", so it updates that first row.
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeUSB, Collector::callback, &got, 0), 3);
    ASSERT_EQ(got.specs.size(), 3u);
    // A repeated serial number keeps its first row; the later entry's model
    // is the one reported.
    EXPECT_EQ(words(got.specs[0]), usbWords(0x1A2B3C4D, 0x13));
    EXPECT_EQ(words(got.specs[1]), usbWords(123, 0x13));
    EXPECT_EQ(words(got.specs[2]), usbWords(0xFF, 0x04));
}

TEST(UsbDiscovery, SerialZeroDoesNotHideLaterDevices)
{
    FakeUsb usb;
    usb.add(0x6A3F, 0x0011, "");
    usb.add(0x6A3F, 0x0011, "zz");
    usb.add(0x6A3F, 0x0011, "42");
    Collector got;
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeUSB, Collector::callback, &got, 0), 1);
    ASSERT_EQ(got.specs.size(), 1u);
    // "42" is read as hexadecimal, 0x42, and the two serial-0 entries before it are dropped
    // without using up the list.
    EXPECT_EQ(got.specs[0].serialNumber, 0x42u);
}

TEST(UsbDiscovery, AtMost128DevicesInOrder)
{
    FakeUsb usb;
    for (int i = 1; i <= 129; ++i) {
        char serial[16];
        snprintf(serial, sizeof(serial), "%X", 0x1000 + i);
        // The serial numbers run from 0x1001 to 0x1081, and the product id makes each model equal
        // to i. Only the first 128 devices fit.
        usb.add(0x6A3F, (uint16_t)(i & 0xFF), serial);
    }
    // A repeat of the first device after the table is full still updates
    // its own row rather than being dropped.
    usb.add(0x6A3F, 0x0077, "1001");
    Collector got;
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeUSB, Collector::callback, &got, 0), 128);
    ASSERT_EQ(got.specs.size(), 128u);
    for (uint32_t i = 0; i < 128; ++i)
        EXPECT_EQ(got.specs[i].serialNumber, 0x1000u + i + 1) << i;
    // Row 0 takes model 0x77 from the repeat of "1001" added last, while row 127 keeps i = 128.
    EXPECT_EQ(got.specs[0].model, 0x77u);
    EXPECT_EQ(got.specs[127].model, 128u);
}

TEST(UsbDiscovery, CallbackStopsAndCountsOnlyTakenLinkSpecs)
{
    FakeUsb usb;
    for (const char* s : {"1", "2", "3", "4", "5"})
        usb.add(0x6A3F, 0x0011, s);
    Collector stopper;
    stopper.stopAfter = 3;
    // The callback asks to stop on its third call, and the count is the three specs taken up to
    // then.
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeUSB, Collector::callback, &stopper, 0), 3);
    EXPECT_EQ(stopper.specs.size(), 3u);

    Collector refuser;
    refuser.take = false;
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeUSB, Collector::callback, &refuser, 0), 0);
    // All five specs are offered, but since none is taken the count is 0.
    EXPECT_EQ(refuser.specs.size(), 5u);
}

TEST(UsbDiscovery, FindModuleAndFirstModule)
{
    FakeUsb usb;
    usb.add(0x6A3F, 0x0011, "");
    usb.add(0x6A3F, 0x0012, "VAZIR7.A");
    usb.add(0x6A3F, 0x0013, "BEEF");
    // "BEEF" is read as hexadecimal and matches 0xBEEF. A found spec belongs to the caller, who
    // destroys it.
    linkSpec* spec = aDiscovery_FindModule(linkTypeUSB, 0xBEEF, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(words(*spec), usbWords(0xBEEF, 0x13));
    aLinkSpec_Destroy(&spec);
    EXPECT_EQ(aDiscovery_FindModule(linkTypeUSB, 0xBEEE, 0), nullptr);

    linkSpec* first = aDiscovery_FindFirstModule(linkTypeUSB, 0);
    ASSERT_NE(first, nullptr);
    // The first device has serial number 0 and is passed over, so the first module is "VAZIR7.A"
    // read as decimal 7, with model 0x12.
    EXPECT_EQ(words(*first), usbWords(7, 0x12));
    aLinkSpec_Destroy(&first);
}

TEST(UsbDiscovery, NoUsbSubsystemFindsNothing)
{
    FakeUsb usb;
    usb.add(0x6A3F, 0x0011, "1");
    // A failing backend makes both calls find nothing, and the callback is never reached.
    usb.result = aErrNotFound;
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeUSB, mustNotBeCalled, nullptr, 0), 0);
    EXPECT_EQ(aDiscovery_FindFirstModule(linkTypeUSB, 0), nullptr);
}

#endif  // TESSAL_SIM_USB

TEST(UsbDiscovery, RealEnumerationOnThisMachineFindsNoDevice)
{
    // libusb (no simulated devices are named): this machine has none of the
    // maker's devices, and the call must still return normally.
    unsetenv("TESSAL_SIM_USB_DIR");
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeUSB, mustNotBeCalled, nullptr, 0), 0);
    EXPECT_EQ(aDiscovery_FindFirstModule(linkTypeUSB, 0), nullptr);
}

}  // namespace
