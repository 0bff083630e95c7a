/*
 * Keeps the trace's on/off flag and category mask as relaxed atomics, so any thread may set or
 * test them without a lock. aDebug_Printf checks both through aDebug_On before it formats
 * anything, so a silent trace costs two loads per call.
 */
#include "aDebug.h"

#include <stdarg.h>
#include <stdio.h>

#include <atomic>

namespace {
std::atomic<bool> gEnabled{false};
// Every bit is set, so at start each category passes as soon as the flag is on.
std::atomic<uint32_t> gMask{0xFFFFFFFFu};
} // namespace

void aDebug_SetEnabled(bool enabled)
{
    gEnabled.store(enabled, std::memory_order_relaxed);
}

bool aDebug_IsEnabled(void)
{
    return gEnabled.load(std::memory_order_relaxed);
}

void aDebug_SetMask(uint32_t mask)
{
    gMask.store(mask, std::memory_order_relaxed);
}

uint32_t aDebug_GetMask(void)
{
    return gMask.load(std::memory_order_relaxed);
}

bool aDebug_On(uint32_t category)
{
    return gEnabled.load(std::memory_order_relaxed)
        && (gMask.load(std::memory_order_relaxed) & category) != 0;
}

void aDebug_Printf(uint32_t category, const char* format, ...)
{
    if (format == NULL || !aDebug_On(category))
        return;
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    // Flushed each time so trace lines appear at once.
    fflush(stdout);
}
