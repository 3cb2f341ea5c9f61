// EqData text forms: time texts of the block, the payload and its elements.

#include "kavro/eq_data.h"

#include <cstring>

#include "eq_data_layout.h"
#include "eq_data_text.h"
#include "kavro/eq_errors.h"

namespace {

using TimeText = char[64];

// The sign is tested before the cast, which would turn -1 into 4294967295. A count of 0 rejects
// each index.
bool in_range(int i, uint32_t count)
{
    return i >= 0 && uint32_t(i) < count;
}

// The text must be null-terminated, because strlen measures it.
char* copy_text(const char* text, char* buffer, std::size_t size)
{
    return EqData::str_copy(buffer, size, text, std::strlen(text));
}

// "first, second"; false when either time is rejected.
bool two_times(const TTII& ttii, eq_text::Line& line)
{
    TimeText first;
    TimeText second;
    // A rejected first time skips the second, and the line is then not written, so callers must
    // test the result before using it.
    const bool ok = eq_text::time_text(ttii.time1, first) && eq_text::time_text(ttii.time2, second);
    if (ok)
        eq_text::print(line, "%s, %s", first, second);
    return ok;
}

} // namespace

char* EqData::time_string(char* buffer, std::size_t size) const
{
    if (current_block_ == nullptr)
        return copy_text(get_error_string(unavailable_server), buffer, size);
    TimeText when;
    // A time that cannot be formatted comes out as an empty text, since time_text clears its
    // output first.
    eq_text::time_text(block().time, when);
    return copy_text(when, buffer, size);
}

std::string& EqData::time_string(std::string& out) const
{
    if (current_block_ == nullptr) {
        out = get_error_string(unavailable_server);
        return out;
    }
    TimeText when;
    if (eq_text::time_text(block().time, when))
        out = when;
    return out;
}

char* EqData::get_time_string(char* buffer, std::size_t size) const
{
    if (check_error(buffer, size))
        return buffer;
    const EqPayload& p = payload();
    // The block's time is the fallback for types whose payload carries no time of its own.
    int64_t seconds = block().time;
    switch (type()) {
    case DATA_TDS: seconds = p.tds.time; break;
    case DATA_USTR: seconds = p.ustr.time; break;
    case DATA_SPECTRUM: seconds = p.spectrum.time; break;
    case DATA_GSPECTRUM: seconds = p.gspectrum.time; break;
    case DATA_A_USTR:
        // An empty array has no first element to read, so the result is an empty text and not the
        // block's time.
        if (eq_layout::stored_count(p, DATA_A_USTR) == 0)
            return copy_text("", buffer, size);
        seconds = p.a_ustr.data[0].time;
        break;
    case DATA_TTII: {
        TimeText first;
        TimeText second;
        // Each time is formatted on its own here: if one is rejected, its place stays empty and
        // the ", " remains. The std::string form uses two_times, which gives nothing unless both
        // succeed.
        eq_text::time_text(p.ttii.time1, first);
        eq_text::time_text(p.ttii.time2, second);
        eq_text::Line line;
        eq_text::print(line, "%s, %s", first, second);
        return copy_text(line.text, buffer, size);
    }
    default: break;
    }
    TimeText when;
    eq_text::time_text(seconds, when);
    return copy_text(when, buffer, size);
}

// The index matters only for the TDS and USTR arrays; the other types ignore it.
char* EqData::get_time_string(int i, char* buffer, std::size_t size) const
{
    if (check_error(buffer, size))
        return buffer;
    const EqPayload& p = payload();
    const int t = type();
    int64_t seconds = block().time;
    switch (t) {
    case DATA_SPECTRUM: seconds = p.spectrum.time; break;
    case DATA_GSPECTRUM: seconds = p.gspectrum.time; break;
    case DATA_A_TDS:
    case DATA_A_USTR:
        // This check must come before the element access below. With 3 stored elements, indexes 0
        // to 2 pass and others give an empty text.
        if (!in_range(i, eq_layout::stored_count(p, t)))
            return copy_text("", buffer, size);
        seconds = t == DATA_A_TDS ? p.a_tds.data[i].time : p.a_ustr.data[i].time;
        break;
    default: break;
    }
    TimeText when;
    eq_text::time_text(seconds, when);
    return copy_text(when, buffer, size);
}

std::string& EqData::get_time_string(int i, std::string& out) const
{
    // Clearing first makes each early return below yield an empty string; this form reports no
    // error text.
    out.clear();
    if (current_block_ == nullptr || i < 0 || i > length())
        return out;
    const EqPayload& p = payload();
    const int t = type();
    int64_t seconds = block().time;
    switch (t) {
    case DATA_TDS: seconds = p.tds.time; break;
    case DATA_SPECTRUM: seconds = p.spectrum.time; break;
    case DATA_GSPECTRUM: seconds = p.gspectrum.time; break;
    case DATA_TTII: {
        eq_text::Line line;
        if (two_times(p.ttii, line))
            out = line.text;
        return out;
    }
    case DATA_A_TDS:
    case DATA_A_USTR:
        // The index is checked against the stored count just before the element is read.
        if (!in_range(i, eq_layout::stored_count(p, t)))
            return out;
        seconds = t == DATA_A_TDS ? p.a_tds.data[i].time : p.a_ustr.data[i].time;
        break;
    default: break;
    }
    TimeText when;
    // On failure out stays empty from the clear at the top.
    if (eq_text::time_text(seconds, when))
        out = when;
    return out;
}
