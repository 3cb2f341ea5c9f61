#include "syslib_replace_file.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int descriptor, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(descriptor, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The process's file creation mask, read without changing it (umask() would, for every thread).
mode_t creationMask()
{
    unsigned mask = 022;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[128];
        while (std::fgets(line, sizeof line, status) != nullptr)
            if (std::sscanf(line, "Umask: %o", &mask) == 1)
                break;
        std::fclose(status);
    }
    return static_cast<mode_t>(mask & 0777);
}

} // namespace

int replaceFileContents(const char* path, const std::string& text, mode_t mode)
{
    // The directory may be shared with other users (the host-wide cache): the temporary file
    // is created anew under a name nobody can foresee, and never through a link planted there.
    std::string temporary = std::string(path) + ".XXXXXX";
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    bool written = writeAll(descriptor, text);
    if (written)
        written = ::fchmod(descriptor, mode != 0 ? mode : 0666 & ~creationMask()) == 0;
    if (::close(descriptor) != 0)
        written = false;
    if (!written || std::rename(temporary.c_str(), path) != 0) {
        ::unlink(temporary.c_str());
        return -1;
    }
    return 0;
}
