/*
 * Tests the USB stream in three ways. Without any backend, it checks that the plain path fails
 * cleanly with aErrNotFound. In the simulation build, a scripted Fake backend installed through
 * aPlatformUSB_SetBackend records every list, open, read, write and close, so tests can check
 * serial matching, error mapping, packet buffering and write chunking. gFake gives the backend's
 * plain callbacks the current fixture's Fake. SimUsbEndpoint tests run the stream against a
 * simulated device published in a temporary directory, covering unplug and replug, exclusive
 * claims, and a claim held by a spawned child that is stopped or killed.
 */
#include "aPlatformUSB.h"
#include "aStream.h"
#include "aStream_USB.h"

#include <gtest/gtest.h>

#include "SimUsbEndpoint.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

/* Without any USB device (this machine has none) the real path answers
 * aErrNotFound cleanly. */
TEST(StreamUsb, NoDeviceGivesNotFound)
{
    // Cleared so that no directory left by a simulation test is searched; StreamUsbSim sets it per
    // test.
    unsetenv("TESSAL_SIM_USB_DIR");
    // A non-null sentinel, so the next check proves the out pointer is reset to nullptr on
    // failure.
    aStreamRecord* s = (aStreamRecord*)0x1;
    EXPECT_EQ(aErrNotFound, aStream_CreateUSB(0x1234ABCD, &s));
    EXPECT_EQ(nullptr, s);
    // A null out pointer is refused as aErrParam.
    EXPECT_EQ(aErrParam, aStream_CreateUSB(0x1234ABCD, nullptr));
}

#if defined(TESSAL_SIM_USB)

/* A scripted USB backend. */
struct Step {
    int rc;
    uint32_t transferred;
    std::string data; /* read: the packet's bytes */
};

// Tests fill the inputs before a stream call and inspect the recorded outputs after it.
struct Fake {
    std::vector<aUSBRawDevice> devices;
    // When not aErrNone, returned by the list call with zero devices.
    aErr listResult = aErrNone;
    int openResult = aUSB_SUCCESS;
    uint16_t inMax = 64, outMax = 64;
    // Set on every open attempt, failed ones included.
    std::string openedLocation;
    // An empty queue makes each read a timeout with no bytes.
    std::deque<Step> reads;
    std::deque<Step> writes; /* empty: take the whole chunk */
    // The size of every write call in order, failed ones included.
    std::vector<uint32_t> chunkSizes;
    // Only the bytes that write calls reported as taken.
    std::string written;
    int closes = 0;
    int readCalls = 0;
};

// Set in SetUp and cleared in TearDown; the backend callbacks reach their state only through it.
Fake* gFake = nullptr;

// *count is zeroed first, so a failing listResult reports no devices. At most maximum records are
// copied.
aErr FakeList(aUSBRawDevice* d, uint32_t maximum, uint32_t* count, void*)
{
    *count = 0;
    if (gFake->listResult != aErrNone)
        return gFake->listResult;
    for (const aUSBRawDevice& r : gFake->devices) {
        if (*count >= maximum)
            break;
        d[(*count)++] = r;
    }
    return aErrNone;
}

// The location is recorded before openResult is checked, so tests see which device was chosen even
// when opening fails. On success the handle is the Fake itself, which FakeClose checks.
int FakeOpen(const char* location, aUSBOpenDevice* dev, void*)
{
    gFake->openedLocation = location;
    if (gFake->openResult != aUSB_SUCCESS)
        return gFake->openResult;
    dev->handle = gFake;
    dev->inMaxPacket = gFake->inMax;
    dev->outMaxPacket = gFake->outMax;
    return aUSB_SUCCESS;
}

