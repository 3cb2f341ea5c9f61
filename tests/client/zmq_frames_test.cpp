// The header frame and the EqData frame of ZeroMQ messages.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "eq_structure_samples.h"
#include "kavro/Error.h"
#include "kavro/Structure.h"
#include "kavro/serialization.h"
#include "kavro/zmq_frames.h"
#include "serialization_test_util.h"

namespace {

using kavro::Deserializer;
using kavro::DummyStorage;
using kavro::Field;
using kavro::Serializer;
using kavro::Structure;
using kavro::Timestamp;
using kavro::Type;
using kavro::VectorStorage;
using kavro::ZmqMessageHeader;
using kavro::ZmqTransactionType;
using kavro::test::decode_frame;
using kavro::test::encode_frame;
using kavro::test::hex;
using kavro::test::to_hex;

// Serialises one Structure by itself and returns the bytes by value, so the result outlives the
// local writer. The header tests build their input with this instead of going through
// encode_frame.
std::vector<char> encode_structure(const Structure& s)
{
    Serializer<VectorStorage> writer;
    writer.write(s);
    return writer.storage().bytes();
}

// Reads one header from the start of the bytes. Errors thrown by the reader or by the header
// checks pass straight through, which the refusal test relies on.
ZmqMessageHeader decode_header(const std::vector<char>& bytes)
{
    Deserializer reader(tovel::span<const char>(bytes.data(), bytes.size()));
    return kavro::read(reader, Type<ZmqMessageHeader>{});
}

// Sends the data through the same write call as a real frame, but into DummyStorage, and returns
// the size it reports. The tests compare this with the length of the real frame, because a buffer
// reserved from a wrong count would not fit.
std::uint64_t counted_frame_size(const EqData& data)
{
    Serializer<DummyStorage> counter;
    kavro::write(counter, data);
    return counter.storage().size();
}

// The version is not set here: make_zmq_header_structure supplies it as the first Field. The
// remaining five Fields come from these members.
ZmqMessageHeader sample_header()
{
    ZmqMessageHeader h;
    h.type = ZmqTransactionType::get;
    h.uid = 1000;
    h.gid = 1000;
    h.address = "A/B/C/D";
    h.server = "S";
    return h;
}

// The sample header's Structure with one Field replaced.
Structure header_with(unsigned position, Field field)
{
    // Positions follow the order of the header Fields: 0 version, 1 type, 2 uid, 3 gid, 4 address,
    // 5 server. The position must lie within these six, since the Field is assigned and not
    // inserted.
    Structure s = kavro::make_zmq_header_structure(sample_header());
    s[position] = std::move(field);
    return s;
}

// Compares with fixed bytes as well as reading back. A round trip alone would still pass if writer
// and reader changed the layout in the same way, and peers using the old layout would then fail.
TEST(ZmqHeaderFrame, SampleHeaderHasTheDocumentedBytesAndReadsBack)
{
    const std::vector<char> bytes = encode_structure(kavro::make_zmq_header_structure(sample_header()));
    const std::string expected = "06 07 76 65 72 73 69 6f 6e 05 01 00 03 00 "
                                 "04 74 79 70 65 05 01 00 01 00 "
                                 "03 75 69 64 07 01 00 00 e8 03 00 00 "
                                 "03 67 69 64 07 01 00 00 e8 03 00 00 "
                                 "07 61 64 64 72 65 73 73 0e 01 07 41 2f 42 2f 43 2f 44 "
                                 "06 73 65 72 76 65 72 0e 01 01 53";
    EXPECT_EQ(bytes.size(), 77u);
    // Both sides go through to_hex, so the spacing in the expected text does not matter and a
    // mismatch prints as readable hex.
    EXPECT_EQ(to_hex(bytes), to_hex(hex(expected)));

    const ZmqMessageHeader h = decode_header(bytes);
    EXPECT_EQ(h.type, ZmqTransactionType::get);
    EXPECT_EQ(h.uid, 1000u);
    EXPECT_EQ(h.gid, 1000u);
    EXPECT_EQ(h.address, "A/B/C/D");
    EXPECT_EQ(h.server, "S");
}

TEST(ZmqHeaderFrame, FieldsCountByPositionAndExtraFieldsAreIgnored)
{
    // All six names become "other". If the reader looked Fields up by name, it would find none of
    // them.
    Structure renamed = kavro::make_zmq_header_structure(sample_header());
    for (Field& f : renamed)
        f.set_name("other");
    // Appended after the six known Fields, since inserting it earlier would shift the positions
    // the reader depends on.
    renamed.push_back(Field("seventh", std::int32_t(99)));
    const ZmqMessageHeader h = decode_header(encode_structure(renamed));
    EXPECT_EQ(h.type, ZmqTransactionType::get);
    EXPECT_EQ(h.uid, 1000u);
    EXPECT_EQ(h.address, "A/B/C/D");
    EXPECT_EQ(h.server, "S");

    // 0 and 6 are valid on the wire although this system never sends them.
    for (std::uint16_t type : {0, 6}) {
        // The loop variable is a uint16_t so that the Field has the element type the reader
        // requests; a plain int would be refused as a type mismatch before its value was looked
        // at.
        const ZmqMessageHeader other = decode_header(encode_structure(header_with(1, Field("type", type))));
        EXPECT_EQ(static_cast<std::uint16_t>(other.type), type);
    }
}

// Each row breaks one property of a valid header, except the row that breaks two to fix the order
// of the checks. Message and error class are both compared, because callers can tell the failures
// apart by either.
TEST(ZmqHeaderFrame, RefusalsGiveTheirMessageAndErrorClass)
{
    Structure five = kavro::make_zmq_header_structure(sample_header());
    // Version 2 and type 9 are both invalid. The table expects the version message for this
    // header, so the version has to be checked before the type is interpreted.
    Structure bad_version_and_type = header_with(0, Field("version", std::uint16_t(2)));
    bad_version_and_type[1] = Field("type", std::uint16_t(9));
    // Rebuilds the Structure from its first five Fields, which drops the server and leaves one
    // Field fewer than the minimum of six.
    five = Structure{five[0], five[1], five[2], five[3], five[4]};

    struct Case {
        const char* name;
        Structure header;
        std::string message;
        int code; // -1: a plain kavro::Error without a code
    };
    // The uint32 row carries the supported version number 3, so the element type is its sole
    // fault. The empty row has the right element type but no element 0 to read.
    const std::vector<Case> cases = {
        {"five fields", five, "Deserialization: ZMQ message header should have at least 6 fields (found 5)",
         125},
        {"version 2", header_with(0, Field("version", std::uint16_t(2))),
         "Deserialization: Unsupported ZMQ message version 2", 125},
        {"version before type", bad_version_and_type, "Deserialization: Unsupported ZMQ message version 2",
         125},
        {"type 7", header_with(1, Field("type", std::uint16_t(7))), "Invalid ZmqTransactionType value 7", -1},
        {"uint32 version", header_with(0, Field("version", std::uint32_t(3))),
         "Field type mismatch: uint16 requested, but type is uint32", -1},
        {"empty version", header_with(0, Field("version", Field::Vector<std::uint16_t>{})),
         "Element index 0 is out of range (field has 0 elements)", -1},
        {"numeric server", header_with(5, Field("server", std::int32_t(1))),
         "Field type mismatch: string_view requested, but type is int32", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<char> bytes = encode_structure(c.header);
        try {
            decode_header(bytes);
            ADD_FAILURE() << "no exception";
        } catch (const kavro::ErrorCode& e) {
            // The handler for coded errors stands first. Caught as a plain kavro::Error, a coded
            // error would lose its code and fail the check against -1 below.
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(int(e.get_error_code()), c.code);
        } catch (const kavro::Error& e) {
            EXPECT_EQ(e.what(), c.message);
            // Fails when a row that expects a code such as 125 gets an exception without one.
            EXPECT_EQ(c.code, -1);
        }
    }
}

// Expected result of a frame round trip where the import differs from the source.
EqData expected_after_round_trip(const EqData& source)
{
    // Works on a copy so that the caller can still compare against the source. For DATA_A_BOOL
    // each nonzero word becomes 1, for example -5 becomes 1 and 0 stays 0; other types are
    // returned as copied.
    EqData expected(source);
    if (source.type() == DATA_A_BOOL) {
        int* words = expected.get_int_array();
        for (int i = 0; i < expected.length(); ++i)
            words[i] = words[i] != 0 ? 1 : 0;
    }
    return expected;
}

TEST(ZmqDataFrame, EveryImportableTypeRoundTripsWithItsCountedSize)
{
    for (const auto& sample : eq_structure_test::importable_samples()) {
        SCOPED_TRACE(sample.name);
        EqData source;
        eq_structure_test::set_sample_header(source);
        sample.fill(source);
        // Guards against a sample whose fill function leaves another type behind, which would make
        // the round trip test something else than its name says.
        ASSERT_EQ(source.type(), sample.type);

        const std::vector<char> frame = encode_frame(source);
        // The counting pass and the writing pass must agree for each type, including any padding
        // the format needs.
        EXPECT_EQ(counted_frame_size(source), frame.size());
        const EqData back = decode_frame(frame);
        EXPECT_TRUE(back == expected_after_round_trip(source));
        EXPECT_EQ(back.type(), sample.type);
    }
}

TEST(ZmqDataFrame, XyzsIsWrittenButRefusedOnReading)
{
    // A writable array rather than a literal, as the payload takes a pointer to non-const char.
    // The length 4 given below is the three letters plus the terminating null.
    char location[] = "LOC";
    EqDataBlock block{};
    block.data.type = DATA_XYZS;
    block.data.payload.xyzs = {3, 1.f, 2.f, 3.f, {4, location}};
    const EqData source(&block, true);
    const std::vector<char> frame = encode_frame(source);
    // Writing has to succeed with a matching count, so that the exception expected below can come
    // from the decoding alone.
    EXPECT_EQ(counted_frame_size(source), frame.size());
    try {
        decode_frame(frame);
        ADD_FAILURE() << "no exception";
    } catch (const kavro::Error& e) {
        EXPECT_STREQ(e.what(), "DATA_XYZS cannot be imported into EqData (no setter)");
    }
}

TEST(ZmqDataFrame, BooleansComeBackAsZeroOrOne)
{
    EqData source;
    // Gives the words 0, -5 and -10. The nonzero values are neither 1 nor positive, so a reader
    // that passed words through unchanged, or tested for greater than zero, would be noticed.
    eq_structure_test::fill_array<int>(source, DATA_A_BOOL, &EqData::get_int_array, 3,
                                       [](int i) { return i == 0 ? 0 : -5 * i; });
    const EqData back = decode_frame(encode_frame(source));
    ASSERT_EQ(back.type(), DATA_A_BOOL);
    ASSERT_EQ(back.length(), 3);
    EXPECT_EQ(back.get_int_array()[0], 0);
    EXPECT_EQ(back.get_int_array()[1], 1);
    EXPECT_EQ(back.get_int_array()[2], 1);
}

// The error word of the source can hold more than a plain code. After the round trip the extended
// part is gone, and a word with one of the two mask bits set arrives as no error at all.
TEST(ZmqDataFrame, OnlyTheErrorCodeTravels)
{
    struct Case {
        const char* name;
        int word;
        int expected_error;
    };
    // The first word is 5 * 65536 + 101 = 327781 and comes back as 101. The two mask words have
    // nonzero low bits, 0x123 and 0x55, yet error() must be 0: cutting off the high half would not
    // be enough.
    for (const Case& c : {Case{"extended code", (5 << 16) | 101, 101}, Case{"cycle mask", int(0x40000123), 0},
                          Case{"authorisation mask", int(0x80000055u), 0}}) {
        SCOPED_TRACE(c.name);
        EqDataBlock block{};
        block.error = c.word;
        block.data.type = DATA_INT;
        block.data.payload.int_value = 3;
        const EqData source(&block, true);
        const EqData back = decode_frame(encode_frame(source));
        EXPECT_EQ(back.error(), c.expected_error);
        EXPECT_EQ(back.xerror(), 0);
        // Dropping parts of the error word must not disturb the payload that follows the header.
        EXPECT_EQ(back.get_value<int>(), 3);
    }
}

// With DATA_NULL there is no payload to carry, so error, time and event ID have to survive through
// the data header alone.
TEST(ZmqDataFrame, AnErrorReplyWithoutDataKeepsItsHeader)
{
    EqDataBlock block{};
    block.error = 119;
    block.time = 1700000000;
    block.microseconds = 250000;
    block.data.type = DATA_NULL;
    EqData source(&block, true);
    source.set_event_id(kavro::EventId(42));

    const EqData back = decode_frame(encode_frame(source));
    EXPECT_EQ(back.type(), DATA_NULL);
    EXPECT_EQ(back.error(), 119);
    EXPECT_EQ(back.get_event_id(), kavro::EventId(42));
    // Compared with the source's own timestamp, which was built from 1700000000 s and 250000
    // microseconds, so losing the fraction of a second would show.
    EXPECT_EQ(back.get_timestamp(), source.get_timestamp());
}

TEST(ZmqDataFrame, SpectrumTimeZeroBecomesTheCurrentTime)
{
    float values[2] = {1.f, 2.f};
    for (int type : {DATA_SPECTRUM, DATA_GSPECTRUM}) {
        SCOPED_TRACE(type);
        // Value initialisation leaves the spectrum's own time at 0, the case under test. Just the
        // type and the data are filled in.
        EqDataBlock block{};
        block.data.type = type;
        // Binds to the data of the payload member that belongs to the type, so that the assignment
        // below serves both spectrum kinds.
        Counted<float>& data =
            type == DATA_SPECTRUM ? block.data.payload.spectrum.data : block.data.payload.gspectrum.data;
        data = {2, values};
        const EqData source(&block, true);
        // Taken before decoding, in whole seconds like the spectrum time. Together with the second
        // reading after decoding it brackets the substituted time, so the test needs no tolerance.
        const long before = long(Timestamp::now().to_time_t());
        const EqData back = decode_frame(encode_frame(source));
        long time = 0;
        // The null arguments are results this test does not need. The assertion matters because
        // after a failed call time would still be 0 and the bounds below would report a misleading
        // error.
        ASSERT_NE(back.get_spectrum(nullptr, nullptr, &time, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_GE(time, before);
        EXPECT_LE(time, long(Timestamp::now().to_time_t()));
    }
}

TEST(ZmqDataFrame, EmptyRecordArrayArrivesWithoutItsType)
{
    // An array of records with no element calls no setter, so the new EqData stays "NULL";
    // the header values set before the import remain.
    for (int type : {DATA_A_TDS, DATA_A_XY, DATA_A_USTR, DATA_A_XYZS, DATA_A_THUMBNAIL}) {
        SCOPED_TRACE(type);
        EqData source;
        // Sets the type without adding an element, which gives the empty array of records.
        source.set_type(type);
        eq_structure_test::set_sample_header(source);
        const EqData back = decode_frame(encode_frame(source));
        EXPECT_EQ(back.type(), DATA_NULL);
        EXPECT_EQ(back.get_timestamp(), source.get_timestamp());
        EXPECT_EQ(back.get_event_id(), source.get_event_id());
        // The 7 was set by set_sample_header; it shows that the error arrives although the type
        // does not.
        EXPECT_EQ(back.error(), 7);
    }
}

TEST(ZmqDataFrame, NestedUserStructureSurvives)
{
    EqData source;
    source.set(eq_structure_test::user_structure(), DATA_STRUCTURE);
    const EqData back = decode_frame(encode_frame(source));
    ASSERT_EQ(back.type(), DATA_STRUCTURE);
    EXPECT_TRUE(back == source);
    // Also compares with a freshly built structure, so that the check does not rest on EqData's
    // own comparison alone.
    EXPECT_EQ(back.get_structure(kavro::Owning::yes), eq_structure_test::user_structure());
}

TEST(ZmqDataFrame, TypesWithoutStructuredFormAreRefusedBeforeWriting)
{
    for (int type : {int(DATA_KEYVAL), int(DATA_A_TS_BOOL), int(DATA_A_TS_ULONG)}) {
        SCOPED_TRACE(type);
        EqData source;
        source.set_type(type);
        Serializer<VectorStorage> writer;
        try {
            kavro::write(writer, source);
            ADD_FAILURE() << "no exception";
        } catch (const kavro::Error& e) {
            EXPECT_EQ(e.what(), "Cannot convert data type " + std::to_string(type) + " into a structure");
        }
        // Not even the data header may have been written: a partly filled buffer could otherwise
        // be sent as a truncated frame.
        EXPECT_EQ(writer.storage().size(), 0u);
        Serializer<DummyStorage> counter;
        // Counting refuses the same types, so a caller that counts first learns of the problem
        // before it reserves or fills a buffer.
        EXPECT_THROW(kavro::write(counter, source), kavro::Error);
    }
}

// A frame with the given data header Fields and an "INT" payload.
std::vector<char> frame_with_header(const Structure& header)
{
    // A data frame is two Structures one after the other, the data header and then the payload.
    // Writing them separately allows headers that an EqData source would not produce.
    Serializer<VectorStorage> writer;
    writer.write(header);
    writer.write(Structure{Field("int32", std::int32_t(5))});
    return writer.storage().bytes();
}

// Starts from valid Fields in the order type, error, time, event and spoils one thing per row. The
// closing part uses the same helper with a valid header, which shows that the payload is not what
// causes the refusals.
TEST(ZmqDataFrame, DataHeaderRefusals)
{
    const Field type("type", std::int32_t(DATA_INT));
    const Field error("error", std::int32_t(0));
    const Field event("event", kavro::EventId(1));
    struct Case {
        const char* name;
        Structure header;
        std::string message;
    };
    // The unknown type 1016 is a proper int32 and passes the header checks; it fails later, when
    // the payload is to be interpreted. The int64 row fails earlier, on the element type.
    const std::vector<Case> cases = {
        {"three fields", Structure{type, error, Field("time", Timestamp())},
         "Deserialization: EqData header should have at least 4 fields (found 3)"},
        {"negative time", Structure{type, error, Field("time", Timestamp::from_nanoseconds(-1)), event},
         "Deserialization: Invalid timestamp: -1 ns"},
        {"negative event",
         Structure{type, error, Field("time", Timestamp()), Field("event", kavro::EventId(-3))},
         "Deserialization: Invalid event ID: -3"},
        {"int64 type", Structure{Field("type", std::int64_t(1)), error, Field("time", Timestamp()), event},
         "Field type mismatch: int32 requested, but type is int64"},
        {"unknown type",
         Structure{Field("type", std::int32_t(1016)), error, Field("time", Timestamp()), event},
         "Cannot parse data type 1016 from structured data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decode_frame(frame_with_header(c.header));
            ADD_FAILURE() << "no exception";
        } catch (const kavro::Error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }

    // Time 0 is valid, and a fifth header Field is ignored.
    const EqData zero = decode_frame(frame_with_header(Structure{
        type, Field("error", std::int32_t(3)), Field("time", Timestamp()), event, Field("x", 1.0)}));
    // The 5 is the payload written by frame_with_header, so reading continued at the right place
    // after the surplus header Field.
    EXPECT_EQ(zero.get_value<int>(), 5);
    EXPECT_EQ(zero.error(), 3);
    EXPECT_EQ(zero.get_timestamp(), Timestamp());
}

TEST(ZmqDataFrame, HeaderAndDataShareOneReaderAcrossReset)
{
    EqData source;
    source.set(3.25);
    eq_structure_test::set_sample_header(source);
    const std::vector<char> header_bytes =
        encode_structure(kavro::make_zmq_header_structure(sample_header()));
    // A frame at an odd address is read from the reader's own copy.
    std::vector<char> data_bytes = encode_frame(source);
    // The extra leading byte moves the frame to an odd address when the span below starts at index
    // 1. The span is shortened by one to match.
    data_bytes.insert(data_bytes.begin(), '\0');

    Deserializer reader(tovel::span<const char>(header_bytes.data(), header_bytes.size()));
    const ZmqMessageHeader h = kavro::read(reader, Type<ZmqMessageHeader>{});
    // One reader serves both frames in turn, as a receiver would use it. The bytes behind each
    // span must stay alive while the reader works on them.
    reader.reset(tovel::span<const char>(data_bytes.data() + 1, data_bytes.size() - 1));
    const EqData back = kavro::read(reader, Type<EqData>{});
    // Checked after the reader has moved on to other bytes, so the header must not have changed
    // with the reset.
    EXPECT_EQ(h.server, "S");
    EXPECT_TRUE(back == source);
}

} // namespace
