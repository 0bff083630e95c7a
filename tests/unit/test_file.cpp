// The file handle: open modes, reads, writes, seeking, lines, formatted
// output and atomic replacement.
#include "aFile.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

// Writes in binary mode, so no newlines are translated, and replaces any existing content. The
// stream closes at scope end, so the file is complete before the code under test reads it.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Returns the whole file as bytes, or an empty string when it cannot be opened.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns entry names only, in the iterator's unspecified order; callers sort them or compare
// against single-name lists.
std::vector<std::string> listNames(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

// Only an existing non-directory counts. A directory, a missing path and a null path all give
// false.
TEST(File, ExistsOnlyForNonDirectories)
{
    TempDir tmp;
    writeFile(tmp / "f", "x");
    EXPECT_TRUE(aFile_Exists((tmp / "f").c_str()));
    EXPECT_FALSE(aFile_Exists(tmp.path().c_str()));
    EXPECT_FALSE(aFile_Exists((tmp / "missing").c_str()));
    EXPECT_FALSE(aFile_Exists(nullptr));
}

// Refused: a null path, a missing file opened read-only, a directory in either mode, the unknown
// mode 3, a missing parent directory and a name longer than PATH_MAX. A successful close nulls the
// handle, so a second close through it gives aErrParam.
TEST(File, OpenRefusals)
{
    TempDir tmp;
    writeFile(tmp / "f", "x");
    EXPECT_EQ(nullptr, aFile_Open(nullptr, aFileModeReadOnly));
    EXPECT_EQ(nullptr, aFile_Open((tmp / "missing").c_str(), aFileModeReadOnly));
    EXPECT_EQ(nullptr, aFile_Open(tmp.path().c_str(), aFileModeReadOnly));
    EXPECT_EQ(nullptr, aFile_Open(tmp.path().c_str(), aFileModeReadWrite));
    EXPECT_EQ(nullptr, aFile_Open((tmp / "f").c_str(), 3));
    EXPECT_EQ(nullptr, aFile_Open((tmp / "missing/f").c_str(), aFileModeWriteOnly));
    std::string tooLong = tmp.path() + "/" + std::string(PATH_MAX, 'a');
    EXPECT_EQ(nullptr, aFile_Open(tooLong.c_str(), aFileModeWriteOnly));

    aFileRecord* f = aFile_Open((tmp / "f").c_str(), aFileModeReadOnly);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(aErrNone, aFile_Close(&f));
    EXPECT_EQ(nullptr, f);
    EXPECT_EQ(aErrParam, aFile_Close(&f));
    EXPECT_EQ(aErrParam, aFile_Close(nullptr));
}

// Write-only mode truncates at open, so the size is 0. Read-write mode opens with the position at
// the end (3 after "new"), so writes append. It also creates a missing file, and seeking back
// allows reading.
TEST(File, WriteModeTruncatesAndReadWriteModeAppends)
{
    TempDir tmp;
    std::string p = tmp / "data";
    writeFile(p, "old content");

    aFileRecord* f = aFile_Open(p.c_str(), aFileModeWriteOnly);
    ASSERT_NE(nullptr, f);
    // Preset to a value the call must overwrite.
    uint32_t size = 99;
    EXPECT_EQ(aErrNone, aFile_GetSize(f, &size));
    EXPECT_EQ(0u, size);
    uint32_t done = 0;
    EXPECT_EQ(aErrNone, aFile_Write(f, "new", 3, &done));
    EXPECT_EQ(3u, done);
    ASSERT_EQ(aErrNone, aFile_Close(&f));
    EXPECT_EQ("new", readFile(p));

    f = aFile_Open(p.c_str(), aFileModeReadWrite);
    ASSERT_NE(nullptr, f);
    uint32_t pos = 0;
    EXPECT_EQ(aErrNone, aFile_GetPosition(f, &pos));
    EXPECT_EQ(3u, pos);
    EXPECT_EQ(aErrNone, aFile_Write(f, "+more", 5, nullptr));
    ASSERT_EQ(aErrNone, aFile_Close(&f));
    EXPECT_EQ("new+more", readFile(p));

    // Read-write mode creates a missing file.
    std::string created = tmp / "created";
    f = aFile_Open(created.c_str(), aFileModeReadWrite);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(aErrNone, aFile_Write(f, "abc", 3, nullptr));
    ASSERT_EQ(aErrNone, aFile_Seek(f, 0, aSeekStart));
    char buf[8] = {};
    EXPECT_EQ(aErrNone, aFile_Read(f, buf, sizeof(buf), &done));
    EXPECT_EQ(3u, done);
    EXPECT_EQ(std::string("abc"), std::string(buf, done));
    ASSERT_EQ(aErrNone, aFile_Close(&f));
}

// A write call on a read-only handle, or a read call on a write-only one, gives aErrMode. A null
// buffer gives aErrParam even when the mode matches. A null handle gives aErrParam for each call.
TEST(File, ModesGuardReadsAndWrites)
{
    TempDir tmp;
    std::string p = tmp / "m";
    writeFile(p, "abc");
    char buf[4];
    uint32_t done = 7;

    aFileRecord* r = aFile_Open(p.c_str(), aFileModeReadOnly);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(aErrMode, aFile_Write(r, "x", 1, &done));
    EXPECT_EQ(aErrMode, aFile_Printf(r, "%d", 1));
    EXPECT_EQ(aErrParam, aFile_Read(r, nullptr, 1, &done));
    EXPECT_EQ(aErrMode, aFile_SetUnbuffered(r));
    ASSERT_EQ(aErrNone, aFile_Close(&r));

    aFileRecord* w = aFile_Open(p.c_str(), aFileModeWriteOnly);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(aErrMode, aFile_Read(w, buf, 1, &done));
    EXPECT_EQ(aErrMode, aFile_ReadLine(w, buf, sizeof(buf), &done));
    EXPECT_EQ(aErrParam, aFile_Write(w, nullptr, 1, &done));
    ASSERT_EQ(aErrNone, aFile_Close(&w));

    EXPECT_EQ(aErrParam, aFile_Read(nullptr, buf, 1, &done));
    EXPECT_EQ(aErrParam, aFile_Write(nullptr, buf, 1, &done));
    EXPECT_EQ(aErrParam, aFile_Seek(nullptr, 0, aSeekStart));
    EXPECT_EQ(aErrParam, aFile_Printf(nullptr, "x"));
}

// With five bytes, reading 3 leaves 2; a 16-byte read then returns aErrNone with 2 bytes. Only a
// read starting at the end gives aErrEOF, and it sets done to 0. A zero-length read at the end is
// aErrNone, and done may be null.
TEST(File, ReadReportsEndOfFile)
{
    TempDir tmp;
    std::string p = tmp / "r";
    writeFile(p, "12345");
    aFileRecord* f = aFile_Open(p.c_str(), aFileModeReadOnly);
    ASSERT_NE(nullptr, f);
    char buf[16];
    uint32_t done = 0;
    EXPECT_EQ(aErrNone, aFile_Read(f, buf, 3, &done));
    EXPECT_EQ(3u, done);
    EXPECT_EQ(aErrNone, aFile_Read(f, buf, sizeof(buf), &done));
    EXPECT_EQ(2u, done);
    EXPECT_EQ("45", std::string(buf, 2));
    done = 99;
    EXPECT_EQ(aErrEOF, aFile_Read(f, buf, sizeof(buf), &done));
    EXPECT_EQ(0u, done);
    EXPECT_EQ(aErrNone, aFile_Read(f, buf, 0, &done));
    EXPECT_EQ(aErrEOF, aFile_Read(f, buf, 1, nullptr));
    ASSERT_EQ(aErrNone, aFile_Close(&f));
}

// offset is unsigned 32-bit, so backward moves are written as wrapped values such as (uint32_t)-3.
struct SeekCase {
    uint32_t offset;
    int origin;
    aErr expected;
    uint32_t position;  // after the call
};

TEST(File, SeekStaysInsideTheFile)
{
    TempDir tmp;
    std::string p = tmp / "s";
    writeFile(p, "0123456789");
    aFileRecord* f = aFile_Open(p.c_str(), aFileModeReadOnly);
    ASSERT_NE(nullptr, f);

    // Applied in order; each starts where the previous one left the position.
    const SeekCase cases[] = {
        {4, aSeekStart, aErrNone, 4},
        {2, aSeekCurrent, aErrNone, 6},
        {(uint32_t)-3, aSeekCurrent, aErrNone, 3},  // 32-bit wrap moves back
        {0, aSeekEnd, aErrNone, 10},
        {11, aSeekStart, aErrRange, 10},
        {1, aSeekEnd, aErrRange, 10},
        {(uint32_t)-11, aSeekEnd, aErrRange, 10},
        {(uint32_t)-10, aSeekEnd, aErrNone, 0},
        {7, 42, aErrNone, 7},  // unknown origin counts from the start
        {10, aSeekStart, aErrNone, 10},
    };
    for (const SeekCase& c : cases) {
        EXPECT_EQ(c.expected, aFile_Seek(f, c.offset, c.origin)) << c.offset << "/" << c.origin;
        uint32_t pos = 1234;
        ASSERT_EQ(aErrNone, aFile_GetPosition(f, &pos));
        EXPECT_EQ(c.position, pos) << c.offset << "/" << c.origin;
    }
    uint32_t size = 0;
    EXPECT_EQ(aErrNone, aFile_GetSize(f, &size));
    EXPECT_EQ(10u, size);
    EXPECT_EQ(aErrParam, aFile_GetSize(f, nullptr));
    ASSERT_EQ(aErrNone, aFile_Close(&f));
}

// A missing file and a missing parent directory both map to aErrNotFound, deleting a directory
// maps to aErrPermission, and a null path gives aErrParam.
TEST(File, DeleteMapsFailures)
{
    TempDir tmp;
    writeFile(tmp / "gone", "x");
    EXPECT_EQ(aErrNone, aFile_Delete((tmp / "gone").c_str()));
    EXPECT_FALSE(aFile_Exists((tmp / "gone").c_str()));
    EXPECT_EQ(aErrNotFound, aFile_Delete((tmp / "gone").c_str()));
    EXPECT_EQ(aErrNotFound, aFile_Delete((tmp / "nodir/file").c_str()));
    EXPECT_EQ(aErrPermission, aFile_Delete(tmp.path().c_str()));
    EXPECT_EQ(aErrParam, aFile_Delete(nullptr));
}

// An 8-byte buffer holds up to 7 bytes plus the terminator. "abcdefghij\n" first gives "abcdefg"
// with aErrOverrun, then "hij\n" with aErrNone. The position is then 11, the ten letters plus the
// newline, with no read-ahead left consumed. A last line without a newline is aErrNone. Past the
// end comes aErrEOF with an empty string and length 0.
TEST(File, ReadLineSplitsLongLinesAndRewinds)
{
    TempDir tmp;
    std::string p = tmp / "lines";
    writeFile(p, "abcdefghij\nshort\nlast");
    aFileRecord* f = aFile_Open(p.c_str(), aFileModeReadOnly);
    ASSERT_NE(nullptr, f);
    char buf[8];
    uint32_t len = 0;

    EXPECT_EQ(aErrOverrun, aFile_ReadLine(f, buf, sizeof(buf), &len));
    EXPECT_STREQ("abcdefg", buf);
    EXPECT_EQ(7u, len);
    EXPECT_EQ(aErrNone, aFile_ReadLine(f, buf, sizeof(buf), &len));
    EXPECT_STREQ("hij\n", buf);
    EXPECT_EQ(4u, len);
    uint32_t pos = 0;
    ASSERT_EQ(aErrNone, aFile_GetPosition(f, &pos));
    EXPECT_EQ(11u, pos) << "position moved back to the start of the next line";
    EXPECT_EQ(aErrNone, aFile_ReadLine(f, buf, sizeof(buf), &len));
    EXPECT_STREQ("short\n", buf);
    EXPECT_EQ(aErrNone, aFile_ReadLine(f, buf, sizeof(buf), &len));
    EXPECT_STREQ("last", buf);
    EXPECT_EQ(4u, len);
    len = 5;
    EXPECT_EQ(aErrEOF, aFile_ReadLine(f, buf, sizeof(buf), &len));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(0u, len);

    // Sizes 0 and 1 leave no room for a byte plus the terminator, so both give aErrParam.
    EXPECT_EQ(aErrParam, aFile_ReadLine(f, buf, 0, &len));
    EXPECT_EQ(aErrParam, aFile_ReadLine(f, buf, 1, &len));
    EXPECT_EQ(aErrParam, aFile_ReadLine(f, nullptr, 8, &len));
    EXPECT_EQ(aErrParam, aFile_ReadLine(nullptr, buf, 8, &len));
    ASSERT_EQ(aErrNone, aFile_Close(&f));
}

// Seven bytes ending in the newline fit an 8-byte buffer exactly and count as a whole line, not an
// overrun; the length pointer may be null.
TEST(File, ReadLineAtExactBufferFit)
{
    TempDir tmp;
    std::string p = tmp / "fit";
    writeFile(p, "abcdef\nxyz");
    aFileRecord* f = aFile_Open(p.c_str(), aFileModeReadOnly);
    ASSERT_NE(nullptr, f);
    char buf[8];
    uint32_t len = 0;
    // Seven bytes ending in the newline fill the buffer exactly: a whole line.
    EXPECT_EQ(aErrNone, aFile_ReadLine(f, buf, sizeof(buf), &len));
    EXPECT_STREQ("abcdef\n", buf);
    EXPECT_EQ(aErrNone, aFile_ReadLine(f, buf, sizeof(buf), nullptr));
    EXPECT_STREQ("xyz", buf);
    ASSERT_EQ(aErrNone, aFile_Close(&f));
}

// Formatted text of up to 65535 bytes is written, and 65536 bytes give aErrOverrun. The final
// content shows that neither refused text reached the file, not even in part.
TEST(File, PrintfFormatsAndRefusesOversizedText)
{
    TempDir tmp;
    std::string p = tmp / "printf";
    aFileRecord* f = aFile_Open(p.c_str(), aFileModeWriteOnly);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(aErrNone, aFile_Printf(f, "%s=%d 0x%04X\n", "value", -12, 0xBEEFu));
    std::string longText(1000, 'L');
    EXPECT_EQ(aErrNone, aFile_Printf(f, "%s|", longText.c_str()));
    std::string fits(65535, 'F');
    EXPECT_EQ(aErrNone, aFile_Printf(f, "%s", fits.c_str()));
    std::string tooLong(65536, 'T');
    EXPECT_EQ(aErrOverrun, aFile_Printf(f, "%s", tooLong.c_str()));
    EXPECT_EQ(aErrOverrun, aFile_Printf(f, "%s!", fits.c_str()));
    ASSERT_EQ(aErrNone, aFile_Close(&f));
    EXPECT_EQ("value=-12 0xBEEF\n" + longText + "|" + fits, readFile(p));
}

// Four threads each own a file and write 200 lines whose padding is 600+t bytes long. Each file
// must hold exactly its own lines, in order and uncut.
TEST(File, PrintfFromSeveralThreadsKeepsEachText)
{
    TempDir tmp;
    const int kThreads = 4;
    const int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&tmp, t] {
            aFileRecord* f = aFile_Open((tmp / ("t" + std::to_string(t))).c_str(),
                                        aFileModeWriteOnly);
            if (f == nullptr)
                return;
            std::string pad(600 + t, (char)('a' + t));  // past the small stack buffer
            for (int i = 0; i < kLines; i++)
                aFile_Printf(f, "%d:%d:%s\n", t, i, pad.c_str());
            aFile_Close(&f);
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++) {
        std::string expected;
        std::string pad(600 + t, (char)('a' + t));
        for (int i = 0; i < kLines; i++)
            expected += std::to_string(t) + ":" + std::to_string(i) + ":" + pad + "\n";
        EXPECT_EQ(expected, readFile(tmp / ("t" + std::to_string(t)))) << "thread " << t;
    }
}

