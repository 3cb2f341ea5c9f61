// Import of single records: "TDS", "XY", "IIII", "IFFF", "USTR", "TTII", the spectra and
// "IMAGE".

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <type_traits>

#include "eq_data_import.h"
#include "eq_image_header_fields.h"
#include "kavro/Error.h"
#include "kavro/Field.h"
#include "kavro/PreserveTimestampAndEventId.h"
#include "kavro/UniversalString.h"
#include "tovel/cat.h"

namespace eq_import {

namespace {

using kavro::Field;
using kavro::Structure;
using kavro::Timestamp;

// Exactly count elements of T; the kind is tested first. what names the elements in the
// message, e.g. "4 integers for IIII".
template <class T>
tovel::span<const T> exactly(const Field& field, std::size_t count, const char* what)
{
    const tovel::span<const T> elements = field.span<T>();
    if (elements.size() != count)
        throw kavro::Error(tovel::cat("Deserialization: Expected ", what, ", but found ", elements.size()));
    // The span views the Field's memory, so the Structure must outlive it.
    return elements;
}

int clamped_count(std::size_t n)
{
    // A size of 3000000000 becomes 2147483647; a plain cast could turn it negative, and
    // EqData::set_image refuses a negative count. std::size_t is spelled out because the two
    // arguments differ in type.
    return int(std::min<std::size_t>(n, INT_MAX));
}

// front is used here without the count test that exactly makes. The three values are read before
// data.set, which keeps data unchanged if one of them is of the wrong kind.
void set_tds(EqData& data, const Structure& s)
{
    verify_num_fields(s, 3);
    const Timestamp time = s[0].front<Timestamp>();
    const float value = s[1].front<float>();
    const uint8_t status = s[2].front<uint8_t>();
    data.set(TDS{time.to_time_t(), value, status});
}

void set_xy(EqData& data, const Structure& s)
{
    verify_num_fields(s, 2);
    const float x = s[0].front<float>();
    const float y = s[1].front<float>();
    data.set(XY{x, y});
}

void set_iiii(EqData& data, const Structure& s)
{
    verify_num_fields(s, 1);
    // The count test inside exactly is what makes the indices 0 to 3 valid.
    const auto i = exactly<int32_t>(s[0], 4, "4 integers for IIII");
    data.set(IIII{i[0], i[1], i[2], i[3]});
}

void set_ifff(EqData& data, const Structure& s)
{
    verify_num_fields(s, 2);
    const auto i = exactly<int32_t>(s[0], 1, "1 integer for IFFF");
    const auto f = exactly<float>(s[1], 3, "3 floats for IFFF");
    data.set(IFFF{i[0], f[0], f[1], f[2]});
}

void set_ustr(EqData& data, const Structure& s)
{
    verify_num_fields(s, 4);
    // Filled completely before data.set, so a fault in a later Field leaves data untouched.
    kavro::UniversalString u;
    u.integer = exactly<int32_t>(s[0], 1, "1 integer for USTR")[0];
    const auto f = exactly<float>(s[1], 2, "2 floats for USTR");
    u.float1 = f[0];
    u.float2 = f[1];
    u.timestamp = exactly<Timestamp>(s[2], 1, "1 timestamp for USTR")[0];
    // The count of the text is tested before its kind.
    if (s[3].size() != 1)
        throw kavro::Error(tovel::cat("Deserialization: Expected 1 string for USTR, but found ", s[3].size(),
                                      " entries in fourth field"));
    u.text = s[3].as<std::string>(0);
    data.set(u);
}

void set_ttii(EqData& data, const Structure& s)
{
    verify_num_fields(s, 2);
    const auto t = exactly<Timestamp>(s[0], 2, "2 timestamps for TTII");
    const auto i = exactly<int32_t>(s[1], 2, "2 integers for TTII");
    data.set(TTII{t[0].to_time_t(), t[1].to_time_t(), i[0], i[1]});
}

// Read from the last position to the first, so the fault furthest back is reported.
void set_spectrum(EqData& data, const Structure& s)
{
    verify_num_fields(s, 6);
    const tovel::span<const float> values = s[5].span<float>();
    const uint32_t status = s[4].front<uint32_t>();
    const float increment = s[3].front<float>();
    const float start = s[2].front<float>();
    const Timestamp time = s[1].front<Timestamp>();
    // Kept in a named string so that its c_str pointer stays valid through data.set.
    const std::string comment = s[0].as<std::string>(0);
    data.set(comment.c_str(), time.to_time_t(), start, increment, status, values.data(),
             clamped_count(values.size()));
}

IMH image_header(const Field& field)
{
    // The test is for at least this many: further entries are accepted and ignored, while with
    // fewer some position read below could have no element.
    if (field.size() < eq_image_fields::count)
        throw kavro::Error(
            tovel::cat("Expected at least 25 entries in image header, but found ", field.size()));
    // Zeroed first, so a member that for_each_member does not visit is 0 and not indeterminate.
    IMH header{};
    eq_image_fields::for_each_member([&](unsigned position, const auto& m) {
        using T = std::remove_reference_t<decltype(header.*m.member)>;
        // T is the member's own type, so each entry is read as the kind its member needs, and
        // position says which entry belongs to it.
        header.*m.member = field[position].template front<T>();
    });
    return header;
}

} // namespace

// The switch decides on type alone, before a Field is looked at, so a foreign type returns false
// even for a malformed Structure.
bool set_single_record(EqData& data, const Structure& structure, int type)
{
    switch (type) {
    case DATA_TDS: set_tds(data, structure); return true;
    case DATA_XY: set_xy(data, structure); return true;
    case DATA_IIII: set_iiii(data, structure); return true;
    case DATA_IFFF: set_ifff(data, structure); return true;
    case DATA_USTR: set_ustr(data, structure); return true;
    case DATA_TTII: set_ttii(data, structure); return true;
    case DATA_SPECTRUM: set_spectrum(data, structure); return true;
    default: return false;
    }
}

ImageFields image_fields(const Structure& s)
{
    verify_num_fields(s, 5);
    ImageFields fields{image_header(s[0]), {}, 0, {}, {}};
    fields.time = s[1].front<Timestamp>();
    fields.status = s[2].front<int32_t>();
    fields.comment = s[3].as<std::string>(0);
    // The pixels are a view and not a copy, so the Structure must outlive the result; the comment
    // is a string of its own.
    fields.pixels = s[4].span<uint8_t>();
    return fields;
}

void set_image(EqData& data, const Structure& s)
{
    // Everything is read before data changes, so a bad Field leaves the old value whole.
    ImageFields f = image_fields(s);
    data.set_image(f.pixels.data(), clamped_count(f.pixels.size()), &f.header,
                   kavro::PreserveTimestampAndEventId::no);
    // These two calls must follow set_image: the time setter needs an "IMAGE", and the comment
    // setter needs its pixel pointer. They also replace the time, status and comment that
    // set_image keeps from an earlier image.
    data.set_image_timestamp_and_status(f.time, f.status);
    data.set_image_comm(f.comment.c_str());
}

// The record holds 24 statistics and 8 timing parameters; fewer are refused, further ones
// ignored.
void set_gspectrum(EqData& data, const Structure& s)
{
    verify_num_fields(s, 13);
    const std::string comment = s[0].as<std::string>(0);
    const uint32_t id = s[1].front<uint32_t>();
    const Timestamp time = s[2].front<Timestamp>();
    const float start = s[3].front<float>();
    const float increment = s[4].front<float>();
    const uint32_t status = s[5].front<uint32_t>();
    const int32_t groups = s[6].front<int32_t>();
    const int32_t group_size = s[7].front<int32_t>();
    const float group_increment = s[8].front<float>();
    const uint32_t stat_mask = s[9].front<uint32_t>();
    const tovel::span<const float> statistics = s[10].span<float>();
    // The pointer alone goes to set_spec_extras, without a length, so the size has to be
    // established here.
    if (statistics.size() < 24)
        throw kavro::Error(tovel::cat(
            "Deserialization: Expected 24 statistics values for GSPECTRUM, but found ", statistics.size()));
    const tovel::span<const int32_t> timing = s[11].span<int32_t>();
    // The same holds for the timing parameters, and this test too comes before data is changed.
    if (timing.size() < 8)
        throw kavro::Error(tovel::cat(
            "Deserialization: Expected 8 timing parameters for GSPECTRUM, but found ", timing.size()));
    const tovel::span<const float> values = s[12].span<float>();
    // The spectrum itself is stored first and the extras are added to it afterwards. The first
    // argument of set_spec_extras tells the statistics (0, with their mask) from the timing
    // parameters (1, with a mask of 0).
    data.set(id, groups, group_size, group_increment, comment.c_str(), time.to_time_t(), start, increment,
             status, values.data(), clamped_count(values.size()));
    data.set_spec_extras(0, statistics.data(), stat_mask);
    data.set_spec_extras(1, timing.data(), 0);
}

} // namespace eq_import
