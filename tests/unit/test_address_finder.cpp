/*
 * Where the client streams of one user's processes keep what they found
 * about link servers' devices: only a directory and a file that no other
 * user can change (made, or made over, by another user; a symbolic link; a
 * mode that lets others write; a second name for the file) is used, and a
 * host with no such place keeps nothing there.  And how a process that
 * holds the turn to ask is seen from another: alive, stopped or gone.
 */
#include "TestSupport.h"

#include "aAddressFinder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#if defined(TESSAL_SIM_USB)

namespace {

constexpr uid_t kOther = 65534; /* another user (nobody) */
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr uint16_t kPort = 4000;
/* its file's name: "server-" and its address (as it is kept, network
 * order) and port in hex */
const std::string kFile = [] {
    char name[64];
    snprintf(name, sizeof name, "/server-%012llx", (unsigned long long)(((uint64_t)kLoopback << 16) | kPort));
    return std::string(name);
}();

struct StateDirectories : ::testing::Test {
    testsupport::TempDir root;

    void TearDown() override { aAddressFinder_SetStateDirectories(nullptr, 0); }

    /* The file of the server at 127.0.0.1:kPort the finder takes with these
     * candidates; empty when none. */
    std::string pathWith(const std::vector<std::string>& candidates)
    {
        std::vector<const char*> c;
        for (const std::string& s : candidates)
            c.push_back(s.c_str());
        aAddressFinder_SetStateDirectories(c.data(), (int)c.size());
        char path[4096];
        return aAddressFinder_StatePath(kLoopback, kPort, path, sizeof path) == aErrNone ? std::string(path)
                                                                                         : std::string();
    }
    std::string mkdirMode(const std::string& name, mode_t mode)
    {
        const std::string p = root / name;
        EXPECT_EQ(mkdir(p.c_str(), 0700), 0) << p;
        EXPECT_EQ(chmod(p.c_str(), mode), 0) << p;
        return p;
    }
    static std::string own(const std::string& base)
    {
        return base + "/flintor-" + std::to_string((unsigned long)geteuid());
    }
};

struct Row {
    const char* what;
    bool needsSuperuser;
    /* makes the candidate directory under the test's root: its path */
    std::function<std::string(StateDirectories&)> make;
    /* the state file's directory expected under it; empty: none is used */
    std::function<std::string(const std::string& candidate)> expected;
};

TEST_F(StateDirectories, OnlyADirectoryNoOtherUserCanChangeIsUsed)
{
    const std::vector<Row> rows = {
        {"the user's own private directory", false,
         [](StateDirectories& t) { return t.mkdirMode("private", 0700); },
         [](const std::string& c) { return c + "/flintor"; }},
        {"a shared directory with the sticky bit", false,
         [](StateDirectories& t) { return t.mkdirMode("sticky", 01777); },
         [](const std::string& c) { return own(c); }},
        {"a shared directory where another user made the name", true,
         [](StateDirectories& t) {
             std::string c = t.mkdirMode("taken", 01777);
             EXPECT_EQ(mkdir(own(c).c_str(), 0700), 0);
             EXPECT_EQ(chown(own(c).c_str(), kOther, kOther), 0);
             return c;
         },
         [](const std::string&) { return std::string(); }},
        {"a shared directory where the name is a symbolic link", false,
         [](StateDirectories& t) {
             std::string target = t.mkdirMode("target", 0700);
             std::string c = t.mkdirMode("linked", 01777);
             EXPECT_EQ(symlink(target.c_str(), own(c).c_str()), 0);
             return c;
         },
         [](const std::string&) { return std::string(); }},
        {"a shared directory where the name is open to others", false,
         [](StateDirectories& t) {
             std::string c = t.mkdirMode("open", 01777);
             EXPECT_EQ(mkdir(own(c).c_str(), 0700), 0);
             EXPECT_EQ(chmod(own(c).c_str(), 0755), 0);
             return c;
         },
         [](const std::string&) { return std::string(); }},
        {"a directory anyone can write without the sticky bit", false,
         [](StateDirectories& t) { return t.mkdirMode("anyone", 0777); },
         [](const std::string&) { return std::string(); }},
        {"another user's private directory", true,
         [](StateDirectories& t) {
             std::string c = t.mkdirMode("others", 0700);
             EXPECT_EQ(chown(c.c_str(), kOther, kOther), 0);
             return c;
         },
         [](const std::string&) { return std::string(); }},
        {"a symbolic link to the user's private directory", false,
         [](StateDirectories& t) {
             std::string target = t.mkdirMode("real", 0700);
             EXPECT_EQ(symlink(target.c_str(), (t.root / "alias").c_str()), 0);
             return t.root / "alias";
         },
         [](const std::string&) { return std::string(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.needsSuperuser && geteuid() != 0)
            continue;
        const std::string candidate = row.make(*this);
        const std::string expected = row.expected(candidate);
        EXPECT_EQ(pathWith({candidate}), expected.empty() ? expected : expected + kFile);
        if (expected.empty())
            continue;
        ASSERT_EQ(aAddressFinder_NoteAnswer(kLoopback, kPort, 6, 0x12345678), aErrNone);
        struct stat st;
        ASSERT_EQ(lstat((expected + kFile).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(lstat(expected.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

TEST_F(StateDirectories, ARefusedCandidateLeavesTheNextOne)
{
    const std::string refused = mkdirMode("anyone", 0777);
    const std::string taken = mkdirMode("private", 0700);
    EXPECT_EQ(pathWith({root / "missing", refused, taken}), taken + "/flintor" + kFile);
    EXPECT_EQ(pathWith({root / "missing", refused}), "");
    EXPECT_EQ(aAddressFinder_NoteAnswer(kLoopback, kPort, 6, 0), aErrNotFound);
}

/* A file of that name that another could change (or that is another
 * file's second name) is neither read nor written. */
TEST_F(StateDirectories, AFileAnotherCouldChangeIsNeverUsed)
{
    const std::string dir = mkdirMode("private", 0700) + "/flintor";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string file = dir + kFile;
    const std::string elsewhere = root / "elsewhere";
    struct Case {
        const char* what;
        bool needsSuperuser;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"a symbolic link", false, [&] { EXPECT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0); }},
        {"a second name of another file", false, [&] { EXPECT_EQ(link(elsewhere.c_str(), file.c_str()), 0); }},
        {"open to others", false,
         [&] {
             testsupport::WriteFile(file, "");
             EXPECT_EQ(chmod(file.c_str(), 0666), 0);
         }},
        {"another user's", true,
         [&] {
             testsupport::WriteFile(file, "");
             EXPECT_EQ(chmod(file.c_str(), 0600), 0);
             EXPECT_EQ(chown(file.c_str(), kOther, kOther), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsSuperuser && geteuid() != 0)
            continue;
        testsupport::WriteFile(elsewhere, "untouched");
        ASSERT_EQ(chmod(elsewhere.c_str(), 0600), 0);
        unlink(file.c_str());
        c.make();
        EXPECT_EQ(pathWith({root / "private"}), file);
        EXPECT_EQ(aAddressFinder_NoteAnswer(kLoopback, kPort, 6, 0), aErrNotFound);
        EXPECT_EQ(testsupport::ReadFile(elsewhere), "untouched");
    }
}

/* Files nothing wrote for a while are removed, but never one that another
 * process holds the lock of now (it may be about to write it): that one is
 * left until it is free. */
TEST_F(StateDirectories, AnOldFileIsRemovedOnlyWhileNobodyHoldsIt)
{
    const std::string held = pathWith({mkdirMode("private", 0700)});
    ASSERT_FALSE(held.empty());
    constexpr uint16_t kOtherPort = kPort + 1;
    ASSERT_EQ(aAddressFinder_NoteAnswer(kLoopback, kPort, 6, 0), aErrNone);
    ASSERT_EQ(aAddressFinder_NoteAnswer(kLoopback, kOtherPort, 6, 0), aErrNone);
    char free[4096];
    ASSERT_EQ(aAddressFinder_StatePath(kLoopback, kOtherPort, free, sizeof free), aErrNone);
    const struct timespec twoHoursAgo[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    for (const std::string& f : {held, std::string(free)})
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), twoHoursAgo, 0), 0) << f;

    const int fd = open(held.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    aAddressFinder_RemoveOldFiles(60);
    EXPECT_TRUE(testsupport::FileExists(held)) << "held: left";
    EXPECT_FALSE(testsupport::FileExists(free)) << "free: removed";
    close(fd);
    aAddressFinder_RemoveOldFiles(60);
    EXPECT_FALSE(testsupport::FileExists(held)) << "free now: removed";
    ASSERT_EQ(aAddressFinder_NoteAnswer(kLoopback, kPort, 6, 0), aErrNone);
    EXPECT_TRUE(testsupport::FileExists(held)) << "made anew";
}

/* Polls `done` every 5 ms for up to 10 s. */
bool within10s(const std::function<bool()>& done)
{
    for (int i = 0; i < 2000; i++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

/* A turn's holder is told stopped or gone at once (whoever waits for the
 * turn then takes it without waiting out the lease), and only when it is:
 * one alive, or of another process-id namespace, is waited for; a process
 * that got the holder's id after it ended is not the holder. */
TEST(TurnHolderState, StoppedOrGoneIsToldAndOnlyThen)
{
    uint32_t pid = 0;
    uint64_t ns = 0, start = 0;
    ASSERT_EQ(aAddressFinder_ThisProcess(&pid, &ns, &start), 1);
    EXPECT_EQ(pid, (uint32_t)getpid());
    EXPECT_EQ(aAddressFinder_HolderState(pid, ns, start), 0) << "this process";

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        uint64_t id[3] = {0, 0, 0};
        uint32_t p = 0;
        if (aAddressFinder_ThisProcess(&p, &id[1], &id[2]) == 1)
            id[0] = p;
        if (write(fds[1], id, sizeof id) == (ssize_t)sizeof id)
            for (;;)
                pause();
        _exit(1);
    }
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{child};
    close(fds[1]);
    uint64_t id[3] = {0, 0, 0};
    struct pollfd pfd = {fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    ASSERT_EQ(read(fds[0], id, sizeof id), (ssize_t)sizeof id);
    close(fds[0]);
    ASSERT_EQ(id[0], (uint64_t)child);
    EXPECT_EQ(id[1], ns) << "one process-id namespace";
    const uint32_t cp = (uint32_t)id[0];
    EXPECT_EQ(aAddressFinder_HolderState(cp, id[1], id[2]), 0) << "alive";

    ASSERT_EQ(kill(child, SIGSTOP), 0);
    EXPECT_TRUE(within10s([&] { return aAddressFinder_HolderState(cp, id[1], id[2]) == 1; })) << "stopped";
    EXPECT_EQ(aAddressFinder_HolderState(cp, id[1] + 1, id[2]), 0) << "of another namespace: not to be told";
    EXPECT_EQ(aAddressFinder_HolderState(cp, id[1], id[2] + 1), 2) << "its id, another start: the holder is gone";
    ASSERT_EQ(kill(child, SIGCONT), 0);
    EXPECT_TRUE(within10s([&] { return aAddressFinder_HolderState(cp, id[1], id[2]) == 0; })) << "continued";

    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_TRUE(within10s([&] { return aAddressFinder_HolderState(cp, id[1], id[2]) == 2; }))
        << "killed, not yet reaped";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    reap.pid = 0;
    EXPECT_EQ(aAddressFinder_HolderState(cp, id[1], id[2]), 2) << "reaped";
}

}  // namespace

#endif  // TESSAL_SIM_USB
