#ifndef KAVRO_CLIENT_DIRECTORY_SETTINGS_H
#define KAVRO_CLIENT_DIRECTORY_SETTINGS_H

#include <optional>
#include <string>

namespace kavro {

// The service account that binds for the user-group lookup, and where the groups are.
// The password is wiped when the settings are destroyed.
struct DirectorySettings {
    DirectorySettings() = default;
    DirectorySettings(DirectorySettings&&) = default;
    DirectorySettings& operator=(DirectorySettings&&) = default;
    ~DirectorySettings();

    std::string bind_dn;
    std::string bind_password;
    std::string group_base;
};

// Reads the settings file named by KAVROCREDC_SETTINGS. None when the variable is unset
// or the file is unusable; then problem (when given) tells why, without any value of it.
std::optional<DirectorySettings> load_directory_settings(std::string* problem);

} // namespace kavro

#endif
