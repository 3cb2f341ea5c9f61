/*
 * Splits a printed channel address into host, port and version, and builds the filter text of a
 * subscription. The parser finds both separators, converts the two numbers and stores the host
 * last, so a false result can leave channel partly filled.
 */
#include "stream_channel.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

constexpr std::size_t host_capacity = 255;

bool parse_int32(const std::string& text, int& value)
{
    if (text.empty())
        return false;
    const std::size_t digits_at = text[0] == '-' ? 1 : 0;
    if (digits_at >= text.size())
        return false;
    // strtoll alone would accept leading blanks, a plus sign and trailing text, so the characters
    // are checked first.
    for (std::size_t i = digits_at; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

} // namespace

bool parse_direct_channel(const std::string& printed, direct_channel& channel, std::string& error)
{
    const std::size_t colon = printed.find(':');
    const std::size_t semicolon = printed.find(';');
    if (colon == std::string::npos || semicolon == std::string::npos || colon > semicolon) {
        error = "invalid format for host:port;version";
        return false;
    }
    std::string version_text = printed.substr(semicolon + 1);
    // At most three slashes go: "7///" gives 7, while "7////" keeps one and fails as a number.
    for (int trailing = 0; trailing < 3 && !version_text.empty() && version_text.back() == '/'; ++trailing)
        version_text.pop_back();
    if (!parse_int32(printed.substr(colon + 1, semicolon - colon - 1), channel.port)) {
        error = "invalid format for port";
        return false;
    }
    if (!parse_int32(version_text, channel.version)) {
        error = "invalid format for version";
        return false;
    }
    channel.host = printed.substr(0, std::min(colon, host_capacity));
    return true;
}

std::string layout2_filter(const std::string& property)
{
    // The explicit length keeps the zero bytes; a plain literal would end at the first of them.
    std::string filter("\x02\x00\x78\x00", 4);
    return filter + property;
}
