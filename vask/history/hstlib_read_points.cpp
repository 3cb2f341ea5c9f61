// Addressing within a stored history point, shared by the ring and the file readers.

#include <algorithm>
#include <cstring>

#include "hstlib_read_internal.h"
#include "vask/swaplib.h"
#include "runtime/formats.h"

namespace hstlib {

// Works out which bytes of a stored point hold the element or field a query asks for, how large an
// output element is, and which text of a pooled table an index names. viewOfPoint builds on
// recordElementSize, so a struct record takes its size from its tag. No value is copied here:
// callers get offsets, or a pointer into their own table.
int recordElementSize(const HistoryRecord& r)
{
    const int format = 512 + r.dataFormat;
    if (format == fmt::struct_) {
        char tag[17] = {};
        std::memcpy(tag, r.tag, 16);
        return GetStructSize(tag);
    }
    return GetFormatSize(format);
}

int viewOfPoint(const HistoryRecord& r, int index, int fieldIndex, bool historyOutput, PointView* view)
{
    const int format = 512 + r.dataFormat;
    const int size = std::max(1, recordElementSize(r));
    view->format = format;
    // With elements of 8 bytes and a dataSize of 10, index 3 gives offset 24 and leaves a count of
    // 7.
    view->offset = static_cast<long long>(index) * size;
    view->count = std::max(0, r.dataSize - index);
    // Here fieldIndex is ignored; past this point the field's offset is added to the element's and
    // its format replaces the record's.
    if (historyOutput || isSimpleFormat(format) || isNonCompoundDataType(format))
        return 0;
    char tag[17] = {};
    std::memcpy(tag, r.tag, 16);
    int offset = 0, fieldFormat = 0;
    if (const int cc = getFieldInFormat(format, nullptr, tag, fieldIndex, &offset, &fieldFormat))
        return cc;
    view->offset += offset;
    view->format = fieldFormat;
    return 0;
}

int outputElementSize(int format, const char* tag)
{
    if (format != fmt::history)
        return GetFormatSize(format);
    char text[17] = {};
    if (tag != nullptr)
        std::memcpy(text, tag, strnlen(tag, 16));
    const int carried = getCarriedFormatSize(text);
    // A negative code passes unchanged: adding 16 could turn it into a plausible size.
    return carried < 0 ? carried : carried + 16;
}

const char* tableText(const void* table, long long bytes, int index)
{
    if (table == nullptr || index < 0 || bytes < 8 * (static_cast<long long>(index) + 1))
        return nullptr;
    std::uint64_t offset = 0;
    std::memcpy(&offset, static_cast<const char*>(table) + 8LL * index, sizeof offset);
    // Index 2 has 24 bytes of entries up to and including its own, so its text cannot start before
    // 24.
    if (offset < 8 * (static_cast<std::uint64_t>(index) + 1) || offset >= static_cast<std::uint64_t>(bytes))
        return nullptr;
    const char* text = static_cast<const char*>(table) + offset;
    return std::memchr(text, '\0', static_cast<std::size_t>(bytes - static_cast<long long>(offset))) != nullptr ? text
                                                                                                              : nullptr;
}

} // namespace hstlib
