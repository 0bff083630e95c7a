/*
 * I2C bus of a simulated router (device command 8).  The router's module
 * address answers the I2C requests; the modules behind it sit at even bus
 * addresses (their module addresses).
 *
 * Wire rules (device side, data bytes after the link framing):
 *   write   {8, index, address, length, speed, length data bytes}
 *           -> {8, index, address, 0, status}
 *   read    {8, index, address | 1, length, speed}
 *           -> {8, index, address | 1, count, status, count data bytes}
 *   pull-up {8, index, 0x01, flag} -> {8, index, 0x01, 0, status}
 * A present address acknowledges at once with status 0; an absent one
 * answers at once with the absent status (0x80 | aErrIO by default); a
 * request for another entity index answers 0x80 | aErrIndexRange; a
 * malformed request is only recorded.
 *
 * Fault knobs: addresses that never answer, a changed count byte, and
 * replies sent from another module address.
 *
 * Thread-safe.  The handler runs on the simulator thread.
 */
#ifndef DEVSIM_ROUTERI2C_H
#define DEVSIM_ROUTERI2C_H

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "DeviceSim.h"

namespace devsim {

constexpr uint8_t kI2CCommand = 8;

struct I2CRequest {
    enum Kind { Write, Read, Pullup, Malformed };
    Kind kind = Malformed;
    uint8_t module = 0;   /* module address the request was sent to */
    uint8_t index = 0;
    uint8_t address = 0;  /* bus address byte as sent (bit 0 set for reads) */
    uint8_t length = 0;
    uint8_t speed = 0;
    uint8_t pullup = 0;
    std::vector<uint8_t> data;  /* write data */
};

class RouterI2C {
public:
    static constexpr uint8_t kAbsentStatus = 0x80 | 6; /* aErrIO */

    /* Registers the command-8 handler on `device`. */
    explicit RouterI2C(Device& device, uint8_t entityCount = 1);
    ~RouterI2C();
    RouterI2C(const RouterI2C&) = delete;
    RouterI2C& operator=(const RouterI2C&) = delete;

    /* A device at this bus address (bit 0 ignored) acknowledges. */
    void addPresent(uint8_t busAddress);
    void removePresent(uint8_t busAddress);
    /* Bytes a read at this address returns (empty: `length` zero bytes). */
    void setReadData(uint8_t busAddress, const std::vector<uint8_t>& data);
    /* Status byte of an absent address's answer. */
    void setAbsentStatus(uint8_t status);
    /* Requests for this bus address are never answered. */
    void setSilent(uint8_t busAddress, bool silent);
    /* Every request is never answered. */
    void setSilentAll(bool silent);
    /* Write replies carry this count byte instead of 0 (-1 restores). */
    void setWriteReplyCount(int count);
    /* Replies leave from this module address instead of the one asked
     * (0 restores). */
    void setReplyFrom(uint8_t moduleAddress);

    std::vector<I2CRequest> requests() const;
    /* Bus addresses of the 2-byte writes, in order. */
    std::vector<uint8_t> probes() const;
    void clear();
    /* Last pull-up flag (-1 before any). */
    int pullup() const;

private:
    void handle(const Packet& request, Replier& reply);

    Device& device_;
    uint8_t entityCount_;
    mutable std::mutex lock_;
    std::set<uint8_t> present_;
    std::set<uint8_t> silent_;
    std::map<uint8_t, std::vector<uint8_t>> readData_;
    bool silentAll_ = false;
    uint8_t absentStatus_ = kAbsentStatus;
    int writeCount_ = -1;
    uint8_t replyFrom_ = 0;
    int pullup_ = -1;
    std::vector<I2CRequest> requests_;
};

}  // namespace devsim

#endif
