/*
 * Link round trip against the in-process device simulator over TCP loopback,
 * side by side with a plain TCP ping-pong of the same bytes between two
 * sockets; and the CPU time of one connected, idle link.
 *
 * Counters: p50_us / p99_us per round trip; idle_cpu_percent of one core.
 */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "DeviceSim.h"
#include "aLink.h"

namespace {

using Clock = std::chrono::steady_clock;

uint32_t ipv4(const char* dotted)
{
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Sorts us in place; p50 is the element at size/2 and p99 the element at size*99/100, clamped to
// the last index. With 100 samples these are indices 50 and 99; with 1 sample both are index 0;
// with none no counter is set.
void percentiles(benchmark::State& state, std::vector<double>& us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The high and low byte of the 16-bit sequence number that a reply must carry back.
struct Match {
    uint8_t hi, lo;
};

// Accepts only a 3-byte packet at address 6 carrying 0x17, hi, lo, so a late echo from an earlier
// round trip, which has a different sequence, is not taken as this one's reply.
uint8_t matchEcho(const aPacket* p, void* ref)
{
    const Match* m = (const Match*)ref;
    return p->address == 6 && p->length == 3 && p->data[0] == 0x17 && p->data[1] == m->hi &&
           p->data[2] == m->lo;
}

void BM_LinkRoundTrip(benchmark::State& state)
{
    devsim::Device dev;
    dev.setRecording(false);
    if (!dev.listenTcp("127.0.0.30", 0)) {
        state.SkipWithError("simulator could not listen");
        return;
    }
    // aLink_CreateTCPIP returns 0 when no link could be made.
    uint32_t link = aLink_CreateTCPIP(ipv4("127.0.0.30"), dev.tcpPort());
    if (link == 0) {
        state.SkipWithError("no link");
        return;
    }
    std::vector<double> us;
    // Reserving room for the samples keeps vector growth out of most of the timed loop's
    // iterations.
    us.reserve(100000);
    uint16_t seq = 0;
    for (auto _ : state) {
        // seq is split big-endian: seq 0x0102 gives hi 1, lo 2. It wraps after 65536 iterations,
        // after which byte patterns repeat.
        Match m{(uint8_t)(seq >> 8), (uint8_t)seq};
        seq++;
        uint8_t data[3] = {0x17, m.hi, m.lo};
        aPacket* p = aPacket_CreateWithData(6, 3, data);
        // The timed span covers both sending the packet and waiting up to 1000 for the matching
        // echo; the packet is destroyed only after t1, outside the span.
        auto t0 = Clock::now();
        aLink_PutPacket(link, p);
        aPacket* r = aLink_AwaitFirst(link, matchEcho, &m, 1000);
        auto t1 = Clock::now();
        aPacket_Destroy(&p);
        if (r == nullptr) {
            state.SkipWithError("reply missing");
            break;
        }
        aPacket_Destroy(&r);
        // Samples are kept in microseconds as double; percentiles reads them after the loop.
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    percentiles(state, us);
    aLink_Destroy(&link);
}
BENCHMARK(BM_LinkRoundTrip)->UseRealTime();

/* The same 5 bytes ([6][3][0x17][hi][lo]) through two plain TCP sockets on
 * loopback, echoed by a thread. */
void BM_PlainTcpPingPong(benchmark::State& state)
{
    // Binding port 0 lets the system pick a free port; getsockname then writes the chosen port
    // back into a, which connect below uses.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ipv4("127.0.0.31");
    socklen_t len = sizeof a;
    if (bind(lfd, (struct sockaddr*)&a, sizeof a) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, (struct sockaddr*)&a, &len) != 0) {
        state.SkipWithError("listen failed");
        close(lfd);
        return;
    }
    int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(cfd, (struct sockaddr*)&a, sizeof a) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    // accept can follow connect on one thread because listen already queued the pending
    // connection.
    int sfd = accept(lfd, nullptr, nullptr);
    int one = 1;
    // TCP_NODELAY on both ends sends each 5-byte write at once instead of holding it under Nagle's
    // algorithm, which would distort the round-trip time.
    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The echo thread reads exactly 5 bytes, looping over short reads, and writes them back; it
    // returns on end of stream, a read error or a short write.
    std::thread echo([sfd] {
        uint8_t b[5];
        for (;;) {
            size_t got = 0;
            while (got < sizeof b) {
                ssize_t n = read(sfd, b + got, sizeof b - got);
                if (n <= 0)
                    return;
                got += (size_t)n;
            }
            if (write(sfd, b, sizeof b) != (ssize_t)sizeof b)
                return;
        }
    });
    std::vector<double> us;
    us.reserve(100000);
    uint16_t seq = 0;
    for (auto _ : state) {
        // The bytes match what BM_LinkRoundTrip hands its link: address 6, length 3, then 0x17 and
        // the sequence's high and low byte.
        uint8_t out[5] = {6, 3, 0x17, (uint8_t)(seq >> 8), (uint8_t)seq}, in[5];
        seq++;
        auto t0 = Clock::now();
        if (write(cfd, out, sizeof out) != (ssize_t)sizeof out) {
            state.SkipWithError("write failed");
            break;
        }
        size_t got = 0;
        while (got < sizeof in) {
            ssize_t n = read(cfd, in + got, sizeof in - got);
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        auto t1 = Clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    percentiles(state, us);
    // shutdown makes the echo thread's blocked read return 0, so the join below can finish;
    // joining first would wait forever.
    shutdown(cfd, SHUT_RDWR);
    close(cfd);
    echo.join();
    close(sfd);
    close(lfd);
}
BENCHMARK(BM_PlainTcpPingPong)->UseRealTime();

/* Plain loopback pair with an echo thread, for the interleaved run. */
struct PlainPair {
    // -1 marks a descriptor not yet opened, so the destructor closes only those open calls
    // created.
    int lfd = -1, cfd = -1, sfd = -1;
    std::thread echo;
    // On any failure open returns false and leaves cleanup of whatever it opened to the
    // destructor.
    bool open(const char* ip)
    {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ipv4(ip);
        socklen_t len = sizeof a;
        if (bind(lfd, (struct sockaddr*)&a, sizeof a) != 0 || listen(lfd, 1) != 0 ||
            getsockname(lfd, (struct sockaddr*)&a, &len) != 0)
            return false;
        cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(cfd, (struct sockaddr*)&a, sizeof a) != 0)
            return false;
        sfd = accept(lfd, nullptr, nullptr);
        int one = 1;
        setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The lambda captures a copy of the descriptor, not the PlainPair.
        int fd = sfd;
        echo = std::thread([fd] {
            uint8_t b[5];
            for (;;) {
                size_t got = 0;
                while (got < sizeof b) {
                    ssize_t n = read(fd, b + got, sizeof b - got);
                    if (n <= 0)
                        return;
                    got += (size_t)n;
                }
                if (write(fd, b, sizeof b) != (ssize_t)sizeof b)
                    return;
            }
        });
        return true;
    }
    // Only the byte count is checked; the echoed content is read but never compared with out.
    bool roundTrip(const uint8_t out[5])
    {
        if (write(cfd, out, 5) != 5)
            return false;
        uint8_t in[5];
        size_t got = 0;
        while (got < sizeof in) {
            ssize_t n = read(cfd, in + got, sizeof in - got);
            if (n <= 0)
                return false;
            got += (size_t)n;
        }
        return true;
    }
    // Same teardown order as BM_PlainTcpPingPong: shutdown wakes the echo thread, join waits for
    // it, and only then is its descriptor sfd closed.
    ~PlainPair()
    {
        if (cfd >= 0) {
            shutdown(cfd, SHUT_RDWR);
            close(cfd);
        }
        if (echo.joinable())
            echo.join();
        if (sfd >= 0)
            close(sfd);
        if (lfd >= 0)
            close(lfd);
    }
};

/* Both round trips alternately in one loop, so both see the same machine
 * load: link_p50_us, plain_p50_us and their ratio. */
void BM_SideBySide(benchmark::State& state)
{
    devsim::Device dev;
    dev.setRecording(false);
    if (!dev.listenTcp("127.0.0.33", 0)) {
        state.SkipWithError("simulator could not listen");
        return;
    }
    uint32_t link = aLink_CreateTCPIP(ipv4("127.0.0.33"), dev.tcpPort());
    PlainPair plain;
    if (link == 0 || !plain.open("127.0.0.34")) {
        state.SkipWithError("setup failed");
        return;
    }
    // Both vectors get one sample per successful iteration, so they always have the same size.
    std::vector<double> linkUs, plainUs;
    uint16_t seq = 0;
    for (auto _ : state) {
        Match m{(uint8_t)(seq >> 8), (uint8_t)seq};
        seq++;
        uint8_t data[3] = {0x17, m.hi, m.lo};
        uint8_t wire[5] = {6, 3, 0x17, m.hi, m.lo};
        aPacket* p = aPacket_CreateWithData(6, 3, data);
        // Link time is t0 to t1 and plain time is t1 to t2 within one iteration, so each pair
        // shares the same load.
        auto t0 = Clock::now();
        aLink_PutPacket(link, p);
        aPacket* r = aLink_AwaitFirst(link, matchEcho, &m, 1000);
        auto t1 = Clock::now();
        bool ok = plain.roundTrip(wire);
        auto t2 = Clock::now();
        aPacket_Destroy(&p);
        if (r == nullptr || !ok) {
            state.SkipWithError("round trip failed");
            break;
        }
        aPacket_Destroy(&r);
        linkUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        plainUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    if (!linkUs.empty()) {
        std::sort(linkUs.begin(), linkUs.end());
        std::sort(plainUs.begin(), plainUs.end());
        // The median is the element at size/2 after sorting; ratio_p50 is 0 when the plain median
        // is 0 rather than dividing by zero.
        double l = linkUs[linkUs.size() / 2], q = plainUs[plainUs.size() / 2];
        state.counters["link_p50_us"] = l;
        state.counters["plain_p50_us"] = q;
        state.counters["ratio_p50"] = q > 0 ? l / q : 0;
    }
    aLink_Destroy(&link);
}
BENCHMARK(BM_SideBySide)->UseRealTime();

// getrusage with RUSAGE_SELF sums user and system time over every thread of the process, so the
// link, the simulator and this thread all count.
double cpuSeconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

/* One connected link doing nothing for 5 s: process CPU time (the link's two
 * threads plus the idle simulator) as a percentage of one core. */
void BM_IdleLinkCpu(benchmark::State& state)
{
    devsim::Device dev;
    dev.setRecording(false);
    if (!dev.listenTcp("127.0.0.32", 0)) {
        state.SkipWithError("simulator could not listen");
        return;
    }
    uint32_t link = aLink_CreateTCPIP(ipv4("127.0.0.32"), dev.tcpPort());
    if (link == 0) {
        state.SkipWithError("no link");
        return;
    }
    // Sleeping 200 ms before the loop keeps the link's start-up work out of the measured window.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double percent = 0;
    for (auto _ : state) {
        double c0 = cpuSeconds();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        // Example: 0.05 s of CPU over 5.0 s of wall time gives 100 * 0.05 / 5.0 = 1 percent of one
        // core.
        percent = 100.0 * (cpuSeconds() - c0) / wall;
    }
    state.counters["idle_cpu_percent"] = percent;
    aLink_Destroy(&link);
}
// One iteration makes a single 5 s window; the unit is milliseconds because that window dominates
// the time reported.
BENCHMARK(BM_IdleLinkCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
