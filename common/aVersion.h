/*
 * Packed version numbers and the library's own version (2.11.5).
 */
#ifndef _aVersion_H_
#define _aVersion_H_

#include "aDefs.h"

aC_BEGIN

aLIBEXPORT uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);
aLIBEXPORT bool aVersion_IsLegacyFormat(uint32_t packed);
aLIBEXPORT uint8_t aVersion_ParseMajor(uint32_t packed);
aLIBEXPORT uint8_t aVersion_ParseMinor(uint32_t packed);
aLIBEXPORT uint32_t aVersion_ParsePatch(uint32_t packed);
/* Returns the snprintf length; with a NULL buffer it only measures. */
aLIBEXPORT int aVersion_ParseString(uint32_t packed, char* buffer, uint32_t size);
aLIBEXPORT uint8_t aVersion_GetMajor(void);
aLIBEXPORT uint8_t aVersion_GetMinor(void);
aLIBEXPORT uint8_t aVersion_GetPatch(void);
aLIBEXPORT const char* aVersion_GetString(void);
aLIBEXPORT bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);
/* True when version a is at or above b, comparing major, then minor, then patch. */
aLIBEXPORT bool aVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch,
                                          uint8_t bMajor, uint8_t bMinor, uint8_t bPatch);
aLIBEXPORT bool aVersion_HasFeature(const char* name);
/* The list is heap memory; free it with aVersion_DestroyFeatureList, which also sets the pointer
   to NULL. */
aLIBEXPORT char* aVersion_GetFeatureList(void);
aLIBEXPORT void aVersion_DestroyFeatureList(char** list);

aC_END

#endif /* _aVersion_H_ */
