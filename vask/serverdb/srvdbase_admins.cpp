/*
 * Loads the names in admins.csv into a table behind one mutex and answers whether a user may
 * manage the server. getAdmins reads the file first and swaps the table in afterwards; the queries
 * then work on that table. With no file found, isAdmin accepts each user, while a file without
 * usable names accepts nobody.
 */
#include "vask/srvdbase_users.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "srvdbase_column_reader.h"
#include "vask/dbtools.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/ttycmd.h"

namespace {

// A name of 16 characters fills its slot with no terminator, so readers need a bounded compare, a
// fixed-size copy or %.16s.
constexpr int adminWidth = 16;
using AdminName = char[adminWidth];

std::mutex adminsMutex;
AdminName* gFecAdmins = nullptr;
int gNumFecAdmins = 0;
// Only a missing file opens remote management to everybody; a file naming none, or one
// without a usable header, lets nobody in.
bool gAdminsFileFound = false;

} // namespace

int getAdmins()
{
    const std::string path = std::string(fecDbPath) + "admins.csv";
    const int lines = GetCsvDataBaseSize(path.c_str());
    std::vector<std::string> names;
    int cc = 0;
    if (lines > 0) {
        cc = readCsvColumn(path.c_str(), {"USERS", "USERNAME"}, adminWidth, [&names, lines](const char* name) {
            names.emplace_back(name);
            return static_cast<int>(names.size()) < lines;
        });
        // A failed read drops the names gathered so far, so a partial list never takes effect.
        if (cc != 0)
            names.clear();
    }
    auto* list = names.empty() ? nullptr
                               : static_cast<AdminName*>(std::calloc(names.size(), sizeof(AdminName)));
    if (!names.empty() && list == nullptr)
        cc = 74;
    {
        // Table, count and flag change under one lock, so no query sees a new count with an old
        // table.
        const std::lock_guard<std::mutex> lock(adminsMutex);
        std::free(gFecAdmins);
        gFecAdmins = list;
        gNumFecAdmins = list != nullptr ? static_cast<int>(names.size()) : 0;
        for (int i = 0; i < gNumFecAdmins; ++i)
            std::strncpy(gFecAdmins[i], names[static_cast<std::size_t>(i)].c_str(), adminWidth);
        // Other negative sizes still count as a file found, which keeps access closed after a read
        // error.
        gAdminsFileFound = lines != -42;
    }
    if (lines < 0)
        return lines == -42 ? 42 : -lines;
    if (cc != 0 || names.empty())
        return cc;
    feclog("found %d registered administrators: allow remote management", static_cast<int>(names.size()));
    SetAllowRemoteManagement(-1);
    return 0;
}

int isAdmin(const char* user)
{
    const std::lock_guard<std::mutex> lock(adminsMutex);
    if (!gAdminsFileFound)
        return -1;
    if (user == nullptr)
        return 0;
    for (int i = 0; i < gNumFecAdmins; ++i)
        if (strncasecmp(gFecAdmins[i], user, adminWidth) == 0)
            return -1;
    return 0;
}

// A null or empty user is refused here even without a file, where isAdmin would say -1.
int AssertIsAdministrator(const char* user)
{
    if (user == nullptr || *user == '\0')
        return 0;
    if (isAdmin(user))
        return -1;
    feclogEx(0, "user %.16s is not an authorized administrator", user);
    return 0;
}

int numAdministrators()
{
    const std::lock_guard<std::mutex> lock(adminsMutex);
    return gAdminsFileFound ? gNumFecAdmins : 0;
}

// Slots are copied whole, so a 16-character name arrives unterminated; null names or no capacity
// give 0.
int GetAdministrators(char (*names)[16], int capacity)
{
    const std::lock_guard<std::mutex> lock(adminsMutex);
    int n = 0;
    for (; names != nullptr && n < capacity && n < gNumFecAdmins; ++n)
        std::memcpy(names[n], gFecAdmins[n], adminWidth);
    return n;
}

int dumpRegisteredAdmins()
{
    const std::lock_guard<std::mutex> lock(adminsMutex);
    if (gNumFecAdmins == 0)
        return ttyoutput("There are no registered administrators !\n");
    ttyoutput("Registered administrators:\n");
    for (int i = 0; i < gNumFecAdmins; ++i)
        ttyoutput("  %.16s", gFecAdmins[i]);
    return 0;
}
