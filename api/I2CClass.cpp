/*
 * I2CClass: raw command-8 requests and their replies.
 */
#include "I2CClass.h"

#include <cstring>

namespace Quenlor {
namespace Tessal {

namespace {

constexpr uint8_t kReplyHeader = 5; /* 8, index, address, count, status */
constexpr uint8_t kPullupAddress = 0x01;

aErr statusCode(uint8_t status)
{
    if ((status & 0x80) == 0)
        return aErrNone;
    uint8_t code = status ^ 0x80;
    return code == 0 ? aErrUnknown : (aErr)code;
}

}  // namespace

I2CClass::I2CClass() = default;
I2CClass::I2CClass(const I2CClass& other) = default;
I2CClass& I2CClass::operator=(const I2CClass& other) = default;
I2CClass::~I2CClass() = default;

void I2CClass::init(Module* module, uint8_t index)
{
    EntityClass::init(module, cmdI2C, index);
    m_module = module;
    m_speed = 0;
}

aErr I2CClass::setSpeed(uint8_t speed)
{
    if (speed > i2cMaxSpeed)
        return aErrParam;
    m_speed = speed;
    return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* speed)
{
    if (speed == nullptr)
        return aErrParam;
    *speed = m_speed;
    return aErrNone;
}

/* Sends `request` (its first byte is the command) and waits for the first
 * packet from the module whose data begins with `match`.  The request goes
 * out once no I2C answer to an earlier request of the module may still
 * come, so none is taken for its own (sendPacket). */
aErr I2CClass::transfer(uint8_t requestLength, const uint8_t* request, uint8_t matchLength,
                        const uint8_t* match, uint8_t* replyLength, uint8_t* reply)
{
    if (getIndex() > ueiMaxIndex)
        return aErrParam;
    if (m_module == nullptr || m_module->getLink() == nullptr)
        return aErrResource;
    aErr e = sendPacket(cmdI2C, (uint8_t)(requestLength - 1), request + 1);
    if (e != aErrNone)
        return e;
    *replyLength = matchLength;
    e = receivePacket(match, replyLength, reply);
    if (e != aErrNone)
        return e;
    if (*replyLength < kReplyHeader)
        return aErrPacket;
    return statusCode(reply[4]);
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer)
{
    if (length > i2cMaxTransfer)
        return aErrSize;
    if (buffer == nullptr && length > 0)
        return aErrParam;
    const uint8_t request[] = {cmdI2C, getIndex(), (uint8_t)(address | 0x01), length, m_speed};
    uint8_t reply[aPACKET_MAX_DATA] = {0};
    uint8_t replyLength = 0;
    aErr e = transfer(sizeof request, request, 3, request, &replyLength, reply);
    if (e != aErrNone)
        return e;
    uint32_t count = reply[3];
    if (count > length)
        count = length;
    if (count > (uint32_t)(replyLength - kReplyHeader))
        count = replyLength - kReplyHeader;
    if (count > 0)
        memcpy(buffer, reply + kReplyHeader, count);
    return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data)
{
    if (length > i2cMaxTransfer)
        return aErrSize;
    if (data == nullptr && length > 0)
        return aErrParam;
    uint8_t request[aPACKET_MAX_DATA] = {cmdI2C, getIndex(), address, length, m_speed};
    if (length > 0)
        memcpy(request + 5, data, length);
    /* The answer echoes the address and carries a count of 0. */
    const uint8_t match[4] = {cmdI2C, getIndex(), address, 0};
    uint8_t reply[aPACKET_MAX_DATA] = {0};
    uint8_t replyLength = 0;
    return transfer((uint8_t)(length + 5), request, sizeof match, match, &replyLength, reply);
}

aErr I2CClass::setPullup(bool enable)
{
    const uint8_t request[] = {cmdI2C, getIndex(), kPullupAddress, (uint8_t)(enable ? 1 : 0)};
    uint8_t reply[aPACKET_MAX_DATA] = {0};
    uint8_t replyLength = 0;
    return transfer(sizeof request, request, 3, request, &replyLength, reply);
}

}  // namespace Tessal
}  // namespace Quenlor
