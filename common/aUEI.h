/*
 * Byte-layout helpers for UEI packets (big-endian numbers, system commands,
 * stream samples, byte-transfer chunk sequence bytes).
 */
#ifndef _aUEI_H_
#define _aUEI_H_

#include "aPacket.h"

aC_BEGIN

aLIBEXPORT uint16_t aUEI_RetrieveShort(const uint8_t* bytes);
aLIBEXPORT uint32_t aUEI_RetrieveInt(const uint8_t* bytes);
aLIBEXPORT void aUEI_ModifyIntBuffer(uint8_t* buffer, uint32_t count);
aLIBEXPORT uint8_t aUEI_getBytesContinue(const aPacket* packet);
aLIBEXPORT uint8_t aUEI_getBytesSequence(const aPacket* packet);
aLIBEXPORT bool aUEI_getBytesFullPacket(const aPacket* packet);
aLIBEXPORT bool aUEI_isNotUEIPayload(const aPacket* packet);
aLIBEXPORT bool aUEI_isUEIPayload(const aPacket* packet);
aLIBEXPORT bool aUEI_isStreamPacket(const aPacket* packet);

aC_END

#endif /* _aUEI_H_ */
