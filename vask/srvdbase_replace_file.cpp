/*
 * Replaces a file by writing the text to a temporary beside it and renaming that over the path, so
 * a reader opens the old text or the new, not a half-written one.
 */
#include "srvdbase_replace_file.h"

#include <cstdio>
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
        // write may take part of the text, so the next round goes on from there.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int replaceFileContents(const char* path, const std::string& text, mode_t mode)
{
    const std::string temporary = std::string(path) + "." + std::to_string(::getpid()) + ".tmp";
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return -1;
    bool written = writeAll(descriptor, text);
    // Mode 0 keeps the permissions open gave under the umask; fchmod is not subject to the umask.
    if (written && mode != 0)
        written = ::fchmod(descriptor, mode) == 0;
    // close can still report a failed write.
    if (::close(descriptor) != 0)
        written = false;
    if (!written || std::rename(temporary.c_str(), path) != 0) {
        ::unlink(temporary.c_str());
        return -1;
    }
    return 0;
}
