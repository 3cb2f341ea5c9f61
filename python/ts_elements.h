#ifndef PYKAVRO_TS_ELEMENTS_H
#define PYKAVRO_TS_ELEMENTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "history_pager.h"
#include "kavro/eq_data.h"

namespace pykavro {

// The value of an "A_TS_USTR" element, its text copied out of the container.
struct ts_ustr_value {
    int ival;
    float f1;
    float f2;
    std::uint64_t time;
    std::string text;
};

// The elements of a time-stamped array, copied out of the container: values() gives one
// ts_element per stored element, in stored order.
template <class Value>
struct ts_reader {
    using getter = int (EqData::*)(unsigned*, unsigned short*, unsigned short*, Value*, int) const;

    static void page_of(const EqData& out, getter get, std::vector<ts_element<Value>>& page)
    {
        const int count = out.length();
        for (int i = 0; i < count; ++i) {
            unsigned seconds = 0;
            unsigned short milliseconds = 0, status = 0;
            Value value{};
            if ((out.*get)(&seconds, &milliseconds, &status, &value, i) != 1)
                continue;
            page.push_back({seconds + milliseconds / 1000.0, value, status});
        }
    }
};

// Texts are read into 80-byte buffers (at most 79 characters).
void ts_string_page_of(const EqData& out, std::vector<ts_element<std::string>>& page);
void ts_ustr_page_of(const EqData& out, std::vector<ts_element<ts_ustr_value>>& page);

} // namespace pykavro

#endif
