/*
 * Keeps for each module a list of the users who follow it, in memory and in followers.csv in the
 * module's own directory. getFollowersFromFile has to run first: it creates the table that
 * addFollower needs, even when there is no file yet. After that each added or removed name changes
 * the table and rewrites the whole file from it. One mutex covers the tables of all modules, and
 * the file is written while it is held, so file and list change in the same order.
 */
#include "vask/srvdbase_users.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "srvdbase_column_reader.h"
#include "runtime/syslib_replace_file.h"
#include "vask/csvlib_files.h"
#include "vask/dbtools.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/ttycmd.h"

namespace {

// A name of exactly 64 characters fills its slot without a terminator, so reads of a slot must be
// bounded by this width.
constexpr int nameWidth = 64;
// Slots added each time a table is enlarged, and the spare room left after loading a file.
constexpr int growth = 25;
// Every caller of a module joins its followers; the list and its file stay bounded.
constexpr int followerLimit = 1000;
using FollowerName = char[nameWidth];

// Followers change in the server cycle and in callers' threads alike.
std::mutex followersMutex;
// Nonzero makes addFollower and rmvFollower report success without doing anything; loading,
// listing and writing still work.
int gIgnoreFollowers = 0;

std::string moduleDirectory(const ExportListItem* item)
{
    // The local name is at most 6 characters and may lack a terminator. fecDbPath is joined as it
    // stands, so it must end with its separator.
    return std::string(fecDbPath) + std::string(item->localName, strnlen(item->localName, 6));
}

bool grow(ExportListItem* item, int capacity)
{
    // The caller holds the lock and passes a capacity that covers the present names and fits 16
    // bits. The old table is released only after the copy, so a failed allocation leaves the list
    // as it was.
    auto* names = static_cast<FollowerName*>(std::calloc(static_cast<std::size_t>(capacity), sizeof(FollowerName)));
    if (names == nullptr)
        return false;
    if (item->followers != nullptr)
        std::memcpy(names, item->followers, static_cast<std::size_t>(item->numFollowers) * sizeof(FollowerName));
    std::free(item->followers);
    item->followers = names;
    item->followerCapacity = static_cast<std::int16_t>(capacity);
    return true;
}

// The module's followers file written anew from the list; the lock is held.
int writeLocked(ExportListItem* item)
{
    // With nofeclog set no followers file is written, and the list lives in memory only.
    if (nofeclog)
        return 38;
    const std::string directory = moduleDirectory(item);
    const std::string path = directory + "/followers.csv";
    std::string text = "USER_NAME\n";
    for (int i = 0; i < item->numFollowers; ++i)
        text += std::string(item->followers[i], strnlen(item->followers[i], nameWidth)) + "\n";
    int cc = replaceFileContents(path.c_str(), text);
    if (cc != 0) {
        // The first write may fail just because the module has no directory yet, so it is created
        // and the write tried once more.
        makeDirectoryPath(directory.c_str(), 0);
        cc = replaceFileContents(path.c_str(), text);
    }
    if (cc != 0) {
        feclogEx(2, "could not open %.256s", path.c_str());
        return 21;
    }
    return 0;
}

bool isSilentModule(const ExportListItem* item)
{
    return std::strncmp(item->localName, "ENSEQM", 6) == 0 || std::strncmp(item->localName, "GRPEQM", 6) == 0;
}

int findFollower(const ExportListItem* item, const char* user, std::size_t length)
{
    for (int i = 0; i < item->numFollowers; ++i) {
        const char* entry = item->followers[i];
        // Lengths are compared first, so "ann" does not match "anna". Case is ignored.
        if (strnlen(entry, nameWidth) == length && strncasecmp(entry, user, length) == 0)
            return i;
    }
    return -1;
}

// Names come from peers and are written one per line: a control character (a line break above
// all) would forge rows of the followers file.
bool isPrintableName(const char* user, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
        if (std::iscntrl(static_cast<unsigned char>(user[i])))
            return false;
    return true;
}

} // namespace

