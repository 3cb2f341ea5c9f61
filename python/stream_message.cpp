/*
 * Decodes one stream message, header and payload, into a value with its time, status and event
 * number. The caller first has prepare lay out storage from the message's first bytes, fills it,
 * and then calls decode_stream_message, which reads the header and picks one of two ways by type.
 * Plain arrays, A_BYTE and XYZS stay in the message and the value only points at them, so they
 * last no longer than that storage; the other types are copied into a separate container. Each
 * decoder checks lengths against the payload before it reads, and reports a failure as false with
 * an error text. Afterwards recycle readies an in-place value for the next message.
 */
#include "stream_message.h"

#include <cstring>
#include <limits>
#include <type_traits>
#include <stdexcept>

#include "kavro/Timestamp.h"
#include "kavro/UniversalString.h"

namespace {

// A layout 1 header takes 36 bytes, or 40 when the upper half of the seconds follows at offset 36.
constexpr std::size_t layout1_min_header = 36;
constexpr std::size_t layout1_long_seconds_header = 40;
constexpr std::size_t layout2_header = 120;
constexpr std::uint16_t long_seconds_bit = 0x8000;
constexpr std::size_t ustr_record = 40;
// Comments travel in fields of full capacity, whatever their length, so what follows has a fixed
// place: 56 + 80 = 136 here, 208 + 80 = 288 for GSPECTRUM and 36 + 80 = 116 for MDA.
constexpr std::size_t spectrum_samples_at = 136;
constexpr std::size_t spectrum_comment_at = 56;
constexpr std::size_t comment_capacity = 80;
constexpr std::size_t byte_header = 20;
constexpr std::size_t gspectrum_comment_at = 208;
constexpr std::size_t gspectrum_samples_at = 288;
constexpr std::size_t xyzs_text_at = 32;
// The 100 bytes of IMH, then seconds at 100, microseconds at 108 and a 4-byte status at 116, which
// end at 120.
constexpr std::size_t image_record = 120;
constexpr std::size_t mda_dims = 6;
constexpr std::size_t mda_comment_at = 36;
constexpr std::size_t mda_data_at = 116;

// Copies the bytes out because an offset need not be aligned for T. Nothing is checked here: the
// caller must know that offset + sizeof(T) lies within the data.
template <class T>
T read_at(const unsigned char* p, std::size_t offset)
{
    T value;
    std::memcpy(&value, p + offset, sizeof value);
    return value;
}

// Header fields both layouts share once read.
struct header_fields {
    std::size_t length = 0;
    std::uint32_t type = 0;
    std::uint32_t count = 0;
};

bool read_header(const unsigned char* m, std::size_t size, header_fields& h, kvmsg_info& info, std::string& error)
{
    // The layout number and the header length take four bytes, and both are needed before any
    // other check can be made.
    if (size < 4) {
        error = "message shorter than its header";
        return false;
    }
    const auto layout = read_at<std::uint16_t>(m, 0);
    const auto raw_length = read_at<std::uint16_t>(m, 2);
    if (layout == 1) {
        // The top bit of the length is a flag, not part of the number: 0x8028 means a 40-byte
        // header with 64-bit seconds.
        const bool long_seconds = (raw_length & long_seconds_bit) != 0;
        h.length = raw_length & ~long_seconds_bit;
        const std::size_t needed = long_seconds ? layout1_long_seconds_header : layout1_min_header;
        if (h.length < needed || h.length > size) {
            error = "layout 1 header length out of range";
            return false;
        }
        h.type = read_at<std::uint32_t>(m, 4);
        h.count = read_at<std::uint32_t>(m, 8);
        info.event = read_at<std::uint64_t>(m, 16);
        // Read as unsigned, so that without the upper half a value above 31 bits does not turn
        // negative.
        std::uint64_t seconds = read_at<std::uint32_t>(m, 24);
        if (long_seconds)
            seconds |= std::uint64_t(read_at<std::uint32_t>(m, 36)) << 32;
        info.seconds = static_cast<std::int64_t>(seconds);
        info.microseconds = read_at<std::uint32_t>(m, 28);
        info.status = read_at<std::uint32_t>(m, 32);
        // Layout 1 has no such bytes; clearing them keeps those of an earlier message from staying
        // in a reused info.
        std::memset(info.extra, 0, sizeof info.extra);
        return true;
    }
    h.length = raw_length;
    // The size is compared with the fixed header first, since the fields below reach up to offset
    // 108 and beyond whatever length is announced.
    if (size < layout2_header || h.length < layout2_header || h.length > size) {
        error = "layout 2 header length out of range";
        return false;
    }
    h.type = read_at<std::uint32_t>(m, 68);
    h.count = read_at<std::uint32_t>(m, 72);
    info.event = read_at<std::uint64_t>(m, 80);
    info.seconds = read_at<std::int64_t>(m, 88);
    info.microseconds = read_at<std::uint32_t>(m, 96);
    info.status = read_at<std::uint32_t>(m, 100);
    std::memcpy(info.extra, m + 108, sizeof info.extra);
    return true;
}

// The payload of one message and the checks on it.
class payload_reader {
public:
    // Owns nothing: the message bytes and the error text must outlive the reader.
    payload_reader(const unsigned char* data, std::size_t size, std::uint32_t count, std::string& error)
        : data_(data), size_(size), count_(count), error_(error)
    {
    }

