/*
 * Writes a server's log entries to files of limited size, or to a ring in memory once one has been
 * opened. feclog and feclogEx stamp and format the text, logEntry adds the entry's head and picks
 * the files, and feclogWriteFile appends under the log mutex and rolls a full file over. srvlog
 * does the same in one step for a file named by its caller. The settings are global variables, and
 * on/off values are kept as -1 and 0.
 */
#include "vask/syslib_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "syslib_log_internal.h"
#include "syslib_neighbours.h"
#include "vask/csvlib_files.h"
#include "vask/errlist.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_rewrite.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

// Entries at this level or above go to the "error" file as well as to "fec". With 1, an entry of
// level 0 goes to "fec" only.
int gErrorLogLevel = 1;
// File names are appended directly, so a directory kept here has to end in '/'.
char gFeclogPath[128 + 1] = "";
int gFeclogPathEstablished = 0;
// Sets the roll-over size of the files, and the size of the ring at the moment it is opened.
int FeclogDepth = 1000;
int nofeclog = 0;
int putCommandsInFeclog = -1;
// Describes the latest file write only: -1 after a failure, 0 again after the next success.
int hasLogFileAlarm = 0;

namespace {

constexpr int open_tries = 3;
constexpr int retry_pause_us = 200;
constexpr std::size_t path_size = 128 + 64;

// The in-memory ring that replaces the files while system logging is off; guarded by the
// log mutex.
char* vFeclogBuffer = nullptr;
std::size_t ringSize = 0;
// The next byte to write; once the ring has wrapped, this is also its oldest byte.
std::size_t ringPosition = 0;

long rollOverSize()
{
    return static_cast<long>(FeclogDepth) * vask::roll_over_bytes_per_depth;
}

// The log directory falls back to the server home when it cannot be created.
void fallBackToHome()
{
    if (std::strcmp(gFeclogPath, fecDbPath) != 0 && !makeDirectoryPath(gFeclogPath, 0))
        std::snprintf(gFeclogPath, sizeof gFeclogPath, "%s", fecDbPath);
}

std::FILE* openForAppending(char* path, std::size_t size, const char* name)
{
    for (int attempt = 0; attempt < open_tries; ++attempt) {
        // Built anew on each pass, because fallBackToHome may have changed the directory. The
        // caller uses the last path for the roll-over or the alarm.
        std::snprintf(path, size, "%.128s%s.%s", gFeclogPath, name, "log");
        if (std::FILE* file = openOwnStream(path, "a", OwnFileReport::standardError))
            return file;
        if (isOwnFileRefusal(errno))
            return nullptr;
        fallBackToHome();
        microsleep(retry_pause_us);
    }
    return nullptr;
}

// The text of an entry at a level, with the time, the server name and the level's name.
void formatEntry(char* line, std::size_t size, double time, int level, const char* text)
{
    std::snprintf(line, size, "%s[%.16s][%s] %s", GetDataTimeString(0, time), gFecName,
                  logLevel2str(level), text);
    vask::endLine(line, size);
}

// Holds no lock itself: feclogWriteFile takes and releases the mutex for each file, so entries of
// other threads can fall between the two writes.
int logEntry(int level, const char* text, double time)
{
    char line[vask::log_line_length + 2];
    formatEntry(line, sizeof line, time, level, text);
    int result = feclogWriteFile(line, "fec");
    if (level >= gErrorLogLevel && !nofeclog)
        result = feclogWriteFile(line, "error");
    // The debug echo below then shows the reason for the failure in place of the entry.
    if (result != 0)
        std::snprintf(line, sizeof line, "cannot log entry : %s", cc2str(result));
    // A negative answer rules out the echo even with vaskDebug set; 0 leaves the choice to
    // vaskDebug, and a positive one is enough by itself.
    if (const int echo = sendToDbgNow(); echo >= 0 && !gSufferInSilence && (vaskDebug || echo))
        vask::echoToDebug(line);
    return result;
}

} // namespace

namespace vask {

// The mutex is held only when this returns 0. After any other result the caller must leave without
// calling unlockLogFiles.
int lockLogFiles()
{
    fixFecRepository();
    InitSystemMutexSet();
    if (!gSystemMutexSetInitialized)
        return 152;
    return WaitForMutex(hLogMutex, -1) == 0 ? 0 : 81;
}

void unlockLogFiles()
{
    ReleaseSystemMutex(hLogMutex);
}

// Cuts the line at log_line_length and makes it end in a newline. The buffer needs log_line_length
// + 2 bytes to keep a line of full length whole.
void endLine(char* line, std::size_t size)
{
    std::size_t length = strnlen(line, log_line_length);
    line[length] = '\0';
    if (length == 0 || line[length - 1] != '\n') {
        // In a tighter buffer the last characters give way to the newline and the terminating
        // zero.
        if (length + 2 > size)
            length = size - 2;
        line[length] = '\n';
        line[length + 1] = '\0';
    }
}

// Keeps one older generation. The path is free afterwards, so the next append starts a new file.
void rollOver(const char* path, const char* backup)
{
    std::remove(backup);
    std::rename(path, backup);
}

void echoToDebug(const char* line)
{
    const std::size_t length = std::strlen(line);
    // The line is passed as an argument and not as the format, so a '%' in it is printed as it
    // stands.
    dbglog("%.*s", static_cast<int>(length > 0 && line[length - 1] == '\n' ? length - 1 : length), line);
}

} // namespace vask

