// The structured form of EqData: export layouts, import checks and their messages.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "error_text.h"
#include "eq_structure_samples.h"
#include "kavro/Error.h"
#include "kavro/Owning.h"
#include "kavro/Structure.h"
#include "kavro/eq_data_span.h"
#include "kavro/serialization.h"

namespace {

using kavro::Field;
using kavro::Owning;
using kavro::Structure;
using kavro::Timestamp;
using TypeId = Field::TypeId;
using Storage = Field::StorageClass;

// Gives the names in field order, so one comparison checks both the names and the positions that
// an import relies on.
std::vector<std::string> names_of(const Structure& s)
{
    std::vector<std::string> names;
    for (const Field& f : s)
        names.emplace_back(f.get_name().data(), f.get_name().size());
    return names;
}

// Gives the address at which a field's span starts. Comparing it with a payload pointer proves
// that the export made no copy, which equal values could not show. It is meant for fields that
// hold a Span of exactly T.
template <class T>
const void* view_of(const Field& f)
{
    return tovel::get<Field::Span<T>>(f.get_value()).data();
}

// --- Export ---------------------------------------------------------------------------------

TEST(EqDataExport, SingleValuesAreNamedAfterTheirKind)
{
    // Each case fills a fresh EqData and expects one field of one element. The field's name
    // repeats its element type, unlike arrays, whose field is called "array".
    struct Case {
        std::function<void(EqData&)> fill;
        const char* name;
        TypeId kind;
    };
    const std::vector<Case> cases = {
        {[](EqData& d) { d.set(7); }, "int32", TypeId::int32},
        {[](EqData& d) { d.set(0.5); }, "float64", TypeId::float64},
        {[](EqData& d) { d.set(true); }, "boolean", TypeId::boolean},
        {[](EqData& d) { d.set((unsigned short)9); }, "uint16", TypeId::uint16},
        {[](EqData& d) { d.set(9UL); }, "uint64", TypeId::uint64},
    };
    for (const Case& c : cases) {
        EqData d;
        c.fill(d);
        const Structure s = d.get_structure(Owning::no);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].get_name(), c.name);
        EXPECT_EQ(s[0].get_type_id(), c.kind);
        EXPECT_EQ(s[0].size(), 1u);
    }
    EqData seven;
    seven.set(7);
    EXPECT_EQ(seven.get_structure(Owning::no)[0].front<std::int32_t>(), 7);

    EqData null;
    // No data exports as a Structure without fields, and the import accepts exactly that for
    // DATA_NULL.
    EXPECT_TRUE(null.get_structure(Owning::no).empty());
    EXPECT_TRUE(null.get_structure(Owning::yes).empty());
}

TEST(EqDataExport, TextIsViewedOrCopiedAsAsked)
{
    // The EqData sits behind a pointer so that the test can destroy it while both exports still
    // exist.
    auto d = std::make_unique<EqData>();
    d->set("hello");
    const Structure viewing = d->get_structure(Owning::no);
    ASSERT_EQ(viewing.size(), 1u);
    EXPECT_EQ(viewing[0].get_name(), "string");
    EXPECT_EQ(viewing[0].get_type_id(), TypeId::string_view);
    // Equal addresses show that the viewing export points straight at the stored characters. Such
    // a Structure is usable only as long as the EqData keeps this payload.
    EXPECT_EQ(viewing[0].front<tovel::string_view>().data(), d->get_char_array());

    const Structure owning = d->get_structure(Owning::yes);
    // From here on the viewing Structure dangles and must not be read. The owning one holds a
    // std::string of its own and stays valid.
    d.reset();
    EXPECT_EQ(owning[0].get_type_id(), TypeId::string);
    EXPECT_EQ(owning[0].front<std::string>(), "hello");
}

TEST(EqDataExport, PlainArraysAreSpansIntoTheEqData)
{
    EqData d;
    eq_structure_test::fill_array<float>(d, DATA_A_FLOAT, &EqData::get_float_array, 1000,
                                         [](int i) { return float(i); });
    const Structure viewing = d.get_structure(Owning::no);
    ASSERT_EQ(viewing.size(), 1u);
    EXPECT_EQ(viewing[0].get_name(), "array");
    EXPECT_EQ(viewing[0].get_storage_class(), Storage::span);
    // The field covers the payload itself, so a thousand floats are exported without copying them.
    EXPECT_EQ(view_of<float>(viewing[0]), d.get_float_array());
    EXPECT_EQ(viewing[0].size(), 1000u);

    const Structure owning = d.get_structure(Owning::yes);
    EXPECT_EQ(owning[0].get_storage_class(), Storage::vector);
    // The owning form must have storage of its own. The last element is read too, so that a copy
    // that stops short is noticed.
    EXPECT_NE(owning[0].span<float>().data(), d.get_float_array());
    EXPECT_EQ(owning[0].at<float>(999), 999.f);

    EqData empty;
    // An empty array still exports its one field, a span of no elements, so readers can rely on
    // the layout and need not treat this case apart.
    empty.set_type(DATA_A_FLOAT);
    const Structure none = empty.get_structure(Owning::no);
    EXPECT_EQ(none[0].get_storage_class(), Storage::span);
    EXPECT_EQ(none[0].size(), 0u);

    // A boolean array is copied in any case: its words are not booleans.
    EqData flags;
    eq_structure_test::fill_array<int>(flags, DATA_A_BOOL, &EqData::get_int_array, 3,
                                       [](int i) { return i == 1 ? 1 : 0; });
    const Structure bools = flags.get_structure(Owning::no);
    // The export asked for views and still got a vector: the words 0, 1, 0 become the booleans
    // false, true, false in new storage.
    EXPECT_EQ(bools[0].get_storage_class(), Storage::vector);
    EXPECT_EQ(bools[0], Field("array", Field::Vector<bool>{false, true, false}));
}

