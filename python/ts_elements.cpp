/*
 * Copies text-carrying elements of time-stamped arrays into values that own their characters.
 * Elements whose getter does not return 1 are skipped, so a page may hold fewer entries than the
 * container.
 */
#include "ts_elements.h"

#include <cstring>

namespace pykavro {

void ts_string_page_of(const EqData& out, std::vector<ts_element<std::string>>& page)
{
    const int count = out.length();
    for (int i = 0; i < count; ++i) {
        unsigned seconds = 0;
        unsigned short milliseconds = 0, status = 0;
        char text[eq_limits::string_bytes] = {};
        if (out.get_ts_str(&seconds, &milliseconds, &status, text, i) != 1)
            continue;
        // 10 seconds and 250 milliseconds give 10.25. The bounded length keeps the copy inside a
        // buffer filled without a terminator.
        page.push_back({seconds + milliseconds / 1000.0, std::string(text, strnlen(text, sizeof text)), status});
    }
}

void ts_ustr_page_of(const EqData& out, std::vector<ts_element<ts_ustr_value>>& page)
{
    const int count = out.length();
    for (int i = 0; i < count; ++i) {
        unsigned seconds = 0;
        unsigned short milliseconds = 0, status = 0;
        char text[eq_limits::ustr_text] = {};
        USTR value{};
        // The getter writes through this pointer into the local buffer, so the text must be copied
        // before the iteration ends.
        value.text = {sizeof text, text};
        if (out.get_ts_ustr(&seconds, &milliseconds, &status, &value, i) != 1)
            continue;
        ts_ustr_value copy{value.ival, value.f1, value.f2, static_cast<std::uint64_t>(value.time),
                           std::string(text, strnlen(text, sizeof text))};
        page.push_back({seconds + milliseconds / 1000.0, std::move(copy), status});
    }
}

} // namespace pykavro
