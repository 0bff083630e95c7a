/*
 * The device library's own trace on standard output.
 *
 * Internal to the library (never exported).  A line is written only while the
 * process-wide enable flag is set and the line's category shares a bit with
 * the category mask.  The program built on the library never sets the flag;
 * it exists for developers working on the library itself.
 */
#ifndef _aDebug_H_
#define _aDebug_H_

#include "aDefs.h"

/* Trace categories. */
#define aDEBUG_LINK 0x01u
#define aDEBUG_PACKET 0x02u
#define aDEBUG_SERVER_BEACON 0x04u
#define aDEBUG_MULTICAST 0x08u
#define aDEBUG_DISCOVERY 0x10u
#define aDEBUG_AUTONETWORK 0x40u
#define aDEBUG_MUTEX 0x80u
#define aDEBUG_BEACON_LOCK 0x200u

aC_BEGIN

/* Switches the whole trace on or off (off at start). */
void aDebug_SetEnabled(bool enabled);
bool aDebug_IsEnabled(void);
/* Categories that may write while the trace is on (all of them at start). */
void aDebug_SetMask(uint32_t mask);
uint32_t aDebug_GetMask(void);
/* True when a line of `category` would be written now. */
bool aDebug_On(uint32_t category);
/* printf-style line to standard output, flushed, when aDebug_On(category). */
void aDebug_Printf(uint32_t category, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

aC_END

#endif /* _aDebug_H_ */