// A new file is created and an existing one replaced, keeping its 0640 permissions. Null data with
// length 0 leaves an empty file. Afterwards the directory holds only the target, with no temporary
// file left.
TEST(FileAtomic, CreatesAndReplacesContent)
{
    TempDir tmp;
    std::string p = tmp / "settings";
    ASSERT_EQ(aErrNone, aFile_WriteAtomic(p.c_str(), "first", 5));
    EXPECT_EQ("first", readFile(p));

    ASSERT_EQ(0, chmod(p.c_str(), 0640));
    ASSERT_EQ(aErrNone, aFile_WriteAtomic(p.c_str(), "second, longer", 14));
    EXPECT_EQ("second, longer", readFile(p));
    struct stat st;
    ASSERT_EQ(0, stat(p.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777) << "permissions of the replaced file are kept";

    ASSERT_EQ(aErrNone, aFile_WriteAtomic(p.c_str(), nullptr, 0));
    EXPECT_EQ("", readFile(p));
    EXPECT_EQ(std::vector<std::string>{"settings"}, listNames(tmp.path()))
        << "no temporary file is left";

    // A bare name is written in the current directory.
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, chdir(tmp.path().c_str()));
    aErr rel = aFile_WriteAtomic("bare", "b", 1);
    // The working directory is restored before the result is checked, so a failed check cannot
    // leave it inside the temporary directory.
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(aErrNone, rel);
    EXPECT_EQ("b", readFile(tmp / "bare"));
}

