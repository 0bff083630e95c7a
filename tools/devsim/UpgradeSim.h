/*
 * Firmware upgrade protocol (entity command 95, 0x5F) for the device
 * simulator.  Registers its handler on a Device and plays a device that
 * takes a loader, restarts into it, takes firmware images block by block
 * and reboots into them.
 *
 * Requests and replies (device side; numbers big-endian):
 *   INIT     5F 00                 -> 5F 00 loadBase(u32)
 *   DATA     5F 01 <1..26 bytes>   -> 5F 01 n
 *   LOAD     5F 02                 -> 5F 02, then the device restarts into
 *                                     its loader (see Restarts)
 *   PREPARE  5F 03 flags A3..A0    -> 5F 07 status blockSize(u16)
 *   SUM      5F 04                 -> 5F 07 status sum(u32)
 *   WRITE    5F 05 count(u16)      -> 5F 07 status
 *   REBOOT   5F 06                 -> nothing; the device restarts into the
 *                                     new firmware (see Restarts)
 *   DATA_UEI UEI set of option 10: chunks {5F, 8A, 20|idx, <=24 bytes, seq}
 *            (seq bit 7 = more follow, bits 0-6 = chunk number mod 128);
 *            after the last chunk -> {5F, CA, idx}
 *
 * The sum is the byte sum of every data byte since the last PREPARE, SUM or
 * WRITE.  Before LOAD, data bytes are loader code (kept per PREPARE address,
 * loader()); after LOAD each WRITE puts the bytes received since the last
 * PREPARE/WRITE into the flash image at the PREPARE address plus the bytes
 * already written for that object (a second PREPARE of the same address
 * starts the object again, as a retry does).
 *
 * Restarts: by default, after LOAD and after REBOOT the device restarts as a
 * real one does: `dropDelayMs` after the reply it drops its link (RST, or
 * FIN) and is away for `awayMs` (TCP connections refused, or their SYNs left
 * unanswered; USB unplugged), then comes back on the same address, port and
 * serial number (Device::goAway / comeBack).  Keeping the link across the
 * restart is a knob (what some loaders do).  A pseudo-terminal stays open:
 * there the mode switch is all.
 *
 * A request to another module address than the Device's own (a module
 * behind a router, see Device::addModuleAddress) is answered from that
 * address; LOAD and REBOOT then switch the mode only and leave the router's
 * link up.
 *
 * Thread-safe.  Actions that change the Device's transports (unplug, replug,
 * resets) run on a worker thread of this object, never inside the handler.
 * Destroy the UpgradeSim before its Device.
 */
#ifndef DEVSIM_UPGRADESIM_H
#define DEVSIM_UPGRADESIM_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceSim.h"

namespace devsim {

class UpgradeSim {
public:
    static constexpr uint8_t kCommand = 0x5F;

    enum class Step { Init, Data, Load, Prepare, Sum, Write, Reboot, DataUei, Count };
    enum class Fault {
        None,
        WrongCount,     /* DATA: count one less than received */
        WrongSum,       /* SUM: the device's sum is off by one */
        ErrorStatus,    /* PREPARE/SUM/WRITE: status 1; DATA_UEI: error reply 29;
                           INIT/LOAD/DATA: a reply with the wrong option */
        NoReply,        /* the request is taken but not answered (LOAD still restarts) */
        BlockSizeZero,  /* PREPARE: status 0, block size 0 */
        ShortReply,     /* INIT 5 bytes, PREPARE without block size, SUM without the
                           full sum, DATA without the count, WRITE without status */
        DropLink,       /* instead of answering, every connection is reset */
        NeverReturns    /* LOAD/REBOOT: the device leaves and never comes back */
    };
    enum class Mode { Application, Loader, Rebooted };

    /* How the device restarts after LOAD or REBOOT. */
    struct Restart {
        bool dropsLink = true;       /* false: the link is kept (the mode switches only) */
        uint32_t dropDelayMs = 0;    /* from the reply (LOAD) or the request (REBOOT) */
        uint32_t awayMs = 300;       /* then back on the same address and port */
        bool reset = true;           /* RST; false: FIN */
        Device::Away how = Device::Away::Refuse;
    };

