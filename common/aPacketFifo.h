/*
 * Thread-safe packet queues addressed by 64-bit id.
 *
 * Putting copies the caller's packet.  Every operation that takes a packet
 * out hands back a heap copy that the caller frees with aPacket_Destroy.
 */
#ifndef _aPacketFifo_H_
#define _aPacketFifo_H_

#include "aPacket.h"

aC_BEGIN

/* Cells a FIFO holds.  A put into a full FIFO drops only the oldest packet
 * to make room, queues the new one and returns aErrOverrun. */
#define aPACKETFIFO_CAPACITY 1000

/* Non-zero when the packet matches.  Called with the FIFO locked: keep it
 * short and never call back into the same FIFO. */
typedef uint8_t (*aPacketMatchProc)(const aPacket* packet, void* ref);

aLIBEXPORT uint64_t aPacketFifo_Create(void);
aLIBEXPORT aErr aPacketFifo_Destroy(uint64_t* id);
aLIBEXPORT aErr aPacketFifo_Put(uint64_t id, const aPacket* packet);
aLIBEXPORT aPacket* aPacketFifo_Get(uint64_t id);
aLIBEXPORT aPacket* aPacketFifo_Await(uint64_t id, uint32_t ms);
aLIBEXPORT aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketMatchProc proc, void* ref);
aLIBEXPORT aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketMatchProc proc, void* ref,
                                           uint32_t ms);
aLIBEXPORT uint32_t aPacketFifo_DrainPackets(uint64_t id, aPacketMatchProc proc, void* ref);
aLIBEXPORT uint32_t aPacketFifo_GetLength(uint64_t id);
/* Packets that puts dropped to make room since the FIFO was made (counted
 * under the FIFO's lock, so a reader that took a packet queued by a put
 * that dropped another sees that drop counted); 0 for an unknown id. */
aLIBEXPORT uint32_t aPacketFifo_GetDropCount(uint64_t id);
/* True when a reader took a packet (Get, Await, GetFirst, AwaitFirst) within
 * the last `ms` milliseconds, or waits for one now (Await, AwaitFirst). */
aLIBEXPORT bool aPacketFifo_TakenWithin(uint64_t id, uint32_t ms);
/* Waits up to ms milliseconds for the FIFO to hold fewer than
 * aPACKETFIFO_CAPACITY packets, so a sender can put without a drop.
 * aErrNone when there is room, aErrTimeout when there was none in time,
 * aErrNotFound for an unknown id or a FIFO destroyed while waiting. */
aLIBEXPORT aErr aPacketFifo_AwaitRoom(uint64_t id, uint32_t ms);

aC_END

#endif /* _aPacketFifo_H_ */
