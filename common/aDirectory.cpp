/*
 * Paths and directories.
 *
 * Paths are narrow texts joined with the one separator "/".  Internal path
 * buffers hold PATH_MAX bytes; a path that does not fit is an error, never a
 * shortened path.
 */
#include "aDirectory.h"

#include "aPlatform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>


#define aDIR_MAXPARTS 10

/* True when `p` points anywhere into the `size` bytes at `dst`. */
static bool sOverlaps(const char* dst, uint32_t size, const char* p)
{
    return p >= dst && p < dst + size;
}

aErr aDirectory_BuildPath(char* dst, uint32_t size, const char* first, ...)
{
    if (dst == NULL || size == 0 || first == NULL)
        return aErrParam;

    /* Collect and check every part before anything is written into dst:
     * a part that lives inside dst would be destroyed by the join. */
    const char* parts[aDIR_MAXPARTS];
    uint32_t count = 0;
    parts[count++] = first;
    va_list args;
    va_start(args, first);
    for (;;) {
        const char* part = va_arg(args, const char*);
        if (part == NULL)
            break;
        if (count == aDIR_MAXPARTS) {
            va_end(args);
            dst[0] = '\0';
            return aErrParam;
        }
        parts[count++] = part;
    }
    va_end(args);
    for (uint32_t i = 0; i < count; i++) {
        if (sOverlaps(dst, size, parts[i]))
            return aErrParam;
    }

    dst[0] = '\0';
    const size_t sepLen = strlen(aDIR_SEPARATOR);

    size_t len = strlen(first);
    if (size < 2 || len >= (size_t)size - 1)
        return aErrOverrun;
    memcpy(dst, first, len + 1);

    for (uint32_t i = 1; i < count; i++) {
        const char* part = parts[i];
        size_t room = (size_t)size - len - 1;
        bool endsWithSep = len >= sepLen && memcmp(dst + len - sepLen, aDIR_SEPARATOR, sepLen) == 0;
        /* Never double a separator: when the text so far already ends
         * with one, the part's own leading separators are dropped. */
        if (endsWithSep) {
            while (strncmp(part, aDIR_SEPARATOR, sepLen) == 0)
                part += sepLen;
        }
        bool beginsWithSep = strncmp(part, aDIR_SEPARATOR, sepLen) == 0;
        /* An empty text so far takes no separator, so that joining "" and
         * "a" gives the relative "a", not the absolute "/a". */
        if (room > 1 && len > 0 && !endsWithSep && !beginsWithSep) {
            memcpy(dst + len, aDIR_SEPARATOR, sepLen + 1);
            len += sepLen;
            room -= sepLen;
        }
        size_t partLen = strlen(part);
        if (partLen >= room) {
            /* Leave no shortened path behind for a caller that ignores
             * the result. */
            dst[0] = '\0';
            return aErrOverrun;
        }
        memcpy(dst + len, part, partLen + 1);
        len += partLen;
    }
    return aErrNone;
}

aErr aDirectory_JoinPath(char* dst, uint32_t size, const char* a, const char* b)
{
    if (b == NULL)
        return aErrParam;
    return aDirectory_BuildPath(dst, size, a, b, (const char*)NULL);
}

aErr aDirectory_GetHomeDirectory(char* dst, uint32_t size)
{
    return aPlatform_HomeDirectory(dst, size);
}

aErr aDirectory_CWD(char* dst, int size)
{
    if (dst == NULL || size <= 0)
        return aErrParam;
    if (getcwd(dst, (size_t)size) == NULL) {
        dst[0] = '\0';
        return aErrParam;
    }
    return aErrNone;
}

aErr aDirectory_ExecutableFilePath(char* dst, uint32_t size)
{
    return aPlatform_ExecutablePath(dst, size);
}

static bool sIsDirectory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool aDirectory_Exists(const char* path)
{
    if (path == NULL)
        return false;
    /* "." and "./" name the current directory, which stat tests as such. */
    if (strcmp(path, ".") == 0 || strcmp(path, "." aDIR_SEPARATOR) == 0)
        return sIsDirectory(".");
    return sIsDirectory(path);
}

