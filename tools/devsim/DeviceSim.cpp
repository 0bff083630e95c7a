/*
 * Simulates one protocol device on a background thread, serving a TCP listener, a pseudo-terminal
 * and a simulated USB endpoint as one poll loop. Public methods take `lock_`, change shared state
 * (sessions, handlers, fault knobs, recording) and then call `wake()` so `run()` rebuilds its poll
 * set. `run()` accepts connections and reads bytes into `onBytes`, which frames packets for
 * `onPacket`. `onPacket` answers sync and heartbeat requests itself and hands commands to handlers
 * through a `SessionReplier`. Replies are queued in a session's `out` buffer, or in its `pending`
 * list when delayed, and `flushSession` writes them out. `goAway()` and `comeBack()` tear down and
 * restore the transports, and `stop()` joins the thread before closing everything.
 */
#include "DeviceSim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>

#include "RawPty.h"
#include "simusb/SimUsbEndpoint.h"

namespace devsim {

namespace {
// Both special addresses are odd, and `onBytes` otherwise rejects an odd byte as the start of a
// packet.
constexpr uint8_t kSyncAddress = 0xAD;
constexpr uint8_t kRouteAddress = 0xAF;
constexpr uint8_t kEchoCommand = 0x17;

// Milliseconds on the monotonic clock, so recorded times and due times do not jump when the wall
// clock is changed.
uint64_t monoMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

// Used for USB fds from `acceptHost`, which are not made non-blocking at creation the way accepted
// TCP sockets are.
void setNonBlocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void setError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

/* A listening socket on ip:port with the given backlog, or -1. */
int openListener(const std::string& ip, uint16_t port, int backlog, std::string* error,
                 struct sockaddr_in* bound = nullptr)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // `inet_pton` returns 1 only for a well-formed dotted IPv4 string.
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
        setError(error, "bad address " + ip);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        setError(error, strerror(errno));
        return -1;
    }
    int one = 1;
    // Lets `comeBack()` bind the same port again while connections closed on it are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, backlog) != 0) {
        setError(error, std::string("bind/listen ") + ip + ": " + strerror(errno));
        close(fd);
        return -1;
    }
    // With port 0 the kernel picks the port, so `getsockname` is what reports the real one to
    // `listenTcp`.
    if (bound != nullptr) {
        socklen_t len = sizeof a;
        getsockname(fd, (struct sockaddr*)&a, &len);
        *bound = a;
    }
    return fd;
}

// Returns 0 when `stat` fails, so a failed lookup never matches a real namespace inode.
ino_t netnsInode(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

/* Runs the sockets made meanwhile in the network namespace `nsFd` (the one
 * the device first listened in), when the calling thread is elsewhere. */
class InNamespace {
public:
    explicit InNamespace(int nsFd)
    {
        if (nsFd < 0)
            return;
        struct stat target;
        // Two namespace handles are the same namespace when their inodes match, and then no switch
        // is done. `thread-self` makes the switch apply only to the calling thread.
        if (fstat(nsFd, &target) != 0 || target.st_ino == netnsInode("/proc/thread-self/ns/net"))
            return;
        old_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        // If `setns` fails, `old_` is reset so the destructor does not try to switch back.
        if (old_ >= 0 && setns(nsFd, CLONE_NEWNET) != 0) {
            close(old_);
            old_ = -1;
        }
    }
    ~InNamespace()
    {
        if (old_ >= 0) {
            setns(old_, CLONE_NEWNET);
            close(old_);
        }
    }

private:
    int old_ = -1;
};
}  // namespace

// The wire form is [address][length][data]. The length is the data size cast to one byte, for
// example {0, 1} to address 6 gives 06 02 00 01.
std::vector<uint8_t> Packet::wire() const
{
    std::vector<uint8_t> w;
    w.reserve(data.size() + 2);
    w.push_back(address);
    w.push_back((uint8_t)data.size());
    w.insert(w.end(), data.begin(), data.end());
    return w;
}