TEST(FileAtomic, FailureLeavesTheOldFile)
{
    TempDir tmp;
    // A missing parent directory gives aErrNotFound and is not created.
    EXPECT_EQ(aErrNotFound, aFile_WriteAtomic((tmp / "missing/file").c_str(), "x", 1));
    EXPECT_FALSE(fs::exists(tmp / "missing"));

    ASSERT_EQ(0, mkdir((tmp / "adir").c_str(), 0755));
    // A directory as target, with or without a trailing slash, gives aErrParam and is left as is.
    // So do a null path and null data with a nonzero length, while a name longer than PATH_MAX
    // gives aErrFileNameLength. No stray file may be left.
    EXPECT_EQ(aErrParam, aFile_WriteAtomic((tmp / "adir").c_str(), "x", 1));
    EXPECT_TRUE(fs::is_directory(tmp / "adir"));
    EXPECT_EQ(aErrParam, aFile_WriteAtomic((tmp / "adir/").c_str(), "x", 1));
    EXPECT_EQ(aErrParam, aFile_WriteAtomic(nullptr, "x", 1));
    EXPECT_EQ(aErrParam, aFile_WriteAtomic((tmp / "f").c_str(), nullptr, 3));
    std::string tooLong = tmp.path() + "/" + std::string(PATH_MAX, 'a');
    EXPECT_EQ(aErrFileNameLength, aFile_WriteAtomic(tooLong.c_str(), "x", 1));
    EXPECT_EQ(std::vector<std::string>{"adir"}, listNames(tmp.path()));
}

