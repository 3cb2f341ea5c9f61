#include "vask/syslib_error_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

const char* SystemGetLastErrorString()
{
    // Per thread: the scavenger reports its failures while the server cycle reports its own.
    thread_local char text[256];
    const int error = errno;
    char buffer[256];
    const char* message = strerror_r(error, buffer, sizeof buffer);  // the GNU form may not use buffer
    std::snprintf(text, sizeof text, "%s", message);
    errno = error;
    return text;
}
