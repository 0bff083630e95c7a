/*
 * Checks the two text lookups for error codes against a table holding each code's name and
 * description. The table must have exactly aErrCount rows, and each row's code must equal its
 * index. A code added or moved in the enumeration without a matching row therefore fails the first
 * test. Codes outside the table, negative ones included, must give the aErrUnknown texts, and the
 * returned pointers must not change between calls.
 */
#include "aError.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// One expected entry: the code, its identifier text and its description.
struct ErrorRow {
    int32_t code;
    const char* name;
    const char* description;
};

const ErrorRow kRows[] = {
    {aErrNone, "aErrNone", "Success, no error"},
    {aErrMemory, "aErrMemory", "Memory allocation"},
    {aErrParam, "aErrParam", "Invalid parameter"},
    {aErrNotFound, "aErrNotFound", "Not found"},
    {aErrFileNameLength, "aErrFileNameLength", "File name too long"},
    {aErrBusy, "aErrBusy", "Resource busy"},
    {aErrIO, "aErrIO", "Input/Output error"},
    {aErrMode, "aErrMode", "Invalid Mode"},
    {aErrWrite, "aErrWrite", "Write error"},
    {aErrRead, "aErrRead", "Read error"},
    {aErrEOF, "aErrEOF", "End of file"},
    {aErrNotReady, "aErrNotReady", "Not ready, no bytes available"},
    {aErrPermission, "aErrPermission", "Insufficient permissions"},
    {aErrRange, "aErrRange", "Value out of range"},
    {aErrSize, "aErrSize", "Invalid Size"},
    {aErrOverrun, "aErrOverrun", "Buffer/queue overrun"},
    {aErrParse, "aErrParse", "Parse error"},
    {aErrConfiguration, "aErrConfiguration", "Configuration error"},
    {aErrTimeout, "aErrTimeout", "Timeout occurred"},
    {aErrInitialization, "aErrInitialization", "Initialization error"},
    {aErrVersion, "aErrVersion", "Invalid version"},
    {aErrUnimplemented, "aErrUnimplemented", "Functionality unimplemented"},
    {aErrDuplicate, "aErrDuplicate", "Duplicate request"},
    {aErrCancel, "aErrCancel", "Cancellation occurred, or did not complete"},
    {aErrPacket, "aErrPacket", "Packet byte invalid"},
    {aErrConnection, "aErrConnection", "Connection error"},
    {aErrIndexRange, "aErrIndexRange", "Index out of range"},
    {aErrShortCommand, "aErrShortCommand", "Tessal command to short"},
    {aErrInvalidEntity, "aErrInvalidEntity", "Invalid entity error"},
    {aErrInvalidOption, "aErrInvalidOption", "Invalid option code"},
    {aErrResource, "aErrResource", "Resource unavailable"},
    {aErrMedia, "aErrMedia", "Media error"},
    {aErrAsyncReturn, "aErrAsyncReturn", "Asynchronous return error"},
    {aErrStreamStale, "aErrStreamStale", "Stream value is stale"},
    {aErrUnknown, "aErrUnknown", "Unknown error"},
};

TEST(ErrorTexts, EveryCodeHasItsNameAndDescription)
{
    // The row count is checked before the loop, so a missing row fails here with a clear count
    // rather than as a mismatch in later rows.
    ASSERT_EQ(sizeof(kRows) / sizeof(kRows[0]), (size_t)aErrCount);
    for (size_t i = 0; i < sizeof(kRows) / sizeof(kRows[0]); i++) {
        const ErrorRow& row = kRows[i];
        SCOPED_TRACE(row.name);
        // Row i must hold code i; for example, aErrWrite stands ninth and must equal 8.
        EXPECT_EQ(row.code, (int32_t)i); // codes run 0..34 in table order
        ASSERT_NE(aError_GetErrorText(row.code), nullptr);
        ASSERT_NE(aError_GetErrorDescription(row.code), nullptr);
        EXPECT_STREQ(aError_GetErrorText(row.code), row.name);
        EXPECT_STREQ(aError_GetErrorDescription(row.code), row.description);
    }
}

TEST(ErrorTexts, CodesOutsideTheTableReadAsUnknown)
{
    // 35 is the first value past the table, and the int32_t extremes check both ends of the range
    // test.
    const int32_t outside[] = {35, 36, 1000, INT32_MAX, -1, -35, INT32_MIN};
    for (int32_t code : outside) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(aError_GetErrorText(code), "aErrUnknown");
        EXPECT_STREQ(aError_GetErrorDescription(code), "Unknown error");
    }
    // Code 34 and code 35 give the very same texts.
    EXPECT_EQ(aError_GetErrorText(34), aError_GetErrorText(35));
    EXPECT_EQ(aError_GetErrorDescription(34), aError_GetErrorDescription(35));
}

TEST(ErrorTexts, TextsAreStableConstants)
{
    // The same code always returns the same static text, usable after later calls.
    const char* first = aError_GetErrorText(aErrNotReady);
    const char* description = aError_GetErrorDescription(aErrNotReady);
    // Lookups of codes from -2 to 39, inside and outside the table, must not disturb the pointer
    // returned earlier.
    for (int32_t code = -2; code < 40; code++) {
        aError_GetErrorText(code);
        aError_GetErrorDescription(code);
    }
    EXPECT_EQ(aError_GetErrorText(aErrNotReady), first);
    EXPECT_STREQ(first, "aErrNotReady");
    EXPECT_STREQ(description, "Not ready, no bytes available");
}

} // namespace
