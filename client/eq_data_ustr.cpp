// EqData: "USTR" records, the elements of "A_USTR" and their value form
// kavro::UniversalString.

#include "kavro/eq_data.h"

#include "eq_data_layout.h"
#include "eq_data_typed.h"
#include "kavro/Error.h"
#include "kavro/c_strings.h"
#include "tovel/cat.h"

namespace {

using UstrText = eq_typed::StagedText<eq_limits::ustr_text>;

kavro::UniversalString universal_string_of(const USTR& u)
{
    kavro::UniversalString s;
    s.integer = u.ival;
    s.float1 = u.f1;
    s.float2 = u.f2;
    s.timestamp = kavro::Timestamp(long(u.time));
    s.text = kavro::safe_string(u.text.data, u.text.count);
    return s;
}

// The record only borrows the text of s: it may be used no longer than s lives unchanged. The
// setters below meet this by copying the text before they return. The count includes the zero, so
// an empty text has count 1.
USTR record_of(const kavro::UniversalString& s)
{
    USTR u{};
    u.ival = s.integer;
    u.f1 = s.float1;
    u.f2 = s.float2;
    u.time = s.timestamp.to_time_t();
    u.text = {uint32_t(s.text.size() + 1), const_cast<char*>(s.text.c_str())};
    return u;
}

} // namespace

// For an "A_USTR" payload this is the first element, and null if the array is empty.
USTR* EqData::get_ustr() const
{
    if (type() == DATA_USTR)
        return &payload().ustr;
    return get_ustr(0);
}

// The pointer leads into the payload itself, so a write through it changes the stored element. It
// must not be kept across a call that restarts the payload.
USTR* EqData::get_ustr(int i) const
{
    if (type() != DATA_A_USTR || i < 0 || i >= array_length())
        return nullptr;
    return &payload().a_ustr.data[i];
}

// Any output pointer may be null and is then skipped. The text is handed out as a pointer into the
// element, not as a copy.
int EqData::get_ustr(int* i1, float* f1, float* f2, long* time, char** text, int i) const
{
    USTR* u = get_ustr(i);
    if (u == nullptr)
        return 0;
    // The limit is written back into the stored element although the method is const: a count of
    // 200 becomes 80.
    if (u->text.count > eq_limits::ustr_text)
        u->text.count = eq_limits::ustr_text;
    if (i1 != nullptr)
        *i1 = u->ival;
    if (f1 != nullptr)
        *f1 = u->f1;
    if (f2 != nullptr)
        *f2 = u->f2;
    if (time != nullptr)
        *time = long(u->time);
    if (text != nullptr)
        *text = u->text.data;
    return 1;
}

kavro::UniversalString EqData::get_universal_string() const
{
    const USTR* u = get_ustr();
    if (u == nullptr)
        throw kavro::Error(tovel::cat("Unable to retrieve universal string from ", type_string(type()),
                                      " of length ", length()));
    return universal_string_of(*u);
}

// The type is tested before the index, so a payload of another type is reported as such and its
// a_ustr is never read.
kavro::UniversalString EqData::get_universal_string(int i) const
{
    if (type() != DATA_A_USTR)
        throw kavro::Error(tovel::cat("Data type is not A_USTR: ", type_string(type())));
    if (i < 0 || i >= length())
        throw_index_out_of_range(i);
    return universal_string_of(payload().a_ustr.data[i]);
}

void EqData::set(const USTR& ustr)
{
    // The record's count is not consulted: the text runs to its zero, at most 79 characters.
    const UstrText text(ustr.text.data, eq_limits::ustr_text);
    // ustr may be this object's own record, so its numbers, like its text above, are copied before
    // assign_type.
    USTR value = ustr;
    assign_type(DATA_USTR);
    char* space = alloc_space(eq_limits::ustr_text);
    value.text = {text.store(space), space};
    payload().ustr = value;
}

void EqData::set(const kavro::UniversalString& ustr)
{
    set(record_of(ustr));
}

void EqData::set(const USTR& ustr, int i)
{
    // Tested before anything changes, so a bad index leaves the payload as it was.
    if (i < 0 || uint32_t(i) >= eq_limits::a_ustr)
        eq_typed::throw_index_error(DATA_A_USTR, i);
    // Unlike the single-record form, the read is also bounded by the record's count.
    const UstrText text(ustr.text.data, ustr.text.count);
    USTR value = ustr;
    if (type() != DATA_A_USTR)
        assign_type(DATA_A_USTR);
    Counted<USTR>& array = payload().a_ustr;
    // Brings the array to its full layout, so the loop and the text slot below have room for every
    // index that passed the test.
    own_array_storage(array, eq_layout::a_ustr_space);
    // Elements skipped over hold no numbers and no text.
    for (uint32_t k = array.count; k < uint32_t(i); ++k)
        array.data[k] = USTR{};
    // The count only grows. With 2 elements and i = 5, elements 2 to 4 are cleared and the count
    // becomes 6; writing i = 1 afterwards leaves it at 6.
    if (array.count < uint32_t(i) + 1)
        array.count = uint32_t(i) + 1;
    char* slot = eq_layout::ustr_text_slot(reinterpret_cast<char*>(array.data), uint32_t(i));
    value.text = {text.store(slot), slot};
    array.data[i] = value;
}

void EqData::set(int i1, float f1, float f2, long time, const std::string& text, int i)
{
    USTR u{};
    u.ival = i1;
    u.f1 = f1;
    u.f2 = f2;
    u.time = time;
    // Borrows the caller's text for the length of the call. The record form reads up to the first
    // zero, so a text with an embedded zero is stored only up to there.
    u.text = {uint32_t(text.size() + 1), const_cast<char*>(text.c_str())};
    set(u, i);
}

void EqData::set(const kavro::UniversalString& ustr, int i)
{
    if (i < 0 || uint32_t(i) >= eq_limits::a_ustr)
        eq_typed::throw_index_error(DATA_A_USTR, i);
    set(record_of(ustr), i);
}
