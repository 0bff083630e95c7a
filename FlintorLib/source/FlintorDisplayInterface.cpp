#include "FlintorDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void FlintorDisplayInterface::print(int level, const char* format, ...)
{
    if (m_quiet)
        return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        buffer[0] = '\0';
    if (level == 1)
        error(buffer);
    else
        message(buffer);
}
