/*
 * Unit tests for version packing and parsing, the library's own version and feature queries, and
 * lookup of model names by number. A packed version has two layouts: legacy, with major and minor
 * in the two nibbles of the top byte and the patch in the low 24 bits, and current, with a top
 * byte of 0x2F followed by one byte each for major, minor and patch. Pack uses the current layout
 * from 2.15 upward, and IsLegacyFormat picks the layout from the top byte alone: below 0x2F means
 * legacy. The parse and string functions read either layout, so Pack followed by the Parse
 * functions returns the version, less any minor bits the legacy layout cannot hold.
 */
#include "aDefs.h"
#include "aVersion.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>

namespace {

// ---------------------------------------------------------------- packing

TEST(Version, PackChoosesTheLayoutByVersion)
{
    struct Case {
        uint8_t major, minor, patch;
        uint32_t packed;
    };
    // 2.11.5 packs as 0x2B000005: top nibble 2, next nibble 0xB for 11, and patch 5 in the low
    // bits; 2.15.0 packs as 0x2F, 0x02, 0x0F, 0x00.
    const Case cases[] = {
        {2, 11, 5, 0x2B000005u},   // legacy
        {2, 15, 0, 0x2F020F00u},   // first current version
        {3, 0, 1, 0x2F030001u},
        {2, 14, 255, 0x2E0000FFu}, // last legacy minor of major 2
        {0, 0, 0, 0x00000000u},
        {1, 2, 3, 0x12000003u},
        {1, 15, 0, 0x1F000000u},
        {1, 16, 0, 0x10000000u},   // legacy keeps only the minor's low 4 bits
        {2, 255, 255, 0x2F02FFFFu},
        {255, 255, 255, 0x2FFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (int)c.major << "." << (int)c.minor << "." << (int)c.patch);
        EXPECT_EQ(aVersion_Pack(c.major, c.minor, c.patch), c.packed);
    }
}

TEST(Version, LayoutIsToldFromTheTopByte)
{
    struct Case {
        uint32_t packed;
        bool legacy;
    };
    const Case cases[] = {
        {0x00000000u, true},  {0x1FFFFFFFu, true},  {0x2B000005u, true},
        {0x2EFFFFFFu, true},  {0x2F000000u, false}, {0x2F020F00u, false},
        {0x30000000u, false}, {0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.packed);
        EXPECT_EQ(aVersion_IsLegacyFormat(c.packed), c.legacy);
    }
}

TEST(Version, ParsesBothLayouts)
{
    struct Case {
        uint32_t packed;
        uint8_t major, minor;
        uint32_t patch;
        const char* text;
    };
    // The legacy patch field is 24 bits wide, so 0x00FFFFFF parses to patch 16777215 and 0x123 to
    // 291; in the current layout the top byte is not read.
    const Case cases[] = {
        {0x2F030001u, 3, 0, 1, "3.0.1"},
        {0x12000123u, 1, 2, 291, "1.2.291"},
        {0x2B000005u, 2, 11, 5, "2.11.5"},
        {0x2F020F00u, 2, 15, 0, "2.15.0"},
        {0x00FFFFFFu, 0, 0, 16777215, "0.0.16777215"},
        {0x2FFFFFFFu, 255, 255, 255, "255.255.255"},
        {0xFF010203u, 1, 2, 3, "1.2.3"}, // current: the mark byte is ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(aVersion_ParseMajor(c.packed), c.major);
        EXPECT_EQ(aVersion_ParseMinor(c.packed), c.minor);
        EXPECT_EQ(aVersion_ParsePatch(c.packed), c.patch);
        char buffer[32];
        // Filling the buffer with 'x' makes the string check fail if the terminator is missing.
        memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(aVersion_ParseString(c.packed, buffer, sizeof(buffer)), (int)strlen(c.text));
        EXPECT_STREQ(buffer, c.text);
    }
}

TEST(Version, PackThenParseGivesTheVersionBack)
{
    const uint8_t patches[] = {0, 1, 127, 255};
    // Every major and minor value is tried with four patches, 262144 packings in all.
    for (int major = 0; major <= 255; major++)
        for (int minor = 0; minor <= 255; minor++)
            for (uint8_t patch : patches) {
                uint32_t packed = aVersion_Pack((uint8_t)major, (uint8_t)minor, patch);
                // The current layout applies from 2.15 upward, matching the cases in the first
                // test.
                bool current = major > 2 || (major == 2 && minor >= 15);
                ASSERT_EQ(aVersion_IsLegacyFormat(packed), !current) << major << "." << minor;
                ASSERT_EQ(aVersion_ParseMajor(packed), major);
                // The legacy layout holds 4 bits of minor.
                ASSERT_EQ(aVersion_ParseMinor(packed), current ? minor : (minor & 0x0F));
                ASSERT_EQ(aVersion_ParsePatch(packed), patch);
            }
}

TEST(Version, ParseStringIsBoundedByTheBufferSize)
{
    char small[4];
    memset(small, 'x', sizeof(small));
    // The count is that of the whole text; the buffer gets what fits, terminated.
    EXPECT_EQ(aVersion_ParseString(0x2F030001u, small, sizeof(small)), 5);
    EXPECT_STREQ(small, "3.0");

    char untouched = 'x';
    // A size of 0 writes nothing, and a null buffer still returns the length, 7 for "1.2.291".
    EXPECT_EQ(aVersion_ParseString(0x2F030001u, &untouched, 0), 5);
    EXPECT_EQ(untouched, 'x');
    EXPECT_EQ(aVersion_ParseString(0x12000123u, nullptr, 16), 7);
}

// ---------------------------------------------------------------- library version

TEST(Version, LibraryVersionIs2_11_5)
{
    EXPECT_EQ(aVersion_GetMajor(), 2);
    EXPECT_EQ(aVersion_GetMinor(), 11);
    EXPECT_EQ(aVersion_GetPatch(), 5);
    const char* text = aVersion_GetString();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "2.11.5");
    // Each call returns the same pointer, so the text lives in storage the caller must not free.
    EXPECT_EQ(aVersion_GetString(), text); // the same buffer on every call
}

