/*
 * Plays the device side of the firmware upgrade command. handle() runs under lock_ for each
 * request: it counts the request per step, picks any configured fault, updates the upgrade state
 * (PREPARE address, block, sum, loader and flash images, mode) and replies. Work that touches the
 * Device's transports (dropping links, going away, coming back) is queued by schedule() in a deque
 * ordered by due time, and worker() runs it on its own thread. Setters and observers guard their
 * fields with lock_. waitForMode() sleeps on changed_, which handle() and reset() notify when the
 * mode changes.
 */
#include "UpgradeSim.h"

#include <time.h>

#include <chrono>

namespace devsim {

namespace {
// Option codes in byte 1 of a request; kStatus is also the reply option for PREPARE, SUM and
// WRITE, and the option that ErrorStatus puts in the replies to INIT, DATA and LOAD.
constexpr uint8_t kInit = 0, kData = 1, kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5,
                  kReboot = 6, kStatus = 7, kDataUei = 10;
// A UEI set request has 0x80 in the option's top two bits, and its reply has 0xC0; in the
// specifier byte, 0x20 marks a request, 0x80 an error reply, and the low 5 bits are the index.
constexpr uint8_t kSetFlag = 0x80, kSetReplyFlags = 0xC0, kSpecifierRequest = 0x20,
                  kSpecifierError = 0x80;
// Error codes carried in the last byte of a UEI error reply.
constexpr uint8_t kErrPacket = 24, kErrInvalidOption = 29;

// Appends x big-endian, e.g. 0x20000000 gives 20 00 00 00.
void put32(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back((uint8_t)(x >> 24));
    v.push_back((uint8_t)(x >> 16));
    v.push_back((uint8_t)(x >> 8));
    v.push_back((uint8_t)x);
}
}  // namespace

// A monotonic clock keeps the due times of scheduled actions unaffected by changes to the wall
// clock.
uint64_t UpgradeSim::nowMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

// The worker is already running when the handler is installed, so a restart scheduled by the first
// request gets run.
UpgradeSim::UpgradeSim(Device& device) : device_(device)
{
    thread_ = std::thread([this] { worker(); });
    device_.setHandler(kCommand, [this](const Packet& r, Replier& rep) { handle(r, rep); });
}

// The handler goes first so no new request arrives. Setting stopping_ and clearing the queue under
// actionLock_ discards pending actions such as a comeBack, and makes schedule() calls from an
// action still running return without queueing.
UpgradeSim::~UpgradeSim()
{
    device_.removeHandler(kCommand);
    {
        std::lock_guard<std::mutex> g(actionLock_);
        stopping_ = true;
        actions_.clear();
    }
    actionChanged_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void UpgradeSim::setBlockSize(uint16_t size)
{
    std::lock_guard<std::mutex> g(lock_);
    blockSize_ = size;
}

void UpgradeSim::setLoadBase(uint32_t base)
{
    std::lock_guard<std::mutex> g(lock_);
    loadBase_ = base;
}

void UpgradeSim::setUsbDirectory(const std::string& dir)
{
    std::lock_guard<std::mutex> g(lock_);
    usbDir_ = dir;
}

void UpgradeSim::setLoadRestart(const Restart& restart)
{
    std::lock_guard<std::mutex> g(lock_);
    load_ = restart;
}

void UpgradeSim::setRebootRestart(const Restart& restart)
{
    std::lock_guard<std::mutex> g(lock_);
    reboot_ = restart;
}

// Only awayMs changes; the other Restart fields keep their values.
void UpgradeSim::setLoadReturnDelay(uint32_t ms)
{
    std::lock_guard<std::mutex> g(lock_);
    load_.awayMs = ms;
}

void UpgradeSim::setRebootReturnDelay(uint32_t ms)
{
    std::lock_guard<std::mutex> g(lock_);
    reboot_.awayMs = ms;
}

void UpgradeSim::setLoadDropsLink(bool drop, uint32_t delayMs)
{
    std::lock_guard<std::mutex> g(lock_);
    load_.dropsLink = drop;
    load_.dropDelayMs = delayMs;
}

void UpgradeSim::setRebootDrops(bool drop)
{
    std::lock_guard<std::mutex> g(lock_);
    reboot_.dropsLink = drop;
}

void UpgradeSim::setAwayHook(std::function<void(bool away)> hook)
{
    std::lock_guard<std::mutex> g(lock_);
    awayHook_ = std::move(hook);
}

int UpgradeSim::restarts() const
{
    std::lock_guard<std::mutex> g(lock_);
    return restarts_;
}

// after is shifted by the count so far: with 5 DATA requests seen, setFault(Data, NoReply, 2, 1)
// stores after 6 and hits the 7th and 8th. A negative after counts as 0, and an out-of-range step
// is ignored.
void UpgradeSim::setFault(Step step, Fault fault, int times, int after)
{
    std::lock_guard<std::mutex> g(lock_);
    if (step >= Step::Count)
        return;
    faults_[(int)step] = FaultSpec{fault, times, after < 0 ? 0 : after};
    /* counted from now on */
    faults_[(int)step].after += counts_[(int)step];
}

void UpgradeSim::clearFaults()
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto& f : faults_)
        f = FaultSpec();
    // Request counts are kept, so the counted-from-now offset stays consistent for later setFault
    // calls.
    dropAfter_ = -1;
}

