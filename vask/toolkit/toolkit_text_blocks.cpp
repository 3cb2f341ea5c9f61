#include "toolkit_text_blocks.h"

#include <vector>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "vask/swaplib.h"
#include "vask/toolkit.h"

namespace vask::text {

namespace {

constexpr std::size_t spectrum_text_size = 256;
constexpr std::size_t values_reserve = 63;
constexpr int printed_values = 10;
constexpr std::size_t room_per_field = 32;
constexpr int max_indent = 16;

// The header fields that SPECTRUM and ASPECTRUM records share.
void appendSpectrumHeader(TextSink& text, const char* header)
{
    char calendar[26];
    const std::int32_t time = readAt<std::int32_t>(header, 80);
    calendarText(time, calendar);
    text.append("%.80s\n%.24s (%ld)\nstart : %f\ninc   : %f\nstatus: %d\nvalues: ", header, calendar,
                static_cast<long>(time), readAt<float>(header, 84), readAt<float>(header, 88),
                readAt<std::int32_t>(header, 92));
}

void appendGSpectrumHeader(TextSink& text, const char* header)
{
    char calendar[26];
    const std::int32_t time = readAt<std::int32_t>(header, 84);
    calendarText(time, calendar);
    text.append("%.80s\nid    : %d\n%.24s (%ld)\nstart : %f\ninc   : %f\nstatus: %d\ngroups: %d\n"
                "group_size: %d\ngroup_inc: %f\nstat_mask: %d\nvalues: ",
                header, readAt<std::int32_t>(header, 80), calendar, static_cast<long>(time),
                readAt<float>(header, 88), readAt<float>(header, 92), readAt<std::int32_t>(header, 96),
                readAt<std::int32_t>(header, 100), readAt<std::int32_t>(header, 104),
                readAt<float>(header, 108), readAt<std::int32_t>(header, 112));
}

// The first ten values while the text is shorter than the buffer less the reserve.
void appendSpectrumValues(TextSink& text, const void* values, int count, const char* separator)
{
    if (values == nullptr)
        return;
    const int shown = count < printed_values ? count : printed_values;
    for (int i = 0; i < shown && text.length() + values_reserve < text.size(); ++i) {
        const char* after = separator;
        if (after == nullptr)
            after = i == printed_values - 1 ? ", ...\n" : i == shown - 1 ? "\n" : ", ";
        text.append("%f%s", readAt<float>(values, static_cast<std::size_t>(i) * sizeof(float)), after);
    }
}

int appendSpectrumRecords(TextSink& text, const char* records, int count, const char* separator)
{
    const std::size_t recordSize = static_cast<std::size_t>(GetFormatTypeSize(vask::fmt::aspectrum));
    for (int r = 0; r < count; ++r) {
        const char* record = records + static_cast<std::size_t>(r) * recordSize;
        appendSpectrumHeader(text, record);
        if (text.length() + values_reserve >= text.size())
            break;
        appendSpectrumValues(text, GetFormatBodyPtr(record, vask::fmt::aspectrum), readAt<std::int32_t>(record, 96),
                             separator);
        text.append("\n");
    }
    return vask::cc_success;
}

// Two blanks per level of the structures being printed by this thread.
thread_local int nestingLevel = 0;

struct Nesting {
    Nesting() { ++nestingLevel; }
    ~Nesting() { --nestingLevel; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
};

// A field of values: its count of elements of its format at its place in the record.
void appendFieldValues(TextSink& text, const StructFieldEntry* field, const void* data)
{
    DTYPE values{};
    values.elemCount = static_cast<std::uint32_t>(field->count);
    values.format = static_cast<std::int16_t>(field->format);
    std::memcpy(values.tag, field->nestedTag, sizeof values.tag);
    values.data = const_cast<char*>(static_cast<const char*>(data) + field->nativeOffset);
    int length = static_cast<int>(text.room());
    if (GetValuesArrayAsString(&values, text.end(), &length, ", ") == vask::cc_success)
        text.advance(static_cast<std::size_t>(length));
    else
        text.advance(strnlen(text.end(), text.room()));
}

} // namespace

int appendSpectra(TextSink& text, const DTYPE* src, const char* separator)
{
    const int code = vask::fmt::reduced(src->format);
    const int count = static_cast<int>(src->elemCount);
    const char* data = static_cast<const char*>(src->data);
    if (code == vask::fmt::aspectrum) {
        if (count > 0 && text.size() / spectrum_text_size < static_cast<std::size_t>(count))
            return vask::cc_buffer_too_small;
        return appendSpectrumRecords(text, data, count, separator);
    }
    if (text.size() < spectrum_text_size)
        return vask::cc_buffer_too_small;
    if (code == vask::fmt::spectrum) {
        appendSpectrumHeader(text, data);
        appendSpectrumValues(text, data + GetFormatHeaderSize(code), count, separator);
    } else {
        appendGSpectrumHeader(text, data);
        appendSpectrumValues(text, GetFormatBodyPtr(data, code), count, separator);
    }
    return vask::cc_success;
}

int appendStructure(TextSink& text, const char* tag, const void* data)
{
    const StructRegistryEntry* entry = findstruct(tag);
    if (entry == nullptr)
        return vask::cc_not_registered;
    if (data == nullptr)
        return vask::cc_argument_list_error;
    std::vector<const StructFieldEntry*> fields;
    for (const StructFieldEntry* field = entry->fields; field != nullptr; field = field->next)
        fields.push_back(field);
    if (text.room() < room_per_field * fields.size())
        return vask::cc_buffer_too_small;

    const Nesting nesting;
    const int fieldIndent = 2 * nestingLevel < max_indent ? 2 * nestingLevel : max_indent;
    const int braceIndent = fieldIndent - 2;
    text.append("%*s{\n", braceIndent, "");
    // The registry keeps the newest field first.
    for (auto field = fields.rbegin(); field != fields.rend() && text.room() >= room_per_field; ++field) {
        text.append("%*s%.16s: ", fieldIndent, "", (*field)->name);
        const void* at = static_cast<const char*>(data) + (*field)->nativeOffset;
        if (vask::fmt::reduced((*field)->format) != vask::fmt::struct_) {
            appendFieldValues(text, *field, data);
            continue;
        }
        text.append("\n");
        const int nested = appendStructure(text, (*field)->nestedTag, at);
        if (nested != vask::cc_success)
            return nested;
    }
    text.append("%*s}\n", braceIndent, "");
    return vask::cc_success;
}

} // namespace vask::text

int GetStructureAsString(const char* tag, const void* data, char* buffer, int size)
{
    if (tag == nullptr || findstruct(tag) == nullptr)
        return vask::cc_not_registered;
    if (data == nullptr || buffer == nullptr)
        return vask::cc_argument_list_error;
    if (size < 1)
        return vask::cc_buffer_too_small;
    vask::text::TextSink text(buffer, static_cast<std::size_t>(size));
    return vask::text::appendStructure(text, tag, data);
}