TEST(Version, IsAtLeastComparesWithTheLibraryVersion)
{
    struct Case {
        uint8_t major, minor, patch;
        bool atLeast;
    };
    // IsAtLeast is true when the library's 2.11.5 is equal to or later than the given version.
    const Case cases[] = {
        {2, 11, 5, true},  {2, 11, 6, false}, {1, 99, 99, true}, {0, 0, 0, true},
        {2, 10, 255, true}, {2, 12, 0, false}, {3, 0, 0, false}, {2, 11, 0, true},
        {255, 255, 255, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (int)c.major << "." << (int)c.minor << "." << (int)c.patch);
        EXPECT_EQ(aVersion_IsAtLeast(c.major, c.minor, c.patch), c.atLeast);
    }
}

TEST(Version, IsAtLeastCompareOrdersMajorMinorPatch)
{
    struct Case {
        uint8_t a[3];
        uint8_t b[3];
        bool atLeast;
    };
    // Fields are compared in order major, minor, then patch, so 2.9.200 comes before 2.10.0.
    const Case cases[] = {
        {{2, 10, 4}, {2, 10, 4}, true},
        {{2, 9, 200}, {2, 10, 0}, false},
        {{2, 10, 0}, {2, 9, 200}, true},
        {{3, 0, 0}, {2, 255, 255}, true},
        {{2, 255, 255}, {3, 0, 0}, false},
        {{2, 10, 5}, {2, 10, 4}, true},
        {{2, 10, 4}, {2, 10, 5}, false},
        {{255, 0, 0}, {128, 0, 0}, true}, // compared as unsigned bytes
        {{0, 0, 0}, {0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (int)c.a[0] << "." << (int)c.a[1] << "." << (int)c.a[2]
                                        << " vs " << (int)c.b[0] << "." << (int)c.b[1] << "."
                                        << (int)c.b[2]);
        EXPECT_EQ(aVersion_IsAtLeastCompare(c.a[0], c.a[1], c.a[2], c.b[0], c.b[1], c.b[2]),
                  c.atLeast);
    }
}

TEST(Version, FeatureQueries)
{
    // Only the exact name matches: case, trailing spaces, prefixes and the description text all
    // fail, and null gives false.
    EXPECT_TRUE(aVersion_HasFeature("VERSION"));
    const char* others[] = {"version", "VERSION ", "VERSIO", "", "Version Query API"};
    for (const char* name : others) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(aVersion_HasFeature(name));
    }
    EXPECT_FALSE(aVersion_HasFeature(nullptr));

    // The list is allocated per call and freed by DestroyFeatureList, which sets the caller's
    // pointer to null.
    char* list = aVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    aVersion_DestroyFeatureList(&list);
    EXPECT_EQ(list, nullptr);
    // Destroying again through a null pointer, or passing a null address, is tolerated.
    aVersion_DestroyFeatureList(&list); // a second destroy is harmless
    aVersion_DestroyFeatureList(nullptr);
}

// ---------------------------------------------------------------- model names

const std::map<int, std::string> kModels = {
    {4, "Vantor"},  {5, "Brisel"},  {13, "Calmet"}, {14, "Dorvik"}, {15, "Elnara"},
    {16, "Fosset"}, {17, "Gavrin"}, {18, "Holmet"}, {19, "Istrel"}, {20, "Jorvel"},
    {21, "Kaspen"}, {22, "Lumiro"}, {23, "Mervik"}, {24, "Norsel"}, {25, "Orvant"},
    {26, "Rovask"}, {27, "Pelmar"},
};

TEST(ModelNames, KnownModelsHaveTheirNames)
{
    // Each known number must return a non-null name that matches the map.
    for (const auto& [model, name] : kModels) {
        SCOPED_TRACE(model);
        ASSERT_NE(aDefs_GetModelName(model), nullptr);
        EXPECT_EQ(std::string(aDefs_GetModelName(model)), name);
    }
}

TEST(ModelNames, EveryOtherNumberIsUnknown)
{
    // Numbers next to the known ones, the int extremes, and every unlisted number from -300 to 300
    // all return "Unknown" rather than null.
    EXPECT_STREQ(aDefs_GetModelName(6), "Unknown");
    EXPECT_STREQ(aDefs_GetModelName(28), "Unknown");
    const int extremes[] = {INT_MIN, -1, 1000, INT_MAX};
    for (int model : extremes)
        EXPECT_STREQ(aDefs_GetModelName(model), "Unknown") << model;
    for (int model = -300; model <= 300; model++) {
        if (kModels.count(model) == 0) {
            ASSERT_STREQ(aDefs_GetModelName(model), "Unknown") << model;
        }
    }
}

} // namespace
