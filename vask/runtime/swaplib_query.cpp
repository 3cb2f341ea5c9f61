/*
 * Answers questions about the registered structures: the field rows of one tag, the names in the
 * registry, and a printed listing of it. A layout is first turned into DescribedField rows that
 * know nothing of the reply format; replyLayout then gives the byte widths with which writeRow
 * packs them into the caller's buffer. The walks over registry entries run under
 * structRegistryLock, because entries can be freed elsewhere. Capacities travel both ways: the
 * caller passes the room in rows or slots and gets a count back.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codes.h"
#include "formats.h"
#include "fixed_text.h"
#include "swaplib_internal.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/ttycmd.h"

namespace {

constexpr int tag_width = sizeof(StructRegistryEntry::tag);
// The key limit is repeated as the literal in "%.47s" in getRegisteredStructNames, so the two must
// change together.
constexpr int max_slot_key_length = 47;

// One row of a structure-format answer.
struct DescribedField {
    // Room for two full-width texts, the two angle brackets and the terminator.
    char name[2 * tag_width + 3];  // "<nested>name" at most
    int count;
    int format;
};

// The row width of a reply format and the width of its name text (0: no name).
bool replyLayout(int replyFormat, int* rowBytes, int* nameBytes)
{
    // Each row width is the name text plus two numbers: 64 + 2 * 8 = 80 with doubles, 16 + 2 * 4 =
    // 24 and 0 + 2 * 4 = 8 with 32-bit integers.
    switch (replyFormat) {
    case vask::fmt::name64dbldbl:
        *rowBytes = 80;
        *nameBytes = 64;
        return true;
    case vask::fmt::name16intint:
        *rowBytes = 24;
        *nameBytes = 16;
        return true;
    case vask::fmt::intint:
        *rowBytes = 8;
        *nameBytes = 0;
        return true;
    default:
        return false;
    }
}

void writeRow(char* row, int replyFormat, int nameBytes, const DescribedField& field)
{
    // strncpy fills the rest of the name text with zeros but adds no terminator when the name
    // reaches nameBytes, and a longer name is cut. With nameBytes 0 it writes nothing and the
    // numbers start the row.
    std::strncpy(row, field.name, static_cast<std::size_t>(nameBytes));
    if (replyFormat == vask::fmt::name64dbldbl) {
        const double numbers[2] = {static_cast<double>(field.count),
                                   static_cast<double>(field.format)};
        // The caller's buffer may not be aligned for double or int, so the numbers are copied as
        // bytes.
        std::memcpy(row + nameBytes, numbers, sizeof numbers);
    } else {
        const std::int32_t numbers[2] = {field.count, field.format};
        std::memcpy(row + nameBytes, numbers, sizeof numbers);
    }
}

// The field rows in the order of addition, and the total size; 62 for an unknown nested tag.
int describeFields(const StructRegistryEntry* entry, std::vector<DescribedField>* rows,
                   int* total)
{
    *total = 0;
    for (const StructFieldEntry* field = entry->fields; field != nullptr; field = field->next) {
        DescribedField row{};
        const vask::FieldText<tag_width> name(field->name);
        int elementSize;
        if (field->format == vask::fmt::struct_) {
            const vask::FieldText<tag_width> nestedTag(field->nestedTag);
            // This look-up also fails for a nested tag whose entry has no positive size, so a
            // layout with an unfinished nested structure gets no rows at all.
            const StructRegistryEntry* nested = findstruct(nestedTag.c_str());
            if (nested == nullptr)
                return vask::cc_invalid_structure_tag;
            elementSize = nested->size;
            std::snprintf(row.name, sizeof row.name, "<%s>%s", nestedTag.c_str(), name.c_str());
        } else {
            // A STRING element is described by its length and offset.
            elementSize = field->format == vask::fmt::string ? 8 : GetFormatTypeSize(field->format);
            std::snprintf(row.name, sizeof row.name, "%s", name.c_str());
        }
        row.count = field->count;
        row.format = field->format;
        *total += field->count * elementSize;
        // The field list runs from the newest field to the oldest; inserting at the front turns it
        // round.
        rows->insert(rows->begin(), row);
    }
    return vask::cc_success;
}

} // namespace

// Writes one row per field and a closing row with the structure's own tag, the total size and the
// null format, so three fields need four rows. On success, and when the room is too small,
// *capacity becomes the number of rows needed; other failures leave it as it was.
int queryStructFormat(const char* tag, void* rows, int replyFormat, int* capacity)
{
    if (capacity == nullptr)
        return vask::cc_argument_list_error;
    if (*capacity <= 0)
        return vask::cc_dimension_error;
    // Held to the end, since the entry and its nested entries are read throughout. findstruct
    // takes the same lock again, which works because the mutex is recursive.
    const vask::StructRegistryHold hold(vask::structRegistryLock());
    const StructRegistryEntry* entry = findstruct(tag);
    if (entry == nullptr)
        return vask::cc_invalid_structure_tag;
    int rowBytes = 0;
    int nameBytes = 0;
    if (!replyLayout(replyFormat, &rowBytes, &nameBytes))
        return vask::cc_illegal_format;

    std::vector<DescribedField> described;
    int total = 0;
    const int code = describeFields(entry, &described, &total);
    if (code != vask::cc_success)
        return code;
    DescribedField closing{};
    std::snprintf(closing.name, sizeof closing.name, "%s",
                  vask::FieldText<tag_width>(entry->tag).c_str());
    closing.count = total;
    closing.format = vask::fmt::null;
    described.push_back(closing);

    const int needed = static_cast<int>(described.size());
    if (*capacity < needed) {
        *capacity = needed;
        return vask::cc_buffer_too_small;
    }
    // Checked only after the capacity, so a caller may pass null rows with a capacity that is too
    // small and still learn the number needed.
    if (rows == nullptr)
        return vask::cc_argument_list_error;
    char* out = static_cast<char*>(rows);
    for (const DescribedField& row : described) {
        writeRow(out, replyFormat, nameBytes, row);
        out += rowBytes;
    }
    *capacity = needed;
    return vask::cc_success;
}

int GetStructFormat(const char* tag, void* rows, int* capacity)
{
    return queryStructFormat(tag, rows, vask::fmt::name64dbldbl, capacity);
}

// With a null buffer this only counts the entries, and neither nameFormat nor the incoming
// capacity matters. Otherwise it fills at most *capacity slots and returns the number filled, with
// no sign that more entries exist. Unless all is set, the walk ends at structHdrMark.
int getRegisteredStructNames(void* buffer, int* capacity, int nameFormat, int withKeys, int all)
{
    if (capacity == nullptr)
        return vask::cc_argument_list_error;
    int slotWidth = 0;
    const int slots = *capacity > 0 ? *capacity : 0;
    if (buffer != nullptr) {
        if (!isSimpleStringFormat(nameFormat) || 512 + vask::fmt::base(nameFormat) == vask::fmt::char_)
            return vask::cc_illegal_format;
        slotWidth = GetFormatSize(nameFormat);
        std::memset(buffer, 0, static_cast<std::size_t>(slots) * slotWidth);
    }

    int walked = 0;
    const vask::StructRegistryHold hold(vask::structRegistryLock());
    for (const StructRegistryEntry* entry = structList;
         entry != nullptr && (all || entry != structHdrMark); entry = entry->next) {
        if (buffer != nullptr) {
            if (walked >= slots)
                break;
            char name[max_slot_key_length + tag_width + 1];
            // Key and tag are joined without a separator, the key cut to 47 characters so that the
            // tag after it is kept whole.
            if (withKeys && entry->keys != nullptr)
                std::snprintf(name, sizeof name, "%.47s%.16s", entry->keys->key, entry->tag);
            else
                std::snprintf(name, sizeof name, "%.16s", entry->tag);
            // A name as long as the slot or longer fills it with no terminator.
            std::strncpy(static_cast<char*>(buffer) + walked * slotWidth, name,
                         static_cast<std::size_t>(slotWidth));
        }
        ++walked;
    }
    *capacity = walked;
    return vask::cc_success;
}

void dumpRegisteredStrucures()
{
    // The lines are made under the registry's lock and printed after it, so that a slow
    // console holds no lookup up.
    std::vector<std::string> lines{"structure registry : user-defined structures"};
    {
        const vask::StructRegistryHold hold(vask::structRegistryLock());
        bool systemDefined = false;
        for (const StructRegistryEntry* entry = structList; entry != nullptr; entry = entry->next) {
            // The marked entry is itself the first system-defined one, so the heading must go in
            // before its line. With a null mark the heading never appears.
            if (entry == structHdrMark && !systemDefined) {
                lines.emplace_back("structure registry : system-defined structures");
                systemDefined = true;
            }
            char label[sizeof(StructKeyEntry::key) + 1];
            if (systemDefined)
                std::snprintf(label, sizeof label, "(system)");
            else if (entry->keys != nullptr)
                std::snprintf(label, sizeof label, "%.66s", entry->keys->key);
            else
                std::snprintf(label, sizeof label, "(local)");
            char line[sizeof label + tag_width + 8];
            std::snprintf(line, sizeof line, "  %s : %16s", label,
                          vask::FieldText<tag_width>(entry->tag).c_str());
            lines.emplace_back(line);
        }
    }
    for (const std::string& line : lines)
        ttyoutput("%s", line.c_str());
}
