/*
 * The simulator's end of one simulated USB device.
 *
 * Usage (one thread, e.g. the device simulator's):
 *
 *   SimUsbEndpoint ep(dir, 0x1A2B3C4D, 17);   // dir: what TESSAL_SIM_USB_DIR names
 *   std::string error;
 *   if (!ep.attach(&error)) ...               // device appears in USB enumeration
 *   int fd = ep.acceptHost(1000);             // host opened it (aStream_CreateUSB)
 *   ... read(fd)/write(fd): the device's bulk OUT / IN bytes ...
 *   close(fd);                                // host's transfers fail (unplugged)
 *   ep.detach();                              // device leaves the enumeration
 *   ep.attach();                              // ... and comes back
 *
 * The fd from acceptHost is a connected Unix stream socket (close-on-exec,
 * blocking); the caller owns it and may poll it together with listenFd().
 * The host reads at most 64 bytes per IN transfer, so the simulator may write
 * any amount at once.  Several connections may be accepted over time (the
 * host reopens after a reset).
 *
 * The host claims the device for one handle at a time, as a host's USB stack
 * does (a second open fails BUSY until the first closes); setShared(true)
 * before attach() lets any number of handles in at once instead.
 *
 * The class is not thread-safe; the description file and socket live in
 * `dir`, which must exist and whose path must fit a Unix socket address
 * (about 90 characters).  The destructor detaches.
 */
#ifndef SIMUSB_ENDPOINT_H
#define SIMUSB_ENDPOINT_H

#include <cstdint>
#include <string>

#include "SimUsbFormat.h"

class SimUsbEndpoint {
public:
    /* serialText: the serial string the device reports; empty gives "%X" of
     * serialNumber (the form most devices use; "VAZIR%d.A" is the other). */
    SimUsbEndpoint(std::string dir, uint32_t serialNumber, uint8_t model,
                   std::string serialText = std::string(), uint16_t vendorId = 0x6A3F);
    ~SimUsbEndpoint();
    SimUsbEndpoint(const SimUsbEndpoint&) = delete;
    SimUsbEndpoint& operator=(const SimUsbEndpoint&) = delete;

    /* Several host handles may hold the device at once (a test knob; the
     * default is one at a time).  Takes effect at the next attach(). */
    void setShared(bool shared) { shared_ = shared; }

    /* Starts listening and publishes the description file.  True on success
     * (also when already attached); on failure *error says why. */
    bool attach(std::string* error = nullptr);
    /* Removes the description file and closes the listening socket.  Open
     * connections stay as they are (close them to unplug the device). */
    void detach();
    bool attached() const { return listenFd_ >= 0; }

    /* Waits up to timeoutMs for the host to open the device and returns the
     * connection's fd (caller closes it), or -1 (time-out, not attached). */
    int acceptHost(int timeoutMs);

    /* Listening socket (poll it for POLLIN to see a host opening); -1 when
     * detached. */
    int listenFd() const { return listenFd_; }

    uint32_t serialNumber() const { return serial_; }
    uint8_t model() const { return model_; }
    const std::string& filePath() const { return filePath_; }
    const std::string& socketPath() const { return socketPath_; }

private:
    std::string dir_;
    uint32_t serial_;
    uint8_t model_;
    std::string serialText_;
    uint16_t vendor_;
    std::string filePath_;
    std::string socketPath_;
    int listenFd_ = -1;
    bool shared_ = false;
};

#endif
