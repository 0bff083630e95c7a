/*
 * Builds the device path for a serial port name, and the user-facing line for a port that failed
 * to open.
 */
#include "PortFailure.h"

#include <cstring>

#include "Log.h"

std::string Recovery_PortPath(const std::string& name)
{
    // For example, "ttyUSB0" becomes "/dev/ttyUSB0", and an empty name becomes "/dev/".
    return !name.empty() && name[0] == '/' ? name : "/dev/" + name;
}

std::string Recovery_PortOpenFailure(const std::string& name, aErr err, int reason)
{
    // The system's errno text is used only for aErrIO with a nonzero reason; otherwise the
    // library's error description is used.
    return Log_Format("Could not open serial port %s: %s",
                      Recovery_PortPath(name).c_str(),
                      err == aErrIO && reason != 0 ? strerror(reason)
                                                   : aError_GetErrorDescription(err));
}
