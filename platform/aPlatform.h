/*
 * The device library's operating-system layer.  Everything in common/ that
 * needs the operating system beyond plain POSIX files goes through here, so
 * that a port touches this folder only.  Nothing here is exported.
 */
#ifndef _aPlatform_H_
#define _aPlatform_H_

#include "aDefs.h"

aC_BEGIN

/* Monotonic milliseconds, cut to 32 bits (wraps). */
uint32_t aPlatform_TickMS(void);
/* Sleeps at least `ms` milliseconds (resumes after signals). */
void aPlatform_SleepMS(uint32_t ms);
/* The user's home directory: $HOME, else the password entry.  aErrNotFound
 * when neither gives one, aErrOverrun when it does not fit. */
aErr aPlatform_HomeDirectory(char* dst, uint32_t size);
/* Full path of the running executable; aErrRead when the system gives none. */
aErr aPlatform_ExecutablePath(char* dst, uint32_t size);

aC_END

#endif /* _aPlatform_H_ */
