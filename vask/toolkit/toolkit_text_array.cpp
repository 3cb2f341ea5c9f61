// The values of a data object as one text, element after element.
#include <atomic>
#include <cinttypes>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "toolkit_text.h"
#include "toolkit_text_blocks.h"
#include "vask/toolkit.h"

namespace {

using vask::text::readAt;
using vask::text::TextSink;

constexpr int min_text_size = 16;
constexpr int single_value_text_size = 64;
constexpr int format_name_text_size = 18;

// The process-wide separator: up to two characters in one word, so that a reader never sees
// half of a change.
std::atomic<std::uint16_t> defaultSeparator{'\n'};

// The low byte holds the first character and the high byte the second; a lone character leaves 0
// above it, which ends the text early.
void currentSeparator(char (&text)[3])
{
    const std::uint16_t packed = defaultSeparator.load(std::memory_order_relaxed);
    text[0] = static_cast<char>(packed & 0xff);
    text[1] = static_cast<char>(packed >> 8);
    text[2] = '\0';
}

// Room kept free for the next element; -1 for a format that is not rendered element-wise.
int reserveOf(int code)
{
    // A result of 0 or more also routes the format to renderElements. The text formats add 15 to
    // their own width, so a 64-byte name keeps 79 bytes free.
    switch (code) {
    case 512: case 513: case 514: case 515: case 517: case 518: case 545: case 576: case 577: case 578:
        return 15;
    case 520: case 521: case 525: case 531: case 548:
        return GetFormatSize(code) + 15;
    case 533: case 534: case 535:
        return 63;
    case 549: case 566: case 574:
        return 79;
    case 526: case 527: case 530: case 552: case 573: case 569: case 572:
        return 31;
    case 536:
        return 127;
    default:
        return -1;
    }
}

// Element i followed by separator; single: the single-value text, "" when it has none.
// 0, or 12 for a STRING element without text.
int appendElement(TextSink& text, int code, const void* data, int i, int flag, const char* separator, bool single)
{
    // Holds for the fixed-width formats. BOOLEAN and pointer elements are located from i instead,
    // as their width comes from the byte setting or the pointer size.
    const std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(GetFormatSize(code));
    const char* element = static_cast<const char*>(data) + at;
    switch (code) {
    case 512:
        text.append("%g%s", readAt<double>(data, at), separator);
        return 0;
    case 517:
        text.append("%g%s", readAt<float>(data, at), separator);
        return 0;
    case 513:
        text.append("%d%s", readAt<std::int16_t>(data, at), separator);
        return 0;
    case 576:
        text.append("%d%s", readAt<std::uint16_t>(data, at), separator);
        return 0;
    case 515:
    case 577:
        text.append("%d%s", readAt<std::int32_t>(data, at), separator);
        return 0;
    case 514:
        text.append("%x%s", readAt<std::uint8_t>(data, at), separator);
        return 0;
    case 518:
    case 578:
        text.append("%" PRId64 "%s", readAt<std::int64_t>(data, at), separator);
        return 0;
    case 545:
        text.append("%s%s", vask::text::booleanAt(data, i, flag) ? "TRUE" : "FALSE", separator);
        return 0;
    case 520: case 521: case 525: case 531: case 548:
        // The precision stops the read at the element's width, as a full-width text has no
        // terminator.
        text.append("%.*s%s", GetFormatSize(code), element, separator);
        return 0;
    case 533: case 534: case 535: case 549: {
        // The name fills the element but for a 4-byte integer at its end: a 20-byte element has 16
        // characters and the integer at offset 16.
        const int width = GetFormatSize(code) - 4;
        if (single)
            text.append("%.*s", width, element);
        else
            text.append("%.*s %d%s", width, element, readAt<std::int32_t>(element, width), separator);
        return 0;
    }
    case 566:
    case 574:
        if (single)
            text.append("%.64s", element);
        else
            text.append("%.64s %10.4f%s", element, readAt<double>(element, 64), separator);
        return 0;
    case 569:
    case 572: {
        const char* item = readAt<const char*>(data, static_cast<std::size_t>(i) * sizeof(char*));
        // Ends the whole rendering: the text so far stays in the buffer, but the caller's *length
        // is not updated.
        if (item == nullptr)
            return vask::cc_not_allocated;
        text.append("%s%s", item, separator);
        return 0;
    }
    default:
        break;
    }
    if (single)
        return 0;  // the compound numbers have no single-value text
    switch (code) {
    case 526:
        text.append("%g %d%s", readAt<float>(element, 0), readAt<std::int32_t>(element, 4), separator);
        break;
    case 527:
        text.append("%d %d%s", readAt<std::int32_t>(element, 0), readAt<std::int32_t>(element, 4), separator);
        break;
    case 530:
        text.append("%d %g %d%s", readAt<std::int32_t>(element, 0), readAt<float>(element, 4),
                    readAt<std::int32_t>(element, 8), separator);
        break;
    case 552:
    case 573:
        text.append("%g %10.4f%s", readAt<double>(element, 0), readAt<double>(element, 8), separator);
        break;
    case 536: {
        char calendar[26];
        // In this element the seconds lie at offset 12, and up to 80 characters of text follow at
        // offset 16.
        vask::text::calendarText(readAt<std::int32_t>(element, 12), calendar);
        text.append("%d %g %g %.24s %.80s%s", readAt<std::int32_t>(element, 0), readAt<float>(element, 4),
                    readAt<float>(element, 8), calendar, element + 16, separator);
        break;
    }
    default:
        break;
    }
    return 0;
}

// char data: the characters up to the count or a NUL, and "\n" outside single-value mode.
void appendCharacters(TextSink& text, const DTYPE* src, bool single)
{
    // One byte stays for the terminator. The count bounds strnlen as well, since the data need not
    // contain a NUL. When the characters fill the buffer, the newline is dropped.
    const std::size_t room = text.room() - 1;
    const std::size_t available = src->elemCount < room ? src->elemCount : room;
    text.appendText(static_cast<const char*>(src->data), strnlen(static_cast<const char*>(src->data), available));
    if (!single)
        text.appendText("\n", 1);
}

int renderElements(TextSink& text, const DTYPE* src, int code, int reserve, const char* separator, int flag,
                   bool single)
{
    if (single)
        return appendElement(text, code, src->data, 0, flag, "", true);
    char between[3];
    // The default is copied once, so a change made meanwhile cannot mix separators within one
    // text.
    if (separator == nullptr) {
        currentSeparator(between);
        separator = between;
    }
    const int count = static_cast<int>(src->elemCount);
    const std::size_t limit = text.size() - static_cast<std::size_t>(reserve);
    for (int i = 0; i < count; ++i) {
        // The last element gets a newline in place of the separator: 1, 2 and 3 with "; " give "1;
        // 2; 3\n".
        const int elementCode = appendElement(text, code, src->data, i, flag, i == count - 1 ? "\n" : separator, false);
        if (elementCode != 0)
            return elementCode;
        // Tested after the append, so the first element is always attempted. With size 100 and
        // reserve 15 the loop ends at length 85 or more; if elements remain, the text closes with
        // the separator rather than a newline.
        if (text.length() >= limit)
            break;
    }
    return 0;
}

} // namespace

