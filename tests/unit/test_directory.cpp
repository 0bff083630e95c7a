// Path joining, directory tests, creation, listing and removal.
#include "aDirectory.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed (without following links) afterwards.
using testsupport::TempDir;

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

bool isDir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool existsNoFollow(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

struct JoinCase {
    const char* a;
    const char* b;
    const char* expected;
};

// The table shows that only the seam is normalised. "/usr//" + "//lib" gives "/usr//lib", so
// separators inside the first part stay as they are. An empty first part gives the second part
// unchanged, including a leading separator.
TEST(DirectoryJoin, JoinsWithExactlyOneSeparator)
{
    const JoinCase cases[] = {
        {"/usr", "lib", "/usr/lib"},
        {"/usr/", "lib", "/usr/lib"},
        {"/usr", "/lib", "/usr/lib"},
        {"/usr/", "/lib", "/usr/lib"},
        {"/usr//", "//lib", "/usr//lib"},
        {"a", "b", "a/b"},
        {"/", "etc", "/etc"},
        {"", "b", "b"},
        {"", "/b", "/b"},
        {"/home/a/", "b", "/home/a/b"},
    };
    for (const JoinCase& c : cases) {
        char dst[64];
        // Filling with 'x' first means the string comparison passes only if the call itself wrote
        // the terminator; leftover zero bytes cannot supply it.
        memset(dst, 'x', sizeof(dst));
        EXPECT_EQ(aErrNone, aDirectory_JoinPath(dst, sizeof(dst), c.a, c.b)) << c.a << " + " << c.b;
        EXPECT_STREQ(c.expected, dst) << c.a << " + " << c.b;
    }
}

TEST(DirectoryJoin, BuildsFromManyParts)
{
    char dst[128];
    // The parts end at a nullptr sentinel, and each seam is joined by the same rule as
    // aDirectory_JoinPath.
    ASSERT_EQ(aErrNone, aDirectory_BuildPath(dst, sizeof(dst), "/a", "b/", "c", "/d", nullptr));
    EXPECT_STREQ("/a/b/c/d", dst);

    // Ten parts in all are allowed, eleven are not.
    ASSERT_EQ(aErrNone, aDirectory_BuildPath(dst, sizeof(dst), "1", "2", "3", "4", "5", "6", "7",
                                             "8", "9", "10", nullptr));
    EXPECT_STREQ("1/2/3/4/5/6/7/8/9/10", dst);
    // An eleventh part is refused with aErrParam even though "1/…/11" would fit easily in 128
    // bytes, so the limit is on the count of parts, not on length.
    EXPECT_EQ(aErrParam, aDirectory_BuildPath(dst, sizeof(dst), "1", "2", "3", "4", "5", "6", "7",
                                              "8", "9", "10", "11", nullptr));

    ASSERT_EQ(aErrNone, aDirectory_BuildPath(dst, sizeof(dst), "only", nullptr));
    EXPECT_STREQ("only", dst);
}

TEST(DirectoryJoin, OverrunAtExactSizes)
{
    char dst[10];
    // The first part must be shorter than size - 1.
    EXPECT_EQ(aErrOverrun, aDirectory_BuildPath(dst, sizeof(dst), "123456789", nullptr));
    EXPECT_STREQ("", dst) << "no cut path is left behind";
    // Eight characters pass because 8 < 10 - 1. Nine characters plus the terminator would fill all
    // 10 bytes exactly, yet they are refused by the rule above.
    EXPECT_EQ(aErrNone, aDirectory_BuildPath(dst, sizeof(dst), "12345678", nullptr));
    EXPECT_STREQ("12345678", dst);

    // "abc" + "/" + part: room after the separator is 5, the part must be below it.
    EXPECT_EQ(aErrNone, aDirectory_JoinPath(dst, sizeof(dst), "abc", "defg"));
    // "abc/defg" works out as 10 - 3 ("abc") - 1 (separator) - 1 (terminator) = 5 bytes of room,
    // and 4 < 5.
    EXPECT_STREQ("abc/defg", dst);
    // "defgh" is 5 characters, which is not below 5, so this fails. Yet "abc/defgh" plus its
    // terminator would fill the 10 bytes exactly; one byte is always kept spare.
    EXPECT_EQ(aErrOverrun, aDirectory_JoinPath(dst, sizeof(dst), "abc", "defgh"));
    EXPECT_STREQ("", dst);

    // A path one byte too long for a PATH_MAX buffer fails whole.
    std::vector<char> big(PATH_MAX);
    std::string longPart(PATH_MAX - 6, 'x');
    // By the same count, the room is PATH_MAX - 4 - 1 - 1 = PATH_MAX - 6, and a part of exactly
    // that length is not below it.
    EXPECT_EQ(aErrOverrun, aDirectory_JoinPath(big.data(), PATH_MAX, "/tmp", longPart.c_str()));
    // The whole buffer is left as an empty string, not a PATH_MAX-long prefix.
    EXPECT_STREQ("", big.data());
}

TEST(DirectoryJoin, RejectsBadArguments)
{
    char dst[32] = "abc";
    EXPECT_EQ(aErrParam, aDirectory_BuildPath(nullptr, 32, "a", nullptr));
    EXPECT_EQ(aErrParam, aDirectory_BuildPath(dst, 0, "a", nullptr));
    // A list that starts with the nullptr sentinel has no parts at all, and that is refused.
    EXPECT_EQ(aErrParam, aDirectory_BuildPath(dst, sizeof(dst), nullptr));
    EXPECT_EQ(aErrParam, aDirectory_JoinPath(dst, sizeof(dst), "x", nullptr));
    // The destination must not be one of the parts.
    strcpy(dst, "abc");
    // Overlap is refused whether dst is passed as the first part or the second.
    EXPECT_EQ(aErrParam, aDirectory_JoinPath(dst, sizeof(dst), dst, "d"));
    EXPECT_EQ(aErrParam, aDirectory_JoinPath(dst, sizeof(dst), "d", dst));
    // A part that points into the middle of dst, not only at its start, also counts as overlap.
    EXPECT_EQ(aErrParam, aDirectory_JoinPath(dst, sizeof(dst), "d", dst + 1));
    EXPECT_STREQ("abc", dst) << "a refused join leaves its parts intact";
}

// EnvGuard saves whether a variable was set and its text, then restores both on destruction. This
// still happens when an ASSERT returns from the test early.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name)
    {
        const char* v = getenv(name);
        had_ = v != nullptr;
        if (had_)
            value_ = v;
    }
    ~EnvGuard()
    {
        if (had_)
            setenv(name_, value_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the string literals used here
    // do.
    const char* name_;
    // This flag separates "unset" from "set to empty", so the destructor unsets the variable
    // instead of writing "".
    bool had_;
    std::string value_;
};

TEST(Directory, HomeDirectoryFromEnvironmentThenPasswordEntry)
{
    EnvGuard guard("HOME");
    char dst[PATH_MAX];

    setenv("HOME", "/some/where/home", 1);
    ASSERT_EQ(aErrNone, aDirectory_GetHomeDirectory(dst, sizeof(dst)));
    EXPECT_STREQ("/some/where/home", dst);
    char tiny[8];
    // "/some/where/home" has 16 characters, which cannot fit in 8 bytes.
    EXPECT_EQ(aErrOverrun, aDirectory_GetHomeDirectory(tiny, sizeof(tiny)));

    // With HOME gone, the result must equal the home directory in the user's password entry.
    unsetenv("HOME");
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(nullptr, pw);
    ASSERT_EQ(aErrNone, aDirectory_GetHomeDirectory(dst, sizeof(dst)));
    EXPECT_STREQ(pw->pw_dir, dst);
}

TEST(Directory, CurrentAndExecutablePaths)
{
    char dst[PATH_MAX];
    char expected[PATH_MAX];
    ASSERT_EQ(aErrNone, aDirectory_CWD(dst, sizeof(dst)));
    ASSERT_NE(nullptr, getcwd(expected, sizeof(expected)));
    EXPECT_STREQ(expected, dst);
    // A one-byte buffer can hold only the terminator, and the call reports this as a parameter
    // error, not as aErrOverrun.
    EXPECT_EQ(aErrParam, aDirectory_CWD(dst, 1));
    EXPECT_EQ(aErrParam, aDirectory_CWD(nullptr, 10));

    ASSERT_EQ(aErrNone, aDirectory_ExecutableFilePath(dst, sizeof(dst)));
    // readlink does not write a terminator. Reading at most size - 1 bytes leaves room to add one
    // at expected[n].
    ssize_t n = readlink("/proc/self/exe", expected, sizeof(expected) - 1);
    ASSERT_GT(n, 0);
    expected[n] = '\0';
    EXPECT_STREQ(expected, dst);
    char tiny[4];
    // Only failure is required here, not a particular error code.
    EXPECT_NE(aErrNone, aDirectory_ExecutableFilePath(tiny, sizeof(tiny)));
}

TEST(Directory, ExistsOnlyForDirectories)
{
    TempDir tmp;
    writeFile(tmp / "file", "x");
    ASSERT_EQ(0, mkdir((tmp / "sub").c_str(), 0755));
    // This link points at a directory, so the checks below show that aDirectory_Exists follows
    // links.
    ASSERT_EQ(0, symlink((tmp / "sub").c_str(), (tmp / "link").c_str()));

    EXPECT_TRUE(aDirectory_Exists("."));
    EXPECT_TRUE(aDirectory_Exists("./"));
    EXPECT_TRUE(aDirectory_Exists(tmp.path().c_str()));
    EXPECT_TRUE(aDirectory_Exists((tmp / "sub").c_str()));
    EXPECT_TRUE(aDirectory_Exists((tmp / "sub/").c_str()));
    EXPECT_TRUE(aDirectory_Exists((tmp / "link").c_str()));
    EXPECT_FALSE(aDirectory_Exists((tmp / "file").c_str()));
    EXPECT_FALSE(aDirectory_Exists((tmp / "missing").c_str()));
    // Both an empty path and a null path give false instead of an error code.
    EXPECT_FALSE(aDirectory_Exists(""));
    EXPECT_FALSE(aDirectory_Exists(nullptr));
}

TEST(Directory, EnsureCreatesMissingLevels)
{
    TempDir tmp;
    EXPECT_EQ(aErrNone, aDirectory_Ensure(tmp.path().c_str(), 0755));

    std::string deep = tmp / "one/two/three";
    ASSERT_EQ(aErrNone, aDirectory_Ensure(deep.c_str(), 0755));
    EXPECT_TRUE(isDir(tmp / "one"));
    EXPECT_TRUE(isDir(tmp / "one/two"));
    EXPECT_TRUE(isDir(deep));
    // Ensuring a tree that already exists succeeds again and changes nothing.
    EXPECT_EQ(aErrNone, aDirectory_Ensure(deep.c_str(), 0755));

    // Trailing and doubled separators are harmless.
    ASSERT_EQ(aErrNone, aDirectory_Ensure((tmp / "x//y/z/").c_str(), 0755));
    EXPECT_TRUE(isDir(tmp / "x/y/z"));

    // Relative paths start at the current directory.
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, chdir(tmp.path().c_str()));
    // The result is held in a variable, not asserted at once. An ASSERT here would return while
    // the process still sits inside tmp, which TempDir then removes.
    aErr rel = aDirectory_Ensure("r1/r2", 0755);
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(aErrNone, rel);
    EXPECT_TRUE(isDir(tmp / "r1/r2"));
}

TEST(Directory, EnsureFailsUnderOrOnARegularFile)
{
    TempDir tmp;
    writeFile(tmp / "plain", "data");
    // A regular file anywhere along the path stops creation with aErrPermission.
    EXPECT_EQ(aErrPermission, aDirectory_Ensure((tmp / "plain/a/b").c_str(), 0755));
    // A path that names a file, not a directory, fails the same way, and the file itself is left a
    // regular file.
    EXPECT_EQ(aErrPermission, aDirectory_Ensure((tmp / "plain").c_str(), 0755));
    struct stat st;
    ASSERT_EQ(0, stat((tmp / "plain").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(aErrParam, aDirectory_Ensure(nullptr, 0755));
    EXPECT_EQ(aErrParam, aDirectory_Ensure("", 0755));
    std::string tooLong(PATH_MAX + 10, 'a');
    // A name longer than PATH_MAX gets its own error code, distinct from aErrParam.
    EXPECT_EQ(aErrFileNameLength, aDirectory_Ensure(tooLong.c_str(), 0755));
}

// Entries are keyed by full path and map to (size, isDirectory). stopAfter -1 means the callback
// never asks to stop.
struct Listed {
    std::map<std::string, std::pair<uint32_t, bool>> entries;
    int calls = 0;
    int stopAfter = -1;
};

// The callback records each entry, overwriting any earlier one with the same path. It returns
// false once calls reaches stopAfter, which aDirectory_List treats as a request to stop.
bool collect(const aDirectoryEntry* e, void* ref)
{
    Listed* l = static_cast<Listed*>(ref);
    l->entries[e->path] = {e->size, e->isDirectory};
    l->calls++;
    return l->stopAfter < 0 || l->calls < l->stopAfter;
}

TEST(Directory, ListPassesEveryEntry)
{
    TempDir tmp;
    writeFile(tmp / "a.txt", "12345");
    writeFile(tmp / "empty", "");
    ASSERT_EQ(0, mkdir((tmp / "sub").c_str(), 0755));

    Listed l;
    ASSERT_EQ(aErrNone, aDirectory_List(tmp.path().c_str(), collect, &l));
    // Five entries means "a.txt", "empty", "sub", "." and "..". The listing includes the two dot
    // entries, and each path is the directory joined with the name.
    ASSERT_EQ(5u, l.entries.size());
    EXPECT_EQ(std::make_pair(5u, false), l.entries[tmp / "a.txt"]);
    EXPECT_EQ(std::make_pair(0u, false), l.entries[tmp / "empty"]);
    EXPECT_TRUE(l.entries[tmp / "sub"].second);
    EXPECT_TRUE(l.entries[tmp / "."].second);
    EXPECT_TRUE(l.entries[tmp / ".."].second);

    // A trailing separator on the listed directory is not doubled.
    Listed t;
    ASSERT_EQ(aErrNone, aDirectory_List((tmp.path() + "/").c_str(), collect, &t));
    EXPECT_EQ(1u, t.entries.count(tmp / "a.txt"));

    Listed stop;
    stop.stopAfter = 2;
    ASSERT_EQ(aErrNone, aDirectory_List(tmp.path().c_str(), collect, &stop));
    // The listing stops after exactly two callbacks, and stopping early still returns aErrNone.
    EXPECT_EQ(2, stop.calls);

    Listed none;
    EXPECT_EQ(aErrParam, aDirectory_List((tmp / "missing").c_str(), collect, &none));
    EXPECT_EQ(aErrParam, aDirectory_List((tmp / "a.txt").c_str(), collect, &none));
    EXPECT_EQ(aErrParam, aDirectory_List(tmp.path().c_str(), nullptr, &none));
    // A missing directory, a file, or a null callback is each refused before any callback is made.
    EXPECT_EQ(0, none.calls);
}

TEST(Directory, DeleteRemovesOnlyEmptyDirectories)
{
    TempDir tmp;
    ASSERT_EQ(0, mkdir((tmp / "empty").c_str(), 0755));
    ASSERT_EQ(0, mkdir((tmp / "full").c_str(), 0755));
    writeFile(tmp / "full/f", "x");

    EXPECT_EQ(aErrNone, aDirectory_Delete((tmp / "empty").c_str()));
    EXPECT_FALSE(existsNoFollow(tmp / "empty"));
    // A non-empty directory and a missing path both give aErrUnknown, unlike the aErrParam that
    // aDirectory_DeleteTree returns for a missing path.
    EXPECT_EQ(aErrUnknown, aDirectory_Delete((tmp / "full").c_str()));
    EXPECT_TRUE(isDir(tmp / "full"));
    EXPECT_EQ(aErrUnknown, aDirectory_Delete((tmp / "missing").c_str()));
    EXPECT_EQ(aErrParam, aDirectory_Delete(nullptr));
}

TEST(Directory, DeleteTreeRemovesNestedTree)
{
    TempDir tmp;
    std::string root = tmp / "tree";
    ASSERT_EQ(aErrNone, aDirectory_Ensure((root + "/a/b/c").c_str(), 0755));
    ASSERT_EQ(aErrNone, aDirectory_Ensure((root + "/d").c_str(), 0755));
    writeFile(root + "/top.txt", "1");
    writeFile(root + "/a/one", "22");
    writeFile(root + "/a/b/two", "333");
    writeFile(root + "/a/b/c/three", "4444");
    // A dot-file deep in the tree must be removed too, or the parent directories could not be
    // removed.
    writeFile(root + "/a/b/c/.hidden", "5");

    EXPECT_EQ(aErrNone, aDirectory_DeleteTree(root.c_str()));
    EXPECT_FALSE(existsNoFollow(root));
    // Only the named tree is removed; its parent stays.
    EXPECT_TRUE(isDir(tmp.path()));

    EXPECT_EQ(aErrParam, aDirectory_DeleteTree((tmp / "missing").c_str()));
    EXPECT_EQ(aErrParam, aDirectory_DeleteTree(nullptr));
}

TEST(Directory, DeleteTreeNeverFollowsLinksOutOfTheTree)
{
    TempDir tmp;
    std::string outside = tmp / "outside";
    ASSERT_EQ(aErrNone, aDirectory_Ensure((outside + "/keep").c_str(), 0755));
    writeFile(outside + "/keep/precious", "do not delete");
    writeFile(outside + "/file", "also keep");

    std::string root = tmp / "tree";
    ASSERT_EQ(aErrNone, aDirectory_Ensure((root + "/sub").c_str(), 0755));
    ASSERT_EQ(0, symlink(outside.c_str(), (root + "/dirlink").c_str()));
    ASSERT_EQ(0, symlink((outside + "/file").c_str(), (root + "/sub/filelink").c_str()));
    // A dangling link cannot be followed at all, yet it must still be removed as an entry.
    ASSERT_EQ(0, symlink("/nonexistent/target", (root + "/dangling").c_str()));

    EXPECT_EQ(aErrNone, aDirectory_DeleteTree(root.c_str()));
    EXPECT_FALSE(existsNoFollow(root));
    // Removing the link named dirlink must not descend into outside, so both its contents and the
    // file linked from sub must survive.
    EXPECT_TRUE(isDir(outside + "/keep"));
    EXPECT_TRUE(existsNoFollow(outside + "/keep/precious"));
    EXPECT_TRUE(existsNoFollow(outside + "/file"));

    // A link given as the tree itself is removed as a link.
    std::string topLink = tmp / "toplink";
    ASSERT_EQ(0, symlink(outside.c_str(), topLink.c_str()));
    EXPECT_EQ(aErrNone, aDirectory_DeleteTree(topLink.c_str()));
    EXPECT_FALSE(existsNoFollow(topLink));
    EXPECT_TRUE(existsNoFollow(outside + "/keep/precious"));
}

}  // namespace
