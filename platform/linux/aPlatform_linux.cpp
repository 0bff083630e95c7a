/*
 * Linux versions of the platform layer's tick, sleep, home directory and executable path. The tick
 * is the monotonic clock in milliseconds cut to 32 bits; simulated builds add a shift, fixed on
 * the first call, so that the wrap comes early. The two path functions copy into the caller's
 * buffer and give aErrOverrun when the text and its terminator do not fit.
 */
#include "aPlatform.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

static uint32_t sMonotonicMS(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Cutting to 32 bits wraps about every 49.7 days.
    uint64_t ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    return (uint32_t)ms;
}

#if defined(TESSAL_SIM_USB)
/* Test seam (builds with the simulated USB backend only): when
 * TESSAL_SIM_TICK_WRAP_MS holds a number N, the process's first reading of
 * the tick is 2^32 - N, so the tick wraps N ms after it.  Later readings
 * advance with the monotonic clock as usual. */
static uint32_t sTickShift(void)
{
    static const uint32_t shift = [] {
        const char* text = getenv("TESSAL_SIM_TICK_WRAP_MS");
        if (text == NULL || text[0] == '\0')
            return (uint32_t)0;
        char* end = NULL;
        unsigned long wrapIn = strtoul(text, &end, 10);
        if (*end != '\0' || wrapIn == 0 || wrapIn > 0xFFFFFFFFul)
            return (uint32_t)0;
        // Example: N = 5000 and the clock at 1000 give a shift of 2^32 - 6000, so the first tick
        // reads 2^32 - 5000 and wraps 5000 ms later.
        return (uint32_t)(0u - (uint32_t)wrapIn - sMonotonicMS());
    }();
    return shift;
}
#endif

uint32_t aPlatform_TickMS(void)
{
#if defined(TESSAL_SIM_USB)
    const uint32_t shift = sTickShift();
    return sMonotonicMS() + shift;
#else
    return sMonotonicMS();
#endif
}

void aPlatform_SleepMS(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    // nanosleep stores the time left in ts, so after a signal the loop sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static aErr sCopy(char* dst, uint32_t size, const char* text)
{
    size_t len = strlen(text);
    if (len + 1 > size)
        return aErrOverrun;
    memcpy(dst, text, len + 1);
    return aErrNone;
}

aErr aPlatform_HomeDirectory(char* dst, uint32_t size)
{
    if (dst == NULL || size == 0)
        return aErrParam;
    dst[0] = '\0';
    const char* home = getenv("HOME");
    if (home != NULL && home[0] != '\0')
        return sCopy(dst, size, home);

    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no set limit. A buffer too small makes getpwuid_r fail, which
    // gives aErrNotFound.
    std::vector<char> buffer(hint > 0 ? (size_t)hint : 16384);
    struct passwd pw;
    struct passwd* found = NULL;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == NULL
        || found->pw_dir == NULL || found->pw_dir[0] == '\0')
        return aErrNotFound;
    return sCopy(dst, size, found->pw_dir);
}

aErr aPlatform_ExecutablePath(char* dst, uint32_t size)
{
    if (dst == NULL || size == 0)
        return aErrParam;
    ssize_t n = readlink("/proc/self/exe", dst, size);
    if (n <= 0)
        return aErrRead;
    // readlink adds no terminator and cuts the path silently, so n == size may be a cut path.
    if ((uint32_t)n >= size)
        return aErrOverrun;
    dst[n] = '\0';
    return aErrNone;
}