    // Must precede at, bytes and text, which do not check their range. The subtraction form cannot
    // overflow as offset + length could: with 100 bytes, offset 96 and length 8 fail because 8 >
    // 4.
    bool has(std::size_t offset, std::size_t length) const
    {
        if (offset > size_ || length > size_ - offset) {
            error_ = "payload shorter than announced";
            return false;
        }
        return true;
    }

    template <class T>
    T at(std::size_t offset) const { return read_at<T>(data_, offset); }

    const unsigned char* bytes(std::size_t offset) const { return data_ + offset; }
    std::size_t size() const { return size_; }
    // The header's element count.
    std::uint32_t count() const { return count_; }

    // A text of at most length bytes at offset, up to its first zero.
    std::string text(std::size_t offset, std::size_t length) const
    {
        const char* begin = reinterpret_cast<const char*>(data_ + offset);
        return std::string(begin, strnlen(begin, length));
    }

    bool fail(const char* reason) const
    {
        error_ = reason;
        return false;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::uint32_t count_;
    std::string& error_;
};

// The header length of a message from its first four bytes (0 when it has fewer).
std::size_t header_length_of(const unsigned char* m, std::size_t size)
{
    if (size < 4)
        return 0;
    // Has to find the same length as read_header, because prepare aligns the payload by it before
    // the header is checked. Here too any layout other than 1 counts as layout 2.
    const auto layout = read_at<std::uint16_t>(m, 0);
    const auto length = read_at<std::uint16_t>(m, 2);
    return layout == 1 ? (length & ~long_seconds_bit) : length;
}

// Zero marks a type that is not a plain array. is_in_place relies on that, and it keeps
// decode_array from dividing by zero.
std::size_t element_size(std::uint32_t type)
{
    switch (type) {
    case DATA_A_SHORT: return sizeof(short);
    case DATA_A_FLOAT:
    case DATA_A_INT: return 4;
    case DATA_A_XY:
    case DATA_A_DOUBLE:
    case DATA_A_LONG: return 8;
    default: return 0;
    }
}

// Points the block's array of the type at count elements in the message.
void lay_array(EqPayload& payload, std::uint32_t type, std::uint32_t count, const unsigned char* data)
{
    // The container's pointers are not const, though the bytes were passed as const; they lie in
    // storage that stream_value allocated as writable. The casts to wider types need the 8-byte
    // alignment that prepare gives the payload.
    auto* at = const_cast<unsigned char*>(data);
    switch (type) {
    case DATA_A_SHORT: payload.a_short = {count, reinterpret_cast<short*>(at)}; break;
    case DATA_A_FLOAT: payload.a_float = {count, reinterpret_cast<float*>(at)}; break;
    case DATA_A_INT: payload.a_int = {count, reinterpret_cast<int*>(at)}; break;
    case DATA_A_XY: payload.a_xy = {count, reinterpret_cast<XY*>(at)}; break;
    case DATA_A_DOUBLE: payload.a_double = {count, reinterpret_cast<double*>(at)}; break;
    case DATA_A_LONG: payload.a_long = {count, reinterpret_cast<long*>(at)}; break;
    default: break;
    }
}

bool decode_array(const payload_reader& p, std::uint32_t type, std::uint32_t count, EqDataBlock& block)
{
    const std::size_t width = element_size(type);
    // Dividing avoids the overflow of count * width: a 20-byte payload holds 20 / 8 = 2 doubles,
    // so a count of 3 is refused. Bytes beyond the array are ignored.
    if (count > p.size() / width)
        return p.fail("array longer than its message");
    block.data.type = static_cast<int>(type);
    lay_array(block.data.payload, type, count, p.bytes(0));
    return true;
}

bool decode_text(const payload_reader& p, std::uint32_t type, EqData& value)
{
    // The zero must lie within the payload, so even an empty text needs one byte. Whatever follows
    // the first zero is ignored.
    const void* end = std::memchr(p.bytes(0), 0, p.size());
    if (end == nullptr)
        return p.fail("text without its terminating zero");
    const std::size_t length = static_cast<const unsigned char*>(end) - p.bytes(0);
    const std::string text(reinterpret_cast<const char*>(p.bytes(0)), length);
    if (type == DATA_XML) {
        value.set_xml(text);
        return true;
    }
    value.assign_type(static_cast<int>(type));
    value.set(tovel::string_view(text));
    return true;
}

kavro::UniversalString ustr_at(const payload_reader& p, std::size_t record, const std::string& text)
{
    // The text comes from the caller, because its place differs: right behind a single record, but
    // behind all the records of an array. Its length, at offset 24 of the record, is therefore
    // read there too.
    return kavro::UniversalString{p.at<std::int32_t>(record), p.at<float>(record + 4), p.at<float>(record + 8),
                                  kavro::Timestamp(static_cast<long>(p.at<std::int64_t>(record + 16))), text};
}

bool decode_ustr(const payload_reader& p, EqData& value)
{
    if (!p.has(0, ustr_record))
        return false;
    const auto length = p.at<std::int32_t>(24);
    // The sign is tested before the cast, which would turn -1 into a huge size. The text of fail
    // replaces the general one that has leaves.
    if (length < 0 || !p.has(ustr_record, std::size_t(length)))
        return p.fail("USTR text longer than its message");
    value.set(ustr_at(p, 0, p.text(ustr_record, std::size_t(length))));
    return true;
}

bool decode_ustr_array(const payload_reader& p, std::uint32_t count, EqData& value)
{
    // This bound also puts every record read in the loop inside the payload.
    if (count > p.size() / ustr_record)
        return p.fail("A_USTR records longer than their message");
    value.assign_type(DATA_A_USTR);
    // The texts lie one after another behind the last record. With two records the first text
    // starts at 80, and if it is 5 bytes long the second starts at 85.
    std::size_t text_at = std::size_t(count) * ustr_record;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::size_t record = std::size_t(k) * ustr_record;
        const auto length = p.at<std::int32_t>(record + 24);
        if (length < 0 || !p.has(text_at, std::size_t(length)))
            return p.fail("A_USTR text longer than its message");
        value.set(ustr_at(p, record, p.text(text_at, std::size_t(length))), int(k));
        // Moves on by the announced length, even when the text itself ended at an earlier zero.
        text_at += std::size_t(length);
    }
    return true;
}

bool decode_spectrum(const payload_reader& p, EqData& value)
{
    if (!p.has(0, spectrum_samples_at))
        return false;
    const auto comment_length = p.at<std::int32_t>(0);
    const auto samples = p.at<std::int32_t>(40);
    if (comment_length < 0 || std::size_t(comment_length) > comment_capacity)
        return p.fail("SPECTRUM comment length out of range");
    // The container's capacity is tested as well as the payload, since a long message could
    // satisfy the latter alone.
    if (samples < 0 || std::size_t(samples) > eq_limits::spectrum_floats ||
        !p.has(spectrum_samples_at, std::size_t(samples) * sizeof(float)))
        return p.fail("SPECTRUM samples longer than their message");
    const std::string comment = p.text(spectrum_comment_at, std::size_t(comment_length));
    std::vector<float> data(static_cast<std::size_t>(samples));
    // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
    if (samples > 0)
        std::memcpy(data.data(), p.bytes(spectrum_samples_at), data.size() * sizeof(float));
    value.set(comment.c_str(), static_cast<long>(p.at<std::int64_t>(16)), p.at<float>(24), p.at<float>(28),
              p.at<std::uint32_t>(32), data.data(), samples);
    return true;
}

bool decode_gspectrum(const payload_reader& p, EqData& value)
{
    if (!p.has(0, gspectrum_samples_at))
        return false;
    const auto comment_length = p.at<std::int32_t>(0);
    const auto samples = p.at<std::int32_t>(192);
    if (comment_length < 0 || std::size_t(comment_length) > comment_capacity)
        return p.fail("GSPECTRUM comment length out of range");
    if (samples < 0 || std::size_t(samples) > eq_limits::spectrum_floats ||
        !p.has(gspectrum_samples_at, std::size_t(samples) * sizeof(float)))
        return p.fail("GSPECTRUM samples longer than their message");
    const std::string comment = p.text(gspectrum_comment_at, std::size_t(comment_length));
    // Offset 288 is a multiple of 8, so the floats are aligned whenever the payload is.
    const auto* data = reinterpret_cast<const float*>(p.bytes(gspectrum_samples_at));
    value.set(p.at<std::uint32_t>(16), p.at<std::int32_t>(44), p.at<std::int32_t>(48), p.at<float>(52),
              comment.c_str(), static_cast<long>(p.at<std::int64_t>(24)), p.at<float>(32), p.at<float>(36),
              p.at<std::uint32_t>(40), data, samples);
    float statistics[24];
    int timing[8];
    // The 24 floats run from 60 to 156, where the 8 timing integers begin; those end at 188,
    // before the sample count at 192. The check of the fixed part has covered both.
    std::memcpy(statistics, p.bytes(60), sizeof statistics);
    std::memcpy(timing, p.bytes(156), sizeof timing);
    value.set_spec_extras(0, statistics, p.at<std::uint32_t>(56));
    value.set_spec_extras(1, timing, 0);
    return true;
}

// The container has no setter for a single "XYZS": the record goes into the block with its
// location in place, as the arrays do.
bool decode_xyzs(const payload_reader& p, EqDataBlock& block)
{
    if (!p.has(0, xyzs_text_at))
        return false;
    const auto length = p.at<std::int32_t>(16);
    if (length < 0 || std::size_t(length) > eq_limits::xyzs_text || !p.has(xyzs_text_at, std::size_t(length)))
        return p.fail("XYZS location longer than its message");
    block.data.type = DATA_XYZS;
    XYZS& xyzs = block.data.payload.xyzs;
    xyzs.status = p.at<std::int32_t>(0);
    xyzs.x = p.at<float>(4);
    xyzs.y = p.at<float>(8);
    xyzs.z = p.at<float>(12);
    const auto* location = reinterpret_cast<const char*>(p.bytes(xyzs_text_at));
    // The length goes along with the pointer because no terminating zero is looked for or added.
    // The characters stay in the message.
    xyzs.location = {static_cast<std::uint32_t>(length), const_cast<char*>(location)};
    return true;
}

// The image time as the container keeps it; wraps instead of overflowing for absurd seconds.
kavro::Timestamp image_time(std::int64_t seconds, std::int64_t microseconds)
{
    // Unsigned arithmetic wraps where signed overflow would be undefined. 2 seconds and 5
    // microseconds give 2000005000.
    const std::uint64_t ns = std::uint64_t(seconds) * 1000000000u + std::uint64_t(microseconds) * 1000u;
    return kavro::Timestamp::from_nanoseconds(static_cast<std::int64_t>(ns));
}

bool decode_image(const payload_reader& p, EqData& value)
{
    static_assert(sizeof(IMH) == 100, "the image header travels as 100 bytes");
    if (!p.has(0, image_record))
        return false;
    const unsigned char* comment = p.bytes(image_record);
    const void* end = std::memchr(comment, 0, p.size() - image_record);
    if (end == nullptr)
        return p.fail("IMAGE comment without its terminating zero");
    // The pixels start right behind the comment's zero: a comment "abc" takes 120 to 122, its zero
    // 123, and the pixels begin at 124. They have no length of their own but fill the rest of the
    // payload.
    const std::size_t pixels_at = static_cast<const unsigned char*>(end) - p.bytes(0) + 1;
    const std::size_t pixels = p.size() - pixels_at;
    // Tested before the count is narrowed to int for set_image.
    if (pixels > eq_limits::image_bytes)
        return p.fail("IMAGE pixels beyond the largest image");
    IMH header = p.at<IMH>(0);
    if (value.set_image(p.bytes(pixels_at), static_cast<int>(pixels), &header,
                        kavro::PreserveTimestampAndEventId::yes) == 0)
        return p.fail("IMAGE refused by the container");
    value.set_image_comm(reinterpret_cast<const char*>(comment));
    value.set_image_timestamp_and_status(image_time(p.at<std::int64_t>(100), p.at<std::int64_t>(108)),
                                         p.at<std::int32_t>(116));
    return true;
}

// Both MDA types: the shape through set_dims, then the product of the extents copied in.
template <class Element>
bool decode_mda(const payload_reader& p, EqData& value)
{
    if (!p.has(0, mda_data_at))
        return false;
    const auto ndim = p.at<std::int32_t>(0);
    if (ndim < 1 || std::size_t(ndim) > mda_dims)
        return p.fail("MDA dimension count out of range");
    int dims[mda_dims] = {};
    std::uint64_t product = 1;
    for (int k = 0; k < ndim; ++k) {
        // The six extent fields end at 28, where the comment length sits, however few of them ndim
        // uses.
        dims[k] = p.at<std::int32_t>(4 + 4 * std::size_t(k));
        if (dims[k] < 0)
            return p.fail("MDA dimension negative");
        product *= std::uint64_t(dims[k]);   // at most 6 x 31 bits before the cap below
        // An excess is capped instead of refused at once, so that the remaining extents are still
        // seen: a later zero makes the product 0, and a later negative one is still reported.
        if (product > eq_limits::mda_elements)
            product = std::uint64_t(eq_limits::mda_elements) + 1;
    }
    if (product > eq_limits::mda_elements)
        return p.fail("MDA dimensions beyond the largest array");
    const auto comment_length = p.at<std::int32_t>(28);
    if (comment_length < 0 || std::size_t(comment_length) > comment_capacity)
        return p.fail("MDA comment length out of range");
    const auto count = p.at<std::uint32_t>(32);
    // count may exceed the shape: a 2 x 3 array with a count of 8 takes the first 6 elements.
    // Together with the next check this gives product <= count <= elements present, which the copy
    // at the end relies on.
    if (count < product)
        return p.fail("MDA data shorter than its dimensions");
    if (count > (p.size() - mda_data_at) / sizeof(Element))
        return p.fail("MDA data longer than its message");
    const std::string comment = p.text(mda_comment_at, std::size_t(comment_length));
    Element* data = nullptr;
    // Only the branch for Element is compiled, as the two containers hold pointers of different
    // types. The data pointer is fetched after the shape is set, because setting it lays out the
    // array.
    if constexpr (std::is_same_v<Element, float>) {
        value.set_dims(dims, ndim, comment.c_str(), std::numeric_limits<float>::max());
        data = value.get_mda()->data.data;
    } else {
        value.set_dimsd(dims, ndim, comment.c_str(), std::numeric_limits<double>::max());
        data = value.get_mdad()->data.data;
    }
    if (product > 0)
        std::memcpy(data, p.bytes(mda_data_at), std::size_t(product) * sizeof(Element));
    return true;
}

bool decode_bytes(const payload_reader& p, EqDataBlock& block)
{
    if (!p.has(0, byte_header))
        return false;
    const auto x_size = p.at<std::int32_t>(0);
    const auto y_size = p.at<std::int32_t>(4);
    if (x_size < 0 || y_size < 0)
        return p.fail("A_BYTE dimensions negative");
    // Multiplied in 64 bits, since 70000 x 70000 = 4900000000 no longer fits in 32. Two
    // non-negative 32-bit factors cannot overflow that.
    const std::uint64_t length = std::uint64_t(x_size) * std::uint64_t(y_size);
    if (length > p.size() - byte_header || length > eq_limits::a_byte_bytes)
        return p.fail("A_BYTE bytes longer than their message");
    block.data.type = DATA_A_BYTE;
    A_BYTE& bytes = block.data.payload.a_byte;
    bytes.x_dim = x_size;
    bytes.y_dim = y_size;
    bytes.x_offset = p.at<std::int32_t>(8);
    bytes.y_offset = p.at<std::int32_t>(12);
    bytes.option = p.at<std::int32_t>(16);
    bytes.bytes = {static_cast<std::uint32_t>(length), const_cast<unsigned char*>(p.bytes(byte_header))};
    return true;
}

template <class Record>
bool decode_record(const payload_reader& p, EqData& value)
{
    // The record travels in the memory layout of the struct itself, so the size of Record is the
    // size on the wire.
    if (!p.has(0, sizeof(Record)))
        return false;
    value.set(p.at<Record>(0));
    return true;
}

// Types whose payload the value takes in place.
bool is_in_place(std::uint32_t type)
{
    // Has to agree with decode_in_place: a type accepted here without a case there ends up in
    // decode_array, which needs an element size.
    return element_size(type) != 0 || type == DATA_A_BYTE || type == DATA_XYZS;
}

bool decode_in_place(const payload_reader& p, std::uint32_t type, std::uint32_t count, EqDataBlock& block)
{
    switch (type) {
    case DATA_A_BYTE: return decode_bytes(p, block);
    case DATA_XYZS: return decode_xyzs(p, block);
    default: return decode_array(p, type, count, block);
    }
}

bool decode_copied(const payload_reader& p, std::uint32_t type, EqData& value)
{
    switch (type) {
    case DATA_INT:
        if (!p.has(0, 4)) return false;
        value.set(p.at<std::int32_t>(0));
        return true;
    case DATA_BOOL:
        if (!p.has(0, 4)) return false;
        // Any non-zero integer reads as true.
        value.set(p.at<std::int32_t>(0) != 0);
        return true;
    case DATA_FLOAT:
        if (!p.has(0, 4)) return false;
        value.set(p.at<float>(0));
        return true;
    case DATA_DOUBLE:
        if (!p.has(0, 8)) return false;
        value.set(p.at<double>(0));
        return true;
    case DATA_LONG:
        if (!p.has(0, 8)) return false;
        value.set(static_cast<long>(p.at<std::int64_t>(0)));
        return true;
    case DATA_XY: return decode_record<XY>(p, value);
    case DATA_IIII: return decode_record<IIII>(p, value);
    case DATA_IFFF: return decode_record<IFFF>(p, value);
    case DATA_TTII: return decode_record<TTII>(p, value);
    case DATA_STRING:
    case DATA_TEXT:
    case DATA_XML: return decode_text(p, type, value);
    case DATA_USTR: return decode_ustr(p, value);
    // The one type here that takes its element count from the header; the others carry their
    // lengths in the payload or have a fixed size.
    case DATA_A_USTR: return decode_ustr_array(p, p.count(), value);
    case DATA_SPECTRUM: return decode_spectrum(p, value);
    case DATA_GSPECTRUM: return decode_gspectrum(p, value);
    case DATA_IMAGE: return decode_image(p, value);
    case DATA_MDA_FLOAT: return decode_mda<float>(p, value);
    case DATA_MDA_DOUBLE: return decode_mda<double>(p, value);
    default:
        // Values the stream does not carry a payload for: type, time, status and event only.
        value.assign_type(static_cast<int>(type));
        return true;
    }
}

} // namespace

