/*
 * The mask-gated debug log.  A line is written when its mask is 0 or shares a
 * bit with the global mask that -X fills.
 */
#ifndef FLINTOR_LOG_H
#define FLINTOR_LOG_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#define DEBUG_Flintor       0x00000001u
#define DEBUG_History       0x00000002u
#define DEBUG_Attributes    0x00000004u
#define DEBUG_BirdFile      0x00000008u
#define DEBUG_Network_Low   0x00000010u
#define DEBUG_ServerComm    0x00000020u
#define DEBUG_Network       0x00000100u
#define DEBUG_Network_SR    0x00000200u
#define DEBUG_Network_FIRM  0x00000400u
#define DEBUG_NXPSerial     0x00001000u
#define DEBUG_NXPSerial_E   0x00002000u
#define DEBUG_NXPSerial_SR  0x00004000u
#define DEBUG_APP           0x00010000u
#define DEBUG_iMXSerial     0x10000000u

void Log_SetFile(FILE* stream);
/* ORs bits into the global mask; bits are never removed. */
void Log_SetMask(uint32_t bits);
uint32_t Log_GetMask();
/* The formats carry their own newlines. */
void Log_Debug(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
/* The text of a printf format, of any length (a message may name a long
 * path). */
std::string Log_Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* The same, of a va_list that the caller started and ends. */
std::string Log_VFormat(const char* format, va_list args);

#endif
