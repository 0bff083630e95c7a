/*
 * Texts of the device library's result codes.
 */
#include "aError.h"

namespace {

// Each text is found only by its position, so the rows must follow the aErr values from aErrNone
// upward, and kErrorDescriptions must keep the same order.
const char* const kErrorNames[aErrCount] = {
    "aErrNone",
    "aErrMemory",
    "aErrParam",
    "aErrNotFound",
    "aErrFileNameLength",
    "aErrBusy",
    "aErrIO",
    "aErrMode",
    "aErrWrite",
    "aErrRead",
    "aErrEOF",
    "aErrNotReady",
    "aErrPermission",
    "aErrRange",
    "aErrSize",
    "aErrOverrun",
    "aErrParse",
    "aErrConfiguration",
    "aErrTimeout",
    "aErrInitialization",
    "aErrVersion",
    "aErrUnimplemented",
    "aErrDuplicate",
    "aErrCancel",
    "aErrPacket",
    "aErrConnection",
    "aErrIndexRange",
    "aErrShortCommand",
    "aErrInvalidEntity",
    "aErrInvalidOption",
    "aErrResource",
    "aErrMedia",
    "aErrAsyncReturn",
    "aErrStreamStale",
    "aErrUnknown",
};

// Row for row beside kErrorNames: a new code needs a line at the same place in both tables, or
// names and descriptions drift apart.
const char* const kErrorDescriptions[aErrCount] = {
    "Success, no error",
    "Memory allocation",
    "Invalid parameter",
    "Not found",
    "File name too long",
    "Resource busy",
    "Input/Output error",
    "Invalid Mode",
    "Write error",
    "Read error",
    "End of file",
    "Not ready, no bytes available",
    "Insufficient permissions",
    "Value out of range",
    "Invalid Size",
    "Buffer/queue overrun",
    "Parse error",
    "Configuration error",
    "Timeout occurred",
    "Initialization error",
    "Invalid version",
    "Functionality unimplemented",
    "Duplicate request",
    "Cancellation occurred, or did not complete",
    "Packet byte invalid",
    "Connection error",
    "Index out of range",
    "Tessal command to short",
    "Invalid entity error",
    "Invalid option code",
    "Resource unavailable",
    "Media error",
    "Asynchronous return error",
    "Stream value is stale",
    "Unknown error",
};

/* Any value outside the table reads as aErrUnknown. */
int32_t sRow(int32_t code)
{
    // Negative codes and codes at or past aErrCount both land on the aErrUnknown row, so every
    // lookup stays inside the tables.
    return (code >= 0 && code < aErrCount) ? code : (int32_t)aErrUnknown;
}

} // namespace

// Returns static text that is never freed; any code outside the table yields the name of
// aErrUnknown.
const char* aError_GetErrorText(int32_t code)
{
    return kErrorNames[sRow(code)];
}

const char* aError_GetErrorDescription(int32_t code)
{
    return kErrorDescriptions[sRow(code)];
}
