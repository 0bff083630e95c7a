/*
 * The device's end of one simulated HID device (see SimHidFormat.h).
 *
 *   SimHidDevice dev(dir, 0x1FC9, 0x0130);  // dir: what FLINTOR_SIM_HID_DIR names
 *   dev.attach(&error);                     // the device is present
 *   int fd = dev.acceptHost(1000);          // the host opened it
 *   SimHidDevice::receive(fd, &report, ms); // one report the host wrote
 *   SimHidDevice::send(fd, report);         // one input report to the host
 *   close(fd); dev.detach();                // unplugged
 *
 * Not thread-safe; the destructor detaches.  `dir` must exist and its path
 * fit a Unix socket address (about 90 characters).
 */
#ifndef SIMHID_DEVICE_H
#define SIMHID_DEVICE_H

#include <cstdint>
#include <string>
#include <vector>

#include "SimHidFormat.h"

class SimHidDevice {
public:
    SimHidDevice(std::string dir, uint16_t vendorId, uint16_t productId);
    ~SimHidDevice();
    SimHidDevice(const SimHidDevice&) = delete;
    SimHidDevice& operator=(const SimHidDevice&) = delete;

    bool attach(std::string* error = nullptr);
    void detach();
    bool attached() const { return listenFd_ >= 0; }
    /* Waits up to timeoutMs for the host to open the device: the
     * connection's fd (caller closes it) or -1. */
    int acceptHost(int timeoutMs);
    int listenFd() const { return listenFd_; }
    const std::string& socketPath() const { return path_; }

    /* One report to the host; false when the host is gone. */
    static bool send(int fd, const std::vector<uint8_t>& report);
    /* 1: a report arrived; 0: none within timeoutMs; -1: the host closed. */
    static int receive(int fd, std::vector<uint8_t>* report, int timeoutMs);

private:
    std::string path_;
    int listenFd_ = -1;
};

#endif
