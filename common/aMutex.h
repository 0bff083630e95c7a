/*
 * Named recursive mutexes.
 */
#ifndef _aMutex_H_
#define _aMutex_H_

#include "aDefs.h"

aC_BEGIN

typedef struct aMutexRecord aMutexRecord;

/* NULL name gives the empty name; names longer than 255 characters give NULL. */
aLIBEXPORT aMutexRecord* aMutex_Create(const char* name);
aLIBEXPORT const char* aMutex_Identifier(aMutexRecord* mutex);
aLIBEXPORT aErr aMutex_Destroy(aMutexRecord** mutex);
aLIBEXPORT aErr aMutex_Lock(aMutexRecord* mutex);
aLIBEXPORT aErr aMutex_TryLock(aMutexRecord* mutex);
aLIBEXPORT aErr aMutex_Unlock(aMutexRecord* mutex);

aC_END

#endif /* _aMutex_H_ */
