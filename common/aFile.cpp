/*
 * A small file handle over POSIX descriptors: read, write, seek, lines,
 * formatted output and atomic whole-file replacement.
 */
#include "aFile.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

// Stored in check while a record is open; sValid compares against it, and aFile_Close clears it
// before freeing.
#define aFILE_CHECK 0xFEEDu
/* Longest text one aFile_Printf call writes. */
#define aFILE_PRINTF_MAX 65536u

// Heap record behind the handle: the caller owns it from aFile_Open until aFile_Close frees it and
// sets the caller's pointer to NULL.
struct aFileRecord {
    uint32_t check;
    int fd;
    // One of the aFileMode values given to aFile_Open; sCanRead and sCanWrite decide from it which
    // calls are allowed.
    uint32_t mode;
};

static bool sValid(const aFileRecord* f)
{
    return f != NULL && f->check == aFILE_CHECK;
}

static bool sCanRead(const aFileRecord* f)
{
    return f->mode == aFileModeReadOnly || f->mode == aFileModeReadWrite;
}

static bool sCanWrite(const aFileRecord* f)
{
    return f->mode == aFileModeWriteOnly || f->mode == aFileModeReadWrite;
}

// Retries only reads interrupted by a signal; a short read is returned as is, and 0 means end of
// file.
static ssize_t sReadOnce(int fd, void* buffer, size_t count)
{
    ssize_t n;
    do {
        n = read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

/* Writes all `count` bytes; returns how many were written before a failure. */
static size_t sWriteAll(int fd, const void* buffer, size_t count, bool* failed)
{
    const uint8_t* p = (const uint8_t*)buffer;
    size_t done = 0;
    *failed = false;
    // write may take part of the buffer, so the loop goes on from where it stopped: 10 of 25 bytes
    // written leaves 15 for the next pass.
    while (done < count) {
        ssize_t n = write(fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *failed = true;
            break;
        }
        // A zero-byte write makes no progress; it counts as a failure so the loop cannot spin.
        if (n == 0) {
            *failed = true;
            break;
        }
        done += (size_t)n;
    }
    return done;
}

/* fsync, where the descriptor supports it. */
static bool sSync(int fd)
{
    // EINVAL, EROFS and ENOTSUP mean the descriptor cannot be synced at all, not that data was
    // lost, so they count as success; any other error is a failure.
    if (fsync(fd) == 0)
        return true;
    return errno == EINVAL || errno == EROFS || errno == ENOTSUP;
}

bool aFile_Exists(const char* path)
{
    struct stat st;
    // A directory answers false although it exists; a failing stat, for a missing file or a parent
    // without search rights, also answers false.
    return path != NULL && stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aFileRecord* aFile_Open(const char* path, uint32_t mode)
{
    // Rejects NULL and any path of PATH_MAX characters or more before anything is allocated.
    if (path == NULL || strlen(path) >= PATH_MAX)
        return NULL;
    int flags;
    switch (mode) {
    case aFileModeReadOnly:
        flags = O_RDONLY;
        break;
    case aFileModeWriteOnly:
        // Write-only creates the file or empties an existing one; read-write creates it but keeps
        // its content.
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case aFileModeReadWrite:
        flags = O_RDWR | O_CREAT;
        break;
    default:
        return NULL;
    }
    aFileRecord* f = (aFileRecord*)calloc(1, sizeof(aFileRecord));
    if (f == NULL)
        return NULL;
    int fd;
    do {
        // New files get 0666 less the process umask; O_CLOEXEC keeps the descriptor out of
        // programs started by exec.
        fd = open(path, flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        free(f);
        return NULL;
    }
    struct stat st;
    // Opening a directory read-only can succeed, so the type is checked after opening and such a
    // handle is refused.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        free(f);
        return NULL;
    }
    // Read-write starts at the end, so writes append unless the caller seeks first; a failing seek
    // undoes the whole open.
    if (mode == aFileModeReadWrite && lseek(fd, 0, SEEK_END) < 0) {
        close(fd);
        free(f);
        return NULL;
    }
    f->check = aFILE_CHECK;
    f->fd = fd;
    f->mode = mode;
    return f;
}

// Takes the pointer by address so it can set it to NULL; a NULL or unmarked record gives aErrParam
// and nothing is closed.
aErr aFile_Close(aFileRecord** file)
{
    if (file == NULL || !sValid(*file))
        return aErrParam;
    aFileRecord* f = *file;
    aErr result = aErrNone;
    /* Files opened for writing are written through: their data reaches
     * the disk before the close reports success. */
    if (sCanWrite(f) && !sSync(f->fd))
        result = aErrWrite;
    // EINTR from close is not counted as a failure, and an earlier sync failure is kept rather
    // than overwritten; the record is freed whatever the result.
    if (close(f->fd) != 0 && errno != EINTR && result == aErrNone)
        result = aErrWrite;
    f->check = 0;
    f->fd = -1;
    free(f);
    *file = NULL;
    return result;
}

aErr aFile_Read(aFileRecord* file, void* buffer, uint32_t count, uint32_t* done)
{
    if (done != NULL)
        *done = 0;
    if (!sValid(file) || buffer == NULL)
        return aErrParam;
    if (!sCanRead(file))
        return aErrMode;
    if (count == 0)
        return aErrNone;
    // A single read: fewer than count bytes can come back with aErrNone, so callers must check
    // *done; a count of 0 never reaches here, so end of file shows only when at least one byte is
    // asked for.
    ssize_t n = sReadOnce(file->fd, buffer, count);
    if (n < 0)
        return aErrRead;
    if (done != NULL)
        *done = (uint32_t)n;
    return n == 0 ? aErrEOF : aErrNone;
}

aErr aFile_Write(aFileRecord* file, const void* buffer, uint32_t count, uint32_t* done)
{
    if (done != NULL)
        *done = 0;
    if (!sValid(file) || buffer == NULL)
        return aErrParam;
    if (!sCanWrite(file))
        return aErrMode;
    bool failed;
    // Unlike aFile_Read, every byte is written or the call fails; on aErrWrite, *done tells how
    // many bytes reached the file.
    size_t n = sWriteAll(file->fd, buffer, count, &failed);
    if (done != NULL)
        *done = (uint32_t)n;
    return failed ? aErrWrite : aErrNone;
}

aErr aFile_Seek(aFileRecord* file, uint32_t offset, int origin)
{
    if (!sValid(file))
        return aErrParam;
    struct stat st;
    if (fstat(file->fd, &st) != 0)
        return aErrIO;
    // Any origin other than aSeekCurrent or aSeekEnd counts from the start.
    uint32_t base = 0;
    if (origin == aSeekCurrent) {
        off_t pos = lseek(file->fd, 0, SEEK_CUR);
        if (pos < 0)
            return aErrIO;
        base = (uint32_t)pos;
    } else if (origin == aSeekEnd) {
        base = (uint32_t)st.st_size;
    }
    /* 32-bit arithmetic: a large offset moves backwards from the origin. */
    uint32_t target = base + offset;
    // From position 5, offset 0xFFFFFFF6 wraps to 0xFFFFFFFB, negative as int32, so aErrRange;
    // from 100 it wraps to 90, a valid move back. Targets past the end of the file are refused
    // too.
    if ((int32_t)target < 0 || (off_t)target > st.st_size)
        return aErrRange;
    if (lseek(file->fd, (off_t)target, SEEK_SET) < 0)
        return aErrIO;
    return aErrNone;
}

// Only the low 32 bits of the size are kept: a file of 0x100000010 bytes reads as 16. *size is 0
// when fstat fails.
aErr aFile_GetSize(aFileRecord* file, uint32_t* size)
{
    if (!sValid(file) || size == NULL)
        return aErrParam;
    *size = 0;
    struct stat st;
    if (fstat(file->fd, &st) != 0)
        return aErrIO;
    *size = (uint32_t)((uint64_t)st.st_size & 0xFFFFFFFFu);
    return aErrNone;
}

// *position is left untouched on failure; a position above 32 bits keeps only its low bits.
aErr aFile_GetPosition(aFileRecord* file, uint32_t* position)
{
    if (!sValid(file) || position == NULL)
        return aErrParam;
    off_t pos = lseek(file->fd, 0, SEEK_CUR);
    if (pos < 0)
        return aErrIO;
    *position = (uint32_t)pos;
    return aErrNone;
}

// unlink removes names, not directories: a missing path gives aErrNotFound, no rights or a
// directory gives aErrPermission, anything else aErrIO.
aErr aFile_Delete(const char* path)
{
    if (path == NULL)
        return aErrParam;
    if (unlink(path) == 0)
        return aErrNone;
    switch (errno) {
    case ENOENT:
    case ENOTDIR:
        return aErrNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
        return aErrPermission;
    default:
        return aErrIO;
    }
}

aErr aFile_ReadLine(aFileRecord* file, char* buffer, uint32_t size, uint32_t* length)
{
    if (length != NULL)
        *length = 0;
    if (buffer != NULL && size > 0)
        buffer[0] = '\0';
    /* A buffer of one byte holds only the terminator: no line fits. */
    if (!sValid(file) || buffer == NULL || size < 2)
        return aErrParam;
    if (!sCanRead(file))
        return aErrMode;

    // Reads ahead up to size - 1 bytes, leaving room for the terminator, then gives back what lies
    // past the line.
    ssize_t n = sReadOnce(file->fd, buffer, size - 1);
    if (n < 0) {
        buffer[0] = '\0';
        return aErrIO;
    }
    if (n == 0)
        return aErrEOF;

    size_t keep = (size_t)n;
    const char* nl = (const char*)memchr(buffer, '\n', (size_t)n);
    if (nl != NULL) {
        keep = (size_t)(nl - buffer) + 1;
        // With size 64, 20 bytes read and a newline at index 7, keep is 8 and the file moves back
        // 12 bytes, so the next call starts on the next line; the descriptor must be seekable.
        if (keep < (size_t)n && lseek(file->fd, -(off_t)((size_t)n - keep), SEEK_CUR) < 0) {
            buffer[0] = '\0';
            return aErrIO;
        }
    }
    buffer[keep] = '\0';
    if (length != NULL)
        *length = (uint32_t)keep;
    // A full buffer with no newline means the line goes on: the first size - 1 bytes are returned
    // and the next call continues from there. A last line without a newline that fits gives
    // aErrNone.
    if (nl == NULL && (size_t)n == (size_t)size - 1)
        return aErrOverrun;
    return aErrNone;
}

aErr aFile_Printf(aFileRecord* file, const char* format, ...)
{
    if (!sValid(file) || format == NULL)
        return aErrParam;
    if (!sCanWrite(file))
        return aErrMode;

    /* Each call formats into its own buffer: short texts on the stack,
     * longer ones on the heap, at most aFILE_PRINTF_MAX - 1 characters. */
    char small[512];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the full length even when it cuts the text, so n tells whether the stack
    // buffer held it all.
    int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (n < 0)
        return aErrIO;
    if ((uint32_t)n < sizeof(small))
        return aFile_Write(file, small, (uint32_t)n, NULL);
    if ((uint32_t)n >= aFILE_PRINTF_MAX)
        return aErrOverrun; /* refused whole, never written cut */

    // The first va_list is used up, so the arguments are started again for the second pass.
    char* big = (char*)malloc((size_t)n + 1);
    if (big == NULL)
        return aErrMemory;
    va_start(args, format);
    int m = vsnprintf(big, (size_t)n + 1, format, args);
    va_end(args);
    // If the second pass gives another length than the first, nothing is written and aErrIO
    // returns.
    aErr result = (m == n) ? aFile_Write(file, big, (uint32_t)n, NULL) : aErrIO;
    free(big);
    return result;
}

// Always answers aErrMode and changes nothing; writes already go straight to the descriptor
// without a buffer in between.
aErr aFile_SetUnbuffered(aFileRecord* file)
{
    (void)file;
    return aErrMode;
}

// Maps errno from creating the temporary file, and from renaming it, to results; unlisted errors
// become aErrIO.
static aErr sErrnoToErr(int e)
{
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return aErrNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return aErrPermission;
    case ENAMETOOLONG:
        return aErrFileNameLength;
    default:
        return aErrIO;
    }
}

/* Removes temporaries "<prefix><pid>.<n>" in `dir` that a process no longer
 * alive left behind (killed inside a write of the same file).  Those of live
 * processes, this one included, are in use and stay. */
static void sRemoveStaleTemporaries(const char* dir, const char* prefix)
{
    // Best effort: a directory that cannot be opened just skips the cleanup.
    DIR* d = opendir(dir);
    if (d == NULL)
        return;
    size_t prefixLen = strlen(prefix);
    while (struct dirent* e = readdir(d)) {
        if (strncmp(e->d_name, prefix, prefixLen) != 0)
            continue;
        char* end = NULL;
        errno = 0;
        // Only names of the form "<prefix><digits>.<digits>" qualify, such as
        // ".app.cfg.tmp.4242.7"; ".app.cfg.tmp.x" or one without the counter part is left alone.
        long pid = strtol(e->d_name + prefixLen, &end, 10);
        if (errno != 0 || end == e->d_name + prefixLen || *end != '.' || pid <= 0 ||
            pid == (long)getpid())
            continue;
        const char* n = end + 1;
        if (*n == '\0' || strspn(n, "0123456789") != strlen(n))
            continue;
        // Signal 0 only probes; only ESRCH proves the owner gone, while EPERM means a process of
        // another user holds that pid.
        if (kill((pid_t)pid, 0) == 0 || errno != ESRCH)
            continue;  /* alive, or not ours to judge */
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

aErr aFile_WriteAtomic(const char* path, const void* data, uint32_t count)
{
    // errno is set on these early failures too, so the caller can print errno after any failing
    // result.
    if (path == NULL || path[0] == '\0' || (data == NULL && count > 0)) {
        errno = EINVAL;
        return aErrParam;
    }
    size_t pathLen = strlen(path);
    if (pathLen >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return aErrFileNameLength;
    }

    /* Split into directory and base name. */
    const char* slash = strrchr(path, '/');
    // "/etc/app.cfg" gives dir "/etc" and base "app.cfg"; "app.cfg" gives "."; "/app.cfg" gives
    // "/". A trailing slash leaves an empty base, which is refused.
    const char* base = slash != NULL ? slash + 1 : path;
    if (base[0] == '\0') {
        errno = EISDIR;
        return aErrParam;
    }
    char dir[PATH_MAX];
    if (slash == NULL) {
        strcpy(dir, ".");
    } else if (slash == path) {
        strcpy(dir, "/");
    } else {
        memcpy(dir, path, (size_t)(slash - path));
        dir[slash - path] = '\0';
    }

    /* Keep the permissions of the file being replaced. */
    struct stat old;
    // A missing file is no error: hadOld stays false and the new file gets the default
    // permissions.
    bool hadOld = stat(path, &old) == 0;
    if (hadOld && S_ISDIR(old.st_mode)) {
        errno = EISDIR;
        return aErrParam;
    }

    /* The temporary file: hidden, in the same directory (so that rename
     * stays on one file system), unique per process and call. */
    char prefix[PATH_MAX];
    // A name too long for the prefix buffer skips only the cleanup.
    if (snprintf(prefix, sizeof(prefix), ".%s.tmp.", base) < (int)sizeof(prefix))
        sRemoveStaleTemporaries(dir, prefix);
    // Shared by all threads: with the pid it makes each temporary name distinct, for example
    // ".app.cfg.tmp.4242.0", then ".1".
    static std::atomic<uint32_t> sCounter{0};
    char temp[PATH_MAX];
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        uint32_t c = sCounter.fetch_add(1);
        int n;
        if (slash == NULL)
            n = snprintf(temp, sizeof(temp), ".%s.tmp.%ld.%u", base, (long)getpid(), c);
        else
            n = snprintf(temp, sizeof(temp), "%.*s.%s.tmp.%ld.%u", (int)(base - path), path, base,
                         (long)getpid(), c);
        if (n < 0 || (size_t)n >= sizeof(temp))
            return aErrFileNameLength;
        fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // O_EXCL refuses an existing name; on EEXIST or EINTR the next counter value is tried, and
        // after 100 attempts the call gives aErrIO.
        if (fd < 0 && errno != EEXIST && errno != EINTR)
            return sErrnoToErr(errno);
    }
    if (fd < 0)
        return aErrIO;

    aErr result = aErrNone;
    // The mask keeps the permission bits plus setuid, setgid and sticky; the owner of the old file
    // is not carried over.
    if (hadOld && fchmod(fd, old.st_mode & 07777) != 0)
        result = aErrPermission;
    if (result == aErrNone) {
        bool failed;
        // A count of 0 yields an empty file; "" gives write a valid pointer when data is NULL.
        sWriteAll(fd, data != NULL ? data : "", count, &failed);
        if (failed)
            result = aErrWrite;
    }
    if (result == aErrNone && fsync(fd) != 0)
        result = aErrWrite;
    if (close(fd) != 0 && errno != EINTR && result == aErrNone)
        result = aErrWrite;
    // rename swaps the name in one step, so readers see the old file or the new one, never a mix.
    if (result == aErrNone && rename(temp, path) != 0)
        result = sErrnoToErr(errno) == aErrPermission ? aErrPermission : aErrWrite;
    if (result != aErrNone) {
        // unlink may overwrite errno, so the first failure's errno is put back.
        int saved = errno;
        unlink(temp);
        errno = saved;  /* the failure's own error, for the caller's message */
        return result;
    }

    /* Make the rename itself durable.  The file is replaced by now: a
     * failure here is aErrMedia, never a result that reads "not replaced". */
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // From here the path already holds the new content: only durability is in question.
    if (dfd < 0)
        return aErrMedia;
    if (!sSync(dfd))
        result = aErrMedia;
    int saved = errno;
    close(dfd);
    errno = saved;
    return result;
}
