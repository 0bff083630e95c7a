/*
 * Serial download protocol: transports and driver.
 */
#include "SDPLoader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "Log.h"
#include "PortFailure.h"
#include "SdpHid.h"
#include "aStream.h"
#include "aStream_Serial.h"

namespace {

constexpr uint8_t kCommandReportId = 1;
constexpr uint8_t kDataReportId = 2;
constexpr uint8_t kSecurityReportId = 3;
constexpr size_t kSecurityReportKept = 5;
constexpr size_t kHidInputReportSize = 65;
/* A HID read collects for at most its time-out plus this. */
constexpr int kHidReadCapMs = 1000;
constexpr int kStatusAttempts = 5;
constexpr int kReplyWaitMs = 100;
constexpr uint32_t kSerialBaudIndex = 6; /* 115200 */
constexpr uint64_t kSerialBaud = 115200;
constexpr uint64_t kSerialBitsPerByte = 10; /* 8N1 with its start bit */
/* The security word and one status word. */
constexpr size_t kSerialShortestReply = 8;
/* How long bytes still arriving at the deadline are taken. */
constexpr int kSerialDrainMs = 100;

uint32_t readLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void appendBE32(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(uint8_t(value >> 24));
    out.push_back(uint8_t(value >> 16));
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

void appendCommand(std::vector<uint8_t>& out, uint8_t type, uint32_t address)
{
    out.clear();
    out.push_back(kCommandReportId);
    out.push_back(type);
    out.push_back(type);
    appendBE32(out, address);
}

}  // namespace

/* ---- HID ---- */

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId)
    : m_vendorId(vendorId), m_productId(productId), m_api(&SdpHid_Api())
{
}

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId, const SdpHidApi* api)
    : m_vendorId(vendorId), m_productId(productId), m_api(api != nullptr ? api : &SdpHid_Api())
{
}

HID_SDPLoader::~HID_SDPLoader()
{
    if (m_handle != nullptr)
        m_api->close(m_handle);
    if (m_initialised)
        m_api->exit();
}

bool HID_SDPLoader::open()
{
    if (m_handle != nullptr)
        return true;
    if (!m_initialised) {
        if (m_api->init() != 0) {
            m_openFailure = "Could not start the USB HID library (hid_init failed)";
            return false;
        }
        m_initialised = true;
    }
    m_handle = m_api->open(m_vendorId, m_productId, nullptr);
    Log_Debug(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(m_handle));
    if (m_handle == nullptr)
        m_openFailure = Log_Format("Could not open an i.MX boot ROM on USB HID (%04X:%04X)",
                                   m_vendorId, m_productId);
    return m_handle != nullptr;
}

int HID_SDPLoader::write(const std::vector<uint8_t>& report)
{
    if (m_handle == nullptr || report.empty())
        return -1;
    const size_t full = 1 + kSdpDataPerReport;
    if (report[0] == kDataReportId && report.size() < full) {
        std::vector<uint8_t> padded(report);
        padded.resize(full, 0);
        return m_api->write(m_handle, padded.data(), padded.size());
    }
    return m_api->write(m_handle, report.data(), report.size());
}

int HID_SDPLoader::read(std::vector<uint8_t>& reply, int timeoutMs)
{
    if (m_handle == nullptr)
        return 0;
    /* A device that keeps sending reports is cut off, but not inside the
     * shortest reply: a thread held up past the cut finds reports that came
     * in time waiting, and a cut after report 3 would leave its status
     * report to be taken for the next command's. */
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::max(timeoutMs, 0) + kHidReadCapMs);
    size_t appended = 0;
    while (appended < kSdpMaxReply &&
           (appended < kSdpHidReplySize || std::chrono::steady_clock::now() < deadline)) {
        unsigned char buffer[kHidInputReportSize] = {};
        int n = m_api->readTimeout(m_handle, buffer, sizeof buffer, timeoutMs);
        if (n < 1)
            break;
        size_t keep = size_t(n);
        if (buffer[0] == kSecurityReportId && keep > kSecurityReportKept)
            keep = kSecurityReportKept;
        reply.insert(reply.end(), buffer, buffer + keep);
        appended += keep;
    }
    return int(appended);
}

bool HID_SDPLoader::getWord(const std::vector<uint8_t>& reply, uint32_t index, uint32_t* word)
{
    if (word == nullptr || index >= 16 || reply.size() != kSdpHidReplySize)
        return false;
    *word |= readLE32(&reply[6 + 4 * index]);
    return true;
}

/* ---- serial port ---- */

Serial_SDPLoader::Serial_SDPLoader(const char* portName)
{
    m_path = Recovery_PortPath(portName != nullptr ? portName : "");
}

Serial_SDPLoader::~Serial_SDPLoader()
{
    if (m_stream != nullptr)
        aStream_Destroy(&m_stream);
}

