#include "kavro/eq_services.h"

#include <unistd.h>

#include <cstring>
#include <vector>

namespace kavro {

void allocate_and_copy_string(tovel::string_view text, char*& out, uint32_t& length)
{
    length = static_cast<uint32_t>(text.size());
    out = new char[text.size() + 1];
    if (!text.empty())
        std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
}

std::string get_hostname()
{
    char name[64];
    if (gethostname(name, sizeof name) != 0)
        return {};
    name[sizeof name - 1] = '\0';
    return name;
}

std::string format_localtime(std::time_t seconds, const char* format)
{
    if (format == nullptr || *format == '\0')
        return {};

    std::tm broken_down{};
    if (localtime_r(&seconds, &broken_down) == nullptr)
        return {};

    // strftime answers 0 both for "buffer too small" and for an empty expansion. A trailing
    // blank keeps every expansion non-empty, so 0 can only mean "grow the buffer".
    const std::string guarded = std::string(format) + ' ';
    std::vector<char> buffer(guarded.size() + 4);
    for (;;) {
        const size_t written = std::strftime(buffer.data(), buffer.size(), guarded.c_str(), &broken_down);
        if (written > 0)
            return std::string(buffer.data(), written - 1);
        buffer.resize(buffer.size() * 2);
    }
}

std::string format_localtime(Timestamp time, const char* format)
{
    return format_localtime(time.to_time_t(), format);
}

} // namespace kavro
