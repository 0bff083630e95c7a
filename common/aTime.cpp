/*
 * Millisecond clock and sleep of the device library, on the platform's
 * monotonic clock.
 */
#include "aTime.h"

#include "aPlatform.h"

uint32_t aTime_GetMSTicks(void)
{
    return aPlatform_TickMS();
}

aErr aTime_MSSleep(uint32_t ms)
{
    if (ms != 0)
        aPlatform_SleepMS(ms);
    return aErrNone;
}
