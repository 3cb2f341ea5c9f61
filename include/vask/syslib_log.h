#ifndef VASK_SYSLIB_LOG_H
#define VASK_SYSLIB_LOG_H

// Server log entries: "fec.log" takes every entry, "error.log" those at or above the error
// log level. Levels: 0 INFO, 1 WARN, 2 ERROR, 3 FATAL. Callers ignore the results.

int feclog(const char* format, ...) __attribute__((format(printf, 1, 2)));
int feclogEx(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif
