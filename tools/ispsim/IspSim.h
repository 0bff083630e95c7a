/*
 * A stand-in for the NXP ISP boot-loader behind a UART, on a pseudo-terminal.
 *
 * It speaks the text protocol as the chip does: "?" -> "Synchronized", the
 * crystal line, then commands U, A, P, E, W (uuencoded lines, checksum every
 * 20 lines or at the end), C, G, N; echo is on until "A 0".  Flash is 16
 * sectors of 4 KB then 14 of 32 KB; erased bytes are 0xFF and a copy can
 * only clear bits, as on the chip.  Prepare is consumed by E and C.
 *
 * Every host run begins with a chip fresh from reset: a "?" at the start of
 * a command line starts a new session (echo on, locked, nothing prepared);
 * flash and RAM keep their contents.
 *
 * The host opens ptyPath() like a serial port; the stand-in keeps a slave
 * descriptor open so that the host's close and reopen do not end the pty.
 */
#ifndef FLINTOR_TOOLS_ISPSIM_H
#define FLINTOR_TOOLS_ISPSIM_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ispsim {

struct IspConfig {
    /* The four words of the N reply. */
    uint32_t serialNumber[4] = {0x11223344u, 0x55667788u, 0x99AABBCCu, 0xDDEEFF00u};
    /* Pace both directions at this line rate (10 bits per byte); 0: no pacing. */
    uint32_t pacingBaud = 0;
    /* Answer nothing at all. */
    bool silent = false;
    /* Answer RESEND to these checksum lines (1-based count over the run). */
    std::vector<int> resendOnChecksum;
    /* Answer `errorCode` to the `errorNth` (1-based) command starting with
     * `errorCommand` (0: none). */
    char errorCommand = 0;
    int errorNth = 1;
    int errorCode = 0;
    /* Reply to N with these lines instead of code 0 and the four words. */
    std::vector<std::string> serialReply;
};

class IspSim {
public:
    static constexpr uint32_t kFlashSize = 0x80000;
    static constexpr uint32_t kRamStart = 0x10000000u;
    static constexpr uint32_t kRamSize = 0x8000;

    explicit IspSim(const IspConfig& config = IspConfig());
    ~IspSim();
    IspSim(const IspSim&) = delete;
    IspSim& operator=(const IspSim&) = delete;

    /* Opens the pty and starts the thread; false with `error` set. */
    bool start(std::string* error = nullptr);
    void stop();
    const std::string& ptyPath() const { return m_path; }

    /* Waits (bounded) until every byte the host wrote has been taken in
     * and handled; false when the time ran out. */
    bool waitIdle(int timeoutMs);
    /* Command lines as received (without CR LF), data lines and checksums
     * left out. */
    std::vector<std::string> commands() const;
    /* The line rate the host had set when each command arrived. */
    std::vector<uint32_t> commandRates() const;
    std::vector<uint8_t> flash() const;
    /* Every byte that the host sent, in order. */
    uint64_t bytesReceived() const;
    uint64_t bytesSent() const;
    int checksums() const;
    int resends() const;
    bool started() const;
    bool synchronized() const;

private:
    void run();
    void onByte(uint8_t byte);
    void onLine(const std::string& line);
    void onCommand(const std::string& line);
    void onDataLine(const std::string& line);
    void send(const std::string& text);
    void reply(int code);
    void waitUntil(double t);
    bool sectorsPrepared(uint32_t first, uint32_t last) const;
    static int sectorOf(uint32_t address);
    double now() const;
    uint32_t lineRate() const;

    IspConfig m_config;
    std::string m_path;
    int m_master = -1;
    int m_slave = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;

    /* Protocol state (thread only, read under m_mutex). */
    enum class Phase { Sync, SyncLine, Crystal, Command, Data } m_phase = Phase::Sync;
    bool m_echo = true;
    bool m_unlocked = false;
    bool m_started = false;
    bool m_prepared[30] = {};
    std::string m_line;
    std::vector<std::string> m_commands;
    std::vector<uint32_t> m_commandRates;
    std::vector<uint8_t> m_flash;
    std::vector<uint8_t> m_ram;
    /* Write in progress. */
    uint32_t m_writeAddress = 0;
    uint32_t m_writeCount = 0;
    uint32_t m_writeDone = 0;       /* committed bytes */
    std::vector<uint8_t> m_group;   /* bytes since the last checksum */
    int m_groupLines = 0;
    bool m_expectChecksum = false;
    int m_checksums = 0;
    int m_resends = 0;
    std::vector<int> m_commandCounts = std::vector<int>(128, 0);
    uint64_t m_rx = 0;
    uint64_t m_tx = 0;
    /* Pacing clocks (seconds on the monotonic clock). */
    double m_rxClock = 0;
    double m_txClock = 0;
    double m_byteTime = 0;
};

}  // namespace ispsim

#endif
