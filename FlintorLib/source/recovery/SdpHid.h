/*
 * The hidapi calls the HID serial-download transport makes, gathered in one
 * table so that test builds can put simulated HID devices behind them.
 *
 * Normally the table holds hidapi's own functions (hidraw backend).  Builds
 * made with the simulated backends (FLINTOR_SIM_HID, set with
 * FLINTOR_SIM_USB) also carry tools/simhid/SimHid_backend.cpp: when the
 * environment variable FLINTOR_SIM_HID_DIR names a directory, the table is
 * the simulated one, which reaches the devices published there (see
 * tools/simhid/SimHidFormat.h).  Release builds contain no simulated code,
 * so nothing at run time can switch them away from hidapi.
 */
#ifndef FLINTOR_RECOVERY_SDPHID_H
#define FLINTOR_RECOVERY_SDPHID_H

#include <cstddef>
#include <cwchar>

#include <hidapi.h>

struct SdpHidApi {
    int (*init)(void);
    hid_device* (*open)(unsigned short vendorId, unsigned short productId, const wchar_t* serial);
    int (*write)(hid_device* device, const unsigned char* data, size_t length);
    int (*readTimeout)(hid_device* device, unsigned char* data, size_t length, int milliseconds);
    void (*close)(hid_device* device);
    int (*exit)(void);
};

/* The table in force for this process (chosen at each call). */
const SdpHidApi& SdpHid_Api();

#if defined(FLINTOR_SIM_HID)
/* The simulated table (tools/simhid/SimHid_backend.cpp). */
const SdpHidApi& SdpHid_SimApi();
#endif

#endif