bool Serial_SDPLoader::open()
{
    if (m_stream != nullptr)
        return true;
    aErr err = aStream_CreateSerial(m_path.c_str(), kSerialBaudIndex, 0, 0, 0, &m_stream);
    if (err != aErrNone) {
        m_openFailure = Recovery_PortOpenFailure(m_path, err, errno);
        m_stream = nullptr;
        printf("Unable to open Serial Port: %s\n", m_path.c_str());
        fflush(stdout);
        return false;
    }
    return true;
}

bool Serial_SDPLoader::attach(aStreamRecord* stream)
{
    if (m_stream != nullptr || stream == nullptr)
        return false;
    m_stream = stream;
    return true;
}

int Serial_SDPLoader::write(const std::vector<uint8_t>& report)
{
    if (report.size() < 2)
        return 0;
    if (m_stream == nullptr)
        return -1;
    /* The stream gives up when the port takes no byte for
     * aSERIAL_WRITE_STALL_MS, so a dead line cannot hold the write. */
    const size_t count = report.size() - 1;
    if (aStream_Write(m_stream, report.data() + 1, uint32_t(count)) != aErrNone)
        return -1;
    const auto now = std::chrono::steady_clock::now();
    if (m_lineFree < now)
        m_lineFree = now;
    m_lineFree += std::chrono::microseconds(uint64_t(count) * kSerialBitsPerByte * 1000000u /
                                            kSerialBaud);
    return int(count);
}

int Serial_SDPLoader::read(std::vector<uint8_t>& reply, int timeoutMs)
{
    if (m_stream == nullptr)
        return 0;
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now();
    if (timeoutMs > 0) {
        /* A quarter more than the nominal line time, for adapters whose
         * rate is off and lines that pause. */
        if (m_lineFree > deadline)
            deadline += (m_lineFree - deadline) * 5 / 4;
        deadline += std::chrono::milliseconds(timeoutMs);
    }
    Clock::time_point lastByte{};
    size_t appended = 0;
    while (appended < kSdpMaxReply) {
        uint8_t byte = 0;
        /* Each attempt waits at most aSERIAL_READ_WAIT_MS for a byte.  The
         * deadline is judged by when an attempt began, so the last attempt
         * starts after it: a byte that came in time is taken however late
         * this thread ran. */
        const Clock::time_point began = Clock::now();
        aErr err = aStream_Read(m_stream, &byte, 1);
        const Clock::time_point now = Clock::now();
        if (err == aErrNone) {
            if (appended == 0 && timeoutMs > 0) {
                /* The chip has taken everything it answers to: from its
                 * first byte on, the reply gets the plain time-out. */
                deadline = std::min(deadline, now + std::chrono::milliseconds(timeoutMs));
            }
            reply.push_back(byte);
            ++appended;
            lastByte = now;
            /* A line that keeps talking is cut off soon after the deadline,
             * but not inside the shortest reply: a thread held up past that
             * time finds a reply that came in time waiting in the port, and
             * a cut after its first byte would make a reply of one byte and
             * leave the rest to be taken for the next command's. */
            if (appended >= kSerialShortestReply &&
                now >= deadline + std::chrono::milliseconds(kSerialDrainMs))
                break;
            continue;
        }
        if (err != aErrNotReady || began >= deadline)
            break;
        if (appended >= kSerialShortestReply &&
            now - lastByte >= std::chrono::milliseconds(kSerialQuietMs))
            break;
    }
    return int(appended);
}

bool Serial_SDPLoader::getWord(const std::vector<uint8_t>& reply, uint32_t index, uint32_t* word)
{
    if (word == nullptr || index >= 16 || reply.size() < 4 * size_t(index) + 8)
        return false;
    *word |= readLE32(&reply[4 + 4 * index]);
    return true;
}

/* ---- driver ---- */

SDPLoader::~SDPLoader()
{
    delete m_transport;
}

bool SDPLoader::setInterface(SDPLoader_Interface* transport)
{
    if (transport == nullptr || m_transport != nullptr)
        return false;
    m_transport = transport;
    return true;
}

aErr SDPLoader::open()
{
    if (m_transport == nullptr)
        return aErr(1);
    if (m_transport->open())
        return aErrNone;
    m_failure = m_transport->openFailure();
    return aErrIO;
}

void SDPLoader::dump(const std::vector<uint8_t>& bytes)
{
    if ((Log_GetMask() & DEBUG_iMXSerial) == 0)
        return;
    std::string text;
    text.reserve(bytes.size() * 3 + 1);
    char item[8];
    for (uint8_t b : bytes) {
        snprintf(item, sizeof item, "%X ", b);
        text += item;
    }
    text += '\n';
    Log_Debug(DEBUG_iMXSerial, "%s", text.c_str());
}

void SDPLoader::padCommand(std::vector<uint8_t>& out)
{
    if (out.size() < kSdpCommandSize)
        out.resize(kSdpCommandSize, 0);
}

void SDPLoader::makeErrorStatus(std::vector<uint8_t>& out)
{
    appendCommand(out, 0x05, 0);
    padCommand(out);
}

void SDPLoader::makeWriteFile(std::vector<uint8_t>& out, uint32_t address, uint32_t count)
{
    appendCommand(out, 0x04, address);
    out.push_back(0x20);
    appendBE32(out, count);
    padCommand(out);
}

