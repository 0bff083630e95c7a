/*
 * Runs the serial stream against a pseudo-terminal: the stream opens the slave end as its port,
 * and the test drives the master end as the device. Pty creates and owns the pair, and its read
 * polls the master until enough bytes arrive or time runs out, while ReadUntil repeats
 * aStream_Read as long as it reports aErrNotReady. Together they check raw transfer, name and
 * argument checks, the baud index table, settings applied and later restored, exclusive use, idle
 * waits, hang-up and simultaneous reading and writing.
 */
#include "aStream.h"
#include "aStream_Serial.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Uses a monotonic clock, so changes to the system time do not disturb the timeouts built on it.
long ElapsedMs(Clock::time_point since)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Counts only the calling thread's CPU time; set against wall time it shows whether a wait sleeps
// or spins.
double ThreadCpuMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

/* A pseudo-terminal: the master is the "device", the slave the port. */
class Pty {
public:
    // grantpt and unlockpt must succeed before the slave can be opened, and ptsname gives its
    // path; failures only mark the test failed, so the slave name may be left empty.
    Pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(0, grantpt(master_));
        EXPECT_EQ(0, unlockpt(master_));
        const char* name = ptsname(master_);
        slave_ = name != nullptr ? name : "";
    }
    ~Pty() { closeMaster(); }
    const std::string& slave() const { return slave_; }
    int master() const { return master_; }
    // Closing the master hangs up the slave; setting master_ to -1 makes later calls and the
    // destructor do nothing.
    void closeMaster()
    {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }
    // Collects up to n bytes from the device side, polling in 50 ms slices until timeoutMs passes;
    // it returns what it has on timeout, end of file or error, so callers compare lengths.
    std::string read(size_t n, int timeoutMs = 2000)
    {
        std::string out;
        auto start = Clock::now();
        while (out.size() < n && ElapsedMs(start) < timeoutMs) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            char buf[256];
            // Never asks for more than is still missing, so bytes past n stay for a later read.
            ssize_t got = ::read(master_, buf, std::min(sizeof(buf), n - out.size()));
            if (got <= 0)
                break;
            out.append(buf, (size_t)got);
        }
        return out;
    }

private:
    int master_ = -1;
    std::string slave_;
};

// Retries only while the stream reports aErrNotReady and time remains; any other result, success
// included, is returned at once.
aErr ReadUntil(aStreamRecord* s, uint8_t* buf, uint32_t n, int timeoutMs = 2000)
{
    auto start = Clock::now();
    aErr e;
    do {
        e = aStream_Read(s, buf, n);
    } while (e == aErrNotReady && ElapsedMs(start) < timeoutMs);
    return e;
}

// Raw mode in both directions. The 6 is a baud index, which the BaudTable test maps to 115200.
TEST(StreamSerial, BytesBothWays)
{
    Pty pty;
    aStreamRecord* s = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateSerial(pty.slave().c_str(), 6, 0, 0, 0, &s));
    /* Bytes that a cooked terminal would change (CR, ^C, ^D, 0xFF) pass unchanged. */
    const std::string out("\xAD\x00\r\n\x03\x04\xFF\x11\x13", 9);
    ASSERT_EQ(aErrNone, aStream_Write(s, (const uint8_t*)out.data(), (uint32_t)out.size()));
    EXPECT_EQ(out, pty.read(out.size()));
    ASSERT_EQ(aErrNone, aStream_Write(s, (const uint8_t*)"x", 1));
    EXPECT_EQ("x", pty.read(1));

    const std::string in("\x06\x00\x06\x00\r\n\x03\xFF", 8);
    // Bytes written to the master arrive on the stream's side of the pair.
    ASSERT_EQ((ssize_t)in.size(), write(pty.master(), in.data(), in.size()));
    uint8_t buf[8] = {0};
    ASSERT_EQ(aErrNone, ReadUntil(s, buf, sizeof(buf)));
    EXPECT_EQ(in, std::string((const char*)buf, sizeof(buf)));
    EXPECT_EQ(aErrNone, aStream_Destroy(&s));
}

// A name without a leading slash is looked up under /dev/, so "pts/N" opens the same slave.
TEST(StreamSerial, BareNameMeansDev)
{
    Pty pty;
    ASSERT_EQ(0u, pty.slave().rfind("/dev/", 0));
    std::string bare = pty.slave().substr(5); /* "pts/N" */
    aStreamRecord* s = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateSerial(bare.c_str(), 2, 0, 0, 0, &s));
    ASSERT_EQ(aErrNone, aStream_Write(s, (const uint8_t*)"ok", 2));
    EXPECT_EQ("ok", pty.read(2));
    aStream_Destroy(&s);
}

// One refused open: port name, baud index, the two framing flags, and the error expected.
struct BadOpen {
    const char* name;
    uint32_t baud;
    int seven;
    int two;
    aErr expected;
};