// Each call consumes one scripted packet. The byte count comes from data even when rc is an error,
// so one step can deliver bytes along with a timeout, as in the last row of ReadErrorsMapped.
// Every read must use aUSB_READ_TIMEOUT_MS.
int FakeRead(void*, uint8_t* data, uint32_t size, uint32_t timeoutMS, uint32_t* transferred, void*)
{
    EXPECT_EQ(aUSB_READ_TIMEOUT_MS, timeoutMS);
    gFake->readCalls++;
    *transferred = 0;
    if (gFake->reads.empty())
        return aUSB_ERROR_TIMEOUT;
    Step st = gFake->reads.front();
    gFake->reads.pop_front();
    EXPECT_LE(st.data.size(), size);
    memcpy(data, st.data.data(), std::min<size_t>(st.data.size(), size));
    *transferred = (uint32_t)st.data.size();
    return st.rc;
}

// Logs the requested size, then uses the next queued step or, with none queued, a success that
// takes the whole chunk. Only min(transferred, size) bytes are appended, so short and failed
// writes leave the rest for the stream to send again.
int FakeWrite(void*, const uint8_t* data, uint32_t size, uint32_t timeoutMS, uint32_t* transferred, void*)
{
    EXPECT_GT(timeoutMS, 0u);
    gFake->chunkSizes.push_back(size);
    Step st{aUSB_SUCCESS, size, ""};
    if (!gFake->writes.empty()) {
        st = gFake->writes.front();
        gFake->writes.pop_front();
    }
    uint32_t take = std::min(st.transferred, size);
    gFake->written.append((const char*)data, take);
    *transferred = take;
    return st.rc;
}

void FakeClose(void* handle, void*)
{
    EXPECT_EQ(gFake, handle);
    gFake->closes++;
}

const aUSBBackend kFakeBackend = {FakeList, FakeOpen, FakeRead, FakeWrite, FakeClose, nullptr};

// Zero-fills the record, then copies the strings with snprintf, which truncates to the field size
// and always terminates them.
aUSBRawDevice Raw(uint16_t vendor, uint16_t product, const char* serial, const char* location)
{
    aUSBRawDevice d;
    memset(&d, 0, sizeof(d));
    d.vendorId = vendor;
    d.productId = product;
    snprintf(d.serialText, sizeof(d.serialText), "%s", serial);
    snprintf(d.location, sizeof(d.location), "%s", location);
    return d;
}

class StreamUsbFake : public ::testing::Test {
protected:
    // Each test starts with one matching device at location 1-2 whose serial text is 1A2B3C4D, the
    // default serial of open().
    void SetUp() override
    {
        gFake = &fake;
        fake.devices.push_back(Raw(0x6A3F, 0x0011, "1A2B3C4D", "1-2"));
        aPlatformUSB_SetBackend(&kFakeBackend);
    }
    void TearDown() override
    {
        // The fake is uninstalled before gFake is cleared, so no callback can run with gFake null.
        aPlatformUSB_SetBackend(nullptr);
        gFake = nullptr;
    }
    aStreamRecord* open(uint32_t serial = 0x1A2B3C4D)
    {
        aStreamRecord* s = nullptr;
        EXPECT_EQ(aErrNone, aStream_CreateUSB(serial, &s));
        return s;
    }
    Fake fake;
};

