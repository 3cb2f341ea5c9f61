// A stored history point in the caller's output format: one element per point (value only,
// value with its time, or the self-describing HISTORY record), or a whole point at once.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "toolkit/toolkit_numbers.h"
#include "toolkit/toolkit_text.h"
#include "vask/hstlib_read.h"
#include "vask/syslib_formats.h"
#include "vask/toolkit.h"
#include "runtime/formats.h"
#include "runtime/codes.h"

namespace {

namespace fmt = vask::fmt;
using namespace vask::codes;
// Converts stored points for readers of the history. For a single element, the point is reduced to
// a Scalar, its first value with time and stamps, which is then laid out in the target format. A
// HISTORY record puts a header in front and carries the point's own bytes if the formats agree, or
// else such a reduced element. A whole point is converted by value between numeric formats and
// copied otherwise. Point formats are normalised with % 256 + 512 before they are compared, so 9
// and 521 choose the same case.
constexpr int spectrumHeader = 96, imageHeader = 188, gspectrumHeader = 244, frameNumberAt = 136, frameSizeAt = 184;
constexpr int pointHeader = 16;
constexpr std::size_t textWidth = 64;

// A point reduced to one value: a number or a text, with its time and stamps.
struct Scalar {
    // Filled for texts too, with the number they begin with, so a text can be written to a numeric
    // format.
    double value = 0;
    bool isText = false;
    bool hasInteger = false;
    char text[textWidth + 1] = {};
    double time = 0;
    std::int32_t sys = 0, usr = 0;
};

using vask::numbers::truncateToInt32;
using vask::numbers::truncateToInt64;
using vask::text::readAt;
using vask::text::writeAt;

void textOf(Scalar& s, const char* text, std::size_t width)
{
    s.isText = true;
    // The source may lack a terminator, so its length is bounded by the field width and by the
    // buffer. "12.5 mm" gives the value 12.5, a text without a leading number gives 0.
    const std::size_t n = strnlen(text, std::min(width, textWidth));
    std::memcpy(s.text, text, n);
    s.text[n] = '\0';
    s.value = std::strtod(s.text, nullptr);
}

// The point's first value (of the reduced format where it has to be reduced): false when the
// format has none.
bool reduce(const DTYPE& in, Scalar& s)
{
    // The point's own stamp is the default. Formats that carry a time in their data replace it
    // below.
    s.time = in.timeStamp;
    s.sys = in.sysStamp;
    s.usr = in.dataStamp;
    const int format = in.format % 256 + 512;
    if (in.data == nullptr)
        return false;
    switch (format) {
    case fmt::spectrum: s.value = readAt<float>(in.data, spectrumHeader); return true;
    case fmt::gspectrum: s.value = readAt<float>(in.data, gspectrumHeader); return true;
    case fmt::image:
        // An image is represented by its frame number, not by a pixel.
        s.value = readAt<std::int32_t>(in.data, frameNumberAt);
        s.hasInteger = true;
        return true;
    case fmt::string:
    case fmt::keyvalue:
    case fmt::char_: textOf(s, static_cast<const char*>(in.data), format == fmt::char_ ? in.elemCount : textWidth); return true;
    case fmt::dbltime:
        s.value = readAt<double>(in.data, 0);
        s.time = readAt<double>(in.data, 8);
        return true;
    case fmt::name64time:
        textOf(s, static_cast<const char*>(in.data), 64);
        s.time = readAt<double>(in.data, 64);
        return true;
    default: break;
    }
    if (isSimpleStringFormat(format)) {
        textOf(s, static_cast<const char*>(in.data), static_cast<std::size_t>(GetFormatSize(format)));
        return true;
    }
    // The shallow copy limits the conversion to one element without changing the caller's
    // descriptor; the data is shared.
    DTYPE one = in;
    one.elemCount = 1;
    one.format = static_cast<std::int16_t>(format);
    if (GetValuesAsDouble(&one, &s.value, 1) != 0)
        return false;
    s.hasInteger = isIntegerFormat(format) != 0;
    return true;
}

void putText(void* out, std::size_t width, const Scalar& s)
{
    char text[textWidth + 1] = {};
    if (s.isText)
        std::memcpy(text, s.text, sizeof text);
    else
        std::snprintf(text, sizeof text, "%g", s.value);
    // The field is cleared first, so a short text is padded with zeros. A text as long as the
    // field or longer fills it completely and leaves no terminator: 20 characters in a field of 16
    // keep the first 16.
    std::memset(out, 0, width);
    std::memcpy(out, text, std::min(width, std::strlen(text)));
}

// The scalar as one element of format at out: 0 or 2. A stored value or time is the file's
// word: one that the intermediate integer cannot hold (or no number) becomes its minimum, as
// the processor's own conversion gives, without undefined behaviour.
int writeElement(void* out, int format, const Scalar& s)
{
    const std::int32_t seconds = truncateToInt32(s.time);
    switch (format) {
    case fmt::double_: writeAt(out, 0, s.value); return 0;
    case fmt::int32:
    case fmt::boolean:
    // Going through 64 bits keeps the upper half of the unsigned range: 3000000000 becomes the
    // 32-bit pattern of -1294967296, which reads as 3000000000 again when taken as unsigned.
    case fmt::uint32: writeAt(out, 0, static_cast<std::int32_t>(truncateToInt64(s.value))); return 0;
    case fmt::float_: writeAt(out, 0, static_cast<float>(s.value)); return 0;
    case fmt::int64:
    case fmt::uint64: writeAt(out, 0, truncateToInt64(s.value)); return 0;
    case 521:
    case 525:
    case 531:
    case 548: putText(out, static_cast<std::size_t>(GetFormatSize(format)), s); return 0;
    case fmt::fltint:
        writeAt(out, 0, static_cast<float>(s.value));
        writeAt(out, 4, seconds);
        return 0;
    case fmt::intint:
        writeAt(out, 0, truncateToInt32(s.value));
        writeAt(out, 4, seconds);
        return 0;
    case fmt::intfltint:
        writeAt(out, 0, seconds);
        writeAt(out, 4, static_cast<float>(s.value));
        // Only the low 12 bits of an integer value are kept, so 5000 gives 904. Values that did
        // not come from an integer format give 0.
        writeAt(out, 8, s.hasInteger ? static_cast<std::int32_t>(truncateToInt64(s.value) & 0xFFF) : 0);
        return 0;
    case 533:
    case 534:
    case 535:
    case 549: {
        const std::size_t width = static_cast<std::size_t>(GetFormatSize(format));
        // The last four bytes of these elements belong to the time in whole seconds, so the text
        // gets four bytes less than the element's size.
        putText(out, width - 4, s);
        writeAt(out, width - 4, seconds);
        return 0;
    }
    case fmt::fltintint:
        writeAt(out, 0, static_cast<float>(s.value));
        writeAt(out, 4, seconds);
        writeAt(out, 8, s.sys);
        return 0;
    case fmt::dbldbl:
    case fmt::dbltime:
        writeAt(out, 0, s.value);
        writeAt(out, 8, s.time);
        return 0;
    case 557:
        putText(out, 64, s);
        writeAt(out, 64, s.time);
        // The integer system stamp is widened so that it fills an 8-byte slot like the time before
        // it.
        writeAt(out, 72, static_cast<double>(s.sys));
        return 0;
    case 560:
        writeAt(out, 0, s.value);
        writeAt(out, 8, s.time);
        writeAt(out, 16, static_cast<double>(s.sys));
        return 0;
    case 566:
    case fmt::name64time:
        putText(out, 64, s);
        writeAt(out, 64, s.time);
        return 0;
    default: return cc_illegal_format;
    }
}

// The bytes of a point of its own format that a HISTORY record carries, at most room.
long long carriedBytes(const DTYPE& in, int carried, long long room)
{
    switch (carried) {
    // Four bytes per element follow the header: 100 elements make 96 + 400 = 496 bytes, cut to
    // room if that is less.
    case fmt::spectrum: return std::min<long long>(room, spectrumHeader + 4LL * in.elemCount);
    case fmt::gspectrum: return std::min<long long>(room, gspectrumHeader + 4LL * in.elemCount);
    case fmt::image: {
        // The frame length is the image's own word: the point holds in.elemCount bytes of it.
        const std::int32_t frame = readAt<std::int32_t>(in.data, frameSizeAt);
        // With a frame word of 5000 and 3000 bytes held, 188 + 3000 bytes are carried. A negative
        // word counts as 0 and leaves the header alone.
        return std::min<long long>(room, imageHeader + std::min<long long>(std::max<std::int32_t>(0, frame),
                                                                         in.elemCount));
    }
    case fmt::string:
    case fmt::keyvalue: {
        const char* text = static_cast<const char*>(in.data);
        // The terminator is counted in. A text that fills the room gives one byte too many, which
        // min takes off again, and the caller then ends the text within the room.
        return std::min<long long>(room, static_cast<long long>(strnlen(text, static_cast<std::size_t>(room))) + 1);
    }
    default: {
        // No more than the point holds from its element on.
        const int element = GetFormatSize(carried);
        // Without a positive element size nothing can be derived from the count, and only the
        // other two limits apply.
        const long long held = element > 0 ? static_cast<long long>(element) * in.elemCount : room;
        return std::min({room, held, static_cast<long long>(getCarriedFormatSize(itof(carried)))});
    }
    }
}

int historyElement(DTYPE* out, const DTYPE* in)
{
    // The output's tag names the format the record carries. It may use all 16 characters, so the
    // 17th byte supplies the terminator.
    char tag[17] = {};
    std::memcpy(tag, out->tag, 16);
    const int carried = ftoi(tag);
    const int size = getCarriedFormatSize(tag);
    // A negative size is an error code with its sign turned. The two text formats are excepted,
    // since their length comes from the data.
    if (size < 0 && carried != fmt::string && carried != fmt::keyvalue)
        return -size;
    // The room behind the point header: the output's bytes for a variable-length record.
    const long long room = isVariableLengthFormat(carried) ? static_cast<long long>(out->elemCount) : size;
    auto* record = static_cast<unsigned char*>(out->data);
    const LtsRecordHeader header{in->timeStamp, in->sysStamp, in->dataStamp};
    // The header is written before the value is tried, so a failure further down leaves it in the
    // output; the result has to be checked before the record is used.
    std::memcpy(record, &header, sizeof header);
    if (in->format % 256 + 512 == carried) {
        const long long bytes = carriedBytes(*in, carried, room);
        if (bytes <= 0)
            return cc_illegal_format;
        std::memcpy(record + pointHeader, in->data, static_cast<std::size_t>(bytes));
        // A text cut at the room has lost its terminator, and this puts one in its last byte. For
        // a complete text it changes nothing.
        if (carried == fmt::string || carried == fmt::keyvalue)
            record[pointHeader + bytes - 1] = '\0';
        return 0;
    }
    Scalar s;
    if (!reduce(*in, s))
        return cc_illegal_format;
    return writeElement(record + pointHeader, carried, s);
}

// A string table of the ring or a file (8-byte offsets from its start, then the texts; in's
// count its bytes) into the caller's pointer table and the texts behind it (out's count the
// bytes it has room for). Offsets and texts are checked against the entry: it may come from a
// damaged file.
int stringSet(DTYPE* out, const DTYPE* in)
{
    const long long have = in->elemCount, room = out->elemCount;
    if (have < 8)
        return cc_illegal_format;
    // The first text begins right behind the offset table, so its offset is also the table's size:
    // 24 means three entries.
    const auto first = readAt<std::uint64_t>(in->data, 0);
    if (first % 8 != 0 || first == 0 || first > static_cast<std::uint64_t>(have))
        return cc_illegal_format;
    const long long n = static_cast<long long>(first / 8);
    if (n * 8 > room)
        return cc_illegal_format;
    auto* table = static_cast<char*>(out->data);
    long long used = n * 8;
    for (long long i = 0; i < n; ++i) {
        const auto offset = readAt<std::uint64_t>(in->data, static_cast<std::size_t>(i * 8));
        // An offset may point neither into the table nor behind the entry. Passing this also
        // leaves at least one byte for the search below.
        if (offset < first || offset >= static_cast<std::uint64_t>(have))
            return cc_illegal_format;
        const char* text = static_cast<const char*>(in->data) + offset;
        const void* end = std::memchr(text, '\0', static_cast<std::size_t>(have - static_cast<long long>(offset)));
        if (end == nullptr)
            return cc_illegal_format;
        const long long length = static_cast<const char*>(end) - text + 1;
        // Pointers and texts share the room. With three entries the texts start at 24, and "ab",
        // "c" and an empty text move used to 27, 29 and 30. On failure the entries copied so far
        // remain in the output.
        if (used + length > room)
            return cc_illegal_format;
        char* copy = table + used;
        std::memcpy(copy, text, static_cast<std::size_t>(length));
        // What is stored is an address inside out->data, so the table is valid only while that
        // buffer stays where it is. memcpy makes no demand on its alignment.
        std::memcpy(table + i * 8, &copy, sizeof copy);
        used += length;
    }
    return 0;
}

} // namespace

