/*
 * Replaces store files so a reader sees either the old bytes or all of the new ones.
 * Store_WriteTemp writes and fsyncs a hidden temporary file beside the target, and Store_Commit
 * renames it over the target and then fsyncs the directory. Callers that use the two steps apart
 * must end with Store_Commit or Store_Discard, or the temporary file stays. Failures come back as
 * aErr values mapped from errno.
 */
#include "StoreFileIO.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string directoryOf(const std::string& path)
{
    // Worked: "store/ab/1.bird" gives "store/ab", "1.bird" gives "." and "/x" gives "/". This
    // keeps the temporary file in the target's own directory, so the rename never leaves it.
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

aErr errnoToErr(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
        return aErrPermission;
    case ENOENT:
    case ENOTDIR:
        return aErrNotFound;
    case ENOSPC:
    case EDQUOT:
        return aErrWrite;
    default:
        return aErrIO;
    }
}

void syncDirectory(const std::string& dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
}

} // namespace

aErr Store_WriteTemp(const std::string& dir, const void* data, size_t length,
                     std::string* tempPath)
{
    std::string pattern = dir + "/.tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return errnoToErr(errno);
    (void)fchmod(fd, 0644);
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    aErr err = aErrNone;
    // write may store fewer bytes than asked, so the loop resumes at done; an interrupted call
    // (EINTR) is retried, not counted as a failure.
    while (done < length) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errnoToErr(errno);
            break;
        }
        done += (size_t)n;
    }
    if (err == aErrNone && fsync(fd) != 0)
        err = errnoToErr(errno);
    if (close(fd) != 0 && err == aErrNone)
        err = errnoToErr(errno);
    if (err != aErrNone) {
        unlink(name.data());
        return err;
    }
    *tempPath = name.data();
    return aErrNone;
}

aErr Store_Commit(const std::string& tempPath, const std::string& path)
{
    if (rename(tempPath.c_str(), path.c_str()) != 0) {
        // errno is read before unlink, which could overwrite it. The target is untouched, and the
        // temporary file does not survive a failed commit.
        aErr err = errnoToErr(errno);
        unlink(tempPath.c_str());
        return err;
    }
    syncDirectory(directoryOf(path));
    return aErrNone;
}

void Store_Discard(const std::string& tempPath)
{
    if (!tempPath.empty())
        unlink(tempPath.c_str());
}

aErr Store_WriteAtomic(const std::string& path, const void* data, size_t length)
{
    std::string temp;
    aErr err = Store_WriteTemp(directoryOf(path), data, length, &temp);
    if (err != aErrNone)
        return err;
    return Store_Commit(temp, path);
}
