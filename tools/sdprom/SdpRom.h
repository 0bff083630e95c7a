/*
 * Stand-in for an i.MX boot ROM in serial download mode, for tests and
 * benchmarks.  Two forms:
 *   - Serial: a pseudo-terminal (openSerial(); the host opens serialPath()).
 *     Commands are 16 bytes (no report id), data bytes follow WRITE_FILE
 *     raw; replies are a 4-byte security word and a 4-byte status word.
 *     A partial command followed by kCommandGapMs of silence is dropped (so
 *     bytes another program left on the line do not shift later commands).
 *   - HID: a simulated HID device 1FC9:0130 (attachHid(dir); the host gets
 *     FLINTOR_SIM_HID_DIR=dir).  Command reports id 1 (17 bytes), data
 *     reports id 2 (the first min(left, 1024) bytes after the id are image
 *     data); replies are report 3 (id + security word) and report 4 (id +
 *     status word + zeros, 65 bytes).
 * Words in replies are little-endian; numbers in commands big-endian.
 *
 * Behaviour: ERROR_STATUS is answered with the security word and the status
 * word; WRITE_FILE takes `count` data bytes into memory at its address and
 * then answers the final status (0x88888888 by default); JUMP_ADDRESS is
 * answered with the security word, after which the ROM is gone (it answers
 * nothing more; the HID device leaves) and, when setLiveLoader() was called,
 * the live loader appears after its delay as a simulated USB device: a
 * device simulator with a UEI store (system option 39 subindex 0-3 hold the
 * fingerprint words) and the upgrade protocol.
 *
 * Knobs: silent (records, never answers); an early reply once a number of
 * data bytes arrived (the host must abort); the final status; unanswered
 * ERROR_STATUS commands; the length of report 3; pacing of the serial form
 * at a line rate (10 bits per byte, both directions).
 *
 * Thread-safe: the ROM runs on its own thread.
 */
#ifndef SDPROM_SDPROM_H
#define SDPROM_SDPROM_H

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SimHidDevice;

namespace devsim {
class Device;
class UeiStore;
class UpgradeSim;
}  // namespace devsim

namespace sdprom {

constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kJumpAddress = 0x0B0B;
constexpr uint32_t kWriteComplete = 0x88888888u;
constexpr uint32_t kDefaultSecurity = 0xA5A5A5A5u;
constexpr uint32_t kDefaultStatus = 0x00000000u;
constexpr int kCommandGapMs = 50;

/* One command as the ROM decoded it. */
struct Command {
    uint16_t type = 0;
    uint32_t address = 0;
    uint8_t format = 0;
    uint32_t count = 0;
    uint32_t data = 0;
    uint8_t reserved = 0;
    std::vector<uint8_t> raw;  /* as received (HID: with the report id) */
};

struct LiveLoader {
    std::string usbDir;                /* what TESSAL_SIM_USB_DIR names */
    uint32_t serialNumber = 0xDEADDEAD;
    uint8_t model = 17;
    /* Fingerprint as printed: word 3-i is system option 39 subindex i. */
    std::array<uint32_t, 4> fingerprint = {{0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u}};
    uint32_t delayMs = 200;            /* from the jump to the enumeration */
    uint32_t rebootReturnMs = 100;     /* how long a REBOOT keeps it away */
};

class BootRom {
public:
    BootRom();
    ~BootRom();
    BootRom(const BootRom&) = delete;
    BootRom& operator=(const BootRom&) = delete;

    /* Serial form on a new pseudo-terminal. */
    bool openSerial(std::string* error = nullptr);
    std::string serialPath() const;
    /* HID form: the device appears in `dir`. */
    bool attachHid(const std::string& dir, std::string* error = nullptr);

    void setLiveLoader(const LiveLoader& loader);

