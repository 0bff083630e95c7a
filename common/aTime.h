/*
 * Millisecond clock and sleep.
 *
 * The tick is a 32-bit millisecond count from an arbitrary origin that wraps
 * at 2^32.  Compare deadlines with aTime_Reached(), never with "<".
 */
#ifndef _aTime_H_
#define _aTime_H_

#include "aDefs.h"

aC_BEGIN

aLIBEXPORT uint32_t aTime_GetMSTicks(void);
aLIBEXPORT aErr aTime_MSSleep(uint32_t ms);

aC_END

/* True once `now` is at or past `deadline`, across a wrap of the tick. */
static inline bool aTime_Reached(uint32_t now, uint32_t deadline)
{
    return (int32_t)(now - deadline) >= 0;
}

/* Milliseconds from `start` to `now`, across a wrap of the tick. */
static inline uint32_t aTime_Elapsed(uint32_t start, uint32_t now)
{
    return now - start;
}

#endif /* _aTime_H_ */
