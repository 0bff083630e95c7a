/*
 * The beacon interface: which network interface the messaging library's
 * beacons (discovery and link-server announcements) use.
 *
 * The setting is process-wide.  One non-recursive process-wide lock guards
 * every change: the functions ending in "AndLock" return with it held (true
 * results only), zBeaconInterface_unlock and zBeaconInterface_restoreAndUnlock
 * release it.  A thread that holds the lock and asks for it again is refused
 * (false / NULL) instead of waiting forever; nothing here throws.
 *
 * Interface texts: an IPv4 address in dotted form, "" (none set) or "*"
 * (any interface).  A dotted address is handed to the messaging library as
 * the name of the interface that carries it (the library selects interfaces
 * by name on Linux); "" and "*" are handed on as they are.  The library's
 * setting is left as it is while one of its beacons made by this library
 * runs (that beacon reads it at any time); our own text still changes, and
 * a beacon made for it then is one of ours (aBeacon.h).
 *
 * The texts returned are copies owned by the calling thread, valid until its
 * next call of the same function.
 */
#ifndef _aBeaconInterface_H_
#define _aBeaconInterface_H_

#include "aDefs.h"

aC_BEGIN

aLIBEXPORT bool zBeaconInterface_setAndLock(const char* networkInterface);
aLIBEXPORT void zBeaconInterface_unlock(void);
aLIBEXPORT bool zBeaconInterface_backupSetAndLock(const char* networkInterface);
aLIBEXPORT void zBeaconInterface_restoreAndUnlock(void);
aLIBEXPORT const char* zBeaconInterface_get(void);
/* NULL when the lock could not be taken. */
aLIBEXPORT const char* zBeaconInterface_getAndLock(void);
aLIBEXPORT const char* zBeaconInterface_getBackup(void);
/* NULL when the lock could not be taken. */
aLIBEXPORT const char* zBeaconInterface_getBackupAndLock(void);

aC_END

#ifdef __cplusplus
#include <string>
/* Library-internal helpers. */
/* Switches the messaging library's own SIGINT/SIGTERM handling off; called
 * before the library makes any messaging object, so Ctrl+C keeps its default
 * meaning in every program that uses the device library. */
void aBeacon_PrepareMessaging();
/* An internal pair of DEALER sockets joined over inproc (`owner` and `name`
 * make the endpoint unique): `bound` binds, `connecting` connects; no
 * linger; `hwm` messages may queue each way (0: the library's default).  False when either could not be made or joined (the caller
 * destroys what was made). */
struct _zsock_t;
bool aMessaging_MakePair(const void* owner, const char* name, int hwm, struct _zsock_t** bound,
                         struct _zsock_t** connecting);
/* True while a beacon of the messaging library made by aBeacon_New runs
 * (aBeacon.cpp). */
bool aBeacon_LibraryBeaconsRunning();
/* True for "", "*" and a dotted IPv4 address. */
bool aBeaconInterface_IsValid(const char* text);
/* The name of the interface that carries a dotted IPv4 address ("" when no
 * interface has it); "" and "*" map to themselves. */
std::string aBeaconInterface_NameOf(const std::string& text);
#endif

#endif /* _aBeaconInterface_H_ */
