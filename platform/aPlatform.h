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

/* ---- state that the processes of one user share on this host ---- */

/* Monotonic milliseconds, the same clock for every process of the host (not
 * cut, never shifted by test seams). */
uint64_t aPlatform_HostClockMS(void);

/* Opens (creating it, empty, when missing) the file `name` in this user's
 * state directory on this host, for reading and writing: a directory and a
 * file that only this user (and the superuser) can change.  The directory is
 * the user's runtime directory (/run/user/UID, then /run for the superuser,
 * then /dev/shm and /tmp under a name of the user's own); one that another
 * user could have made or changed (owner, mode, a symbolic link) is never
 * used.  -1 when no safe place exists.  The caller closes the descriptor. */
int aPlatform_OpenUserStateFile(const char* name);

/* Removes this user's state files whose names begin with `prefix` and
 * that nothing wrote for `seconds`, each under its lock (one that another
 * holds now is left). */
void aPlatform_RemoveOldUserStateFiles(const char* prefix, uint32_t seconds);

/* An exclusive lock of the whole file, waited for at most waitMS: 1; 0
 * when another holder kept it that long; -1 when the file was removed
 * (aPlatform_RemoveOldUserStateFiles) before the lock was had: open it
 * anew.  The lock belongs to the open descriptor: it ends with
 * aPlatform_UnlockFile or its close. */
int aPlatform_LockFile(int fd, uint32_t waitMS);
void aPlatform_UnlockFile(int fd);

/* A process of this host: what tells it from every other, now and later. */
typedef struct {
    uint32_t pid;
    uint64_t pidNamespace; /* the identity of its process-id namespace */
    uint64_t startTime;    /* when it started (the system's clock ticks) */
} aPlatformProcess;

/* This process; 0 when the system tells too little. */
int aPlatform_ThisProcess(aPlatformProcess* process);

typedef enum {
    aPlatformProcessUnknown = 0, /* alive as far as can be told, or not to be told */
    aPlatformProcessStopped = 1, /* stopped by a signal or a debugger */
    aPlatformProcessGone = 2     /* ended (its id may be another process's now) */
} aPlatformProcessState;

/* The state of a process seen from this one.  A process of another
 * process-id namespace cannot be told: Unknown. */
aPlatformProcessState aPlatform_ProcessState(const aPlatformProcess* process);

#if defined(TESSAL_SIM_USB)
/* Test seam: the directories tried, in order, for the user's state
 * directory (NULL: the usual ones).  Each is used as the runtime directory
 * would be: a directory of the user's own with mode 0700 is taken as it is
 * ("flintor" is made inside); any other gets "flintor-UID" inside, made and
 * checked by this process. */
void aPlatform_SetStateDirectories(const char* const* directories, int count);
/* The path of the user's state directory; 0 when no safe place exists. */
int aPlatform_StateDirectoryPath(char* path, uint32_t size);
#endif

aC_END

#endif /* _aPlatform_H_ */
