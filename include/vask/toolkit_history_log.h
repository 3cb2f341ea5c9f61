#ifndef VASK_TOOLKIT_HISTORY_LOG_H
#define VASK_TOOLKIT_HISTORY_LOG_H

// The process's log file (80 characters; empty: the FEC name + ".log") and its depth in lines
// (500): past depth x 160 bytes the file keeps only the lines after its first depth lines.
extern char feclogfile[80 + 1];
extern int fecLogFileDepth;

// Appends "<time>[<FEC name>] <text>" as one line of at most 256 characters. Safe from
// several threads.
void AppendHistoryLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
