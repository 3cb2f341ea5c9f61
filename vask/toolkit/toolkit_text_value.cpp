// One element as the single-value text that settings files store and the parser reads back.
#include <cinttypes>

#include "runtime/formats.h"
#include "toolkit_text.h"
#include "vask/toolkit.h"

namespace {

using vask::text::readAt;

constexpr int element_text_size = 256;
constexpr int default_char_width = 255;
constexpr int thread_text_size = 512;
constexpr int thread_text_width = 128;

// The members of a compound format of plain numbers, blank-separated: integers "%d", floats
// and doubles "%g".
void printMembers(char* out, std::size_t size, const char* element, int format)
{
    vask::text::TextSink text(out, size);
    int offset = 0;
    int memberFormat = 0;
    for (int member = 0; getFieldInFormat(format, nullptr, nullptr, member, &offset, &memberFormat) == 0; ++member) {
        const char* blank = member > 0 ? " " : "";
        switch (vask::fmt::reduced(memberFormat)) {
        case 515:
            text.append("%s%d", blank, readAt<std::int32_t>(element, static_cast<std::size_t>(offset)));
            break;
        case 517:
            text.append("%s%g", blank, readAt<float>(element, static_cast<std::size_t>(offset)));
            break;
        case 512:
            text.append("%s%g", blank, readAt<double>(element, static_cast<std::size_t>(offset)));
            break;
        default:
            return;
        }
    }
}

// Texts that name what the data hold instead of showing them.
const char* placeholderText(int code)
{
    switch (code) {
    case vask::fmt::image:
    case vask::fmt::aimage:
        return "image data";
    case 568:
        return "history data";
    case vask::fmt::aspectrum:
    case vask::fmt::gspectrum:
        return "spectrum array data";
    default:
        return nullptr;
    }
}

// The compound formats that lead with a name, composed before they become a CSV cell; false
// for any other format.
bool composeNamed(char* out, std::size_t size, const char* e, int code)
{
    const int width = GetFormatSize(code);
    switch (code) {
    case 522:
        std::snprintf(out, size, "%.16s %g %d", e, readAt<float>(e, 16), readAt<std::int32_t>(e, 20));
        return true;
    case 532: case 533: case 534: case 535: case 549:
        std::snprintf(out, size, "%.*s %d", width - 4, e, readAt<std::int32_t>(e, static_cast<std::size_t>(width - 4)));
        return true;
    case 554:
        std::snprintf(out, size, "%.16s %d %d", e, readAt<std::int32_t>(e, 16), readAt<std::int32_t>(e, 20));
        return true;
    case 553: case 556: case 557:
        std::snprintf(out, size, "%.*s %g %g", width - 16, e, readAt<double>(e, static_cast<std::size_t>(width - 16)),
                      readAt<double>(e, static_cast<std::size_t>(width - 8)));
        return true;
    case 566:
        std::snprintf(out, size, "%.64s %g", e, readAt<double>(e, 64));
        return true;
    case 574:
        std::snprintf(out, size, "%.64s %10.4f", e, readAt<double>(e, 64));
        return true;
    case 536:
        std::snprintf(out, size, "%d %g %g %d %.80s", readAt<std::int32_t>(e, 0), readAt<float>(e, 4),
                      readAt<float>(e, 8), readAt<std::int32_t>(e, 12), e + 16);
        return true;
    default:
        return false;
    }
}

// The plain numbers and BOOLEAN; false for any other format.
bool printNumber(char* out, const char* data, int index, int code, int flag)
{
    const std::size_t at = static_cast<std::size_t>(index) * static_cast<std::size_t>(GetFormatSize(code));
    switch (code) {
    case 512:
        std::snprintf(out, element_text_size, "%.10g", readAt<double>(data, at));
        return true;
    case 517:
        std::snprintf(out, element_text_size, "%g", readAt<float>(data, at));
        return true;
    case 513:
        std::snprintf(out, element_text_size, "%d", readAt<std::int16_t>(data, at));
        return true;
    case 515:
        std::snprintf(out, element_text_size, "%d", readAt<std::int32_t>(data, at));
        return true;
    case 514:
        std::snprintf(out, element_text_size, "%d", readAt<std::uint8_t>(data, at));
        return true;
    case 518:
        std::snprintf(out, element_text_size, "%" PRId64, readAt<std::int64_t>(data, at));
        return true;
    case 576:
        std::snprintf(out, element_text_size, "%u", readAt<std::uint16_t>(data, at));
        return true;
    case 577:
        std::snprintf(out, element_text_size, "%u", readAt<std::uint32_t>(data, at));
        return true;
    case 578:
        std::snprintf(out, element_text_size, "%" PRIu64, readAt<std::uint64_t>(data, at));
        return true;
    case 545:
        std::snprintf(out, element_text_size, "%s", vask::text::booleanAt(data, index, flag) ? "true" : "false");
        return true;
    default:
        return false;
    }
}

} // namespace