TEST(EqDataExport, SpanFromEqDataServesOnlyElementsOfItsWidth)
{
    EqData shorts;
    eq_structure_test::fill_array<short>(shorts, DATA_A_SHORT, &EqData::get_short_array, 3,
                                         [](int i) { return short(i); });
    // Only the element width counts, not the sign: shorts can be viewed as unsigned short at the
    // same address and with the same length. For another width the result is an empty span, not an
    // exception, so callers have to check the size.
    EXPECT_EQ(kavro::get_span_from_eqdata<short>(shorts).size(), 3u);
    EXPECT_EQ(kavro::get_span_from_eqdata<unsigned short>(shorts).data(),
              reinterpret_cast<unsigned short*>(shorts.get_short_array()));
    // Three shorts read as ints would run past the array.
    EXPECT_TRUE(kavro::get_span_from_eqdata<int>(shorts).empty());
    EXPECT_TRUE(kavro::get_span_from_eqdata<double>(shorts).empty());

    EqData ushorts;
    eq_structure_test::fill_array<unsigned short>(ushorts, DATA_A_USHORT, &EqData::get_ushort_array, 2,
                                                  [](int i) { return (unsigned short)(60000 + i); });
    // A value such as 60001 has no counterpart in a short, so only the number of elements is
    // compared for the signed view.
    EXPECT_EQ(kavro::get_span_from_eqdata<unsigned short>(ushorts)[1], 60001);
    EXPECT_EQ(kavro::get_span_from_eqdata<short>(ushorts).size(), 2u);

    EqData null;
    EXPECT_EQ(kavro::get_span_from_eqdata<float>(null).data(), nullptr);
}

TEST(EqDataExport, RecordLayouts)
{
    EqData mda;
    // The product 3 * 4 sets the data size, so the third field below has 12 elements although no
    // values were passed.
    const int dims[2] = {3, 4};
    mda.set_dims(dims, 2, "shape", 1.0f);
    const Structure m = mda.get_structure(Owning::no);
    EXPECT_EQ(names_of(m), (std::vector<std::string>{"comment", "dimensions", "data"}));
    EXPECT_EQ(m[0].front<tovel::string_view>(), "shape");
    EXPECT_EQ(m[1], Field("dimensions", Field::Vector<std::int32_t>{3, 4}));
    // The comment and the data are views into the record, and the data address proves it for the
    // floats.
    EXPECT_EQ(view_of<float>(m[2]), mda.get_mda()->data.data);
    EXPECT_EQ(m[2].size(), 12u);

    const EqData gspectrum = eq_structure_test::sample_data(DATA_GSPECTRUM);
    const Structure g = gspectrum.get_structure(Owning::no);
    EXPECT_EQ(names_of(g), (std::vector<std::string>{"comment", "id", "timestamp", "x_start", "x_step",
                                                     "status", "groups", "group_size", "group_inc",
                                                     "stat_mask", "statistics", "timing_param", "array"}));
    // Statistics and timing are fixed arrays within the record, so these spans point into the
    // record itself and not at separately held data. That is why storing such an export back into
    // its source needs care.
    EXPECT_EQ(view_of<float>(g[10]), gspectrum.get_gspectrum()->statistics);
    EXPECT_EQ(g[10].size(), 24u);
    EXPECT_EQ(view_of<std::int32_t>(g[11]), gspectrum.get_gspectrum()->timing);
    EXPECT_EQ(g[2].front<Timestamp>(), Timestamp(1700000007L));

    // Arrays of records are exported by column: eight fields, one for each member, with one value
    // per record. Three thumbnails therefore give eight fields of three elements, and position i
    // across the fields makes up record i.
    const EqData thumbnails = eq_structure_test::sample_data(DATA_A_THUMBNAIL);
    const Structure t = thumbnails.get_structure(Owning::no);
    ASSERT_EQ(t.size(), 8u);
    for (const Field& f : t)
        EXPECT_EQ(f.size(), 3u);
    EXPECT_EQ(t[3], Field("time_sec_0", Field::Vector<std::uint32_t>{10, 11, 12}));
    EqData no_thumbnails;
    // Without records the eight columns remain, each readable as empty.
    no_thumbnails.set_type(DATA_A_THUMBNAIL);
    const Structure t0 = no_thumbnails.get_structure(Owning::no);
    ASSERT_EQ(t0.size(), 8u);
    EXPECT_EQ(t0[7].size(), 0u);
}

TEST(EqDataExport, ImageHasANestedHeaderAndCombinedTime)
{
    EqData d;
    IMH header = eq_structure_test::sample_image_header();
    const unsigned char pixels[6] = {1, 2, 3, 4, 5, 6};
    d.set_image(pixels, 6, &header, kavro::PreserveTimestampAndEventId::yes);
    // The stamp is one and a half seconds. A part of a second has to survive the export, so a
    // result built from whole seconds would fail below.
    d.set_image_timestamp_and_status(Timestamp::from_nanoseconds(1500000000), 9);
    const Structure s = d.get_structure(Owning::no);
    EXPECT_EQ(names_of(s), (std::vector<std::string>{"header", "timestamp", "status", "comment", "image"}));
    const Field& h = s[0];
    ASSERT_EQ(h.get_type_id(), TypeId::field);
    // The header is one field that holds a Structure of 25 entries. Its size is the number of
    // entries, and the index lookup on the field reaches into the nested Structure. The import
    // reads these entries by position, so their order is part of the format.
    ASSERT_EQ(h.size(), 25u);
    EXPECT_EQ(h[0u].get_name(), "width");
    EXPECT_EQ(h[0u].front<std::int32_t>(), 3);
    EXPECT_EQ(h[12u].get_name(), "frame");
    EXPECT_EQ(h[12u].front<std::uint32_t>(), 17u);
    EXPECT_EQ(h[19u].get_name(), "fspare4");
    EXPECT_EQ(h[19u].front<float>(), -1.5f);
    EXPECT_EQ(h[24u].get_name(), "length");
    EXPECT_EQ(s[1].front<Timestamp>().nanoseconds_since_epoch(), 1500000000);
    EXPECT_EQ(s[2].front<std::int32_t>(), 9);
    // The pixels are exported as unsigned bytes from the address that get_char_array gives, again
    // without a copy.
    EXPECT_EQ(view_of<std::uint8_t>(s[4]), d.get_char_array());
}