void SDPLoader::makeJumpAddress(std::vector<uint8_t>& out, uint32_t address)
{
    appendCommand(out, 0x0B, address);
    padCommand(out);
}

bool SDPLoader::checkStatus()
{
    if (m_transport == nullptr)
        return false;
    std::vector<uint8_t> command;
    makeErrorStatus(command);
    size_t largestReply = 0;
    for (int attempt = 0; attempt < kStatusAttempts; ++attempt) {
        int written = m_transport->write(command);
        Log_Debug(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written > 0 ? written : 0));
        dump(command);
        std::vector<uint8_t> reply;
        ssize_t got = m_transport->read(reply, kReplyWaitMs);
        Log_Debug(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        dump(reply);
        uint32_t word = 0;
        if (m_transport->getWord(reply, 0, &word))
            return true;
        largestReply = std::max(largestReply, reply.size());
    }
    Log_Debug(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    m_failure = largestReply == 0
                    ? Log_Format("i.MX boot ROM: no reply to ERROR_STATUS in %d attempts",
                                 kStatusAttempts)
                    : Log_Format("i.MX boot ROM: no status in the replies to ERROR_STATUS in %d "
                                 "attempts (largest reply: %zu bytes)",
                                 kStatusAttempts, largestReply);
    return false;
}

uint8_t SDPLoader::transferLoader(const uint8_t* image, size_t size, uint32_t address)
{
    if (!checkStatus())
        return kTransferNoStatus;
    std::vector<uint8_t> report;
    makeWriteFile(report, address, uint32_t(size));
    int written = m_transport->write(report);
    Log_Debug(DEBUG_iMXSerial, "Write Res: %zd\n", ssize_t(written));
    dump(report);
    if (written <= 0) {
        Log_Debug(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
        m_failure = Log_Format("i.MX boot ROM: WRITE_FILE to 0x%08X could not be sent", address);
        return kTransferAborted;
    }

    int total = 0;
    int loop = 0;
    size_t sent = 0;
    while (sent < size) {
        std::vector<uint8_t> early;
        ssize_t got = m_transport->read(early, 0);
        Log_Debug(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        dump(early);
        if (got > 0) {
            Log_Debug(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            // The rest of the reply, for its status word (the transfer is
            // over either way).
            uint32_t status = 0;
            if (!m_transport->getWord(early, 0, &status)) {
                m_transport->read(early, kReplyWaitMs);
                dump(early);
            }
            m_failure = Log_Format("i.MX boot ROM: WRITE_FILE of %zu bytes to 0x%08X was answered "
                                   "before its data was complete",
                                   size, address);
            status = 0;
            if (m_transport->getWord(early, 0, &status))
                m_failure += Log_Format(", with status 0x%08X", status);
            return kTransferAborted;
        }
        size_t chunk = size - sent < kSdpDataPerReport ? size - sent : kSdpDataPerReport;
        report.assign(1, kDataReportId);
        report.insert(report.end(), image + sent, image + sent + chunk);
        written = m_transport->write(report);
        sent += chunk;
        Log_Debug(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                  ssize_t(written), total + (written > 0 ? written : 0), loop, long(sent),
                  ssize_t(report.size()));
        if (written <= 0) {
            /* A line that takes nothing is not written to for another
             * report's worth of waiting. */
            Log_Debug(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            m_failure = Log_Format("i.MX boot ROM: WRITE_FILE of %zu bytes to 0x%08X: the port "
                                   "took no data after %zu bytes",
                                   size, address, sent - chunk);
            return kTransferAborted;
        }
        total += written;
        ++loop;
    }

    Log_Debug(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    std::vector<uint8_t> reply;
    m_transport->read(reply, kReplyWaitMs);
    Log_Debug(DEBUG_iMXSerial, "Data Read: \n");
    dump(reply);
    uint32_t word = 0;
    const bool shaped = m_transport->getWord(reply, 0, &word);
    if (shaped && word == kSdpWriteComplete) {
        Log_Debug(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return kTransferOk;
    }
    Log_Debug(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    m_failure = shaped ? Log_Format("i.MX boot ROM: WRITE_FILE of %zu bytes to 0x%08X ended with "
                                    "status 0x%08X, not 0x%08X",
                                    size, address, word, kSdpWriteComplete)
                       : Log_Format("i.MX boot ROM: WRITE_FILE of %zu bytes to 0x%08X got no final "
                                    "status (reply of %zu bytes)",
                                    size, address, reply.size());
    return kTransferBadStatus;
}

void SDPLoader::jumpAddress(uint32_t address)
{
    if (m_transport == nullptr)
        return;
    std::vector<uint8_t> report;
    makeJumpAddress(report, address);
    int written = m_transport->write(report);
    Log_Debug(DEBUG_iMXSerial, "Write Res: %zd\n", ssize_t(written));
    dump(report);
    std::vector<uint8_t> reply;
    m_transport->read(reply, kReplyWaitMs);
}
