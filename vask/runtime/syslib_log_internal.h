#ifndef VASK_SYSLIB_LOG_INTERNAL_H
#define VASK_SYSLIB_LOG_INTERNAL_H

// Shared by the log writers and the log file services.

#include <cstddef>

namespace vask {

constexpr std::size_t log_line_length = 256;
constexpr long roll_over_bytes_per_depth = 160;

// Establishes the repository settings and the mutex set once and takes the log mutex: 0,
// 152 without the set, or 81.
int lockLogFiles();
void unlockLogFiles();
// Ends the line with a newline, within size bytes.
void endLine(char* line, std::size_t size);
// Moves a file to its backup, replacing an older one.
void rollOver(const char* path, const char* backup);
// The line to the debug output, without its newline.
void echoToDebug(const char* line);

} // namespace vask

#endif
