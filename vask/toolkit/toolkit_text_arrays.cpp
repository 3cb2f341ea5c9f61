// Copies of text arrays between a data object and a caller's array, each side in any of the
// fixed-width text formats or a pointer array.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "toolkit_text.h"
#include "vask/toolkit.h"

namespace {

// pointAtTexts starts at the front of this area on each call, so pointers handed out earlier on
// the same thread may then show other texts.
constexpr std::size_t scratch_area_size = 65536;

// Where the texts of an array lie: text i starts at i * elementSize + textOffset and has at most
// width characters. In a pointer array width is 0 and the terminator alone sets the length.
struct TextLayout {
    bool pointers;            // STRING and KEYVALUE: one pointer to a terminated text each
    std::size_t elementSize;
    std::size_t textOffset;
    std::size_t width;
    std::size_t elements;     // elements of the array: 1 for char data
};

enum Extra { none = 0, byteText = 1, namedDouble = 2 };

// The layout of an array of count elements of format (count characters of char data); false
// for a format that holds no text. BYTE and NAME64DBL/NAME64TIME only where extras allow.
bool layoutOf(int format, std::uint32_t count, int extras, TextLayout* layout)
{
    const int code = vask::fmt::reduced(format);
    *layout = {false, 0, 0, 0, count};
    switch (code) {
    case 514:
        if (!(extras & byteText))
            return false;
        [[fallthrough]];
    // The whole array is one text: 100 characters give one element 100 wide. BYTE data, where
    // allowed, gets the same layout.
    case vask::fmt::char_:
        *layout = {false, count, 0, count, 1};
        return true;
    case 520: case 521: case 525: case 531: case 548:
        layout->elementSize = layout->width = static_cast<std::size_t>(GetFormatSize(code));
        return true;
    case 536:
        *layout = {false, 96, 16, 80, count};
        return true;
    case 558:
        *layout = {false, 32, 16, 16, count};
        return true;
    case 566:
    case 574:
        *layout = {false, 72, 0, 64, count};
        return (extras & namedDouble) != 0;
    case vask::fmt::string:
    case vask::fmt::keyvalue:
        *layout = {true, sizeof(char*), 0, 0, count};
        return true;
    default:
        return false;
    }
}

std::size_t smaller(std::size_t a, std::size_t b)
{
    return a < b ? a : b;
}

// Half-open ranges: arrays that merely touch do not overlap. Integers are compared because <
// between pointers into different arrays has no specified result.
bool overlaps(const char* a, std::size_t aBytes, const char* b, std::size_t bBytes)
{
    const auto aStart = reinterpret_cast<std::uintptr_t>(a);
    const auto bStart = reinterpret_cast<std::uintptr_t>(b);
    return aStart < bStart + bBytes && bStart < aStart + aBytes;
}

// n fixed-width texts: each destination element cleared, then the source text copied up to
// the narrower width. Overlapping arrays are copied from a snapshot of the source, so that an
// in-place copy gives what a separate one gives.
void copyTexts(char* to, const TextLayout& out, const char* from, const TextLayout& in, std::size_t n)
{
    std::vector<char> snapshot;
    // Widening 16-byte texts to 32 bytes in place would write element 0 over the source of element
    // 1.
    if (overlaps(to, n * out.elementSize, from, n * in.elementSize)) {
        snapshot.assign(from, from + n * in.elementSize);
        from = snapshot.data();
    }
    const std::size_t width = smaller(in.width, out.width);
    for (std::size_t i = 0; i < n; ++i) {
        char* element = to + i * out.elementSize;
        const char* text = from + i * in.elementSize + in.textOffset;
        // Clears the whole element, including bytes beside the text such as the number after a
        // 64-byte name. A text as wide as the destination ends without a terminator.
        std::memset(element, 0, out.elementSize);
        std::memcpy(element + out.textOffset, text, strnlen(text, width));
    }
}

char** pointersOf(const DTYPE* object)
{
    return static_cast<char**>(object->data);
}

// The calling thread's scratch area for terminated copies, made zeroed on first need.
char* threadScratchArea()
{
    // Freed when the thread ends, which invalidates the pointers into it. A failed allocation
    // gives null and is tried again at the next call.
    thread_local std::unique_ptr<char[]> area;
    if (!area)
        area.reset(new (std::nothrow) char[scratch_area_size]());
    return area.get();
}

// Pointers at the fixed-width texts of src; full-width texts get terminated copies in the
// scratch area. 25 when that is full: the remaining pointers then get an empty text.
int pointAtTexts(char** to, const char* from, const TextLayout& in, std::size_t n, char* scratch)
{
    thread_local char emptyText[1];
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char* text = const_cast<char*>(from) + i * in.elementSize + in.textOffset;
        const std::size_t length = strnlen(text, in.width);
        // A shorter text already ends in a NUL inside its element, so the pointer goes straight
        // into the source data and is usable only as long as that data.
        if (length < in.width) {
            to[i] = text;
            continue;
        }
        // used never exceeds the area, so the subtraction cannot wrap. Full 16-character texts
        // take 17 bytes each: 3855 of them use 65535 bytes, and the next one gets the empty text,
        // as do all after it.
        if (scratch_area_size - used < length + 1) {
            for (; i < n; ++i)
                to[i] = emptyText;
            return vask::cc_buffer_too_small;
        }
        char* copy = scratch + used;
        std::memcpy(copy, text, length);
        copy[length] = '\0';
        to[i] = copy;
        used += length + 1;
    }
    return vask::cc_success;
}