TEST_F(StreamUsbFake, FindsDeviceBySerialForms)
{
    fake.devices = {
        Raw(0x1234, 0x0011, "00000777", "1-1"),     /* foreign vendor */
        Raw(0x6A3F, 0x0111, "00000777", "1-2"),     /* product id not 0x00mm */
        Raw(0x6A3F, 0x0011, "VAZIR123.A", "1-3"),   /* decimal form */
        Raw(0x6A3F, 0x0004, "1a2b3c4d", "1-4"),     /* hexadecimal form */
        Raw(0x6A3F, 0x0004, "12XY", "1-5"),         /* neither form */
        Raw(0x6A3F, 0x0013, "00000777", "2-1.4"),   /* the maker's 0x777 */
        Raw(0x6A3F, 0x0013, "00000777", "2-1.5"),   /* duplicate: first wins */
    };
    struct Row {
        uint32_t serial;
        aErr expected;
        const char* location;
    } rows[] = {
        {123, aErrNone, "1-3"},
        {0x1A2B3C4D, aErrNone, "1-4"},
        {0x777, aErrNone, "2-1.4"},
        {0x12, aErrNotFound, ""},
        {0, aErrNotFound, ""},
        {0x0BADCAFE, aErrNotFound, ""},
    };
    // openedLocation is cleared per row, so rows with an empty expected location prove that no
    // open was tried.
    for (const Row& r : rows) {
        fake.openedLocation.clear();
        aStreamRecord* s = nullptr;
        EXPECT_EQ(r.expected, aStream_CreateUSB(r.serial, &s)) << std::hex << r.serial;
        EXPECT_EQ(r.location, fake.openedLocation) << std::hex << r.serial;
        if (s != nullptr) {
            EXPECT_EQ(aErrNone, aStream_Destroy(&s));
        }
    }
    // Three rows open a device and each is destroyed, giving three closes; failed lookups never
    // open anything.
    EXPECT_EQ(3, fake.closes);
}

TEST_F(StreamUsbFake, OpenErrorsMapped)
{
    struct Row {
        int rc;
        aErr expected;
    } rows[] = {
        {aUSB_ERROR_ACCESS, aErrPermission},     {aUSB_ERROR_BUSY, aErrBusy},
        {aUSB_ERROR_NOT_SUPPORTED, aErrInitialization}, {aUSB_ERROR_NO_DEVICE, aErrNotFound},
        {aUSB_ERROR_NOT_FOUND, aErrNotFound},     {aUSB_ERROR_IO, aErrNotFound},
        {aUSB_ERROR_NO_MEM, aErrMemory},
    };
    // Each open failure code must map to its aErr and leave the out pointer null. Only the access
    // error prints a hint containing "permission" to stderr; the others stay silent.
    for (const Row& r : rows) {
        fake.openResult = r.rc;
        aStreamRecord* s = (aStreamRecord*)0x1;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(r.expected, aStream_CreateUSB(0x1A2B3C4D, &s)) << r.rc;
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(nullptr, s);
        if (r.rc == aUSB_ERROR_ACCESS) {
            EXPECT_NE(std::string::npos, err.find("permission")) << err;
        } else {
            EXPECT_EQ("", err);
        }
    }
    fake.openResult = aUSB_SUCCESS;
    // A failing list also gives aErrNotFound. No open succeeded in this test, so nothing was
    // closed.
    fake.listResult = aErrNotFound; /* no USB subsystem */
    aStreamRecord* s = nullptr;
    EXPECT_EQ(aErrNotFound, aStream_CreateUSB(0x1A2B3C4D, &s));
    EXPECT_EQ(0, fake.closes);
}

TEST_F(StreamUsbFake, ReadHandsOutOnePacketByteByByte)
{
    aStreamRecord* s = open();
    ASSERT_NE(nullptr, s);
    // The five-byte read is served by a single backend call, so a whole packet is taken at once;
    // the next byte needs a second packet.
    fake.reads = {{aUSB_SUCCESS, 0, "hello"}, {aUSB_SUCCESS, 0, "!"}};
    uint8_t buf[6];
    ASSERT_EQ(aErrNone, aStream_Read(s, buf, 5));
    EXPECT_EQ("hello", std::string((char*)buf, 5));
    EXPECT_EQ(1, fake.readCalls);
    ASSERT_EQ(aErrNone, aStream_Read(s, buf, 1));
    EXPECT_EQ('!', buf[0]);
    EXPECT_EQ(2, fake.readCalls);
    aStream_Destroy(&s);
    EXPECT_EQ(1, fake.closes);
}

