#ifndef VASK_TOOLKIT_LOG_READERS_H
#define VASK_TOOLKIT_LOG_READERS_H

// Reading the lines of a time range from a server's log file. Every log line begins with the
// log's time text "DD.MM.YY hh:mm:ss.mmm ZONE"; a zone text equal to the daylight-saving
// name (ltzname[1]) marks daylight-saving time.

#include <cstdint>
#include <cstdio>
#include <ctime>

// The local time of a log line's time text, in seconds since 1970. Fields missing from a
// short line read as 0.
std::time_t getTimeStampFromLogEntry(const char* line);

// The offset of the first line at or after start whose time is later than time; the
// offset of the end of the file when there is none.
std::int32_t findLogFileEntry(std::FILE* file, std::int32_t start, std::time_t time);

// The lines of a log file (absolute path, or a name in the log directory) whose times fall
// between start and stop (stop not after start: up to now), preceded by those of its backup
// ("<name up to .log>.bak") when the range begins before the log's first line; one
// NUL-terminated text of whole lines in buffer (size bytes). 0 (also while the server log is
// off, the buffer then untouched, and when the buffer filled up), 42 for no name or no line
// copied, 20 for no buffer or a size below 1 (nothing written).
int readFecLogFileEx(const char* name, char* buffer, std::time_t start, std::time_t stop, std::int32_t size);

#endif
