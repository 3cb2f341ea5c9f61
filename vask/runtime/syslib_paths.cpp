/*
 * Settles the server's home and log directories and the user names, and builds file names from the
 * home directory. The environment is applied once, through fixFecRepository, and a home set
 * earlier with SetFecHome outranks it. Non-empty directories set here end in a slash, which
 * fixDbFileName relies on when it joins home, module and file. The user names are also settled
 * once, on the first call of whoami; GetSystemUserName only reads the result.
 */
#include "vask/syslib_paths.h"

#include <initializer_list>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "syslib_neighbours.h"
#include "vask/almlib.h"
#include "vask/csvlib_files.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_strings.h"
#include "vask/ttycmd.h"

char fecDbPath[128 + 1] = "";
int gFecHomeEstablished = 0;
char gUserName[16 + 1] = "";
const char* TimeServerHostPtr = nullptr;

namespace {

// A threshold of any size in bytes, the largest one for a count of kilobytes beyond it.
long kilobytesAsBytes(long kilobytes)
{
    // The limit is divided because the product of a large count would overflow before it could be
    // compared.
    return kilobytes > LONG_MAX / 1024 ? LONG_MAX : kilobytes * 1024L;
}

constexpr std::size_t path_length = 128;
constexpr std::size_t user_name_length = 16;

// The first of the variables that is set, or null.
const char* firstVariable(std::initializer_list<const char*> names)
{
    // A variable set to an empty text counts as set and hides the later names.
    for (const char* name : names)
        if (const char* value = std::getenv(name))
            return value;
    return nullptr;
}

bool isTrue(const char* value)
{
    return value != nullptr && stricmp(value, "TRUE") == 0;
}

// The text is cut to 127 characters, so the added slash and terminator land at the latest on
// indexes 127 and 128; the target needs 129 bytes.
void setDirectory(char* path, const char* value)
{
    std::snprintf(path, path_length, "%.127s", value);
    assertPathDelimiter(path, static_cast<int>(path_length));
}

// A value of "/data|5000" sets a threshold of 5000 for "/data".
void readDiskBlocksThreshold(const char* value)
{
    const char* bar = std::strchr(value, '|');
    if (bar == nullptr)
        return;  // a path and a count cannot be told apart without the '|'
    char path[path_length] = "";
    std::snprintf(path, sizeof path, "%.*s", static_cast<int>(bar - value), value);
    SetFreeBlocksAlarmThreshold(path, std::atol(bar + 1));
}

// An equipment name server ignores all of these variables, so its flag must be set before the
// first fixFecRepository call. Each variable that is set overwrites its setting, including one
// made earlier through a setter, except for the home and log paths, which have flags to protect
// them.
void readEnvironment()
{
    if (gIsEquipmentNameServer)
        return;
    if (const char* home = firstVariable({"FEC_HOME", "FECDB"}); home != nullptr && !gFecHomeEstablished)
        setDirectory(fecDbPath, home);
    // This has to follow the home directory, which is the default for the log path.
    if (!gFeclogPathEstablished) {
        const char* log = firstVariable({"FEC_LOG", "FECLOG"});
        setDirectory(gFeclogPath, log != nullptr ? log : fecDbPath);
    }
    if (const char* depth = firstVariable({"FEC_LOGDEPTH", "FECLOGDEPTH", "LOGDEPTH"}))
        FeclogDepth = std::atoi(depth) < minimumLogDepth ? minimumLogDepth : std::atoi(depth);
    if (const char* rate = firstVariable({"FEC_POLLRATE", "FECPOLLRATE"}))
        SetMinimumAllowedPollingInterval(std::atoi(rate));
    if (const char* size = firstVariable({"FEC_WORKAREASIZE", "FECWORKAREASIZE"})) {
        constexpr int smallest_work_area = 4096;
        const int bytes = std::atoi(size);
        // A size of 1000 is raised to 4096, and so is text that atoi reads as 0.
        MaxSystemTransportSize = bytes < smallest_work_area ? smallest_work_area : bytes;
    }
    if (const char* value = std::getenv("FEC_REMOTE_MANAGEMENT"))
        SetAllowRemoteManagement(isTrue(value) ? -1 : 0);
    if (const char* value = std::getenv("FEC_DIE_INUSE"))
        gDieOnAddrInUse = isTrue(value) ? -1 : 0;
    if (const char* value = std::getenv("FEC_DIE_SOCKETERROR"))
        gDieOnSocketErrors = isTrue(value) ? -1 : 0;
    // TRUE gives 1, FULL gives 2 and other values give 0, in either letter case.
    if (const char* value = std::getenv("FEC_FILES_ALLOW_SCAN"))
        SetLogFileAllowScan(isTrue(value) ? 1 : stricmp(value, "FULL") == 0 ? 2 : 0);
    if (const char* value = std::getenv("FEC_LAZY_SCHEDULING"))
        gSchedulePropertyLazy = isTrue(value) ? -1 : 0;
    if (const char* value = std::getenv("FEC_MINIMUM_FREE_MAINBLOCKS"))
        SetAvailableMemoryThreshold(kilobytesAsBytes(std::atol(value)));
    if (const char* value = std::getenv("FEC_MINIMUM_FREE_DISKBLOCKS"))
        readDiskBlocksThreshold(value);
}

std::once_flag repositoryOnce;

} // namespace

