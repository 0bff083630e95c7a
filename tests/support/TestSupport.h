/*
 * Helpers shared by the tests: temporary directories and running the real
 * flintor binary with captured output.
 */
#ifndef FLINTOR_TEST_SUPPORT_H
#define FLINTOR_TEST_SUPPORT_H

#include <map>
#include <string>
#include <vector>

namespace testsupport {

/* A fresh directory under /tmp, removed with everything in it on
 * destruction. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string join(const std::string& name) const { return m_path + "/" + name; }
    std::string operator/(const std::string& name) const { return join(name); }

private:
    std::string m_path;
};

struct ProcessResult {
    int exitCode = -1;       /* -1 when killed or not run */
    bool timedOut = false;
    std::string out;
    std::string err;
};

/* Runs `program` with `args` (argv[0] is added), a clean environment made of
 * PATH plus `env`, standard input from /dev/null, and a time limit after
 * which the process is killed. */
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         int timeoutMs = 60000);

/* The flintor binary of this build, run with HOME set to `home`. */
ProcessResult RunFlintor(const std::vector<std::string>& args, const std::string& home,
                         const std::map<std::string, std::string>& extraEnv = {},
                         int timeoutMs = 60000);

bool FileExists(const std::string& path);
bool DirExists(const std::string& path);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
/* The lines of a text, without their "\n" (a last line without one counts). */
std::vector<std::string> SplitLines(const std::string& text);
/* The seconds of the program's "Update time: S sec" line; -1 when it printed
 * none, or one of another form. */
double UpdateTimeOf(const std::string& out);
/* Names in a directory, sorted, without "." and "..". */
std::vector<std::string> ListDir(const std::string& path);
/* Every file and directory below `dir` (relative path -> content, "<dir>"
 * for directories), for before/after comparisons. */
std::map<std::string, std::string> SnapshotTree(const std::string& dir);

}  // namespace testsupport

#endif