// Per-connection state, owned by `sessions_` and removed only by `run()` once dead, or by `stop()`
// after the thread has joined.
struct Device::Session {
    int id = 0;
    Transport transport = Transport::TCP;
    int fd = -1;
    bool permanent = false;  /* the pty master: never closed by faults */
    bool dead = false;
    std::vector<uint8_t> rx;     /* packet being parsed */
    std::vector<uint8_t> out;    /* bytes waiting for the fd */
    struct Pending {
        uint64_t due;
        Packet packet;
    };
    std::deque<Pending> pending;  /* delayed replies */
    // `syncRun` counts sync packets in the current burst on this connection, and `lastSync` is the
    // `nowMs()` of the latest one.
    int syncRun = 0;
    uint64_t lastSync = 0;
    int received = 0;
    // -1 means never. Otherwise the connection closes once `received` reaches this count.
    int dropAt = -1;  /* close after this many received packets */
};

// Made fresh for each incoming packet, so `slow_` and `sent_` cover the replies to that one
// request only.
class Device::SessionReplier : public Replier {
public:
    SessionReplier(Device& d, Session& s) : d_(d), s_(s) {}
    /* This request's replies are slow: the first leaves `ms` after now,
     * each further one `gapMs` after the one before. */
    void slow(uint32_t ms, uint32_t gapMs)
    {
        slow_ = true;
        slowMs_ = ms;
        gapMs_ = gapMs;
    }
    int sent() const { return sent_; }
    void send(const Packet& p) override
    {
        // Silent drops replies without counting them in `sent_`.
        if (d_.silent_)
            return;
        uint64_t delay = d_.delayMs_;
        // A delay rule replaces the global delay. With ms=500 and gapMs=100, the first reply is
        // due at +500, the second at +600 and the third at +700.
        if (slow_)
            delay = slowMs_ + (uint64_t)gapMs_ * (uint64_t)sent_;
        sent_++;
        if (delay > 0) {
            /* in the order they are due; equal times keep their order */
            uint64_t due = d_.nowMs() + delay;
            // The walk goes back from the end past entries due strictly later. With dues 100 and
            // 200, a new 150 lands between them, and a new 200 lands after the existing 200.
            auto at = s_.pending.end();
            while (at != s_.pending.begin() && std::prev(at)->due > due)
                --at;
            s_.pending.insert(at, {due, p});
            return;
        }
        // Undelayed replies are recorded at queueing time. Delayed ones are recorded by `run()`
        // when they fall due.
        d_.record(Direction::ToHost, s_, p);
        auto w = p.wire();
        s_.out.insert(s_.out.end(), w.begin(), w.end());
    }
    uint8_t moduleAddress() const override { return d_.config_.moduleAddress; }
    Transport transport() const override { return s_.transport; }
    int session() const override { return s_.id; }

private:
    Device& d_;
    Session& s_;
    bool slow_ = false;
    uint32_t slowMs_ = 0;
    uint32_t gapMs_ = 0;
    int sent_ = 0;
};

Device::Device(Config config) : config_(config)
{
    start_ = monoMs();
    // The default echo handler sends the request back unchanged, address included.
    handlers_[kEchoCommand] = [](const Packet& req, Replier& r) { r.send(req); };
    // Without the pipe the wake ends stay -1, `wake()` does nothing, and `run()` polls fd -1,
    // which poll ignores.
    if (pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0)
        wakeFd_[0] = wakeFd_[1] = -1;
}

Device::~Device()
{
    // The thread must be joined before the wake pipe it polls is closed.
    stop();
    if (wakeFd_[0] >= 0)
        close(wakeFd_[0]);
    if (wakeFd_[1] >= 0)
        close(wakeFd_[1]);
    if (netnsFd_ >= 0)
        close(netnsFd_);
}

uint64_t Device::nowMs() const
{
    // All `Record::ms` values and pending due times use this base.
    return monoMs() - start_;
}