TEST(EqDataExport, TextsOfRecordsStopAtZeroOrCount)
{
    USTR records[2] = {};
    char unterminated[3] = {'a', 'b', 'c'};
    // A null text with count 0 must come out as an empty text and must not be followed as a
    // pointer.
    records[0].text = {0, nullptr};
    // This text has no zero in its three characters, so only the count ends it. Searching for a
    // zero would read past the array.
    records[1].text = {3, unterminated};
    EqDataBlock block{};
    block.data.type = DATA_A_USTR;
    block.data.payload.a_ustr = {2, records};
    const EqData d(&block, true);
    const Structure s = d.get_structure(Owning::no);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[4].at<tovel::string_view>(0), "");
    EXPECT_EQ(s[4].at<tovel::string_view>(1), "abc");
    // The view starts at the caller's array, so the text was bounded in place and not copied to
    // add a zero.
    EXPECT_EQ(s[4].at<tovel::string_view>(1).data(), unterminated);

    // "XYZS" has an export although it cannot be imported.
    char location[] = "LOC";
    EqDataBlock xyzs{};
    xyzs.data.type = DATA_XYZS;
    // The count of 4 includes the zero, and the exported text ends before it as "LOC".
    xyzs.data.payload.xyzs = {-4, 1.f, 2.f, 3.f, {4, location}};
    const Structure x = EqData(&xyzs, true).get_structure(Owning::no);
    EXPECT_EQ(names_of(x), (std::vector<std::string>{"x/y/z", "status", "location"}));
    // A single XYZS record puts its three coordinates into one field, whereas the import of an
    // A_XYZS takes x, y and z as three separate fields.
    EXPECT_EQ(x[0], Field("x/y/z", Field::Vector<float>{1.f, 2.f, 3.f}));
    EXPECT_EQ(x[2].front<tovel::string_view>(), "LOC");
    EXPECT_EQ(message_of([&] { EqData().set(x, DATA_XYZS); }),
              "DATA_XYZS cannot be imported into EqData (no setter)");
}

TEST(EqDataExport, Refusals)
{
    EqDataBlock mda{};
    mda.data.type = DATA_MDA_DOUBLE;
    // The dimension count is checked before the dimensions are used. Otherwise 7 would lead past
    // the six that an array may have.
    mda.data.payload.mda_double.ndim = 7;
    EqDataBlock bytes{};
    unsigned char ten[10] = {};
    bytes.data.type = DATA_A_BYTE;
    // The shape 3 * 4 asks for 12 bytes and the record has 10, so an image built from the two
    // would read beyond the data.
    bytes.data.payload.a_byte = {3, 4, 0, 0, 0, {10, ten}};
    EqDataBlock structure{};
    structure.data.type = DATA_STRUCTURE;
    // The count promises four bytes but the pointer is null, and the export has to notice this
    // before it decodes.
    structure.data.payload.structure = {4, nullptr};

    struct Case {
        const char* name;
        std::function<void(EqData&)> fill;
        EqDataBlock* block;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"KEYVAL", [](EqData& d) { d.set_type(DATA_KEYVAL); }, nullptr,
         "Cannot convert data type 1016 into a structure"},
        {"A_TS_BOOL", [](EqData& d) { d.set_type(DATA_A_TS_BOOL); }, nullptr,
         "Cannot convert data type 1000 into a structure"},
        {"A_TS_GSPECTRUM", [](EqData& d) { d.set_type(DATA_A_TS_GSPECTRUM); }, nullptr,
         "Cannot convert data type 1015 into a structure"},
        {"unnamed id", [](EqData& d) { d.set_type(5); }, nullptr,
         "Cannot convert data type 5 into a structure"},
        {"MDA of 7 dimensions", nullptr, &mda, "Serialization: Invalid number of dimensions (7)"},
        {"A_BYTE mismatch", nullptr, &bytes,
         "Serialization: Array length does not match product of x and y dimensions (10 != 3 * 4)"},
        {"STRUCTURE without bytes", nullptr, &structure, "Null pointer for user-defined structure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EqData own;
        if (c.fill)
            c.fill(own);
        // This object is built in every round, so it needs some block. The structure block fills
        // in for cases without one, and the next line then picks the filled EqData instead.
        const EqData lent(c.block != nullptr ? c.block : &structure, true);
        const EqData& d = c.block != nullptr ? lent : own;
        EXPECT_EQ(message_of([&] { d.get_structure(Owning::no); }), c.message);
        // Both forms must refuse with the same text, since asking for a copy does not make the
        // payload readable.
        EXPECT_EQ(message_of([&] { d.get_structure(Owning::yes); }), c.message);
    }
}

// A STRUCTURE payload whose bytes start at the given distance from an 8-aligned address.
class PlacedStructure {
public:
    // Encodes the Structure and copies the bytes to the chosen offset in a buffer of 64 words,
    // which is 512 bytes. An offset of 0 keeps the alignment of the words, and an offset of 3
    // breaks it. An encoding that does not fit is refused before the copy.
    PlacedStructure(const Structure& s, std::size_t misalignment) : words_(64)
    {
        kavro::Serializer<kavro::VectorStorage> writer;
        writer.write(s);
        const std::vector<char>& bytes = writer.storage().bytes();
        if (bytes.size() + misalignment > words_.size() * 8)
            throw std::logic_error("sample too large");
        char* start = reinterpret_cast<char*>(words_.data()) + misalignment;
        std::memcpy(start, bytes.data(), bytes.size());
        block_.data.type = DATA_STRUCTURE;
        // The payload points into words_, which is not resized afterwards. This object must
        // therefore outlive the EqData made from its block and any Structure that views it.
        block_.data.payload.structure = {uint32_t(bytes.size()), start};
    }
    EqDataBlock* block() { return &block_; }
    const char* begin() const { return reinterpret_cast<const char*>(words_.data()); }
    const char* end() const { return begin() + words_.size() * 8; }

private:
    // Using 64-bit words for the storage is what aligns its start, which a vector of char would
    // not promise by its type.
    std::vector<std::uint64_t> words_;
    EqDataBlock block_{};
};

