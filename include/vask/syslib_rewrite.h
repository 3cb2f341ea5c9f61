#ifndef VASK_SYSLIB_REWRITE_H
#define VASK_SYSLIB_REWRITE_H

// Opening a file the server writes in place (its lists, logs and history files). Such a file
// stands in a directory others may write to: a symbolic link, a FIFO or a hard link put there
// in its place would have the server write into whatever it leads to.

#include <cstdio>

// Where a refused linked file is reported: in the server log, or on stderr for the log files
// themselves (a refusal of "fec.log" logged into the server log would open "fec.log" again).
enum class OwnFileReport { serverLog, standardError };

// A descriptor of path opened with flags (O_NOFOLLOW and O_CLOEXEC are added; O_TRUNC takes
// effect only once the file is found fit), or -1 with errno set: a symbolic link (ELOOP), a
// file other than a regular one (EINVAL), or a regular one with more than one link (EMLINK,
// and a reported line) is not written. mode is the new file's.
int openOwnFile(const char* path, int flags, int mode = 0666, OwnFileReport report = OwnFileReport::serverLog);
// The same as a stream: fopen's "w", "a", "a+", "r+" and "wb" modes.
std::FILE* openOwnStream(const char* path, const char* mode, OwnFileReport report = OwnFileReport::serverLog);
// Whether an error of the two above is a refusal of what stands at the path, which trying
// again does not mend.
bool isOwnFileRefusal(int error);

#endif
