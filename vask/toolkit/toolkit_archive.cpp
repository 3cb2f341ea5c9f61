// Archived history of a property: records as float or text with their times, stored traces,
// and records of any format with their stamps.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "toolkit_query.h"
#include "vask/client_sync.h"
#include "vask/toolkit.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::query;

namespace {

namespace fmt = vask::fmt;
// A record read back starts with a 16-byte stamp. In an image record a 188-byte header follows,
// whose last four bytes, from offset 184, give the size of the frame behind it.
constexpr std::size_t stampSize = 16, imageHeaderSize = 188, frameSizeAt = 184, textRecordSize = 144;

// The caller's IMAGE element: header, its image buffer's capacity and the buffer.
struct ImageRecord {
    unsigned char header[imageHeaderSize];
    std::int32_t capacity;
    unsigned char* buffer;
};
// The header and capacity end at 192, a multiple of 8, so no padding arises and an 8-byte pointer
// ends the record at 200. A build with 4-byte pointers stops here.
static_assert(sizeof(ImageRecord) == 200, "IMAGE element record");

// The process's read-back buffer; callers serialise its reads and the use of its texts.
unsigned char* _arch_rb_buf_ = nullptr;
std::size_t _arch_rb_buf_capacity = 0;

// Grows the buffer when needed and never shrinks it. Growing may move the block, which ends the
// life of texts handed out from it earlier. If realloc fails, the old block and its capacity stay
// valid.
bool holdReadBack(std::size_t bytes)
{
    if (_arch_rb_buf_ != nullptr && _arch_rb_buf_capacity >= bytes)
        return true;
    void* grown = std::realloc(_arch_rb_buf_, bytes);
    if (grown == nullptr)
        return false;
    _arch_rb_buf_ = static_cast<unsigned char*>(grown);
    // Only the added tail is cleared; on the first allocation the old capacity is 0, so that is
    // the whole block.
    std::memset(_arch_rb_buf_ + _arch_rb_buf_capacity, 0, bytes - _arch_rb_buf_capacity);
    _arch_rb_buf_capacity = bytes;
    return true;
}

struct Target {
    char device[132 + 1];
    char property[64 + 1];
};

int target(const char* name, Target* t, int history)
{
    return parseFullDeviceName(name, t->device, t->property, history);
}

// One read of records: 0 or the code; count the records delivered (0 after a failure).
int readRecords(const char* name, const std::int32_t* selection, int selections, int format, void* buffer,
                int* count)
{
    Target t;
    if (const int cc = target(name, &t, 1); cc != 0)
        return cc;
    // There is room for four values, so selections must not exceed 4.
    std::int32_t values[4] = {};
    std::memcpy(values, selection, static_cast<std::size_t>(selections) * sizeof values[0]);
    DTYPE input = object(static_cast<std::uint32_t>(selections), fmt::int32, values);
    DTYPE out = object(static_cast<std::uint32_t>(*count), format, buffer);
    // out.elemCount goes in as the capacity and is read afterwards as the number of records. The
    // count follows delivered(cc) while the code is returned unchanged, so callers should look at
    // both.
    const int cc = ExecLinkEx(t.device, t.property, &out, &input, readCounted, archiveTimeoutMs);
    *count = delivered(cc) ? static_cast<int>(out.elemCount) : 0;
    return cc;
}

// The two selection values are start and stop for a trace read, or the same second twice for a
// snapshot. The stamp is written only once the link was tried, as 0 if that failed; the earlier
// returns leave it alone.
int readTrace(const char* name, std::int32_t first, std::int32_t second, float* buffer, int count, double* stamp)
{
    if (count < 1)
        return cc_buffer_too_small;
    Target t;
    if (const int cc = target(name, &t, 1); cc != 0)
        return cc;
    std::int32_t values[2] = {first, second};
    DTYPE input = object(2, fmt::int32, values);
    DTYPE out = object(static_cast<std::uint32_t>(count), fmt::float_, buffer);
    const int cc = ExecLinkEx(t.device, t.property, &out, &input, readHeld, archiveTimeoutMs);
    if (stamp != nullptr)
        *stamp = cc == 0 ? out.timeStamp : 0;
    return cc;
}

// Records of variable length lie one after the other; each must lie wholly within the bytes
// read back, and a record that does not ends the unpacking.
int unpackImages(const unsigned char* at, const unsigned char* end, int records, HistoryStamp* stamps,
                 ImageRecord* images)
{
    int k = 0;
    for (; k < records; ++k) {
        if (static_cast<std::size_t>(end - at) < stampSize + imageHeaderSize)
            break;
        std::uint32_t frameSize;
        // Copied rather than read through a pointer, since frames of odd length leave the
        // following records unaligned.
        std::memcpy(&frameSize, at + stampSize + frameSizeAt, sizeof frameSize);
        // The check above keeps this subtraction from wrapping, and comparing sizes avoids forming
        // a pointer past the end. With 1204 bytes left, a frame may have at most 1204 - 16 - 188 =
        // 1000.
        if (frameSize > static_cast<std::size_t>(end - at) - stampSize - imageHeaderSize)
            break;
        std::memcpy(&stamps[k], at, stampSize);
        ImageRecord& image = images[k];
        std::memcpy(image.header, at + stampSize, imageHeaderSize);
        // The caller's capacity limits the copy, and a negative one counts as 0. A frame of 5000
        // bytes with room for 4096 is cut to 4096, while the copied header still says 5000.
        const std::uint32_t room = image.capacity > 0 ? static_cast<std::uint32_t>(image.capacity) : 0;
        if (image.buffer != nullptr)
            std::memcpy(image.buffer, at + stampSize + imageHeaderSize, frameSize < room ? frameSize : room);
        // Steps over the whole frame, even if less was copied, because the next record starts
        // behind it.
        at += stampSize + imageHeaderSize + frameSize;
    }
    return k;
}

// The texts are pointers into the read-back buffer, not copies. They hold only until the next read
// through GetArchivedDataAsAnyEx or until the buffer is freed.
int unpackTexts(const unsigned char* at, const unsigned char* end, int records, HistoryStamp* stamps,
                const char** texts)
{
    int k = 0;
    for (; k < records; ++k) {
        // A text needs at least its terminator after the stamp, so exactly 16 bytes left is also
        // too few.
        if (static_cast<std::size_t>(end - at) <= stampSize)
            break;
        const auto* text = reinterpret_cast<const char*>(at + stampSize);
        const std::size_t length = strnlen(text, static_cast<std::size_t>(end - at) - stampSize);
        if (length == static_cast<std::size_t>(end - at) - stampSize)
            break;  // no terminator before the end
        std::memcpy(&stamps[k], at, stampSize);
        texts[k] = text;
        // A two-character text takes 16 + 2 + 1 = 19 bytes, so the next stamp starts 19 bytes
        // further on.
        at += stampSize + length + 1;
    }
    return k;
}

} // namespace

