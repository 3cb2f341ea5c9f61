#include "vask/toolkit_log_readers.h"

#include <cstdlib>
#include <cstring>

#include "vask/dbtools.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
constexpr int line_size = 256;  // 255 characters with the newline
constexpr std::size_t path_size = 128 + 128 + 1;
constexpr std::size_t stamp_length = 25;  // the time text up to the end of a 3-character zone

// Where a log line's fields begin.
constexpr int at_day = 0, at_month = 3, at_year = 6, at_hour = 9, at_minute = 12, at_second = 15, at_zone = 22;

struct LogFile {
    std::FILE* file = nullptr;
    explicit LogFile(const char* path) : file(std::fopen(path, "r")) {}
    ~LogFile()
    {
        if (file != nullptr)
            std::fclose(file);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
};

long fileLength(std::FILE* file)
{
    std::fseek(file, 0, SEEK_END);
    return std::ftell(file);
}

// A name of the log directory, or an absolute path as given.
void logPath(const char* name, char* path)
{
    if (isAbsolutePath(name))
        std::snprintf(path, path_size, "%.128s", name);
    else
        std::snprintf(path, path_size, "%.128s%.128s", gFeclogPath, name);
}

// The backup beside the log: the name (at most 95 characters) cut at its first ".log",
// followed by ".bak".
void backupPath(const char* name, char* path)
{
    char own[95 + 4 + 1];
    std::snprintf(own, 95 + 1, "%s", name);
    if (char* cut = std::strstr(own, ".log"))
        *cut = '\0';
    std::strcat(own, ".bak");
    logPath(own, path);
}

// Appends whole lines between two offsets of a file; false once a line did not fit (the
// lines that fitted stay).
struct Copy {
    char* buffer;
    std::int32_t size;
    std::int32_t used = 0;
    bool copied = false;

    bool lines(std::FILE* file, std::int32_t from, std::int32_t to)
    {
        std::fseek(file, from, SEEK_SET);
        char line[line_size];
        for (std::int32_t offset = from; offset < to && csvGetLine(line, sizeof line, file) != nullptr;) {
            const auto length = static_cast<std::int32_t>(std::strlen(line));
            if (used + length + 1 > size)
                return false;
            std::memcpy(buffer + used, line, static_cast<std::size_t>(length));
            used += length;
            offset += length;
            copied = true;
        }
        return true;
    }
};

} // namespace

std::time_t getTimeStampFromLogEntry(const char* line)
{
    // A copy padded with NULs, so that a short line reads its missing fields as 0.
    char text[stamp_length + 1] = {};
    if (line != nullptr)
        std::strncpy(text, line, stamp_length);
    tm local{};
    local.tm_mday = std::atoi(text + at_day);
    local.tm_mon = std::atoi(text + at_month) - 1;
    local.tm_year = 2000 + std::atoi(text + at_year) - 1900;
    local.tm_hour = std::atoi(text + at_hour);
    local.tm_min = std::atoi(text + at_minute);
    local.tm_sec = std::atoi(text + at_second);
    // Equal zone names mean a zone without daylight-saving time.
    local.tm_isdst = std::strcmp(ltzname[0], ltzname[1]) != 0 && ltzname[1][0] != '\0' &&
                             std::strncmp(text + at_zone, ltzname[1], 3) == 0
                         ? 1
                         : 0;
    return std::mktime(&local);
}

std::int32_t findLogFileEntry(std::FILE* file, std::int32_t start, std::time_t time)
{
    std::int32_t offset = start;
    if (file == nullptr || std::fseek(file, start, SEEK_SET) != 0)
        return offset;
    char line[line_size];
    while (csvGetLine(line, sizeof line, file) != nullptr) {
        if (getTimeStampFromLogEntry(line) > time)
            break;
        offset += static_cast<std::int32_t>(std::strlen(line));
    }
    return offset;
}

int readFecLogFileEx(const char* name, char* buffer, std::time_t start, std::time_t stop, std::int32_t size)
{
    if (nofeclog)
        return 0;
    if (name == nullptr)
        return cc_no_such_file;
    if (buffer == nullptr || size < 1)
        return cc_argument_list_error;
    if (stop <= start)
        stop = vask::wallNow().tv_sec;
    fixFecRepository();

    char path[path_size];
    logPath(name, path);
    const char* lastPath = path;
    LogFile log(path);
    std::int32_t from = 0;
    if (log.file != nullptr)
        from = findLogFileEntry(log.file, 0, start);

    Copy copy{buffer, size};
    bool copying = true;
    char backup[path_size];
    if (from == 0) {
        backupPath(name, backup);
        lastPath = backup;
        LogFile old(backup);
        if (old.file != nullptr) {
            const std::int32_t oldFrom = findLogFileEntry(old.file, 0, start);
            const std::int32_t oldTo = findLogFileEntry(old.file, oldFrom, stop);
            copying = copy.lines(old.file, oldFrom, oldTo) && oldTo >= fileLength(old.file);
        }
    }
    if (log.file != nullptr && copying) {
        lastPath = path;
        copy.lines(log.file, from, findLogFileEntry(log.file, from, stop));
    }
    buffer[copy.used] = '\0';
    if (!copy.copied) {
        dbglog("%s : %s", lastPath, cc2str(cc_no_such_file));
        return cc_no_such_file;
    }
    return 0;
}
