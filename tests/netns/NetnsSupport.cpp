/*
 * Helpers for tests inside a harness of two network namespaces: they read the names, paths and
 * addresses the harness exports in environment variables (empty when unset), check that the
 * calling thread is in the host namespace, convert IPv4 addresses, run the ip tool, and move a
 * thread into another namespace for a scope. Enter works through /proc/thread-self and setns, so
 * only the constructing thread switches, and its destructor restores whichever thread runs it.
 */
#include "NetnsTest.h"

#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace netns {

namespace {

std::string sEnv(const char* name)
{
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

}  // namespace

std::string IpTool()
{
    // Fixed locations are tried first; the bare name is the last resort.
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return "ip";
}

bool InHarness()
{
    const std::string hostPath = sEnv("FLINTOR_NETNS_HOST_PATH");
    if (DeviceNsPath().empty() || hostPath.empty())
        return false;
    /* The harness's namespace files are bind mounts of the namespaces: the
     * same inode as the thread's own when it is inside. */
    struct stat self, host;
    if (stat("/proc/thread-self/ns/net", &self) != 0 || stat(hostPath.c_str(), &host) != 0)
        return false;
    return self.st_ino == host.st_ino && self.st_dev == host.st_dev;
}

std::string HostNs() { return sEnv("FLINTOR_NETNS_HOST"); }
std::string DeviceNs() { return sEnv("FLINTOR_NETNS_DEVICE"); }
std::string DeviceNsPath() { return sEnv("FLINTOR_NETNS_DEVICE_PATH"); }
std::string HostAddr() { return sEnv("FLINTOR_NETNS_HOST_ADDR"); }
std::string DeviceAddr() { return sEnv("FLINTOR_NETNS_DEVICE_ADDR"); }

uint32_t Addr(const std::string& dotted)
{
    struct in_addr a;
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1)
        return 0;
    return a.s_addr;
}

std::string Dotted(uint32_t networkOrder)
{
    struct in_addr a;
    a.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

bool Ip(const std::vector<std::string>& args, std::string* error)
{
    // Each call is bounded to ten seconds; on failure the tool's stdout followed by its stderr
    // becomes the error text.
    testsupport::ProcessResult r = testsupport::RunProcess(IpTool(), args, {}, 10000);
    if (r.exitCode == 0)
        return true;
    if (error != nullptr)
        *error = r.out + r.err;
    return false;
}

Enter::Enter(const std::string& path)
{
    // The current namespace is opened before switching so the destructor can return to it; if
    // either open fails, no switch is attempted.
    m_old = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_old >= 0 && target >= 0)
        m_ok = setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        close(target);
}

Enter::~Enter()
{
    // Restores only after a successful switch; the saved descriptor is closed either way.
    if (m_ok && setns(m_old, CLONE_NEWNET) != 0) {
        /* A thread left in the device namespace would send from there:
         * better to stop the whole test program. */
        perror("netns::Enter: cannot return to the host namespace");
        abort();
    }
    if (m_old >= 0)
        close(m_old);
}

}  // namespace netns