// n of 0 or less never triggers, because handle() only counts down while dropAfter_ is positive.
void UpgradeSim::dropAfterRequests(int n)
{
    std::lock_guard<std::mutex> g(lock_);
    dropAfter_ = n;
}

UpgradeSim::Mode UpgradeSim::mode() const
{
    std::lock_guard<std::mutex> g(lock_);
    return mode_;
}

bool UpgradeSim::waitForMode(Mode mode, int timeoutMs) const
{
    std::unique_lock<std::mutex> g(lock_);
    // Returns true at once if the mode already matches, and false if the timeout passes without
    // it.
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return mode_ == mode; });
}

int UpgradeSim::requests(Step step) const
{
    std::lock_guard<std::mutex> g(lock_);
    return step < Step::Count ? counts_[(int)step] : 0;
}

std::vector<UpgradeSim::Prepare> UpgradeSim::prepares() const
{
    std::lock_guard<std::mutex> g(lock_);
    return prepares_;
}

std::map<uint32_t, std::vector<uint8_t>> UpgradeSim::flash() const
{
    std::lock_guard<std::mutex> g(lock_);
    return flash_;
}

std::map<uint32_t, std::vector<uint8_t>> UpgradeSim::loader() const
{
    std::lock_guard<std::mutex> g(lock_);
    return loader_;
}

// Faults, dropAfter_ and the configuration are kept; waiters are woken because the mode may have
// changed.
void UpgradeSim::reset()
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto& c : counts_)
        c = 0;
    mode_ = Mode::Application;
    prepares_.clear();
    prepared_ = false;
    address_ = objectOffset_ = 0;
    block_.clear();
    sum_ = 0;
    ueiPending_.clear();
    ueiNext_ = 0;
    flash_.clear();
    loader_.clear();
    restarts_ = 0;
    changed_.notify_all();
}

// Caller holds lock_. The count rises before the check, so every recognised request is counted,
// even one a fault leaves unanswered; n <= after skips the first after requests and n > after +
// times ends the run.
UpgradeSim::Fault UpgradeSim::faultFor(Step step)
{
    int& n = counts_[(int)step];
    n++;
    const FaultSpec& f = faults_[(int)step];
    if (f.fault == Fault::None || n <= f.after)
        return Fault::None;
    if (f.times >= 0 && n > f.after + f.times)
        return Fault::None;
    return f.fault;
}

// The new action goes after all those due at the same time or earlier, so equal due times run in
// scheduling order. The notify wakes the worker to re-check the front of the queue.
void UpgradeSim::schedule(uint32_t delayMs, std::function<void()> run)
{
    {
        std::lock_guard<std::mutex> g(actionLock_);
        if (stopping_)
            return;
        Action a{nowMs() + delayMs, std::move(run)};
        auto it = actions_.begin();
        while (it != actions_.end() && it->due <= a.due)
            ++it;
        actions_.insert(it, std::move(a));
    }
    actionChanged_.notify_all();
}