unsigned char* stream_value::prepare(std::size_t size, const unsigned char* header, std::size_t header_size)
{
    const std::size_t payload_at = header_length_of(header, header_size);
    // Shifts the message so that its payload, not its start, falls on an 8-byte boundary. A
    // 36-byte header gets a pad of 4 and puts the payload at 40; a 120-byte header needs none.
    const std::size_t pad = (8 - payload_at % 8) % 8;
    const std::size_t words = (pad + size + 7) / 8;
    // Storage only grows, and its old content is not carried over. Even when it is large enough,
    // the new message overwrites the old one, so a value decoded in place earlier must no longer
    // be in use.
    if (words > storage_words_) {
        storage_.reset(new std::uint64_t[words]);
        storage_words_ = words;
    }
    message_ = reinterpret_cast<unsigned char*>(storage_.get()) + pad;
    size_ = size;
    return message_;
}

EqData& stream_value::value()
{
    // The flag decides which of the two containers is meant, so decode_stream_message sets it
    // before asking for the value. The copying container is made on first need.
    if (in_place_)
        return view_;
    if (!copy_)
        copy_ = std::make_unique<EqData>();
    return *copy_;
}

bool stream_value::recycle()
{
    constexpr std::size_t largest_kept_bytes = 64 * 1024;
    // False leaves the object as it is and tells the caller to release it. 8192 words are exactly
    // 64 KiB and still kept; one more is too many.
    if (!in_place_ || storage_words_ * sizeof(std::uint64_t) > largest_kept_bytes)
        return false;
    message_ = nullptr;
    size_ = 0;
    // The block's pointers lead into the storage, which the next prepare may overwrite or replace.
    // The storage itself stays, and with it the gain of recycling.
    block_ = EqDataBlock{};
    in_place_ = false;
    return true;
}

bool decode_stream_message(stream_value& message, kvmsg_info& info, std::string& error)
{
    header_fields header;
    if (!read_header(message.message_, message.size_, header, info, error))
        return false;
    // The subtraction cannot wrap, as read_header has refused a header longer than the message.
    const payload_reader payload(message.message_ + header.length, message.size_ - header.length, header.count, error);
    message.in_place_ = is_in_place(header.type);
    EqData& value = message.value();
    try {
        // The two ways fill different objects: the in-place decoders write the block, the copying
        // ones go through the container's setters. An exception from either becomes a false result
        // with its text.
        const bool decoded = message.in_place_ ? decode_in_place(payload, header.type, header.count, message.block_)
                                               : decode_copied(payload, header.type, value);
        if (!decoded)
            return false;
    } catch (const std::exception& failure) {
        error = failure.what();
        return false;
    }
    // Stamped after the payload, so that no setter used in decoding can overwrite the header's
    // time, status and event number.
    value.time(static_cast<long>(info.seconds), static_cast<int>(info.microseconds));
    value.error(static_cast<int>(info.status));
    value.mpnum(static_cast<long>(info.event));
    return true;
}
