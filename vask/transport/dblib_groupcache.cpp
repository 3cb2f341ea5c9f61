/*
 * Keeps group membership and member devices as small CSV files in a directory tree, so they can be
 * read back from disk. New findings are first queued in a linked list in memory; once additions
 * have paused, a flush takes items off the list and turns each into a row of the group's file and
 * a row of the member's device file. The list, its counter and the file rewriting share hDbMutex.
 * The reading functions work on the files alone, so an item still queued is not visible to them.
 */
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dblib_internal.h"
#include "dblib_lock.h"
#include "dblib_rewrite.h"
#include "runtime/syslib_neighbours.h"
#include "vask/csvlib_files.h"
#include "vask/csvlib_text.h"
#include "vask/dblib_groupcache.h"
#include "vask/dbtools.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_strings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

// New items go in at the head and the flush also takes from the head, so the newest item is
// written first.
GrpCacheItem* gGrpCacheList = nullptr;
int nGrpCacheListItems = 0;
long gLastGroupCacheAddTime = 0;

namespace {

constexpr int line_size = vask::dblib::csvLineSize;
// The pause must exceed this: 4 seconds after the last addition a flush still returns, at 5 it
// goes ahead.
constexpr int quiet_seconds = 4;
// Bytes from one name to the next in the buffer GetGroupMembersFromFile fills; a name takes at
// most 33 of them, terminator included.
constexpr int member_slot = 64;

constexpr auto nextLine = vask::dblib::nextCsvLine;
constexpr auto column = vask::dblib::headerColumn;

long now()
{
    return static_cast<long>(vask::wallNow().tv_sec);
}

using vask::dblib::unsafePathPart;

// The directory must end with its own separator, as GROUPS is appended directly. The longest
// result is 128 + 6 + 1 + 32 + 1 + 32 = 200 characters, which fits the buffer. Callers append the
// extension or a further path part.
std::string groupBase(const char* directory, const char* context, const char* name)
{
    char base[line_size + 64];
    std::snprintf(base, sizeof base, "%.128sGROUPS%c%.32s%c%.32s", directory, '/', context, '/', name);
    return base;
}

} // namespace

// Copies the file row by row while looking for the value, and appends it only when no row matched.
// Comment and blank lines are skipped by nextLine, so a rewritten file no longer has them. A flush
// calls this with hDbMutex already held, so the same thread takes it again here.
int addToGroupCacheFile(const char* basePath, const char* columnName, const char* value, int width)
{
    vask::ScopedSystemMutex lock(hDbMutex, gSystemTick);
    if (!lock.held())
        return 132;
    char target[line_size + 8], temporary[line_size + 8];
    std::snprintf(target, sizeof target, "%.250s.csv", basePath);
    std::snprintf(temporary, sizeof temporary, "%.250s.tmp", basePath);
    struct stat info {};
    if (stat(target, &info) != 0) {
        std::string directory(basePath);
        // Cuts behind the last slash: "c/GROUPS/A/G" becomes "c/GROUPS/A/". With no slash, npos +
        // 1 wraps to 0 and the string becomes empty.
        directory.erase(directory.find_last_of('/') + 1);
        makeDirectoryPath(directory.c_str(), -1);
    }
    CacheFileRewrite rewrite(target, temporary);
    if (const int cc = rewrite.open())
        return cc;
    FILE* out = rewrite.out();
    FILE* in = rewrite.in();
    bool present = false;
    char line[line_size];
    if (in != nullptr && nextLine(in, line)) {
        // Must come before the rows are read, as they reuse the line buffer.
        const int at = column(line, columnName);
        if (at < 0)
            return 50;
        // Only the header is put in upper case; rows are copied as read. The cast keeps toupper
        // defined for characters above 127.
        for (char* c = line; *c != '\0'; ++c)
            *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        std::fprintf(out, "%s\n", line);
        while (nextLine(in, line)) {
            present = present || csvnamcmp(value, line, at, width) == 0;
            std::fprintf(out, "%s\n", line);
        }
    } else {
        std::fprintf(out, "%s\n", columnName);
    }
    // A member already listed leaves the file as it is.
    if (present)
        return 0;
    std::fprintf(out, "%.*s\n", width, value);
    return rewrite.commit();
}

int addServerToGroupCacheFile(const char* directory, const char* context, const char* group, const char* member)
{
    if (directory == nullptr || member == nullptr)
        return 20;
    // Both names become path parts, so a null or empty one, or one that could leave the directory,
    // is refused before a path is built.
    if (unsafePathPart(context) || unsafePathPart(group))
        return 141;
    return addToGroupCacheFile(groupBase(directory, context, group).c_str(), "Members", member, 32);
}

int addDeviceToMemberCacheFile(const char* directory, const char* context, const char* member, const char* device)
{
    if (directory == nullptr || device == nullptr)
        return 20;
    if (unsafePathPart(context) || unsafePathPart(member))
        return 141;
    // The member's name is a directory here, giving GROUPS/context/member/devices.csv, beside the
    // group files of that context.
    const std::string base = groupBase(directory, context, member) + "/devices";
    return addToGroupCacheFile(base.c_str(), "Devices", device, 64);
}

