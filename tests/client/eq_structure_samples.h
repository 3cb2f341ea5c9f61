/*
 * Supplies filled EqData objects for tests. importable_samples() pairs type ids with functions
 * that fill an empty object, and sample_data() looks up one id and returns the object it filled.
 * Time stamp, event id and error are a separate step through set_sample_header(), which
 * sample_data() does not call. Many values sit where a careless conversion would show: negative
 * numbers, the ends of integer ranges, numbers beyond 32 bits, empty texts and negative zeros.
 */
#ifndef KAVRO_TESTS_EQ_STRUCTURE_SAMPLES_H
#define KAVRO_TESTS_EQ_STRUCTURE_SAMPLES_H

// One populated EqData per data type that has a structured form, built through the public
// setters, for the tests of the structured form and of the ZeroMQ frames.

#include <cfloat>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavro/Field.h"
#include "kavro/Structure.h"
#include "kavro/StructureHolder.h"
#include "kavro/Timestamp.h"
#include "kavro/eq_data.h"

namespace eq_structure_test {

using kavro::Field;
using kavro::Structure;
using kavro::Timestamp;

// A user-defined record with a nested level, texts, time stamps and event ids.
inline Structure user_structure()
{
    // This becomes the nested level, so a conversion has to descend into "settings" to find these
    // fields.
    Structure inner{Field("gain", 2.5), Field("label", std::string("inner")),
                    Field("flags", Field::Vector<std::uint8_t>{1, 0, 1})};
    // The time stamp has 123456789 nanoseconds after the full second, so cutting it to
    // microseconds would change it. The empty text between two others in "tags" checks that empty
    // elements keep their place.
    return Structure{
        Field("name", std::string("magnet")),
        Field("currents", Field::Vector<float>{1.5f, -2.25f, 3.0f}),
        Field("stamp", Timestamp::from_nanoseconds(1700000000123456789)),
        Field("event", kavro::EventId(77)),
        Field("settings", kavro::StructureHolder(inner)),
        Field("tags", Field::Vector<std::string>{"a", "", "long tag text"}),
    };
}

inline IMH sample_image_header()
{
    // Members not set below are zero.
    IMH h{};
    h.width = 3;
    h.height = 2;
    h.aoi_width = 3;
    h.aoi_height = 2;
    h.bpp = 1;
    h.ebitpp = 8;
    h.frame = 17;
    h.event = 18;
    h.scale_x = 0.5f;
    h.fspare4 = -1.5f;
    h.ispare4 = 44;
    // Three by two pixels at one byte each give 6, the number of bytes that the IMAGE sample
    // passes along with this header.
    h.length = 6;
    return h;
}

// Plain numeric array of n elements: element i is value(i).
template <class T>
void fill_array(EqData& d, int type, T* (EqData::*getter)() const, int n, const std::function<T(int)>& value)
{
    // The order matters: the type is set first, the length next, and the pointer is fetched last,
    // when the array has its final size.
    d.set_type(type);
    // A result of 1 is taken as success. Throwing stops a test with a clear message instead of
    // letting it write through a bad pointer.
    if (d.length(n) != 1)
        throw std::logic_error("length() refused");
    T* elements = (d.*getter)();
    if (elements == nullptr)
        throw std::logic_error("no array");
    for (int i = 0; i < n; ++i)
        elements[i] = value(i);
}

// The type must be the one that fill leaves in the object, since sample_data() searches by it. For
// most scalars that type follows from the C++ type of the argument to set(), which is why some
// literals have a suffix or a cast.
struct Sample {
    const char* name;
    int type;
    std::function<void(EqData&)> fill;
};

// Every data type with a structured form except "XYZS", which has no setter.
inline std::vector<Sample> importable_samples()
{
    // The lambdas capture this vector by value, because the returned list outlives it. The last
    // element is negative zero, which compares equal to zero but has a different bit pattern.
    const std::vector<float> floats = {0.5f, -1.0f, 2.25f, 1e6f, -0.0f};
    return {
        {"NULL", DATA_NULL, [](EqData&) {}},
        {"INT", DATA_INT, [](EqData& d) { d.set(-7); }},
        {"FLOAT", DATA_FLOAT, [](EqData& d) { d.set(2.5f); }},
        {"STRING", DATA_STRING, [](EqData& d) { d.set("short text"); }},
        {"BOOL", DATA_BOOL, [](EqData& d) { d.set(true); }},
        {"DOUBLE", DATA_DOUBLE, [](EqData& d) { d.set(-1.25e-300); }},
        {"TEXT", DATA_TEXT, [](EqData& d) { d.set(std::string(300, 't').c_str()); }},
        {"TDS", DATA_TDS,
         [](EqData& d) {
             d.set(TDS{1700000001, 3.5f, 7});
         }},
        {"XY", DATA_XY,
         [](EqData& d) {
             d.set(XY{1.5f, -2.5f});
         }},
        {"IIII", DATA_IIII,
         [](EqData& d) {
             // The last member is the largest 32-bit int, and the second one checks the sign.
             d.set(IIII{1, -2, 3, 2147483647});
         }},
        {"IFFF", DATA_IFFF,
         [](EqData& d) {
             d.set(IFFF{5, 1.f, 2.f, 3.f});
         }},
        {"USTR", DATA_USTR,
         [](EqData& d) {
             d.set(kavro::UniversalString{9, 1.5f, 2.5f, Timestamp(1700000002L), "ustr text"});
         }},
        {"TTII", DATA_TTII,
         [](EqData& d) {
             d.set(TTII{1700000003, 1700000004, 8, -9});
         }},
        {"SPECTRUM", DATA_SPECTRUM,
         [floats](EqData& d) {
             d.set("spectrum", 1700000005, 0.5f, 0.25f, 3u, floats.data(), int(floats.size()));
         }},
        {"XML", DATA_XML, [](EqData& d) { d.set_xml("<a x=\"1\">b</a>"); }},
        {"IMAGE", DATA_IMAGE,
         [](EqData& d) {
             IMH header = sample_image_header();
             const unsigned char pixels[6] = {1, 2, 3, 250, 251, 252};
             // The pixel count of 6 agrees with the length in the header. Time, status and comment
             // follow in separate calls once the image is stored.
             d.set_image(pixels, 6, &header, kavro::PreserveTimestampAndEventId::yes);
             // The part after the full second is 250000000 nanoseconds, or 250000 microseconds, so
             // nothing is lost in a record that keeps microseconds.
             d.set_image_timestamp_and_status(Timestamp::from_nanoseconds(1700000006250000000), 4);
             d.set_image_comm("image comment");
         }},
        {"GSPECTRUM", DATA_GSPECTRUM,
         [floats](EqData& d) {
             d.set(11u, 2, 3, 0.5f, "gspectrum", 1700000007, 1.f, 0.5f, 6u, floats.data(), 4);
             float statistics[24];
             int timing[8];
             for (int i = 0; i < 24; ++i)
                 statistics[i] = 0.25f * float(i);
             for (int i = 0; i < 8; ++i)
                 timing[i] = 100 + i;
             // The first argument goes with the kind of array: 0 with the 24 floats, 1 with the 8
             // ints. The array sizes must stay as they are, since no count is passed.
             d.set_spec_extras(0, statistics, 0x5u);
             d.set_spec_extras(1, timing, 0);
         }},
        {"SHORT", DATA_SHORT, [](EqData& d) { d.set(short(-3)); }},
        {"LONG", DATA_LONG, [](EqData& d) { d.set(-(1L << 40)); }},
        {"USHORT", DATA_USHORT, [](EqData& d) { d.set((unsigned short)65000); }},
        {"UINT", DATA_UINT, [](EqData& d) { d.set(4000000000u); }},
        {"ULONG", DATA_ULONG, [](EqData& d) { d.set(~0UL); }},
        {"STRUCTURE", DATA_STRUCTURE, [](EqData& d) { d.set(user_structure(), DATA_STRUCTURE); }},
        {"A_FLOAT", DATA_A_FLOAT,
         [](EqData& d) {
             // The element type is spelled out because the compiler cannot deduce it from a lambda
             // passed as a std::function.
             fill_array<float>(d, DATA_A_FLOAT, &EqData::get_float_array, 5,
                               [](int i) { return 0.5f * float(i); });
         }},
        {"A_TDS", DATA_A_TDS,
         [](EqData& d) {
             // The array is filled one element at a time from index 0 upwards, without setting a
             // length first.
             for (int i = 0; i < 3; ++i)
                 d.set(TDS{1700000010 + i, float(i) + 0.5f, (unsigned char)(i + 1)}, i);
         }},
        {"A_XY", DATA_A_XY,
         [](EqData& d) {
             // Element 0 has a second member of negative zero, because the minus sign is applied
             // to a float.
             for (int i = 0; i < 4; ++i)
                 d.set(XY{float(i), -float(i)}, i);
         }},
        {"A_USTR", DATA_A_USTR,
         [](EqData& d) {
             // The three texts are an ordinary one, an empty one and one of 79 characters, which
             // takes 80 bytes with its zero.
             d.set(1, 1.5f, 2.5f, 1700000020L, "first", 0);
             d.set(2, 3.5f, 4.5f, 1700000021L, "", 1);
             d.set(3, 5.5f, 6.5f, 1700000022L, std::string(79, 'u'), 2);
         }},
        {"A_INT", DATA_A_INT,
         [](EqData& d) {
             fill_array<int>(d, DATA_A_INT, &EqData::get_int_array, 4, [](int i) { return -1000 * i; });
         }},
        {"A_BYTE", DATA_A_BYTE,
         [](EqData& d) {
             // Three by two gives the 6 bytes. The values come from both ends of the range, so
             // treating them as signed would turn 253 to 255 into negative numbers.
             const unsigned char bytes[6] = {0, 1, 2, 253, 254, 255};
             d.set_byte(3, 2, 10, 20, 0x30, bytes);
         }},
        {"A_XYZS", DATA_A_XYZS,
         [](EqData& d) {
             d.set_xyzs(1, 0.5f, 1.5f, 2.5f, "LOC.A", 0);
             d.set_xyzs(-2, 3.5f, 4.5f, 5.5f, "", 1);
         }},
        {"MDA_FLOAT", DATA_MDA_FLOAT,
         [](EqData& d) {
             const int dims[2] = {2, 3};
             // The dimensions must be set before the elements are written, and their product, 6,
             // is the limit of the loop.
             d.set_dims(dims, 2, "mda comment", 0.0f);
             for (int i = 0; i < 6; ++i)
                 d.get_mda()->data.data[i] = 1.5f * float(i);
         }},
        {"A_DOUBLE", DATA_A_DOUBLE,
         [](EqData& d) {
             // A value such as 0.001 is not exact in binary, so a detour through float would
             // change it.
             fill_array<double>(d, DATA_A_DOUBLE, &EqData::get_double_array, 3,
                                [](int i) { return 1e-3 * i; });
         }},
        {"A_BOOL", DATA_A_BOOL,
         [](EqData& d) {
             // Stored words other than 0 and 1 are true as well.
             fill_array<int>(d, DATA_A_BOOL, &EqData::get_int_array, 4, [](int i) {
                 // The table has 4 entries, the same as the length passed above; a larger length
                 // would read past its end.
                 const int words[] = {0, 1, 5, -1};
                 return words[i];
             });
         }},
        {"A_SHORT", DATA_A_SHORT,
         [](EqData& d) {
             fill_array<short>(d, DATA_A_SHORT, &EqData::get_short_array, 3, [](int i) { return short(-i); });
         }},
        {"A_LONG", DATA_A_LONG,
         [](EqData& d) {
             // From element 1 on the values need more than 32 bits.
             fill_array<long>(d, DATA_A_LONG, &EqData::get_long_array, 3,
                              [](int i) { return (1L << 40) * i; });
         }},
        {"MDA_DOUBLE", DATA_MDA_DOUBLE,
         [](EqData& d) {
             const int dims[3] = {1, 2, 2};
             // The product 1 * 2 * 2 gives the 4 elements written below. The comment is empty
             // here, unlike in the float sample.
             d.set_dimsd(dims, 3, "", 0.0);
             for (int i = 0; i < 4; ++i)
                 d.get_mdad()->data.data[i] = -0.5 * i;
         }},
        {"A_USHORT", DATA_A_USHORT,
         [](EqData& d) {
             // The values 65535, 65534 and 65533 do not fit a signed short.
             fill_array<unsigned short>(d, DATA_A_USHORT, &EqData::get_ushort_array, 3,
                                        [](int i) { return (unsigned short)(65535 - i); });
         }},
        {"A_UINT", DATA_A_UINT,
         [](EqData& d) {
             fill_array<unsigned int>(d, DATA_A_UINT, &EqData::get_uint_array, 3,
                                      [](int i) { return 4000000000u + unsigned(i); });
         }},
        {"A_ULONG", DATA_A_ULONG,
         [](EqData& d) {
             // These are the two largest values of the type; a conversion to double would round
             // them and lose the difference.
             fill_array<unsigned long>(d, DATA_A_ULONG, &EqData::get_ulong_array, 2,
                                       [](int i) { return ~0UL - unsigned(i); });
         }},
        {"A_THUMBNAIL", DATA_A_THUMBNAIL,
         [](EqData& d) {
             for (int i = 0; i < 3; ++i)
                 d.set_thumbnail(
                     THUMBNAIL{1.5 * i, 0.25, unsigned(i), 10u + i, 20u + i, 30u + i, -1.0 * i, 2.0 * i}, i);
         }},
    };
}

// The sample of one data type.
inline EqData sample_data(int type)
{
    // The whole list is built again on each call, and the first entry with a matching type is
    // used.
    for (const Sample& sample : importable_samples()) {
        if (sample.type == type) {
            EqData d;
            sample.fill(d);
            return d;
        }
    }
    // Reached for types that the list leaves out, such as "XYZS", so a wrong id fails loudly
    // instead of yielding an empty object.
    throw std::logic_error("no sample of this type");
}

// Header values that every sample carries into a frame.
inline void set_sample_header(EqData& d)
{
    // The stamp is a whole number of microseconds, 123456 after the full second, so it can be
    // compared exactly after passing through a header that stores seconds and microseconds.
    d.set_timestamp(Timestamp::from_nanoseconds(1700000100123456000));
    d.set_event_id(kavro::EventId(4242));
    d.error(7);
}

} // namespace eq_structure_test

#endif
