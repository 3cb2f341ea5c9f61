// EqData: the typed readers and writers of the time-stamped arrays.
//
// A writer whose type differs from the payload's restarts the array, which releases the old
// elements and their blocks; its value may be one of them, so it is copied out first.

#include "kavro/eq_data.h"

#include <string>
#include <vector>

#include "eq_data_ts_elements.h"
#include "eq_data_typed.h"

namespace {

// A text kept by a staged value: a copy of at most max_chars characters, or none.
class OwnedText {
public:
    // A null text is remembered apart from an empty one, because the two come back differently
    // from counted(): null gives count 0 and no pointer, while "" gives count 1 and a pointer to
    // its zero.
    OwnedText(const char* text, std::size_t max_chars) : present_(text != nullptr)
    {
        if (present_)
            chars_.assign(text, strnlen(text, max_chars));
    }
    // The returned pointer leads into chars_, so it holds only as long as this object does. The
    // count includes the zero: "abc" gives 4.
    Counted<char> counted()
    {
        return present_ ? Counted<char>{uint32_t(chars_.size() + 1), chars_.data()} : Counted<char>{0, nullptr};
    }

private:
    bool present_;
    std::string chars_;
};

// A copy of a writer's value that owns its texts and floats.
template <class Record>
class Staged {
public:
    // Copies the record as it stands, any pointers in it included. A type that points to texts or
    // floats therefore needs a specialization of its own, or its pointers would still lead to
    // blocks that assign_type releases.
    explicit Staged(const Record& r) : record_(r) {}
    Record* get() { return &record_; }

private:
    Record record_;
};

// The copied record_ still carries the caller's text pointer after construction; only get()
// replaces it by the owned copy, so the record must be taken through get().
template <>
class Staged<USTR> {
public:
    explicit Staged(const USTR& r) : record_(r), text_(r.text.data, eq_ts::ustr_chars) {}
    USTR* get()
    {
        // Setting the pointer here rather than in the constructor keeps it right even for a copied
        // Staged, whose text_ lives at another address.
        record_.text = text_.counted();
        return &record_;
    }

private:
    USTR record_;
    OwnedText text_;
};

template <>
class Staged<XML> {
public:
    // Only the text is taken over from r; anything else in the record stays zeroed.
    explicit Staged(const XML& r) : text_(r.text.data, eq_ts::xml_chars) {}
    XML* get()
    {
        record_.text = text_.counted();
        return &record_;
    }

private:
    XML record_{};
    OwnedText text_;
};

template <>
class Staged<XYZS> {
public:
    // A location beyond 63 characters is cut in the copy, and get() then reports a count of 64
    // instead of the caller's count.
    explicit Staged(const XYZS& r) : record_(r), text_(r.location.data, eq_ts::xyzs_chars) {}
    XYZS* get()
    {
        record_.location = text_.counted();
        return &record_;
    }

private:
    XYZS record_;
    OwnedText text_;
};

// Spectra: comment and floats; a count set_tsd refuses is kept without copying floats.
template <class Spectrum>
class StagedSpectrum {
public:
    // record_ takes over the count unchanged, so set_tsd still sees the caller's number and can
    // refuse it. The limit is tested before the range is formed, so an oversized count never leads
    // to a read of the caller's floats.
    explicit StagedSpectrum(const Spectrum& r) : record_(r), comment_(r.comment.data, eq_ts::comment_chars)
    {
        if (r.data.data != nullptr && r.data.count <= eq_limits::spectrum_floats)
            floats_.assign(r.data.data, r.data.data + r.data.count);
    }
    Spectrum* get()
    {
        record_.comment = comment_.counted();
        // A null float pointer stays null. After an oversized count floats_ is empty while
        // record_.data.count still holds the large number, so the count has to be judged before a
        // float is read through this pointer.
        if (record_.data.data != nullptr)
            record_.data.data = floats_.data();
        return &record_;
    }

private:
    Spectrum record_;
    OwnedText comment_;
    std::vector<float> floats_;
};

// The inherited constructor lets write_typed build this from a plain record, just like the other
// Staged types.
template <>
class Staged<SPECTRUM> : public StagedSpectrum<SPECTRUM> {
    using StagedSpectrum::StagedSpectrum;
};

template <>
class Staged<GSPECTRUM> : public StagedSpectrum<GSPECTRUM> {
    using StagedSpectrum::StagedSpectrum;
};

// The text of "A_TS_STRING", which keeps at most 79 characters anyway.
template <>
class Staged<char> {
public:
    // The value arrives as a reference to the first character, and its address gives the whole
    // text back. The bound passed is 80, but StagedText takes the smaller of that and Size - 1, so
    // 79 characters are kept and the zero always fits.
    explicit Staged(const char& text) : text_(&text, eq_ts::string_chars + 1) {}
    char* get() { return const_cast<char*>(text_.c_str()); }

private:
    eq_typed::StagedText<eq_limits::string_bytes> text_;
};

// Shared path of the set_ts writers. Value is deduced without const, so the const char* of
// set_ts_str selects Staged<char> and a USTR* selects Staged<USTR>. The result is that of set_tsd,
// or 0 when a null value meets an array of another type.
template <class Value>
int write_typed(EqData& d, int type, unsigned seconds, unsigned short milliseconds,
                unsigned short status, const Value* value, int i)
{
    // With a matching type nothing is restarted here, so the value is passed on without a copy,
    // even if it lies in this very array.
    if (d.type() == type)
        return d.set_tsd(seconds, milliseconds, status, const_cast<Value*>(value), i);
    // A null value still switches the payload to the requested type, but no element is written.
    if (value == nullptr) {
        d.assign_type(type);
        return 0;
    }
    // staged must be complete before assign_type and must outlive set_tsd, since get() hands out
    // pointers into it.
    Staged<Value> staged(*value);
    d.assign_type(type);
    return d.set_tsd(seconds, milliseconds, status, staged.get(), i);
}

// The type test comes first because get_tsd writes through a pointer to Value, whose size has to
// fit the stored elements. On a mismatch the result is 0 and none of the caller's variables are
// touched.
template <class Value>
int read_typed(const EqData& d, int type, unsigned* seconds, unsigned short* milliseconds,
               unsigned short* status, Value* value, int i)
{
    if (d.type() != type)
        return 0;
    return d.get_tsd(seconds, milliseconds, status, value, i);
}

} // namespace