void Device::wake()
{
    if (wakeFd_[1] >= 0) {
        char c = 1;
        // The pipe is non-blocking: if it is full, a wake is already pending and the lost byte
        // does not matter.
        ssize_t n = write(wakeFd_[1], &c, 1);
        (void)n;
    }
}

void Device::ensureThread()
{
    /* lock_ held */
    if (running_)
        return;
    running_ = true;
    // The new thread's `run()` blocks on `lock_` until the caller releases it.
    thread_ = std::thread([this] { run(); });
}

bool Device::listenTcp(const std::string& ip, uint16_t port, std::string* error)
{
    std::lock_guard<std::mutex> g(lock_);
    if (tcpListen_ >= 0) {
        setError(error, "already listening");
        return false;
    }
    struct sockaddr_in a;
    int fd = openListener(ip, port, 16, error, &a);
    if (fd < 0)
        return false;
    tcpListen_ = fd;
    tcpIp_ = ip;
    // The first successful `listenTcp` fixes the namespace that `goAway`/`comeBack` reopen
    // listeners in, even when they are called from another thread.
    if (netnsFd_ < 0)
        netnsFd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    tcpPort_ = ntohs(a.sin_port);
    tcpAddress_ = a.sin_addr.s_addr;
    ensureThread();
    wake();
    return true;
}

uint16_t Device::tcpPort() const
{
    std::lock_guard<std::mutex> g(lock_);
    return tcpPort_;
}

uint32_t Device::tcpAddress() const
{
    std::lock_guard<std::mutex> g(lock_);
    return tcpAddress_;
}

void Device::closeTcp()
{
    std::lock_guard<std::mutex> g(lock_);
    if (tcpListen_ >= 0) {
        // Closing here while `run()` polls the old fd is handled there: it only acts on the
        // listener entry whose fd still equals `tcpListen_`.
        close(tcpListen_);
        tcpListen_ = -1;
    }
    for (auto& s : sessions_)
        if (s->transport == Transport::TCP)
            closeSession(*s, false);
    wake();
}

bool Device::openPty(std::string* error)
{
    std::lock_guard<std::mutex> g(lock_);
    if (ptyMaster_ >= 0) {
        setError(error, "pty already open");
        return false;
    }
    int master = -1, slave = -1;
    std::string name;
    if (!OpenRawPty(&master, &slave, &name, error))
        return false;
    ptyMaster_ = master;
    // The slave fd is kept open so the master does not see a hangup when no host has the pty open.
    ptyHold_ = slave;
    ptyPath_ = name;
    auto s = std::make_unique<Session>();
    s->id = nextSession_++;
    s->transport = Transport::Pty;
    s->fd = master;
    // The pty session survives `dropConnections`, `goAway` and fault closes. Only `stop()` clears
    // the flag.
    s->permanent = true;
    sessions_.push_back(std::move(s));
    accepted_++;
    ensureThread();
    wake();
    return true;
}

std::string Device::ptyPath() const
{
    std::lock_guard<std::mutex> g(lock_);
    return ptyPath_;
}

bool Device::attachUsb(const std::string& dir, std::string* error)
{
    std::lock_guard<std::mutex> g(lock_);
    // The endpoint is created once and reused on later attaches, keeping the directory, serial
    // number and model of the first call.
    if (!usb_)
        usb_ = std::make_unique<SimUsbEndpoint>(dir, config_.serialNumber, config_.model);
    if (!usb_->attach(error))
        return false;
    ensureThread();
    wake();
    return true;
}