// Later calls do nothing, so changes to the environment after the first call have no effect.
// Concurrent first callers wait until the settings are complete.
void fixFecRepository()
{
    std::call_once(repositoryOnce, readEnvironment);
}

// Refused with 135 once the services are started or when the process is a name server. A null path
// gives an empty home, which makes the built file names relative to the working directory.
int SetFecHome(const char* path)
{
    if (__atomic_load_n(&gInitVaskServicesDone, __ATOMIC_ACQUIRE) || gIsEquipmentNameServer || gIsGroupNameServer)
        return 135;
    std::snprintf(fecDbPath, path_length, "%s", path != nullptr ? path : "");
    assertPathDelimiter(fecDbPath, static_cast<int>(path_length));
    // Keeps readEnvironment from replacing this path if it runs later.
    gFecHomeEstablished = -1;
    feclog("set FEC_HOME to %s", fecDbPath);
    return 0;
}

const char* GetFecHome()
{
    return fecDbPath;
}

// Without a module the file lies directly in the home directory. Otherwise the module name is cut
// to six characters and its directory is created if needed: home "/srv/", module "ABCDEFGH" and
// file "x.csv" give "/srv/ABCDEF/x.csv", or "/srv/ABCDEF/cache/x.csv" with cache set. Asking for a
// cached name also deletes the uncached copy, so the call is more than a lookup.
int fixDbFileName(char* out, const char* module, const char* file, int cache)
{
    if (out == nullptr || file == nullptr)
        return 20;
    if (module == nullptr) {
        std::snprintf(out, dbFileNameSize, "%.128s%s", fecDbPath, file);
        return 0;
    }
    char directory[path_length + 16];
    std::snprintf(directory, sizeof directory, "%.128s%.6s", fecDbPath, module);
    if (cache) {
        // The copy outside the cache would be read in its place.
        const char* stale = std::strcmp(file, "almwatchmf.csv") == 0 ? "almwatmf.csv" : file;
        char old[dbFileNameSize];
        std::snprintf(old, sizeof old, "%.144s/%s", directory, stale);
        std::remove(old);
        std::snprintf(directory, sizeof directory, "%.128s%.6s%ccache", fecDbPath, module, '/');
    }
    // When the directory cannot be made, the name falls back to the home directory and the result
    // is still 0.
    if (makeDirectoryPath(directory, -1))
        std::snprintf(out, dbFileNameSize, "%.144s%c%s", directory, '/', file);
    else
        std::snprintf(out, dbFileNameSize, "%.128s%s", fecDbPath, file);
    return 0;
}

// Reads the first file that opens, trying csv before xml in each place, and returns the number of
// bytes read. An empty file ends the search too, with 0.
int readSelfTest(const char* module, char* buffer, int size)
{
    if (buffer == nullptr || size < 1)
        return 0;
    buffer[0] = '\0';
    const char* const files[] = {"selftest.csv", "selftest.xml"};
    // The module's own files first, then the server home's.
    for (int pass = module != nullptr ? 0 : 1; pass < 2; ++pass) {
        for (const char* file : files) {
            const char* owner = pass == 0 ? module : nullptr;
            // Comparing pointers is enough here, because file is copied from the array itself.
            if (owner == nullptr && ignoreCommonDbFiles && file == files[1])
                continue;
            char path[dbFileNameSize];
            fixDbFileName(path, owner, file, 0);
            std::FILE* in = std::fopen(path, "r");
            if (in == nullptr)
                continue;
            const std::size_t count = std::fread(buffer, 1, static_cast<std::size_t>(size), in);
            std::fclose(in);
            return static_cast<int>(count);
        }
    }
    return 0;
}