    /* ---- knobs ---- */
    void setSilent(bool silent);
    /* After this many data bytes of a WRITE_FILE (0: right after the
     * command) the ROM sends a reply at once and drops the rest; -1 off. */
    void setEarlyReplyAfter(long dataBytes);
    void setFinalStatus(uint32_t status);
    void setSecurityWord(uint32_t word);
    void setStatusWord(uint32_t word);
    /* The next n ERROR_STATUS commands get no answer. */
    void setUnansweredStatus(int n);
    /* HID: bytes in report 3 (at least 5; the rest are 0xEE). */
    void setReport3Length(size_t length);
    /* Serial: bytes cross the line at most at baud/10 per second (0: off). */
    void setPacing(uint32_t baud);
    /* Serial: during a WRITE_FILE's data the ROM stops reading the line (the
     * host's writes stall once the line's buffers are full). */
    void setDeafDuringData(bool deaf);

    /* ---- observation ---- */
    /* Every byte from the host in order (HID: the reports back to back). */
    std::vector<uint8_t> received() const;
    /* HID: each report as the host wrote it. */
    std::vector<std::vector<uint8_t>> reports() const;
    std::vector<Command> commands() const;
    /* WRITE_FILE address -> the data bytes taken for it (last write wins). */
    std::map<uint32_t, std::vector<uint8_t>> memory() const;
    bool jumped() const;
    uint32_t jumpTarget() const;
    /* Waits until the ROM jumped and (when configured) the live loader is
     * on the bus. */
    bool waitLive(int timeoutMs) const;
    /* Times the host opened the HID device. */
    int hidOpens() const;
    void clearRecords();

    /* The live loader once it appeared (else null); owned by the ROM. */
    devsim::Device* liveDevice() const;
    devsim::UeiStore* liveStore() const;
    devsim::UpgradeSim* liveUpgrade() const;

    void stop();

private:
    enum class State { Command, Data, Discard, Gone };

    void run();
    void wake();
    void onSerialBytes(const uint8_t* bytes, size_t n, uint64_t nowMs);
    void onHidReport(const std::vector<uint8_t>& report, uint64_t nowMs);
    void onCommand(const uint8_t* body, const std::vector<uint8_t>& raw, uint64_t nowMs);
    void takeData(const uint8_t* bytes, size_t n);
    void finishWrite();
    void reply(uint32_t status, bool withStatus);
    void sendSerial(const std::vector<uint8_t>& bytes);
    void startLiveLoader();
    void occupyLine(size_t bytes);
    static uint64_t nowMs();
    static uint64_t nowUs();

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::thread thread_;
    bool running_ = false;
    bool stopping_ = false;
    int wake_[2] = {-1, -1};

    /* serial form */
    int ptyMaster_ = -1;
    int ptyHold_ = -1;
    std::string ptyPath_;
    std::vector<uint8_t> partial_;
    uint64_t lastByteMs_ = 0;
    uint64_t lineFreeUs_ = 0;
    uint32_t pacingBaud_ = 0;
    bool deaf_ = false;

    /* HID form */
    std::unique_ptr<SimHidDevice> hid_;
    int hidConn_ = -1;
    int hidOpens_ = 0;
    size_t report3Length_ = 5;

    State state_ = State::Command;
    uint32_t writeAddress_ = 0;
    uint32_t writeLeft_ = 0;
    uint32_t writeTaken_ = 0;
    long earlyAfter_ = -1;
    bool silent_ = false;
    uint32_t finalStatus_ = kWriteComplete;
    uint32_t security_ = kDefaultSecurity;
    uint32_t status_ = kDefaultStatus;
    int unanswered_ = 0;

    std::vector<uint8_t> received_;
    std::vector<std::vector<uint8_t>> reports_;
    std::vector<Command> commands_;
    std::map<uint32_t, std::vector<uint8_t>> memory_;
    bool jumped_ = false;
    uint32_t jumpTarget_ = 0;
    uint64_t liveDueMs_ = 0;

    bool haveLiveLoader_ = false;
    LiveLoader live_;
    bool liveUp_ = false;
    std::unique_ptr<devsim::Device> liveDevice_;
    std::unique_ptr<devsim::UeiStore> liveStore_;
    std::unique_ptr<devsim::UpgradeSim> liveUpgrade_;
};

}  // namespace sdprom

#endif