int GetArchivedData(const char* name, int index, int start, int stop, FLTINT* buffer, short* count)
{
    if (count == nullptr || *count < 1)
        return cc_buffer_too_small;
    // The order matters: the index follows start and stop, the pair that the reads without an
    // index send alone.
    const std::int32_t selection[] = {start, stop, index};
    int n = *count;
    const int cc = readRecords(name, selection, 3, fmt::fltint, buffer, &n);
    *count = static_cast<short>(n);
    return cc;
}

int GetArchivedDataAsFloat(const char* name, int start, int stop, FLTINT* buffer, int* count)
{
    if (count == nullptr || *count < 1)
        return cc_buffer_too_small;
    const std::int32_t selection[] = {start, stop};
    return readRecords(name, selection, 2, fmt::fltint, buffer, count);
}

int GetArchivedDataAsText(const char* name, int start, int stop, NAME32I* buffer, int* count)
{
    if (count == nullptr || *count < 1)
        return cc_buffer_too_small;
    const std::int32_t selection[] = {start, stop};
    return readRecords(name, selection, 2, fmt::name32i, buffer, count);
}

int GetArchivedTraceDataAsFloat(const char* name, int start, int stop, float* buffer, int count)
{
    return readTrace(name, start, stop, buffer, count, nullptr);
}

// *time is both input and output: the wanted second goes in, and the stamp of the trace comes back
// in whole seconds.
int GetArchivedDataAsSnapshot(const char* name, std::int64_t* time, float* buffer, int count)
{
    if (time == nullptr)
        return cc_argument_list_error;
    if (count < 1)
        return cc_buffer_too_small;
    const auto at = static_cast<std::int32_t>(*time);
    // Starts at 0 because readTrace leaves it alone if the name cannot be resolved; *time then
    // becomes 0 as after a failed link.
    double stamp = 0;
    const int cc = readTrace(name, at, at, buffer, count, &stamp);
    *time = static_cast<std::int64_t>(stamp);
    return cc;
}

