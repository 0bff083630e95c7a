/*
 * Packet log ring: records [tag][length][data] written byte by byte and
 * wrapping at the end of the buffer.  A put always leaves at least one byte
 * free, so a full ring never looks empty.
 */
#include "aPacketLog.h"

#include <stdlib.h>

// Keeps a byte ring of [tag][length][data] records: Create allocates it, Put appends a record
// after dropping the oldest records until it fits with one byte to spare, Get reads and removes
// the oldest record, and Destroy frees the ring. Put and Get share the oldest and write positions,
// both moved modulo size, so oldest == write means empty. No call takes a lock, so callers must
// serialise them.
aPacketLogRecord* aPacketLog_Create(uint32_t size)
{
    if (size == 0)
        return NULL;
    aPacketLogRecord* log = (aPacketLogRecord*)calloc(1, sizeof(aPacketLogRecord));
    if (log == NULL)
        return NULL;
    log->buffer = (uint8_t*)malloc(size);
    if (log->buffer == NULL) {
        free(log);
        return NULL;
    }
    log->size = size;
    return log;
}

// Used bytes are (write - oldest) mod size: for size 10, oldest 8 and write 2, that is 4 used and
// 6 free. An empty ring reports all size bytes free.
static uint32_t sFree(const aPacketLogRecord* log)
{
    return log->size - ((log->write + log->size - log->oldest) % log->size);
}

aErr aPacketLog_Put(aPacketLogRecord* log, uint8_t tag, uint32_t length, const void* data)
{
    if (log == NULL || log->buffer == NULL || log->size == 0 || (length > 0 && data == NULL))
        return aErrParam;
    /* A record longer than 255 bytes cannot carry its length. */
    if (length > 255)
        return aErrOverrun;
    uint64_t need = (uint64_t)length + 2;
    uint32_t room = sFree(log);
    // Only a record that could ever fit (size above need) makes room: each oldest record is
    // skipped by 2 plus its length byte until room exceeds need.
    if ((uint64_t)log->size > need) {
        while ((uint64_t)room <= need) {
            uint32_t len = log->buffer[(log->oldest + 1) % log->size];
            log->oldest = (uint32_t)(((uint64_t)log->oldest + 2 + len) % log->size);
            room = sFree(log);
        }
    }
    // Room must exceed need, so one byte always stays free. For size 10, a length-8 record (need
    // 10) never fits, and nothing is dropped for it.
    if ((uint64_t)room <= need)
        return aErrOverrun;
    const uint8_t* bytes = (const uint8_t*)data;
    log->buffer[log->write] = tag;
    log->write = (log->write + 1) % log->size;
    log->buffer[log->write] = (uint8_t)length;
    log->write = (log->write + 1) % log->size;
    for (uint32_t i = 0; i < length; i++) {
        log->buffer[log->write] = bytes[i];
        log->write = (log->write + 1) % log->size;
    }
    return aErrNone;
}

aErr aPacketLog_Get(aPacketLogRecord* log, uint32_t* tag, uint32_t* length, uint8_t* data)
{
    if (log == NULL || log->buffer == NULL || tag == NULL || length == NULL)
        return aErrParam;
    if (log->oldest == log->write)
        return aErrNotFound;
    uint32_t room = *length;
    *tag = log->buffer[log->oldest];
    *length = log->buffer[(log->oldest + 1) % log->size];
    // A record too long for the caller's room is left unread. *tag and *length already hold its
    // values, so the call can be repeated with a larger buffer.
    if (*length > room)
        return aErrOverrun;
    if (*length > 0 && data == NULL)
        return aErrParam;
    log->oldest = (log->oldest + 2) % log->size;
    for (uint32_t i = 0; i < *length; i++) {
        data[i] = log->buffer[log->oldest];
        log->oldest = (log->oldest + 1) % log->size;
    }
    return aErrNone;
}

aErr aPacketLog_Destroy(aPacketLogRecord** log)
{
    if (log == NULL || *log == NULL)
        return aErrNone;
    (*log)->enabled = 0;
    free((*log)->buffer);
    free(*log);
    *log = NULL;
    return aErrNone;
}
