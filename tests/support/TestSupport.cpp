/*
 * Implements the tests' file and process helpers with POSIX calls. RunProcess forks a child with a
 * built environment and two pipes, reads stdout and stderr together under one deadline, and then
 * reaps the child; RunFlintor only adds HOME and the build's binary. TempDir creates a unique
 * directory under /tmp and removes its whole tree on destruction. SnapshotTree walks a tree in the
 * same recursive way without descending through symbolic links.
 */
#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

void sRemoveTree(const std::string& path)
{
    struct stat st;
    // lstat keeps links from being followed: a link to a directory is unlinked, not descended
    // into.
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // Owner rwx is restored first, so a directory a test made read-only can still be listed
        // and emptied.
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                    continue;
                sRemoveTree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        // Failures are ignored, so an entry that cannot be removed only leaves its parents behind.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

long long sNowMs()
{
    struct timespec ts;
    // A monotonic clock keeps deadlines correct even if the wall clock is changed.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // E.g. 3 s and 250000000 ns give 3250 ms.
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

TempDir::TempDir()
{
    // mkdtemp replaces the six X's in place with a unique suffix and creates the directory with
    // mode 0700.
    char tmpl[] = "/tmp/flintor-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() { sRemoveTree(m_path); }

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, int timeoutMs)
{
    ProcessResult result;
    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program; dup2 below makes copies for fds 1
    // and 2 without that flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return result;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }

    // Only PATH and the sanitizer option variables pass through from this process, and the entries
    // of env come after them.
    std::vector<std::string> envStrings;
    if (const char* path = getenv("PATH"))
        envStrings.push_back(std::string("PATH=") + path);
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = getenv(keep))
            envStrings.push_back(std::string(keep) + "=" + v);
    for (const auto& kv : env)
        envStrings.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);

    std::vector<std::string> argStrings;
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings)
        argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // If /dev/null cannot be opened, the child keeps the parent's stdin.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execve(program.c_str(), argv.data(), envp.data());
        // A failed execve ends the child with code 127; _exit skips the atexit handlers and stdio
        // buffers copied from the parent.
        _exit(127);
    }
    // The parent closes its write ends so that read sees end-of-file once the child side closes.
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }

    long long deadline = sNowMs() + timeoutMs;
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        long long left = deadline - sNowMs();
        if (left <= 0) {
            result.timedOut = true;
            // On timeout the child is killed, the remaining output is left unread, and exitCode
            // stays -1.
            kill(pid, SIGKILL);
            break;
        }
        // Each poll waits at most 1 s, so the deadline check keeps running while the child is
        // quiet.
        int n = poll(fds, 2, (int)std::min<long long>(left, 1000));
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, which returns 0 or fails and retires that
            // pipe.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buffer, (size_t)got);
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);

    int status = 0;
    // waitpid is retried only on EINTR.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal, including the timeout kill, leaves exitCode at -1.
    if (!result.timedOut && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

ProcessResult RunFlintor(const std::vector<std::string>& args, const std::string& home,
                         const std::map<std::string, std::string>& extraEnv, int timeoutMs)
{
    std::map<std::string, std::string> env = extraEnv;
    env["HOME"] = home;
    return RunProcess(FLINTOR_BINARY, args, env, timeoutMs);
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened yields an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Open or write failures are not reported.
    out << content;
}

double UpdateTimeOf(const std::string& out)
{
    const std::string head = "Update time: ";
    const size_t at = out.find(head);
    double seconds = -1;
    char unit[8] = "";
    // 'Update time: 12.5 sec' gives 12.5, while 'Update time: 12.5 ms' fails the unit check and
    // gives -1; %7s leaves room for the terminator in unit.
    if (at == std::string::npos ||
        sscanf(out.c_str() + at + head.size(), "%lf %7s", &seconds, unit) != 2 ||
        strcmp(unit, "sec") != 0)
        return -1;
    return seconds;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        // 'a\n\nb\n' gives 'a', '' and 'b' with no trailing empty line, and empty text gives no
        // lines.
        pos = nl + 1;
    }
    return lines;
}

std::vector<std::string> ListDir(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    // Sorted by byte value, so the order does not depend on readdir.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {
void sSnapshot(const std::string& dir, const std::string& prefix,
               std::map<std::string, std::string>* out)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        // Entries that lstat fails on are skipped; anything that is not a directory, links
        // included, is read as a file.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            (*out)[prefix + name] = "<dir>";
            // The prefix builds relative keys such as 'a/b' for nested entries.
            sSnapshot(path, prefix + name + "/", out);
        } else {
            (*out)[prefix + name] = ReadFile(path);
        }
    }
    closedir(d);
}
}  // namespace

std::map<std::string, std::string> SnapshotTree(const std::string& dir)
{
    std::map<std::string, std::string> out;
    sSnapshot(dir, "", &out);
    return out;
}

}  // namespace testsupport
