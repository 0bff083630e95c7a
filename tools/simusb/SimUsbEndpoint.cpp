/*
 * Publishes one simulated USB device for a host process in a shared directory: a listening Unix
 * stream socket plus a small description file with vendor, product, serial text, socket path and
 * an optional claim line. Both names derive from the serial number in eight hex digits. attach
 * binds and listens before it writes the file, so any host that finds the file can connect. detach
 * undoes both, file first. acceptHost hands each host connection to the caller, who owns it.
 */
#include "SimUsbEndpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

namespace {

// Always zero-padded to eight digits, e.g. 0xDEAD gives "0000DEAD".
std::string sHex8(uint32_t v)
{
    char text[16];
    snprintf(text, sizeof(text), "%08X", v);
    return text;
}

// width is a minimum: serial 0xDEAD at width 1 gives "DEAD", model 17 at width 4 gives "0011".
std::string sHex(uint32_t v, int width)
{
    char text[16];
    snprintf(text, sizeof(text), "%0*X", width, v);
    return text;
}

// Reads errno when called, so callers invoke it before close or unlink can change errno; always
// returns false for use in a return.
bool sFail(std::string* error, const std::string& what)
{
    if (error != nullptr)
        *error = what + ": " + strerror(errno);
    return false;
}

} // namespace

SimUsbEndpoint::SimUsbEndpoint(std::string dir, uint32_t serialNumber, uint8_t model,
                               std::string serialText, uint16_t vendorId)
    : dir_(std::move(dir)), serial_(serialNumber), model_(model),
      serialText_(std::move(serialText)), vendor_(vendorId)
{
    if (serialText_.empty())
        serialText_ = sHex(serialNumber, 1);
    filePath_ = dir_ + "/" + sHex8(serialNumber) + SIMUSB_FILE_SUFFIX;
    socketPath_ = dir_ + "/" + sHex8(serialNumber) + ".sock";
}

SimUsbEndpoint::~SimUsbEndpoint()
{
    detach();
}

bool SimUsbEndpoint::attach(std::string* error)
{
    if (listenFd_ >= 0)
        return true;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof(addr.sun_path)) {
        // Sets errno so the message from sFail has a reason.
        errno = ENAMETOOLONG;
        return sFail(error, "socket path " + socketPath_);
    }
    strcpy(addr.sun_path, socketPath_.c_str());
    unlink(socketPath_.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return sFail(error, "socket");
    // Bind fails with EADDRINUSE if the socket name is still there, hence the unlink above.
    if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0 || listen(fd, 8) != 0) {
        bool r = sFail(error, "bind/listen " + socketPath_);
        close(fd);
        return r;
    }
    std::string text = "vendor=" + sHex(vendor_, 4) + "\nproduct=" + sHex(model_, 4) +
                       "\nserial=" + serialText_ + "\nsocket=" + socketPath_ + "\n";
    if (shared_)
        text += std::string(SIMUSB_KEY_CLAIM "=" SIMUSB_CLAIM_SHARED "\n");
    std::string tmp = filePath_ + ".tmp";
    // "e" opens the file close-on-exec, as the socket does.
    FILE* f = fopen(tmp.c_str(), "we");
    bool ok = f != nullptr && fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose may flush buffered data, so its failure also counts as a failed write.
    if (f != nullptr && fclose(f) != 0)
        ok = false;
    // Renaming a finished temporary file means a host never reads a half-written description; on
    // failure the temp file, socket and socket name are removed again.
    if (!ok || rename(tmp.c_str(), filePath_.c_str()) != 0) {
        bool r = sFail(error, "write " + filePath_);
        unlink(tmp.c_str());
        close(fd);
        unlink(socketPath_.c_str());
        return r;
    }
    // Set only once all steps succeeded, so attached() stays false after any failure.
    listenFd_ = fd;
    return true;
}

void SimUsbEndpoint::detach()
{
    if (listenFd_ < 0)
        return;
    unlink(filePath_.c_str());
    close(listenFd_);
    listenFd_ = -1;
    unlink(socketPath_.c_str());
}

int SimUsbEndpoint::acceptHost(int timeoutMs)
{
    if (listenFd_ < 0)
        return -1;
    struct pollfd p = {listenFd_, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return -1;
    // -1 also when accept itself fails.
    return accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
}
