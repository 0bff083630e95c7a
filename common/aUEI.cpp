/*
 * Byte-layout helpers for UEI packets.
 */
#include "aUEI.h"

#include <string.h>

namespace {

/* Commands of the link and of the device's own services; every other first
 * data byte is a UEI request or reply. */
bool sIsSystemCommand(uint8_t command)
{
    switch (command) {
    case 0:
    case 1:
    case 2:
    case 4:    /* store */
    case 8:
    case 9:
    case 23:
    case 24:
    case 73:
    case 94:   /* factory data */
    case 95:   /* upgrade protocol */
    case 0xAD: /* sync */
    case 0xAF: /* force-route */
        return true;
    default:
        return false;
    }
}

/* The chunk's sequence byte (last data byte), or 0 when the packet has none
 * or claims more data than a packet can hold. */
uint8_t sSequenceByte(const aPacket* packet)
{
    if (packet == NULL || packet->length == 0 || packet->length > aPACKET_MAX_DATA)
        return 0;
    return packet->data[packet->length - 1];
}

} // namespace

uint16_t aUEI_RetrieveShort(const uint8_t* bytes)
{
    if (bytes == NULL)
        return 0;
    return (uint16_t)((uint16_t)bytes[0] << 8 | bytes[1]);
}

uint32_t aUEI_RetrieveInt(const uint8_t* bytes)
{
    if (bytes == NULL)
        return 0;
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8
        | (uint32_t)bytes[3];
}

void aUEI_ModifyIntBuffer(uint8_t* buffer, uint32_t count)
{
    if (buffer == NULL)
        return;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t* word = buffer + (size_t)i * 4;
        uint32_t value = aUEI_RetrieveInt(word);
        memcpy(word, &value, sizeof(value)); /* the buffer need not be aligned */
    }
}

uint8_t aUEI_getBytesContinue(const aPacket* packet)
{
    return (uint8_t)(sSequenceByte(packet) >> 7);
}

uint8_t aUEI_getBytesSequence(const aPacket* packet)
{
    return (uint8_t)(sSequenceByte(packet) & 0x7F);
}

bool aUEI_getBytesFullPacket(const aPacket* packet)
{
    return packet != NULL && (packet->length == 27 || packet->length == 28);
}

bool aUEI_isNotUEIPayload(const aPacket* packet)
{
    return packet != NULL && sIsSystemCommand(packet->data[0]);
}

bool aUEI_isUEIPayload(const aPacket* packet)
{
    return !aUEI_isNotUEIPayload(packet);
}

bool aUEI_isStreamPacket(const aPacket* packet)
{
    return packet != NULL && packet->length >= 5 && aUEI_isUEIPayload(packet)
        && packet->data[1] < 64 && (packet->data[2] & 0x40) != 0;
}