DTYPE textObject(std::uint32_t count, int format, void* data)
{
    DTYPE object{};
    object.elemCount = count;
    object.format = static_cast<std::int16_t>(format);
    object.data = data;
    return object;
}

} // namespace

// kind 1 copies texts from pointers into fixed widths, 2 points at fixed-width texts and 3 copies
// pointers; fixed width to fixed width goes through copyTexts instead. A kind that disagrees with
// the two formats is refused.
int mapStringArrays(DTYPE* dst, const DTYPE* src, int kind, int first)
{
    if (dst == nullptr || src == nullptr || dst->data == nullptr || src->data == nullptr)
        return vask::cc_argument_list_error;
    if (first < 0)
        return vask::cc_dimension_error;
    char* scratch = threadScratchArea();
    if (scratch == nullptr)
        return vask::cc_out_of_local_memory;
    TextLayout out;
    TextLayout in;
    if (!layoutOf(dst->format, dst->elemCount, namedDouble, &out) ||
        !layoutOf(src->format, src->elemCount, namedDouble, &in))
        return vask::cc_illegal_format;
    const auto skipped = static_cast<std::size_t>(first);
    // With 10 source texts, first 8 and room for 5, n is 2. A first at or past the end gives 0,
    // and nothing is copied.
    const std::size_t n = in.elements > skipped ? smaller(out.elements, in.elements - skipped) : 0;
    switch (kind) {
    case 1: {
        if (!in.pointers || out.pointers)
            return vask::cc_illegal_format;
        char* const* texts = pointersOf(src) + skipped;
        for (std::size_t i = 0; i < n; ++i) {
            char* element = static_cast<char*>(dst->data) + i * out.elementSize;
            std::memset(element, 0, out.elementSize);
            // A null pointer leaves the cleared element, which reads as an empty text.
            if (texts[i] != nullptr)
                std::memcpy(element + out.textOffset, texts[i], strnlen(texts[i], out.width));
        }
        return vask::cc_success;
    }
    case 2:
        if (in.pointers || !out.pointers)
            return vask::cc_illegal_format;
        // first only lowers n here: reading starts at src->data, which PutValuesFromString has
        // already moved forward.
        return pointAtTexts(pointersOf(dst), static_cast<const char*>(src->data), in, n, scratch);
    case 3:
        if (!in.pointers || !out.pointers)
            return vask::cc_illegal_format;
        // Both arrays then point at the same texts; memmove allows them to overlap.
        std::memmove(pointersOf(dst), pointersOf(src) + skipped, n * sizeof(char*));
        return vask::cc_success;
    default:
        return vask::cc_illegal_format;
    }
}