// RDATE outranks TimeServerHostPtr, and the exact text "NONE" from either means no host. The
// result lives in a buffer of the calling thread, and that thread's next call may overwrite it.
const char* getTimeServerHost()
{
    thread_local char host[64];
    const char* name = std::getenv("RDATE");
    if (name == nullptr)
        name = TimeServerHostPtr;
    if (name == nullptr || std::strcmp(name, "NONE") == 0)
        return nullptr;
    std::snprintf(host, sizeof host, "%s", name);
    return host;
}

namespace {

char processUserName[user_name_length + 1] = "";
std::once_flag userNameOnce;

// The account name of the real user, without running any program.
void accountName(char* name, std::size_t size)
{
    // sysconf gives -1 when the system names no limit, hence the fixed size for small answers.
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (bufferSize < 1024)
        bufferSize = 16384;
    char* buffer = static_cast<char*>(std::malloc(static_cast<std::size_t>(bufferSize)));
    if (buffer == nullptr)
        return;
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, so found must be checked as well. The
    // name points into buffer and has to be copied before the free.
    if (getpwuid_r(getuid(), &entry, buffer, static_cast<std::size_t>(bufferSize), &found) == 0 &&
        found != nullptr)
        std::snprintf(name, size, "%s", found->pw_name);
    std::free(buffer);
}

// CONTROLUSER comes first, then the account name, then "UNKNOWN", so the upper-cased result is
// never empty.
void findUserName()
{
    if (const char* user = std::getenv("CONTROLUSER"); user != nullptr && user[0] != '\0')
        std::snprintf(processUserName, sizeof processUserName, "%s", user);
    else
        accountName(processUserName, sizeof processUserName);
    if (processUserName[0] == '\0')
        std::snprintf(processUserName, sizeof processUserName, "UNKNOWN");
    strupr(processUserName);
    // A caller name that was already set is kept. Both arrays have the same size, so the copy
    // includes the terminator.
    if (gUserName[0] == '\0')
        std::memcpy(gUserName, processUserName, sizeof gUserName);
}

} // namespace

// Returns the logged-in user but copies the caller name, gUserName, into name; the two differ when
// gUserName was set beforehand. The target needs room for 16 characters.
const char* whoami(char* name)
{
    std::call_once(userNameOnce, findUserName);
    if (name != nullptr && name != gUserName) {
        // A field of 16 characters, terminated only when shorter.
        const std::size_t length = strnlen(gUserName, user_name_length);
        std::memcpy(name, gUserName, length);
        if (length < user_name_length)
            name[length] = '\0';
    }
    if (vaskDebug)
        dbglog("caller is %.16s, logged in user: %.16s", gUserName, processUserName);
    return processUserName;
}

const char* GetSystemUserName()
{
    return gUserName;
}

// A path starting with "./" or with a drive such as "c:" counts as absolute too. Texts shorter
// than two characters do not, and that includes "/" alone.
int isAbsolutePath(const char* path)
{
    if (path == nullptr || std::strlen(path) < 2)
        return 0;
    return path[0] == '/' || path[0] == '\\' || (path[0] == '.' && path[1] == '/') || path[1] == ':'
               ? -1
               : 0;
}

// The endings need no dot and ignore case, so "data.TMP" and "footmp" both match.
int isTmpFile(const char* name)
{
    if (name == nullptr)
        return 0;
    const std::size_t length = std::strlen(name);
    for (const char* ending : {"#", "~", "lck", "tmp", "swp"}) {
        const std::size_t size = std::strlen(ending);
        if (length >= size && stricmp(name + length - size, ending) == 0)
            return -1;
    }
    return 0;
}

// An empty path stays empty instead of becoming the root directory. The buffer must have room for
// one more character and the terminator beyond the present text.
void assertPathDelimiter(char* path, int n)
{
    if (path == nullptr || n < 1)
        return;
    const std::size_t length = strnlen(path, static_cast<std::size_t>(n));
    if (length > 0 && path[length - 1] != '/') {
        path[length] = '/';
        path[length + 1] = '\0';
    }
}

// Directories count as existing, and a link counts only if its target can be reached.
int file_exists(const char* path)
{
    struct stat status {};
    return path != nullptr && stat(path, &status) == 0 ? -1 : 0;
}
