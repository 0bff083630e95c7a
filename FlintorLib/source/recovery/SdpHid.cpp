/*
 * The hidapi table of the HID serial-download transport.
 */
#include "SdpHid.h"

#include <cstdlib>

namespace {

const SdpHidApi kHidapi = {hid_init, hid_open, hid_write, hid_read_timeout, hid_close, hid_exit};

}  // namespace

const SdpHidApi& SdpHid_Api()
{
#if defined(FLINTOR_SIM_HID)
    const char* dir = getenv("FLINTOR_SIM_HID_DIR");
    if (dir != nullptr && dir[0] != '\0')
        return SdpHid_SimApi();
#endif
    return kHidapi;
}
