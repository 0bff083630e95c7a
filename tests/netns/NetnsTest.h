/*
 * Helpers for test programs that run inside the network namespaces made by
 * run-in-netns.sh (host side 10.9.0.1 on "h0", device side 10.9.0.2 on "d0",
 * joined by a veth pair).
 *
 * Such a program links netns_support, whose main() re-executes the program
 * through run-in-netns.sh when it is started outside the harness, so that
 * every test runs in fresh namespaces of its own and nothing it sends
 * reaches the machine's real interfaces.  Listing the tests
 * (--gtest_list_tests) runs in place.
 */
#ifndef FLINTOR_NETNS_TEST_H
#define FLINTOR_NETNS_TEST_H

#include <cstdint>
#include <string>
#include <vector>

namespace netns {

/* True when the harness variables are set and this thread is in the
 * harness's host namespace. */
bool InHarness();

/* Values the harness exports ("" when unset). */
std::string HostNs();
std::string DeviceNs();
std::string DeviceNsPath();
std::string HostAddr();    /* 10.9.0.1 */
std::string DeviceAddr();  /* 10.9.0.2 */

/* IPv4 address in network order (0 for a malformed text). */
uint32_t Addr(const std::string& dotted);
std::string Dotted(uint32_t networkOrder);

/* Full path of the "ip" tool. */
std::string IpTool();

/* Runs the "ip" tool with `args`; true on exit code 0 (else *error gets its
 * output). */
bool Ip(const std::vector<std::string>& args, std::string* error = nullptr);

/* Moves the calling thread into the network namespace at `path` until the
 * object goes away.  Sockets made meanwhile stay in that namespace, and so do
 * threads started meanwhile. */
class Enter {
public:
    explicit Enter(const std::string& path);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;
    bool ok() const { return m_ok; }

private:
    int m_old = -1;
    bool m_ok = false;
};

}  // namespace netns

#endif