// Names that climb out of /dev with "..", empty or overlong names, missing devices, a device that
// is not a serial port, baud index 8 and flag values 2 or -1 are all refused.
TEST(StreamSerial, RefusedArgumentsAndPorts)
{
    const BadOpen cases[] = {
        {"/dev/../dev/ptmx", 6, 0, 0, aErrParam},
        {"../etc/passwd", 6, 0, 0, aErrParam},
        {"pts/..", 6, 0, 0, aErrParam},
        {"", 6, 0, 0, aErrParam},
        {"/dev/ttyFLINTORMISSING", 6, 0, 0, aErrIO},
        {"ttyFLINTORMISSING", 6, 0, 0, aErrIO},
        {"/dev/null", 6, 0, 0, aErrIO}, /* no serial port */
        {"/dev/null", 8, 0, 0, aErrRange},
        {"/dev/null", 6, 2, 0, aErrMode},
        {"/dev/null", 6, 0, -1, aErrMode},
    };
    for (const BadOpen& c : cases) {
        // Starts non-null so each case shows that a failed open sets it to null.
        aStreamRecord* s = (aStreamRecord*)0x1;
        EXPECT_EQ(c.expected, aStream_CreateSerial(c.name, c.baud, 0, c.seven, c.two, &s))
            << c.name << " baud " << c.baud;
        EXPECT_EQ(nullptr, s) << c.name;
    }
    std::string longName(5000, 'a');
    aStreamRecord* s = nullptr;
    EXPECT_EQ(aErrParam, aStream_CreateSerial(longName.c_str(), 6, 0, 0, 0, &s));
    EXPECT_EQ(aErrParam, aStream_CreateSerial(nullptr, 6, 0, 0, 0, &s));
    EXPECT_EQ(aErrParam, aStream_CreateSerial("/dev/null", 6, 0, 0, 0, nullptr));
}

// Index i maps to rates[i] and back; index 8 gives rate 0, and an unlisted rate such as 14400
// gives aErrRange.
TEST(StreamSerial, BaudTable)
{
    const uint32_t rates[8] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(rates[i], aStream_SerialBaudRate(i));
        uint32_t index = 99;
        EXPECT_EQ(aErrNone, aStream_SerialBaudIndex(rates[i], &index));
        EXPECT_EQ(i, index);
    }
    EXPECT_EQ(0u, aStream_SerialBaudRate(8));
    uint32_t index = 99;
    EXPECT_EQ(aErrRange, aStream_SerialBaudIndex(14400, &index));
    EXPECT_EQ(aErrParam, aStream_SerialBaudIndex(9600, nullptr));
}

// The slave is first set to canonical, echoing, hang-up-on-close and 9600; while a stream is open
// its framing and raw mode must hold, and after each destroy the earlier speed and flags must
// return exactly.
TEST(StreamSerial, SettingsAppliedAndRestoredAtClose)
{
    Pty pty;
    int probe = open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    struct termios before;
    ASSERT_EQ(0, tcgetattr(probe, &before));
    // Sets flags the stream clears, so their return after close can be checked.
    before.c_lflag |= ICANON | ECHO;
    before.c_cflag |= HUPCL;
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    ASSERT_EQ(0, tcsetattr(probe, TCSANOW, &before));
    // Re-reads the settings so before holds what the driver actually kept, not what was asked for.
    ASSERT_EQ(0, tcgetattr(probe, &before));

    // Each row is an open request and the speed and flag bits it should produce.
    struct Framing {
        uint32_t baud;
        uint8_t parity;
        int seven, two;
        speed_t speed;
        bool parenb, inpck, cstopb;
    } framings[] = {
        {6, 0, 0, 0, B115200, false, false, false},
        {7, 1, 1, 1, B230400, true, true, true},
        {0, 2, 0, 1, B2400, true, false, true},
    };
    for (const Framing& f : framings) {
        aStreamRecord* s = nullptr;
        ASSERT_EQ(aErrNone, aStream_CreateSerial(pty.slave().c_str(), f.baud, f.parity, f.seven, f.two, &s));
        struct termios now;
        ASSERT_EQ(0, tcgetattr(probe, &now));
        EXPECT_EQ(f.speed, cfgetospeed(&now));
        /* A pseudo-terminal always reports CS8 without PARENB (it has no
         * line to frame); PARODD, INPCK and CSTOPB show the framing asked. */
        EXPECT_EQ(f.parenb, (now.c_cflag & PARODD) != 0);
        EXPECT_EQ(f.inpck, (now.c_iflag & INPCK) != 0);
        EXPECT_EQ(f.cstopb, (now.c_cflag & CSTOPB) != 0);
        // Raw mode: no line editing, no echo and no signal characters.
        EXPECT_EQ(0u, now.c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_EQ(0u, now.c_cflag & HUPCL);
        // Modem status lines ignored and the receiver enabled.
        EXPECT_EQ((tcflag_t)(CLOCAL | CREAD), now.c_cflag & (CLOCAL | CREAD));
        EXPECT_EQ(aErrNone, aStream_Destroy(&s));

        struct termios after;
        ASSERT_EQ(0, tcgetattr(probe, &after));
        EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
        EXPECT_EQ(before.c_cflag, after.c_cflag);
        EXPECT_EQ(before.c_lflag, after.c_lflag);
        EXPECT_EQ(before.c_iflag, after.c_iflag);
        EXPECT_EQ(before.c_oflag, after.c_oflag);
    }
    close(probe);
}

// While one stream holds the port a second open fails with aErrIO; after destroy the port can be
// opened again.
TEST(StreamSerial, ExclusiveOpen)
{
    Pty pty;
    aStreamRecord* first = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateSerial(pty.slave().c_str(), 6, 0, 0, 0, &first));
    aStreamRecord* second = (aStreamRecord*)0x1;
    EXPECT_EQ(aErrIO, aStream_CreateSerial(pty.slave().c_str(), 6, 0, 0, 0, &second));
    EXPECT_EQ(nullptr, second);
    ASSERT_EQ(aErrNone, aStream_Destroy(&first));
    /* Free again once closed. */
    ASSERT_EQ(aErrNone, aStream_CreateSerial(pty.slave().c_str(), 6, 0, 0, 0, &second));
    aStream_Destroy(&second);
}