char* dataValueToString(char* buffer, const void* data, int index, int format, const char* tag, int width, int flag)
{
    if (buffer == nullptr)
        return nullptr;
    buffer[0] = '\0';
    if (data == nullptr)
        return buffer;
    if (index < 0)
        return nullptr;
    const int code = vask::fmt::reduced(format);
    const char* base = static_cast<const char*>(data);
    if (printNumber(buffer, base, index, code, flag))
        return buffer;
    const char* e = base + static_cast<std::size_t>(index) * static_cast<std::size_t>(GetFormatSize(code));
    char composed[2 * element_text_size];
    if (code == vask::fmt::char_) {
        getValidCsvString(buffer, e, element_text_size, width < 1 ? default_char_width : width);
    } else if (isSimpleStringFormat(code)) {
        getValidCsvString(buffer, e, element_text_size, GetFormatSize(code));
    } else if (composeNamed(composed, sizeof composed, e, code)) {
        getValidCsvString(buffer, composed, element_text_size, element_text_size);
    } else if (code == vask::fmt::string) {
        const char* item = readAt<const char*>(data, static_cast<std::size_t>(index) * sizeof(char*));
        getValidCsvString(buffer, item != nullptr ? item : "", element_text_size, element_text_size - 1);
    } else if (code == 552 || code == 573) {
        std::snprintf(buffer, element_text_size, "%g %10.4f", readAt<double>(e, 0), readAt<double>(e, 8));
    } else if (vask::text::isCompoundOfNumbers(code)) {
        printMembers(buffer, element_text_size, e, code);
    } else if (code == vask::fmt::spectrum) {
        char calendar[26];
        vask::text::calendarText(readAt<std::int32_t>(base, 80), calendar);
        std::snprintf(buffer, element_text_size, "%.80s\n%.24s\nstart: %g\ninc: %g\nstatus: %d\n", base, calendar,
                      readAt<float>(base, 84), readAt<float>(base, 88), readAt<std::int32_t>(base, 92));
        return nullptr;
    } else if (code == vask::fmt::struct_) {
        std::snprintf(buffer, element_text_size, "%.16s data", tag != nullptr ? tag : "structure");
        return nullptr;
    } else {
        const char* placeholder = placeholderText(code);
        std::snprintf(buffer, element_text_size, "%.32s", placeholder != nullptr ? placeholder : GetFormatAsString(format));
        return nullptr;
    }
    return buffer;
}

char* DataValueToString(char* buffer, const void* data, int index, int format, const char* tag, int width)
{
    return dataValueToString(buffer, data, index, format, tag, width, 0);
}

char* _GetDataAsString(const void* data, int index, int format, const char* tag, int flag)
{
    thread_local char text[thread_text_size];
    dataValueToString(text, data, index, format, tag, thread_text_width, flag);
    return text;
}

char* GetDataAsString(const void* data, int index, int format, const char* tag)
{
    return _GetDataAsString(data, index, format, tag, 0);
}
