#include "aStream.h"
#include "aStream_Socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot stretch or shrink the bounds
// the tests check.
long ElapsedMs(Clock::time_point since)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Counts CPU time of the calling thread only; for example 1 s plus 500000000 ns gives 1500.0.
// Compared with wall time, it shows whether a call slept or looped.
double ThreadCpuMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

uint32_t Loopback()
{
    return htonl(INADDR_LOOPBACK);
}

/* A listening socket on 127.0.0.1 with a port chosen by the system. */
class Server {
public:
    // The address is zeroed, so its port is 0 and bind picks a free port; getsockname then reads
    // that port back into port_. SO_REUSEADDR lets listenAgain bind the same port again after
    // stopListening.
    explicit Server(int backlog = 8)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(fd_, (struct sockaddr*)&a, sizeof(a)));
        socklen_t len = sizeof(a);
        getsockname(fd_, (struct sockaddr*)&a, &len);
        port_ = ntohs(a.sin_port);
        EXPECT_EQ(0, listen(fd_, backlog));
    }
    ~Server() { stopListening(); }
    uint16_t port() const { return port_; }
    // Closes the listener at most once: fd_ becomes -1, so later calls and the destructor do
    // nothing. Connections already accepted stay open.
    void stopListening()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    /* Re-listens on the same port (after stopListening). */
    void listenAgain()
    {
        // Binds the remembered port_ instead of port 0, so a client aimed at the old port reaches
        // the new listener; the ASSERT ends the calling test if the port was taken in the
        // meantime.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        ASSERT_EQ(0, bind(fd_, (struct sockaddr*)&a, sizeof(a)));
        ASSERT_EQ(0, listen(fd_, 8));
    }
    // Returns -1 when no connection is pending within timeoutMs. The tests call accept(200) or
    // accept(100) and expect a negative result to show that the stream did not reconnect.
    int accept(int timeoutMs = 2000)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    // -1 while not listening; stopListening and the destructor test for it.
    int fd_ = -1;
    uint16_t port_ = 0;
};

/* Reads exactly n bytes from fd within timeoutMs. */
std::string ReadN(int fd, size_t n, int timeoutMs = 2000)
{
    std::string out;
    auto start = Clock::now();
    // Polls in 50 ms slices, so the deadline is checked between them. Each recv asks only for the
    // bytes still missing and so never takes data beyond n. EOF or an error ends the loop early,
    // which makes a short result mean a timeout or a closed peer.
    while (out.size() < n && ElapsedMs(start) < timeoutMs) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        char buf[4096];
        ssize_t got = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, (size_t)got);
    }
    return out;
}

void Reset(int fd)
{
    // Linger on with a zero timeout makes close send RST instead of FIN and drop unsent data; the
    // loss tests use it to end the connection abruptly.
    struct linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
}

/* Reads from the stream until a result other than aErrNotReady comes, at most
 * timeoutMs. */
aErr ReadUntil(aStreamRecord* s, uint8_t* byte, int timeoutMs = 3000)
{
    auto start = Clock::now();
    aErr e;
    // Retries single-byte reads while the stream answers aErrNotReady. The idle-read test expects
    // each such call to wait about 10 ms, so this loop does not busy-spin. After timeoutMs it
    // returns aErrNotReady.
    do {
        e = aStream_Read(s, byte, 1);
    } while (e == aErrNotReady && ElapsedMs(start) < timeoutMs);
    return e;
}

// Connects a stream to a fresh Server and accepts the matching peer. The destructor destroys the
// stream, then closes the peer. Tests that close the peer themselves set peer to -1 so it is not
// closed twice.
struct Connected {
    Server server;
    aStreamRecord* stream = nullptr;
    int peer = -1;
    Connected()
    {
        EXPECT_EQ(aErrNone, aStream_CreateSocket(Loopback(), server.port(), &stream));
        peer = server.accept();
        EXPECT_GE(peer, 0);
    }
    ~Connected()
    {
        if (stream != nullptr) {
            EXPECT_EQ(aErrNone, aStream_Destroy(&stream));
        }
        if (peer >= 0)
            close(peer);
    }
};

