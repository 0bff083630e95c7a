/*
 * The device packet record, its copies and the byte-by-byte assembler that
 * turns a received byte stream back into packets.
 */
#include "aPacket.h"

#include <stdlib.h>
#include <string.h>

namespace {

aPacket* newPacket()
{
    aPacket* packet = static_cast<aPacket*>(calloc(1, sizeof(aPacket)));
    if (packet)
        packet->check = aPACKET_CHECK;
    return packet;
}

} // namespace

aC_BEGIN

bool aVALIDPACKET(const aPacket* packet)
{
    return packet != NULL && packet->check == aPACKET_CHECK;
}

aPacket* aPacket_Create(void)
{
    return newPacket();
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data)
{
    if (data == NULL || length > aPACKET_MAX_DATA)
        return NULL;
    aPacket* packet = newPacket();
    if (packet == NULL)
        return NULL;
    packet->address = address;
    packet->length = length;
    packet->count = static_cast<uint8_t>(length + 2);
    memcpy(packet->data, data, length);
    return packet;
}

aPacket* aPacket_Copy(const aPacket* packet)
{
    if (!aVALIDPACKET(packet))
        return NULL;
    return aPacket_CreateWithData(packet->address, packet->length, packet->data);
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* out)
{
    if (out == NULL)
        return aErrParam;
    if (!aVALIDPACKET(packet) || packet->length < 1)
        return aErrPacket;
    *out = packet->data[0];
    return aErrNone;
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* out)
{
    if (out == NULL)
        return aErrParam;
    if (!aVALIDPACKET(packet) || packet->length < 2)
        return aErrPacket;
    *out = packet->data[1] & 0x3F;
    return aErrNone;
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* out)
{
    if (out == NULL)
        return aErrParam;
    if (!aVALIDPACKET(packet) || packet->length < 3)
        return aErrPacket;
    *out = packet->data[2] & 0x1F;
    return aErrNone;
}

aErr aPacket_Reset(aPacket* packet)
{
    if (!aVALIDPACKET(packet))
        return aErrParam;
    packet->count = 0;
    packet->address = 0;
    packet->length = 0;
    memset(packet->data, 0, sizeof(packet->data));
    return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte)
{
    if (!aVALIDPACKET(packet))
        return aErrParam;

    /* The count goes up for every byte offered, refused ones included, so
     * the caller sees how far a broken packet got.  It stops at 255 rather
     * than wrapping back to small values that would look like room. */
    if (packet->count < UINT8_MAX)
        packet->count++;
    if (packet->count > aPACKET_MAX_WIRE)
        return aErrOverrun;

    if (packet->address == 0) {
        /* Device addresses are non-zero and even; odd ones belong to the
         * link's own special packets and never start a received packet. */
        if (byte == 0 || (byte & 1) != 0)
            return aErrPacket;
        packet->address = byte;
        return aErrNone;
    }

    if (packet->length == 0) {
        packet->length = byte;
        return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
    }

    if (packet->count > packet->length + 2)
        return aErrPacket;
    /* A record whose count does not cover its address and length bytes was
     * not built by this assembler; refuse it rather than write before data. */
    if (packet->count < 3)
        return aErrPacket;

    packet->data[packet->count - 3] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet)
{
    if (!aVALIDPACKET(packet))
        return false;
    return packet->count == packet->length + 2;
}

aErr aPacket_Destroy(aPacket** packet)
{
    if (packet == NULL || *packet == NULL)
        return aErrParam;
    free(*packet);
    *packet = NULL;
    return aErrNone;
}

aC_END