TEST(FileAtomic, FailedWriteLeavesTheOldFile)
{
    TempDir tmp;
    std::string p = tmp / "settings";
    ASSERT_EQ(aErrNone, aFile_WriteAtomic(p.c_str(), "old", 3));

    // A file-size limit makes the write of the new content fail part way
    // (for root as well); done in a child so the limit stays there.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {16, 16};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string big(4096, 'n');
        _exit((int)aFile_WriteAtomic(p.c_str(), big.data(), (uint32_t)big.size()));
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ((int)aErrWrite, WEXITSTATUS(status));
    EXPECT_EQ("old", readFile(p));
    EXPECT_EQ(std::vector<std::string>{"settings"}, listNames(tmp.path()));
}

// With the directory at 0555 no temporary file can be created beside the target, so the call must
// give aErrPermission and leave "old" in place.
TEST(FileAtomic, UnwritableDirectoryLeavesTheOldFile)
{
    TempDir tmp;
    std::string dir = tmp / "ro";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    std::string p = dir + "/settings";
    ASSERT_EQ(aErrNone, aFile_WriteAtomic(p.c_str(), "old", 3));
    ASSERT_EQ(0, chmod(dir.c_str(), 0555));
    if (geteuid() == 0) {
        // Root ignores directory permissions: write as an unprivileged user
        // in a child process.
        ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // setgid comes first because once the user id is dropped, the process may no longer
            // change its group.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            _exit(aFile_WriteAtomic(p.c_str(), "new", 3) == aErrPermission ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    } else {
        EXPECT_EQ(aErrPermission, aFile_WriteAtomic(p.c_str(), "new", 3));
    }
    // Write access is restored before the checks and before TempDir removes the tree.
    ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    EXPECT_EQ("old", readFile(p));
    EXPECT_EQ(std::vector<std::string>{"settings"}, listNames(dir));
}