namespace {

// Fixed width on both sides would also give 2, so the callers handle that pair before.
int mappingKind(const TextLayout& in, const TextLayout& out)
{
    return in.pointers && out.pointers ? 3 : in.pointers ? 1 : 2;
}

} // namespace

// count is the size of the caller's whole array and first the element in it that takes the first
// value. With count 10 and first 4, at most 6 values are stored.
int GetValuesAsStringEx(const DTYPE* src, void* texts, int format, int count, int first)
{
    if (src == nullptr || src->data == nullptr || texts == nullptr)
        return vask::cc_argument_list_error;
    if (src->elemCount == 0 || count < 1)
        return vask::cc_dimension_error;
    TextLayout in;
    TextLayout out;
    if (!layoutOf(src->format, src->elemCount, byteText, &in) ||
        !layoutOf(format, static_cast<std::uint32_t>(count), namedDouble, &out))
        return vask::cc_illegal_format;
    if (vask::fmt::reduced(format) == vask::fmt::char_)
        first = 0;
    if (first < 0 || first >= count)
        return vask::cc_dimension_error;
    char* to = static_cast<char*>(texts) + static_cast<std::size_t>(first) * out.elementSize;
    const std::size_t room = out.elements - (vask::fmt::reduced(format) == vask::fmt::char_ ? 0 : first);
    const std::size_t n = smaller(in.elements, room);
    if (!in.pointers && !out.pointers) {
        copyTexts(to, out, static_cast<const char*>(src->data), in, n);
        return vask::cc_success;
    }
    // A char destination is described by its number of characters, where n would be at most 1; for
    // other formats n keeps within room.
    const std::uint32_t mapped = vask::fmt::reduced(format) == vask::fmt::char_ ? static_cast<std::uint32_t>(count)
                                                                                : static_cast<std::uint32_t>(n);
    DTYPE destination = textObject(mapped, format, to);
    return mapStringArrays(&destination, src, mappingKind(in, out), 0);
}

// Here first is the first text taken from the caller's array; values go into dst from its start.
int PutValuesFromString(DTYPE* dst, const void* texts, int format, int count, int first)
{
    if (dst == nullptr || dst->data == nullptr || texts == nullptr)
        return vask::cc_argument_list_error;
    const bool charDestination = vask::fmt::reduced(dst->format) == vask::fmt::char_;
    // A char destination skips this test; a count below 1 is then still refused by the range test
    // on first.
    if (!charDestination && (dst->elemCount == 0 || count < 1))
        return vask::cc_dimension_error;
    TextLayout in;
    if (!layoutOf(format, static_cast<std::uint32_t>(count < 0 ? 0 : count), none, &in))
        return vask::cc_illegal_format;
    if (vask::fmt::reduced(format) == vask::fmt::char_)
        first = 0;
    if (first < 0 || first >= count)
        return vask::cc_dimension_error;
    TextLayout out;
    if (!layoutOf(dst->format, dst->elemCount, namedDouble, &out))
        return vask::cc_illegal_format;
    const char* from = static_cast<const char*>(texts);
    // Only fixed-width texts are advanced here, since mapStringArrays skips first itself in a
    // pointer array.
    if (!in.pointers)
        from += static_cast<std::size_t>(first) * in.elementSize;
    if (!in.pointers && !out.pointers) {
        const std::size_t n = smaller(out.elements, in.elements - static_cast<std::size_t>(first));
        copyTexts(static_cast<char*>(dst->data), out, from, in, n);
        return vask::cc_success;
    }
    // The source keeps the full count although from may have moved: with count 5 and first 2,
    // mapStringArrays takes off 2 and reads at most 3 texts.
    const DTYPE source = textObject(static_cast<std::uint32_t>(count), format, const_cast<char*>(from));
    return mapStringArrays(dst, &source, mappingKind(in, out), first);
}
