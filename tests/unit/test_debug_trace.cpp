// The library's trace facility is internal (hidden in the shared library), so
// this test compiles its own copy of it.
#include "aDebug.h"

#include "../../common/aDebug.cpp"

#include <gtest/gtest.h>

#include <string>

namespace {

class DebugTrace : public testing::Test {
protected:
    // Restores the off state and the full mask after every test, so each one starts as
    // OffUntilEnabled expects whatever the run order.
    void TearDown() override
    {
        aDebug_SetEnabled(false);
        aDebug_SetMask(0xFFFFFFFFu);
    }
    static std::string capture(uint32_t category, int value)
    {
        // aDebug_Printf writes to standard output, which is captured around this one call.
        testing::internal::CaptureStdout();
        aDebug_Printf(category, "trace %d\n", value);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(DebugTrace, OffUntilEnabled)
{
    EXPECT_FALSE(aDebug_IsEnabled());
    EXPECT_FALSE(aDebug_On(aDEBUG_MUTEX));
    EXPECT_EQ(capture(aDEBUG_MUTEX, 1), "");
}

TEST_F(DebugTrace, WritesCategoriesInTheMask)
{
    aDebug_SetEnabled(true);
    aDebug_SetMask(aDEBUG_MUTEX | aDEBUG_LINK);
    EXPECT_EQ(aDebug_GetMask(), aDEBUG_MUTEX | aDEBUG_LINK);
    EXPECT_EQ(capture(aDEBUG_MUTEX, 7), "trace 7\n");
    EXPECT_EQ(capture(aDEBUG_LINK, 8), "trace 8\n");
    EXPECT_EQ(capture(aDEBUG_PACKET, 9), "");
    EXPECT_EQ(capture(aDEBUG_BEACON_LOCK, 10), "");

    // Output needs both the enable flag and the category's mask bit. Mask 0 silences an enabled
    // trace, and disabling silences it even with every bit set.
    aDebug_SetMask(0);
    EXPECT_EQ(capture(aDEBUG_MUTEX, 11), "");
    aDebug_SetEnabled(false);
    aDebug_SetMask(0xFFFFFFFFu);
    EXPECT_EQ(capture(aDEBUG_MUTEX, 12), "");
}

} // namespace
