/*
 * Simulated hidapi calls, compiled into FlintorLib only in builds made with
 * FLINTOR_SIM_HID.  They reach the devices published in the directory named
 * by FLINTOR_SIM_HID_DIR (see SimHidFormat.h).
 */
#if !defined(FLINTOR_SIM_HID)
#error "the simulated HID backend belongs to test builds only"
#endif

#include "SdpHid.h"
#include "SimHidFormat.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <new>

/* The simulated handle; hidapi's own type stays opaque to its callers. */
struct hid_device_ {
    // The connected socket to one device; simClose closes it.
    int fd;
};

namespace {

// Nothing to set up or tear down; 0 is success.
int simInit(void)
{
    return 0;
}

int simExit(void)
{
    return 0;
}

hid_device* simOpen(unsigned short vendorId, unsigned short productId, const wchar_t* serial)
{
    (void)serial;
    // An unset or empty directory behaves like no device present.
    const char* dir = getenv(SIMHID_ENV_DIR);
    if (dir == NULL || dir[0] == '\0')
        return NULL;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // snprintf's return is the full length wanted, so n at or above the buffer size means the path
    // was cut off and is refused.
    int n = snprintf(address.sun_path, sizeof address.sun_path, "%s/%04X-%04X" SIMHID_FILE_SUFFIX,
                     dir, unsigned(vendorId), unsigned(productId));
    if (n < 0 || size_t(n) >= sizeof address.sun_path)
        return NULL;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return NULL;
    // Fails when no socket of that name exists, which is how an absent device shows up to the
    // caller.
    if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        return NULL;
    }
    // nothrow keeps allocation failure a NULL return, as the C-style table expects, instead of an
    // exception.
    hid_device* device = new (std::nothrow) hid_device_;
    if (device == NULL) {
        close(fd);
        return NULL;
    }
    device->fd = fd;
    return device;
}

int simWrite(hid_device* device, const unsigned char* data, size_t length)
{
    // Reports larger than SIMHID_MAX_REPORT are refused because SimHidDevice::receive reads into a
    // buffer of that size; the return is the full length or -1.
    if (device == NULL || data == NULL || length == 0 || length > SIMHID_MAX_REPORT)
        return -1;
    ssize_t n;
    do {
        n = send(device->fd, data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == (ssize_t)length ? (int)n : -1;
}

int simReadTimeout(hid_device* device, unsigned char* data, size_t length, int milliseconds)
{
    if (device == NULL || data == NULL)
        return -1;
    struct pollfd p = {device->fd, POLLIN, 0};
    int rc;
    do {
        // A negative milliseconds value makes poll wait with no limit.
        rc = poll(&p, 1, milliseconds);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return -1;
    if (rc == 0)
        return 0;
    ssize_t n;
    do {
        n = recv(device->fd, data, length, 0);
    } while (n < 0 && errno == EINTR);
    // Returns the message's byte count, at most length; 0 is kept for the time-out above.
    if (n <= 0)
        return -1; /* the device closed the connection: unplugged */
    return (int)n;
}

void simClose(hid_device* device)
{
    if (device == NULL)
        return;
    close(device->fd);
    delete device;
}

// Positional initialisation, so the functions must stand in the order of SdpHidApi's fields.
const SdpHidApi kSimApi = {simInit, simOpen, simWrite, simReadTimeout, simClose, simExit};

}  // namespace

const SdpHidApi& SdpHid_SimApi()
{
    return kSimApi;
}