bool Device::goAway(bool reset, Away how)
{
    std::lock_guard<std::mutex> g(lock_);
    // A second `goAway` leaves state untouched, so `comeBack` still restores what the first one
    // saw.
    if (away_)
        return false;
    away_ = true;
    // Listeners closed and opened below must live in the namespace `listenTcp` used, whichever
    // thread calls this.
    InNamespace ns(netnsFd_);
    /* The port closes first, so that no new connection slips in while the
     * open ones end. */
    if (tcpListen_ >= 0) {
        /* shut down first: the simulator thread may be polling it, which
         * would keep it listening past close() */
        shutdown(tcpListen_, SHUT_RDWR);
        close(tcpListen_);
        tcpListen_ = -1;
        // Remembered so `comeBack` reopens TCP only if it was listening.
        tcpWasListening_ = true;
    }
    for (auto& s : sessions_)
        if (!s->dead && !s->permanent &&
            (s->transport == Transport::TCP || s->transport == Transport::USB))
            closeSession(*s, reset);
    if (tcpWasListening_ && how == Away::Silent) {
        /* A listener whose accept queue one connection of our own fills:
         * the host's SYNs are dropped without an answer. */
        std::string why;
        // Backlog 0 on the same ip:port. Once `filler_`'s connection occupies the queue, further
        // SYNs are dropped rather than refused.
        holdListen_ = openListener(tcpIp_, tcpPort_, 0, &why);
        if (holdListen_ < 0)
            fprintf(stderr, "devsim: silent listener: %s\n", why.c_str());
        if (holdListen_ >= 0) {
            filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            struct sockaddr_in a;
            memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_port = htons(tcpPort_);
            // `tcpAddress_` is already in network order, as taken from `sin_addr`.
            a.sin_addr.s_addr = tcpAddress_;
            if (filler_ >= 0)
                (void)connect(filler_, (struct sockaddr*)&a, sizeof a);
            // Waits up to 200 ms for the filler's non-blocking connect to complete, so the queue
            // is full before this returns.
            struct pollfd p = {filler_, POLLOUT, 0};
            (void)poll(&p, 1, 200);
        }
    }
    if (usb_ && usb_->attached()) {
        usb_->detach();
        usbWasAttached_ = true;
    }
    wake();
    return true;
}

bool Device::comeBack(std::string* error)
{
    std::lock_guard<std::mutex> g(lock_);
    if (!away_)
        return true;
    away_ = false;
    InNamespace ns(netnsFd_);
    // The filler and hold listener are closed before the real listener is reopened on the same
    // port.
    if (filler_ >= 0)
        close(filler_);
    if (holdListen_ >= 0)
        close(holdListen_);
    filler_ = holdListen_ = -1;
    bool ok = true;
    if (tcpWasListening_) {
        tcpWasListening_ = false;
        // The port saved from the first `listenTcp` is reused, so a system-picked port stays the
        // same after a restart.
        tcpListen_ = openListener(tcpIp_, tcpPort_, 16, error);
        ok = tcpListen_ >= 0;
    }
    if (usbWasAttached_ && usb_) {
        usbWasAttached_ = false;
        // The attach runs even when the TCP reopen failed, and its error text then replaces the
        // TCP one in `*error`.
        ok = usb_->attach(error) && ok;
    }
    wake();
    return ok;
}

bool Device::isAway() const
{
    std::lock_guard<std::mutex> g(lock_);
    return away_;
}

void Device::detachUsb()
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto& s : sessions_)
        if (s->transport == Transport::USB)
            closeSession(*s, false);
    if (usb_)
        usb_->detach();
    wake();
}

void Device::stop()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> g(lock_);
        running_ = false;
        wake();
        // The thread is joined outside the lock, because `run()` needs `lock_` to see `running_`
        // is false and return.
        t = std::move(thread_);
    }
    if (t.joinable())
        t.join();
    std::lock_guard<std::mutex> g(lock_);
    for (auto& s : sessions_)
        if (!s->dead) {
            // Clearing `permanent` lets `closeSession` close the pty master too.
            s->permanent = false;
            closeSession(*s, false);
        }
    sessions_.clear();
    if (tcpListen_ >= 0) {
        close(tcpListen_);
        tcpListen_ = -1;
    }
    if (ptyHold_ >= 0) {
        close(ptyHold_);
        ptyHold_ = -1;
    }
    ptyMaster_ = -1;  /* closed with its session */
    if (usb_)
        usb_->detach();
    if (filler_ >= 0)
        close(filler_);
    if (holdListen_ >= 0)
        close(holdListen_);
    filler_ = holdListen_ = -1;
    // `away_` is cleared, but `tcpWasListening_` and `usbWasAttached_` are left as they were.
    away_ = false;
    changed_.notify_all();
}