TEST(StreamTcp, BytesBothWays)
{
    Connected c;
    ASSERT_NE(c.stream, nullptr);
    const std::string hello = "hello, device";
    ASSERT_EQ(aErrNone, aStream_Write(c.stream, (const uint8_t*)hello.data(), (uint32_t)hello.size()));
    EXPECT_EQ(hello, ReadN(c.peer, hello.size()));
    ASSERT_EQ(aErrNone, aStream_Write(c.stream, (const uint8_t*)"!", 1)); /* put-byte */
    EXPECT_EQ("!", ReadN(c.peer, 1));

    const std::string reply = "\x06\x00\x06\x00 reply";
    ASSERT_EQ((ssize_t)reply.size(), send(c.peer, reply.data(), reply.size(), 0));
    std::string got;
    // Bytes are taken one per call, each retried through ReadUntil, so the result does not depend
    // on how the kernel split the data into segments.
    for (size_t i = 0; i < reply.size(); ++i) {
        uint8_t b = 0;
        ASSERT_EQ(aErrNone, ReadUntil(c.stream, &b)) << "byte " << i;
        got.push_back((char)b);
    }
    EXPECT_EQ(reply, got);
}

TEST(StreamTcp, NothingListeningGivesResourceAndNullStream)
{
    uint16_t port;
    {
        // The Server is destroyed before the connect, so nothing listens on this port any more and
        // the connection is refused.
        Server s;
        port = s.port();
    }
    // A non-null sentinel, so the check below proves that a failed create writes nullptr and does
    // not leave the out pointer untouched.
    aStreamRecord* stream = (aStreamRecord*)0x1;
    EXPECT_EQ(aErrResource, aStream_CreateSocket(Loopback(), port, &stream));
    EXPECT_EQ(nullptr, stream);
    // With a null out pointer the connect is still attempted, and the refusal is still reported as
    // aErrResource.
    EXPECT_EQ(aErrResource, aStream_CreateSocket(Loopback(), port, nullptr));
}

TEST(StreamTcp, IdleReadWaitsAboutTenMsWithoutSpinning)
{
    Connected c;
    ASSERT_NE(c.stream, nullptr);
    // 30 idle reads at about 10 ms each must take at least 270 ms (9 ms each, a margin below 10).
    // CPU time must stay under half the wall time, which a busy loop would exceed.
    const int reads = 30;
    auto start = Clock::now();
    double cpu0 = ThreadCpuMs();
    for (int i = 0; i < reads; ++i) {
        uint8_t b;
        ASSERT_EQ(aErrNotReady, aStream_Read(c.stream, &b, 1));
    }
    double cpu = ThreadCpuMs() - cpu0;
    long wall = ElapsedMs(start);
    EXPECT_GE(wall, reads * 9); /* each read waited for a byte */
    EXPECT_LT(cpu, wall * 0.5) << "reads spin instead of waiting";
}

TEST(StreamTcp, ByteArrivingDuringTheWaitIsDelivered)
{
    Connected c;
    ASSERT_NE(c.stream, nullptr);
    // The byte is sent 30 ms after the read starts, while the stream is already waiting, to show
    // that data arriving mid-wait is returned and not dropped.
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        send(c.peer, "Z", 1, 0);
    });
    uint8_t b = 0;
    EXPECT_EQ(aErrNone, ReadUntil(c.stream, &b, 3000));
    EXPECT_EQ('Z', b);
    sender.join();
}

/* The peer ends the connection by FIN or by reset, with the device's port
 * still open or not.  Either way the read sees a lost connection at once,
 * never "no data yet", and the stream stays lost: it never connects again by
 * itself (the link makes a new stream). */
struct LossCase {
    const char* name;
    bool reset;
    bool stillListening;
};

class StreamTcpLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(StreamTcpLoss, ReadAfterLostConnection)
{
    const LossCase& lc = GetParam();
    Connected c;
    ASSERT_NE(c.stream, nullptr);
    /* One byte is under way when the connection ends (mid-read). */
    ASSERT_EQ(1, send(c.peer, "A", 1, 0));
    uint8_t b = 0;
    ASSERT_EQ(aErrNone, ReadUntil(c.stream, &b));
    EXPECT_EQ('A', b);
    // Closing the listener first covers a device whose port is gone, where any attempt to connect
    // again would be refused.
    if (!lc.stillListening)
        c.server.stopListening();
    if (lc.reset)
        Reset(c.peer);
    else
        close(c.peer);
    // The descriptor is already closed; -1 keeps the Connected destructor from closing it a second
    // time.
    c.peer = -1;

    auto start = Clock::now();
    // 3000 ms is only a cap; the next check requires aErrConnection within 1000 ms.
    aErr e = ReadUntil(c.stream, &b, 3000);
    EXPECT_EQ(aErrConnection, e);
    EXPECT_LT(ElapsedMs(start), 1000) << "the loss shows at once";
    /* It stays lost: reads and writes answer aErrConnection at once. */
    EXPECT_EQ(aErrConnection, aStream_Read(c.stream, &b, 1));
    EXPECT_EQ(aErrConnection, aStream_Write(c.stream, (const uint8_t*)"xy", 2));
    // Only with the listener still open could a reconnect succeed, so only then is the accept
    // queue checked.
    if (lc.stillListening) {
        EXPECT_LT(c.server.accept(200), 0) << "the stream connected again by itself";
    }
}

// The name generator gives each case its LossCase::name, so results read as
// Cases/StreamTcpLoss.ReadAfterLostConnection/FinClosed and so on.
INSTANTIATE_TEST_SUITE_P(Cases, StreamTcpLoss,
                         ::testing::Values(LossCase{"FinClosed", false, false},
                                           LossCase{"ResetClosed", true, false},
                                           LossCase{"FinListening", false, true},
                                           LossCase{"ResetListening", true, true}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return i.param.name; });

/* A write after the peer reset fails; nothing of the block reaches a new
 * connection (there is none). */
TEST(StreamTcp, WriteAfterPeerResetFailsWithoutReconnecting)
{
    Connected c;
    ASSERT_NE(c.stream, nullptr);
    Reset(c.peer);
    c.peer = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); /* the reset arrives */
    const std::string block = "ABCDEFGH";
    EXPECT_EQ(aErrConnection,
              aStream_Write(c.stream, (const uint8_t*)block.data(), (uint32_t)block.size()));
    // The listener is still open here, so a reconnect would show up within 200 ms.
    EXPECT_LT(c.server.accept(200), 0);
}

TEST(StreamTcp, WriteAfterPeerClosedAndGoneFailsWithConnection)
{
    Connected c;
    ASSERT_NE(c.stream, nullptr);
    c.server.stopListening();
    close(c.peer);
    c.peer = -1;
    /* The first write may still be taken by the kernel; the peer's reset to it
     * makes a later one fail.  Bounded: at most 50 writes. */
    aErr e = aErrNone;
    for (int i = 0; i < 50 && e == aErrNone; ++i) {
        e = aStream_Write(c.stream, (const uint8_t*)"data", 4);
        if (e == aErrNone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(aErrConnection, e);
}

/* A peer that takes one byte every 59 ms cannot hold a write beyond its
 * bound; the block left partly sent ends the connection (its framing is
 * broken). */
TEST(StreamTcp, WriteToTricklingPeerIsBoundedAndLosesTheConnection)
{
    Connected c;
    ASSERT_NE(c.stream, nullptr);
    // The peer keeps a 4096-byte receive buffer and drains one byte per 59 ms, so the sender's
    // buffers stay full and the write has to hit its time bound.
    int small = 4096;
    setsockopt(c.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop.load()) {
            char one;
            recv(c.peer, &one, 1, MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(59));
        }
    });
    // 32 << 20 bytes (32 MiB), far more than the socket buffers can hold, so the write cannot
    // finish.
    std::vector<uint8_t> block(32u << 20, 0x55);
    auto start = Clock::now();
    EXPECT_EQ(aErrWrite, aStream_Write(c.stream, block.data(), (uint32_t)block.size()));
    long took = ElapsedMs(start);
    stop = true;
    trickle.join();
    // The write must give up after about a second (at least 900 ms) and before 3 s.
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 3000);
    uint8_t b;
    // After a partly sent block the stream must count as lost, so even a read reports
    // aErrConnection.
    EXPECT_EQ(aErrConnection, aStream_Read(c.stream, &b, 1));
}

