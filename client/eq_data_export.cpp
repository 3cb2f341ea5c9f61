// EqData::get_structure: the payload of an EqData as a Structure of named Fields.
//
// The Field names, their order, kinds and element counts per data type are a format
// shared with the import (eq_data_import*.cpp) and with every peer that reads ZeroMQ
// data frames. With Owning::no large parts (arrays, pixels, texts) are viewed in place.

#include "kavro/eq_data.h"

#include <cstdint>
#include <string>

#include "eq_image_header_fields.h"
#include "kavro/Error.h"
#include "kavro/Field.h"
#include "kavro/Owning.h"
#include "kavro/Structure.h"
#include "kavro/StructureHolder.h"
#include "kavro/c_strings.h"
#include "kavro/eq_data_span.h"
#include "kavro/serialization.h"
#include "tovel/cat.h"

namespace {

using kavro::Field;
using kavro::Structure;
using kavro::Timestamp;

// Seconds of a payload record as a time stamp; wraps instead of overflowing for absurd
// values.
Timestamp seconds_to_timestamp(int64_t seconds)
{
    // The multiplication is done in uint64_t because signed overflow would be undefined; 2 seconds
    // give 2000000000 ns.
    return Timestamp::from_nanoseconds(int64_t(uint64_t(seconds) * 1000000000u));
}

// A stored text within its count and never beyond the buffer the payload gives it.
tovel::string_view text_view(const Counted<char>& text, uint32_t buffer_size)
{
    // The smaller of the two lengths wins: a count of 100 for an 80-byte buffer yields at most 80
    // characters, a count of 5 at most 5.
    return kavro::safe_string_view(text.data, text.count < buffer_size ? text.count : buffer_size);
}

// One Field holding one element; an empty name becomes the element kind's name.
template <class T>
void add_scalar_to_structure(Structure& s, T value, tovel::string_view name = {})
{
    // The scalar data types in get_structure pass no name, so their only Field is called after its
    // element kind. Changing what to_string returns for a kind therefore changes the exchanged
    // format.
    if (name.empty())
        s.emplace_back(kavro::to_string(Field::type_id_of<T>()), value);
    else
        s.emplace_back(name, value);
}

// Adds a Field that refers to count elements at data without copying them. The memory has to
// outlive the Structure unless get_structure makes it owning at its end.
template <class T>
void add_span(Structure& s, tovel::string_view name, const T* data, uint64_t count)
{
    // A null pointer is exported as an empty Field whatever the count says, so a payload without
    // data keeps its Field name and a reader still finds it.
    s.emplace_back(name, Field::Span<T>(data, data == nullptr ? 0 : count));
}

// T has to be the element type that belongs to d's data type; add_plain_array makes that pairing.
// The elements stay in d's payload and are only viewed.
template <class T>
void add_array(Structure& s, const EqData& d)
{
    const tovel::span<T> elements = kavro::get_span_from_eqdata<T>(d);
    add_span(s, "array", elements.data(), elements.size());
}

// The text is handed over as a view, so callers pass text that lies in the payload, not a
// temporary string.
void add_text(Structure& s, tovel::string_view name, tovel::string_view text)
{
    s.emplace_back(name, text);
}

// One value per record, in record order.
template <class T, class Record, class Get>
Field::Vector<T> vector_from_records(const Record* records, uint32_t n, Get get)
{
    // The values are computed one by one, so the vector is separate from the records even with
    // Owning::no. When T is a string_view, though, its elements still point at the characters of
    // the records.
    Field::Vector<T> values;
    if (n > values.capacity())
        values.reserve(n);
    for (uint32_t i = 0; i < n; ++i)
        values.emplace_back(get(records[i]));
    return values;
}

// Extracts one column of a record array: for records {x, y} = {1, 2}, {3, 4} and the member x the
// result is 1, 3.
template <class T, class M, class Record>
Field::Vector<T> vector_from_array_of_struct_members(const Record* records, uint32_t n, M Record::*member)
{
    // The conversion to T is explicit, so the exported element kind is fixed by the caller and
    // does not follow the declared type of the member.
    return vector_from_records<T>(records, n, [member](const Record& r) { return T(r.*member); });
}

// T comes first so that callers name only the exported kind and let the record and member types be
// deduced. The caller guarantees that array holds at least n records.
template <class T, class Record, class M>
void add_member_vector(Structure& s, tovel::string_view name, const Counted<Record>& array, uint32_t n,
                       M Record::*member)
{
    s.emplace_back(name, vector_from_array_of_struct_members<T>(array.data, n, member));
}

// Maps each plain array type to its C++ element type. The types listed here have to match the
// group of cases in get_structure that leads here.
void add_plain_array(Structure& s, const EqData& d)
{
    switch (d.type()) {
    case DATA_A_FLOAT: return add_array<float>(s, d);
    case DATA_A_INT: return add_array<int>(s, d);
    case DATA_A_DOUBLE: return add_array<double>(s, d);
    case DATA_A_SHORT: return add_array<short>(s, d);
    case DATA_A_LONG: return add_array<long>(s, d);
    case DATA_A_USHORT: return add_array<unsigned short>(s, d);
    case DATA_A_UINT: return add_array<unsigned int>(s, d);
    case DATA_A_ULONG: return add_array<unsigned long>(s, d);
    case DATA_A_BOOL: {
        // Stored as 32-bit words; any non-zero word is true.
        const tovel::span<int> stored = kavro::get_span_from_eqdata<int>(d);
        // Each word is turned into a bool, so unlike the other plain arrays this one cannot be
        // viewed in place: the words 0, 7, 1 become false, true, true in a new vector.
        s.emplace_back("array", vector_from_records<bool>(stored.data(), uint32_t(stored.size()),
                                                          [](int element) { return element != 0; }));
        return;
    }
    // A type that get_structure sends here without a case above would give a Structure with no
    // Field and no error, so a new array type needs an entry in both switches.
    default: return;
    }
}

// Builds a nested Structure from the member table in eq_image_fields, which supplies both the
// pointer to each member and its Field name. The table's order becomes the order of the Fields, so
// reordering it changes the format.
void add_image_header(Structure& s, const IMH& h)
{
    Structure header;
    header.reserve(eq_image_fields::count);
    eq_image_fields::for_each_member(
        [&](unsigned, const auto& m) { add_scalar_to_structure(header, h.*m.member, m.name); });
    // The header is moved into a StructureHolder, which makes the whole nested Structure a single
    // Field of s.
    s.emplace_back("header", kavro::StructureHolder(std::move(header)));
}

// The order of the calls is the order of the Fields. Only the pixels and the comment are views;
// header, timestamp and status are passed as values.
void add_image(Structure& s, const EqData& d, const IMAGE& image)
{
    add_image_header(s, image.header);
    add_scalar_to_structure(s, d.get_image_timestamp(), "timestamp");
    add_scalar_to_structure(s, image.status, "status");
    add_text(s, "comment", text_view(image.comment, eq_limits::comment_bytes));
    // The pixel count comes from the EqData's array_length(), not from the image header, so header
    // and pixel Field are not checked against each other here.
    add_span(s, "image", image.pixels.data, uint32_t(d.array_length()));
}

// The curve is described by x_start and x_step, so no x values are exported, only the samples in
// "array".
void add_spectrum(Structure& s, const EqData& d, const SPECTRUM& sp)
{
    add_text(s, "comment", text_view(sp.comment, eq_limits::comment_bytes));
    // The time holds whole seconds, so the exported time stamp has no fraction.
    add_scalar_to_structure(s, seconds_to_timestamp(sp.time), "timestamp");
    add_scalar_to_structure(s, sp.start, "x_start");
    add_scalar_to_structure(s, sp.increment, "x_step");
    add_scalar_to_structure(s, sp.status, "status");
    add_span(s, "array", sp.data.data, uint32_t(d.array_length()));
}

// Uses the names of add_spectrum for the parts both have in common, and adds the id, the grouping
// values and two blocks of fixed size.
void add_gspectrum(Structure& s, const EqData& d, const GSPECTRUM& g)
{
    add_text(s, "comment", text_view(g.comment, eq_limits::comment_bytes));
    add_scalar_to_structure(s, g.id, "id");
    add_scalar_to_structure(s, seconds_to_timestamp(g.time), "timestamp");
    add_scalar_to_structure(s, g.start, "x_start");
    add_scalar_to_structure(s, g.increment, "x_step");
    add_scalar_to_structure(s, g.status, "status");
    add_scalar_to_structure(s, g.groups, "groups");
    add_scalar_to_structure(s, g.group_size, "group_size");
    add_scalar_to_structure(s, g.group_increment, "group_inc");
    add_scalar_to_structure(s, g.stat_mask, "stat_mask");
    // The statistics are exported with 24 elements and the timing parameters with 8, whatever
    // array_length() is; these counts belong to the format.
    add_span(s, "statistics", g.statistics, 24);
    add_span(s, "timing_param", g.timing, 8);
    add_span(s, "array", g.data.data, uint32_t(d.array_length()));
}

// Shared by the float and the double variant, which differ only in the element type of data;
// add_span deduces it, so the Field kind follows the variant.
template <class Mda>
void add_mda(Structure& s, const EqData& d, const Mda& mda)
{
    // This has to come before the dimensions are read: ndim is used as the length of the range
    // taken from dims, and a value outside 1 to 6 would make that range invalid.
    if (mda.ndim < 1 || mda.ndim > 6)
        throw kavro::Error(tovel::cat("Serialization: Invalid number of dimensions (", mda.ndim, ")"));
    add_text(s, "comment", text_view(mda.comment, eq_limits::comment_bytes));
    // Only the dimensions in use are exported: ndim 2 with dims starting 3, 4 gives the two
    // elements 3, 4. The elements in "data" stay one flat sequence, so a reader needs this Field
    // to find a position.
    s.emplace_back("dimensions", Field::Vector<int32_t>(mda.dims, mda.dims + mda.ndim));
    add_span(s, "data", mda.data.data, uint32_t(d.array_length()));
}

// Exports a two-dimensional byte array: its size, offsets and options as separate Fields, then the
// bytes as a view.
void add_byte_array(Structure& s, const EqData& d)
{
    int x = 0, y = 0, x_offset = 0, y_offset = 0, options = 0;
    unsigned char* bytes = nullptr;
    // Fills the five numbers and the pointer to the bytes; the zero and null initial values above
    // stand until then.
    d.get_byte(&x, &y, &x_offset, &y_offset, &options, &bytes);
    const int length = d.array_length();
    // Computed in 64 bits, as the product of two ints can overflow: 65536 * 65536 is 4294967296
    // here. A width of 640 and a height of 480 need a length of 307200; anything else throws
    // before a Field is added.
    if (int64_t(length) != int64_t(x) * y)
        throw kavro::Error(
            tovel::cat("Serialization: Array length does not match product of x and y dimensions (", length,
                       " != ", x, " * ", y, ")"));
    add_scalar_to_structure(s, x, "width");
    add_scalar_to_structure(s, y, "height");
    add_scalar_to_structure(s, x_offset, "x_offset");
    add_scalar_to_structure(s, y_offset, "y_offset");
    add_scalar_to_structure(s, options, "options");
    add_span(s, "array", bytes, uint32_t(d.length()));
}

// Turns an array of records into parallel vectors, one Field per member, each with n elements:
// three TDS records become three timestamps, three data values and three status values. Index i in
// every Field of the result belongs to the same record.
void add_record_array(Structure& s, const EqPayload& p, int type, uint32_t n)
{
    switch (type) {
    case DATA_A_TDS:
        // The lambda converts each record's seconds, which a plain member pointer could not do,
        // hence vector_from_records instead of add_member_vector.
        s.emplace_back("timestamps", vector_from_records<Timestamp>(p.a_tds.data, n, [](const TDS& r) {
                           return seconds_to_timestamp(r.time);
                       }));
        add_member_vector<float>(s, "data", p.a_tds, n, &TDS::value);
        // The status is exported as uint8_t, as it is for a single TDS in get_structure, so both
        // forms have the same element kind.
        add_member_vector<uint8_t>(s, "status", p.a_tds, n, &TDS::status);
        return;
    case DATA_A_XY:
        add_member_vector<float>(s, "x", p.a_xy, n, &XY::x);
        add_member_vector<float>(s, "y", p.a_xy, n, &XY::y);
        return;
    case DATA_A_USTR:
        // The two floats get a Field each here, while a single USTR exports them together in one
        // Field "floats"; readers have to treat the two forms differently.
        add_member_vector<int32_t>(s, "integers", p.a_ustr, n, &USTR::ival);
        add_member_vector<float>(s, "floats1", p.a_ustr, n, &USTR::f1);
        add_member_vector<float>(s, "floats2", p.a_ustr, n, &USTR::f2);
        s.emplace_back("timestamps", vector_from_records<Timestamp>(p.a_ustr.data, n, [](const USTR& r) {
                           return seconds_to_timestamp(r.time);
                       }));
        // The vector is new but its elements are views of the texts in the records, each bounded
        // by ustr_text. The payload has to stay alive until the Structure owns its data.
        s.emplace_back("strings",
                       vector_from_records<tovel::string_view>(p.a_ustr.data, n, [](const USTR& r) {
                           return text_view(r.text, eq_limits::ustr_text);
                       }));
        return;
    case DATA_A_XYZS:
        // Here x, y and z are separate Fields, whereas a single XYZS has one Field "x/y/z" with
        // three elements.
        add_member_vector<float>(s, "x", p.a_xyzs, n, &XYZS::x);
        add_member_vector<float>(s, "y", p.a_xyzs, n, &XYZS::y);
        add_member_vector<float>(s, "z", p.a_xyzs, n, &XYZS::z);
        add_member_vector<int32_t>(s, "status", p.a_xyzs, n, &XYZS::status);
        // Views of the location texts, bounded by xyzs_text in the same way as the strings of a
        // USTR array.
        s.emplace_back("locations",
                       vector_from_records<tovel::string_view>(p.a_xyzs.data, n, [](const XYZS& r) {
                           return text_view(r.location, eq_limits::xyzs_text);
                       }));
        return;
    case DATA_A_THUMBNAIL:
        // The element kinds are fixed: double for the averages, deviations and limits, uint32_t
        // for the count and the times, which are exported as plain numbers and not as Timestamps.
        add_member_vector<double>(s, "average", p.a_thumbnail, n, &THUMBNAIL::average);
        add_member_vector<double>(s, "deviation", p.a_thumbnail, n, &THUMBNAIL::deviation);
        add_member_vector<uint32_t>(s, "count", p.a_thumbnail, n, &THUMBNAIL::count);
        add_member_vector<uint32_t>(s, "time_sec_0", p.a_thumbnail, n, &THUMBNAIL::time_sec_0);
        add_member_vector<uint32_t>(s, "time_sec_min", p.a_thumbnail, n, &THUMBNAIL::time_sec_min);
        add_member_vector<uint32_t>(s, "time_sec_max", p.a_thumbnail, n, &THUMBNAIL::time_sec_max);
        add_member_vector<double>(s, "data_min", p.a_thumbnail, n, &THUMBNAIL::data_min);
        add_member_vector<double>(s, "data_max", p.a_thumbnail, n, &THUMBNAIL::data_max);
        return;
    // get_structure passes only the five record array types handled above.
    default: return;
    }
}

// The stored bytes are read in place only from an 8-aligned address; otherwise the reader
// works on a copy that dies with it, so views are not allowed to escape.
Structure stored_structure(const Counted<char>& bytes, kavro::Owning owning)
{
    // A missing structure is an error, not an empty result; DATA_NULL is the type that yields an
    // empty Structure.
    if (bytes.data == nullptr)
        throw kavro::Error("Null pointer for user-defined structure");
    // For example, an address that ends in 4 is not a multiple of 8, so a request for Owning::no
    // is raised to Owning::yes and the result does not refer to the reader's copy.
    if (reinterpret_cast<std::uintptr_t>(bytes.data) % 8 != 0)
        owning = kavro::Owning::yes;
    kavro::Deserializer reader(tovel::span<const char>(bytes.data, bytes.count));
    return reader.read(owning, kavro::Type<Structure>{});
}

} // namespace