#define KAVRO_TS_READER(name, Value, type)                                                   \
    int EqData::name(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, \
                     Value* value, int i) const                                              \
    {                                                                                        \
        return read_typed(*this, type, seconds, milliseconds, status, value, i);             \
    }

// Each reader is tied to one array type and does not convert: get_ts_int on an "A_TS_FLOAT" array
// returns 0.
KAVRO_TS_READER(get_ts_bool, bool, DATA_A_TS_BOOL)
KAVRO_TS_READER(get_ts_short, short, DATA_A_TS_SHORT)
KAVRO_TS_READER(get_ts_ushort, unsigned short, DATA_A_TS_USHORT)
KAVRO_TS_READER(get_ts_int, int, DATA_A_TS_INT)
KAVRO_TS_READER(get_ts_uint, unsigned int, DATA_A_TS_UINT)
KAVRO_TS_READER(get_ts_long, long, DATA_A_TS_LONG)
KAVRO_TS_READER(get_ts_ulong, unsigned long, DATA_A_TS_ULONG)
KAVRO_TS_READER(get_ts_float, float, DATA_A_TS_FLOAT)
KAVRO_TS_READER(get_ts_double, double, DATA_A_TS_DOUBLE)
KAVRO_TS_READER(get_ts_str, char, DATA_A_TS_STRING)
KAVRO_TS_READER(get_ts_ustr, USTR, DATA_A_TS_USTR)
KAVRO_TS_READER(get_ts_xml, XML, DATA_A_TS_XML)
KAVRO_TS_READER(get_ts_xy, XY, DATA_A_TS_XY)
KAVRO_TS_READER(get_ts_iiii, IIII, DATA_A_TS_IIII)
KAVRO_TS_READER(get_ts_ifff, IFFF, DATA_A_TS_IFFF)
KAVRO_TS_READER(get_ts_xyzs, XYZS, DATA_A_TS_XYZS)
KAVRO_TS_READER(get_ts_spect, SPECTRUM, DATA_A_TS_SPECTRUM)
KAVRO_TS_READER(get_ts_gspect, GSPECTRUM, DATA_A_TS_GSPECTRUM)

#undef KAVRO_TS_READER

#define KAVRO_TS_VALUE_WRITER(name, Value, type)                                                    \
    int EqData::name(unsigned seconds, unsigned short milliseconds, unsigned short status,        \
                     Value value, int i)                                                          \
    {                                                                                             \
        return write_typed(*this, type, seconds, milliseconds, status, &value, i);                \
    }

KAVRO_TS_VALUE_WRITER(set_ts_bool, bool, DATA_A_TS_BOOL)
KAVRO_TS_VALUE_WRITER(set_ts_short, short, DATA_A_TS_SHORT)
KAVRO_TS_VALUE_WRITER(set_ts_ushort, unsigned short, DATA_A_TS_USHORT)
KAVRO_TS_VALUE_WRITER(set_ts_int, int, DATA_A_TS_INT)
KAVRO_TS_VALUE_WRITER(set_ts_uint, unsigned int, DATA_A_TS_UINT)
KAVRO_TS_VALUE_WRITER(set_ts_long, long, DATA_A_TS_LONG)
KAVRO_TS_VALUE_WRITER(set_ts_ulong, unsigned long, DATA_A_TS_ULONG)
KAVRO_TS_VALUE_WRITER(set_ts_float, float, DATA_A_TS_FLOAT)
KAVRO_TS_VALUE_WRITER(set_ts_double, double, DATA_A_TS_DOUBLE)

#undef KAVRO_TS_VALUE_WRITER

#define KAVRO_TS_RECORD_WRITER(name, Value, type)                                                   \
    int EqData::name(unsigned seconds, unsigned short milliseconds, unsigned short status,        \
                     Value* value, int i)                                                         \
    {                                                                                             \
        return write_typed(*this, type, seconds, milliseconds, status, value, i);                 \
    }

KAVRO_TS_RECORD_WRITER(set_ts_str, const char, DATA_A_TS_STRING)
KAVRO_TS_RECORD_WRITER(set_ts_ustr, USTR, DATA_A_TS_USTR)
KAVRO_TS_RECORD_WRITER(set_ts_xml, XML, DATA_A_TS_XML)
KAVRO_TS_RECORD_WRITER(set_ts_xy, XY, DATA_A_TS_XY)
KAVRO_TS_RECORD_WRITER(set_ts_iiii, IIII, DATA_A_TS_IIII)
KAVRO_TS_RECORD_WRITER(set_ts_ifff, IFFF, DATA_A_TS_IFFF)
KAVRO_TS_RECORD_WRITER(set_ts_xyzs, XYZS, DATA_A_TS_XYZS)
KAVRO_TS_RECORD_WRITER(set_ts_spect, SPECTRUM, DATA_A_TS_SPECTRUM)
KAVRO_TS_RECORD_WRITER(set_ts_gspect, GSPECTRUM, DATA_A_TS_GSPECTRUM)

#undef KAVRO_TS_RECORD_WRITER