TEST_F(StreamUsbFake, ReadErrorsMapped)
{
    aStreamRecord* s = open();
    ASSERT_NE(nullptr, s);
    struct Row {
        Step step;
        aErr expected;
    } rows[] = {
        {{aUSB_ERROR_TIMEOUT, 0, ""}, aErrNotReady},
        {{aUSB_SUCCESS, 0, ""}, aErrNotReady}, /* zero-length packet */
        {{aUSB_ERROR_PIPE, 0, ""}, aErrNotReady},
        {{aUSB_ERROR_INTERRUPTED, 0, ""}, aErrCancel},
        {{aUSB_ERROR_ACCESS, 0, ""}, aErrPermission},
        {{aUSB_ERROR_NO_DEVICE, 0, ""}, aErrConnection}, /* gone: the link reconnects */
        {{aUSB_ERROR_IO, 0, ""}, aErrIO},
        {{aUSB_ERROR_OVERFLOW, 0, ""}, aErrIO},
        {{aUSB_ERROR_TIMEOUT, 0, "ab"}, aErrNone}, /* a time-out that brought bytes */
    };
    // One step per row. After the aErrNone row the queue is empty, so the follow-up read can
    // return 'b' only from what the stream buffered.
    for (const Row& r : rows) {
        fake.reads = {r.step};
        uint8_t b = 0;
        EXPECT_EQ(r.expected, aStream_Read(s, &b, 1)) << r.step.rc;
        if (r.expected == aErrNone) {
            EXPECT_EQ('a', b);
            ASSERT_EQ(aErrNone, aStream_Read(s, &b, 1));
            EXPECT_EQ('b', b);
        }
    }
    aStream_Destroy(&s);
}

struct ChunkCase {
    uint16_t outMax;
    uint32_t size;
    std::vector<uint32_t> chunks;
};

TEST_F(StreamUsbFake, WriteChunks)
{
    // Chunks are outMax bytes, except that 512-byte packets give 511-byte chunks: 1024 at 512
    // becomes 511, 511 and 2, while 130 at 64 becomes 64, 64 and 2.
    const ChunkCase cases[] = {
        {512, 1024, {511, 511, 2}},
        {64, 64, {64}},
        {64, 130, {64, 64, 2}},
        {512, 511, {511}},
        {64, 1, {1}},
    };
    for (const ChunkCase& c : cases) {
        fake.outMax = c.outMax;
        fake.chunkSizes.clear();
        fake.written.clear();
        // A new stream for each case, because the packet size is handed over at open.
        aStreamRecord* s = open();
        ASSERT_NE(nullptr, s);
        std::string data;
        // A byte pattern that repeats only every 256 positions, so misplaced bytes show up in the
        // comparison.
        for (uint32_t i = 0; i < c.size; ++i)
            data.push_back((char)(i * 13 + 1));
        EXPECT_EQ(aErrNone, aStream_Write(s, (const uint8_t*)data.data(), c.size));
        EXPECT_EQ(c.chunks, fake.chunkSizes) << c.outMax << "/" << c.size;
        EXPECT_EQ(data, fake.written);
        aStream_Destroy(&s);
    }
}

TEST_F(StreamUsbFake, ShortAndFailedChunksAdvanceByBytesWritten)
{
    aStreamRecord* s = open();
    ASSERT_NE(nullptr, s);
    std::string data;
    for (int i = 0; i < 100; ++i)
        data.push_back((char)i);
    /* 10 taken of 64 (short), a time-out with 4 taken, a stall with none,
     * then whole chunks: 3 tries used, below the limit of 10. */
    fake.writes = {{aUSB_SUCCESS, 10, ""}, {aUSB_ERROR_TIMEOUT, 4, ""}, {aUSB_ERROR_PIPE, 0, ""}};
    EXPECT_EQ(aErrNone, aStream_Write(s, (const uint8_t*)data.data(), (uint32_t)data.size()));
    EXPECT_EQ(data, fake.written);
    // Trace: 64 asked and 10 taken; 64 from byte 10 and 4 taken; 64 from byte 14 and none taken;
    // 64 from byte 14 all taken, reaching 78; then the last 22.
    EXPECT_EQ((std::vector<uint32_t>{64, 64, 64, 64, 22}), fake.chunkSizes);
    aStream_Destroy(&s);
}