void Device::addModuleAddress(uint8_t address)
{
    std::lock_guard<std::mutex> g(lock_);
    if (std::find(extraAddresses_.begin(), extraAddresses_.end(), address) == extraAddresses_.end())
        extraAddresses_.push_back(address);
}

void Device::setHandler(uint8_t command, Handler handler)
{
    std::lock_guard<std::mutex> g(lock_);
    handlers_[command] = std::move(handler);
}

void Device::removeHandler(uint8_t command)
{
    std::lock_guard<std::mutex> g(lock_);
    handlers_.erase(command);
}

void Device::setSilent(bool silent)
{
    std::lock_guard<std::mutex> g(lock_);
    silent_ = silent;
}

void Device::setReplyDelay(uint32_t ms)
{
    std::lock_guard<std::mutex> g(lock_);
    delayMs_ = ms;
}

void Device::delayReplies(uint8_t address, const std::vector<uint8_t>& prefix, uint32_t ms,
                          uint32_t gapMs, int times)
{
    std::lock_guard<std::mutex> g(lock_);
    // times == 0 would never match usefully, so no rule is stored for it.
    if (times != 0)
        delayRules_.push_back({address, prefix, ms, gapMs, times});
}

void Device::clearReplyDelays()
{
    std::lock_guard<std::mutex> g(lock_);
    delayRules_.clear();
}

size_t Device::pendingReplies() const
{
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (auto& s : sessions_)
        if (!s->dead)
            n += s->pending.size();
    return n;
}

void Device::injectBytes(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto& s : sessions_) {
        if (s->dead)
            continue;
        // Raw bytes bypass `record()` and are kept with `raw` set, so `received()` and
        // `waitForReceived` skip them.
        if (recording_) {
            Record r;
            r.ms = nowMs();
            r.direction = Direction::ToHost;
            r.transport = s->transport;
            r.session = s->id;
            r.raw = true;
            r.bytes = bytes;
            records_.push_back(r);
        }
        s->out.insert(s->out.end(), bytes.begin(), bytes.end());
    }
    changed_.notify_all();
    wake();
}

void Device::sendPacket(const Packet& p)
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto& s : sessions_) {
        if (s->dead)
            continue;
        // Each open session gets its own record, so one call gives as many ToHost records as there
        // are open connections.
        record(Direction::ToHost, *s, p);
        auto w = p.wire();
        s->out.insert(s->out.end(), w.begin(), w.end());
    }
    wake();
}

void Device::sendHeartbeat(uint8_t value)
{
    // Goes to the configured module address only, not to any added addresses.
    sendPacket(Packet(config_.moduleAddress, {0, value}));
}

void Device::dropAfter(int n)
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto& s : sessions_)
        if (!s->dead)
            s->dropAt = s->received + n;
    dropAfter_ = n;
}

void Device::dropConnections(bool reset)
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto& s : sessions_)
        if (!s->dead && !s->permanent)
            closeSession(*s, reset);
    wake();
}

std::vector<Record> Device::records() const
{
    std::lock_guard<std::mutex> g(lock_);
    return records_;
}

std::vector<Packet> Device::received() const
{
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Packet> v;
    // Raw records are excluded, which keeps only packets the host sent.
    for (auto& r : records_)
        if (r.direction == Direction::FromHost && !r.raw)
            v.push_back(r.packet);
    return v;
}

void Device::setRecording(bool on)
{
    std::lock_guard<std::mutex> g(lock_);
    recording_ = on;
}

void Device::clearRecords()
{
    std::lock_guard<std::mutex> g(lock_);
    records_.clear();
}

bool Device::waitFor(const std::function<bool(const std::vector<Record>&)>& pred, int timeoutMs) const
{
    std::unique_lock<std::mutex> g(lock_);
    // The predicate is checked under `lock_` at each `changed_` notification. The result is its
    // value at the end, false on timeout unless it became true.
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(records_); });
}

