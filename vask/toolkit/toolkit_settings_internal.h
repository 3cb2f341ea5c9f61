#ifndef VASK_TOOLKIT_SETTINGS_INTERNAL_H
#define VASK_TOOLKIT_SETTINGS_INTERNAL_H

// Pieces the settings-file readers and writers share.

#include <cstdio>
#include <string>

#include "vask/syslib_mutex.h"

namespace vask::settings {

constexpr int pathSize = 256;
constexpr int lineSize = 256;

// The settings path of property in the module's directory; directory receives the directory.
std::string modulePath(const char* module, const char* property, std::string* directory);
// The companion file of slot: the settings path without ".csv", '.' and the slot number.
std::string companionPath(const char* settingsPath, int slot);

// hDbMutex held, without time limit, for the life of the object.
struct DbLock {
    bool held = WaitForMutex(hDbMutex, -1) == 0;
    DbLock() = default;
    DbLock(const DbLock&) = delete;
    DbLock& operator=(const DbLock&) = delete;
    ~DbLock()
    {
        if (held)
            ReleaseSystemMutex(hDbMutex);
    }
};

// A settings file written under a temporary name and renamed over the old one once whole,
// so a failed save keeps the last good file.
class SettingsWriter {
public:
    SettingsWriter(const char* module, const char* property);
    ~SettingsWriter() { finish(false); }
    SettingsWriter(const SettingsWriter&) = delete;
    SettingsWriter& operator=(const SettingsWriter&) = delete;
    bool opened() const { return file_ != nullptr; }
    std::FILE* file() const { return file_; }
    const char* path() const { return path_; }
    // Renames the whole file over the settings file (keep), else drops it: 0 or 21.
    int finish(bool keep);

private:
    std::FILE* file_ = nullptr;
    char path_[pathSize] = "";
    std::string temporary_;
};

struct Columns {
    int values = -1;
    int devices = -1;
};
Columns readHeader(const char* line);
// The next line that is neither empty nor a comment, trimmed (lineSize bytes); false at end.
// A row of an unnamed slot ('#', its number, ',') is no comment.
bool nextLine(std::FILE* file, char* line);

} // namespace vask::settings

#endif