TEST_F(StreamUsbFake, WriteGivesUpAfterTenTriesOrAtOnceWhenGone)
{
    aStreamRecord* s = open();
    ASSERT_NE(nullptr, s);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    /* Nine failures and a success is fine... */
    for (int i = 0; i < 9; ++i)
        fake.writes.push_back({aUSB_ERROR_TIMEOUT, 0, ""});
    // Nine timeouts, then the default success: ten calls, and the limit is not reached.
    EXPECT_EQ(aErrNone, aStream_Write(s, data, sizeof(data)));
    EXPECT_EQ(10u, fake.chunkSizes.size());
    /* ...ten are not. */
    fake.chunkSizes.clear();
    // Twenty failures are queued, but the write must stop after the tenth.
    for (int i = 0; i < 20; ++i)
        fake.writes.push_back({aUSB_ERROR_TIMEOUT, 0, ""});
    EXPECT_EQ(aErrWrite, aStream_Write(s, data, sizeof(data)));
    EXPECT_EQ(10u, fake.chunkSizes.size());
    // Drops the leftover steps so they do not reach the rows below.
    fake.writes.clear();

    struct Row {
        int rc;
        aErr expected;
    } rows[] = {{aUSB_ERROR_NO_DEVICE, aErrConnection},
                {aUSB_ERROR_IO, aErrIO},
                {aUSB_ERROR_ACCESS, aErrPermission}};
    // Each of these codes ends the write after a single attempt, with no retry.
    for (const Row& r : rows) {
        fake.chunkSizes.clear();
        fake.writes = {{r.rc, 0, ""}};
        EXPECT_EQ(r.expected, aStream_Write(s, data, sizeof(data)));
        EXPECT_EQ(1u, fake.chunkSizes.size());
    }
    // A zero-length write succeeds.
    EXPECT_EQ(aErrNone, aStream_Write(s, data, 0));
    aStream_Destroy(&s);
}

/* The simulated backend: the endpoint publishes a device, the stream opens
 * it through TESSAL_SIM_USB_DIR and talks to the endpoint's connection. */
class StreamUsbSim : public ::testing::Test {
protected:
    // Points the stream's device lookup at this test's directory; TearDown removes the setting
    // again.
    void SetUp() override { setenv("TESSAL_SIM_USB_DIR", dir.path().c_str(), 1); }
    void TearDown() override { unsetenv("TESSAL_SIM_USB_DIR"); }
    testsupport::TempDir dir;
};

// Like ReadN, but uses read, so it serves the endpoint descriptors handed out by acceptHost.
std::string ReadFd(int fd, size_t n, int timeoutMs = 2000)
{
    std::string out;
    auto start = std::chrono::steady_clock::now();
    while (out.size() < n &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeoutMs)) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        char buf[512];
        ssize_t got = read(fd, buf, std::min(sizeof(buf), n - out.size()));
        if (got <= 0)
            break;
        out.append(buf, (size_t)got);
    }
    return out;
}