int feclogEx(int level, const char* format, ...)
{
    // Taken before formatting and before any wait for the mutex, so the entry shows when it was
    // made, not when it was written.
    const double time = makeDataTimeStamp();
    if (!gIsRunningAsServer)
        return 0;
    if (level < 0 || level >= GetLogLevelListSize() || format == nullptr)
        return 20;
    char text[vask::log_line_length + 1];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return logEntry(level, text, time);
}

int feclog(const char* format, ...)
{
    const double time = makeDataTimeStamp();
    if (format == nullptr)
        return 20;
    if (!gIsRunningAsServer)
        return 0;
    char text[vask::log_line_length + 1];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Level 0 reaches the "error" file only if gErrorLogLevel is 0 or less.
    return logEntry(0, text, time);
}

// Writes a finished line to the named log, given without directory or ending: "fec" goes to
// fec.log and rolls over to fec.bak. With the ring open, name plays no part.
int feclogWriteFile(const char* line, const char* name)
{
    if (!gIsRunningAsServer)
        return 0;
    if (line == nullptr || name == nullptr)
        return 20;
    const int locked = vask::lockLogFiles();
    if (locked != 0)
        return locked;
    char text[vask::log_line_length + 2];
    std::snprintf(text, sizeof text, "%.256s", line);
    vask::endLine(text, sizeof text);
    int result = 0;
    if (vFeclogBuffer != nullptr) {
        vfeclog(text);
    } else {
        char path[path_size];
        std::FILE* file = openForAppending(path, sizeof path, name);
        if (file == nullptr) {
            result = 21;
        } else {
            // The flush brings out a write error while it can still be reported, and lets ftell
            // count the new line.
            const bool written = std::fputs(text, file) >= 0 && std::fflush(file) == 0;
            // Each file rolls over at its own size.
            const long size = std::ftell(file);
            std::fclose(file);
            if (!written) {
                result = 21;
            } else if (size >= rollOverSize()) {
                char backup[path_size];
                std::snprintf(backup, sizeof backup, "%.128s%s.%s", gFeclogPath, name, "bak");
                vask::rollOver(path, backup);
            }
        }
        hasLogFileAlarm = 0;
        if (result == 21) {
            setFileErrorAlarm(path);
            hasLogFileAlarm = -1;
        }
    }
    vask::unlockLogFiles();
    return result;
}

// Unlike feclog, this writes to its file even while the ring is open.
int srvlog(const char* file, const char* tag, const char* format, ...)
{
    const double time = makeDataTimeStamp();
    if (file == nullptr || format == nullptr)
        return 20;
    if (tag == nullptr)
        tag = "Logger";
    if (!gIsRunningAsServer)
        return 0;
    const int locked = vask::lockLogFiles();
    if (locked != 0)
        return locked;
    char line[vask::log_line_length + 2];
    const int head = std::snprintf(line, sizeof line, "%s[%.32s] ", GetDataTimeString(0, time), tag);
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(line + head, sizeof line - static_cast<std::size_t>(head), format, args);
    va_end(args);
    vask::endLine(line, sizeof line);

    char path[path_size];
    // A name with a '/' is a path of its own; any other is placed in the log directory. The 4
    // bytes held back are for ".log".
    if (std::strchr(file, '/') != nullptr)
        std::snprintf(path, sizeof path - 4, "%.96s", file);
    else
        std::snprintf(path, sizeof path - 4, "%.128s%.48s", gFeclogPath, file);
    // Only the last part of the path is searched for a dot, so "/tmp/v1.2/motor" still gets
    // ".log".
    const char* own = std::strrchr(path, '/');
    if (std::strchr(own != nullptr ? own + 1 : path, '.') == nullptr)
        std::strcat(path, ".log");

    int result = 0;
    std::FILE* out = openOwnStream(path, "a+", OwnFileReport::standardError);
    if (out == nullptr) {
        result = 21;
    } else {
        const bool written = std::fputs(line, out) >= 0 && std::fflush(out) == 0;
        const long size = std::ftell(out);
        std::fclose(out);
        if (!written) {
            result = 21;
        } else if (size >= rollOverSize()) {
            char backup[path_size + 8];
            // The ending is added, not replaced: motor.log rolls over to motor.log.bak.
            std::snprintf(backup, sizeof backup, "%.132s.bak", path);
            vask::rollOver(path, backup);
        }
    }
    hasLogFileAlarm = 0;
    if (result == 21) {
        setFileErrorAlarm(path);
        hasLogFileAlarm = -1;
        std::snprintf(line, sizeof line, "cannot log entry : %s", cc2str(result));
    }
    vask::unlockLogFiles();
    if (vaskDebug)
        vask::echoToDebug(line);
    return result;
}