TEST(EqDataExport, StoredStructureIsViewedOnlyWhenAligned)
{
    const Structure user = eq_structure_test::user_structure();

    PlacedStructure aligned(user, 0);
    // The EqData is a temporary and is gone after this line. The views remain valid because they
    // point into the bytes held by the PlacedStructure.
    const Structure viewing = EqData(aligned.block(), true).get_structure(Owning::no);
    EXPECT_FALSE(viewing.is_owning());
    const char* text = viewing[0].front<tovel::string_view>().data();
    // A text within the buffer proves that the decoder read it in place.
    EXPECT_TRUE(text >= aligned.begin() && text < aligned.end());

    // Misaligned bytes are read from the reader's own copy, which ends with the export:
    // the result must not view it.
    PlacedStructure misaligned(user, 3);
    const Structure copied = EqData(misaligned.block(), true).get_structure(Owning::no);
    // The caller asked for views and gets an owning Structure. Code that needs to know must ask
    // is_owning and not rely on the argument it passed.
    EXPECT_TRUE(copied.is_owning());
    EXPECT_EQ(copied, user);
    EXPECT_EQ(copied[4].get_type_id(), TypeId::field);
    // The text in the nested Structure is a std::string too, so making the result owning reached
    // the inner level as well.
    EXPECT_EQ(copied[4][1u].front<std::string>(), "inner");
}

// --- Import ---------------------------------------------------------------------------------

TEST(EqDataImport, ExportOfEveryTypeImportsBack)
{
    // The samples cover the importable types. Each goes through both export forms, since the
    // import has to accept spans and text views as well as vectors and strings.
    for (const auto& sample : eq_structure_test::importable_samples()) {
        SCOPED_TRACE(sample.name);
        EqData source;
        sample.fill(source);
        for (Owning owning : {Owning::no, Owning::yes}) {
            EqData back;
            back.set(source.get_structure(owning), KavroDataTypeId(sample.type));
            // A boolean field keeps only true or false, so the original words cannot be compared.
            // True comes back as the word 1.
            if (sample.type == DATA_A_BOOL) {
                EXPECT_EQ(back.get_int_array()[2], 1);
                EXPECT_EQ(back.get_int_array()[3], 1);
                continue;
            }
            EXPECT_TRUE(back.data_equal(source));
        }
    }
}

TEST(EqDataImport, ImportOfItsOwnExportIsSafe)
{
    // The Structure views this EqData's payload, which the import replaces.
    for (const auto& sample : eq_structure_test::importable_samples()) {
        SCOPED_TRACE(sample.name);
        EqData d;
        sample.fill(d);
        // The copy is taken first because d is source and target at once, and nothing else would
        // be left to compare with.
        const EqData before(d);
        d.set(d.get_structure(Owning::no), KavroDataTypeId(sample.type));
        if (sample.type != DATA_A_BOOL) {
            EXPECT_TRUE(d.data_equal(before));
        }
    }

    // Views into the record itself: the statistics of a "GSPECTRUM", which its setter clears.
    EqData g = eq_structure_test::sample_data(DATA_GSPECTRUM);
    const EqData before(g);
    // The other positions are owning copies, so a failure here can come only from the one field
    // replaced next.
    Structure s = g.get_structure(Owning::yes);
    // This span covers the 24 statistics inside the target record. If the setter cleared them
    // before the values were saved, the import would store zeros and the comparison with the
    // earlier copy would fail.
    s[10] = Field("statistics", Field::Span<float>(g.get_gspectrum()->statistics, 24));
    g.set(s, DATA_GSPECTRUM);
    EXPECT_TRUE(g.data_equal(before));
}

TEST(EqDataImport, NamesAreIgnoredAndPositionsCount)
{
    const EqData source = eq_structure_test::sample_data(DATA_SPECTRUM);
    // Renaming every field changes nothing in the result: the import goes by position and type.
    // The names matter to readers of an export, not to the way back.
    Structure renamed = source.get_structure(Owning::no);
    for (Field& f : renamed)
        f.set_name("renamed");
    EqData back;
    back.set(renamed, DATA_SPECTRUM);
    EXPECT_TRUE(back.data_equal(source));

    Structure swapped = source.get_structure(Owning::no);
    // Both positions now have the wrong type, yet the message is about the uint32 status. The
    // later position is checked first, and the exact text in this test depends on that order.
    std::swap(swapped[2], swapped[4]); // x_start (float32) and status (uint32)
    EXPECT_EQ(message_of([&] { back.set(swapped, DATA_SPECTRUM); }),
              "Field type mismatch: uint32 requested, but type is float32");
    Structure text_swapped = source.get_structure(Owning::no);
    // The comment now stands where x_step belongs. Once more the later position is reported, and
    // the type is string_view because the export was not owning.
    std::swap(text_swapped[0], text_swapped[3]);
    EXPECT_EQ(message_of([&] { back.set(text_swapped, DATA_SPECTRUM); }),
              "Field type mismatch: float32 requested, but type is string_view");
}

