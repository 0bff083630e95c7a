/*
 * Formats a printf-style message and passes the full text to error() for level 1 or message()
 * otherwise, unless quiet.
 */
#include "FlintorDisplayInterface.h"

#include "Log.h"

#include <cstdarg>
#include <cstdio>

void FlintorDisplayInterface::print(int level, const char* format, ...)
{
    if (m_quiet)
        return;
    va_list args;
    va_start(args, format);
    const std::string text = Log_VFormat(format, args);
    va_end(args);
    if (level == 1)
        error(text.c_str());
    else
        message(text.c_str());
}
