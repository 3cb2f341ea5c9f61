// The process's own log file: time-stamped lines, trimmed to its newest lines once it grows
// past its depth.

#include "vask/toolkit_history_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/syslib_neighbours.h"
#include "vask/errlist.h"
#include "vask/syslib_rewrite.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

char feclogfile[80 + 1] = "";
int fecLogFileDepth = 500;

namespace {

constexpr int lineWidth = 256;
constexpr long bytesPerLine = 160;

// Appending and trimming run under one lock, so that no line written across a trim is lost.
std::mutex logFileMutex;

// The log path with its last three characters replaced by "BAK"; a shorter path gets ".BAK".
void backupPath(char (&backup)[sizeof feclogfile + 4])
{
    const std::size_t length = strnlen(feclogfile, 79);
    if (length < 3) {
        std::snprintf(backup, sizeof backup, "%.*s.BAK", static_cast<int>(length), feclogfile);
        return;
    }
    std::snprintf(backup, sizeof backup, "%.*sBAK", static_cast<int>(length - 3), feclogfile);
}

// Keeps the lines after the first fecLogFileDepth ones: 0, 21 or 42.
int trimLogFile()
{
    char backup[sizeof feclogfile + 4];
    backupPath(backup);
    if (std::rename(feclogfile, backup) != 0)
        return 21;
    FILE* fresh = openOwnStream(feclogfile, "w", OwnFileReport::standardError);
    if (fresh == nullptr)
        return 21;
    FILE* old = std::fopen(backup, "r");
    if (old == nullptr) {
        std::fclose(fresh);
        return 42;
    }
    char line[lineWidth + 2];
    int skipped = 0;
    while (std::fgets(line, sizeof line, old) != nullptr) {
        const bool ends = std::strchr(line, '\n') != nullptr;
        if (skipped >= fecLogFileDepth)
            std::fputs(line, fresh);
        else if (ends)
            ++skipped;
    }
    std::fclose(old);
    std::fclose(fresh);
    std::remove(backup);
    return 0;
}

int appendLine(const char* line)
{
    std::lock_guard<std::mutex> lock(logFileMutex);
    if (feclogfile[0] == '\0')
        std::snprintf(feclogfile, sizeof feclogfile, "%s.log", gFecName);
    FILE* file = openOwnStream(feclogfile, "a", OwnFileReport::standardError);
    if (file == nullptr) {
        std::fprintf(stderr, "LOG: fopen: %s\n", std::strerror(errno));
        return 21;
    }
    std::fputs(line, file);
    const long size = std::ftell(file);
    std::fclose(file);
    if (size > static_cast<long>(fecLogFileDepth) * bytesPerLine)
        return trimLogFile();
    return 0;
}

} // namespace

void AppendHistoryLog(const char* format, ...)
{
    const double stamp = makeDataTimeStamp();
    char line[lineWidth + 1];
    int used = std::snprintf(line, sizeof line, "%s[%.16s] ", GetDataTimeString(0, stamp), gFecName);
    if (used < 0)
        used = 0;
    if (format != nullptr && used < lineWidth) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(line + used, sizeof line - static_cast<std::size_t>(used), format, args);
        va_end(args);
    }
    std::size_t length = std::strlen(line);
    if (length == 0 || line[length - 1] != '\n') {
        if (length >= lineWidth)
            length = lineWidth - 1;
        line[length] = '\n';
        line[length + 1] = '\0';
    }
    const int code = appendLine(line);
    if (code != 0)
        dbglog("AppendHistoryLog : %s", cc2str(code));
}