// With nothing to read, each read returns aErrNotReady after about 10 ms; the thread must use
// under half the elapsed time in CPU, showing that it sleeps.
TEST(StreamSerial, IdleReadWaitsAboutTenMsWithoutSpinning)
{
    Pty pty;
    aStreamRecord* s = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateSerial(pty.slave().c_str(), 6, 0, 0, 0, &s));
    const int reads = 30;
    auto start = Clock::now();
    double cpu0 = ThreadCpuMs();
    for (int i = 0; i < reads; ++i) {
        uint8_t b;
        ASSERT_EQ(aErrNotReady, aStream_Read(s, &b, 1));
    }
    double cpu = ThreadCpuMs() - cpu0;
    long wall = ElapsedMs(start);
    // 30 reads at 9 ms each gives a 270 ms lower bound, leaving slack under the nominal 10 ms.
    EXPECT_GE(wall, reads * 9);
    EXPECT_LT(cpu, wall * 0.5) << "reads spin instead of waiting";

    /* A byte that comes during a wait is delivered. */
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(1, write(pty.master(), "Q", 1));
    });
    uint8_t b = 0;
    EXPECT_EQ(aErrNone, ReadUntil(s, &b, 1));
    EXPECT_EQ('Q', b);
    sender.join();
    aStream_Destroy(&s);
}

// Once the master closes, reads return aErrIO rather than aErrNotReady for ever, and writes fail
// as well.
TEST(StreamSerial, HangUpIsAnErrorNotSilence)
{
    Pty pty;
    aStreamRecord* s = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateSerial(pty.slave().c_str(), 6, 0, 0, 0, &s));
    pty.closeMaster();
    uint8_t b;
    // ReadUntil stops at the first result other than aErrNotReady, so aErrIO must come within 1000
    // ms.
    EXPECT_EQ(aErrIO, ReadUntil(s, &b, 1, 1000));
    EXPECT_EQ(aErrIO, aStream_Write(s, (const uint8_t*)"ab", 2));
    aStream_Destroy(&s);
}

// A read loop and a writer thread share one stream while a device thread echoes 2000 bytes back;
// the received bytes must match the sent ones in order.
TEST(StreamSerial, ReaderAndWriterAtOnce)
{
    Pty pty;
    aStreamRecord* s = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateSerial(pty.slave().c_str(), 7, 0, 0, 0, &s));
    std::string echoed;
    std::thread device([&] {
        /* Echo 2000 bytes back. */
        std::string got = pty.read(2000, 5000);
        EXPECT_EQ(2000u, got.size());
        size_t done = 0;
        while (done < got.size()) {
            ssize_t n = write(pty.master(), got.data() + done, got.size() - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
    });
    std::string sent;
    for (int i = 0; i < 2000; ++i)
        sent.push_back((char)(i * 7));
    std::thread writer([&] {
        // Twenty writes of 100 bytes each.
        for (size_t i = 0; i < sent.size(); i += 100)
            EXPECT_EQ(aErrNone, aStream_Write(s, (const uint8_t*)sent.data() + i, 100));
    });
    std::string got;
    auto start = Clock::now();
    // Reads one byte at a time, skipping aErrNotReady, until every byte has come back or 5 seconds
    // pass.
    while (got.size() < sent.size() && ElapsedMs(start) < 5000) {
        uint8_t b;
        if (aStream_Read(s, &b, 1) == aErrNone)
            got.push_back((char)b);
    }
    writer.join();
    device.join();
    EXPECT_EQ(sent, got);
    aStream_Destroy(&s);
}

}  // namespace