/* Runs `body` as an unprivileged user when this process is root (root
 * ignores directory permissions); returns its exit status. */
int runUnprivileged(const std::function<int()>& body)
{
    // Exit status 99 means privileges could not be dropped, and 98 that the fork or wait failed or
    // the child did not exit normally. Both lie outside the error codes, so they cannot be read as
    // a result.
    if (geteuid() != 0)
        return body();
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 98;
    return WEXITSTATUS(status);
}

/* The directory cannot be synced after the rename: the file is replaced,
 * and the result says so (aErrMedia), unlike any "not replaced" result. */
TEST(FileAtomic, ReplacedButNotDurableIsItsOwnResult)
{
    // The parent is opened to everyone so the unprivileged process can reach the wx directory.
    TempDir tmp;
    ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
    std::string dir = tmp / "wx";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    std::string p = dir + "/settings";
    ASSERT_EQ(aErrNone, aFile_WriteAtomic(p.c_str(), "old", 3));
    ASSERT_EQ(0, chmod(p.c_str(), 0666));
    // Writable and searchable, but not readable: the directory cannot be
    // opened for its sync.
    ASSERT_EQ(0, chmod(dir.c_str(), 0333));
    int result = runUnprivileged([&] { return (int)aFile_WriteAtomic(p.c_str(), "new", 3); });
    ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    EXPECT_EQ((int)aErrMedia, result);
    EXPECT_EQ("new", readFile(p));
    EXPECT_EQ(std::vector<std::string>{"settings"}, listNames(dir));
}

