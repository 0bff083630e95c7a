/*
 * I2CClass: an I2C bus of a device (entity class code 8).  Reads and writes
 * bytes at a bus address and switches the bus pull-ups with raw command-8
 * packets to the module address; the bus speed lives in the object and
 * travels in every read and write.
 *
 * Packet data (after the link framing):
 *   read     8, index, address | 1, length, speed
 *   write    8, index, address, length, speed, data
 *   pull-up  8, index, 0x01, flag
 *   reply    8, index, address byte as sent, count, status, data (reads)
 * A status with bit 7 set is a failure whose code is status ^ 0x80 (0 reads
 * as aErrUnknown).  Replies are taken only from the module address; queued
 * packets that look like the answer (late answers to an earlier request) are
 * dropped before a request goes out.  Nothing is retried.
 */
#ifndef _Tessal_I2CClass_H_
#define _Tessal_I2CClass_H_

#include "EntityClass.h"

namespace Quenlor {
namespace Tessal {

constexpr uint8_t cmdI2C = 8;
/* Most bytes one read or write moves. */
constexpr uint8_t i2cMaxTransfer = 23;
/* Highest bus speed setting. */
constexpr uint8_t i2cMaxSpeed = 3;

class aLIBEXPORT I2CClass : public EntityClass {
public:
    I2CClass();
    I2CClass(const I2CClass& other);
    I2CClass& operator=(const I2CClass& other);
    ~I2CClass() override;

    /* Binds the entity (command 8) and sets the bus speed to 0. */
    void init(Module* module, uint8_t index);

    aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
    aErr write(uint8_t address, uint8_t length, const uint8_t* data);
    aErr setPullup(bool enable);
    /* A speed over 3 is aErrParam and keeps the old one; nothing is sent. */
    aErr setSpeed(uint8_t speed);
    aErr getSpeed(uint8_t* speed);

private:
    aErr transfer(uint8_t requestLength, const uint8_t* request, uint8_t matchLength,
                  const uint8_t* match, uint8_t* replyLength, uint8_t* reply);

    uint8_t m_speed = 0;
    Module* m_module = nullptr;
};

}  // namespace Tessal
}  // namespace Quenlor

#endif /* _Tessal_I2CClass_H_ */
