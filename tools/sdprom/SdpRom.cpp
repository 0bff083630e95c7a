/*
 * Boot-ROM stand-in for the serial download protocol.
 */
#include "SdpRom.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "DeviceSim.h"
#include "RawPty.h"
#include "UeiStore.h"
#include "UpgradeSim.h"
#include "simhid/SimHidDevice.h"

namespace sdprom {

namespace {

// USB identity given to the simulated HID device in attachHid.
constexpr uint16_t kVendorId = 0x1FC9;
constexpr uint16_t kProductId = 0x0130;
// Every command is exactly 16 bytes: raw on serial, and after the ID byte of report 1 on HID.
constexpr size_t kCommandBody = 16;
// The most data taken from one report 2.
constexpr size_t kDataPerReport = 1024;
// Length of report 4, ID byte included.
constexpr size_t kInputReport = 65;
constexpr uint8_t kSystemCommand = 3;
constexpr uint8_t kFingerprintOption = 39;
// Poll tick used while a partial command or discard state needs the command gap checked.
constexpr int kTickMs = 10;

// Command fields are big-endian.
uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Reply words are little-endian.
void putLE32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

void setError(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
}

}  // namespace

BootRom::BootRom()
{
    // On failure both ends stay -1, so wake() writes nothing.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
}

BootRom::~BootRom()
{
    // The thread is joined first, so it cannot touch the live objects while they are destroyed.
    stop();
    /* The live loader's parts go before its device. */
    liveUpgrade_.reset();
    liveStore_.reset();
    if (liveDevice_)
        liveDevice_->stop();
    liveDevice_.reset();
    if (ptyMaster_ >= 0)
        close(ptyMaster_);
    if (ptyHold_ >= 0)
        close(ptyHold_);
    for (int fd : wake_)
        if (fd >= 0)
            close(fd);
}

uint64_t BootRom::nowMs()
{
    return nowUs() / 1000u;
}

uint64_t BootRom::nowUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void BootRom::occupyLine(size_t bytes)
{
    /* A line that was busy a moment ago is still busy: the time this thread
     * lost between reads is not given away, so the rate holds on average. */
    const uint64_t now = nowUs();
    // lineFreeUs_ is when the simulated line next goes idle; it restarts from now only after more
    // than 20 ms of idleness.
    if (lineFreeUs_ + 20000u < now)
        lineFreeUs_ = now;
    // Each byte adds ten bit times, e.g. 16 bytes at 115200 baud add 1388 microseconds.
    lineFreeUs_ += uint64_t(bytes) * 10000000u / pacingBaud_;
}

void BootRom::wake()
{
    // One byte makes poll in run return; if the nonblocking pipe is full the write fails, and a
    // byte already pending still wakes the thread.
    if (wake_[1] >= 0) {
        char c = 1;
        ssize_t n = write(wake_[1], &c, 1);
        (void)n;
    }
}

bool BootRom::openSerial(std::string* error)
{
    std::lock_guard<std::mutex> g(lock_);
    // Serial and HID exclude each other; the thread starts with the first transport.
    if (ptyMaster_ >= 0 || hid_) {
        setError(error, "already open");
        return false;
    }
    if (!devsim::OpenRawPty(&ptyMaster_, &ptyHold_, &ptyPath_, error))
        return false;
    if (!running_) {
        running_ = true;
        thread_ = std::thread(&BootRom::run, this);
    }
    return true;
}

std::string BootRom::serialPath() const
{
    std::lock_guard<std::mutex> g(lock_);
    return ptyPath_;
}

bool BootRom::attachHid(const std::string& dir, std::string* error)
{
    std::lock_guard<std::mutex> g(lock_);
    if (ptyMaster_ >= 0 || hid_) {
        setError(error, "already open");
        return false;
    }
    hid_ = std::make_unique<SimHidDevice>(dir, kVendorId, kProductId);
    if (!hid_->attach(error)) {
        hid_.reset();
        return false;
    }
    if (!running_) {
        running_ = true;
        thread_ = std::thread(&BootRom::run, this);
    }
    // Wakes the thread so it rebuilds its poll set and starts watching the new listening socket.
    wake();
    return true;
}

void BootRom::setLiveLoader(const LiveLoader& loader)
{
    std::lock_guard<std::mutex> g(lock_);
    live_ = loader;
    haveLiveLoader_ = true;
}

void BootRom::setSilent(bool silent)
{
    std::lock_guard<std::mutex> g(lock_);
    silent_ = silent;
}

void BootRom::setEarlyReplyAfter(long dataBytes)
{
    std::lock_guard<std::mutex> g(lock_);
    earlyAfter_ = dataBytes;
}

void BootRom::setFinalStatus(uint32_t status)
{
    std::lock_guard<std::mutex> g(lock_);
    finalStatus_ = status;
}

void BootRom::setSecurityWord(uint32_t word)
{
    std::lock_guard<std::mutex> g(lock_);
    security_ = word;
}

void BootRom::setStatusWord(uint32_t word)
{
    std::lock_guard<std::mutex> g(lock_);
    status_ = word;
}

void BootRom::setUnansweredStatus(int n)
{
    std::lock_guard<std::mutex> g(lock_);
    unanswered_ = n;
}

void BootRom::setReport3Length(size_t length)
{
    std::lock_guard<std::mutex> g(lock_);
    // Report 3 keeps at least the ID byte and the security word; reply pads any extra length with
    // 0xEE.
    report3Length_ = std::max<size_t>(length, 5);
}

void BootRom::setDeafDuringData(bool deaf)
{
    std::lock_guard<std::mutex> g(lock_);
    deaf_ = deaf;
}

void BootRom::setPacing(uint32_t baud)
{
    std::lock_guard<std::mutex> g(lock_);
    pacingBaud_ = baud;
}

std::vector<uint8_t> BootRom::received() const
{
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}

std::vector<std::vector<uint8_t>> BootRom::reports() const
{
    std::lock_guard<std::mutex> g(lock_);
    return reports_;
}

std::vector<Command> BootRom::commands() const
{
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
}

std::map<uint32_t, std::vector<uint8_t>> BootRom::memory() const
{
    std::lock_guard<std::mutex> g(lock_);
    return memory_;
}

bool BootRom::jumped() const
{
    std::lock_guard<std::mutex> g(lock_);
    return jumped_;
}

uint32_t BootRom::jumpTarget() const
{
    std::lock_guard<std::mutex> g(lock_);
    return jumpTarget_;
}

bool BootRom::waitLive(int timeoutMs) const
{
    std::unique_lock<std::mutex> g(lock_);
    // Woken by onCommand and startLiveLoader; true once the ROM has jumped and a configured live
    // loader is up, false on timeout.
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] {
        return jumped_ && (!haveLiveLoader_ || liveUp_);
    });
}

