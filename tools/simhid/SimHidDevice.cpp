/*
 * The device's end of one simulated HID device.
 */
#include "SimHidDevice.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Returns poll's own result (above 0: readable, 0: timed out, below 0: error); after a signal it
// retries with the full timeout again.
int pollOne(int fd, int timeoutMs)
{
    struct pollfd p = {fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

}  // namespace

SimHidDevice::SimHidDevice(std::string dir, uint16_t vendorId, uint16_t productId)
{
    // Holds "/VVVV-PPPP" plus the suffix, e.g. 0x1FC9 and 0x0130 give "/1FC9-0130.simhid", the
    // name simOpen builds on the host side.
    char name[32];
    snprintf(name, sizeof name, "/%04X-%04X" SIMHID_FILE_SUFFIX, unsigned(vendorId),
             unsigned(productId));
    path_ = dir + name;
}

SimHidDevice::~SimHidDevice()
{
    detach();
}

bool SimHidDevice::attach(std::string* error)
{
    if (listenFd_ >= 0)
        return true;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The address was zeroed and memcpy copies no terminator, so the path must leave at least one
    // byte for the NUL.
    if (path_.size() >= sizeof address.sun_path) {
        if (error != nullptr)
            *error = "socket path too long: " + path_;
        return false;
    }
    memcpy(address.sun_path, path_.c_str(), path_.size());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error != nullptr)
            *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    // Removes a socket file left by an earlier run; bind would fail with the name still there.
    unlink(path_.c_str());
    if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 4) != 0) {
        if (error != nullptr)
            *error = std::string("bind/listen: ") + strerror(errno);
        close(fd);
        return false;
    }
    listenFd_ = fd;
    return true;
}

void SimHidDevice::detach()
{
    if (listenFd_ < 0)
        return;
    // Unlinking first means no new host can connect; connections already accepted stay open until
    // their fds are closed.
    unlink(path_.c_str());
    close(listenFd_);
    listenFd_ = -1;
}

int SimHidDevice::acceptHost(int timeoutMs)
{
    // -1 covers not attached, timed out and poll errors alike.
    if (listenFd_ < 0 || pollOne(listenFd_, timeoutMs) <= 0)
        return -1;
    int fd;
    do {
        fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool SimHidDevice::send(int fd, const std::vector<uint8_t>& report)
{
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a send to a closed host into an error instead of SIGPIPE; a short
        // send also counts as failure.
        n = ::send(fd, report.data(), report.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(report.size());
}

int SimHidDevice::receive(int fd, std::vector<uint8_t>* report, int timeoutMs)
{
    int rc = pollOne(fd, timeoutMs);
    if (rc < 0)
        return -1;
    if (rc == 0)
        return 0;
    uint8_t buffer[SIMHID_MAX_REPORT];
    ssize_t n;
    do {
        n = recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    // recv returns 0 when the host closed the sequenced-packet connection, reported as -1 like an
    // error.
    if (n <= 0)
        return -1;
    report->assign(buffer, buffer + n);
    return 1;
}
