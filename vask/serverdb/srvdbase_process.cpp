/*
 * Answers questions about the server's own process and surroundings: matching files in a
 * directory, the startup directory, the command line and the process id. The directory and command
 * line are read once, at the first call, into static buffers that later callers share from any
 * thread. Callers must therefore not free or change the returned text.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "vask/srvdbase.h"
#include "vask/srvdbase_config.h"
#include "vask/syslib_log.h"
#include "vask/syslib_system.h"

namespace {

constexpr std::size_t longestDirectory = 256;
constexpr std::size_t longestCommand = 512;

// The pattern's text: leading '*' skipped, cut at the next '*'.
void patternText(const char* pattern, char (&text)[64])
{
    // "*.csv" gives ".csv" and "a*b" gives "a"; a pattern of stars alone gives an empty text,
    // which getFilesOfType answers with 0.
    while (*pattern == '*')
        ++pattern;
    std::snprintf(text, sizeof text, "%.*s", static_cast<int>(std::strcspn(pattern, "*")), pattern);
}

} // namespace

int getFilesOfType(const char* path, const char* pattern, char (*names)[64], int capacity)
{
    if (path == nullptr || pattern == nullptr)
        return 0;
    char text[64];
    patternText(pattern, text);
    if (text[0] == '\0')
        return 0;
    DIR* directory = opendir(path);
    if (directory == nullptr)
        return 0;
    int count = 0;
    while (const dirent* entry = readdir(directory)) {
        // The text may stand anywhere in the name, so "*.csv" also finds "x.csv.old".
        if (std::strstr(entry->d_name, text) == nullptr)
            continue;
        if (names != nullptr && count < capacity)
            std::snprintf(names[count], sizeof names[count], "%.63s", entry->d_name);
        // Counted past capacity too: the result can be larger than the number of names stored, and
        // a caller must bound its loop by both.
        ++count;
    }
    closedir(directory);
    return count;
}

int hasFilesOfType(const char* path, const char* pattern)
{
    if (gVaskConfigurationCoded)
        return 0;
    return getFilesOfType(path, pattern, nullptr, 0) > 0 ? -1 : 0;
}

const char* SystemGetStartupDirectory()
{
    static char directory[longestDirectory + 1];
    static std::once_flag once;
    // A later change of the working directory is not seen, so the first call has to come before
    // one.
    std::call_once(once, [] {
        if (getcwd(directory, sizeof directory) == nullptr)
            std::snprintf(directory, sizeof directory, "unavailable");
    });
    return directory;
}

const char* SystemGetStartupCommand()
{
    static char command[longestCommand + 1];
    // Stays null when the command line cannot be read, and no second attempt is made.
    static const char* result = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        const int file = open("/proc/self/cmdline", O_RDONLY);
        if (file < 0) {
            feclogEx(2, "cannot open proc info");
            return;
        }
        const ssize_t length = read(file, command, longestCommand);
        close(file);
        if (length <= 0) {
            feclogEx(2, "cannot read command line information");
            return;
        }
        command[length] = '\0';
        // The kernel separates the arguments by null bytes; they become spaces, except the last
        // byte, which ends the text.
        for (ssize_t i = 0; i < length - 1; ++i)
            if (command[i] == '\0')
                command[i] = ' ';
        result = command;
    });
    return result;
}

int SystemGetProcessId()
{
    return static_cast<int>(getpid());
}

void haltServer()
{
    _SystemStop(-1);
}
