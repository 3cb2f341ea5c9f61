#ifndef VASK_SYSLIB_LOG_H
#define VASK_SYSLIB_LOG_H

// Server logs: "fec.log" takes every entry, "error.log" those at or above the error log
// level, named logs such as "commands.log" lines under a tag. Levels: 0 INFO, 1 WARN,
// 2 ERROR, 3 FATAL. Only a server process writes files: elsewhere every writer returns 0.
// When system logging is off an in-memory ring stands in for the files. The message table
// works in every process.

#include <cstdint>
#include <ctime>

extern int gErrorLogLevel;  // entries at this level or above also go to "error.log" (1)
// The log directory (empty, or ending with '/'); established once SetFecLogPath set it.
extern char gFeclogPath[128 + 1];
extern int gFeclogPathEstablished;
constexpr int minimumLogDepth = 100;
// Files roll over at FeclogDepth * 160 bytes; the ring holds FeclogDepth * 80 (1000).
extern int FeclogDepth;
extern int nofeclog;             // -1 while system logging is off
extern int putCommandsInFeclog;  // -1 while served commands go to "fec.log"
extern int hasLogFileAlarm;      // -1 while the last file write failed

// A peer's text made one line of a log: its control characters become blanks, so that it
// cannot write lines of its own.
void blankControlCharacters(char* text);
int feclog(const char* format, ...) __attribute__((format(printf, 1, 2)));
int feclogEx(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line under a tag (null: "Logger") in a named log: a name holding '/' is a path, any
// other lies in the log directory; ".log" is added to a name without '.'. 20 without file or
// format.
int srvlog(const char* file, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// An entry in "fec.log" and, as a "CLOG" record written to "/SITE/CLOG/Logger"[NewEntry], at
// the site's central logger: 0, or the attach's code. After the first failure every call
// returns 55 at once. Null or empty context, tag or logger take the defaults.
int clslog(const char* context, const char* tag, const char* logger, int priority, int status,
           const char* format, ...) __attribute__((format(printf, 6, 7)));
// Reports a central-log entry whose write failed.
void cbClsLog(int linkId, int code);
// Appends a finished line to the log directory's file name + ".log", or to the ring.
int feclogWriteFile(const char* line, const char* name);
// Appends a line (at most 255 characters) to the ring.
void vfeclog(const char* line);
// Allocates the ring at system start when system logging is off; 0 or 74.
int openFeclogRing();
// A descriptor of "fec.log" opened for reading and appending (not created), or -1.
int openFecLog();

// File services for remote clients. Names are relative to the log directory; absolute names
// and ".." are refused with 105 unless the file-scan level is 2, and writes stay inside the
// log directory at every level.
int readFecLog(char* buffer, int size);
int readvFecLog(char* buffer, int size);
int readFecLogFile(const char* name, char* buffer, int size);
int writeFecLogFile(const char* name, const char* data, int size);
int readFecFile(const char* name, char* buffer, int* size);
int writeFecFile(const char* name, const char* data, int size);
// The file's size, or -21 (-105 for a refused name); its modification time when asked.
long getFecLogFileLength(const char* name, time_t* modificationTime);
// Lists log-like files: NAME64 (548) names or NAME64I (549) names with 32-bit sizes, from
// index start; count is in and out.
int scanFecLogFiles(const char* directory, const char* prefix, void* items, int format, int* count,
                    int start);
// Puts the log directory (or "./") in front of a relative name in place.
void applyFecLogPath(char* name, int size);
int SetFecLogPath(const char* path);
const char* GetFecLogPath();

// Settings.
int SetFeclogDepth(int depth);
int GetFeclogDepth();
void SetPutCommandsInFeclog(int on);
int GetPutCommandsInFeclog();
void SetSystemLogging(int on);
int GetSystemLogging();

// The message table: a ring of the last 500 texts; repeats of the newest text fold into it.
struct MsgTblEntry {
    double time;  // seconds since 1970; an integer part of 0 marks an empty entry
    std::int32_t code;
    char text[128];
};
constexpr int msgTableSize = 500;

void msglog(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The longest text msglog formats; longer ones are cut.
constexpr int msgTextBytes = 256;
// msglog of a text formatted already (cut as msglog cuts it).
void msglogText(int code, const char* text);
void ClearMsgTable();
// Copies the newest entries, newest first, until an empty one or one the caller holds
// already (same time); count is in and out. 20 for no count or one below 1.
int GetMsgTable(MsgTblEntry* entries, int* count);
// One line per entry, newest first; 20 for no buffer or one below 256 bytes.
int GetMessageList(char* buffer, int size);
// Writes the table to "messages.log" in a server process.
int dumpMsgTableToFile();

#endif
