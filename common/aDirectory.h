/*
 * Paths and directories.
 */
#ifndef _aDirectory_H_
#define _aDirectory_H_

#include "aDefs.h"

aC_BEGIN

/* The process-wide path separator. */
#define aDIR_SEPARATOR "/"

typedef struct aDirectoryEntry {
    const char* path;   /* listed directory joined with the entry's name */
    uint32_t size;      /* low 32 bits of the entry's size */
    bool isDirectory;
} aDirectoryEntry;

typedef bool (*aDirectoryListProc)(const aDirectoryEntry* entry, void* ref);

/* Joins `first` and further parts (NULL-terminated, at most 10 parts in all). */
aLIBEXPORT aErr aDirectory_BuildPath(char* dst, uint32_t size, const char* first, ...);
aLIBEXPORT aErr aDirectory_JoinPath(char* dst, uint32_t size, const char* a, const char* b);
aLIBEXPORT aErr aDirectory_GetHomeDirectory(char* dst, uint32_t size);
aLIBEXPORT aErr aDirectory_CWD(char* dst, int size);
aLIBEXPORT aErr aDirectory_ExecutableFilePath(char* dst, uint32_t size);
aLIBEXPORT bool aDirectory_Exists(const char* path);
aLIBEXPORT aErr aDirectory_Ensure(const char* path, int mode);
aLIBEXPORT aErr aDirectory_List(const char* dir, aDirectoryListProc callback, void* ref);
aLIBEXPORT aErr aDirectory_Delete(const char* path);
aLIBEXPORT aErr aDirectory_DeleteTree(const char* path);

aC_END

#endif /* _aDirectory_H_ */
