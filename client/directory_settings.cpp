/*
 * Turns a small key=value file, named by an environment variable, into the directory settings. The
 * file is opened and checked first, then its text is read into memory, split into lines there and
 * wiped after parsing. Each step that fails leaves its reason in one shared string, and a
 * non-empty reason decides that the caller gets no settings.
 */
#include "directory_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tovel/cat.h"

namespace kavro {

namespace {

constexpr const char* settings_variable = "KAVROCREDC_SETTINGS";
constexpr off_t max_settings_size = 65536;

void wipe(std::string& text)
{
    // Clearing alone would leave the characters in memory, and a plain memset may be optimised
    // away; explicit_bzero is not.
    if (!text.empty())
        explicit_bzero(&text[0], text.size());
    text.clear();
}

// Whole file, refusing anything that others could have written or may read.
bool read_protected_file(const char* path, std::string& content, std::string& problem)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO before the file type is checked.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        problem = tovel::cat(path, ": ", std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool usable = false;
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below.
    if (fstat(fd, &st) != 0)
        problem = tovel::cat(path, ": ", std::strerror(errno));
    else if (!S_ISREG(st.st_mode))
        problem = tovel::cat(path, ": not a regular file");
    else if (st.st_uid != geteuid() && st.st_uid != 0)
        problem = tovel::cat(path, ": not owned by this user");
    else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        problem = tovel::cat(path, ": group or others have access");
    else if (st.st_size > max_settings_size)
        problem = tovel::cat(path, ": too large");
    else
        usable = true;

    if (usable) {
        content.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = read(fd, &content[done], content.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // If the file shrank after fstat, this drops the unread tail: of 100 expected bytes with
        // 80 read, 80 remain.
        content.resize(done);
    }
    close(fd);
    return usable;
}

} // namespace

DirectorySettings::~DirectorySettings()
{
    wipe(bind_password);
}

std::optional<DirectorySettings> load_directory_settings(std::string* problem)
{
    std::string why;
    const char* path = std::getenv(settings_variable);
    std::string content;
    DirectorySettings settings;
    bool have_dn = false, have_password = false, have_base = false;

    if (path == nullptr || *path == '\0') {
        why = tovel::cat(settings_variable, " is not set");
    } else if (read_protected_file(path, content, why)) {
        size_t start = 0;
        while (start < content.size()) {
            size_t end = content.find('\n', start);
            if (end == std::string::npos)
                end = content.size();
            size_t line_end = end;
            if (line_end > start && content[line_end - 1] == '\r')
                --line_end;
            const std::string_view line(content.data() + start, line_end - start);
            // Must come before the continue statements below, or a skipped line would be parsed
            // again without end.
            start = end + 1;

            if (line.empty() || line[0] == '#')
                continue;
            // Only the first "=" splits, so "bindpw=a=b" yields the value "a=b". Blanks are not
            // trimmed, unknown keys are ignored and a repeated key takes its last value.
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos)
                continue;
            const std::string_view key = line.substr(0, eq);
            const std::string_view value = line.substr(eq + 1);
            if (key == "binddn") {
                settings.bind_dn.assign(value);
                have_dn = true;
            } else if (key == "bindpw") {
                settings.bind_password.assign(value);
                have_password = true;
            } else if (key == "groupbase") {
                settings.group_base.assign(value);
                have_base = true;
            }
        }
        wipe(content);
        if (!(have_dn && have_password && have_base))
            why = tovel::cat(path, ": needs binddn, bindpw and groupbase");
    }

    if (!why.empty()) {
        if (problem != nullptr)
            *problem = why;
        return std::nullopt;
    }
    return settings;
}

} // namespace kavro