TEST(EqDataImport, ValueChecksAndTheirMessages)
{
    // These fields are shared by several rows: three ints are too few for IIII and too many for
    // the single integer of IFFF, and one float is too few for USTR.
    const Field ints("i", Field::Vector<std::int32_t>{1, 2, 3});
    const Field one_float("f", 1.5f);
    const Field ts("t", Timestamp(1L));
    struct Case {
        const char* name;
        int type;
        Structure structure;
        std::string message;
    };
    // Types must match exactly: an int16 is not widened for INT, nor a float for DOUBLE. Records
    // that need a fixed number of values name the number found, such as 3 for IIII. Two rows show
    // the order of checks: for TDS an empty data field is reported as an index error even when its
    // type is wrong too, and for SPECTRUM the last position comes first although the comment is
    // wrong as well.
    const std::vector<Case> cases = {
        {"NULL with a Field", DATA_NULL, Structure{Field("x", 1)},
         "Deserialization: Unexpected number of fields (0 expected, but found 1)"},
        {"INT of two Fields", DATA_INT, Structure{Field("a", 1), Field("b", 2)},
         "Deserialization: Unexpected number of fields (1 expected, but found 2)"},
        {"INT from int16", DATA_INT, Structure{Field("int32", std::int16_t(1))},
         "Field type mismatch: int32 requested, but type is int16"},
        {"INT of two elements", DATA_INT, Structure{Field("int32", Field::Vector<std::int32_t>{1, 2})},
         "Deserialization: Field has 2 elements, expected 1"},
        {"DOUBLE from float", DATA_DOUBLE, Structure{one_float},
         "Field type mismatch: float64 requested, but type is float32"},
        {"KEYVAL", DATA_KEYVAL, Structure{}, "Cannot parse data type 1016 from structured data"},
        {"A_TS_INT", DATA_A_TS_INT, Structure{}, "Cannot parse data type 1001 from structured data"},
        {"negative id", -1, Structure{}, "Cannot parse data type -1 from structured data"},
        {"STRING of two", DATA_STRING, Structure{Field("s", Field::Vector<std::string>{"a", "b"})},
         "Deserialization: Field 's' has 2 elements, expected 1"},
        {"TEXT from int", DATA_TEXT, Structure{Field("s", 5)},
         "Deserialization: Field 's' should contain a string, but has type int32"},
        {"XML from int", DATA_XML, Structure{Field("s", 5)}, "Cannot convert type int to string"},
        {"IIII of three", DATA_IIII, Structure{ints},
         "Deserialization: Expected 4 integers for IIII, but found 3"},
        {"IFFF with two floats", DATA_IFFF, Structure{Field("i", 1), Field("f", Field::Vector<float>{1, 2})},
         "Deserialization: Expected 3 floats for IFFF, but found 2"},
        {"IFFF with three ints", DATA_IFFF, Structure{ints, Field("f", Field::Vector<float>{1, 2, 3})},
         "Deserialization: Expected 1 integer for IFFF, but found 3"},
        {"USTR with two texts", DATA_USTR,
         Structure{Field("i", 1), Field("f", Field::Vector<float>{1, 2}), ts,
                   Field("s", Field::Vector<std::string>{"a", "b"})},
         "Deserialization: Expected 1 string for USTR, but found 2 entries in fourth field"},
        {"USTR with one float", DATA_USTR,
         Structure{Field("i", 1), one_float, ts, Field("s", std::string("a"))},
         "Deserialization: Expected 2 floats for USTR, but found 1"},
        {"TTII with one time", DATA_TTII, Structure{ts, Field("i", Field::Vector<std::int32_t>{1, 2})},
         "Deserialization: Expected 2 timestamps for TTII, but found 1"},
        {"TDS with empty data", DATA_TDS,
         Structure{ts, Field("d", Field::Vector<float>{}), Field("s", std::uint8_t(1))},
         "Element index 0 is out of range (field has 0 elements)"},
        {"TDS with int16 data, empty", DATA_TDS,
         Structure{ts, Field("d", Field::Vector<std::int16_t>{}), Field("s", std::uint8_t(1))},
         "Element index 0 is out of range (field has 0 elements)"},
        {"SPECTRUM reports the last position first", DATA_SPECTRUM,
         Structure{Field("c", 1), ts, one_float, one_float, Field("s", 1u), Field("a", 1.0)},
         "Field type mismatch: float32 requested, but type is float64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EqData d;
        // The target starts with a value and a header, so a refusal that had already cleared or
        // overwritten something would be caught by the comparison below.
        d.set(-55);
        eq_structure_test::set_sample_header(d);
        const EqData before(d);
        EXPECT_EQ(message_of([&] { d.set(c.structure, KavroDataTypeId(c.type)); }), c.message);
        EXPECT_TRUE(d == before); // a refused Structure changes nothing
    }
}

TEST(EqDataImport, SingleValuesAndTexts)
{
    EqData d;
    // A span of the right element type is as good as a vector.
    const std::int32_t stored = 41;
    // The span refers to the local variable. The import copies the value, so the source is needed
    // only during the call.
    d.set(Structure{Field("anything", Field::Span<std::int32_t>(&stored, 1))}, DATA_INT);
    EXPECT_EQ(d.type(), DATA_INT);
    EXPECT_EQ(d.get_value<int>(), 41);

    // The temporary string lives until the end of this statement, long enough for the view. Its
    // 100 characters are too many for a STRING, so the import stores a TEXT without an error, and
    // the resulting type differs from the one requested.
    d.set(Structure{Field("s", tovel::string_view(std::string(100, 'x')))}, DATA_STRING);
    EXPECT_EQ(d.type(), DATA_TEXT);
    EXPECT_EQ(d.get_string_view().size(), 100u);
    // A short text keeps whichever of the two types was asked for: "abc" stays TEXT here and
    // becomes STRING below.
    d.set(Structure{Field("s", std::string("abc"))}, DATA_TEXT);
    EXPECT_EQ(d.type(), DATA_TEXT);
    EXPECT_EQ(d.get_string_view(), "abc");
    d.set(Structure{Field("s", std::string("abc"))}, DATA_STRING);
    EXPECT_EQ(d.type(), DATA_STRING);

    // Single records take the first element of such positions and ignore the rest.
    d.set(Structure{Field("t", Field::Vector<Timestamp>{Timestamp(9L), Timestamp(10L)}),
                    Field("d", Field::Vector<float>{1.5f, 2.5f, 3.5f}), Field("s", std::uint8_t(3))},
          DATA_TDS);
    long time = 0;
    float value = 0;
    unsigned char status = 0;
    ASSERT_EQ(d.get_tds(&time, &value, &status), 1);
    // Of the times 9 and 10 and the data 1.5, 2.5 and 3.5, the record gets 9 and 1.5.
    EXPECT_EQ(time, 9);
    EXPECT_EQ(value, 1.5f);
    EXPECT_EQ(status, 3);
}

TEST(EqDataImport, NullClearsTheHeader)
{
    EqData d;
    d.set(3);
    eq_structure_test::set_sample_header(d);
    // Importing no data resets more than the payload: the time, the event id and the error code go
    // back to their defaults. Callers who need the header have to save it first.
    d.set(Structure{}, DATA_NULL);
    EXPECT_EQ(d.type(), DATA_NULL);
    EXPECT_EQ(d.get_timestamp(), Timestamp());
    EXPECT_EQ(d.get_event_id(), kavro::EventId());
    EXPECT_EQ(d.error(), 0);
}

TEST(EqDataImport, SpectrumTimeZeroMeansNow)
{
    EqData source = eq_structure_test::sample_data(DATA_SPECTRUM);
    Structure s = source.get_structure(Owning::yes);
    // A default timestamp gives the time 0, which the spectrum store takes as a request for the
    // current time. A spectrum with time 0 therefore does not come back from an import unchanged.
    s[1] = Field("timestamp", Timestamp());
    const long before = long(Timestamp::now().to_time_t());
    EqData d;
    d.set(s, DATA_SPECTRUM);
    // The lower bound was read before the import and the upper bound is read now, so the test also
    // holds when the second changes in between.
    EXPECT_GE(d.get_spectrum()->time, before);
    EXPECT_LE(d.get_spectrum()->time, long(Timestamp::now().to_time_t()));
}

TEST(EqDataImport, GspectrumNeedsAllStatisticsAndTimingParameters)
{
    const EqData source = eq_structure_test::sample_data(DATA_GSPECTRUM);
    const Structure exported = source.get_structure(Owning::yes);
    // One value fewer than the 24 that are needed, so the closest wrong size is tested.
    const std::vector<float> floats(23, 1.f);
    // Nine values serve two purposes: the first seven are one too few, and all nine are one more
    // than the record holds.
    const std::vector<std::int32_t> ints(9, 2);
    struct Case {
        const char* name;
        // The index in the exported layout of 13 fields: 10 is the statistics and 11 the timing
        // parameters.
        unsigned position;
        Field field;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"23 statistics", 10, Field("statistics", Field::Span<float>(floats.data(), 23)),
         "Deserialization: Expected 24 statistics values for GSPECTRUM, but found 23"},
        {"no statistics", 10, Field("statistics", Field::Vector<float>{}),
         "Deserialization: Expected 24 statistics values for GSPECTRUM, but found 0"},
        {"7 timing parameters", 11, Field("timing_param", Field::Span<std::int32_t>(ints.data(), 7)),
         "Deserialization: Expected 8 timing parameters for GSPECTRUM, but found 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case keeps a replaced field from spoiling the next one.
        Structure s = exported;
        s[c.position] = c.field;
        EqData d;
        d.set(1);
        EXPECT_EQ(message_of([&] { d.set(s, DATA_GSPECTRUM); }), c.message);
        // The integer stored before is still there, so the counts are checked before the target is
        // changed.
        EXPECT_EQ(d.type(), DATA_INT);
    }

    // More than the record holds: the first ones are taken.
    Structure longer = exported;
    // Nine values are accepted and the ninth is dropped. Too few are refused because the rest of
    // the record would have no source.
    longer[11] = Field("timing_param", Field::Span<std::int32_t>(ints.data(), 9));
    EqData d;
    d.set(longer, DATA_GSPECTRUM);
    int timing[8] = {};
    ASSERT_EQ(d.get_spec_extras(1, timing, nullptr), 1);
    EXPECT_EQ(timing[7], 2);
    unsigned mask = 0;
    float statistics[32];
    ASSERT_EQ(d.get_spec_statistics(&mask, statistics), 1);
    EXPECT_EQ(mask, 0x5u);
    // The last of the 24 statistics is 0.25 * 23 = 5.75. It shows that the longer timing field did
    // not disturb its neighbours.
    EXPECT_EQ(statistics[23], 0.25f * 23);
}

TEST(EqDataImport, ImageHeaderNeedsTwentyFiveFields)
{
    const EqData source = eq_structure_test::sample_data(DATA_IMAGE);
    const Structure exported = source.get_structure(Owning::yes);
    // This refers to the Structure held by the first field of the export. It stays valid because
    // exported is not changed; the cases below work on copies.
    const Structure& header = *tovel::get<kavro::StructureHolder>(exported[0].get_value()).get();

    Structure short_header(header);
    short_header = Structure();
    // Copies 24 of the 25 entries, which leaves the last one, "length", without a source.
    for (std::uint32_t i = 0; i < 24; ++i)
        short_header.push_back(header[i]);
    Structure s = exported;
    s[0] = Field("header", kavro::StructureHolder(short_header));
    EXPECT_EQ(message_of([&] { EqData().set(s, DATA_IMAGE); }),
              "Expected at least 25 entries in image header, but found 24");

    Structure long_header(header);
    // Entries beyond the 25th are ignored whatever their type, so a longer header is still
    // readable and gives the same image.
    long_header.push_back(Field("extra", 1.0));
    s[0] = Field("header", kavro::StructureHolder(long_header));
    EqData d;
    d.set(s, DATA_IMAGE);
    EXPECT_TRUE(d.data_equal(source));
    // The image time becomes the record's time.
    EXPECT_EQ(d.get_timestamp(), source.get_image_timestamp());

    // A plain array of 25 ints passes the count of entries, because a field's size is its number
    // of elements. The refusal comes only when the first entry is looked up, hence the different
    // message.
    const std::vector<std::int32_t> ones(25, 1);
    s[0] = Field("header", Field::Vector<std::int32_t>(ones.begin(), ones.end()));
    EXPECT_EQ(message_of([&] { EqData().set(s, DATA_IMAGE); }),
              "[]-lookup by index is not supported for fields of type int32");
}

TEST(EqDataImport, RecordArrayCountsAndLimits)
{
    // The spans in the cases point into these vectors, so they must outlive the table. Each has
    // one element more than the largest count it has to supply, 10000 or 1000, to reach just past
    // a limit.
    const std::vector<float> many(10001, 0.5f);
    const std::vector<double> doubles(10001, 0.25);
    const std::vector<std::uint32_t> words(10001, 3);
    const std::vector<Timestamp> times(1001, Timestamp(5L));
    const std::vector<std::int32_t> ints(1001, 6);
    auto floats = [&](std::size_t n) { return Field("f", Field::Span<float>(many.data(), n)); };
    // Builds the eight thumbnail columns with n values each. Only the second column has a count of
    // its own, so a mismatch can be placed in exactly one field.
    auto thumbnails = [&](std::size_t n, std::size_t deviations) {
        auto d = [&](std::size_t k) { return Field("d", Field::Span<double>(doubles.data(), k)); };
        auto u = [&](std::size_t k) { return Field("u", Field::Span<std::uint32_t>(words.data(), k)); };
        return Structure{d(n), d(deviations), u(n), u(n), u(n), u(n), d(n), d(n)};
    };
    // The texts are copied into the field, so unlike the spans above the result does not depend on
    // the local vector.
    auto locations = [](std::size_t n) {
        const std::vector<std::string> texts(n, "L");
        return Field("l", Field::Vector<std::string>(texts.begin(), texts.end()));
    };

    struct Case {
        const char* name;
        int type;
        Structure structure;
        std::string message; // empty: accepted
        int length;
    };
    // The order of the checks is visible where two things are wrong. The XYZS row has 1001 values
    // in most columns but 3 in y, and the differing counts are reported. The thumbnail row has
    // 10001 values and 3 deviations, and the size is reported. Accepted rows sit exactly on the
    // limit, 8192 or 10000, next to a row that is just past it.
    const std::vector<Case> cases = {
        {"A_XY 3 and 2", DATA_A_XY, Structure{floats(3), floats(2)},
         "Deserialization: XY array length mismatch (3 x values, 2 y values)", 0},
        {"A_XY 8192", DATA_A_XY, Structure{floats(8192), floats(8192)}, "", 8192},
        {"A_XY 8193", DATA_A_XY, Structure{floats(8193), floats(8193)},
         "Deserialization: XY array too large (8193 > 8192)", 0},
        {"A_TDS counts", DATA_A_TDS,
         Structure{Field("t", Field::Span<Timestamp>(times.data(), 2)), floats(2),
                   Field("s", Field::Vector<std::uint8_t>{1})},
         "Deserialization: TDS array length mismatch (2 timestamps, 2 data entries, 1 status entries)", 0},
        {"A_USTR counts", DATA_A_USTR,
         Structure{Field("i", Field::Span<std::int32_t>(ints.data(), 2)), floats(2), floats(1),
                   Field("t", Field::Span<Timestamp>(times.data(), 2)), locations(2)},
         "Deserialization: USTR array length mismatch (2 integer values, 2 float1 values, 1 float2 values, "
         "2 timestamps, 2 strings)",
         0},
        {"A_XYZS counts before size", DATA_A_XYZS,
         Structure{floats(1001), floats(3), floats(1001),
                   Field("s", Field::Span<std::int32_t>(ints.data(), 1001)), locations(1001)},
         "Deserialization: XYZS array length mismatch (1001 x values, 3 y values, 1001 z values, 1001 status "
         "values, 1001 location names)",
         0},
        {"A_XYZS text of another kind", DATA_A_XYZS,
         Structure{floats(1), floats(1), floats(1), Field("s", 1), Field("l", 1)},
         "Cannot convert type int to string", 0},
        {"A_THUMBNAIL size before counts", DATA_A_THUMBNAIL, thumbnails(10001, 3),
         "Deserialization: Thumbnail array too large (10001 > 10000)", 0},
        {"A_THUMBNAIL counts", DATA_A_THUMBNAIL, thumbnails(4, 3),
         "Deserialization: Thumbnail array length mismatch (4x average, 3x deviation, 4x count, 4x "
         "time_sec_0, "
         "4x time_sec_min, 4x time_sec_max, 4x data_min, 4x data_max)",
         0},
        // As many as the type and its wire form hold.
        {"A_THUMBNAIL 10000", DATA_A_THUMBNAIL, thumbnails(10000, 10000), "", 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EqData d;
        // A float is stored first so that a refused array has something to leave untouched.
        d.set(2.5f);
        const EqData before(d);
        if (c.message.empty()) {
            d.set(c.structure, KavroDataTypeId(c.type));
            EXPECT_EQ(d.type(), c.type);
            EXPECT_EQ(d.length(), c.length);
        } else {
            EXPECT_EQ(message_of([&] { d.set(c.structure, KavroDataTypeId(c.type)); }), c.message);
            EXPECT_TRUE(d == before);
        }
    }

    // No records: nothing is stored and the previous payload stays.
    EqData d;
    d.set(2.5f);
    // Success does not mean that the requested type was stored. With three empty columns the
    // counts agree, the call returns normally, and the EqData is still a FLOAT of 2.5.
    d.set(Structure{Field("t", Field::Vector<Timestamp>{}), floats(0),
                    Field("s", Field::Vector<std::uint8_t>{})},
          DATA_A_TDS);
    EXPECT_EQ(d.type(), DATA_FLOAT);
    EXPECT_EQ(d.get_value<float>(), 2.5f);
}

TEST(EqDataImport, ByteArrayAndMultiDimensionalChecks)
{
    // Twelve bytes fit the shape 3 * 4, the one byte array accepted below.
    const std::vector<std::uint8_t> bytes(12, 7);
    const std::vector<float> floats(6, 1.5f);
    // The height is the last parameter and is 4 unless given, so most rows vary only the width and
    // the number of bytes.
    auto byte_array = [&](Field width, std::size_t n, std::int32_t height = 4) {
        return Structure{width,          Field("h", height),
                         Field("xo", 0), Field("yo", 0),
                         Field("o", 0),  Field("a", Field::Span<std::uint8_t>(bytes.data(), n))};
    };
    // The dimensions and the number of floats are given separately, so that they can contradict
    // each other.
    auto mda = [&](Field::Vector<std::int32_t> dims, std::size_t n) {
        return Structure{Field("c", std::string("m")), Field("d", std::move(dims)),
                         Field("a", Field::Span<float>(floats.data(), n))};
    };
    struct Case {
        const char* name;
        int type;
        Structure structure;
        std::string message;
    };
    // Matching products are not enough. The shape -3 * -4 gives 12 and fits the twelve bytes, and
    // 0 * -4 gives 0 and fits none, yet both are refused for their signs. For the overflow row,
    // 65536 to the fourth power is 2 to the 64th, which wraps to 0 in 64-bit arithmetic and would
    // then match the empty data. The product must be guarded while it is computed.
    const std::vector<Case> cases = {
        {"A_BYTE 3 x 4, 12 bytes", DATA_A_BYTE, byte_array(Field("w", 3), 12), ""},
        {"A_BYTE 3 x 4, 11 bytes", DATA_A_BYTE, byte_array(Field("w", 3), 11),
         "Deserialization: Byte array length mismatch (3 * 4 != 11)"},
        {"A_BYTE negative", DATA_A_BYTE, byte_array(Field("w", -3), 12),
         "Deserialization: Byte array length mismatch (-3 * 4 != 12)"},
        // Dimensions whose product fits the bytes are still no shape when negative.
        {"A_BYTE both negative", DATA_A_BYTE, byte_array(Field("w", -3), 12, -4),
         "Deserialization: Byte array length mismatch (-3 * -4 != 12)"},
        {"A_BYTE 0 x -4, no bytes", DATA_A_BYTE, byte_array(Field("w", 0), 0, -4),
         "Deserialization: Byte array length mismatch (0 * -4 != 0)"},
        {"A_BYTE two widths", DATA_A_BYTE, byte_array(Field("width", Field::Vector<std::int32_t>{3, 3}), 12),
         "Deserialization: Field 'width' has 2 elements, expected 1"},
        {"A_BYTE float width", DATA_A_BYTE, byte_array(Field("w", 3.f), 12),
         "Field type mismatch: int32 requested, but type is float32"},
        {"MDA 2 x 3", DATA_MDA_FLOAT, mda({2, 3}, 6), ""},
        {"MDA 2 x 0", DATA_MDA_FLOAT, mda({2, 0}, 0),
         "Deserialization: Invalid dimension in multi-dimensional array"},
        {"MDA of 7 dimensions", DATA_MDA_FLOAT, mda({1, 1, 1, 1, 1, 1, 1}, 1),
         "Deserialization: Invalid number of dimensions in MDA: 7"},
        {"MDA of no dimension", DATA_MDA_FLOAT, mda({}, 0),
         "Deserialization: Invalid number of dimensions in MDA: 0"},
        {"MDA 2 x 3 with 5", DATA_MDA_FLOAT, mda({2, 3}, 5),
         "Deserialization: Mismatch between array size (5) and dimensions"},
        {"MDA overflowing product", DATA_MDA_FLOAT, mda({65536, 65536, 65536, 65536, 1, 1}, 0),
         "Deserialization: Mismatch between array size (0) and dimensions"},
        {"MDA_DOUBLE from floats", DATA_MDA_DOUBLE, mda({2, 3}, 6),
         "Field type mismatch: float64 requested, but type is float32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EqData d;
        if (c.message.empty()) {
            d.set(c.structure, KavroDataTypeId(c.type));
            EXPECT_EQ(d.type(), c.type);
        } else {
            EXPECT_EQ(message_of([&] { d.set(c.structure, KavroDataTypeId(c.type)); }), c.message);
            // The target was new and has no data afterwards, so the refusal came before any type
            // was set.
            EXPECT_EQ(d.type(), DATA_NULL);
        }
    }

    // One element above the limit. The single dimension has the same value, so the sizes agree and
    // only the limit can be the reason for the refusal. A dimension given as one int serves as
    // well as a vector of one.
    const std::vector<float> too_many(524289, 0.f);
    EXPECT_EQ(message_of([&] {
                  EqData().set(Structure{Field("c", std::string()), Field("d", 524289),
                                         Field("a", Field::Span<float>(too_many.data(), too_many.size()))},
                               DATA_MDA_FLOAT);
              }),
              "Deserialization: Multi-dimensional array too large (524289 > 524288)");

    EqData m;
    m.set(mda({2, 3}, 6), DATA_MDA_FLOAT);
    // Six places, as many as a multi-dimensional array can have dimensions, since get_dims is not
    // told here how much room there is.
    int dims[6] = {};
    int ndim = 0;
    m.get_dims(dims, &ndim, nullptr, 0);
    EXPECT_EQ(ndim, 2);
    EXPECT_EQ(dims[1], 3);
    // Index 5 is the last of the 2 * 3 elements, so the data was stored in full.
    EXPECT_EQ(m.get_mda()->data.data[5], 1.5f);
}

TEST(EqDataImport, StructurePayloadIsItsEncoding)
{
    EqData d;
    // An empty Structure is a value of its own: it is stored as a STRUCTURE and reads back with no
    // fields, whereas DATA_NULL stands for no data.
    d.set(Structure{}, DATA_STRUCTURE);
    ASSERT_EQ(d.type(), DATA_STRUCTURE);
    EXPECT_EQ(d.length(), 1);
    EXPECT_EQ(d.get_structure(Owning::no).size(), 0u);

    const Structure user = eq_structure_test::user_structure();
    d.set(user, DATA_STRUCTURE);
    // Encodes the same Structure independently of the EqData, to have bytes to compare with at the
    // end.
    kavro::Serializer<kavro::VectorStorage> writer;
    writer.write(user);
    const std::vector<char>& expected = writer.storage().bytes();
    EqDataBlock block{};
    EqData lent(&block, true);
    // The payload holds exactly the encoding, read back in place.
    const Structure back = d.get_structure(Owning::no);
    // The payload that the EqData allocated itself is aligned well enough to be viewed, so no copy
    // was made. The result must not be used after d changes.
    EXPECT_FALSE(back.is_owning());
    // The comparison uses a copy made owning, so that its texts and arrays have the same form as
    // in the original, while back keeps its views for the encoding below.
    Structure owned = back;
    owned.make_owning();
    EXPECT_EQ(owned, user);
    kavro::Serializer<kavro::VectorStorage> rewriter;
    rewriter.write(back);
    // Writing the views again gives byte for byte the encoding of the original, so reading in
    // place lost neither order, names nor types.
    EXPECT_EQ(rewriter.storage().bytes(), expected);
}

} // namespace
