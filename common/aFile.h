/*
 * A small file handle: read, write, seek, lines and formatted output.
 */
#ifndef _aFile_H_
#define _aFile_H_

#include "aDefs.h"

aC_BEGIN

typedef struct aFileRecord aFileRecord;

#define aFileModeReadOnly 0
#define aFileModeWriteOnly 1
#define aFileModeReadWrite 2   /* opened or created, positioned at the end */

#define aSeekStart 0
#define aSeekCurrent 1
#define aSeekEnd 2

aLIBEXPORT bool aFile_Exists(const char* path);
aLIBEXPORT aFileRecord* aFile_Open(const char* path, uint32_t mode);
aLIBEXPORT aErr aFile_Close(aFileRecord** file);
aLIBEXPORT aErr aFile_Read(aFileRecord* file, void* buffer, uint32_t count, uint32_t* done);
aLIBEXPORT aErr aFile_Write(aFileRecord* file, const void* buffer, uint32_t count, uint32_t* done);
aLIBEXPORT aErr aFile_Seek(aFileRecord* file, uint32_t offset, int origin);
aLIBEXPORT aErr aFile_GetSize(aFileRecord* file, uint32_t* size);
aLIBEXPORT aErr aFile_GetPosition(aFileRecord* file, uint32_t* position);
aLIBEXPORT aErr aFile_Delete(const char* path);
aLIBEXPORT aErr aFile_ReadLine(aFileRecord* file, char* buffer, uint32_t size, uint32_t* length);
aLIBEXPORT aErr aFile_Printf(aFileRecord* file, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
aLIBEXPORT aErr aFile_SetUnbuffered(aFileRecord* file);

/*
 * Replaces the file at `path` with `count` bytes of `data`, atomically: the
 * bytes go to a temporary file in the same directory, which is synced and
 * then renamed over `path`; finally the directory is synced.  A file being
 * replaced keeps its permission bits; a new file gets 0666 less the umask.
 *
 * On any failure before the rename the old file (or its absence) is left
 * exactly as it was and the temporary file is removed.  Results: aErrNone;
 * aErrParam (NULL or empty path, path naming a directory, NULL data with a
 * count above 0); aErrFileNameLength (path too long); aErrNotFound (the
 * directory is missing); aErrPermission (the directory is not writable);
 * aErrWrite (writing, syncing or renaming failed); aErrIO for other system
 * failures.  All of these mean "not replaced".
 *
 * aErrMedia alone means "replaced, not yet durable": the new content is in
 * place but the directory could not be synced, so a crash may still bring
 * back the old file.  errno holds the system error of a failure.
 *
 * Temporary files of this name that a process no longer alive left behind
 * (killed inside a write) are removed first.
 */
aLIBEXPORT aErr aFile_WriteAtomic(const char* path, const void* data, uint32_t count);

aC_END

#endif /* _aFile_H_ */
