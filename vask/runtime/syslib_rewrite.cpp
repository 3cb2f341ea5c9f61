/*
 * Opens files on condition that the path names a regular file, is not itself a symbolic link and,
 * for writing, has no further hard links. The stream form translates its mode to flags and goes
 * through the descriptor form, so both apply the same checks. Failures leave their reason in
 * errno, which isOwnFileRefusal sorts.
 */
#include "vask/syslib_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vask/syslib_log.h"

int openOwnFile(const char* path, int flags, int mode, OwnFileReport report)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const bool truncate = (flags & O_TRUNC) != 0;
    // Truncation waits until the checks have passed, so a refused file keeps its contents.
    // O_NONBLOCK keeps the open from hanging on a FIFO without a partner.
    const int descriptor = ::open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (descriptor < 0)
        return -1;
    struct stat info{};
    int refusal = 0;
    // The checks use the open descriptor, so a rename of the path in between cannot change what is
    // examined.
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode))
        refusal = EINVAL;
    else if (info.st_nlink > 1 && (flags & (O_WRONLY | O_RDWR)) != 0)
        refusal = EMLINK;
    if (refusal == 0 && truncate && ::ftruncate(descriptor, 0) != 0)
        refusal = errno;
    if (refusal != 0) {
        ::close(descriptor);
        if (refusal == EMLINK && report == OwnFileReport::serverLog)
            feclogEx(2, "file %.256s has %d links : not written", path, static_cast<int>(info.st_nlink));
        else if (refusal == EMLINK)
            std::fprintf(stderr, "file %.256s has %d links : not written\n", path, static_cast<int>(info.st_nlink));
        // Set last, because closing and reporting may change errno.
        errno = refusal;
        return -1;
    }
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    return descriptor;
}

std::FILE* openOwnStream(const char* path, const char* mode, OwnFileReport report)
{
    if (mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const bool plus = std::strchr(mode, '+') != nullptr;
    int flags = 0;
    switch (mode[0]) {
    case 'w':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    case 'r':
        flags = plus ? O_RDWR : O_RDONLY;
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    const int descriptor = openOwnFile(path, flags, 0666, report);
    if (descriptor < 0)
        return nullptr;
    // The stream takes over the descriptor, and fclose then closes both.
    std::FILE* file = ::fdopen(descriptor, mode);
    if (file == nullptr)
        ::close(descriptor);
    return file;
}

bool isOwnFileRefusal(int error)
{
    return error == ELOOP || error == EINVAL || error == EMLINK;
}
