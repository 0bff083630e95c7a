#include "FlintorDisplayInterface.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

void FlintorDisplayInterface::print(int level, const char* format, ...)
{
    if (m_quiet)
        return;
    // A line that fits the buffer on the stack allocates nothing; a longer
    // one is formatted again, whole, into one of its size.
    char buffer[2048];
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::vector<char> longer;
    const char* text = buffer;
    if (n < 0) {
        buffer[0] = '\0';
    } else if (size_t(n) >= sizeof buffer) {
        longer.resize(size_t(n) + 1);
        vsnprintf(longer.data(), longer.size(), format, again);
        text = longer.data();
    }
    va_end(again);
    if (level == 1)
        error(text);
    else
        message(text);
}
