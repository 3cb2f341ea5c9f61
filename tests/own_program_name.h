#ifndef TESTS_OWN_PROGRAM_NAME_H
#define TESTS_OWN_PROGRAM_NAME_H

#include <unistd.h>

#include <climits>
#include <string>

// The file name of the running test program (several test files share one program), read
// from the kernel rather than from what the code under test reports.
inline std::string own_program_name()
{
    char path[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string full(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return full.substr(full.rfind('/') + 1);
}

#endif
