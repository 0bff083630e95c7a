/*
 * The device packet: [address][length][data], up to 28 data bytes.
 */
#ifndef _aPacket_H_
#define _aPacket_H_

#include "aDefs.h"

aC_BEGIN

#define aPACKET_CHECK 0xBEEF
#define aPACKET_MAX_DATA 28
#define aPACKET_MAX_WIRE (aPACKET_MAX_DATA + 2)

/* Special link addresses (odd, never a device). */
#define aPACKET_ADDR_SYNC 0xAD        /* sync and module-address query, length 0 */
#define aPACKET_ADDR_FORCEROUTE 0xAF  /* force-route, length 1 */

typedef struct aPacket {
    uint16_t check;                  /* 0xBEEF while valid */
    uint8_t count;                   /* bytes assembled so far, address and length included */
    uint8_t address;
    uint8_t length;
    uint8_t data[aPACKET_MAX_DATA];
} aPacket;

aLIBEXPORT aPacket* aPacket_Create(void);
aLIBEXPORT aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data);
aLIBEXPORT aPacket* aPacket_Copy(const aPacket* packet);
aLIBEXPORT aErr aPacket_GetCmd(const aPacket* packet, uint8_t* out);
aLIBEXPORT aErr aPacket_GetOption(const aPacket* packet, uint8_t* out);
aLIBEXPORT aErr aPacket_GetIndex(const aPacket* packet, uint8_t* out);
aLIBEXPORT aErr aPacket_Reset(aPacket* packet);
aLIBEXPORT aErr aPacket_AddByte(aPacket* packet, uint8_t byte);
aLIBEXPORT bool aPacket_IsComplete(const aPacket* packet);
aLIBEXPORT aErr aPacket_Destroy(aPacket** packet);
aLIBEXPORT bool aVALIDPACKET(const aPacket* packet);

aC_END

#endif /* _aPacket_H_ */
