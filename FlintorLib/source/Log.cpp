#include "Log.h"

#include <cstdarg>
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
    if (g_logStream == nullptr)
        return;
    va_list args;
    va_start(args, format);
    const std::string text = Log_VFormat(format, args);
    va_end(args);
    // One write per line, so lines from the download worker never interleave
    // inside a line.
    fwrite(text.data(), 1, text.size(), g_logStream);
}

std::string Log_VFormat(const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(nullptr, 0, format, args);
    std::vector<char> text(length > 0 ? size_t(length) + 1 : 1, '\0');
    if (length > 0)
        vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    return std::string(text.data(), text.size() - 1);
}

std::string Log_Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = Log_VFormat(format, args);
    va_end(args);
    return text;
}
