/*
 * Host side of the NXP boot-loader's serial in-system-programming (ISP)
 * protocol, over the serial stream: text commands ending in CR LF, numeric
 * return-code lines, data as uuencoded lines with a decimal checksum every
 * 20 lines.  Also the whole-flash recovery that writes a BIRD file's image.
 *
 * Every wait is a deadline on the monotonic clock.  A wait for bytes that
 * the host has just written includes their time on the wire at the chosen
 * rate (the port's write returns once the bytes are queued, not sent).
 */
#ifndef FLINTOR_RECOVERY_NXPSERIAL_H
#define FLINTOR_RECOVERY_NXPSERIAL_H

#include <cstdint>
#include <string>

#include "BirdFile.h"
#include "aError.h"
#include "aStream.h"

class FlintorDisplayInterface;

struct NXPSerialSector {
    uint32_t start;
    uint32_t size;
    uint32_t sector;
};

class NXPSerial {
public:
    /* Rates of the serial stream's baud index 0..7. */
    static const uint32_t kRates[8];
    static constexpr uint32_t kCrystalKHz = 14746;     /* 14.7456 MHz, rounded */
    static constexpr int kLineBytes = 45;               /* data bytes per uuencoded line */
    static constexpr int kLinesPerChecksum = 20;
    static constexpr int kWriteTries = 3;               /* so at most two resends */
    static constexpr uint32_t kRamBuffer = 0x10001000u;
    static constexpr uint32_t kChunkBytes = 4096;
    static constexpr uint32_t kLastSector = 29;
    static constexpr uint32_t kFlashEnd = 0x80000u;     /* first address past sector 29 */
    /* The unlock code of the flash write and erase commands. */
    static constexpr uint32_t kUnlockCode = 23130;
    /* Reply bounds, on top of the wire time of what was just sent.  A reply
     * is given a hundred empty reads of the serial stream (each waits 10 ms
     * for a byte, then 1 ms): the bytes of a chip that answers at once can
     * still take over 100 ms through a USB serial adapter and the tty layer
     * of a busy host. */
    static constexpr uint32_t kReplyWaitMs = 1100;
    static constexpr uint32_t kChecksumWaitMs = 2000;
    /* Erasing and copying take the chip real time before it answers. */
    static constexpr uint32_t kEraseWaitMs = 5000;
    static constexpr uint32_t kCopyWaitMs = 1000;

    NXPSerial();
    ~NXPSerial();
    NXPSerial(const NXPSerial&) = delete;
    NXPSerial& operator=(const NXPSerial&) = delete;

    /* Opens `port` at the first table rate not below `baud` (2400 for 2400
     * or less).  A rate above 230400 is refused with aErrRange. */
    aErr Open(const char* port, uint32_t baud);
    /* Talks over `stream` (owned from then on) in place of a serial port,
     * taking `baud` as the line rate of its waits: for boot-loaders reached
     * through another stream.  Closes a stream that is still open. */
    void Attach(aStreamRecord* stream, uint32_t baud);
    void Close();
    aErr Synchronize();
    aErr SetEcho(bool on);
    aErr Unlock();
    aErr Prepare(uint32_t startSector, uint32_t endSector);
    aErr Erase(uint32_t startSector, uint32_t endSector);
    aErr Write(uint32_t ramAddress, uint32_t count, const uint8_t* data);
    aErr Copy(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
    aErr Go(uint32_t address);
    /* Needs return code 0 and four whole numbers, else fails (aErrParse for
     * a reply that is not four numbers). */
    aErr ReadSerialNumber();

    /* Line layer. */
    aErr Test_Serial_Send(const char* text, bool echo);
    aErr SendCommand(const char* line, uint32_t waitMs);
    aErr GetEcho(const char* sent, uint32_t count, uint32_t* matched);
    aErr GetLine(char* buffer, uint32_t max, uint32_t* length, uint32_t timeoutMs);
    aErr Response(char* buffer, uint32_t max, uint32_t* length, const char* expected,
                  uint32_t count);

    /* Helpers. */
    static const char* ErrorText(const char* reply);
    static const char* ReturnCodeName(long code);
    /* The whole number that ends a reply line (the echo of the command may
     * stand before it when echo is on); false when there is none. */
    static bool ParseReturnCode(const char* reply, bool echo, long* code);
    static uint32_t SectorOf(uint32_t address);
    static uint32_t CopyLength(uint32_t count);
    static uint32_t Checksum(const uint8_t* data, uint32_t count);
    static int UUEncodeLine(char* out, const uint8_t* in, int count);
    /* Milliseconds that `bytes` take on the wire at the chosen rate
     * (10 bits per byte), rounded up. */
    uint32_t WireMs(uint32_t bytes) const;

    uint8_t echo = 1;
    uint32_t baud = 0;
    uint32_t status = 0;
    char port[2048] = {0};
    uint32_t serialNumber[4] = {0, 0, 0, 0};
    /* Why the last operation that failed did, in words for the user: the
     * port and the system's reason, or the ISP command and the reply (its
     * return code and name).  Empty until something fails. */
    std::string failure;

private:
    /* Sends a command and reads its return-code line; 0 on code 0, else
     * aErrParam (logged under `responseMask` unless it is 0; `label`
     * prefixes the debug lines). */
    aErr Command(const char* line, uint32_t replyWaitMs, const char* label,
                 uint32_t responseMask);
    /* "P" or "E" over a sector range; start above end gives aErrParam
     * without sending. */
    aErr SectorCommand(char letter, uint32_t startSector, uint32_t endSector,
                       uint32_t replyWaitMs);
    aErr ReadByte(uint8_t* byte, uint32_t deadline);

    aStreamRecord* m_stream = nullptr;
};

/* Why an image cannot be written, or empty when every image object fits:
 * whole 4-byte words, 256-byte aligned addresses, inside sectors 0..29, no
 * two objects sharing flash once padded to their copy length. */
std::string NXPSerial_CheckImage(const BirdFile& bird);

/* Erases sectors 0..29 and writes every image object of `bird` (already
 * transformed).  False on any failure, including a failed final echo
 * switch; a file that cannot be written is refused before the erase. */
bool Recover_NXPSerial(FlintorDisplayInterface* display, BirdFile* bird, const std::string& port,
                       uint32_t baud, const uint32_t* fingerprint);

#endif
