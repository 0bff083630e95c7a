/*
 * Simulates a serial boot-loader on a pseudo-terminal. start() launches a thread that polls the
 * pty master and a wake pipe, and feeds each received byte to onByte under m_mutex. onByte
 * assembles lines and hands them to onLine, which dispatches by phase to the sync handshake,
 * onCommand or onDataLine. Replies go through send(); when pacing is set, it delays each write so
 * bytes seem to cross a line at pacingBaud, ten bits per byte, tracked by m_rxClock and m_txClock.
 * W fills RAM through checksummed uuencoded groups and C ANDs RAM into flash, while the getters
 * copy state under the same mutex for other threads.
 */
#include "IspSim.h"

#include "devsim/RawPty.h"

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace ispsim {

namespace {

// Highest sector number: sectors 0 to 15 are 4 KB and 16 to 29 are 32 KB, which together fill
// kFlashSize and match sectorOf and the 30-entry m_prepared.
constexpr int kLastSector = 29;
// The only argument U accepts; any other number is answered with code 16.
constexpr int kUnlockCode = 23130;
// A data group closes after this many uuencoded lines, or earlier at the end of the write, and a
// checksum line is then expected.
constexpr int kLinesPerChecksum = 20;

// Maps one uuencode character to its 6-bit value; the backquote stands for zero, and masking with
// 63 folds a space (0x20) to zero as well.
int sDecode(char c)
{
    return c == '`' ? 0 : ((c - 0x20) & 63);
}

/* One uuencoded line into bytes; false for a malformed line. */
bool sUUDecode(const std::string& line, std::vector<uint8_t>* out)
{
    if (line.empty())
        return false;
    // The first character carries the byte count of the line, e.g. 'M' (0x4D) gives 45, the most a
    // line may carry.
    size_t n = (size_t)sDecode(line[0]);
    // Each group of four characters holds three bytes, so 45 bytes need 15 groups, or 61
    // characters counting the length character.
    size_t groups = (n + 2) / 3;
    // Trailing characters beyond the groups are accepted; only a count above 45 or a line too
    // short for its count is refused.
    if (n > 45 || line.size() < 1 + groups * 4)
        return false;
    for (size_t g = 0; g < groups; ++g) {
        uint32_t v = 0;
        // Four 6-bit values pack into 24 bits, most significant first.
        for (int k = 0; k < 4; ++k)
            v = (v << 6) | (uint32_t)sDecode(line[1 + g * 4 + k]);
        uint8_t b[3] = {(uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
        // The last group may carry padding beyond n; only the first n bytes are kept, e.g. n=4
        // keeps three bytes of the first group and one of the second.
        for (size_t k = 0; k < 3; ++k)
            if (g * 3 + k < n)
                out->push_back(b[k]);
    }
    return true;
}

/* The `count` numbers after a command letter, blank-separated, nothing else
 * (a trailing "T" is allowed for G). */
bool sNumbers(const std::string& line, int count, long* values, bool thumb = false)
{
    // Starts right after the command letter.
    const char* p = line.c_str() + 1;
    for (int i = 0; i < count; ++i) {
        // Each number must follow a space; strtol then skips any further blanks, so "P  1 2" also
        // parses.
        if (*p != ' ')
            return false;
        char* end = nullptr;
        errno = 0;
        // Signs are accepted, so negative values get through; the commands do their own range
        // checks.
        values[i] = strtol(p, &end, 10);
        // No digits at all, or a value out of range for long, rejects the line.
        if (end == p || errno != 0)
            return false;
        p = end;
    }
    // Only a single space followed by T is accepted as the thumb suffix.
    if (thumb && strcmp(p, " T") == 0)
        return true;
    // Anything left after the last number, even a trailing blank, fails.
    return *p == 0;
}

}  // namespace

// Flash starts erased (all 0xFF) and RAM zeroed; with pacing, one byte costs ten bit times, e.g.
// 115200 baud gives about 86.8 microseconds.
IspSim::IspSim(const IspConfig& config)
    : m_config(config), m_flash(kFlashSize, 0xFF), m_ram(kRamSize, 0)
{
    if (m_config.pacingBaud != 0)
        m_byteTime = 10.0 / m_config.pacingBaud;
}

IspSim::~IspSim()
{
    stop();
}

// Monotonic seconds as a double, so pacing is unaffected by wall-clock changes.
double IspSim::now() const
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Returns at once if t has passed; nanosleep writes the remaining time back into ts, so an
// interrupted sleep resumes with only what is left.
void IspSim::waitUntil(double t)
{
    double d = t - now();
    if (d <= 0)
        return;
    timespec ts;
    ts.tv_sec = (time_t)d;
    ts.tv_nsec = (long)((d - (double)ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Opens the pty pair, then a nonblocking wake pipe that stop() writes to so poll returns at once;
// the thread is started only after all descriptors exist.
bool IspSim::start(std::string* error)
{
    if (!devsim::OpenRawPty(&m_master, &m_slave, &m_path, error))
        return false;
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error)
            *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

// m_stop is set before the wake byte so the thread sees the flag when poll returns; every
// descriptor is closed and reset to -1, so a second call does nothing.
void IspSim::stop()
{
    if (m_thread.joinable()) {
        m_stop = true;
        char c = 1;
        (void)!write(m_wake[1], &c, 1);
        m_thread.join();
    }
    for (int* fd : {&m_master, &m_slave, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void IspSim::run()
{
    devsim::AnswerLikeAChip();
    uint8_t buffer[4096];
    while (!m_stop) {
        pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // The 200 ms timeout bounds how long the loop can go without rechecking m_stop.
        int r = poll(fds, 2, 200);
        // EINTR just retries; any other poll error ends the thread.
        if (r < 0 && errno != EINTR)
            break;
        if (m_stop)
            break;
        // Timeout, error or a wake-only return: nothing to read this round.
        if (r <= 0 || !(fds[0].revents & POLLIN)) {
            if (fds[0].revents & (POLLHUP | POLLERR)) {
                // No host has the slave open apart from our own descriptor:
                // nothing to read until it reopens.
                struct timespec ts = {0, 20 * 1000 * 1000};
                nanosleep(&ts, nullptr);
            }
            continue;
        }
        ssize_t n = read(m_master, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        // All bytes of one read share this arrival time; the pacing below spaces them one byte
        // time apart.
        const double arrived = now();
        for (ssize_t i = 0; i < n; ++i) {
            // The receive clock marks when this byte would have finished arriving; max keeps it
            // from lagging real time after a quiet spell, e.g. three bytes read at t with 1 ms per
            // byte end at t+1, t+2 and t+3 ms.
            m_rxClock = std::max(m_rxClock, arrived) + m_byteTime;
            // The mutex is held while the byte is handled, including any paced sleep in send, so
            // getters wait until that byte is done.
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_rx;
            // Silent mode still counts bytes but handles none of them, so there is no echo and no
            // reply.
            if (!m_config.silent)
                onByte(buffer[i]);
        }
    }
}

void IspSim::send(const std::string& text)
{
    // The reply starts once the byte that asked for it has arrived, and
    // reaches the host when its last byte has crossed the line.
    waitUntil(m_rxClock);
    // A reply cannot start before the previous one finished; m_txClock moves to when this text's
    // last byte would land, e.g. 4 bytes at 1 ms each starting at t end at t+4 ms.
    double start = std::max(m_txClock, now());
    m_txClock = start + m_byteTime * (double)text.size();
    // The whole text is held back and written in one go once its last byte is due.
    waitUntil(m_txClock);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(m_master, text.data() + done, text.size() - done);
        if (w > 0) {
            done += (size_t)w;
        } else if (w < 0 && errno == EAGAIN) {
            pollfd p = {m_master, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0)
                break;
        } else {
            break;
        }
    }
    m_tx += done;
}

void IspSim::reply(int code)
{
    // Result codes go out as decimal text with CR LF, e.g. "0\r\n".
    send(std::to_string(code) + "\r\n");
}

void IspSim::onByte(uint8_t byte)
{
    // The check applies only at the start of a command line, so a '?' inside a command or during
    // data is not taken as a reset.
    if (byte == '?' && m_line.empty() && m_phase == Phase::Command) {
        // Each host run starts with a freshly reset chip (the reset line
        // of a real adapter); here a "?" at the start of a command line
        // stands for that reset.  Flash and RAM keep their contents.
        m_phase = Phase::Sync;
        m_echo = true;
        m_unlocked = false;
        std::fill(std::begin(m_prepared), std::end(m_prepared), false);
        m_started = false;
    }
    // During sync every byte except '?' is dropped, with no echo and no buffering.
    if (m_phase == Phase::Sync) {
        if (byte == '?') {
            send("Synchronized\r\n");
            m_phase = Phase::SyncLine;
        }
        return;
    }
    if (m_echo) {
        // The echo goes out as the byte comes in (full duplex).
        m_txClock = std::max(m_txClock, m_rxClock) + m_byteTime;
        // The echo is written directly, without send's pacing wait or retry.
        if (write(m_master, &byte, 1) == 1)
            ++m_tx;
    }
    // Lines end at LF; a trailing CR is removed, so both CR LF and a bare LF work.
    if (byte == '\n') {
        // The line is copied out and m_line cleared before dispatch, so the following bytes start
        // a fresh line.
        std::string line = m_line;
        m_line.clear();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        onLine(line);
        return;
    }
    // Bytes past 4096 in one line are dropped to bound the buffer; the truncated line is still
    // dispatched at LF.
    if (m_line.size() < 4096)
        m_line += (char)byte;
}

void IspSim::onLine(const std::string& line)
{
    switch (m_phase) {
    case Phase::SyncLine:
        // Any other text here is ignored and the phase stays, waiting for this exact word.
        if (line == "Synchronized") {
            send("OK\r\n");
            m_phase = Phase::Crystal;
        }
        break;
    case Phase::Crystal:
        // Any line is accepted as the crystal setting; its value is not checked.
        send("OK\r\n");
        m_phase = Phase::Command;
        break;
    case Phase::Data:
        onDataLine(line);
        break;
    case Phase::Command:
        // Empty lines, such as a lone CR LF, are neither executed nor recorded.
        if (!line.empty())
            onCommand(line);
        break;
    case Phase::Sync:
        break;
    }
}

int IspSim::sectorOf(uint32_t address)
{
    // E.g. 0x0FFF is sector 0, 0x10000 is sector 16 and 0x7FFFF is 16 + 0x6FFFF / 0x8000 = 29;
    // addresses at or past kFlashSize give -1.
    if (address < 0x10000)
        return (int)(address / 0x1000);
    if (address < kFlashSize)
        return 16 + (int)((address - 0x10000) / 0x8000);
    return -1;
}

bool IspSim::sectorsPrepared(uint32_t first, uint32_t last) const
{
    // Inclusive range; any sector above 29 or not prepared fails the whole range.
    for (uint32_t s = first; s <= last; ++s)
        if (s > (uint32_t)kLastSector || !m_prepared[s])
            return false;
    return true;
}

uint32_t IspSim::lineRate() const
{
    // The pty pair shares one termios: the rate the host set on its side.
    termios t;
    // A tcgetattr failure, like a speed not in the table below, yields 0.
    if (tcgetattr(m_slave, &t) != 0)
        return 0;
    static const std::pair<speed_t, uint32_t> kRates[] = {
        {B2400, 2400},   {B4800, 4800},   {B9600, 9600},     {B19200, 19200},
        {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
    for (const auto& r : kRates)
        if (cfgetospeed(&t) == r.first)
            return r.second;
    return 0;
}

void IspSim::onCommand(const std::string& line)
{
    // Recorded before any check, so rejected and error-injected commands also appear in
    // commands().
    m_commands.push_back(line);
    m_commandRates.push_back(lineRate());
    const char c = line[0];
    // Per-letter counter indexed by the low seven bits; a '?' reset does not clear it, so it
    // counts across sessions.
    int& count = m_commandCounts[(unsigned char)c & 127];
    ++count;
    // Error injection: the Nth command with the chosen letter gets the configured code and is not
    // executed.
    if (m_config.errorCommand != 0 && c == m_config.errorCommand &&
        count == m_config.errorNth) {
        reply(m_config.errorCode);
        return;
    }
    long v[3] = {0, 0, 0};
    long& a = v[0];
    long& b = v[1];
    long& d = v[2];
    switch (c) {
    case 'U':
        if (!sNumbers(line, 1, v))
            return reply(1);
        if (a != kUnlockCode)
            return reply(16);
        m_unlocked = true;
        return reply(0);
    case 'A':
        // A takes exactly 0 or 1; the new echo state applies from the next byte on.
        if (!sNumbers(line, 1, v) || (a != 0 && a != 1))
            return reply(12);
        reply(0);
        m_echo = a == 1;
        return;
    case 'P':
        if (!sNumbers(line, 2, v))
            return reply(1);
        // Code 7 for a bad range: negative start, end before start, or end past sector 29.
        if (a < 0 || b < a || b > kLastSector)
            return reply(7);
        // Preparing is cumulative; sectors stay prepared until an E or C uses them or a '?' reset
        // clears them.
        for (long s = a; s <= b; ++s)
            m_prepared[s] = true;
        return reply(0);
    case 'E':
        if (!sNumbers(line, 2, v))
            return reply(1);
        // E and C need a prior U, even when the sectors are prepared.
        if (!m_unlocked)
            return reply(15);
        if (a < 0 || b < a || b > kLastSector)
            return reply(7);
        if (!sectorsPrepared((uint32_t)a, (uint32_t)b))
            return reply(9);
        for (long s = a; s <= b; ++s) {
            // Same layout as sectorOf, e.g. sector 17 starts at 0x10000 + 0x8000 = 0x18000 and
            // spans 32 KB.
            uint32_t start = s < 16 ? (uint32_t)s * 0x1000 : 0x10000 + (uint32_t)(s - 16) * 0x8000;
            uint32_t size = s < 16 ? 0x1000 : 0x8000;
            std::fill(m_flash.begin() + start, m_flash.begin() + start + size, 0xFF);
            // Erasing consumes the prepare, so a following C on the same sector needs another P.
            m_prepared[s] = false;
        }
        return reply(0);
    case 'W':
        if (!sNumbers(line, 2, v))
            return reply(1);
        // Code 3 unless the start is a word-aligned RAM address and the whole write fits, e.g.
        // 0x10000000 with 0x8000 bytes just fits.
        if (a < (long)kRamStart || (a & 3) != 0 || a + b > (long)(kRamStart + kRamSize))
            return reply(3);
        // Code 6 for a zero, negative or non-multiple-of-four count.
        if (b <= 0 || (b & 3) != 0)
            return reply(6);
        reply(0);
        // Kept as an offset into m_ram; the write's counters and group state start fresh.
        m_writeAddress = (uint32_t)a - kRamStart;
        m_writeCount = (uint32_t)b;
        m_writeDone = 0;
        m_group.clear();
        m_groupLines = 0;
        m_expectChecksum = false;
        m_phase = Phase::Data;
        return;
    case 'C': {
        if (!sNumbers(line, 3, v))
            return reply(1);
        if (!m_unlocked)
            return reply(15);
        // The flash destination must be 256-byte aligned and inside flash, else code 13.
        if (a < 0 || (a & 0xFF) != 0 || a >= (long)kFlashSize)
            return reply(13);
        if (b < (long)kRamStart || (b & 3) != 0)
            return reply(2);
        if (d != 256 && d != 512 && d != 1024 && d != 4096)
            return reply(6);
        // Both the flash end and the RAM end must stay in bounds, e.g. a=0x7FF00 with d=512 ends
        // at 0x80100 and fails.
        if (a + d > (long)kFlashSize || b + d > (long)(kRamStart + kRamSize))
            return reply(13);
        // The copy may span sectors, and every sector it touches must be prepared, e.g. a=0xFF00
        // with d=512 covers sectors 15 and 16.
        int first = sectorOf((uint32_t)a);
        int last = sectorOf((uint32_t)(a + d - 1));
        if (!sectorsPrepared((uint32_t)first, (uint32_t)last))
            return reply(9);
        // Programming flash can only clear bits.
        for (long i = 0; i < d; ++i)
            m_flash[(size_t)(a + i)] &= m_ram[(size_t)(b - (long)kRamStart + i)];
        // Copying consumes the prepare of each touched sector.
        for (int s = first; s <= last; ++s)
            m_prepared[s] = false;
        return reply(0);
    }
    case 'G':
        // The address is parsed but not used; G only marks the run as started and the phase stays
        // Command.
        if (!sNumbers(line, 1, v, true))
            return reply(1);
        reply(0);
        m_started = true;
        return;
    case 'N':
        // Configured lines replace the whole reply, code line included; each goes out in its own
        // send, paced back to back.
        if (!m_config.serialReply.empty()) {
            for (const std::string& l : m_config.serialReply)
                send(l + "\r\n");
            return;
        }
        {
            std::string text = "0\r\n";
            // After code 0, each word follows in decimal on its own line.
            for (uint32_t w : m_config.serialNumber)
                text += std::to_string(w) + "\r\n";
            send(text);
        }
        return;
    default:
        return reply(1);
    }
}

void IspSim::onDataLine(const std::string& line)
{
    // Data lines collect in m_group until the group is full or covers the rest of the write; the
    // next line is then read as that group's checksum.
    if (!m_expectChecksum) {
        std::vector<uint8_t> bytes;
        // A malformed line aborts the write with code 1; groups already committed stay in RAM.
        if (!sUUDecode(line, &bytes)) {
            m_phase = Phase::Command;
            return reply(1);
        }
        m_group.insert(m_group.end(), bytes.begin(), bytes.end());
        ++m_groupLines;
        // E.g. a 1024-byte write in 45-byte lines: 20 lines (900 bytes) form the first group, then
        // 3 lines, the last one short, bring the total to 1024 and close the second.
        if (m_groupLines == kLinesPerChecksum || m_writeDone + m_group.size() >= m_writeCount)
            m_expectChecksum = true;
        return;
    }
    // Counted over the whole run and never reset, matching the 1-based numbers in
    // resendOnChecksum.
    ++m_checksums;
    uint32_t sum = 0;
    // Plain byte sum of the group's decoded bytes.
    for (uint8_t b : m_group)
        sum += b;
    char* end = nullptr;
    unsigned long given = strtoul(line.c_str(), &end, 10);
    bool forced = std::find(m_config.resendOnChecksum.begin(), m_config.resendOnChecksum.end(),
                            m_checksums) != m_config.resendOnChecksum.end();
    bool fits = m_writeDone + m_group.size() <= m_writeCount;
    // RESEND for a forced resend, a non-numeric checksum or one with trailing text, a wrong sum,
    // or a group that would overrun the declared count; the group is dropped and m_writeDone is
    // unchanged.
    if (forced || end == line.c_str() || *end != 0 || given != sum || !fits) {
        ++m_resends;
        m_group.clear();
        m_groupLines = 0;
        m_expectChecksum = false;
        send("RESEND\r\n");
        return;
    }
    // Bytes reach RAM only after a good checksum; fits keeps the copy inside the range W checked.
    std::copy(m_group.begin(), m_group.end(), m_ram.begin() + m_writeAddress + m_writeDone);
    m_writeDone += (uint32_t)m_group.size();
    m_group.clear();
    m_groupLines = 0;
    m_expectChecksum = false;
    send("OK\r\n");
    // The phase returns to Command only once every declared byte is committed.
    if (m_writeDone >= m_writeCount)
        m_phase = Phase::Command;
}

std::vector<std::string> IspSim::commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

bool IspSim::waitIdle(int timeoutMs)
{
    // Idle means nothing pending in the pty and no change in the received count for 50 ms, checked
    // every 5 ms.
    const double deadline = now() + timeoutMs / 1000.0;
    // bytesReceived takes m_mutex, which run holds while a byte is handled, so a returned count
    // covers only bytes already handled.
    uint64_t last = bytesReceived();
    double quietSince = now();
    while (now() < deadline) {
        int pending = 0;
        // A failed FIONREAD ends the wait with false.
        if (ioctl(m_master, FIONREAD, &pending) != 0)
            return false;
        uint64_t rx = bytesReceived();
        if (pending > 0 || rx != last) {
            last = rx;
            quietSince = now();
        } else if (now() - quietSince >= 0.05) {
            return true;
        }
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

std::vector<uint32_t> IspSim::commandRates() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commandRates;
}

std::vector<uint8_t> IspSim::flash() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flash;
}

uint64_t IspSim::bytesReceived() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rx;
}

uint64_t IspSim::bytesSent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tx;
}

int IspSim::checksums() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_checksums;
}

int IspSim::resends() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resends;
}

bool IspSim::started() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_started;
}

bool IspSim::synchronized() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // True from the crystal phase on, i.e. once "Synchronized" has been answered with OK.
    return m_phase != Phase::Sync && m_phase != Phase::SyncLine;
}

}  // namespace ispsim