int getFollowersFromFile(const char* module)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return 86;
    const std::string path = moduleDirectory(item) + "/followers.csv";
    const int lines = GetCsvDataBaseSize(path.c_str());
    // A missing or unreadable file counts as empty, which still leads to a usable table.
    const int count = lines > 0 ? lines : 0;
    const std::lock_guard<std::mutex> lock(followersMutex);
    std::free(item->followers);
    item->followers = nullptr;
    item->numFollowers = item->followerCapacity = 0;
    // Three lines give a capacity of 28: room for the names in the file plus 25 new ones before
    // the table has to grow.
    if (count + growth > INT16_MAX || !grow(item, count + growth))
        return 74;
    if (count == 0)
        return 0;
    const int cc = readCsvColumn(path.c_str(), {"USER_NAME"}, nameWidth, [item](const char* name) {
        if (*name != '\0')
            std::strncpy(item->followers[item->numFollowers++], name, nameWidth);
        // Turns false once as many names are stored as lines were counted, so a file that has
        // grown since then cannot overrun the table.
        return item->numFollowers < item->followerCapacity - growth;
    });
    // A read that fails halfway discards the names but keeps the table, so followers can still be
    // added.
    if (cc != 0)
        item->numFollowers = 0;
    return cc;
}

int writeFollowersToFile(const char* module)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return 86;
    const std::lock_guard<std::mutex> lock(followersMutex);
    return writeLocked(item);
}

int addFollower(const char* module, const char* user, int length)
{
    if (gIgnoreFollowers)
        return 0;
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return 86;
    if (isSilentModule(item) || user == nullptr)
        return 0;
    // The user text need not be terminated within the given length. Longer names are cut to 64
    // characters, and a negative length counts as 0.
    const std::size_t used = strnlen(user, static_cast<std::size_t>(length < 0 ? 0 : std::min(length, nameWidth)));
    if (used == 0)
        return 0;
    if (!isPrintableName(user, used))
        return 141;
    const std::lock_guard<std::mutex> lock(followersMutex);
    // No table means that getFollowersFromFile has not set one up for this module.
    if (item->followers == nullptr)
        return 152;
    if (findFollower(item, user, used) >= 0)
        return 135;
    if (item->numFollowers >= followerLimit)
        return 77;
    if (item->numFollowers >= item->followerCapacity &&
        (item->followerCapacity + growth > INT16_MAX || !grow(item, item->followerCapacity + growth)))
        return 74;
    char* slot = item->followers[item->numFollowers++];
    // The slot may still hold a name left behind by rmvFollower, and a shorter new name would keep
    // its tail.
    std::memset(slot, 0, nameWidth);
    std::memcpy(slot, user, used);
    writeLocked(item);
    // True only for the call that fills the last place, so the message is not repeated for each
    // refused name.
    if (item->numFollowers == followerLimit)
        feclog("%.6s followers list is full (%d names): no further followers are added", item->localName,
               followerLimit);
    return 0;
}

int rmvFollower(const char* module, const char* user)
{
    if (gIgnoreFollowers)
        return 0;
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return 86;
    const std::lock_guard<std::mutex> lock(followersMutex);
    if (item->followers == nullptr || item->numFollowers == 0)
        return 152;
    const int at = user != nullptr ? findFollower(item, user, strnlen(user, nameWidth)) : -1;
    if (at < 0)
        return 181;
    // Closes the gap and keeps the order: removing index 1 of 5 moves the 3 names after it. For
    // the last name nothing is moved.
    std::memmove(item->followers[at], item->followers[at + 1],
                 static_cast<std::size_t>(item->numFollowers - at - 1) * sizeof(FollowerName));
    --item->numFollowers;
    writeLocked(item);
    return 0;
}

int GetFollowers(const char* module, char (*names)[64], int capacity)
{
    const ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return -86;
    const std::lock_guard<std::mutex> lock(followersMutex);
    int n = 0;
    // All 64 bytes are copied, so a full name reaches the caller without a terminator. A null
    // array gives 0.
    for (; names != nullptr && n < capacity && n < item->numFollowers; ++n)
        std::memcpy(names[n], item->followers[n], 64);
    return n;
}

void SetIgnoreFollowers(int flag)
{
    gIgnoreFollowers = flag;
}

int dumpFollowerList(const char* module)
{
    // Without a module name the loop below walks to the last entry of ExportList and that module
    // is shown.
    ExportListItem* item = nullptr;
    if (module != nullptr && *module != '\0')
        item = getExportListItem(module);
    else
        for (item = ExportList; item != nullptr && item->next != nullptr; item = item->next) {
        }
    if (item == nullptr)
        return 86;
    const std::lock_guard<std::mutex> lock(followersMutex);
    ttyoutput("known followers of %.6s:\n", item->localName);
    for (int i = 0; i < item->numFollowers; ++i)
        ttyoutput("  %.16s", item->followers[i]);
    return 0;
}