// Returns 0 without doing anything while logging is on or when a ring exists already. The default
// depth of 1000 gives 80000 bytes.
int openFeclogRing()
{
    if (!nofeclog || vFeclogBuffer != nullptr)
        return 0;
    const std::size_t size = static_cast<std::size_t>(FeclogDepth) * 80;
    // The zeroes matter: readvFecLog takes a zero at the write position to mean that the ring has
    // not wrapped yet.
    char* ring = static_cast<char*>(std::calloc(size, 1));
    if (ring == nullptr)
        return 74;
    vFeclogBuffer = ring;
    ringSize = size;
    ringPosition = 0;
    return 0;
}

// Stores at most 255 bytes and no terminating zero, so lines follow one another separated only by
// their newlines.
void vfeclog(const char* line)
{
    if (vFeclogBuffer == nullptr || line == nullptr)
        return;
    constexpr std::size_t longest = 255;
    std::size_t copied = 0;
    for (; copied < longest && line[copied] != '\0'; ++copied) {
        vFeclogBuffer[ringPosition] = line[copied];
        ringPosition = (ringPosition + 1) % ringSize;
    }
}

// Copies the newest bytes that fit, oldest first, and returns their count. A terminating zero is
// copied and counted only when the ring has not wrapped and the buffer has room for it.
int readvFecLog(char* buffer, int size)
{
    if (vFeclogBuffer == nullptr || buffer == nullptr || size < 1)
        return 0;
    const bool wrapped = vFeclogBuffer[ringPosition] != '\0';
    const std::size_t stored = wrapped ? ringSize : ringPosition;
    const std::size_t wanted = static_cast<std::size_t>(size);
    std::size_t from = wrapped ? ringPosition : 0;
    // Steps back from the write position: in a wrapped ring of 80000 at position 100, a request
    // for 1000 starts at 79100 and reads 900 bytes to the end, then 100 from the start.
    if (wanted < stored)
        from = (ringPosition + ringSize - wanted) % ringSize;
    std::size_t count = 0;
    while (count < wanted && count < ringSize) {
        const char byte = vFeclogBuffer[(from + count) % ringSize];
        buffer[count++] = byte;
        if (byte == '\0')
            break;
    }
    return static_cast<int>(count);
}

// The result depends on the source: a byte count from the ring, but a status code from the file.
int readFecLog(char* buffer, int size)
{
    if (vFeclogBuffer != nullptr)
        return readvFecLog(buffer, size);
    return readFecLogFile("fec.log", buffer, size);
}

// The caller owns the descriptor and must close it. A negative result means that the file could
// not be opened.
int openFecLog()
{
    fixFecRepository();
    if (!makeDirectoryPath(gFeclogPath, 0))
        std::snprintf(gFeclogPath, sizeof gFeclogPath, "%s", fecDbPath);
    char path[path_size];
    std::snprintf(path, sizeof path, "%.128sfec.log", gFeclogPath);
    for (int attempt = 0; attempt < open_tries; ++attempt) {
        const int descriptor = openOwnFile(path, O_RDWR | O_APPEND, 0666, OwnFileReport::standardError);
        if (descriptor >= 0 || isOwnFileRefusal(errno))
            return descriptor;
        microsleep(retry_pause_us);
    }
    return -1;
}

int SetFeclogDepth(int depth)
{
    FeclogDepth = depth < minimumLogDepth ? minimumLogDepth : depth;
    // Logged with the new depth in force, so this very entry can trigger a roll-over. A ring
    // already open keeps its size.
    feclog("fec log depth set to %d", FeclogDepth);
    return FeclogDepth;
}

int GetFeclogDepth()
{
    return FeclogDepth;
}

void SetPutCommandsInFeclog(int on)
{
    putCommandsInFeclog = on ? -1 : 0;
}

int GetPutCommandsInFeclog()
{
    return putCommandsInFeclog ? -1 : 0;
}

void SetSystemLogging(int on)
{
    nofeclog = on ? 0 : -1;
}

int GetSystemLogging()
{
    return nofeclog ? 0 : -1;
}

// Returns 26 and keeps the old path when the new one exceeds 127 characters; null clears it.
int SetFecLogPath(const char* path)
{
    // The '/' that is appended needs room too.
    constexpr std::size_t longest = 127;
    if (path != nullptr && std::strlen(path) > longest)
        return 26;
    std::snprintf(gFeclogPath, sizeof gFeclogPath, "%s", path != nullptr ? path : "");
    assertPathDelimiter(gFeclogPath, static_cast<int>(sizeof gFeclogPath - 1));
    gFeclogPathEstablished = -1;
    return 0;
}

const char* GetFecLogPath()
{
    return gFeclogPath;
}

// Works in place and also blanks newlines and tabs. The cast keeps bytes from 0x80 up, as in UTF-8
// text, from counting as negative and being blanked.
void blankControlCharacters(char* text)
{
    for (char* c = text; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            *c = ' ';
}
