/*
 * Serves the reading, writing and listing of log and configuration files by name. Each service
 * turns the name into a path with servicePath, which keeps names inside the log directory unless
 * the file-scan level allows more for reading. The write services go through writablePath first,
 * and reportFailure passes their result on, sending any error to the debug log. applyFecLogPath
 * stands apart and only prefixes a name with the log directory.
 */
#include <cctype>
#include <initializer_list>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "syslib_log_internal.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_rewrite.h"
#include "vask/ttycmd.h"
#include "formats.h"
#include "codes.h"

namespace {

constexpr std::size_t path_length = 128;
namespace fmt = vask::fmt;
using namespace vask::codes;

// Looks at each part between separators of either kind, so "a/../b" and "a\.." are caught while
// "a..b" and "..x" pass.
bool climbsUp(const char* name)
{
    for (const char* part = name; part != nullptr; part = std::strpbrk(part, "/\\")) {
        if (*part == '/' || *part == '\\')
            ++part;
        if (part[0] == '.' && part[1] == '.' && (part[2] == '\0' || part[2] == '/' || part[2] == '\\'))
            return true;
    }
    return false;
}

bool isOutsideName(const char* name)
{
    return isAbsolutePath(name) || name[0] == '/' || name[0] == '\\' || climbsUp(name);
}

// The path of a name given by a remote client: the log directory followed by the name. A name
// that could leave the log directory (absolute, or with "..") is refused with 105, except
// for reading at file-scan level 2, where an absolute name is used as given.
int servicePath(const char* name, char (&path)[path_length + 1], bool writing)
{
    if (isOutsideName(name)) {
        if (writing || gLogFileAllowScan < 2) {
            if (vaskDebug || errorDebug)
                dbglog("%.128s : %s", name, cc2str(cc_access_denied));
            return cc_access_denied;
        }
    }
    // Has to run before gFeclogPath is read below.
    fixFecRepository();
    if (isAbsolutePath(name) || name[0] == '/' || name[0] == '\\') {
        std::snprintf(path, sizeof path, "%s", name);
        return 0;
    }
    std::snprintf(path, sizeof path, "%s%s", gFeclogPath, name);
    return 0;
}

// Hands the code back unchanged, so a service can report and return in one statement; 0 is not
// logged.
int reportFailure(const char* path, int code)
{
    if (code != 0)
        dbglog("%s : %s", path, cc2str(code));
    return code;
}

// -1 for a file that cannot be examined, so that it differs from an empty one; readFecLogFile
// relies on this.
long fileSize(const char* path)
{
    struct stat status {};
    return stat(path, &status) == 0 ? static_cast<long>(status.st_size) : -1;
}

// The last count bytes of a file into buffer; the bytes read.
long readTail(const char* path, char* buffer, long count)
{
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr || count <= 0) {
        if (in != nullptr)
            std::fclose(in);
        return 0;
    }
    std::fseek(in, 0, SEEK_END);
    const long size = std::ftell(in);
    // A file of 1000 bytes and a count of 300 start at 700; a shorter file is read from its
    // beginning. No terminating zero is added.
    const long from = size > count ? size - count : 0;
    std::fseek(in, from, SEEK_SET);
    const long read = static_cast<long>(std::fread(buffer, 1, static_cast<std::size_t>(size - from), in));
    std::fclose(in);
    return read;
}

// The backup of a path: its own name from the first '.' (or from ".log") replaced by ".bak".
void backupName(const char* path, char* backup, std::size_t size, const char* from)
{
    std::snprintf(backup, size, "%s", path);
    char* own = std::strrchr(backup, '/');
    own = own != nullptr ? own + 1 : backup;
    // Only the file's own name is searched, so dots in directories do not count. For "fec.2.log",
    // ".log" gives "fec.2.bak" and "." gives "fec.bak"; without a match ".bak" is appended.
    char* cut = std::strstr(own, from);
    if (cut == nullptr)
        cut = own + std::strlen(own);
    const std::size_t room = size - static_cast<std::size_t>(cut - backup);
    std::snprintf(cut, room, ".bak");
}

