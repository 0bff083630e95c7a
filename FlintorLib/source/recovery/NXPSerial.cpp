/*
 * NXP serial ISP client and the whole-flash recovery built on it.
 */
#include "NXPSerial.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FlintorDisplayInterface.h"
#include "Log.h"
#include "PortFailure.h"
#include "Recovery.h"
#include "aStream_Serial.h"
#include "aTime.h"

namespace {

// Rows of start address, size and sector number, in ascending address order: sixteen 0x1000-byte
// sectors, then 0x8000-byte sectors up to 0x80000. SectorOf walks the rows in order, and the last
// row, whose size is 0, ends the search for any address past the others.
const NXPSerialSector kSectors[] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},  {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},  {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},  {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},  {0x0A000, 0x1000, 10}, {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14}, {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18}, {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22}, {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24}, {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26}, {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29}, {0xFFFFFFFFu, 0, 30},
};

// Indexed by the numeric return code in a boot-loader reply, so the position of each name is its
// code; ReturnCodeName bounds the index to this table's length.
const char* const kReturnCodes[] = {
    "CMD_SUCCESS",       "INVALID_COMMAND",
    "SRC_ADDR_ERROR",    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",       "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",  "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",     "BUSY",
    "PARAM_ERROR",       "ADDR_ERROR",
    "ADDR_NOT_MAPPED",   "CMD_LOCKED",
    "INVALID_CODE",      "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",  "CODE_READ_PROTECTION_ENABLED",
};

// The signed difference keeps the test right across tick wrap-around: with ticks at 0xFFFFFFF0 and
// a deadline of 0x00000010 the difference is -32, so the deadline has not passed yet.
bool sExpired(uint32_t deadline)
{
    return (int32_t)(aTime_GetMSTicks() - deadline) >= 0;
}

std::string sHex(const uint8_t* bytes, size_t count)
{
    std::string out;
    // Room for one separator, two hex digits and the terminator; the first byte has no leading
    // space, so 0x0A 0x3F gives "0A 3F".
    char piece[4];
    for (size_t i = 0; i < count; ++i) {
        snprintf(piece, sizeof piece, "%s%02X", i == 0 ? "" : " ", bytes[i]);
        out += piece;
    }
    return out;
}

/* CR as "\r", LF as "\n", other unprintable bytes as a blank. */
std::string sPrintable(const uint8_t* bytes, size_t count, bool escapeLineEnds)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        // The byte is passed to isprint as an unsigned value, so bytes above 0x7F are never handed
        // over as negative numbers.
        uint8_t c = bytes[i];
        if (escapeLineEnds && c == '\r')
            out += "\\r";
        else if (escapeLineEnds && c == '\n')
            out += "\\n";
        else
            out += isprint(c) ? (char)c : ' ';
    }
    return out;
}

/* A command line as the user reads it: without its line end. */
std::string sCommandText(const char* line)
{
    // Cuts at the first CR or LF, so "P 0 29\r\n" becomes "P 0 29" for failure messages.
    return std::string(line, strcspn(line, "\r\n"));
}

/* A reply line for a message: printable, at most 40 characters. */
std::string sReplyText(const char* reply, size_t length)
{
    // A 50-character reply shows its first 40 printable characters followed by "...", and line
    // ends appear escaped as \r and \n.
    std::string text = sPrintable((const uint8_t*)reply, std::min<size_t>(length, 40), true);
    if (length > 40)
        text += "...";
    return text;
}

bool sIsDecimal(const char* text, size_t length)
{
    // An empty span is rejected, so a bare line end is never read as a return code or a serial
    // number word.
    if (length == 0)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (!isdigit((unsigned char)text[i]))
            return false;
    return true;
}

/* A reply line without its line end. */
size_t sTrimmedLength(const char* line)
{
    size_t n = strlen(line);
    // Strips any run of trailing CR and LF bytes, not just one pair; a line of only "\r\n" trims
    // to length 0.
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n'))
        --n;
    return n;
}

}  // namespace

// Open passes the index into this table, not the rate, to aStream_CreateSerial, so the rate order
// here has to match the stream's own rate indices.
const uint32_t NXPSerial::kRates[8] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

NXPSerial::NXPSerial() = default;

NXPSerial::~NXPSerial()
{
    // Close runs first, so the stream is released before the object is marked invalid.
    Close();
    status = aErrInvalidEntity;
}

void NXPSerial::Close()
{
    // m_stream is set to null after every Close, whatever aStream_Destroy returns, so a second
    // Close does nothing.
    if (m_stream != nullptr)
        (void)aStream_Destroy(&m_stream);
    m_stream = nullptr;
}

// Takes over an already created stream and releases any earlier one. The rate is stored as given,
// without rounding to kRates, and is used only for WireMs timing.
void NXPSerial::Attach(aStreamRecord* stream, uint32_t rate)
{
    Close();
    failure.clear();
    m_stream = stream;
    baud = rate;
}

uint32_t NXPSerial::WireMs(uint32_t bytes) const
{
    // A rate of 0, as before any Open or Attach, is timed as 2400, the slowest table rate, so
    // waits come out long rather than zero.
    uint32_t rate = baud != 0 ? baud : 2400;
    // Ten bit times per byte, rounded up: 14 bytes at 9600 baud is 140000 / 9600 = 14.58, so 15
    // ms. The 64-bit product keeps large counts from overflowing.
    return (uint32_t)(((uint64_t)bytes * 10u * 1000u + rate - 1) / rate);
}