TEST(StreamTcp, WriteToPeerThatNeverReadsIsBounded)
{
    Connected c;
    ASSERT_NE(c.stream, nullptr);
    int small = 4096;
    // Same small buffer, but nothing drains it, so the bound has to hold with no progress at all.
    setsockopt(c.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::vector<uint8_t> block(32u << 20, 0x55);
    auto start = Clock::now();
    EXPECT_EQ(aErrWrite, aStream_Write(c.stream, block.data(), (uint32_t)block.size()));
    EXPECT_LT(ElapsedMs(start), 3000);
}

TEST(StreamTcp, ConnectToFullBacklogIsBoundedToThreeSeconds)
{
    // Backlog 0 plus four non-blocking connects that are never accepted fill the accept queue, so
    // the stream's own SYN goes unanswered.
    Server s(0);
    /* Fill the accept queue: nothing is accepted, later SYNs are dropped. */
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(s.port());
        connect(f, (struct sockaddr*)&a, sizeof(a));
        fillers.push_back(f);
    }
    // Gives the kernel time to handle the filler handshakes before the timed connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    aStreamRecord* stream = nullptr;
    auto start = Clock::now();
    aErr e = aStream_CreateSocket(Loopback(), s.port(), &stream);
    long took = ElapsedMs(start);
    for (int f : fillers)
        close(f);
    // Some kernels complete the handshake anyway; then the bound cannot be measured and the test
    // is skipped.
    if (e == aErrNone) {
        aStream_Destroy(&stream);
        GTEST_SKIP() << "this kernel completed a connection beyond the backlog";
    }
    EXPECT_EQ(aErrResource, e);
    EXPECT_EQ(nullptr, stream);
    // The connect must give up after about 3 s, accepted as 2500 to 6000 ms.
    EXPECT_GE(took, 2500);
    EXPECT_LT(took, 6000);
}

/* One thread reads, one writes, while the device resets the connection:
 * both see the loss and neither connects again (run under ThreadSanitizer
 * too). */
TEST(StreamTcp, ReaderAndWriterAcrossAReset)
{
    Connected c;
    ASSERT_NE(c.stream, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> readLost{0}, writeLost{0};
    // The reader calls aStream_Read in a tight loop and the writer sends a 6-byte packet every 2
    // ms, both on the same stream at once. Each thread counts the calls that returned
    // aErrConnection.
    std::thread reader([&] {
        while (!stop.load()) {
            uint8_t b;
            if (aStream_Read(c.stream, &b, 1) == aErrConnection)
                readLost.fetch_add(1);
        }
    });
    std::thread writer([&] {
        const uint8_t packet[6] = {0x06, 0x04, 1, 2, 3, 4};
        while (!stop.load()) {
            if (aStream_Write(c.stream, packet, sizeof(packet)) == aErrConnection)
                writeLost.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Waiting for one whole packet ensures data crossed the connection before the reset.
    EXPECT_EQ(6u, ReadN(c.peer, 6).size());
    Reset(c.peer);
    c.peer = -1;
    auto start = Clock::now();
    // Waits up to 3 s for both threads to see the loss, then stops them.
    while ((readLost.load() == 0 || writeLost.load() == 0) && ElapsedMs(start) < 3000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.store(true);
    reader.join();
    writer.join();
    EXPECT_GT(readLost.load(), 0);
    EXPECT_GT(writeLost.load(), 0);
    EXPECT_LT(c.server.accept(100), 0);
}

}  // namespace