int writeWhole(const char* path, const char* data, int size)
{
    std::FILE* out = openOwnStream(path, "wb");
    if (out == nullptr)
        return 21;
    const bool written = std::fwrite(data, 1, static_cast<std::size_t>(size), out) == static_cast<std::size_t>(size);
    // fclose stands first so that it runs even after a short write; its result counts because
    // buffered data may fail only then.
    return std::fclose(out) == 0 && written ? 0 : 21;
}

bool isLogLike(const char* name)
{
    char lower[256];
    std::snprintf(lower, sizeof lower, "%s", name);
    for (char* p = lower; *p != '\0'; ++p)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    // The ending may stand anywhere in the name, so "motor.log.bak" is listed but "fec.bak" is
    // not.
    for (const char* ending : {".log", ".txt", ".ini", ".dat", ".cfg", ".csv"})
        if (std::strstr(lower, ending) != nullptr)
            return !isTmpFile(name);
    return false;
}

// The checked path of a file a write service may write, or the code that refuses it.
int writablePath(const char* name, const char* data, int size, char (&path)[path_length + 1])
{
    if (name == nullptr)
        return 42;
    if (data == nullptr || size < 1)
        return 23;
    // With true, a name outside the log directory is refused at every file-scan level.
    return servicePath(name, path, true);
}

} // namespace

// Fills the buffer with the newest bytes of a file, reaching back into the backup when a log is
// too short. While system logging is off it returns 0 and leaves the buffer untouched.
int readFecLogFile(const char* name, char* buffer, int size)
{
    if (nofeclog)
        return 0;
    if (name == nullptr)
        return 42;
    if (buffer == nullptr || size < 1)
        return 23;
    char path[path_length + 1];
    if (const int refused = servicePath(name, path, false))
        return refused;
    const long wanted = size;
    const long length = fileSize(path);
    long filled = 0;
    // The backup's tail goes first to keep the entries in order: for 1000 bytes and a fec.log of
    // 300, 700 come from fec.bak and 300 from fec.log.
    if (std::strstr(name, ".log") != nullptr && length < wanted) {
        char backup[path_length + 8];
        backupName(path, backup, sizeof backup, ".log");
        filled = readTail(backup, buffer, wanted - (length > 0 ? length : 0));
    }
    // A missing log is accepted if the backup supplied something, as happens right after a
    // roll-over.
    if (length == 0 || (length < 0 && filled == 0))
        return reportFailure(path, 42);
    filled += readTail(path, buffer + filled, wanted - filled);
    // A buffer filled to the last byte carries no terminating zero, so the caller must go by its
    // size.
    if (filled < wanted)
        buffer[filled] = '\0';
    return 0;
}

int writeFecLogFile(const char* name, const char* data, int size)
{
    char path[path_length + 1];
    if (const int refused = writablePath(name, data, size, path))
        return refused;
    char backup[path_length + 8];
    backupName(path, backup, sizeof backup, ".");
    // The old content is moved aside before the new is written, so it survives as the backup if
    // the write fails.
    vask::rollOver(path, backup);
    return reportFailure(path, writeWhole(path, data, size));
}

// Reads from the start of the file, not its end. size gives the room on entry and the bytes read
// on return; no terminating zero is added, and an empty file gives 21.
int readFecFile(const char* name, char* buffer, int* size)
{
    if (name == nullptr || buffer == nullptr || size == nullptr)
        return 20;
    char path[path_length + 1];
    if (const int refused = servicePath(name, path, false))
        return refused;
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr)
        return reportFailure(path, 42);
    const std::size_t wanted = *size > 0 ? static_cast<std::size_t>(*size) : 0;
    const std::size_t read = std::fread(buffer, 1, wanted, in);
    std::fclose(in);
    *size = static_cast<int>(read);
    return read == 0 ? reportFailure(path, 21) : 0;
}

// Replaces the file without keeping a backup, unlike writeFecLogFile.
int writeFecFile(const char* name, const char* data, int size)
{
    char path[path_length + 1];
    if (const int refused = writablePath(name, data, size, path))
        return refused;
    return reportFailure(path, writeWhole(path, data, size));
}

