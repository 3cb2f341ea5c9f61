// Fresh headers of standard files, and the rotation of an outdated standard file into a new
// day's file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hstlib_internal.h"
#include "vask/errlist.h"
#include "vask/hstlib.h"
#include "vask/syslib_error_text.h"
#include "vask/syslib_log.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;

// The usable points of a "ta" file of the same name, home first, then the static area.
std::string alternateOf(const char* name)
{
    const std::string alternate = hstlib::companion(name, "ta");
    for (const char* directory : {static_cast<const char*>(arcDbPath), static_cast<const char*>(arcDbPathSaved)}) {
        char path[128 + 32 + 1];
        std::snprintf(path, sizeof path, "%.128s%.32s", directory, alternate.c_str());
        if (::access(path, F_OK) == 0)
            return path;
    }
    // An empty path tells resetStats that there is nothing to convert.
    return {};
}

// Copies whole points of the alternate behind the header: the bytes copied. The alternate
// is deleted once read to its end; a copy cut short by a failed write keeps it.
long convertAlternate(int descriptor, const std::string& alternate, const std::string& path, int pointSize)
{
    feclog("HIST: convert usable data from alternate file %.256s to standard file %.256s", alternate.c_str(),
           path.c_str());
    const int from = hstlib::openRegular(alternate.c_str(), O_RDONLY);
    long copied = 0;
    // Cleared only by a failed write; running out of whole points is the normal end of the copy.
    bool whole = true;
    if (from >= 0) {
        std::vector<char> point(static_cast<std::size_t>(pointSize));
        // The count copied so far is also the read offset, so the alternate has no header of its
        // own. A trailing partial point ends the loop: with 12-byte points, a 30-byte alternate
        // yields reads at 0 and 12, gets only 6 bytes at 24, and 24 is returned.
        while (::pread(from, point.data(), point.size(), copied) == static_cast<ssize_t>(point.size())) {
            // Points start at byte 16, right behind the header, so the one read at offset 12 lands
            // at 28.
            if (::pwrite(descriptor, point.data(), point.size(), 16 + copied) != static_cast<ssize_t>(point.size())) {
                whole = false;
                break;
            }
            copied += pointSize;
        }
        ::close(from);
    }
    if (whole)
        ::unlink(alternate.c_str());
    else
        feclog("HIST: alternate file %.256s kept: %ld bytes of it copied", alternate.c_str(), copied);
    return copied;
}

} // namespace

// Writes a new header into an existing "ts" or "td" file in the history home, after pulling in the
// points of an alternate if there is one. Other names and a point size of 0 or less are refused
// before anything is touched.
int resetStats(const char* name, int pointSize)
{
    if (name == nullptr || pointSize <= 0 || (std::strncmp(name, "ts", 2) != 0 && std::strncmp(name, "td", 2) != 0))
        return cc_argument_list_error;
    const std::string path = hstlib::homePath(name);
    const std::string alternate = std::strncmp(name, "ts", 2) == 0 ? alternateOf(name) : std::string();
    // Without O_CREAT, a missing file ends in cc_file_error. O_APPEND must stay out too: on Linux,
    // pwrite on an append descriptor ignores its offset and would put the header at the end.
    const int descriptor = hstlib::openRegular(path.c_str(), O_RDWR);
    int cc = 0;
    if (descriptor < 0) {
        if (errorDebug)
            dbglog("%s : %s", path.c_str(), SystemGetLastErrorString());
        cc = cc_file_error;
    } else {
        const long copied = alternate.empty() ? 0 : convertAlternate(descriptor, alternate, path, pointSize);
        if (hstlog)
            feclog("HIST: adjust file position pointer for %.256s to %ld", path.c_str(), copied);
        // With nothing copied, length and time are both 0, the pair that headerFits accepts as an
        // unused file. After a conversion the time is now, so the file counts as written today.
        const StdFileHeader header{static_cast<std::uint32_t>(copied),
                                   copied > 0 ? static_cast<std::uint32_t>(vask::wallNow().tv_sec) : 0u,
                                   static_cast<std::uint32_t>(pointSize), 0};
        // Written after the points, so the header never announces data that is not yet in place.
        // The file keeps its length, and with it the space set aside for it.
        if (::pwrite(descriptor, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
            dbglog("HIST: %.125s -> %.32s", path.c_str(), cc2str(cc_no_file_space));
            cc = cc_no_file_space;
        }
        ::close(descriptor);
    }
    if (cc != 0)
        feclog("HIST: reset std file stat header -> %.32s", cc2str(cc));
    return cc;
}

// Turns the outdated file into the one called name and resets its header. An existing target is
// kept and only reset, and the outdated file then stays where it is.
int rotateHistoryFile(const char* outdated, const char* name, HistoryRecord* record)
{
    if (outdated == nullptr || name == nullptr || record == nullptr)
        return cc_argument_list_error;
    const std::string from = hstlib::homePath(outdated), to = hstlib::homePath(name);
    int cc = 0;
    // rename silently replaces its target, so it runs only when the new name is free.
    if (::access(to.c_str(), F_OK) != 0) {
        if (std::rename(from.c_str(), to.c_str()) != 0) {
            feclogEx(2, "HIST: could not rename %.32s to %.32s : %.128s", outdated, name, SystemGetLastErrorString());
            // A failed rename leaves the outdated name in the record; the next successful one
            // clears it.
            std::snprintf(record->pendingFileName, sizeof record->pendingFileName, "%.31s", outdated);
            cc = cc_file_error;
        } else {
            std::memset(record->pendingFileName, 0, sizeof record->pendingFileName);
            ::unlink(hstlib::homePath(hstlib::companion(outdated, "pi").c_str()).c_str());
        }
    }
    // Runs even after a failed rename, but the rename's error is the one returned.
    const int reset = resetStats(name, storedPointSize(record));
    if (cc == 0)
        cc = reset;
    if (cc != 0)
        feclog("HIST: rotateHistoryFile %.256s -> %.256s : %.32s", from.c_str(), to.c_str(), cc2str(cc));
    return cc;
}