int isNonCompoundDataType(int format)
{
    const int f = format % 256 + 512;
    // True is -1 here, for these three formats only; plain numbers give 0.
    return f == fmt::image || f == fmt::dbltime || f == fmt::name64time ? -1 : 0;
}

int getFormattedHistoryDataPoint(DTYPE* out, const DTYPE* in)
{
    if (out == nullptr || in == nullptr || out->data == nullptr || in->data == nullptr)
        return 20;
    const int format = out->format % 256 + 512;
    // HISTORY is handled apart because its element depends on the output's tag as well. In the
    // other cases the caller must provide room for one full element, as out->elemCount is not
    // consulted.
    if (format == fmt::history)
        return historyElement(out, in);
    Scalar s;
    if (!reduce(*in, s))
        return cc_illegal_format;
    return writeElement(out->data, format, s);
}

int getFormattedHistoryDataSet(DTYPE* out, const DTYPE* in, int elementSize)
{
    if (out == nullptr || in == nullptr || out->data == nullptr || in->data == nullptr)
        return 20;
    const int format = out->format % 256 + 512;
    const int from = in->format % 256 + 512;
    switch (format) {
    case fmt::double_:
    case fmt::int16:
    case fmt::int32:
    case fmt::float_:
    case fmt::int64:
    case fmt::uint16:
    case fmt::uint32:
    case fmt::uint64:
        // Numeric targets accept another source format and are converted by value. The size is
        // kept at 1 or more for source formats that report none.
        return PutValuesFromAny(out, in->data, from, 1, std::max(1, GetFormatSize(from)),
                                static_cast<int>(in->elemCount), 0);
    case fmt::history: return cc_illegal_format;
    default: break;
    }
    // Outside the numeric targets nothing is converted: the bytes are copied, which makes sense
    // only between equal formats.
    if (format != from)
        return cc_illegal_format;
    long long bytes = 0;
    if (format == fmt::image) {
        const std::int32_t frame = readAt<std::int32_t>(in->data, frameSizeAt);
        // The output's count covers the frame without its header, so the buffer needs 188 bytes
        // more. A frame word of 5000 with 4000 bytes of room and 3000 held copies 188 + 3000.
        bytes = imageHeader + std::min<long long>(std::max<std::int32_t>(0, frame), out->elemCount);
        // The ring's entry holds the frame behind the header, as many bytes as it received.
        bytes = std::min<long long>(bytes, imageHeader + static_cast<long long>(in->elemCount));
    } else if (format == fmt::string || format == fmt::keyvalue) {
        return stringSet(out, in);
    } else {
        // The smaller count wins, so neither side is overrun: 100 wanted of 200 held at 4 bytes
        // each copies 400 bytes plus the format's header, for which the output must have room too.
        bytes = static_cast<long long>(std::min(out->elemCount, in->elemCount)) * elementSize +
                GetFormatHeaderSize(format);
    }
    if (bytes <= 0)
        return cc_illegal_format;
    std::memcpy(out->data, in->data, static_cast<std::size_t>(bytes));
    return 0;
}