// Only queues the item, without file work. Null texts are stored as empty and long ones are cut to
// their field's width.
int addToGroupCacheList(const char* context, const char* group, const char* member, const char* device)
{
    if (gIsEquipmentNameServer || gIsGroupNameServer)
        return 0;
    vask::ScopedSystemMutex lock(hDbMutex, gSystemTick);
    if (!lock.held())
        return 132;
    auto* item = static_cast<GrpCacheItem*>(std::calloc(1, sizeof(GrpCacheItem)));
    if (item == nullptr) {
        if (vaskDebug)
            dbglog("cannot add item to group cache list : %.32s", cc2str(60));
        return 60;
    }
    std::snprintf(item->context, sizeof item->context, "%.32s", context != nullptr ? context : "");
    std::snprintf(item->group, sizeof item->group, "%.32s", group != nullptr ? group : "");
    std::snprintf(item->member, sizeof item->member, "%.32s", member != nullptr ? member : "");
    std::snprintf(item->device, sizeof item->device, "%.64s", device != nullptr ? device : "");
    item->next = gGrpCacheList;
    gGrpCacheList = item;
    // Each addition restarts the quiet period, so a burst of additions is written after it ends.
    gLastGroupCacheAddTime = now();
    ++nGrpCacheListItems;
    return 0;
}

// A limit of zero or less empties the list. The results of the two writes are not looked at: an
// item leaves the list and is freed either way.
void flushGroupCacheList(int limit)
{
    if (now() - gLastGroupCacheAddTime <= quiet_seconds)
        return;
    vask::ScopedSystemMutex lock(hDbMutex, gSystemTick);
    if (!lock.held())
        return;
    if (vaskDebug > 2 && nGrpCacheListItems > 0)
        dbglog("need to remove %d items from the group cache list", nGrpCacheListItems);
    int written = 0;
    while (gGrpCacheList != nullptr && (limit <= 0 || written <= limit)) {
        GrpCacheItem* item = gGrpCacheList;
        gGrpCacheList = item->next;
        addServerToGroupCacheFile(gAddrCacheFilePath, item->context, item->group, item->member);
        addDeviceToMemberCacheFile(gAddrCacheFilePath, item->context, item->member, item->device);
        std::free(item);
        ++written;
        --nGrpCacheListItems;
    }
    if (gGrpCacheList == nullptr && nGrpCacheListItems != 0) {
        msglog(0, "correct group cache list size from %d to 0", nGrpCacheListItems);
        nGrpCacheListItems = 0;
    }
    if (written > 0)
        feclogEx(1, "flushed %d items to group cache list", written);
}

// The buffer in *holder must be null or come from malloc or calloc, since it may be freed here.
// Results 20 and 141 leave holder and capacity untouched; later errors free the buffer and clear
// both.
int GetGroupMembersFromFile(const char* directory, const char* context, const char* group, char** holder, int* capacity)
{
    if (directory == nullptr || holder == nullptr || capacity == nullptr)
        return 20;
    if (unsafePathPart(context) || unsafePathPart(group))
        return 141;
    const std::string file = groupBase(directory, context, group) + ".csv";
    int cc = 0;
    const int count = GetDataBaseSize(file.c_str());
    FILE* in = nullptr;
    if (count < 0) {
        cc = -count;
    } else {
        // A large enough buffer is reused, yet *capacity then becomes the row count. With capacity
        // 10 and 3 rows the buffer stays and capacity turns 3, so a later file of 5 rows gets a
        // new buffer.
        if (*capacity < count) {
            std::free(*holder);
            *holder = static_cast<char*>(std::calloc(static_cast<std::size_t>(count > 0 ? count : 1), member_slot));
            if (*holder == nullptr)
                cc = 60;
        }
        *capacity = count;
        in = cc == 0 ? std::fopen(file.c_str(), "r") : nullptr;
        char line[line_size];
        if (cc == 0 && (in == nullptr || !nextLine(in, line)))
            cc = 42;
        const int at = cc == 0 ? column(line, "MEMBERS") : -1;
        if (cc == 0 && at < 0)
            cc = 50;
        // The bound on i protects the buffer if the file has gained rows since they were counted.
        // Row 2 lands at byte 128.
        for (int i = 0; cc == 0 && i < count && nextLine(in, line); ++i) {
            char member[32 + 1] = "";
            getColumnStr(at, line, member, 32);
            std::memcpy(*holder + i * member_slot, member, sizeof member);
        }
    }
    if (in != nullptr)
        std::fclose(in);
    if (cc != 0) {
        std::free(*holder);
        *holder = nullptr;
        *capacity = 0;
        feclog("group file %.256s : %.32s", file.c_str(), cc2str(cc));
    }
    return cc;
}

// Gives -1 when the device is listed and 0 otherwise, including for refused names and a file that
// cannot be opened.
int grpFileHasDevice(const char* directory, const char* context, const char* member, const char* device)
{
    if (directory == nullptr || device == nullptr || unsafePathPart(context) || unsafePathPart(member))
        return 0;
    const std::string file = groupBase(directory, context, member) + "/devices.csv";
    FILE* in = std::fopen(file.c_str(), "r");
    if (in == nullptr)
        return 0;
    char line[line_size];
    int found = 0;
    // Without a header line or the column this is -1, and the search loop does not run.
    const int at = nextLine(in, line) ? column(line, "DEVICES") : -1;
    while (at >= 0 && found == 0 && nextLine(in, line))
        if (csvnamcmp(device, line, at, 64) == 0)
            found = -1;
    std::fclose(in);
    return found;
}