bool Device::waitForReceived(size_t n, int timeoutMs) const
{
    return waitFor(
        [n](const std::vector<Record>& rs) {
            size_t c = 0;
            for (auto& r : rs)
                if (r.direction == Direction::FromHost && !r.raw)
                    c++;
            return c >= n;
        },
        timeoutMs);
}

int Device::lastRoute() const
{
    std::lock_guard<std::mutex> g(lock_);
    return lastRoute_;
}

uint32_t Device::framingErrors() const
{
    std::lock_guard<std::mutex> g(lock_);
    return framingErrors_;
}

int Device::connectionsAccepted() const
{
    std::lock_guard<std::mutex> g(lock_);
    return accepted_;
}

/* The USB sessions held now, the one just accepted included: a session
 * whose host has hung up already is not held, even before its end is read. */
void Device::noteUsbSessions()
{
    // Called by `run()` with `lock_` held, just after a USB accept.
    int held = 0;
    for (auto& s : sessions_) {
        if (s->dead || s->transport != Transport::USB)
            continue;
        // A zero timeout makes this a non-blocking check whether the host side has already hung
        // up.
        struct pollfd p = {s->fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            continue;
        held++;
    }
    peakUsb_ = std::max(peakUsb_, held);
}

int Device::peakUsbSessions() const
{
    std::lock_guard<std::mutex> g(lock_);
    return peakUsb_;
}

int Device::openConnections() const
{
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (auto& s : sessions_)
        if (!s->dead)
            n++;
    return n;
}

/* ---- simulator thread (lock_ held except while polling) ---- */

void Device::record(Direction d, const Session& s, const Packet& p)
{
    // With recording off, nothing is kept and no waiter is notified from here.
    if (!recording_)
        return;
    Record r;
    r.ms = nowMs();
    r.direction = d;
    r.transport = s.transport;
    r.session = s.id;
    r.packet = p;
    records_.push_back(std::move(r));
    changed_.notify_all();
}

void Device::closeSession(Session& s, bool reset)
{
    if (s.dead || s.permanent)
        return;
    // SO_LINGER with a zero timeout makes `close()` abort with RST instead of FIN. It is used only
    // for TCP.
    if (reset && s.transport == Transport::TCP) {
        struct linger l = {1, 0};
        setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(s.fd);
    s.fd = -1;
    s.dead = true;
    // Queued and delayed output is dropped, so nothing is sent or recorded for a closed session.
    s.out.clear();
    s.pending.clear();
    changed_.notify_all();
}

void Device::onBytes(Session& s, const uint8_t* data, size_t n)
{
    for (size_t i = 0; i < n && !s.dead; i++) {
        uint8_t b = data[i];
        // A packet start must be nonzero and even, or one of the two special addresses. Rejected
        // bytes are counted and skipped one at a time until one can start a packet.
        if (s.rx.empty()) {
            bool special = (b == kSyncAddress || b == kRouteAddress);
            if (b == 0 || ((b & 1) && !special)) {
                framingErrors_++;
                continue;
            }
            s.rx.push_back(b);
            continue;
        }
        if (s.rx.size() == 1) {
            // A bad length discards the stored address byte too, and parsing restarts at the next
            // byte.
            if (b > 28) {
                framingErrors_++;
                s.rx.clear();
                continue;
            }
            s.rx.push_back(b);
        } else {
            s.rx.push_back(b);
        }
        // A zero length completes at two bytes, so [0xAD][0x00] is handed on as soon as its length
        // byte arrives.
        if (s.rx.size() == (size_t)s.rx[1] + 2) {
            Packet p(s.rx[0], std::vector<uint8_t>(s.rx.begin() + 2, s.rx.end()));
            s.rx.clear();
            onPacket(s, p);
        }
    }
}

void Device::onPacket(Session& s, const Packet& p)
{
    // Every framed packet is recorded and counted, even if nothing answers it.
    record(Direction::FromHost, s, p);
    s.received++;
    SessionReplier reply(*this, s);
    DelayRule* slowRule = nullptr;
    // Only the first matching rule applies to a request.
    for (auto& r : delayRules_) {
        if (r.address == p.address && p.data.size() >= r.prefix.size() &&
            std::equal(r.prefix.begin(), r.prefix.end(), p.data.begin())) {
            slowRule = &r;
            reply.slow(r.ms, r.gapMs);
            break;
        }
    }
    const uint8_t addr = config_.moduleAddress;
    if (p.address == kSyncAddress && p.data.empty()) {
        uint64_t now = nowMs();
        // A gap strictly greater than `syncBurstMs` starts a new burst. With 50 ms and syncs at 0,
        // 10, 20, 30, 40 and 50, only the first two are answered, and a sync at 101 is answered
        // again.
        if (s.syncRun == 0 || now - s.lastSync > config_.syncBurstMs)
            s.syncRun = 0;
        s.syncRun++;
        s.lastSync = now;
        if (s.syncRun <= 2)
            reply.send(Packet(addr, {}));
    } else if (p.address == kRouteAddress && p.data.size() == 1) {
        // A route packet is stored only; it gets no reply and is not passed to any handler.
        lastRoute_ = p.data[0];
    } else if (p.address == addr || std::find(extraAddresses_.begin(), extraAddresses_.end(),
                                              p.address) != extraAddresses_.end()) {
        // Heartbeats are taken only at the configured address. Values 0 and 1 get 2 and 3; other
        // values get nothing and reach no handler. A {0, x} to an added address goes to the
        // handler for command 0.
        if (p.data.size() == 2 && p.data[0] == 0 && p.address == addr) {
            if (p.data[1] < 2)
                reply.send(Packet(addr, {0, (uint8_t)(p.data[1] + 2)}));
        } else if (!p.data.empty()) {
            auto it = handlers_.find(p.data[0]);
            // An empty `std::function` stored by `setHandler` is treated as no handler.
            if (it != handlers_.end() && it->second)
                it->second(p, reply);
        }
    }
    // A request that sent no reply does not use up the rule, and times of -1 is never decremented.
    // The erase index comes from the pointer's offset in `delayRules_`.
    if (slowRule != nullptr && reply.sent() > 0 && slowRule->times > 0 && --slowRule->times == 0)
        delayRules_.erase(delayRules_.begin() + (slowRule - delayRules_.data()));
    if (s.dropAt >= 0 && s.received >= s.dropAt) {
        // Replies to the final packet are written out before the connection closes; delayed ones
        // are discarded by `closeSession`.
        flushSession(s);
        closeSession(s, false);
    }
}

void Device::flushSession(Session& s)
{
    while (!s.dead && !s.out.empty()) {
        ssize_t n;
        if (s.transport == Transport::TCP)
            n = send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
        else
            n = write(s.fd, s.out.data(), s.out.size());
        if (n > 0) {
            // A partial write removes only the bytes sent, and the loop tries the rest.
            s.out.erase(s.out.begin(), s.out.begin() + n);
            continue;
        }
        // The socket is full or the call was interrupted, so the rest stays in `out` and `run()`
        // polls for POLLOUT.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        closeSession(s, false);
        return;
    }
}

void Device::run()
{
    std::unique_lock<std::mutex> g(lock_);
    std::vector<struct pollfd> fds;
    // `owners` runs in step with `fds`: index 0 is the wake pipe and listener entries have no
    // session.
    std::vector<Session*> owners;
    uint8_t buf[4096];
    while (running_) {
        fds.clear();
        owners.clear();
        fds.push_back({wakeFd_[0], POLLIN, 0});
        owners.push_back(nullptr);
        int tcpIndex = -1, usbIndex = -1;
        if (tcpListen_ >= 0) {
            tcpIndex = (int)fds.size();
            fds.push_back({tcpListen_, POLLIN, 0});
            owners.push_back(nullptr);
        }
        if (usb_ && usb_->listenFd() >= 0) {
            usbIndex = (int)fds.size();
            fds.push_back({usb_->listenFd(), POLLIN, 0});
            owners.push_back(nullptr);
        }
        uint64_t now = nowMs();
        // -1 waits until an fd is ready or `wake()` writes. Otherwise the wait is the time to the
        // earliest pending reply, and 0 if one is already due.
        int timeout = -1;
        for (auto& s : sessions_) {
            if (s->dead)
                continue;
            short ev = POLLIN;
            if (!s->out.empty())
                ev |= POLLOUT;
            fds.push_back({s->fd, ev, 0});
            owners.push_back(s.get());
            for (auto& p : s->pending) {
                int left = p.due > now ? (int)(p.due - now) : 0;
                if (timeout < 0 || left < timeout)
                    timeout = left;
            }
        }
        // The lock is released only while polling, so public methods can change state then.
        // Session objects are not freed meanwhile, since only this loop erases them.
        g.unlock();
        int n = poll(fds.data(), fds.size(), timeout);
        g.lock();
        if (!running_)
            break;
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            char c[64];
            // Drains every queued wake byte so the next poll does not return at once.
            while (read(wakeFd_[0], c, sizeof c) > 0) {
            }
        }
        // Acts only if the listener polled is still the current one; `closeTcp` or `goAway` may
        // have closed or replaced it during the poll.
        if (tcpIndex >= 0 && tcpListen_ == fds[tcpIndex].fd && (fds[tcpIndex].revents & POLLIN)) {
            int fd = accept4(tcpListen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto s = std::make_unique<Session>();
                s->id = nextSession_++;
                s->transport = Transport::TCP;
                s->fd = fd;
                if (dropAfter_ >= 0)
                    s->dropAt = dropAfter_;
                sessions_.push_back(std::move(s));
                accepted_++;
                changed_.notify_all();
            }
        }
        if (usbIndex >= 0 && usb_ && usb_->listenFd() == fds[usbIndex].fd &&
            (fds[usbIndex].revents & POLLIN)) {
            int fd = usb_->acceptHost(0);
            if (fd >= 0) {
                setNonBlocking(fd);
                auto s = std::make_unique<Session>();
                s->id = nextSession_++;
                s->transport = Transport::USB;
                s->fd = fd;
                if (dropAfter_ >= 0)
                    s->dropAt = dropAfter_;
                sessions_.push_back(std::move(s));
                accepted_++;
                noteUsbSessions();
                changed_.notify_all();
            }
        }
        for (size_t i = 0; i < fds.size(); i++) {
            Session* s = owners[i];
            // Skips sessions closed during the poll, and any whose fd changed since the poll set
            // was built.
            if (s == nullptr || s->dead || s->fd != fds[i].fd)
                continue;
            short re = fds[i].revents;
            if (re & POLLIN) {
                ssize_t k = read(s->fd, buf, sizeof buf);
                if (k > 0)
                    onBytes(*s, buf, (size_t)k);
                else if (k == 0 || (errno != EAGAIN && errno != EINTR))
                    closeSession(*s, false);
            } else if (re & (POLLHUP | POLLERR | POLLNVAL)) {
                closeSession(*s, false);
            }
        }
        now = nowMs();
        for (auto& s : sessions_) {
            while (!s->dead && !s->pending.empty() && s->pending.front().due <= now) {
                Packet p = s->pending.front().packet;
                s->pending.pop_front();
                // Setting silent also discards delayed replies that fall due afterwards.
                if (silent_)
                    continue;
                record(Direction::ToHost, *s, p);
                auto w = p.wire();
                s->out.insert(s->out.end(), w.begin(), w.end());
            }
            // Every live session is flushed each round, whether or not it was polled for POLLOUT.
            flushSession(*s);
        }
        // Dead sessions are freed here, after the loop that may have marked them, so `owners`
        // pointers stay valid through the round.
        sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                       [](const std::unique_ptr<Session>& s) { return s->dead; }),
                        sessions_.end());
    }
}

}  // namespace devsim