// *length is the buffer size on entry and, on success only, the text length without its terminator
// on return.
int _GetValuesArrayAsString(const DTYPE* src, char* buffer, int* length, const char* separator, int flag)
{
    if (src == nullptr || src->data == nullptr)
        return vask::cc_argument_list_error;
    if (buffer == nullptr || length == nullptr)
        return vask::cc_not_allocated;
    if (*length < min_text_size)
        return vask::cc_dimension_error;
    // The buffer size changes the form: for element-wise formats, 64 bytes without a separator get
    // the first element alone, while 65 bytes get as many as fit.
    const bool single = *length <= single_value_text_size && separator == nullptr;
    TextSink text(buffer, static_cast<std::size_t>(*length));
    const int code = vask::fmt::reduced(src->format);
    int result = vask::cc_success;
    const int reserve = reserveOf(code);
    if (reserve >= 0) {
        result = renderElements(text, src, code, reserve, separator, flag, single);
    } else if (code == vask::fmt::char_) {
        appendCharacters(text, src, single);
    } else if (code == vask::fmt::struct_) {
        // The single-value form of a structure or spectrum is an empty text, reported as success
        // with length 0.
        if (!single)
            result = vask::text::appendStructure(text, src->tag, src->data);
    } else if (code == vask::fmt::spectrum || code == vask::fmt::aspectrum || code == vask::fmt::gspectrum) {
        if (!single)
            result = vask::text::appendSpectra(text, src, separator);
    } else {
        // The format's name is left in the buffer although the call fails; a buffer of 18 bytes or
        // less holds an empty text.
        if (*length > format_name_text_size)
            text.append("%.16s values", GetFormatAsString(src->format));
        return vask::cc_illegal_format;
    }
    if (result == vask::cc_success)
        *length = static_cast<int>(text.length());
    return result;
}

int GetValuesArrayAsString(const DTYPE* src, char* buffer, int* length, const char* separator)
{
    // Flag 0 lets the global byte setting decide the width of BOOLEAN elements.
    return _GetValuesArrayAsString(src, buffer, length, separator, 0);
}

int GetValuesAsString(const DTYPE* src, char* buffer, int* length)
{
    return GetValuesArrayAsString(src, buffer, length, nullptr);
}

int SetValuesAsStringSeparator(const char* separator)
{
    // Bounding strnlen at 3 rejects longer separators without reading past their third character.
    if (separator == nullptr || separator[0] == '\0' || strnlen(separator, 3) > 2)
        return vask::cc_argument_list_error;
    // unsigned char keeps a character above 127 from spreading its sign into the other byte. For
    // ", " the word is 0x2c | 0x20 << 8 = 0x202c.
    const auto first = static_cast<unsigned char>(separator[0]);
    const auto second = static_cast<unsigned char>(separator[1]);
    defaultSeparator.store(static_cast<std::uint16_t>(first | second << 8), std::memory_order_relaxed);
    return vask::cc_success;
}