// Picks the Fields by the data type: scalars and small records are added directly, larger payloads
// through the helpers above. DATA_NULL gives an empty Structure and an unlisted type throws. With
// Owning::no the result may refer to this object's payload, so it must not be used after the
// payload is changed or destroyed.
kavro::Structure EqData::get_structure(kavro::Owning owning) const
{
    Structure s;
    const EqPayload& p = payload();
    const int data_type = type();
    switch (data_type) {
    case DATA_NULL: break;
    // Returns at once, since the payload already is a serialized Structure; ownership is settled
    // inside stored_structure and the step at the end is not reached.
    case DATA_STRUCTURE: return stored_structure(p.structure, owning);

    // No name is passed, so the Field is called after its element kind.
    case DATA_INT: add_scalar_to_structure(s, get_value<int>()); break;
    case DATA_FLOAT: add_scalar_to_structure(s, get_value<float>()); break;
    case DATA_BOOL: add_scalar_to_structure(s, get_value<bool>()); break;
    case DATA_DOUBLE: add_scalar_to_structure(s, get_value<double>()); break;
    case DATA_SHORT: add_scalar_to_structure(s, get_value<short>()); break;
    case DATA_LONG: add_scalar_to_structure(s, get_value<long>()); break;
    case DATA_USHORT: add_scalar_to_structure(s, get_value<unsigned short>()); break;
    case DATA_UINT: add_scalar_to_structure(s, get_value<unsigned int>()); break;
    case DATA_ULONG: add_scalar_to_structure(s, get_value<unsigned long>()); break;

    // The three text types differ only in the Field name, which is what tells a reader which one
    // it has.
    case DATA_STRING: add_text(s, "string", get_string_view()); break;
    case DATA_TEXT: add_text(s, "text", get_string_view()); break;
    case DATA_XML: add_text(s, "xml", get_string_view()); break;

    case DATA_A_FLOAT:
    case DATA_A_INT:
    case DATA_A_DOUBLE:
    case DATA_A_BOOL:
    case DATA_A_SHORT:
    case DATA_A_LONG:
    case DATA_A_USHORT:
    case DATA_A_UINT:
    case DATA_A_ULONG: add_plain_array(s, *this); break;

    case DATA_TDS:
        add_scalar_to_structure(s, seconds_to_timestamp(p.tds.time), "timestamp");
        add_scalar_to_structure(s, p.tds.value, "data");
        // Cast to uint8_t to match the element kind used for an array of TDS.
        add_scalar_to_structure(s, uint8_t(p.tds.status), "status");
        break;
    case DATA_XY:
        add_scalar_to_structure(s, p.xy.x, "x");
        add_scalar_to_structure(s, p.xy.y, "y");
        break;
    case DATA_IIII:
        // One Field with four elements, not four Fields; the import depends on both the name and
        // the count.
        s.emplace_back("integers", Field::Vector<int32_t>{p.iiii.i1, p.iiii.i2, p.iiii.i3, p.iiii.i4});
        break;
    case DATA_IFFF:
        add_scalar_to_structure(s, p.ifff.i1, "integer");
        s.emplace_back("floats", Field::Vector<float>{p.ifff.f1, p.ifff.f2, p.ifff.f3});
        break;
    case DATA_USTR: {
        // The parts are taken from a decoded local object, not from the payload directly, so the
        // timestamp is already a Timestamp here.
        kavro::UniversalString u = get_universal_string();
        add_scalar_to_structure(s, u.integer, "integer");
        s.emplace_back("floats", Field::Vector<float>{u.float1, u.float2});
        add_scalar_to_structure(s, u.timestamp, "timestamp");
        // The text is moved because u ends with this case; a view of it would be left dangling.
        s.emplace_back("string", std::move(u.text));
        break;
    }
    case DATA_TTII:
        // Both times share one Field, in the order time1, time2, and the two integers follow in
        // another.
        s.emplace_back("timestamps", Field::Vector<Timestamp>{seconds_to_timestamp(p.ttii.time1),
                                                              seconds_to_timestamp(p.ttii.time2)});
        s.emplace_back("integers", Field::Vector<int32_t>{p.ttii.i1, p.ttii.i2});
        break;
    case DATA_SPECTRUM: add_spectrum(s, *this, p.spectrum); break;
    case DATA_XYZS:
        // The slashes are part of the Field name; its three elements are x, y and z in that order.
        s.emplace_back("x/y/z", Field::Vector<float>{p.xyzs.x, p.xyzs.y, p.xyzs.z});
        add_scalar_to_structure(s, p.xyzs.status, "status");
        add_text(s, "location", text_view(p.xyzs.location, eq_limits::xyzs_text));
        break;
    case DATA_IMAGE: add_image(s, *this, p.image); break;
    case DATA_GSPECTRUM: add_gspectrum(s, *this, p.gspectrum); break;
    case DATA_MDA_FLOAT: add_mda(s, *this, p.mda_float); break;
    case DATA_MDA_DOUBLE: add_mda(s, *this, p.mda_double); break;
    case DATA_A_BYTE: add_byte_array(s, *this); break;

    case DATA_A_TDS:
    case DATA_A_XY:
    case DATA_A_USTR:
    case DATA_A_XYZS:
    // The type is passed along because this one helper covers all five record arrays and has to
    // switch on it again.
    case DATA_A_THUMBNAIL: add_record_array(s, p, data_type, uint32_t(array_length())); break;

    default: throw kavro::Error(tovel::cat("Cannot convert data type ", data_type, " into a structure"));
    }
    // Done last, when all Fields are in place, so that it covers every view the helpers added,
    // including the string views inside vectors.
    if (owning == kavro::Owning::yes)
        s.make_owning();
    return s;
}