TEST_F(StreamUsbSim, RoundTripUnplugAndReplug)
{
    SimUsbEndpoint ep(dir.path(), 0x00C0FFEE, 17);
    std::string error;
    ASSERT_TRUE(ep.attach(&error)) << error;
    aStreamRecord* s = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateUSB(0x00C0FFEE, &s));
    // The endpoint's side of the connection the stream opened; negative on timeout.
    int fd = ep.acceptHost(2000);
    ASSERT_GE(fd, 0);

    std::string out;
    for (int i = 0; i < 300; ++i)
        out.push_back((char)(i * 3));
    ASSERT_EQ(aErrNone, aStream_Write(s, (const uint8_t*)out.data(), (uint32_t)out.size()));
    EXPECT_EQ(out, ReadFd(fd, out.size()));

    std::string in;
    for (int i = 0; i < 200; ++i)
        in.push_back((char)(255 - i));
    ASSERT_EQ((ssize_t)in.size(), write(fd, in.data(), in.size()));
    std::vector<uint8_t> buf(in.size());
    // A single read call must return all 200 bytes.
    ASSERT_EQ(aErrNone, aStream_Read(s, buf.data(), (uint32_t)buf.size()));
    EXPECT_EQ(in, std::string((char*)buf.data(), buf.size()));

    /* Nothing waiting: a read answers aErrNotReady after the 1000 ms time-out. */
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aErrNotReady, aStream_Read(s, buf.data(), 1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

    /* Unplug: transfers fail, the device leaves the list. */
    close(fd);
    ep.detach();
    EXPECT_EQ(aErrConnection, aStream_Read(s, buf.data(), 1));
    EXPECT_EQ(aErrNone, aStream_Destroy(&s));
    // After detach the serial is no longer listed.
    EXPECT_EQ(aErrNotFound, aStream_CreateUSB(0x00C0FFEE, &s));

    /* Plug in again. */
    ASSERT_TRUE(ep.attach(&error)) << error;
    ASSERT_EQ(aErrNone, aStream_CreateUSB(0x00C0FFEE, &s));
    fd = ep.acceptHost(2000);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(aErrNone, aStream_Write(s, (const uint8_t*)"\xAD\x00", 2));
    EXPECT_EQ(std::string("\xAD\x00", 2), ReadFd(fd, 2));
    close(fd);
    aStream_Destroy(&s);
}

TEST_F(StreamUsbSim, DecimalSerialFormAndForeignVendor)
{
    SimUsbEndpoint decimal(dir.path(), 123, 4, "VAZIR123.A");
    // A device of another vendor: opening its serial must give aErrNotFound.
    SimUsbEndpoint foreign(dir.path(), 0x456, 4, "", 0x1111);
    ASSERT_TRUE(decimal.attach());
    ASSERT_TRUE(foreign.attach());
    aStreamRecord* s = nullptr;
    EXPECT_EQ(aErrNone, aStream_CreateUSB(123, &s));
    int fd = decimal.acceptHost(2000);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    aStream_Destroy(&s);
    EXPECT_EQ(aErrNotFound, aStream_CreateUSB(0x456, &s));
}

/* ---- claims: one handle at a time, as a host's USB stack gives a device's
 * interface ---- */

struct ClaimCase {
    bool shared;   /* the device's knob */
    aErr second;   /* a second open while the first is open */
    int sessions;  /* connections the device sees */
    const char* name;
};

class StreamUsbClaim : public StreamUsbSim, public ::testing::WithParamInterface<ClaimCase> {
};

TEST_P(StreamUsbClaim, SecondOpenWhileTheFirstIsOpen)
{
    const ClaimCase& c = GetParam();
    SimUsbEndpoint ep(dir.path(), 0x00C1A100, 17);
    ep.setShared(c.shared);
    ASSERT_TRUE(ep.attach());
    aStreamRecord* first = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateUSB(0x00C1A100, &first));
    int fd1 = ep.acceptHost(2000);
    ASSERT_GE(fd1, 0);
    aStreamRecord* second = (aStreamRecord*)0x1;
    EXPECT_EQ(c.second, aStream_CreateUSB(0x00C1A100, &second));
    // A short wait: a second connection appears only if the second open succeeded.
    int fd2 = ep.acceptHost(300);
    EXPECT_EQ(c.sessions, fd2 >= 0 ? 2 : 1);
    if (second != nullptr)
        aStream_Destroy(&second);
    if (fd2 >= 0)
        close(fd2);
    /* the first goes: the device is free for the next */
    aStream_Destroy(&first);
    close(fd1);
    aStreamRecord* next = nullptr;
    EXPECT_EQ(aErrNone, aStream_CreateUSB(0x00C1A100, &next));
    int fd3 = ep.acceptHost(2000);
    EXPECT_GE(fd3, 0);
    ASSERT_EQ(aErrNone, aStream_Write(next, (const uint8_t*)"\xAD\x00", 2));
    EXPECT_EQ(std::string("\xAD\x00", 2), ReadFd(fd3, 2));
    aStream_Destroy(&next);
    if (fd3 >= 0)
        close(fd3);
}

