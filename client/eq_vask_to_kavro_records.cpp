// A delivered vask data object as an EqData value: the formats with a header, a body
// elsewhere or a time per element.

#include <cmath>
#include <cstring>
#include <string>

#include "eq_vask_delivery.h"
#include "eq_vask_formats.h"
#include "kavro/Error.h"
#include "kavro/Monitor.h"
#include "kavro/eq_data.h"
#include "kavro/eq_types.h"
#include "vask/syslib_formats.h"

namespace vask_delivery {

namespace {

using namespace vask_formats;

constexpr int spectrum_cap = 0x600000;
constexpr int mda_cap = 0x80000;
constexpr int mda_most_dimensions = 6;
constexpr std::size_t keyvalue_part = 1000;
constexpr std::size_t pointer_bytes = sizeof(void*);

// Element records.
constexpr std::size_t spectrum_header = 96;
// The record sizes follow from their last field, an 8-byte body pointer: 248 + 8 here, 192 + 8 for
// the image and 376 + 8 for the MDA record. Checking the full size therefore covers all the header
// fields, including the pointer.
constexpr std::size_t gspectrum_record = 256;
constexpr std::size_t image_header = 188;
constexpr std::size_t image_record = 200;
constexpr std::size_t mda_record = 384;
constexpr std::size_t history_head = 16;

// Property-query record fields of the range: minimum, maximum, element count, units.
struct RangeLayout {
    std::size_t min, max, size, units;
};
// The two layouts have the same spacing; each offset in the second is 208 bytes lower than in the
// first.
constexpr RangeLayout prpqs_range{412, 416, 376, 396};
constexpr RangeLayout xpqs_range{204, 208, 168, 188};

template <class T>
const T* pointer_at(const unsigned char* at, std::size_t offset)
{
    return static_cast<const T*>(read_at<const void*>(at, offset));
}

// Whole seconds of a time in seconds since 1970, 0 for a time that is no such date.
bool whole_seconds(double t, uint32_t* seconds)
{
    // The limit is 2 to the power of 32, the first value that no longer fits the 32-bit result. On
    // failure *seconds is left alone, so callers set it to 0 beforehand.
    if (!std::isfinite(t) || t < 0 || t >= 4294967296.0)
        return false;
    *seconds = static_cast<uint32_t>(t);
    return true;
}

// Element i of a time-stamped array from its value bytes.
bool set_history_element(EqData& out, int element_format, const unsigned char* v, uint32_t s, uint16_t ms, int i)
{
    switch (element_format) {
    case f_boolean: return out.set_ts_bool(s, ms, 0, read_at<int32_t>(v, 0) != 0, i) != 0;
    case f_int32: return out.set_ts_int(s, ms, 0, read_at<int32_t>(v, 0), i) != 0;
    case f_float: return out.set_ts_float(s, ms, 0, read_at<float>(v, 0), i) != 0;
    case f_double: return out.set_ts_double(s, ms, 0, read_at<double>(v, 0), i) != 0;
    case f_name64: return out.set_ts_str(s, ms, 0, text_at(v, 0, 64).c_str(), i) != 0;
    case f_ustring: {
        // The USTR below only points into this string, so the string must be a local that outlives
        // the set call. The count includes the terminator: "abc" gives 4 and an empty text gives
        // 1.
        std::string text = text_at(v, 16, 80);
        USTR u{read_at<int32_t>(v, 0), read_at<float>(v, 4), read_at<float>(v, 8), read_at<int32_t>(v, 12),
               {static_cast<uint32_t>(text.size() + 1), &text[0]}};
        return out.set_ts_ustr(s, ms, 0, &u, i) != 0;
    }
    case f_point: {
        XY xy{read_at<float>(v, 0), read_at<float>(v, 4)};
        return out.set_ts_xy(s, ms, 0, &xy, i) != 0;
    }
    case f_address: {
        IIII w{read_at<int32_t>(v, 0), read_at<int32_t>(v, 4), read_at<int32_t>(v, 8), read_at<int32_t>(v, 12)};
        return out.set_ts_iiii(s, ms, 0, &w, i) != 0;
    }
    case f_filter: {
        IFFF w{read_at<int32_t>(v, 0), read_at<float>(v, 4), read_at<float>(v, 8), read_at<float>(v, 12)};
        return out.set_ts_ifff(s, ms, 0, &w, i) != 0;
    }
    case f_uname: {
        std::string location = text_at(v, 16, 16);
        XYZS x{read_at<int32_t>(v, 0), read_at<float>(v, 4), read_at<float>(v, 8), read_at<float>(v, 12),
               {static_cast<uint32_t>(location.size() + 1), &location[0]}};
        return out.set_ts_xyzs(s, ms, 0, &x, i) != 0;
    }
    default: return false;
    }
}

// The product of the first ndim lengths, or -1 when one is below 0 or the product passes cap.
long dimension_product(const int* lengths, int ndim, long cap)
{
    long total = 1;
    for (int k = 0; k < ndim; ++k) {
        if (lengths[k] < 0)
            return -1;
        total *= lengths[k];
        // Testing after each factor keeps the running product at or below the cap before the next
        // multiplication. With a cap of 0x80000, lengths of 1000 and 1000 are refused at the
        // second step.
        if (total > cap)
            return -1;
    }
    return total;
}

} // namespace

int read_spectrum(EqData& out, const Delivery& d)
{
    // This check must come first, because the subtraction below would wrap around for a buffer
    // shorter than the header.
    if (!d.holds(0, spectrum_header)) {
        set_illegal_type(out);
        return 1;
    }
    // The body is treated as a delivery of its own, so its size is what bounds the floats. A
    // buffer of 496 bytes leaves 400 for the body, which is room for 100 floats.
    const Delivery body{d.data + spectrum_header, d.bytes - spectrum_header, d.count, d.dtype};
    const int n = body.elements(sizeof(float), spectrum_cap);
    const std::string comment = text_at(d.data, 0, 80);
    out.set(comment.c_str(), long(read_at<int32_t>(d.data, 80)), read_at<float>(d.data, 84), read_at<float>(d.data, 88),
            read_at<uint32_t>(d.data, 92) & 0xff, reinterpret_cast<const float*>(body.data), n);
    return 0;
}

int read_gspectrum(EqData& out, const Delivery& d)
{
    if (!d.holds(0, gspectrum_record)) {
        set_illegal_type(out);
        return 1;
    }
    const unsigned char* p = d.data;
    const float* values = pointer_at<float>(p, 248);
    // The body holds no more than its buffer size.
    const int room = std::max(read_at<int32_t>(p, 244), 0);
    // The smallest limit wins: 500 delivered floats with room for 300 give 300. Without a body
    // pointer the spectrum is set with no values.
    const int n = values == nullptr ? 0 : std::min({d.count, room, spectrum_cap});
    const std::string comment = text_at(p, 0, 80);
    out.set(read_at<uint32_t>(p, 80), read_at<int32_t>(p, 100), read_at<int32_t>(p, 104), read_at<float>(p, 108),
            comment.c_str(), long(read_at<int32_t>(p, 84)), read_at<float>(p, 88), read_at<float>(p, 92),
            read_at<uint32_t>(p, 96) & 0xff, values, n);
    float statistics[24];
    int32_t timing[8];
    // The 24 floats fill bytes 116 to 211 and the 8 integers bytes 212 to 243, right up to the
    // body size at 244.
    std::memcpy(statistics, p + 116, sizeof statistics);
    std::memcpy(timing, p + 212, sizeof timing);
    out.set_spec_extras(0, statistics, read_at<uint32_t>(p, 112));
    out.set_spec_extras(1, timing, 0);
    return 0;
}

int read_image(EqData& out, const Delivery& d)
{
    // The assertion protects the raw copy into IMH further down: 100 bytes from offset 88 end at
    // 188, where the body size begins.
    static_assert(sizeof(IMH) == 100, "the image header is the 25 words of the vask record");
    if (!d.holds(0, image_record)) {
        set_illegal_type(out);
        return 1;
    }
    const unsigned char* p = d.data;
    // The stored length includes the header, so 1188 means 1000 bytes of pixels. Anything below
    // 188 comes out negative and is refused below.
    const long length = long(read_at<int32_t>(p, 12)) - long(image_header);
    const long body = read_at<int32_t>(p, 188);
    const auto* pixels = pointer_at<unsigned char>(p, 192);
    // A length the body cannot hold is not copied.
    if (length < 0 || length > body || (length > 0 && pixels == nullptr)) {
        set_illegal_type(out);
        return 1;
    }
    IMH header;
    std::memcpy(&header, p + 88, sizeof header);
    out.set_image(pixels, static_cast<int>(length), &header, kavro::PreserveTimestampAndEventId::no);
    out.set_image_comm(text_at(p, 24, 64).c_str());
    // Widening to 64 bits before multiplying matters, as present-day seconds times 1000000
    // overflow 32 bits. 2 seconds and 500 microseconds give 2000500, which then becomes 2000500000
    // nanoseconds.
    const int64_t microseconds = int64_t(read_at<int32_t>(p, 16)) * 1000000 + read_at<int32_t>(p, 20);
    out.set_image_timestamp_and_status(kavro::Timestamp::from_nanoseconds(microseconds * 1000), 0);
    return 0;
}

int read_mda(EqData& out, const Delivery& d)
{
    if (!d.holds(0, mda_record)) {
        set_illegal_type(out);
        return 0;
    }
    const unsigned char* p = d.data;
    const int ndim = read_at<int32_t>(p, 80);
    // Only the remainder modulo 256 of the stored type counts, so 5 and 517 both give 517, the
    // number the write side uses for float.
    const int element = 512 + read_at<int32_t>(p, 84) % 256;
    int lengths[mda_most_dimensions] = {};
    for (int k = 0; k < mda_most_dimensions; ++k)
        lengths[k] = read_at<int32_t>(p, 88 + std::size_t(k) * 48);
    // Too many dimensions give -1, which is refused below, while a count of 0 or less is treated
    // as a single value.
    const long total = ndim > mda_most_dimensions ? -1 : ndim <= 0 ? 1 : dimension_product(lengths, ndim, mda_cap);
    const unsigned char* body = pointer_at<unsigned char>(p, 376);
    // Only what was delivered is copied.
    if (total < 0 || total > d.count || (total > 0 && body == nullptr) || (element != f_float && element != f_double)) {
        set_illegal_type(out);
        return 0;
    }
    const std::string comment = text_at(p, 0, 80);
    // The dimensions have to be set before the copy, since get_mda and get_mdad then supply the
    // array that is written to. An Error thrown on the way is turned into an illegal type instead
    // of leaving this function.
    try {
        if (element == f_float) {
            out.set_dims(lengths, ndim, comment.c_str(), 0.0f);
            std::memcpy(out.get_mda()->data.data, body, std::size_t(total) * sizeof(float));
        } else {
            out.set_dimsd(lengths, ndim, comment.c_str(), 0.0);
            std::memcpy(out.get_mdad()->data.data, body, std::size_t(total) * sizeof(double));
        }
    } catch (const kavro::Error&) {
        set_illegal_type(out);
    }
    return 0;
}

int read_history(EqData& out, const Delivery& d)
{
    // The tag may use all 16 characters without a terminator; the extra zeroed byte ends it.
    char tag[17] = {};
    std::memcpy(tag, d.dtype->tag, 16);
    const int element_format = history_element_format(tag);
    const int type = history_element_type(element_format);
    if (type < 0) {
        set_illegal_type(out);
        return 1;
    }
    out.set_type(type);
    // The history's own count, bounded by the buffer.
    const Delivery all{d.data, d.bytes, std::max(static_cast<int32_t>(d.dtype->elemCount), 0), d.dtype};
    const std::size_t size = history_head + std::size_t(element_size(element_format));
    const int n = all.elements(size, type == DATA_A_TS_USTR ? 1000 : 8192);
    for (int i = 0; i < n; ++i) {
        const unsigned char* at = d.data + std::size_t(i) * size;
        // Each element starts with a 16-byte head whose first 8 bytes are the time; the value
        // follows at byte 16.
        const double t = read_at<double>(at, 0);
        uint32_t seconds = 0;
        uint16_t milliseconds = 0;
        // A time of 10.25 gives 10 seconds and 250 milliseconds. If the time is no valid date,
        // both stay 0 and the element is still stored with its value.
        if (whole_seconds(t, &seconds))
            milliseconds = static_cast<uint16_t>((t - seconds) * 1000);
        set_history_element(out, element_format, at + history_head, seconds, milliseconds, i);
    }
    return 0;
}

int read_keyvalue(EqData& out, const Delivery& d)
{
    out.set_type(DATA_KEYVAL);
    const int n = d.elements(pointer_bytes, d.count);
    for (int i = 0; i < n; ++i) {
        const char* text = pointer_at<char>(d.data, std::size_t(i) * pointer_bytes);
        if (text == nullptr)
            continue;
        // The scan covers a key of 1000 characters, the colon and a value of 1000, 2001 in all, so
        // a longer text is not read to its end.
        const std::size_t length = strnlen(text, 2 * keyvalue_part + 1);
        const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
        if (colon == nullptr)
            continue;
        // The first colon splits the text, so "a:b:c" gives the key "a" and the value "b:c". Null
        // texts and texts without a colon were skipped above, so out may receive fewer pairs than
        // n.
        const std::string key(text, std::min<std::size_t>(std::size_t(colon - text), keyvalue_part));
        const std::string value(colon + 1, std::min<std::size_t>(length - std::size_t(colon - text) - 1, keyvalue_part));
        out.set_val(key.c_str(), value.c_str());
    }
    return 0;
}

bool channel_range(const kavro::Channel& channel, SpectrumRange& range)
{
    // Only query forms 0 and 1 have a known layout. In the other cases range is left as it was and
    // the caller must not use it.
    if (channel.query == nullptr || (channel.query_form != 0 && channel.query_form != 1))
        return false;
    const RangeLayout& at = channel.query_form == 0 ? prpqs_range : xpqs_range;
    const unsigned char* q = channel.query.get();
    range.start = read_at<float>(q, at.min);
    const int size = read_at<int32_t>(q, at.size);
    // A range without elements has no step.
    range.increment = size > 0 ? (read_at<float>(q, at.max) - range.start) / float(size) : 0.0f;
    range.units = text_at(q, at.units, 16);
    return true;
}

bool read_float_spectrum(EqData& out, const Delivery& d, kavro::Monitor& monitor)
{
    SpectrumRange range;
    // The tests run from left to right, so the first channel is used only once it is known to
    // exist. A failure returns before out is touched, which lets the caller fall back to a plain
    // float read.
    if (monitor.channels.empty() || monitor.channels[0] == nullptr || !channel_range(*monitor.channels[0], range))
        return false;
    uint32_t seconds = 0;
    whole_seconds(d.dtype->timeStamp, &seconds);
    const int n = d.elements(sizeof(float), spectrum_cap);
    // The units take the place that read_spectrum gives to the comment, and the status is always
    // 0, since a plain float array brings neither.
    out.set(range.units.c_str(), long(seconds), range.start, range.increment, 0,
            reinterpret_cast<const float*>(d.data), n);
    return true;
}

} // namespace vask_delivery
