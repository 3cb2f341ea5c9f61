/*
 * Formats printf-style messages into one bounded line and flushes it to standard output at once;
 * both public functions share one helper and return its 0.
 */
#include <cstdarg>
#include <cstdio>

#include "vask/ttycmd.h"

namespace {

constexpr std::size_t max_line_length = 255;

int printLine(const char* format, std::va_list args)
{
    if (format == nullptr)
        return 0;
    // Text past 255 characters is cut; the extra byte holds the terminator, and the newline is
    // added when printing.
    char line[max_line_length + 1];
    std::vsnprintf(line, sizeof line, format, args);
    std::printf("%s\n", line);
    std::fflush(stdout);
    return 0;
}

} // namespace

// interim: standard output only, until the console with its sessions exists.
int ttyoutput(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    const int result = printLine(format, args);
    va_end(args);
    return result;
}

// interim: as ttyoutput.
int dbglog(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    const int result = printLine(format, args);
    va_end(args);
    return result;
}
