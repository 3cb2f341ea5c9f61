#ifndef VASK_SYSLIB_REWRITE_H
#define VASK_SYSLIB_REWRITE_H

// Opening a file the server writes in place (its lists, logs and history files). Such a file
// stands in a directory others may write to: a symbolic link, a FIFO or a hard link put there
// in its place would have the server write into whatever it leads to.

#include <cstdio>

// A descriptor of path opened with flags (O_NOFOLLOW and O_CLOEXEC are added; O_TRUNC takes
// effect only once the file is found fit), or -1 with errno set: a file other than a regular
// one (EINVAL), or a regular one with more than one link (EMLINK, and a logged line) is not
// written. mode is the new file's.
int openOwnFile(const char* path, int flags, int mode = 0666);
// The same as a stream: fopen's "w", "a", "a+", "r+" and "wb" modes.
std::FILE* openOwnStream(const char* path, const char* mode);

#endif