int BootRom::hidOpens() const
{
    std::lock_guard<std::mutex> g(lock_);
    return hidOpens_;
}

void BootRom::clearRecords()
{
    // Only the logs are cleared; jump state and settings stay.
    std::lock_guard<std::mutex> g(lock_);
    received_.clear();
    reports_.clear();
    commands_.clear();
    memory_.clear();
}

devsim::Device* BootRom::liveDevice() const
{
    std::lock_guard<std::mutex> g(lock_);
    // The object stays owned by the ROM until its destructor.
    return liveDevice_.get();
}

devsim::UeiStore* BootRom::liveStore() const
{
    std::lock_guard<std::mutex> g(lock_);
    return liveStore_.get();
}

devsim::UpgradeSim* BootRom::liveUpgrade() const
{
    std::lock_guard<std::mutex> g(lock_);
    return liveUpgrade_.get();
}

void BootRom::stop()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        // Set under the lock, then wake, so run exits at its next check of the flag.
        stopping_ = true;
    }
    wake();
    if (thread_.joinable())
        thread_.join();
    // The HID connection is closed only after the join, once the thread no longer uses it; the pty
    // stays open until destruction.
    std::lock_guard<std::mutex> g(lock_);
    if (hidConn_ >= 0) {
        close(hidConn_);
        hidConn_ = -1;
    }
    hid_.reset();
}

