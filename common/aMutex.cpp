/*
 * Named recursive mutexes on recursive pthread mutexes.
 *
 * Besides the system mutex, the record tracks which thread holds it and how
 * often, so that an unlock from a thread that does not hold it is refused and
 * a mutex still held (by anyone, the caller included) is never torn down.
 */
#include "aMutex.h"

#include "aDebug.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <new>
#include <thread>

#define aMUTEX_NAME_SIZE 256

struct aMutexRecord {
    pthread_mutex_t mutex;
    char name[aMUTEX_NAME_SIZE];
    /* Thread holding the mutex (default id when none); written only by the holder. */
    std::atomic<std::thread::id> owner;
    /* Times the holder has entered; touched only while holding the mutex. */
    unsigned depth;
};

aMutexRecord* aMutex_Create(const char* name)
{
    if (name == NULL)
        name = "";
    size_t len = strnlen(name, aMUTEX_NAME_SIZE);
    if (len >= aMUTEX_NAME_SIZE)
        return NULL;

    aMutexRecord* record = new (std::nothrow) aMutexRecord();
    if (record == NULL)
        return NULL;

    pthread_mutexattr_t attr;
    bool ok = pthread_mutexattr_init(&attr) == 0;
    if (ok) {
        ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0
            && pthread_mutex_init(&record->mutex, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (!ok) {
        delete record;
        return NULL;
    }
    memcpy(record->name, name, len);
    record->name[len] = '\0';
    record->depth = 0;
    return record;
}

const char* aMutex_Identifier(aMutexRecord* mutex)
{
    return mutex == NULL ? NULL : mutex->name;
}

static void sEntered(aMutexRecord* mutex)
{
    if (mutex->depth++ == 0)
        mutex->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

aErr aMutex_Destroy(aMutexRecord** mutex)
{
    if (mutex == NULL || *mutex == NULL)
        return aErrParam;
    aMutexRecord* record = *mutex;

    if (pthread_mutex_trylock(&record->mutex) != 0)
        return aErrBusy; /* another thread holds it */
    if (record->depth != 0) {
        /* The caller itself still holds it: destroying it now would leave
         * those holds dangling. */
        pthread_mutex_unlock(&record->mutex);
        return aErrBusy;
    }
    pthread_mutex_unlock(&record->mutex);
    pthread_mutex_destroy(&record->mutex);
    delete record;
    *mutex = NULL;
    return aErrNone;
}

aErr aMutex_Lock(aMutexRecord* mutex)
{
    if (mutex == NULL) {
        aDebug_Printf(aDEBUG_MUTEX, "aMutex_Lock - This mutex doesn't exist you dop!\n\n");
        return aErrParam;
    }
    if (pthread_mutex_lock(&mutex->mutex) != 0)
        return aErrBusy; /* only when the recursion count would overflow */
    sEntered(mutex);
    return aErrNone;
}

aErr aMutex_TryLock(aMutexRecord* mutex)
{
    if (mutex == NULL) {
        aDebug_Printf(aDEBUG_MUTEX, "aMutex_TryLock - This mutex doesn't exist you dop!\n\n");
        return aErrParam;
    }
    if (pthread_mutex_trylock(&mutex->mutex) != 0)
        return aErrBusy;
    sEntered(mutex);
    return aErrNone;
}

aErr aMutex_Unlock(aMutexRecord* mutex)
{
    if (mutex == NULL) {
        aDebug_Printf(aDEBUG_MUTEX, "aMutex_Unlock - This mutex doesn't exist you dop!\n\n");
        return aErrParam;
    }
    /* Only the holder may leave; anyone else would corrupt the hold count. */
    if (mutex->owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
        return aErrPermission;
    if (--mutex->depth == 0)
        mutex->owner.store(std::thread::id(), std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex->mutex);
    return aErrNone;
}
