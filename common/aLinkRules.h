/*
 * The link's sync state machine and heartbeat rule as pure functions, so
 * that the engine and its tests share one definition.  Internal (header only).
 */
#ifndef _aLinkRules_H_
#define _aLinkRules_H_

#include "aPacket.h"

#define kSyncStateIdle 0
#define kSyncStateStart 1
#define kSyncStateByte1 2
#define kSyncStateByte2 3
#define kSyncStateByte3 4
#define kSyncStateByte4 5

/* What the caller does after one byte of the sync handshake. */
typedef enum {
    aLinkSyncContinue = 0,  /* keep feeding bytes */
    aLinkSyncRestart = 1,   /* start the handshake again (send sync packets) */
    aLinkSyncDone = 2       /* in sync; the link runs */
} aLinkSyncAction;

typedef struct {
    uint32_t state;    /* kSyncState... */
    uint8_t address;   /* module address seen in the first reply byte */
} aLinkSyncMachine;

/* One received byte while the link syncs.  The device ends a sync by sending
 * two empty packets from its module address: [addr][0][addr][0]. */
static inline aLinkSyncAction aLinkSync_Step(aLinkSyncMachine* m, uint8_t byte)
{
    switch (m->state) {
    case kSyncStateByte1:
        if (byte != 0 && (byte & 1) == 0) {
            m->address = byte;
            m->state = kSyncStateByte2;
            return aLinkSyncContinue;
        }
        return aLinkSyncRestart;
    case kSyncStateByte2:
        m->state = (byte == 0) ? kSyncStateByte3 : kSyncStateStart;
        return aLinkSyncContinue;
    case kSyncStateByte3:
        m->state = (byte == m->address) ? kSyncStateByte4 : kSyncStateStart;
        return aLinkSyncContinue;
    case kSyncStateByte4:
        if (byte == 0) {
            m->state = kSyncStateIdle;
            return aLinkSyncDone;
        }
        m->state = kSyncStateStart;
        return aLinkSyncContinue;
    case kSyncStateStart:
    default:
        return aLinkSyncRestart;
    }
}

/* A heartbeat is a complete packet of length 2 whose data[0] is 0.  Fills the
 * reply (same address, value + 2) and returns true for one; false otherwise. */
static inline bool aLink_HeartbeatReply(const aPacket* in, uint8_t* replyAddress, uint8_t reply[2])
{
    if (in == NULL || in->length != 2 || in->data[0] != 0)
        return false;
    *replyAddress = in->address;
    reply[0] = 0;
    reply[1] = (uint8_t)(in->data[1] + 2);
    return true;
}

#endif /* _aLinkRules_H_ */