/* ---- the ROM thread ---- */

void BootRom::run()
{
    devsim::AnswerLikeAChip();
    std::vector<uint8_t> buffer(4096);
    for (;;) {
        struct pollfd fds[3];
        int count = 0;
        int pty = -1, listenFd = -1, conn = -1;
        int timeout = -1;
        {
            // The poll set is rebuilt under the lock each round, since transports and state change
            // between rounds.
            std::lock_guard<std::mutex> g(lock_);
            if (stopping_)
                return;
            // The wake pipe is always entry 0; the dispatch loop below starts at 1.
            fds[count++] = {wake_[0], POLLIN, 0};
            uint64_t now = nowMs();
            const uint64_t usNow = nowUs();
            if (ptyMaster_ >= 0) {
                // Deaf mode leaves the pty out of the poll set during data, so the host's bytes
                // pile up unread.
                if (deaf_ && state_ == State::Data) {
                    /* not reading */
                } else if (pacingBaud_ != 0 && lineFreeUs_ > usNow) {
                    timeout = int((lineFreeUs_ - usNow + 999) / 1000);
                } else {
                    pty = ptyMaster_;
                    fds[count++] = {pty, POLLIN, 0};
                }
                // A pending partial command or a discard needs a tick so the command gap can
                // expire.
                if (!partial_.empty() || state_ == State::Discard)
                    timeout = timeout < 0 ? kTickMs : std::min(timeout, kTickMs);
            }
            // Accepting only while no host is connected: one connection at a time.
            if (hid_ && hid_->attached() && hidConn_ < 0) {
                listenFd = hid_->listenFd();
                fds[count++] = {listenFd, POLLIN, 0};
            }
            if (hidConn_ >= 0) {
                conn = hidConn_;
                fds[count++] = {conn, POLLIN, 0};
            }
            // Wake in time to start the live loader when it is due.
            if (jumped_ && haveLiveLoader_ && !liveUp_) {
                int left = liveDueMs_ > now ? int(liveDueMs_ - now) : 0;
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
        }
        int rc = poll(fds, nfds_t(count), timeout);
        if (rc < 0 && errno != EINTR)
            return;
        if (rc > 0 && (fds[0].revents & POLLIN) != 0) {
            char drain[64];
            // All wake bytes are drained so the next poll does not fire for them again.
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        std::unique_lock<std::mutex> g(lock_);
        if (stopping_)
            return;
        uint64_t now = nowMs();
        // Entries are matched against the descriptors chosen under the lock; the HID connection
        // only if it is still the current one.
        for (int i = 1; i < count && rc > 0; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == pty) {
                size_t want = buffer.size();
                if (pacingBaud_ != 0)  /* about 10 ms of line time per read */
                    want = std::max<size_t>(16, std::min<size_t>(want, pacingBaud_ / 1000));
                ssize_t n = read(pty, buffer.data(), want);
                if (n > 0) {
                    if (pacingBaud_ != 0)
                        occupyLine(size_t(n));
                    onSerialBytes(buffer.data(), size_t(n), now);
                }
            } else if (fds[i].fd == listenFd && hid_) {
                int fd = hid_->acceptHost(0);
                if (fd >= 0) {
                    hidConn_ = fd;
                    ++hidOpens_;
                }
            } else if (fds[i].fd == conn && hidConn_ == conn) {
                std::vector<uint8_t> report;
                int got = SimHidDevice::receive(conn, &report, 0);
                // A failed or closed connection returns a half-finished transfer to command state,
                // unless the ROM has jumped.
                if (got < 0) {
                    close(hidConn_);
                    hidConn_ = -1;
                    if (state_ != State::Gone)
                        state_ = State::Command;
                } else if (got > 0) {
                    onHidReport(report, now);
                }
            }
        }
        /* A partial command left alone for the gap is dropped. */
        if (ptyMaster_ >= 0 && now - lastByteMs_ >= uint64_t(kCommandGapMs)) {
            partial_.clear();
            if (state_ == State::Discard)
                state_ = State::Command;
        }
        if (jumped_ && haveLiveLoader_ && !liveUp_ && now >= liveDueMs_) {
            // The lock is released because startLiveLoader takes it itself and builds its objects
            // outside it.
            g.unlock();
            startLiveLoader();
        }
    }
}

void BootRom::onSerialBytes(const uint8_t* bytes, size_t n, uint64_t nowMs)
{
    // Every byte is logged first, including those then dropped.
    received_.insert(received_.end(), bytes, bytes + n);
    // A stale partial command is dropped when new bytes arrive after the gap.
    if (!partial_.empty() && nowMs - lastByteMs_ >= uint64_t(kCommandGapMs))
        partial_.clear();
    lastByteMs_ = nowMs;
    size_t i = 0;
    while (i < n) {
        switch (state_) {
        case State::Gone:
        // After a jump or an early reply the rest of this read is thrown away; Discard ends only
        // through the gap check in run.
        case State::Discard:
            return;
        case State::Data: {
            // Data takes at most writeLeft_ bytes; the rest of the read is handled in whatever
            // state takeData leaves.
            size_t take = std::min<size_t>(n - i, writeLeft_);
            takeData(bytes + i, take);
            i += take;
            break;
        }
        case State::Command: {
            size_t take = std::min(n - i, kCommandBody - partial_.size());
            partial_.insert(partial_.end(), bytes + i, bytes + i + take);
            i += take;
            // Sixteen bytes make a command; the swap leaves partial_ empty for the next one.
            if (partial_.size() == kCommandBody) {
                std::vector<uint8_t> body;
                body.swap(partial_);
                onCommand(body.data(), body, nowMs);
            }
            break;
        }
        }
    }
}

void BootRom::onHidReport(const std::vector<uint8_t>& report, uint64_t nowMs)
{
    received_.insert(received_.end(), report.begin(), report.end());
    reports_.push_back(report);
    if (report.empty() || state_ == State::Gone)
        return;
    // Report 1 must be exactly 17 bytes and restarts command state, even after an early reply;
    // report 2 counts only during a write, and other reports are only logged.
    if (report[0] == 1 && report.size() == 1 + kCommandBody) {
        state_ = State::Command;
        onCommand(report.data() + 1, report, nowMs);
    } else if (report[0] == 2 && state_ == State::Data) {
        // Bytes past writeLeft_ are dropped, e.g. a 1025-byte report with 100 bytes left stores
        // 100.
        size_t take = std::min<size_t>({report.size() - 1, kDataPerReport, size_t(writeLeft_)});
        takeData(report.data() + 1, take);
    }
}

void BootRom::onCommand(const uint8_t* body, const std::vector<uint8_t>& raw, uint64_t nowMs)
{
    Command c;
    // Layout, all big-endian: type 2 bytes, address 4, format 1, count 4, data 4, reserved 1, 16
    // bytes in all.
    c.type = uint16_t(body[0] << 8 | body[1]);
    c.address = be32(body + 2);
    c.format = body[6];
    c.count = be32(body + 7);
    c.data = be32(body + 11);
    c.reserved = body[15];
    c.raw = raw;
    commands_.push_back(c);
    changed_.notify_all();
    switch (c.type) {
    case kErrorStatus:
        // The next unanswered_ status queries get no reply at all.
        if (unanswered_ > 0) {
            --unanswered_;
            return;
        }
        reply(status_, true);
        return;
    case kWriteFile:
        writeAddress_ = c.address;
        writeLeft_ = c.count;
        writeTaken_ = 0;
        // A new write to an address replaces what was stored there.
        memory_[c.address].clear();
        state_ = State::Data;
        // earlyAfter_ 0 answers right after the command and discards all data; a negative value
        // never answers early.
        if (earlyAfter_ == 0) {
            reply(status_, true);
            state_ = State::Discard;
            return;
        }
        // A zero-count write completes at once.
        if (writeLeft_ == 0)
            finishWrite();
        return;
    case kJumpAddress:
        // The jump reply carries the security word only.
        reply(status_, false);
        jumped_ = true;
        jumpTarget_ = c.address;
        state_ = State::Gone;
        // Without a live loader the due time is simply now, and run never starts one because
        // haveLiveLoader_ is false.
        liveDueMs_ = nowMs + (haveLiveLoader_ ? live_.delayMs : 0);
        if (hid_) {
            /* The ROM's HID device leaves the bus once it jumped. */
            hid_->detach();
            if (hidConn_ >= 0) {
                close(hidConn_);
                hidConn_ = -1;
            }
        }
        changed_.notify_all();
        return;
    default:
        return; /* not a command: ignored */
    }
}

void BootRom::takeData(const uint8_t* bytes, size_t n)
{
    std::vector<uint8_t>& mem = memory_[writeAddress_];
    mem.insert(mem.end(), bytes, bytes + n);
    writeLeft_ -= uint32_t(n);
    writeTaken_ += uint32_t(n);
    // Early reply once earlyAfter_ bytes have arrived before the write ends, e.g. 2048 of 4096
    // replies after 2048 bytes, and that write never completes.
    if (earlyAfter_ > 0 && long(writeTaken_) >= earlyAfter_ && writeLeft_ > 0) {
        reply(status_, true);
        state_ = State::Discard;
        // Over HID, data reports outside Data state are ignored, so command state is restored at
        // once; serial needs Discard to absorb the bytes still on the line.
        if (hid_)
            state_ = State::Command; /* HID: later data reports are ignored */
        return;
    }
    if (writeLeft_ == 0)
        finishWrite();
}

void BootRom::finishWrite()
{
    // Command state is restored before the reply goes out.
    state_ = State::Command;
    reply(finalStatus_, true);
}

void BootRom::reply(uint32_t status, bool withStatus)
{
    // Silent drops every reply on both transports.
    if (silent_)
        return;
    // Serial sends the security word and then the optional status as raw bytes; HID sends report 3
    // and, with status, report 4 padded to 65 bytes.
    if (ptyMaster_ >= 0) {
        std::vector<uint8_t> bytes;
        putLE32(bytes, security_);
        if (withStatus)
            putLE32(bytes, status);
        sendSerial(bytes);
        return;
    }
    if (hidConn_ < 0)
        return;
    std::vector<uint8_t> r3{3};
    putLE32(r3, security_);
    r3.resize(report3Length_, 0xEE);
    SimHidDevice::send(hidConn_, r3);
    if (withStatus) {
        std::vector<uint8_t> r4{4};
        putLE32(r4, status);
        r4.resize(kInputReport, 0);
        SimHidDevice::send(hidConn_, r4);
    }
}

void BootRom::sendSerial(const std::vector<uint8_t>& bytes)
{
    if (pacingBaud_ != 0)
        occupyLine(bytes.size()); /* before the next byte can be read */
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(ptyMaster_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; /* the buffer is full: the reply is lost, as on a line */
    }
}

void BootRom::startLiveLoader()
{
    // The config is copied under the lock; the device, store and upgrade are built without it,
    // then published and waitLive is woken.
    LiveLoader cfg;
    {
        std::lock_guard<std::mutex> g(lock_);
        cfg = live_;
    }
    devsim::Config dc;
    dc.serialNumber = cfg.serialNumber;
    dc.model = cfg.model;
    auto device = std::make_unique<devsim::Device>(dc);
    auto store = std::make_unique<devsim::UeiStore>(*device);
    // Fingerprint words go in reverse order: sub 0 gets fingerprint[3].
    for (uint8_t sub = 0; sub < 4; ++sub)
        store->put(dc.moduleAddress, kSystemCommand, kFingerprintOption, 0, sub,
                   cfg.fingerprint[3 - sub], devsim::ValueKind::U32);
    auto upgrade = std::make_unique<devsim::UpgradeSim>(*device);
    upgrade->setUsbDirectory(cfg.usbDir);
    upgrade->setRebootReturnDelay(cfg.rebootReturnMs);
    std::string error;
    device->attachUsb(cfg.usbDir, &error);
    std::lock_guard<std::mutex> g(lock_);
    liveDevice_ = std::move(device);
    liveStore_ = std::move(store);
    liveUpgrade_ = std::move(upgrade);
    liveUp_ = true;
    changed_.notify_all();
}

}  // namespace sdprom
