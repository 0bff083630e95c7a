/*
 * The link's input processing without its threads: a link with no stream
 * whose input is fed by the caller, one read at a time, through the same
 * steps the input thread runs on what its stream gives (sync handshake,
 * packet assembly, heartbeat answers, the user packet filter, the incoming
 * FIFO).  What the link would write is taken from its outgoing FIFO in the
 * output thread's stead.
 *
 * Internal to the library (nothing here is exported): for checking the input
 * processing with arbitrary device bytes, deterministically and without
 * starting or stopping threads.
 */
#ifndef _aLinkInput_H_
#define _aLinkInput_H_

#include "aLink.h"

/* A new link in the managed table, as a started link's input thread finds it
 * before its first read: FIFOs made, force-route 1 queued as the outgoing
 * gate opened, running (with `syncing`, as aLink_Sync leaves it: syncing,
 * the first round of sync packets queued).  Its id works with the link
 * packet API (filter, packet log, incoming packets, counters, status) and
 * aLink_Destroy; 0 on failure. */
uint32_t aLinkInput_Create(bool syncing);
/* A read that gave no byte (aErrNotReady). */
#define aLINKINPUT_IDLE (-1)

typedef void (*aLinkInputWrittenProc)(const aPacket* packet, void* ref);

/* Runs the reads the stream gave, in order: each a byte (0 to 255) or
 * aLINKINPUT_IDLE.  Before the first and after each, the packets the link
 * would write are taken from its outgoing FIFO, as its output thread takes
 * them, and handed to `written` (NULL: dropped) in order.  aErrParam for an
 * unknown or running link or a read out of range (the reads before it have
 * run). */
aErr aLinkInput_Feed(uint32_t id, const int16_t* reads, size_t count,
                     aLinkInputWrittenProc written, void* ref);

#endif /* _aLinkInput_H_ */