INSTANTIATE_TEST_SUITE_P(Devices, StreamUsbClaim,
                         ::testing::Values(ClaimCase{false, aErrBusy, 1, "OneAtATimeByDefault"},
                                           ClaimCase{true, aErrNone, 2, "SharedByTheKnob"}),
                         [](const ::testing::TestParamInfo<ClaimCase>& i) { return i.param.name; });

/* A device that a USB link of this process holds cannot be opened by
 * another stream of it either (a claim belongs to a handle). */
TEST_F(StreamUsbSim, DeviceThatALinkHoldsIsBusyForAnotherStream)
{
    SimUsbEndpoint ep(dir.path(), 0x00C1A101, 17);
    ASSERT_TRUE(ep.attach());
    aStreamRecord* s = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateUSB(0x00C1A101, &s));
    aStreamRecord* again = nullptr;
    // Even within one process, a second stream is refused while the first holds the claim.
    EXPECT_EQ(aErrBusy, aStream_CreateUSB(0x00C1A101, &again));
    EXPECT_EQ(nullptr, again);
    aStream_Destroy(&s);
}

// Marks the holder run and carries the path of its ready file.
const char* kHolderEnv = "FLINTOR_SIMUSB_HOLDER";

/* Child part of the claim tests: opens the device (as the user named, when
 * one is), says so with a file, and keeps it until killed (60 s at most). */
TEST(StreamUsbSimChild, HoldsTheDevice)
{
    const char* ready = getenv(kHolderEnv);
    if (ready == nullptr)
        GTEST_SKIP() << "run only as a child of the claim tests";
    // The group ids are dropped before the user id, because after setresuid to a non-root user the
    // setresgid call would be refused.
    if (const char* uid = getenv("FLINTOR_SIMUSB_HOLDER_UID")) {
        const uid_t id = (uid_t)atoi(uid);
        ASSERT_EQ(0, setresgid(id, id, id));
        ASSERT_EQ(0, setresuid(id, id, id));
    }
    aStreamRecord* s = nullptr;
    // The serial arrives as hexadecimal text, matching the %X used by spawnHolder.
    ASSERT_EQ(aErrNone, aStream_CreateUSB((uint32_t)strtoul(getenv("FLINTOR_SIMUSB_SERIAL"), nullptr, 16), &s));
    // Written only after the open succeeded, so the parent knows the claim is held.
    testsupport::WriteFile(ready, "");
    // Keeps the claim. The parent stops and kills this process rather than waiting for the sleep
    // to end.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    aStream_Destroy(&s);
}

