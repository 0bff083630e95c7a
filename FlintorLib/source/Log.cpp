#include "Log.h"

#include <cstdarg>
#include <cstring>
#include <vector>

namespace {
// Set while parsing, before any other thread starts; only read afterwards.
uint32_t g_debugMask = 0;
FILE* g_logStream = nullptr;
}

void Log_SetFile(FILE* stream) { g_logStream = stream; }

void Log_SetMask(uint32_t bits) { g_debugMask |= bits; }

uint32_t Log_GetMask() { return g_debugMask; }

void Log_Debug(uint32_t mask, const char* format, ...)
{
    if (mask != 0 && (mask & g_debugMask) == 0)
        return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0 || g_logStream == nullptr)
        return;
    size_t len = strnlen(buffer, sizeof buffer - 1);
    // One write per line, so lines from the download worker never interleave
    // inside a line.
    fwrite(buffer, 1, len, g_logStream);
}

std::string Log_Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::vector<char> text(length > 0 ? size_t(length) + 1 : 1, '\0');
    if (length > 0)
        vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    return std::string(text.data(), text.size() - 1);
}