// Every wakeup loops back to the top because a new, earlier action or stopping_ may have arrived.
// Each action runs with actionLock_ released, so it can call schedule() and take lock_ without
// deadlock.
void UpgradeSim::worker()
{
    std::unique_lock<std::mutex> g(actionLock_);
    while (!stopping_) {
        if (actions_.empty()) {
            actionChanged_.wait(g);
            continue;
        }
        uint64_t now = nowMs();
        if (actions_.front().due > now) {
            actionChanged_.wait_for(g, std::chrono::milliseconds(actions_.front().due - now));
            continue;
        }
        auto run = std::move(actions_.front().run);
        actions_.pop_front();
        g.unlock();
        run();
        g.lock();
    }
}

// Caller holds lock_. While dropping_ is set, handle() ignores every request, until the worker has
// dropped the connections.
void UpgradeSim::dropNow()
{
    /* lock_ held */
    dropping_ = true;
    std::string dir = usbDir_;
    schedule(0, [this, dir] {
        device_.dropConnections(true);
        std::lock_guard<std::mutex> g(lock_);
        dropping_ = false;
    });
}

// Caller holds lock_. spec and the hook are copied into the action, so setters called later do not
// change a pending restart. never forces the drop even when spec.dropsLink is false.
void UpgradeSim::restart(Transport transport, const Restart& spec, bool never)
{
    /* lock_ held; runs right after the reply was queued (the Device flushes
     * it before the worker can take the Device's lock) */
    if (transport == Transport::Pty || (!spec.dropsLink && !never))
        return;  /* a pseudo-terminal stays open; or the link is kept */
    std::function<void(bool)> hook = awayHook_;
    schedule(spec.dropDelayMs, [this, spec, never, hook] {
        // If goAway() returns false, the restart is neither counted nor followed by a comeBack.
        if (!device_.goAway(spec.reset, spec.how))
            return;  /* away already */
        {
            std::lock_guard<std::mutex> g(lock_);
            restarts_++;
        }
        if (hook)
            hook(true);
        // The return is timed from the moment of going away, so the device is gone for awayMs
        // after dropDelayMs.
        if (!never)
            schedule(spec.awayMs, [this, hook] {
                device_.comeBack();
                if (hook)
                    hook(false);
            });
    });
}

