// The history home, where the long-term files and "historymf.csv" live, and the static area
// beside it for saved files.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hstlib_internal.h"
#include "vask/csvlib_files.h"
#include "vask/hstlib.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"

char arcDbPathSaved[128 + 1] = "";

namespace {

constexpr std::size_t homeLimit = 120;  // the longest home whose file paths are never cut

bool homeFixed = false;
bool homeRefused = false;
bool staticFixed = false;

// Written only when it changes: a start fixes the home again after a stop, while a read that the
// stop left to its thread may still make its file names from it.
void store(char* destination, const std::string& path)
{
    char text[128];
    std::snprintf(text, sizeof text, "%.127s", path.c_str());
    if (std::strncmp(destination, text, sizeof text) != 0)
        std::memcpy(destination, text, sizeof text);
}

// An empty path becomes "."; a missing '/' is added while the path has room for it.
void normalise(char* path)
{
    if (path[0] == '\0')
        std::strcpy(path, ".");
    const std::size_t n = std::strlen(path);
    if (path[n - 1] != '/' && n <= 127) {
        path[n] = '/';
        path[n + 1] = '\0';
    }
}

// File paths are made with room for 128 characters of the home: a longer home would be cut
// and every file land elsewhere, so it is refused and local history stays off.
bool refuseLongHome(const std::string& home)
{
    homeRefused = home.size() > homeLimit;
    if (homeRefused)
        feclogEx(2, "HIST: history home %.128s is longer than %zu characters: local history is off", home.c_str(),
                 homeLimit);
    return homeRefused;
}

std::string fromEnvironment()
{
    for (const char* name : {"VASK_HISTORY_HOME", "HISTORY_HOME", "HISTORYDB"})
        if (const char* value = std::getenv(name))
            return value;
    return {};
}

// One leading double quote dropped, the text cut at the next one.
std::string unquoted(std::string text)
{
    if (!text.empty() && text[0] == '"')
        text.erase(0, 1);
    const std::size_t quote = text.find('"');
    if (quote != std::string::npos)
        text.erase(quote);
    return text;
}

// The server home's HISTORY; files of the older place beside the server home move into it
// when it is still empty and no other server writes there.
std::string defaultHome()
{
    const std::string server = fecDbPath[0] != '\0' ? std::string(fecDbPath, strnlen(fecDbPath, 128)) : "./";
    const std::string home = server + "HISTORY";
    const std::string old = server + "../HISTORY";
    if (hasFilesOfType(old.c_str(), "*.*") && !hasFilesOfType(home.c_str(), "*.*")) {
        if (hstlib::manifestListsOtherServers(old.c_str()))
            feclogEx(1, "HIST: %.128s is shared with other servers: its files stay there", old.c_str());
        else
            moveFiles(old.c_str(), home.c_str());
    }
    return home;
}

} // namespace

bool hstlib::historyHomeFixed()
{
    return homeFixed;
}

void hstlib::forgetHistoryHome()
{
    homeFixed = false;
}

int historyHomeIsUsable()
{
    return homeFixed && !homeRefused ? -1 : 0;
}

void fixHistoryRepository()
{
    std::string home(arcDbPath, strnlen(arcDbPath, 128));
    if (home.empty())
        home = fromEnvironment();
    if (home.empty())
        home = defaultHome();
    home = unquoted(home);
    homeFixed = true;
    if (refuseLongHome(home))
        return;
    store(arcDbPath, home);
    validateHistoryHomePath();
}

int validateHistoryHomePath(const char* path)
{
    if (path != nullptr) {
        const std::string home = unquoted(path);
        if (refuseLongHome(home))
            return 0;
        store(arcDbPath, home);
    }
    normalise(arcDbPath);
    return 0;
}

int SetHistoryFilesRepository(const char* path)
{
    if (path == nullptr)
        return 0;
    homeFixed = true;
    if (refuseLongHome(path))
        return 0;
    store(arcDbPath, path);
    validateHistoryHomePath();
    feclog("HISTORY HOME repository %.128s set by API", arcDbPath);
    return 0;
}

const char* GetHistoryFilesRepository()
{
    return arcDbPath;
}

int SetHistoryStaticFilesRepository(const char* path)
{
    if (path == nullptr)
        return 0;
    store(arcDbPathSaved, path);
    normalise(arcDbPathSaved);
    staticFixed = true;
    feclog("HISTORY static repository set to %.128s by API", arcDbPathSaved);
    return 0;
}

const char* GetHistoryStaticFilesRepository()
{
    return arcDbPathSaved;
}

int moveFiles(const char* source, const char* target)
{
    if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0' ||
        std::strcmp(source, target) == 0)
        return 0;
    struct stat info{};
    if (::stat(target, &info) != 0 && !makeDirectoryPath(target, 1))
        return 0;
    DIR* directory = ::opendir(source);
    if (directory == nullptr)
        return 0;
    int moved = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        char from[256 + 1], to[256 + 1];
        const int a = std::snprintf(from, sizeof from, "%.200s%c%s", source, '/', entry->d_name);
        const int b = std::snprintf(to, sizeof to, "%.200s%c%s", target, '/', entry->d_name);
        if (a < 0 || b < 0 || a > 256 || b > 256)
            continue;
        moved += std::rename(from, to) == 0;
    }
    ::closedir(directory);
    ::rmdir(source);
    return moved;
}

int fixHistoryStaticRepository()
{
    if (!staticFixed) {
        if (arcDbPathSaved[0] == '\0')
            std::snprintf(arcDbPathSaved, sizeof arcDbPathSaved, "%.120sSAVED%c", arcDbPath, '/');
        staticFixed = true;
        feclog("HISTORY static repository : %s", arcDbPathSaved);
    }
    for (int i = 0; hstTbl != nullptr && i < nHistoryRecords; ++i)
        hstTbl[i].stsSaved = checkForSavedFiles(hstTbl[i].index);
    return nHistoryRecords;
}
