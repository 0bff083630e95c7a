/*
 * Packet log: a byte ring of records [tag][length][data], oldest dropped
 * first when a new record needs room.  Not locked: the link serialises its
 * users with its log lock.
 */
#ifndef _aPacketLog_H_
#define _aPacketLog_H_

#include "aDefs.h"

aC_BEGIN

typedef struct aPacketLogRecord {
    uint32_t enabled;
    uint8_t* buffer;
    uint32_t size;
    uint32_t oldest;   /* where the next record to read begins */
    uint32_t write;    /* where the next record is written */
} aPacketLogRecord;

/* A size of 0 is refused (NULL): such a ring could never hold a record. */
aLIBEXPORT aPacketLogRecord* aPacketLog_Create(uint32_t size);
aLIBEXPORT aErr aPacketLog_Put(aPacketLogRecord* log, uint8_t tag, uint32_t length, const void* data);
/* *length: in, the room in data; out, the record's length. */
aLIBEXPORT aErr aPacketLog_Get(aPacketLogRecord* log, uint32_t* tag, uint32_t* length, uint8_t* data);
aLIBEXPORT aErr aPacketLog_Destroy(aPacketLogRecord** log);

aC_END

#endif /* _aPacketLog_H_ */
