#ifndef VASK_SYSLIB_LOG_H
#define VASK_SYSLIB_LOG_H

// Server log entries: "fec.log" takes every entry, "error.log" those at or above the error
// log level. Levels: 0 INFO, 1 WARN, 2 ERROR, 3 FATAL. Callers ignore the results.

#include <cstdint>

extern int gErrorLogLevel;

int feclog(const char* format, ...) __attribute__((format(printf, 1, 2)));
int feclogEx(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line under a tag in a named log such as "commands"; 20 without file or format.
int srvlog(const char* file, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The message table: a ring of the last 500 texts; repeats of the newest text fold into it.
struct MsgTblEntry {
    double time;  // seconds since 1970; an integer part of 0 marks an empty entry
    std::int32_t code;
    char text[128];
};
constexpr int msgTableSize = 500;

void msglog(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ClearMsgTable();
// Copies the newest entries, newest first, until an empty one or one the caller holds
// already (same time); count is in and out. 20 for no count or one below 1.
int GetMsgTable(MsgTblEntry* entries, int* count);
// Writes the table to "messages.log" in a server process.
int dumpMsgTableToFile();

#endif