/* This program again, as the holder child; its pid (-1: not started). */
pid_t spawnHolder(const std::string& ready, uint32_t serial, int uid)
{
    // The holder variables are placed ahead of the copied environment.
    std::vector<std::string> env{std::string(kHolderEnv) + "=" + ready};
    char hex[16];
    snprintf(hex, sizeof hex, "%X", serial);
    env.push_back(std::string("FLINTOR_SIMUSB_SERIAL=") + hex);
    if (uid >= 0)
        env.push_back("FLINTOR_SIMUSB_HOLDER_UID=" + std::to_string(uid));
    for (char** e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    // Runs this same test binary again, filtered to the holder test alone.
    char exe[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=StreamUsbSimChild.HoldsTheDevice";
    char* argv[] = {exe, filter, nullptr};
    posix_spawn_file_actions_t quiet; /* its test report is not ours */
    posix_spawn_file_actions_init(&quiet);
    // Only stdout goes to /dev/null; stderr is still shared with the parent.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, exe, &quiet, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&quiet);
    return started ? pid : -1;
}

struct Holder {
    bool otherUser;
    const char* name;
};

class StreamUsbHolder : public StreamUsbSim, public ::testing::WithParamInterface<Holder> {
};

/* A holder that is stopped keeps its claim however long others try; one
 * killed (SIGKILL, so nothing of its own runs) frees it. */
TEST_P(StreamUsbHolder, StoppedKeepsTheClaimKilledFreesIt)
{
    int uid = -1;
    // Setting another user in the child needs root. The directory, the endpoint socket and the
    // flags directory are made world-accessible so that user can reach them.
    if (GetParam().otherUser) {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run the holder as another user";
        uid = 65534; /* nobody */
        ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
    }
    const uint32_t serial = 0x00C1A102;
    SimUsbEndpoint ep(dir.path(), serial, 17);
    ASSERT_TRUE(ep.attach());
    if (uid >= 0) {
        ASSERT_EQ(0, chmod(ep.socketPath().c_str(), 0777));
    }
    testsupport::TempDir flags;
    ASSERT_EQ(0, chmod(flags.path().c_str(), 0777));
    const std::string ready = flags.join("ready");
    pid_t child = spawnHolder(ready, serial, uid);
    ASSERT_GT(child, 0);
    // Kills and reaps the child on any early exit of the test; pid is set to -1 once the test has
    // reaped it itself.
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{child};
    // Allows up to 60 s for the child to start and open the device.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!testsupport::FileExists(ready) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(testsupport::FileExists(ready)) << "the holder never opened the device";
    // The endpoint's side of the holder's connection, kept open to the end.
    int held = ep.acceptHost(2000);
    EXPECT_GE(held, 0);

    aStreamRecord* s = nullptr;
    EXPECT_EQ(aErrBusy, aStream_CreateUSB(serial, &s));
    // SIGSTOP freezes the holder without ending it. Twenty opens over about a second must all be
    // refused, so a stopped process keeps its claim.
    ASSERT_EQ(0, kill(child, SIGSTOP));
    int busy = 0;
    for (int i = 0; i < 20; i++) {
        busy += aStream_CreateUSB(serial, &s) == aErrBusy ? 1 : 0;
        if (s != nullptr)
            aStream_Destroy(&s);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(busy, 20) << "opens refused while the holder was stopped";

    // SIGKILL gives the holder no chance to run its own cleanup, yet the claim must be freed, so
    // the next open succeeds.
    ASSERT_EQ(0, kill(child, SIGKILL));
    ASSERT_EQ(child, waitpid(child, nullptr, 0));
    reaper.pid = -1;
    EXPECT_EQ(aErrNone, aStream_CreateUSB(serial, &s));
    int fd = ep.acceptHost(2000);
    EXPECT_GE(fd, 0);
    if (s != nullptr)
        aStream_Destroy(&s);
    for (int f : {held, fd})
        if (f >= 0)
            close(f);
}

INSTANTIATE_TEST_SUITE_P(Users, StreamUsbHolder,
                         ::testing::Values(Holder{false, "SameUser"}, Holder{true, "OtherUser"}),
                         [](const ::testing::TestParamInfo<Holder>& i) { return i.param.name; });

#else

// Keeps a visible skipped entry in builds without the simulated backend.
TEST(StreamUsb, FakeAndSimulatedBackendsNeedSimUsbBuild)
{
    GTEST_SKIP() << "built without FLINTOR_SIM_USB";
}

#endif

}  // namespace
