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
    if (g_logStream == nullptr)
        return;
    // A line that fits the buffer on the stack allocates nothing; a longer
    // one (a long path) is formatted again, whole, never cut.
    char buffer[2048];
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::vector<char> longer;
    const char* text = buffer;
    if (n >= 0 && size_t(n) >= sizeof buffer) {
        longer.resize(size_t(n) + 1);
        n = vsnprintf(longer.data(), longer.size(), format, again);
        text = longer.data();
    }
    va_end(again);
    if (n < 0)
        return;
    // One write per line, so lines from the download worker never interleave
    // inside a line.
    fwrite(text, 1, strlen(text), g_logStream);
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