// Requests too short to carry an option, or arriving while a drop is pending, get no reply and are
// not counted.
void UpgradeSim::handle(const Packet& req, Replier& reply)
{
    std::lock_guard<std::mutex> g(lock_);
    const auto& d = req.data;
    if (d.size() < 2 || dropping_)
        return;
    /* A module behind a router answers from its own address, and its
     * restarts leave the router's link alone. */
    const uint8_t addr = req.address;
    const bool behindRouter = req.address != reply.moduleAddress();
    const uint8_t option = d[1];
    auto send = [&](std::vector<uint8_t> data) { reply.send(Packet(addr, std::move(data))); };

    Step step;
    // 0x8A (set flag plus option 10) is DATA_UEI; options 0 to 6 map to the Step of the same
    // value. Option 7 and the rest are left unanswered and uncounted.
    const bool uei = (option & 0xC0) == kSetFlag && (option & 0x3F) == kDataUei;
    if (uei)
        step = Step::DataUei;
    else if (option <= kReboot)
        step = (Step)option;
    else
        return;  /* not an upgrade request this device knows */

    Fault fault = faultFor(step);
    // dropAfterRequests(3) answers two requests and drops on the third; that request has already
    // been counted.
    if (dropAfter_ > 0 && --dropAfter_ == 0) {
        dropAfter_ = -1;
        fault = Fault::DropLink;
    }
    if (fault == Fault::DropLink) {
        dropNow();
        return;
    }

    switch (step) {
    case Step::Init: {
        ueiPending_.clear();
        ueiNext_ = 0;
        if (fault == Fault::NoReply)
            return;
        // ErrorStatus answers with option kStatus in place of kInit; ShortReply cuts off the last
        // byte of loadBase, leaving 5 bytes.
        std::vector<uint8_t> r{kCommand, fault == Fault::ErrorStatus ? kStatus : kInit};
        put32(r, loadBase_);
        if (fault == Fault::ShortReply)
            r.pop_back();
        send(r);
        return;
    }
    case Step::Prepare: {
        // A PREPARE needs flags plus 4 address bytes; a shorter one gets status 1 and leaves the
        // state as it was.
        if (d.size() < 7) {
            send({kCommand, kStatus, 1});
            return;
        }
        Prepare p;
        p.flags = d[2];
        p.address = (uint32_t)d[3] << 24 | (uint32_t)d[4] << 16 | (uint32_t)d[5] << 8 | d[6];
        p.mode = mode_;
        prepares_.push_back(p);
        prepared_ = true;
        address_ = p.address;
        objectOffset_ = 0;
        block_.clear();
        sum_ = 0;
        ueiPending_.clear();
        ueiNext_ = 0;
        // Before LOAD the object goes to the loader map, afterwards to the flash image; either
        // restarts empty at this address.
        if (mode_ == Mode::Application)
            loader_[address_].clear();
        else
            flash_[address_].clear();
        if (fault == Fault::NoReply)
            return;
        // ShortReply keeps only command, option and status, dropping the big-endian block size.
        uint16_t bs = fault == Fault::BlockSizeZero ? 0 : blockSize_;
        std::vector<uint8_t> r{kCommand, kStatus, (uint8_t)(fault == Fault::ErrorStatus ? 1 : 0),
                               (uint8_t)(bs >> 8), (uint8_t)bs};
        if (fault == Fault::ShortReply)
            r.resize(3);
        send(r);
        return;
    }
    case Step::Data: {
        // The reply's count byte is n truncated to 8 bits; WrongCount reports n - 1.
        const size_t n = d.size() - 2;
        if (fault != Fault::NoReply && fault != Fault::WrongCount && fault != Fault::ErrorStatus) {
            /* the device keeps only chunks it acknowledged */
            for (size_t i = 2; i < d.size(); i++) {
                block_.push_back(d[i]);
                sum_ += d[i];
            }
            // Loader bytes are recorded only before LOAD and after a PREPARE.
            if (mode_ == Mode::Application && prepared_)
                loader_[address_].insert(loader_[address_].end(), d.begin() + 2, d.end());
        }
        if (fault == Fault::NoReply)
            return;
        std::vector<uint8_t> r{kCommand, fault == Fault::ErrorStatus ? kStatus : kData,
                               (uint8_t)(fault == Fault::WrongCount ? n - 1 : n)};
        if (fault == Fault::ShortReply)
            r.pop_back();
        send(r);
        return;
    }
    case Step::DataUei: {
        // The index falls back to 0 when the specifier byte is missing, so an error reply can
        // still be built.
        const uint8_t idx = d.size() >= 3 ? (uint8_t)(d[2] & 0x1F) : 0;
        auto ueiError = [&](uint8_t code) {
            send({kCommand, (uint8_t)(kDataUei | kSetReplyFlags), (uint8_t)(idx | kSpecifierError), code});
        };
        // A chunk needs the specifier, at least one payload byte and the sequence byte, and the
        // specifier must carry the request bit.
        if (d.size() < 4 || (d[2] & kSpecifierRequest) == 0) {
            ueiPending_.clear();
            ueiNext_ = 0;
            ueiError(kErrPacket);
            return;
        }
        const uint8_t seq = d.back();
        // Chunk numbers must run 0, 1, 2 … modulo 128, e.g. seq bytes 80, 81, 02 for three chunks;
        // a mismatch discards the partial data.
        if ((seq & 0x7F) != (ueiNext_ & 0x7F)) {
            ueiPending_.clear();
            ueiNext_ = 0;
            ueiError(kErrPacket);
            return;
        }
        // The payload lies between the specifier and the trailing sequence byte.
        ueiPending_.insert(ueiPending_.end(), d.begin() + 3, d.end() - 1);
        ueiNext_ = (uint8_t)((ueiNext_ + 1) & 0x7F);
        if (seq & 0x80) {
            /* more chunks follow: only the last one counts as a request */
            counts_[(int)Step::DataUei]--;
            return;
        }
        std::vector<uint8_t> bytes;
        bytes.swap(ueiPending_);
        ueiNext_ = 0;
        // ErrorStatus discards the reassembled bytes without adding them to the block or the sum.
        if (fault == Fault::ErrorStatus) {
            ueiError(kErrInvalidOption);
            return;
        }
        for (uint8_t b : bytes) {
            block_.push_back(b);
            sum_ += b;
        }
        if (mode_ == Mode::Application && prepared_)
            loader_[address_].insert(loader_[address_].end(), bytes.begin(), bytes.end());
        if (fault == Fault::NoReply)
            return;
        if (fault == Fault::ShortReply)
            send({kCommand, (uint8_t)(kDataUei | kSetReplyFlags)});
        else
            send({kCommand, (uint8_t)(kDataUei | kSetReplyFlags), idx});
        return;
    }
    case Step::Sum: {
        // WrongSum reports one more than the real sum.
        uint32_t sum = sum_ + (fault == Fault::WrongSum ? 1 : 0);
        sum_ = 0;  /* the block's bytes stay for the WRITE that follows */
        if (fault == Fault::NoReply)
            return;
        std::vector<uint8_t> r{kCommand, kStatus, (uint8_t)(fault == Fault::ErrorStatus ? 1 : 0)};
        put32(r, sum);
        // ShortReply keeps 2 of the 4 sum bytes.
        if (fault == Fault::ShortReply)
            r.resize(5);
        send(r);
        return;
    }
    case Step::Write:
        break;  /* below */
    case Step::Load: {
        // The reply is queued before the restart is scheduled. NoReply still switches to Loader
        // mode and restarts.
        bool never = fault == Fault::NeverReturns;
        if (fault == Fault::ErrorStatus)
            send({kCommand, kStatus, 1});
        else if (fault != Fault::NoReply)
            send({kCommand, kLoad});
        mode_ = Mode::Loader;
        prepared_ = false;
        block_.clear();
        sum_ = 0;
        changed_.notify_all();
        if (!behindRouter)
            restart(reply.transport(), load_, never);
        return;
    }
    case Step::Reboot: {
        bool never = fault == Fault::NeverReturns;
        // A REBOOT is counted even when ignored, and never gets a reply.
        if (!reboot_.dropsLink && !never)
            return;  /* the device ignores it: the link stays up */
        mode_ = Mode::Rebooted;
        changed_.notify_all();
        if (!behindRouter)
            restart(reply.transport(), reboot_, never);
        return;
    }
    default:
        return;
    }

    /* WRITE */
    uint32_t count = d.size() >= 4 ? ((uint32_t)d[2] << 8 | d[3]) : 0xFFFFFFFFu;
    // The count is big-endian from bytes 2 and 3; when they are missing, 0xFFFFFFFF can never
    // match the block size. block_ survives SUM, so WRITE checks all bytes received since the last
    // PREPARE or WRITE.
    bool ok = prepared_ && count == block_.size();
    if (ok && fault != Fault::ErrorStatus && fault != Fault::NoReply) {
        auto& image = flash_[address_];
        // Gaps are filled with 0xFF: offset 256 plus count 100 on a 256-byte image grows it to
        // 356.
        if (image.size() < objectOffset_ + count)
            image.resize(objectOffset_ + count, 0xFF);
        std::copy(block_.begin(), block_.end(), image.begin() + objectOffset_);
        objectOffset_ += count;
    }
    // The block is emptied even after a failed WRITE, so a retry must send its data again.
    block_.clear();
    sum_ = 0;
    if (fault == Fault::NoReply)
        return;
    if (fault == Fault::ShortReply) {
        send({kCommand, kStatus});
        return;
    }
    // Status 0 only when the write was accepted and no ErrorStatus fault applies.
    send({kCommand, kStatus, (uint8_t)(ok && fault != Fault::ErrorStatus ? 0 : 1)});
}

}  // namespace devsim