/* mkdir that counts "already exists" as done. */
static bool sMakeOne(const char* path)
{
    if (sIsDirectory(path))
        return true;
    if (mkdir(path, 0777) == 0)
        return true;
    return errno == EEXIST;
}

aErr aDirectory_Ensure(const char* path, int mode)
{
    (void)mode; /* directories get the system's default permissions (umask) */
    if (path == NULL || path[0] == '\0')
        return aErrParam;
    if (sIsDirectory(path))
        return aErrNone;
    size_t len = strlen(path);
    if (len >= PATH_MAX)
        return aErrFileNameLength;

    char work[PATH_MAX];
    memcpy(work, path, len + 1);
    const char sep = aDIR_SEPARATOR[0];

    /* Find the deepest existing ancestor, going backwards. */
    size_t start = 0;
    for (size_t i = len; i > 0; i--) {
        if (work[i - 1] != sep || i - 1 == 0)
            continue;
        work[i - 1] = '\0';
        bool exists = sIsDirectory(work);
        work[i - 1] = sep;
        if (exists) {
            start = i;
            break;
        }
    }

    /* Create every missing level after it, going forwards. */
    aErr result = aErrNone;
    for (size_t i = start; i < len; i++) {
        if (work[i] != sep)
            continue;
        if (i == 0 || work[i - 1] == sep)
            continue; /* empty component */
        work[i] = '\0';
        bool ok = sMakeOne(work);
        work[i] = sep;
        if (!ok) {
            result = aErrPermission;
            break;
        }
    }
    if (result == aErrNone && !sMakeOne(path))
        result = aErrPermission;
    /* "Already exists" is only fine when what exists is a directory: a
     * regular file of that name is a failure, not a made directory. */
    if (result == aErrNone && !sIsDirectory(path))
        result = aErrPermission;
    return result;
}

aErr aDirectory_List(const char* dir, aDirectoryListProc callback, void* ref)
{
    if (dir == NULL || callback == NULL)
        return aErrParam;
    DIR* d = opendir(dir);
    if (d == NULL)
        return aErrParam;

    char path[PATH_MAX];
    aErr result = aErrNone;
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(d);
        if (e == NULL)
            break;
        if (aDirectory_JoinPath(path, sizeof(path), dir, e->d_name) != aErrNone) {
            result = aErrFileNameLength;
            break;
        }
        aDirectoryEntry entry;
        entry.path = path;
        entry.size = 0;
        entry.isDirectory = false;
        struct stat st;
        if (stat(path, &st) == 0 || lstat(path, &st) == 0) {
            entry.size = (uint32_t)((uint64_t)st.st_size & 0xFFFFFFFFu);
            entry.isDirectory = S_ISDIR(st.st_mode);
        }
        if (!callback(&entry, ref))
            break;
    }
    closedir(d);
    return result;
}

aErr aDirectory_Delete(const char* path)
{
    if (path == NULL)
        return aErrParam;
    return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

/* Removes the contents of the directory open at `fd` (which it closes).
 * Symbolic links are removed themselves, never followed.  Returns false
 * when the walk ended at an entry that could not be removed. */
static bool sEmptyDirectory(int fd)
{
    DIR* d = fdopendir(fd);
    if (d == NULL) {
        close(fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        struct dirent* e = readdir(d);
        if (e == NULL)
            break;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; /* already gone */
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            /* O_NOFOLLOW: a directory swapped for a link meanwhile is
             * not entered. */
            int sub = openat(dirfd(d), e->d_name,
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                sEmptyDirectory(sub);
            /* The subdirectory's own result is not used; its removal
             * below fails when it is not empty. */
            unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
        } else if (unlinkat(dirfd(d), e->d_name, 0) != 0 && errno != ENOENT) {
            ok = false;
            break;
        }
    }
    closedir(d);
    return ok;
}

aErr aDirectory_DeleteTree(const char* path)
{
    if (path == NULL || path[0] == '\0')
        return aErrParam;
    struct stat st;
    if (lstat(path, &st) != 0)
        return aErrParam;
    if (S_ISLNK(st.st_mode)) {
        /* A link to a directory: remove the link, not what it points to. */
        return unlink(path) == 0 ? aErrNone : aErrUnknown;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return aErrParam;
    sEmptyDirectory(fd);
    return aDirectory_Delete(path);
}