    struct Prepare {
        uint8_t flags = 0;
        uint32_t address = 0;
        Mode mode = Mode::Application;
    };

    explicit UpgradeSim(Device& device);
    ~UpgradeSim();
    UpgradeSim(const UpgradeSim&) = delete;
    UpgradeSim& operator=(const UpgradeSim&) = delete;

    /* ---- behaviour ---- */
    void setBlockSize(uint16_t size);
    void setLoadBase(uint32_t base);
    /* Where the Device's simulated USB device is published (needed to come
     * back after LOAD and REBOOT over USB). */
    void setUsbDirectory(const std::string& dir);
    void setLoadRestart(const Restart& restart);
    void setRebootRestart(const Restart& restart);
    /* Shorthands: the time away; whether the link drops (and when). */
    void setLoadReturnDelay(uint32_t ms);
    void setRebootReturnDelay(uint32_t ms);
    void setLoadDropsLink(bool drop, uint32_t delayMs = 0);
    /* false: REBOOT leaves the link up (a device that never restarts). */
    void setRebootDrops(bool drop);
    /* Called (on the simulator's worker thread) as the device goes away
     * (true) and comes back (false): e.g. to silence its discovery replies
     * or take its network interface down. */
    void setAwayHook(std::function<void(bool away)> hook);
    /* Restarts so far (times the device went away after LOAD or REBOOT). */
    int restarts() const;

    /* ---- faults ---- */
    /* The fault hits occurrences after+1 ... after+times of the step's
     * requests (times -1: all from then on).  One fault per step. */
    void setFault(Step step, Fault fault, int times = -1, int after = 0);
    void clearFaults();
    /* After n more upgrade requests (any option) the link drops hard instead
     * of the n-th answer. */
    void dropAfterRequests(int n);

    /* ---- observation ---- */
    Mode mode() const;
    bool waitForMode(Mode mode, int timeoutMs) const;
    int requests(Step step) const;
    std::vector<Prepare> prepares() const;
    /* Flash image: PREPARE address -> bytes written from it. */
    std::map<uint32_t, std::vector<uint8_t>> flash() const;
    /* Loader code received before LOAD: PREPARE address -> bytes. */
    std::map<uint32_t, std::vector<uint8_t>> loader() const;
    /* Forgets requests, flash, loader, restarts and mode (back to
     * Application). */
    void reset();

private:
    struct FaultSpec {
        Fault fault = Fault::None;
        int times = -1;
        int after = 0;
    };
    struct Action {
        uint64_t due;
        std::function<void()> run;
    };

    void handle(const Packet& request, Replier& reply);
    Fault faultFor(Step step);  /* counts the request */
    void schedule(uint32_t delayMs, std::function<void()> run);
    void restart(Transport transport, const Restart& spec, bool never);
    void dropNow();
    void worker();
    static uint64_t nowMs();

    Device& device_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    uint16_t blockSize_ = 256;
    uint32_t loadBase_ = 0x20000000u;
    std::string usbDir_;
    Restart load_;
    Restart reboot_;
    std::function<void(bool)> awayHook_;
    int restarts_ = 0;
    int dropAfter_ = -1;
    bool dropping_ = false;  /* a drop is scheduled: requests are ignored until it ran */

    FaultSpec faults_[(int)Step::Count];
    int counts_[(int)Step::Count] = {};
    Mode mode_ = Mode::Application;
    std::vector<Prepare> prepares_;
    bool prepared_ = false;
    uint32_t address_ = 0;
    uint32_t objectOffset_ = 0;
    std::vector<uint8_t> block_;
    uint32_t sum_ = 0;
    std::vector<uint8_t> ueiPending_;
    uint8_t ueiNext_ = 0;
    std::map<uint32_t, std::vector<uint8_t>> flash_;
    std::map<uint32_t, std::vector<uint8_t>> loader_;

    std::mutex actionLock_;
    std::condition_variable actionChanged_;
    std::deque<Action> actions_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace devsim

#endif