// Reads into the shared buffer, then splits each record into stamp and value. What data points at
// depends on the format: ImageRecord elements, an array of text pointers, or packed values, with
// room for *count of them. Once records are delivered the result is 0, whatever code the link
// gave.
int GetArchivedDataAsAnyEx(const char* name, std::int64_t start, std::int64_t stop, int index, int sample,
                           HistoryStamp* stamps, void* data, int format, const char* tag, int* count)
{
    if (data == nullptr || stamps == nullptr)
        return cc_argument_list_error;
    if (count == nullptr || *count < 1)
        return cc_buffer_too_small;
    Target t;
    if (const int cc = target(name, &t, 1); cc != 0)
        return cc;
    // Brings a non-negative format into 512 to 767 by its low byte: 5, 261 and 517 all become 517.
    const int base = format % 256 + 512;
    char carried[16 + 1] = {};
    // At most 16 characters are copied, so the last byte stays zero and ends the string even if
    // strncpy adds no terminator.
    std::strncpy(carried, base == fmt::struct_ ? (tag != nullptr ? tag : "") : itof(format), 16);
    const int valueSize = getCarriedFormatSize(carried);
    if (valueSize < 0)
        return -valueSize;
    std::size_t recordSize = stampSize + static_cast<std::size_t>(valueSize);
    if (base == fmt::image) {
        // The first element's capacity sizes every record, so it must be set before the call. A
        // capacity of 10000 gives at least 16 + 188 + 10000 = 10204 bytes per record.
        const std::int32_t capacity = static_cast<const ImageRecord*>(data)->capacity;
        const std::size_t frames = stampSize + imageHeaderSize + static_cast<std::size_t>(capacity > 0 ? capacity : 0);
        // The delivery may fill a record up to the carried size, whatever the caller's frames hold.
        recordSize = std::max(recordSize, frames);
    } else if (base == fmt::string || base == fmt::keyvalue) {
        // This is a share per record, not a limit on one text: ten records get 1440 bytes, and
        // unpackTexts checks against that whole.
        recordSize = textRecordSize;
    }
    // This read's bytes: cleared first, so that nothing of an earlier read is taken for its records.
    const std::size_t readBytes = static_cast<std::size_t>(*count) * recordSize;
    if (!holdReadBack(readBytes))
        return cc_out_of_local_memory;
    std::memset(_arch_rb_buf_, 0, readBytes);
    std::int32_t selection[4] = {static_cast<std::int32_t>(start), static_cast<std::int32_t>(stop),
                                 index > 0 ? index : 0, sample > 0 ? sample : 0};
    DTYPE input = object(4, fmt::int32, selection);
    DTYPE out = object(static_cast<std::uint32_t>(*count), fmt::history, _arch_rb_buf_, carried);
    const int cc = ExecLinkEx(t.device, t.property, &out, &input, readCounted, archiveTimeoutMs);
    if (!delivered(cc)) {
        *count = 0;
        return cc;
    }
    // Capped at the caller's count, so that stamps and data are not written past their ends.
    const int records = static_cast<int>(out.elemCount) < *count ? static_cast<int>(out.elemCount) : *count;
    const unsigned char* end = _arch_rb_buf_ + readBytes;
    if (base == fmt::image) {
        *count = unpackImages(_arch_rb_buf_, end, records, stamps, static_cast<ImageRecord*>(data));
    } else if (base == fmt::string || base == fmt::keyvalue) {
        *count = unpackTexts(_arch_rb_buf_, end, records, stamps, static_cast<const char**>(data));
    } else {
        // Source and destination have different strides, as the stamps are taken out. With 4-byte
        // values, record 3 is read at 3 * 20 = 60 and its value stored at 3 * 4 = 12.
        auto* values = static_cast<unsigned char*>(data);
        for (int k = 0; k < records; ++k) {
            const unsigned char* record = _arch_rb_buf_ + static_cast<std::size_t>(k) * recordSize;
            std::memcpy(&stamps[k], record, stampSize);
            std::memcpy(values + static_cast<std::size_t>(k) * static_cast<std::size_t>(valueSize), record + stampSize,
                        static_cast<std::size_t>(valueSize));
        }
        *count = records;
    }
    return 0;
}

int GetArchivedDataAsAny(const char* name, std::int64_t start, std::int64_t stop, HistoryStamp* stamps, void* data,
                         int format, const char* tag, int* count)
{
    return GetArchivedDataAsAnyEx(name, start, stop, 0, 0, stamps, data, format, tag, count);
}

// Texts from earlier reads become invalid. The capacity must return to 0 with the pointer, because
// holdReadBack clears from the old capacity onwards and a stale one could lie beyond a new block.
void FreeArchivedDataReadbackBuffer()
{
    std::free(_arch_rb_buf_);
    _arch_rb_buf_ = nullptr;
    _arch_rb_buf_capacity = 0;
}
