/*
 * The serial download protocol (SDP) of the i.MX boot ROM: the two transports
 * (USB HID through hidapi, a serial port through the serial stream) and the
 * driver that sends a live loader into the chip's RAM and starts it.
 *
 * Command report, 17 bytes as sent over HID (numbers big-endian):
 *   0  report id 1          1  type, both bytes equal (04 04 WRITE_FILE,
 *   3  address                 05 05 ERROR_STATUS, 0B 0B JUMP_ADDRESS)
 *   7  data format (0x20 for WRITE_FILE)   8  data count (WRITE_FILE)
 *   12 data (0)             16 reserved (0)
 * Data report: id 2 and up to 1024 image bytes.  Over a serial port every
 * report goes without its id byte.
 *
 * Replies: HID gives report 3 (its first 5 bytes are kept) and report 4
 * (65 bytes), 70 bytes in all, status word i at bytes 6+4i..9+4i.  A serial
 * port gives a 4-byte security word and the status words, word i at bytes
 * 4+4i..7+4i.  Words are little-endian.  0x88888888 ends a good file write.
 *
 * Everything runs on the calling thread; every write and read is bounded.
 */
#ifndef FLINTOR_RECOVERY_SDPLOADER_H
#define FLINTOR_RECOVERY_SDPLOADER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "aError.h"

struct aStreamRecord;
struct SdpHidApi;
typedef struct hid_device_ hid_device;

/* Vendor and product ids of the boot ROM in serial download mode. */
constexpr uint16_t kSdpVendorId = 0x1FC9;
constexpr uint16_t kSdpProductId = 0x0130;
/* Image bytes per data report. */
constexpr size_t kSdpDataPerReport = 1024;
/* Size of a command report (with its id). */
constexpr size_t kSdpCommandSize = 17;
/* Size of a complete HID reply (report 3 cut to 5 bytes, report 4). */
constexpr size_t kSdpHidReplySize = 70;
/* Status of a completed file write. */
constexpr uint32_t kSdpWriteComplete = 0x88888888u;
/* Start address used when the firmware file names none. */
constexpr uint32_t kSdpDefaultJump = 0x20000400u;
/* A serial reply that holds a status word is complete after this much
 * quiet. */
constexpr int kSerialQuietMs = 30;
/* One read never collects more than this (a chatty line cannot hold it). */
constexpr size_t kSdpMaxReply = 4096;

class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface() = default;
    virtual bool open() = 0;
    /* Writes one report (report[0] is its HID id); the number of bytes
     * written, or -1 on failure. */
    virtual int write(const std::vector<uint8_t>& report) = 0;
    /* Appends what arrives to `reply`; the number of bytes appended. */
    virtual int read(std::vector<uint8_t>& reply, int timeoutMs) = 0;
    /* ORs status word `index` (below 16) of a reply into *word. */
    virtual bool getWord(const std::vector<uint8_t>& reply, uint32_t index, uint32_t* word) = 0;

    /* Why open() failed, in words for the user; empty before a failure. */
    const std::string& openFailure() const { return m_openFailure; }

protected:
    std::string m_openFailure;
};

class HID_SDPLoader : public SDPLoader_Interface {
public:
    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    /* Through the given hidapi table (which outlives the loader) in place
     * of the one in force for the process. */
    HID_SDPLoader(uint16_t vendorId, uint16_t productId, const SdpHidApi* api);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool open() override;
    /* A data report shorter than its full size (the last of an image) is
     * padded with zero bytes: the device's reports have one fixed size. */
    int write(const std::vector<uint8_t>& report) override;
    /* Input reports until one read waits `timeoutMs` in vain (at most
     * kSdpMaxReply bytes, and for at most `timeoutMs` + 1 s once a reply of
     * report 3 and report 4 is in). */
    int read(std::vector<uint8_t>& reply, int timeoutMs) override;
    bool getWord(const std::vector<uint8_t>& reply, uint32_t index, uint32_t* word) override;

private:
    uint16_t m_vendorId;
    uint16_t m_productId;
    const SdpHidApi* m_api;
    hid_device* m_handle = nullptr;
    bool m_initialised = false;
};

class Serial_SDPLoader : public SDPLoader_Interface {
public:
    /* "ttyUSB0" means /dev/ttyUSB0; an absolute path is used as given. */
    explicit Serial_SDPLoader(const char* portName);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    /* 115200 baud, 8 data bits, no parity, 1 stop bit. */
    bool open() override;
    /* Talks over `stream` (owned from then on) in place of the port: for a
     * boot ROM reached through another stream.  open() then has nothing to
     * do.  False when a stream is open already. */
    bool attach(aStreamRecord* stream);
    /* The bytes after the report id; -1 when the port takes no byte for
     * aSERIAL_WRITE_STALL_MS or fails. */
    int write(const std::vector<uint8_t>& report) override;
    /* A time-out of 0 takes what is waiting now.  Otherwise the wait runs
     * until `timeoutMs` after the line has carried every byte written so far
     * (the port's buffers hold far more than 100 ms of data at 115200 baud),
     * or `timeoutMs` after the first byte of the reply, whichever is sooner;
     * it ends early once a reply of at least one status word has arrived and
     * the line has been quiet for kSerialQuietMs.  Bytes still coming at
     * the deadline are taken for at most 100 ms more (however late, the
     * reply gets at least its security and status words when they are
     * there), and at most kSdpMaxReply bytes in all. */
    int read(std::vector<uint8_t>& reply, int timeoutMs) override;
    bool getWord(const std::vector<uint8_t>& reply, uint32_t index, uint32_t* word) override;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    aStreamRecord* m_stream = nullptr;
    /* When the line will have sent everything written so far. */
    std::chrono::steady_clock::time_point m_lineFree;
};

class SDPLoader {
public:
    /* Results of transferLoader. */
    enum : uint8_t {
        kTransferOk = 0,
        kTransferNoStatus = 2,  /* no status reply in 5 attempts */
        kTransferAborted = 3,   /* the chip spoke during the data, or a write failed */
        kTransferBadStatus = 4  /* final status missing or not a completed write */
    };

    SDPLoader() = default;
    ~SDPLoader();
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    /* Takes ownership; false for null or when an interface is already set. */
    bool setInterface(SDPLoader_Interface* transport);
    /* 1 without an interface, aErrIO when it cannot be opened, else 0. */
    aErr open();

    /* ERROR_STATUS, up to 5 attempts; true for any reply of the right shape. */
    bool checkStatus();
    /* WRITE_FILE of `size` bytes to `address` and the data reports. */
    uint8_t transferLoader(const uint8_t* image, size_t size, uint32_t address);
    uint8_t transferLoader(const std::vector<uint8_t>& image, uint32_t address)
    {
        return transferLoader(image.data(), image.size(), address);
    }
    /* JUMP_ADDRESS; the reply is read but not examined. */
    void jumpAddress(uint32_t address);

    /* Why the last open or transfer failed, in words for the user: the
     * port and the system's reason, or the SDP step and the status the
     * boot ROM gave.  Empty until something fails. */
    const std::string& failure() const { return m_failure; }

    /* Each byte as "%X " and a newline, to the debug log. */
    static void dump(const std::vector<uint8_t>& bytes);

    static void makeErrorStatus(std::vector<uint8_t>& out);
    static void makeWriteFile(std::vector<uint8_t>& out, uint32_t address, uint32_t count);
    static void makeJumpAddress(std::vector<uint8_t>& out, uint32_t address);
    static void padCommand(std::vector<uint8_t>& out);

private:
    SDPLoader_Interface* m_transport = nullptr;
    std::string m_failure;
};

#endif
