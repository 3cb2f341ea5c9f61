/*
 * Writes one log line for a command, with its target, caller, address and a short text of its
 * input. logCommand chooses by format how the input is shown: strings are joined with blanks,
 * other fixed-length formats go through the array-to-string call, and input that yields no text is
 * replaced by its count and format name. Input, device, property and user name pass through
 * flatten first.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "srveng_intake_internal.h"
#include "vask/iplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/toolkit.h"
#include "runtime/formats.h"

namespace vask::intake {

namespace {

namespace fmt = vask::fmt;
constexpr int inputTextLength = 128;

// A log line holds what the caller sent as one line: control characters become blanks.
void flatten(char* text)
{
    blankControlCharacters(text);
    // Trailing blanks go too, so text made only of blanks ends up empty, which logCommand takes as
    // the sign to log a count and format name instead.
    for (std::size_t n = std::strlen(text); n > 0 && text[n - 1] == ' ';)
        text[--n] = '\0';
}

// The first strings of a STRING input, read within its bytes.
void renderStrings(const Sub& s, char* out, std::size_t size)
{
    std::size_t used = 0;
    long long at = 0;
    for (int i = 0; i < 32 && at < s.inBytes && used + 1 < size; ++i) {
        const auto* start = reinterpret_cast<const char*>(s.input + at);
        // The last string may lack its terminator, so the scan stops at the input's end. Five
        // bytes holding AB, a zero and CD are read at 0 and 3 and give "AB CD".
        const std::size_t length = strnlen(start, static_cast<std::size_t>(s.inBytes - at));
        used += static_cast<std::size_t>(
            std::snprintf(out + used, size - used, "%s%.*s", i == 0 ? "" : " ", static_cast<int>(length), start));
        // snprintf returns the length it wanted, not what fitted; without the cut, used could pass
        // size and size - used would wrap.
        used = std::min(used, size - 1);
        at += static_cast<long long>(length) + 1;
    }
}

} // namespace

void logCommand(const Packet& p, const Sub& s, const Contract* contract)
{
    char input[inputTextLength + 1] = "none";
    if (s.input != nullptr && s.h.sizeIn > 0) {
        const int format = 512 + s.h.formatIn;
        input[0] = '\0';
        if (format == fmt::string) {
            renderStrings(s, input, sizeof input);
        } else if (!isVariableLengthFormat(format)) {
            DTYPE d{};
            d.format = static_cast<std::int16_t>(format);
            d.elemCount = static_cast<std::uint32_t>(s.h.sizeIn);
            std::memcpy(d.tag, s.h.tagIn, sizeof d.tag);
            d.data = const_cast<unsigned char*>(s.input);
            int length = inputTextLength;
            if (_GetValuesArrayAsString(&d, input, &length, " ", 0) != 0)
                input[0] = '\0';
            input[inputTextLength] = '\0';
        }
        flatten(input);
        if (input[0] == '\0')
            std::snprintf(input, sizeof input, "%d %.16s value(s)", s.h.sizeIn, GetFormatAsString(format));
    }
    char address[64 + 1] = "";
    inetStrAdr(&p.caller->address, address, 0);
    char device[64 + 1] = "", property[64 + 1] = "", user[16 + 1] = "";
    // A name may fill its 64 bytes with no terminator, so the zeroed extra byte ends the copy.
    std::memcpy(device, contract->header.device, 64);
    std::memcpy(property, contract->header.property, 64);
    std::memcpy(user, p.caller->username, 16);
    flatten(device);
    flatten(property);
    flatten(user);
    srvlog("commands", "COMMAND", "(%.6s)/%.64s[%.64s] called by %.16s from %.64s; input: %s", contract->header.eqm,
           device, property, user, address, input);
}

} // namespace vask::intake
