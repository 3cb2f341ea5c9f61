#include "kavro/EqCall.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {
constexpr std::size_t cmdline_buffer_size = 4096;
}

// The kernel separates the command's words by zeros, so the buffer's C string is its first
// word. The buffer is static: the result stays valid, and the name is read once at load time.
const char* getexecname()
{
    static char buffer[cmdline_buffer_size + 1];
    std::memset(buffer, 0, sizeof buffer);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(getpid()));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return buffer;
    const ssize_t got = read(fd, buffer, cmdline_buffer_size);
    if (got <= 0)
        buffer[0] = '\0';
    close(fd);
    return buffer;
}