// The requested rate is rounded up to the next table rate. On any error `failure` holds a user
// message, except for a null port name.
aErr NXPSerial::Open(const char* portName, uint32_t requested)
{
    // Cleared before Close so a message from an earlier attempt never describes this one.
    failure.clear();
    Close();
    if (portName == nullptr)
        return aErrParam;
    if (requested > kRates[7]) {
        Log_Debug(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> baud rate %u above %u\n",
                  portName, requested, kRates[7]);
        failure = Log_Format("Could not open serial port %s: baud rate %u above %u",
                             Recovery_PortPath(portName).c_str(), requested, kRates[7]);
        return aErrRange;
    }
    uint32_t index = 0;
    // Picks the first rate not below the request: 100000 gives index 6 (115200), and 0 gives index
    // 0 (2400). The `index < 7` bound stops at 230400, which the range check above already
    // guarantees is enough.
    while (index < 7 && kRates[index] < requested)
        ++index;
    baud = kRates[index];
    Log_Debug(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", portName,
              (int)index, (int)baud);
    aErr err = aStream_CreateSerial(portName, index, 0, 0, 0, &m_stream);
    if (err != aErrNone) {
        failure = Recovery_PortOpenFailure(portName, err, errno);
        Log_Debug(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s\n", portName,
                  aError_GetErrorText(err));
        m_stream = nullptr;
        return err;
    }
    // The port name is kept only after a successful open, truncated to the size of `port` by
    // snprintf.
    snprintf(port, sizeof port, "%s", portName);
    return aErrNone;
}

// Polls the stream one byte at a time until a byte arrives, a read error occurs, or the deadline
// passes. aErrNotReady means no byte yet; any other result, success included, is returned at once.
aErr NXPSerial::ReadByte(uint8_t* byte, uint32_t deadline)
{
    if (m_stream == nullptr)
        return aErrConnection;
    for (;;) {
        // Judged before the read: the last read starts after the deadline,
        // so a byte that came in time is taken however late this thread ran.
        const bool expired = sExpired(deadline);
        aErr err = aStream_Read(m_stream, byte, 1);
        if (err != aErrNotReady)
            return err;
        if (expired)
            return aErrTimeout;
    }
}

