#ifndef VASK_SYSLIB_PATHS_H
#define VASK_SYSLIB_PATHS_H

// The server home, the environment of the runtime, database file names, the user name of
// the process and small path functions.

// The server home (empty, or ending with '/'); established once SetFecHome set it.
extern char fecDbPath[128 + 1];
extern int gFecHomeEstablished;
// The process's user name, 16 characters upper-cased.
extern char gUserName[16 + 1];
// The time server host the host program names, when RDATE does not.
extern const char* TimeServerHostPtr;

// Reads the environment once per process (not in an equipment name server process).
void fixFecRepository();
// 0, or 135 once the server's services run or in a name server process.
int SetFecHome(const char* path);
const char* GetFecHome();

// The size of the buffer fixDbFileName fills.
constexpr int dbFileNameSize = 256;
// The path of a database file: the server home, or the module's directory (created as
// needed) or its "cache" subdirectory, whose copy of the file is then removed from the
// module directory. 0, or 20 for no output or file.
int fixDbFileName(char* out, const char* module, const char* file, int cache);
// Bytes read from the first self-test file that opens (not terminated), 0 when none does.
int readSelfTest(const char* module, char* buffer, int size);
// The time server host (RDATE, "NONE" for none), or null; a per-thread buffer.
const char* getTimeServerHost();
// The process's user name: CONTROLUSER, else the real user's account name, else "UNKNOWN";
// copied into name when given.
const char* whoami(char* name);
const char* GetSystemUserName();

// -1 for at least 2 characters beginning with '/', '\\', "./" or with ':' second; else 0.
int isAbsolutePath(const char* path);
// -1 when the name ends (any case) with "#", "~", "lck", "tmp" or "swp"; else 0.
int isTmpFile(const char* name);
// Appends '/' when the first n characters do not end with one (room is the caller's); an
// empty path stays empty.
void assertPathDelimiter(char* path, int n);
// -1 when the path can be examined, else 0.
int file_exists(const char* path);

#endif