/* A process killed inside a write leaves its temporary file: the next write
 * of the same file removes it; those of live processes and of other files
 * stay. */
TEST(FileAtomic, StaleTemporariesOfTheSameFileAreRemoved)
{
    TempDir tmp;
    // The child is waited for, so its pid belongs to a process that is no longer running.
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
    std::string p = tmp / "1234.bird";
    std::string mine = std::to_string(getpid());
    std::string gone = std::to_string(dead);
    // Temporary names follow ".<name>.tmp.<pid>.<number>". Only the two with the dead pid and a
    // numeric last part are removed. The entries for this process and for pid 1 stay because those
    // processes are alive, another file's entry stays, and the ".x" entry stays because its last
    // part is not a number.
    testsupport::WriteFile(tmp / (".1234.bird.tmp." + gone + ".0"), std::string(1000, 's'));
    testsupport::WriteFile(tmp / (".1234.bird.tmp." + gone + ".17"), "s");
    testsupport::WriteFile(tmp / (".1234.bird.tmp." + mine + ".5"), "live");  /* this process */
    testsupport::WriteFile(tmp / (".1234.bird.tmp.1.0"), "init is alive");
    testsupport::WriteFile(tmp / (".other.bird.tmp." + gone + ".0"), "another file's");
    testsupport::WriteFile(tmp / (".1234.bird.tmp." + gone + ".x"), "not a temporary name");
    ASSERT_EQ(aErrNone, aFile_WriteAtomic(p.c_str(), "data", 4));
    std::vector<std::string> want = {".1234.bird.tmp.1.0", ".1234.bird.tmp." + gone + ".x",
                                     ".1234.bird.tmp." + mine + ".5",
                                     ".other.bird.tmp." + gone + ".0", "1234.bird"};
    std::sort(want.begin(), want.end());
    std::vector<std::string> names = listNames(tmp.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(want, names);
}

}  // namespace