// Errors come back negative, to keep them apart from a length: -21 for a missing name or file, or
// the negated refusal. modificationTime is set only on success.
long getFecLogFileLength(const char* name, time_t* modificationTime)
{
    if (name == nullptr)
        return -21;
    char path[path_length + 1];
    if (const int refused = servicePath(name, path, false))
        return -refused;
    struct stat status {};
    if (stat(path, &status) != 0)
        return -21;
    if (modificationTime != nullptr)
        *modificationTime = status.st_mtime;
    return static_cast<long>(status.st_size);
}

// Appends to a list that may be filled already: start is the first free item, and count holds the
// total room on entry and the next free index on return. Several directories can thus be collected
// by passing the returned count as the next start, with count set to the room again.
int scanFecLogFiles(const char* directory, const char* prefix, void* items, int format, int* count,
                    int start)
{
    if (items == nullptr || count == nullptr || *count == 0)
        return 20;
    if (format != fmt::name64 && format != fmt::name64i)
        return 2;
    char path[path_length + 1] = "./";
    if (directory != nullptr)
        if (const int refused = servicePath(directory, path, false))
            return refused;
    if (path[0] == '\0')
        std::snprintf(path, sizeof path, "./");
    char folder[path_length + 2];
    std::snprintf(folder, sizeof folder, "%s", path);
    assertPathDelimiter(folder, static_cast<int>(path_length));
    DIR* listing = opendir(folder);
    if (listing == nullptr)
        return 42;
    if (prefix == nullptr)
        prefix = "";
    const std::size_t itemSize = format == fmt::name64 ? 64 : 68;
    auto* bytes = static_cast<char*>(items);
    constexpr int examined_entries = 101;
    int index = start < 0 ? 0 : start;
    int examined = 0;
    // Skipped entries count as examined too, so one call looks at no more than 101 directory
    // entries, in whatever order readdir gives them.
    for (dirent* entry = readdir(listing); entry != nullptr && examined < examined_entries && index < *count;
         entry = readdir(listing), ++examined) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 || !isLogLike(entry->d_name))
            continue;
        char* item = bytes + static_cast<std::size_t>(index) * itemSize;
        char text[48 + 63 + 1];
        // The prefix is used only if it fits whole with the name: "logs/" and "fec.log" give
        // "logs/fec.log". Otherwise the name stands alone, and one of 64 characters fills the
        // field without a terminating zero.
        if (std::strlen(prefix) + std::strlen(entry->d_name) <= 63)
            std::snprintf(text, sizeof text, "%.48s%.63s", prefix, entry->d_name);
        else
            std::snprintf(text, sizeof text, "%.64s", entry->d_name);
        std::memset(item, 0, 64);
        std::memcpy(item, text, strnlen(text, 64));
        if (format == fmt::name64i) {
            char file[path_length + 2 + 256];
            std::snprintf(file, sizeof file, "%s%s", folder, entry->d_name);
            const long size = fileSize(file);
            // If the size cannot be read, the item's number keeps what the caller had there.
            if (size >= 0) {
                const auto value = static_cast<std::int32_t>(size);
                std::memcpy(item + 64, &value, sizeof value);
            }
        }
        ++index;
    }
    closedir(listing);
    *count = index;
    return 0;
}

// Changes name in place, and leaves it as it was when it is absolute or the result would not fit.
void applyFecLogPath(char* name, int size)
{
    if (name == nullptr || isAbsolutePath(name))
        return;
    const char* directory = gFeclogPath[0] != '\0' ? gFeclogPath : "./";
    const std::size_t length = std::strlen(directory) + std::strlen(name);
    // Equality is too long as well, since the terminating zero needs a byte.
    if (size < 1 || length >= static_cast<std::size_t>(size)) {
        dbglog("%s + %s too long!", directory, name);
        return;
    }
    // name is both source and target, so the result is built aside first.
    char joined[512];
    std::snprintf(joined, sizeof joined, "%s%s", directory, name);
    std::memcpy(name, joined, length + 1);
}