int isInRange(const DTYPE* point, float low, float high)
{
    if (point == nullptr || point->data == nullptr)
        return 0;
    float v = 0;
    switch (point->format % 256 + 512) {
    case fmt::double_:
    case fmt::dbldbl:
    case fmt::dbltime: v = static_cast<float>(readAt<double>(point->data, 0)); break;
    case fmt::int16: v = readAt<std::int16_t>(point->data, 0); break;
    case fmt::byte: v = readAt<std::uint8_t>(point->data, 0); break;
    case fmt::int32:
    case fmt::intint: v = static_cast<float>(readAt<std::int32_t>(point->data, 0)); break;
    case fmt::float_:
    case fmt::fltint:
    case fmt::fltintint: v = readAt<float>(point->data, 0); break;
    case fmt::int64:
    case fmt::uint64: v = static_cast<float>(readAt<std::int64_t>(point->data, 0)); break;
    // The seconds come first in this format, so the value is at offset 4.
    case fmt::intfltint: v = readAt<float>(point->data, 4); break;
    case fmt::uint16: v = readAt<std::uint16_t>(point->data, 0); break;
    case fmt::uint32: v = static_cast<float>(readAt<std::uint32_t>(point->data, 0)); break;
    default: return 0;
    }
    // Both limits belong to the range. The comparison is made in float, so an integer 16777217
    // counts as 16777216, and a value that is no number fails both tests and gives 0.
    return low <= v && v <= high ? -1 : 0;
}

