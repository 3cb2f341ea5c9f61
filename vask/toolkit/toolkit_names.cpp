// Full names split into context, server, device and property, and name lists widened.
#include <cstring>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "vask/csvlib_text.h"
#include "vask/toolkit.h"

namespace {

using namespace vask::codes;
constexpr std::size_t full_name_length = 128;
constexpr std::size_t archive_name_length = 256;
constexpr std::size_t server_part_length = 66;
constexpr std::size_t rest_length = 64;
constexpr std::size_t device_path_length = 132;
constexpr std::size_t property_length = 64;
constexpr std::size_t bracket_property_length = 63;
// A property of at most 59 characters takes the four of ".HST" and ends at 63, which still fits
// the 64 characters that callers provide for.
constexpr std::size_t history_suffix_limit = 60;

// The first length characters of from, at most limit of them, terminated in out (a null out
// is skipped).
void copyCut(char* out, const char* from, std::size_t length, std::size_t limit)
{
    if (out == nullptr)
        return;
    // The terminator comes on top of the limit, so out needs limit + 1 bytes.
    const std::size_t n = length < limit ? length : limit;
    std::memcpy(out, from, n);
    out[n] = '\0';
}

// At most limit characters of text, terminated in copy (limit + 1 bytes).
template <std::size_t Size>
void boundedCopy(char (&copy)[Size], const char* text)
{
    // strnlen stops at the limit, so a longer text is cut and nothing past that point is read.
    copyCut(copy, text, strnlen(text, Size - 1), Size - 1);
}

} // namespace

// Cuts name in place and returns pointers into it, so name must be writable and outlive them.
// "/CTX/SRV/DEV" gives "CTX", "SRV" and "DEV", while "SRV/DEV" gets the context "DEFAULT".
int tokenizeFullName(char* name, const char** context, const char** server, const char** device)
{
    if (name == nullptr || context == nullptr || server == nullptr || device == nullptr)
        return vask::cc_argument_list_error;
    char* part = name;
    if (name[0] == '/') {
        char* end = std::strchr(name + 1, '/');
        // "/CTX" alone names no server. It is refused before anything in name has been changed.
        if (end == nullptr)
            return cc_invalid_name;
        *end = '\0';
        *context = name + 1;
        part = end + 1;
    } else {
        *context = "DEFAULT";
    }
    *server = part;
    // Only the first slash splits, so for "SRV/DEV/X" the device is "DEV/X". Without a slash the
    // device points at the terminator, an empty text and not a null pointer.
    char* slash = std::strchr(part, '/');
    if (slash != nullptr) {
        *slash = '\0';
        *device = slash + 1;
    } else {
        *device = part + std::strlen(part);
    }
    return vask::cc_success;
}

// Works on a copy and leaves name unchanged. Either output may be null if the caller does not want
// that part.
int splitFullName(const char* name, char* server, char* rest)
{
    if (name == nullptr)
        return vask::cc_argument_list_error;
    char copy[full_name_length + 1];
    boundedCopy(copy, name);
    strtrm(copy);
    const char* end = copy + std::strlen(copy);
    // The search starts at the second character so that a leading slash is not taken for the
    // separator. An empty copy has no second character to start from.
    const char* first = copy[0] != '\0' ? std::strchr(copy + 1, '/') : nullptr;
    if (first == nullptr) {
        copyCut(server, "", 0, 0);
        // Taken from name itself and not from the copy that went through strtrm. "/SRV" also ends
        // up here, whole and with its slash.
        copyCut(rest, name, strnlen(name, rest_length), rest_length);
        return vask::cc_success;
    }
    const char* second = std::strchr(first + 1, '/');
    // "/CTX/SRV/DEV/P" gives the server part "/CTX/SRV" and the rest "DEV/P".
    if (copy[0] == '/') {
        const char* serverEnd = second != nullptr ? second : end;
        copyCut(server, copy, static_cast<std::size_t>(serverEnd - copy), server_part_length);
        if (second != nullptr)
            copyCut(rest, second + 1, static_cast<std::size_t>(end - second - 1), rest_length);
        else
            copyCut(rest, "", 0, 0);
        return vask::cc_success;
    }
    // Without a leading slash the rest is the second part only: "SRV/DEV/P" gives "SRV" and "DEV",
    // and the third part is dropped.
    const char* deviceEnd = second != nullptr ? second : end;
    copyCut(server, copy, static_cast<std::size_t>(first - copy), server_part_length);
    copyCut(rest, first + 1, static_cast<std::size_t>(deviceEnd - first - 1), rest_length);
    return vask::cc_success;
}

// The device path is cut to 132 characters in both forms: the callers' buffers hold 133 bytes.
int parseFullDeviceName(const char* name, char* device, char* property, int addHistorySuffix)
{
    if (name == nullptr || device == nullptr || property == nullptr)
        return vask::cc_argument_list_error;
    char copy[archive_name_length + 1];
    boundedCopy(copy, name);
    const char* end = copy + std::strlen(copy);
    // Brackets take precedence over slashes: "/C/S/D[P]" gives "/C/S/D" and "P". Text behind "]"
    // is ignored, and a missing "]" lets the property run to the end.
    if (const char* open = std::strchr(copy, '[')) {
        const char* close = std::strchr(open + 1, ']');
        const char* propertyEnd = close != nullptr ? close : end;
        copyCut(property, open + 1, static_cast<std::size_t>(propertyEnd - open - 1), bracket_property_length);
        copyCut(device, copy, static_cast<std::size_t>(open - copy), device_path_length);
    } else if (const char* slash = std::strrchr(copy, '/')) {
        // The last slash separates the property, so "/C/S/D/P" gives the same two parts as the
        // bracket form.
        copyCut(property, slash + 1, static_cast<std::size_t>(end - slash - 1), property_length);
        copyCut(device, copy, static_cast<std::size_t>(slash - copy), device_path_length);
    } else {
        return cc_illegal_delimiter;
    }
    // "TEMP" becomes "TEMP.HST", unless the device or property already carries a history mark. A
    // property too long for the suffix is left as it is, without an error.
    if (addHistorySuffix && std::strstr(device, "HISTORY") == nullptr && std::strstr(property, ".HIST") == nullptr &&
        std::strstr(property, ".HST") == nullptr && std::strlen(property) < history_suffix_limit)
        std::strcat(property, ".HST");
    return vask::cc_success;
}

// The widened names hold at most 64 bytes, so a factor above 2 acts as 2.
int augmentNameSize(int format, char* names, int count, int factor)
{
    if (names == nullptr || count < 1)
        return vask::cc_success;
    factor = factor < 1 ? 1 : factor > 2 ? 2 : factor;
    std::size_t width = 0;
    std::size_t widened = 0;
    switch (vask::fmt::reduced(format)) {
    case 521:
        width = 16;
        widened = 32 * static_cast<std::size_t>(factor);
        break;
    // 32-byte names become 64 bytes wide whatever the factor is.
    case 525:
        width = 32;
        widened = 64;
        break;
    default:
        return vask::cc_success;
    }
    // Runs from the last name to the first, because the wider slots overlap names not yet moved.
    // With 16 to 32 bytes, moving name 1 to offset 32 first would overwrite name 2. The array must
    // hold count times the widened size.
    for (int i = count - 1; i >= 0; --i) {
        char* to = names + static_cast<std::size_t>(i) * widened;
        // For name 0 source and target are the same address, which memcpy does not allow.
        std::memmove(to, names + static_cast<std::size_t>(i) * width, width);
        std::memset(to + width, 0, widened - width);
    }
    return vask::cc_success;
}