// Writes the whole string. With withEcho, it then reads back all but the last byte as echo, and
// the outcome is ignored. The unread final LF is skipped later by the leading-LF rules in GetLine
// and Response.
aErr NXPSerial::Test_Serial_Send(const char* text, bool withEcho)
{
    if (m_stream == nullptr)
        return aErrConnection;
    size_t n = strlen(text);
    const uint8_t* bytes = (const uint8_t*)text;
    if (Log_GetMask() & DEBUG_NXPSerial_SR)
        Log_Debug(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", sHex(bytes, n).c_str(),
                  sPrintable(bytes, n, true).c_str());
    aErr err = aStream_Write(m_stream, bytes, (uint32_t)n);
    if (err != aErrNone) {
        Log_Debug(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // A single-byte send, such as the "?" of Synchronize, never waits for an echo.
    if (withEcho && n > 1) {
        uint32_t matched = 0;
        (void)GetEcho(text, (uint32_t)n - 1, &matched);
    }
    return aErrNone;
}

aErr NXPSerial::SendCommand(const char* line, uint32_t waitMs)
{
    if (m_stream == nullptr)
        return aErrConnection;
    // At most 1023 bytes are sent, so an unterminated buffer cannot run the write past that
    // length.
    size_t n = strnlen(line, 1023);
    const uint8_t* bytes = (const uint8_t*)line;
    if (Log_GetMask() & DEBUG_NXPSerial_SR)
        Log_Debug(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", sHex(bytes, n).c_str(),
                  sPrintable(bytes, n, true).c_str());
    aErr err = aStream_Write(m_stream, bytes, (uint32_t)n);
    // The optional sleep happens before the echo is read, so bytes echoed meanwhile wait in the
    // stream's input.
    if (err == aErrNone && waitMs > 0) {
        Log_Debug(DEBUG_NXPSerial, "SendCommand() wait for command completion [%d ms]\n",
                  (int)waitMs);
        aTime_MSSleep(waitMs);
    }
    if (err != aErrNone) {
        Log_Debug(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        Log_Debug(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // The echo check uses the device echo state recorded by SetEcho. A short or wrong echo is only
    // logged, because Command then reads the reply line regardless.
    if (echo && n > 1) {
        uint32_t matched = 0;
        (void)GetEcho(line, (uint32_t)n - 1, &matched);
        if (matched != n - 1)
            Log_Debug(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", (int)matched,
                      (int)(n - 1));
    }
    return aErrNone;
}

// Reads until `count` bytes equal to `sent` have arrived in order or the deadline passes. A byte
// that differs is logged and dropped without advancing, so later correct bytes can still complete
// the match. Returns the last read error, so a timeout with *matched < count yields aErrTimeout.
aErr NXPSerial::GetEcho(const char* sent, uint32_t count, uint32_t* matched)
{
    *matched = 0;
    if (Log_GetMask() & DEBUG_NXPSerial_E)
        Log_Debug(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n",
                  sHex((const uint8_t*)sent, count).c_str(), (int)count);
    std::string trace = "recv Echo:[";
    // The echo follows the bytes on the wire: their own time plus a margin.
    const uint32_t deadline = aTime_GetMSTicks() + WireMs(count) + kReplyWaitMs;
    aErr err = aErrNone;
    char piece[8];
    while (*matched < count) {
        uint8_t byte = 0;
        err = ReadByte(&byte, deadline);
        if (err != aErrNone) {
            trace += ".";
            break;
        }
        // Only a matching byte moves *matched on, so the comparison waits for the expected byte
        // instead of shifting the whole echo by one.
        if (byte == (uint8_t)sent[*matched]) {
            snprintf(piece, sizeof piece, " %02X", byte);
            ++*matched;
        } else {
            snprintf(piece, sizeof piece, " %02X!=%02X", byte, (uint8_t)sent[*matched]);
        }
        trace += piece;
    }
    Log_Debug(DEBUG_NXPSerial_E, "%s]\n", trace.c_str());
    return err;
}

// Reads one CR LF terminated line into `buffer`, always NUL-terminated and holding at most max - 1
// bytes. Returns the read error on timeout, or aErrOverrun if the buffer fills with no CR LF.
// *length counts the bytes kept, including the CR LF.
aErr NXPSerial::GetLine(char* buffer, uint32_t max, uint32_t* length, uint32_t timeoutMs)
{
    *length = 0;
    if (max == 0)
        return aErrParam;
    buffer[0] = 0;
    const uint32_t deadline = aTime_GetMSTicks() + timeoutMs;
    aErr err = aErrNone;
    uint32_t n = 0;
    bool terminated = false;
    // The `n + 1 < max` bound leaves room for the terminator: with max 1024, at most 1023 bytes
    // are stored.
    while (n + 1 < max) {
        uint8_t byte = 0;
        err = ReadByte(&byte, deadline);
        if (err != aErrNone)
            break;
        // Only a LF at the very start is dropped; a CR there is kept, unlike in Response.
        if (n == 0 && byte == '\n') {
            // The tail of the previous echo.
            Log_Debug(DEBUG_NXPSerial_E, ",");
            continue;
        }
        buffer[n++] = (char)byte;
        if (n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n') {
            terminated = true;
            break;
        }
    }
    buffer[n] = 0;
    *length = n;
    // A full buffer without CR LF is reported as overrun, so callers never parse half a line as if
    // it were complete.
    if (err == aErrNone && !terminated)
        err = aErrOverrun;
    if (Log_GetMask() & DEBUG_NXPSerial_SR)
        Log_Debug(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n",
                  sHex((const uint8_t*)buffer, n).c_str(),
                  sPrintable((const uint8_t*)buffer, n, false).c_str(), (int)n,
                  terminated ? "term" : "non-term", aError_GetErrorText(err));
    return err;
}

// Reads a reply of up to `count` bytes, or up to CR LF, within a wait sized from that count.
// `expected` only drives debug logging: a mismatching byte is still stored, and success depends
// only on the reads. Reaching the limit without CR LF still returns aErrNone.
aErr NXPSerial::Response(char* buffer, uint32_t max, uint32_t* length, const char* expected,
                         uint32_t count)
{
    *length = 0;
    if (max == 0)
        return aErrParam;
    // With an expected text, the read stops after `count` bytes. Synchronize passes 13 for the
    // 14-byte "Synchronized\r\n" echo so the trailing LF is left for the next read.
    uint32_t limit = expected != nullptr ? std::min(count, max - 1) : max - 1;
    // Two bytes are added to the wire time on top of the limit, plus the fixed reply margin.
    const uint32_t waitMs = WireMs(limit + 2) + kReplyWaitMs;
    Log_Debug(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", (int)limit,
              (int)baud, (int)waitMs);
    const uint32_t deadline = aTime_GetMSTicks() + waitMs;
    aErr err = aErrNone;
    uint32_t n = 0;
    while (n < limit) {
        uint8_t byte = 0;
        err = ReadByte(&byte, deadline);
        if (err != aErrNone) {
            Log_Debug(DEBUG_NXPSerial_E, ".");
            break;
        }
        // Leading CR and LF bytes are dropped, which consumes the LF left behind when an earlier
        // call stopped one byte short.
        if (n == 0 && (byte == '\n' || byte == '\r')) {
            Log_Debug(DEBUG_NXPSerial_E, byte == '\n' ? "Response ignoring leading \\n\n"
                                                      : "Response ignoring leading \\r\n");
            continue;
        }
        // Zero bytes are dropped at any point until three bytes have been stored, not only at the
        // very start.
        if (byte == 0 && n < 3) {
            Log_Debug(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        // The bound on strlen(expected) keeps the comparison inside the expected text when `count`
        // exceeds its length.
        if (expected != nullptr && n < strlen(expected) && (char)byte != expected[n]) {
            char e = expected[n];
            Log_Debug(DEBUG_NXPSerial_E,
                      "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                      "%c [%02X]]\n",
                      (int)n, byte, isprint(byte) ? byte : ' ', isprint((unsigned char)e) ? e : ' ',
                      (uint8_t)e);
        }
        buffer[n++] = (char)byte;
        if (n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n')
            break;
    }
    buffer[n] = 0;
    *length = n;
    if (Log_GetMask() & DEBUG_NXPSerial_SR)
        Log_Debug(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n",
                  sHex((const uint8_t*)buffer, n).c_str(),
                  sPrintable((const uint8_t*)buffer, n, true).c_str());
    return err;
}

// Runs the serial handshake in order: "?", the "Synchronized" reply and its echo, then the crystal
// frequency in kHz and the final reply. Wrong reply text at most steps is only logged. Only send
// errors, a read failure on the first reply, or a read failure on the final reply make it fail,
// each with `failure` set.
aErr NXPSerial::Synchronize()
{
    failure.clear();
    static const char kSync[] = "Synchronized\r\n";
    static const char kOk[] = "OK\r\n";
    char reply[64];
    uint32_t length = 0;

    // No echo is read back for the single "?" byte.
    aErr err = Test_Serial_Send("?", false);
    if (err != aErrNone) {
        failure = Log_Format("NXP ISP synchronisation \"?\" could not be sent: %s",
                             aError_GetErrorDescription(err));
        return err;
    }
    // A timeout with some bytes received is reported with at most 14 of them, so the message shows
    // what came instead of the greeting.
    err = Response(reply, sizeof reply, &length, kSync, 14);
    if (err != aErrNone) {
        failure = length == 0 ? std::string("NXP ISP synchronisation \"?\" got no reply")
                              : Log_Format(
                                    "NXP ISP synchronisation \"?\" got \"%s\"",
                                    sReplyText(reply, std::min<uint32_t>(length, 14)).c_str());
        Log_Debug(DEBUG_NXPSerial,
                  "Did not receive correct response to opening sync command: [%s]. Response: "
                  "[%s]\n",
                  "Synchronized\\r\\n", sPrintable((const uint8_t*)reply, length, true).c_str());
        return err;
    }
    // Wrong greeting text that arrived complete is logged but does not stop the handshake.
    if (length != 14 || memcmp(reply, kSync, 14) != 0)
        Log_Debug(DEBUG_NXPSerial, "Did not receive correct response [%s]\n",
                  sPrintable((const uint8_t*)reply, length, true).c_str());

    // The greeting is sent back word for word. Its echo is read as 13 bytes, and the stray LF is
    // skipped by the next Response.
    if ((err = Test_Serial_Send(kSync, false)) != aErrNone) {
        failure = Log_Format("NXP ISP synchronisation could not be sent: %s",
                             aError_GetErrorDescription(err));
        return err;
    }
    (void)Response(reply, sizeof reply, &length, kSync, 13);
    // Clears the buffer so bytes from the echo cannot be mistaken for the "OK" checked below.
    memset(reply, 0, sizeof reply);

    (void)Response(reply, sizeof reply, &length, kOk, 4);
    // A missing "OK" here is only logged; the handshake goes on to the crystal frequency.
    if (length < 2 || memcmp(reply, "OK", 2) != 0)
        Log_Debug(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                  sPrintable((const uint8_t*)reply, length, true).c_str(), "OK\\r\\n");

    char crystal[32];
    // The frequency is sent as decimal text ending in CR LF. Its echo is read as strlen - 1 bytes,
    // the same way as the greeting's echo.
    snprintf(crystal, sizeof crystal, "%d\r\n", (int)kCrystalKHz);
    if ((err = Test_Serial_Send(crystal, false)) != aErrNone) {
        failure = Log_Format("NXP ISP synchronisation could not be sent: %s",
                             aError_GetErrorDescription(err));
        return err;
    }
    (void)Response(reply, sizeof reply, &length, crystal, (uint32_t)strlen(crystal) - 1);
    // Only a read error on this last reply fails the handshake; its text is not compared.
    err = Response(reply, sizeof reply, &length, kOk, 4);
    if (err != aErrNone)
        failure = Log_Format("NXP ISP synchronisation: no \"OK\" after the crystal frequency %d",
                             (int)kCrystalKHz);
    return err;
}

// Takes the trimmed line and, with echo on, only its last space- or line-end-separated item. That
// item must be 1 to 9 decimal digits, so the result always fits a long. A reply "0\r\n" yields 0,
// and a line ending in " 19\r\n" yields 19.
bool NXPSerial::ParseReturnCode(const char* reply, bool withEcho, long* code)
{
    size_t end = sTrimmedLength(reply);
    size_t begin = 0;
    if (withEcho) {
        // With echo on, whatever is left of the command's echo stands before
        // the number; the number is the last item on the line.
        begin = end;
        while (begin > 0 && reply[begin - 1] != ' ' && reply[begin - 1] != '\r' &&
               reply[begin - 1] != '\n')
            --begin;
    }
    // Nine digits at most (up to 999999999) stays below the 32-bit long limit, so strtol cannot
    // overflow.
    if (!sIsDecimal(reply + begin, end - begin) || end - begin > 9)
        return false;
    *code = strtol(std::string(reply + begin, end - begin).c_str(), nullptr, 10);
    return true;
}

const char* NXPSerial::ReturnCodeName(long code)
{
    // Any code outside the 20 named entries, negative ones included, maps to the generic text.
    if (code >= 0 && code < (long)(sizeof kReturnCodes / sizeof kReturnCodes[0]))
        return kReturnCodes[code];
    return "Unknown error";
}

// Always parses as if echo were on, taking the last item of the line, so it works whatever the
// echo state.
const char* NXPSerial::ErrorText(const char* reply)
{
    long code = -1;
    if (!ParseReturnCode(reply, true, &code))
        return "Unknown error";
    return ReturnCodeName(code);
}

// Sends one command line, then reads a single CR LF reply line and requires its return code to be
// 0. Every failure leaves a user-facing message in `failure`. A code other than 0, or a reply with
// no code, returns aErrParam. A responseMask of 0 keeps the error reply out of the debug log.
aErr NXPSerial::Command(const char* line, uint32_t replyWaitMs, const char* label,
                        uint32_t responseMask)
{
    failure.clear();
    const std::string command = sCommandText(line);
    // Sent with no extra wait. The reply wait below is sized from the line's wire time plus three
    // bytes, plus replyWaitMs.
    aErr err = SendCommand(line, 0);
    if (err != aErrNone) {
        Log_Debug(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", label,
                  sPrintable((const uint8_t*)line, strlen(line), true).c_str(),
                  aError_GetErrorText(err));
        failure = Log_Format("NXP ISP command \"%s\" could not be sent: %s", command.c_str(),
                             aError_GetErrorDescription(err));
        return err;
    }
    char reply[1024];
    uint32_t length = 0;
    // The reply follows the command (and, with echo on, its echo).
    err = GetLine(reply, sizeof reply, &length, WireMs((uint32_t)strlen(line) + 3) + replyWaitMs);
    if (err != aErrNone) {
        // An empty or line-end-only reply reads as "no reply"; anything else received before the
        // timeout or overrun is quoted, cut to 40 characters.
        failure = sTrimmedLength(reply) == 0
                      ? Log_Format("NXP ISP command \"%s\" got no reply", command.c_str())
                      : Log_Format("NXP ISP command \"%s\" got an incomplete reply \"%s\"",
                                   command.c_str(),
                                   sReplyText(reply, sTrimmedLength(reply)).c_str());
        return err;
    }
    long code = -1;
    // The reply is parsed with the echo state in force, so the whole line must be a number only
    // while echo is off.
    if (!ParseReturnCode(reply, echo != 0, &code)) {
        if (responseMask != 0)
            Log_Debug(responseMask, "%sError response ==>[%s]\n", label, ErrorText(reply));
        failure = Log_Format("NXP ISP command \"%s\" got a reply without a return code: \"%s\"",
                             command.c_str(), sReplyText(reply, sTrimmedLength(reply)).c_str());
        return aErrParam;
    }
    if (code != 0) {
        if (responseMask != 0)
            Log_Debug(responseMask, "%sError response ==>[%s]\n", label, ErrorText(reply));
        failure = Log_Format("NXP ISP command \"%s\" failed with code %ld (%s)", command.c_str(),
                             code, ReturnCodeName(code));
        return aErrParam;
    }
    return aErrNone;
}

aErr NXPSerial::SetEcho(bool on)
{
    Log_Debug(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    aErr err = Command(on ? "A 1\r\n" : "A 0\r\n", kReplyWaitMs, "", 0);
    // The stored echo state changes only after the command succeeds, so the reply to "A" itself is
    // parsed with the setting that was in force when it was sent.
    if (err == aErrNone)
        echo = on ? 1 : 0;
    return err;
}

aErr NXPSerial::Unlock()
{
    char line[32];
    // The unlock code goes out as an unsigned decimal.
    snprintf(line, sizeof line, "U %u\r\n", kUnlockCode);
    return Command(line, kReplyWaitMs, "", 0);
}

// Shared by Prepare and Erase: sends "<letter> start end" through Command, with error replies
// logged under DEBUG_NXPSerial.
aErr NXPSerial::SectorCommand(char letter, uint32_t startSector, uint32_t endSector,
                              uint32_t replyWaitMs)
{
    // A reversed range is rejected before anything is sent; equal values select a single sector.
    if (startSector > endSector)
        return aErrParam;
    char line[64];
    snprintf(line, sizeof line, "%c %d %d\r\n", letter, (int)startSector, (int)endSector);
    return Command(line, replyWaitMs, "", DEBUG_NXPSerial);
}

aErr NXPSerial::Prepare(uint32_t startSector, uint32_t endSector)
{
    return SectorCommand('P', startSector, endSector, kReplyWaitMs);
}

aErr NXPSerial::Erase(uint32_t startSector, uint32_t endSector)
{
    // Erase waits kEraseWaitMs for the reply, the only sector command given a longer wait than
    // kReplyWaitMs.
    return SectorCommand('E', startSector, endSector, kEraseWaitMs);
}

aErr NXPSerial::Copy(uint32_t flashAddress, uint32_t ramAddress, uint32_t count)
{
    // The flash address must be 256-byte aligned, and the count must be one of the four sizes
    // CopyLength produces. The RAM address is not checked here.
    if ((flashAddress & 0xFF) != 0 ||
        (count != 256 && count != 512 && count != 1024 && count != 4096))
        return aErrParam;
    char line[96];
    snprintf(line, sizeof line, "C %d %d %d\r\n", (int)flashAddress, (int)ramAddress, (int)count);
    return Command(line, kCopyWaitMs, "", DEBUG_NXPSerial);
}

aErr NXPSerial::Go(uint32_t address)
{
    char line[48];
    snprintf(line, sizeof line, "G %d T\r\n", (int)address);
    // Only the command is written. No reply or return code is read, and an echo is read only if
    // echo is on.
    return SendCommand(line, 0);
}

// Sends "W" through Command, then streams the data in groups of UU-encoded lines. Each group is
// followed by the decimal sum of its raw bytes, and one reply is read per group. "OK" commits the
// group. "RESEND" rewinds to the start of that group and costs one try. Any other reply stops with
// aErrIO.
aErr NXPSerial::Write(uint32_t ramAddress, uint32_t count, const uint8_t* data)
{
    failure.clear();
    // The count must be a nonzero multiple of 4 (for example 256 or 512); otherwise nothing is
    // sent.
    if (count == 0 || (count & 3) != 0 || data == nullptr)
        return aErrParam;
    char line[96];
    snprintf(line, sizeof line, "W %d %d\r\n", (int)ramAddress, (int)count);
    aErr err = Command(line, kReplyWaitMs, "Write() ", DEBUG_NXPSerial_SR);
    if (err != aErrNone)
        return err;

    char reply[1024];
    uint32_t length = 0;
    uint32_t position = 0;
    uint32_t committed = 0;
    // The try budget covers the whole write, not each group, so kWriteTries RESEND answers in
    // total end it with aErrTimeout.
    int triesLeft = kWriteTries;
    // One group: up to 20 lines of 45 bytes, CR LF after each, then the sum.
    char group[kLinesPerChecksum * 64 + 32];
    while (position < count) {
        size_t used = 0;
        int lines = 0;
        // With 45-byte lines, each encodes to 61 characters plus CR LF, 63 bytes in all, which
        // fits the 64 bytes per line reserved in `group`. The extra 32 bytes hold the sum and its
        // line end.
        while (lines < kLinesPerChecksum && position < count) {
            int n = (int)std::min<uint32_t>(kLineBytes, count - position);
            UUEncodeLine(group + used, data + position, n);
            used += strlen(group + used);
            group[used++] = '\r';
            group[used++] = '\n';
            position += (uint32_t)n;
            ++lines;
        }
        // `committed` is always the start of the current group, so the sum covers just this group.
        // For a 1024-byte write, the first group is 20 lines (900 bytes) and the second sums bytes
        // 900 to 1023 in 3 lines.
        uint32_t sum = Checksum(data + committed, position - committed);
        Log_Debug(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", sum, (int)sum);
        used += (size_t)snprintf(group + used, sizeof group - used, "%u\r\n", sum);
        group[used] = 0;
        // The lines and the checksum go out in one write: the boot-loader
        // takes them at line rate and answers once, after the checksum.
        err = Test_Serial_Send(group, echo != 0);
        if (err != aErrNone) {
            failure = Log_Format("NXP ISP command \"%s\": its data could not be sent: %s",
                                 sCommandText(line).c_str(), aError_GetErrorDescription(err));
            return err;
        }
        const uint32_t sent = aTime_GetMSTicks();
        // With echo on, the whole group comes back before the answer, so the wait counts its bytes
        // twice.
        err = GetLine(reply, sizeof reply, &length,
                      WireMs((uint32_t)used * (echo ? 2u : 1u)) + kChecksumWaitMs);
        Log_Debug(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n",
                  (int)(aTime_GetMSTicks() - sent + 1));
        if (err != aErrNone) {
            Log_Debug(DEBUG_NXPSerial, "Write() unexpected response [%s]\n",
                      aError_GetErrorText(err));
            failure = Log_Format("NXP ISP command \"%s\": no answer to the checksum of its data",
                                 sCommandText(line).c_str());
            return err;
        }
        // The reply must be exactly "OK\r\n" or "RESEND\r\n"; leading or trailing extras fall
        // through to the error branch.
        if (strcmp(reply, "OK\r\n") == 0) {
            committed = position;
            Log_Debug(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                      (int)position, (int)count, position * 100.0 / count);
        } else if (strcmp(reply, "RESEND\r\n") == 0) {
            if (--triesLeft <= 0) {
                Log_Debug(DEBUG_NXPSerial, "Write() exceeded retries\n");
                failure = Log_Format("NXP ISP command \"%s\": the checksum of its data was "
                                     "answered RESEND %d times",
                                     sCommandText(line).c_str(), kWriteTries);
                return aErrTimeout;
            }
            // Rewinding to `committed` re-encodes and resends the same group with a freshly
            // computed sum.
            position = committed;
        } else {
            Log_Debug(DEBUG_NXPSerial, "Write() unexpected response [%s]\n",
                      sPrintable((const uint8_t*)reply, length, true).c_str());
            failure = Log_Format("NXP ISP command \"%s\": the checksum of its data was answered "
                                 "\"%s\"",
                                 sCommandText(line).c_str(),
                                 sReplyText(reply, sTrimmedLength(reply)).c_str());
            return aErrIO;
        }
    }
    return aErrNone;
}

aErr NXPSerial::ReadSerialNumber()
{
    aErr err = Command("N\r\n", kReplyWaitMs, "", DEBUG_NXPSerial);
    if (err != aErrNone)
        return err;
    uint32_t length = 0;
    uint32_t words[4];
    for (int i = 0; i < 4; ++i) {
        char line[32];
        // After "N" succeeds, four more lines follow, one decimal 32-bit word each. Each is read
        // with its own wait, sized for a 32-byte line.
        err = GetLine(line, sizeof line, &length, WireMs(sizeof line) + kReplyWaitMs);
        if (err != aErrNone) {
            failure = Log_Format("NXP ISP command \"N\" gave %d of the 4 serial number words", i);
            return err;
        }
        size_t n = sTrimmedLength(line);
        // Drops the CR LF so the digit check and the error message see only the number.
        line[n] = 0;
        bool number = sIsDecimal(line, n);
        unsigned long value = 0;
        if (number) {
            // errno is cleared first so an out-of-range strtoul result is caught. The 0xFFFFFFFF
            // bound also rejects values that fit only in a 64-bit unsigned long.
            errno = 0;
            value = strtoul(line, nullptr, 10);
            number = errno == 0 && value <= 0xFFFFFFFFul;
        }
        if (!number) {
            failure = Log_Format("NXP ISP command \"N\" gave serial number word %d of 4 as \"%s\", "
                                 "not a 32-bit number",
                                 i + 1, sReplyText(line, n).c_str());
            return aErrParse;
        }
        words[i] = (uint32_t)value;
    }
    // `serialNumber` is written only after all four words parse, so a failed read leaves any
    // earlier value unchanged.
    memcpy(serialNumber, words, sizeof words);
    return aErrNone;
}

// Linear search of kSectors. 0x0F123 lies in sector 15, and 0x12345 falls in the 0x10000 row of
// size 0x8000, so sector 16. Addresses past the last row get the terminator's sector, 30.
uint32_t NXPSerial::SectorOf(uint32_t address)
{
    for (const NXPSerialSector& row : kSectors) {
        if (row.size == 0)
            return row.sector;
        if (address >= row.start && address - row.start < row.size)
            return row.sector;
    }
    // Only reachable if no row has size 0; returns the same 30 as the terminator row.
    return 30;
}

// Rounds a byte count up to the next size Copy accepts: 0 and 100 give 256, and 300 gives 512.
// Counts above 4096 come back unchanged, and Copy then rejects them.
uint32_t NXPSerial::CopyLength(uint32_t count)
{
    if (count <= 256)
        return 256;
    if (count <= 512)
        return 512;
    if (count <= 1024)
        return 1024;
    if (count <= 4096)
        return 4096;
    Log_Debug(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", (int)count);
    return count;
}

// Plain unsigned byte sum, wrapping modulo 2^32; Write sends it in decimal after each group.
uint32_t NXPSerial::Checksum(const uint8_t* data, uint32_t count)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum += data[i];
    return sum;
}

// Writes one UU-encoded line with no line end, NUL-terminated. The line is a length character,
// then four characters per three input bytes. The count is clamped to 0..kLineBytes, and the
// clamped count is returned. The bytes "Cat" encode to "#0V%T".
int NXPSerial::UUEncodeLine(char* out, const uint8_t* in, int count)
{
    if (count > kLineBytes)
        count = kLineBytes;
    if (count < 0)
        count = 0;
    // A 6-bit value of 0 is written as '`' rather than a space, so no encoded character is a
    // blank.
    auto code = [](uint32_t v) { return v == 0 ? '`' : (char)(v + 0x20); };
    char* p = out;
    *p++ = code((uint32_t)count & 63);
    for (int i = 0; i < count; i += 3) {
        uint32_t b0 = in[i];
        // Bytes past the count are read as 0, and a partial group still yields four characters: 1
        // byte gives 4 output characters, 4 bytes give 8.
        uint32_t b1 = i + 1 < count ? in[i + 1] : 0;
        uint32_t b2 = i + 2 < count ? in[i + 2] : 0;
        uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        *p++ = code((v >> 18) & 63);
        *p++ = code((v >> 12) & 63);
        *p++ = code((v >> 6) & 63);
        *p++ = code(v & 63);
    }
    *p = 0;
    return count;
}

// Checks every NXP image object in the file before anything is sent. Returns an empty string when
// all can be written, or a short reason otherwise. The same padded end that the transfer will
// write is used for the flash-size and overlap checks.
std::string NXPSerial_CheckImage(const BirdFile& bird)
{
    std::vector<BirdObject> blocks = Recovery_ImageBlocks(bird, kRecoveryKindNXP);
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    uint64_t total = 0;
    char text[160];
    for (const BirdObject& object : blocks) {
        // The first 4 bytes of each object are skipped as the address, so a shorter object has no
        // payload at all.
        if (object.length < 4 || object.data == nullptr) {
            snprintf(text, sizeof text, "image object shorter than its address");
            return text;
        }
        uint32_t size = object.length - 4;
        if (size % 4 != 0) {
            snprintf(text, sizeof text, "image at 0x%08X: %u bytes is not a whole number of words",
                     object.address, size);
            return text;
        }
        // Empty objects are skipped before the alignment and overlap checks and add nothing to the
        // total.
        if (size == 0)
            continue;
        // Copy requires 256-byte aligned flash addresses, so an unaligned image would fail only
        // after the chip was erased.
        if ((object.address & 0xFF) != 0) {
            snprintf(text, sizeof text, "image at 0x%08X does not start on a 256-byte boundary",
                     object.address);
            return text;
        }
        // The last chunk is copied with its copy length, padded with 0xFF.
        uint64_t tail = size % NXPSerial::kChunkBytes;
        // Whole chunks count at their size, and the last partial chunk counts at its copy length:
        // a 300-byte tail takes 512 bytes of flash. The 64-bit sum cannot wrap past the flash end.
        uint64_t padded = (uint64_t)size - tail + (tail ? NXPSerial::CopyLength((uint32_t)tail) : 0);
        uint64_t end = (uint64_t)object.address + padded;
        if (end > NXPSerial::kFlashEnd) {
            snprintf(text, sizeof text, "image at 0x%08X (%u bytes) does not fit in the flash",
                     object.address, size);
            return text;
        }
        for (const auto& span : spans) {
            // Spans are half-open [start, end), so an image that starts exactly where another ends
            // does not count as overlapping.
            if (object.address < span.second && span.first < end) {
                snprintf(text, sizeof text, "image at 0x%08X overlaps another image",
                         object.address);
                return text;
            }
        }
        spans.emplace_back(object.address, end);
        total += size;
    }
    if (total == 0)
        return "no firmware image to write";
    return std::string();
}

// Performs a full-flash recovery in a fixed order: check the image, open the port, unlock, prepare
// and erase every sector, turn echo off, then write each chunk to RAM, prepare its sectors and
// copy it to flash. After that, echo is turned back on and the device is started from address 0.
// The first failure prints a step message, then the reason from `failure`, and returns false.
bool Recover_NXPSerial(FlintorDisplayInterface* display, BirdFile* bird, const std::string& port,
                       uint32_t baud, const uint32_t* fingerprint)
{
    (void)fingerprint;
    // Nothing is sent for a file that cannot be written: an erased chip
    // with no firmware is worse than the state it is in.
    std::string problem = NXPSerial_CheckImage(*bird);
    if (!problem.empty()) {
        display->print(1, "Firmware image cannot be written to the chip: %s", problem.c_str());
        return false;
    }
    NXPSerial isp;
    // Each failure below is followed by the line that says why: the ISP
    // command and the boot-loader's answer, or the port and the system's
    // reason.
    auto explain = [&]() {
        // Prints nothing when the failing call left no reason, such as Open with a null port name.
        if (!isp.failure.empty())
            display->print(1, "%s", isp.failure.c_str());
    };
    aErr err = isp.Open(port.c_str(), baud);
    if (err != aErrNone) {
        Log_Debug(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        display->print(1, "Could not connect to %s", port.c_str());
        explain();
        return false;
    }
    Log_Debug(DEBUG_Flintor, "\n\tUnlock Memory:\n");
    if ((err = isp.Unlock()) != aErrNone) {
        Log_Debug(DEBUG_Network, "Could not unlock\n");
        display->print(1, "Could not unlock");
        explain();
        return false;
    }
    Log_Debug(DEBUG_Flintor, "\n\tPrepare ALL memory for update:\n");
    // Erase is preceded by a Prepare over the same full sector range.
    if ((err = isp.Prepare(0, NXPSerial::kLastSector)) != aErrNone) {
        Log_Debug(DEBUG_Network, "Could not prepare\n");
        display->print(1, "Could not prepare");
        explain();
        return false;
    }
    Log_Debug(DEBUG_Flintor, "\n\tErase all memory before update:\n");
    if ((err = isp.Erase(0, NXPSerial::kLastSector)) != aErrNone) {
        Log_Debug(DEBUG_Network, "Could not erase\n");
        display->print(1, "Could not erase");
        explain();
        return false;
    }
    (void)isp.SetEcho(false);
    Log_Debug(DEBUG_Flintor, "Updating device firmware: \n");
    Log_Debug(DEBUG_Flintor, "Transferring firmware to device from [%s]\n",
              bird->filename.c_str());

    // Same block list the check walked, so every block reaching the loop has passed its size and
    // alignment checks.
    std::vector<BirdObject> blocks = Recovery_ImageBlocks(*bird, kRecoveryKindNXP);
    // The count shown leaves out the end marker (every image object but one).
    const size_t images = bird->getObjects(BIRD_OBJECT_IMAGE).size();
    // The end marker is one of the image objects, so one is subtracted; an empty list stays at 0
    // rather than wrapping.
    const size_t shown = images == 0 ? 0 : images - 1;
    std::vector<uint8_t> chunkBuffer(NXPSerial::kChunkBytes);
    uint32_t total = 0;
    int number = 1;
    for (const BirdObject& object : blocks) {
        const uint32_t size = object.length - 4;
        const uint8_t* payload = object.data + 4;
        display->print(0, "Transferring firmware block %d of %d, %d bytes", number, (int)shown,
                       (int)size);
        display->clear(true);
        Log_Debug(DEBUG_Flintor, "Transferring firmware block: %d bytes to address 0x%08X\n",
                  (int)size, object.address);
        uint32_t address = object.address;
        uint32_t offset = 0;
        while (offset < size) {
            // Every chunk but the last is kChunkBytes long; the last gets the remainder, and its
            // copy length may be larger.
            const uint32_t chunk = std::min(size - offset, NXPSerial::kChunkBytes);
            const uint32_t copyLength = NXPSerial::CopyLength(chunk);
            // The RAM buffer is filled up to the copy length: the bytes past
            // the data are 0xFF (erased flash), never what a previous chunk
            // left in RAM.
            std::fill(chunkBuffer.begin(), chunkBuffer.end(), 0xFF);
            memcpy(chunkBuffer.data(), payload + offset, chunk);
            Log_Debug(DEBUG_Flintor, "Transferring firmware %d bytes to address 0x%08X\n",
                      (int)chunk, address);
            Log_Debug(DEBUG_Flintor, "\t Write %d bytes to address 0x%08X\n", (int)copyLength,
                      NXPSerial::kRamBuffer);
            // The full copy length is written, padding included, because Write and Copy both need
            // the rounded size.
            if ((err = isp.Write(NXPSerial::kRamBuffer, copyLength, chunkBuffer.data())) !=
                aErrNone) {
                Log_Debug(DEBUG_Flintor, "\t Write to RAM failed\n");
                break;
            }
            // The sectors are taken from the first and last byte the copy writes, so a copy
            // crossing a sector boundary prepares both sectors.
            const uint32_t first = NXPSerial::SectorOf(address);
            const uint32_t last = NXPSerial::SectorOf(address + copyLength - 1);
            Log_Debug(DEBUG_Flintor, "\t Prepare to copy to sector(s) %d to %d\n", (int)first,
                      (int)last);
            if ((err = isp.Prepare(first, last)) != aErrNone) {
                Log_Debug(DEBUG_Flintor, "\t Prepare failed\n");
                break;
            }
            Log_Debug(DEBUG_Flintor, "\t Copy %d bytes from %08X to %08X\n", (int)copyLength,
                      NXPSerial::kRamBuffer, address);
            // Each copy is preceded by its own Prepare of just the sectors it covers.
            if ((err = isp.Copy(address, NXPSerial::kRamBuffer, copyLength)) != aErrNone) {
                Log_Debug(DEBUG_Flintor, "\t Transfer to flash failed\n");
                break;
            }
            // Advances by the data length, not the copy length, so the next chunk starts right
            // after real data.
            address += chunk;
            offset += chunk;
            display->progress((double)offset / size, nullptr);
        }
        display->clear(false);
        // A break in the chunk loop leaves `err` set, and the failure is reported once here, after
        // the display is restored.
        if (err != aErrNone) {
            display->print(1, "Recovery Error transfering data to device ==> [%d, %s]", (int)err,
                           aError_GetErrorText(err));
            explain();
            return false;
        }
        total += size;
        ++number;
    }
    display->print(0, "Transferred %d blocks, %d total bytes", (int)shown, (int)total);

    // Unlike the SetEcho(false) earlier, failing to restore echo ends the recovery with an error.
    err = isp.SetEcho(true);
    if (err != aErrNone) {
        display->print(1, "Recovery Error transfering data to device ==> [%d, %s]", (int)err,
                       aError_GetErrorText(err));
        explain();
        return false;
    }
    // Go only sends the command; its result is not checked, and recovery reports success once the
    // command is written.
    display->print(0, "Rebooting Device");
    (void)isp.Go(0);
    return true;
}