void assignNumberOfPoints(void* output, int format, int capacity, int* counter, int found)
{
    // The count takes the place of data only when the caller has room for exactly one element;
    // otherwise the output and the counter stay as they are.
    if (capacity != 1 || output == nullptr)
        return;
    const auto n = static_cast<std::int32_t>(found);
    switch (format % 256 + 512) {
    case fmt::double_: writeAt(output, 0, static_cast<double>(n)); break;
    case fmt::int32:
    case fmt::uint32: writeAt(output, 0, n); break;
    case fmt::float_: writeAt(output, 0, static_cast<float>(n)); break;
    case fmt::fltint:
        writeAt(output, 0, static_cast<float>(n));
        writeAt(output, 4, n);
        break;
    case fmt::intint:
        writeAt(output, 0, n);
        writeAt(output, 4, n);
        break;
    case fmt::intfltint:
        writeAt(output, 0, n);
        writeAt(output, 4, static_cast<float>(n));
        writeAt(output, 8, n);
        break;
    case 533:
    case 534:
    case 535:
    // Only the last four bytes are written, the place of the seconds in these formats; the text
    // before them is left alone.
    case 549: writeAt(output, static_cast<std::size_t>(GetFormatSize(format % 256 + 512)) - 4, n); break;
    case fmt::fltintint:
        writeAt(output, 0, static_cast<float>(n));
        writeAt(output, 4, n);
        writeAt(output, 8, n);
        break;
    case fmt::dbldbl:
    case fmt::dbltime:
        writeAt(output, 0, static_cast<double>(n));
        writeAt(output, 8, static_cast<double>(n));
        break;
    // A format without a place for the count leaves the counter unset as well.
    default: return;
    }
    if (counter != nullptr)
        *counter = n;
}
