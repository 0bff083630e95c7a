/*
 * Packed version numbers and the library's own version.
 *
 * Two layouts share one 32-bit word:
 *   legacy  (major < 2, or 2.x with x < 15): major:4 | minor:4 | patch:24
 *   current (everything newer):             0x2F:8 | major:8 | minor:8 | patch:8
 * The constant top byte 0x2F of the current layout reads as "2.15" in the
 * legacy test, so the two never overlap.
 */
#include "aVersion.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define aVERSION_MAJOR 2
#define aVERSION_MINOR 11
#define aVERSION_PATCH 5

#define aVERSION_CURRENT_MARK 0x2F000000u

static const char kFeatureName[] = "VERSION";
static const char kFeatureDescription[] = "Version Query API";
static const char kFeatureSeparator[] = " - ";

static bool sUsesCurrentLayout(uint8_t major, uint8_t minor)
{
    return major > 2 || (major == 2 && minor >= 15);
}

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch)
{
    if (sUsesCurrentLayout(major, minor))
        return aVERSION_CURRENT_MARK | (uint32_t)major << 16 | (uint32_t)minor << 8 | patch;
    return ((uint32_t)major << 4 | (minor & 0x0Fu)) << 24 | patch;
}

bool aVersion_IsLegacyFormat(uint32_t packed)
{
    uint32_t top = packed >> 28;
    uint32_t next = (packed >> 24) & 0x0Fu;
    return top < 2 || (top == 2 && next < 15);
}

uint8_t aVersion_ParseMajor(uint32_t packed)
{
    return aVersion_IsLegacyFormat(packed) ? (uint8_t)(packed >> 28) : (uint8_t)(packed >> 16);
}

uint8_t aVersion_ParseMinor(uint32_t packed)
{
    return aVersion_IsLegacyFormat(packed) ? (uint8_t)((packed >> 24) & 0x0Fu)
                                           : (uint8_t)(packed >> 8);
}

uint32_t aVersion_ParsePatch(uint32_t packed)
{
    return aVersion_IsLegacyFormat(packed) ? (packed & 0x00FFFFFFu) : (packed & 0xFFu);
}

int aVersion_ParseString(uint32_t packed, char* buffer, uint32_t size)
{
    /* With no buffer only the length is measured. */
    if (buffer == NULL)
        size = 0;
    return snprintf(buffer, size, "%d.%d.%d", (int)aVersion_ParseMajor(packed),
                    (int)aVersion_ParseMinor(packed), (int)aVersion_ParsePatch(packed));
}

uint8_t aVersion_GetMajor(void)
{
    return aVERSION_MAJOR;
}

uint8_t aVersion_GetMinor(void)
{
    return aVERSION_MINOR;
}

uint8_t aVersion_GetPatch(void)
{
    return aVERSION_PATCH;
}

namespace {
struct VersionText {
    char text[15];
    VersionText()
    {
        memset(text, 0, sizeof(text));
        snprintf(text, sizeof(text), "%d.%d%s%d", aVERSION_MAJOR, aVERSION_MINOR, ".",
                 aVERSION_PATCH);
    }
};
} // namespace

const char* aVersion_GetString(void)
{
    /* Formatted once, on first use; the static's initialisation is thread-safe. */
    static const VersionText version;
    return version.text;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch)
{
    return aVersion_IsAtLeastCompare(aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PATCH, major, minor,
                                     patch);
}

bool aVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch, uint8_t bMajor,
                               uint8_t bMinor, uint8_t bPatch)
{
    if (aMajor != bMajor)
        return aMajor > bMajor;
    if (aMinor != bMinor)
        return aMinor > bMinor;
    return aPatch >= bPatch;
}

bool aVersion_HasFeature(const char* name)
{
    return name != NULL && strcmp(name, kFeatureName) == 0;
}

char* aVersion_GetFeatureList(void)
{
    size_t size = strlen(kFeatureName) + strlen(kFeatureDescription) + 6;
    char* list = (char*)calloc(size, 1);
    if (list == NULL)
        return NULL;
    snprintf(list, size, "%s%s%s", kFeatureName, kFeatureSeparator, kFeatureDescription);
    return list;
}

void aVersion_DestroyFeatureList(char** list)
{
    if (list == NULL)
        return;
    free(*list);
    *list = NULL;
}
