/*
 * The test command runs every benchmark program once, briefly, only to see
 * that it still works (FLINTOR_BENCH_SMOKE set and not "0").  Fixed counts
 * of iterations and of rounds then shrink to what shows that; the figures
 * of such a run mean nothing.
 */
#ifndef BENCH_SMOKE_H
#define BENCH_SMOKE_H

#include <stdlib.h>
#include <string.h>

inline bool benchSmoke()
{
    const char* v = getenv("FLINTOR_BENCH_SMOKE");
    return v != nullptr && *v != '\0' && strcmp(v, "0") != 0;
}

/* `full` in a measuring run, `smoke` in the test command's. */
inline int benchCount(int full, int smoke = 1)
{
    return benchSmoke() ? smoke : full;
}

#endif
