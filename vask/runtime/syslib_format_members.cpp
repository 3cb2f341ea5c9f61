/*
 * Finds the parts of compound formats: the format and byte offset of one member, the leading
 * format of a compound, the paired format for a simple one, and the size of a named format.
 * getFieldInFormat tries its sources in turn: simple formats, the fixed table of built-in
 * compounds, then the structure registry, which it asks by server and tag. The offsets and formats
 * go out through pointers, written only on success, and the return value carries the status.
 */
#include <cstring>

#include "codes.h"
#include "formats.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"

namespace {

namespace fmt = vask::fmt;

// One part of a compound: its simple format and its offset in bytes from the start of the element.
struct Member {
    int format;
    int offset;
};

// Only the first count members are valid; the others are zero-filled and must not be handed out.
struct MemberTable {
    int formats[2];  // one table may serve two formats; 0 ends the list
    Member members[5];
    int count;
};

// The offsets describe the records' layout in memory, so a row must agree with its record byte for
// byte. Format 522, for one, has a 16-character name at 0, a float at 16 and an int32 at 20. A row
// with more than five members needs a larger array in MemberTable.
const MemberTable member_tables[] = {
    {{522}, {{fmt::name16, 0}, {fmt::float_, 16}, {fmt::int32, 20}}, 3},
    {{526}, {{fmt::float_, 0}, {fmt::int32, 4}}, 2},
    {{527}, {{fmt::int32, 0}, {fmt::int32, 4}}, 2},
    {{532}, {{fmt::name8, 0}, {fmt::int32, 8}}, 2},
    {{533}, {{fmt::name16, 0}, {fmt::int32, 16}}, 2},
    {{534}, {{fmt::name32, 0}, {fmt::int32, 32}}, 2},
    {{535}, {{fmt::name48, 0}, {fmt::int32, 48}}, 2},
    {{536}, {{fmt::int32, 0}, {fmt::float_, 4}, {fmt::float_, 8}, {fmt::int32, 12}, {fmt::char_, 16}}, 5},
    {{537}, {{fmt::float_, 0}, {fmt::float_, 4}, {fmt::int32, 8}}, 3},
    {{538}, {{fmt::float_, 0}, {fmt::int32, 4}, {fmt::int32, 8}}, 3},
    {{539}, {{fmt::int32, 0}, {fmt::float_, 4}, {fmt::float_, 8}, {fmt::float_, 12}}, 4},
    {{541, 542}, {{fmt::int32, 0}, {fmt::int32, 4}, {fmt::int32, 8}, {fmt::int32, 12}}, 4},
    {{543}, {{fmt::float_, 0}, {fmt::float_, 4}}, 2},
    {{546}, {{fmt::int32, 0}, {fmt::int32, 4}, {fmt::float_, 8}, {fmt::float_, 12}}, 4},
    {{547}, {{fmt::float_, 0}, {fmt::int32, 4}, {fmt::float_, 8}, {fmt::int32, 12}}, 4},
    {{549}, {{fmt::name64, 0}, {fmt::int32, 64}}, 2},
    {{552, 573}, {{fmt::double_, 0}, {fmt::double_, 8}}, 2},
    {{553}, {{fmt::name16, 0}, {fmt::double_, 16}, {fmt::double_, 24}}, 3},
    {{554}, {{fmt::name16, 0}, {fmt::int32, 16}, {fmt::int32, 20}}, 3},
    {{555}, {{fmt::int32, 0}, {fmt::int32, 4}, {fmt::int32, 8}}, 3},
    {{556}, {{fmt::name32, 0}, {fmt::double_, 32}, {fmt::double_, 40}}, 3},
    {{557}, {{fmt::name64, 0}, {fmt::double_, 64}, {fmt::double_, 72}}, 3},
    {{558}, {{fmt::int32, 0}, {fmt::float_, 4}, {fmt::float_, 8}, {fmt::float_, 12}, {fmt::name16, 16}}, 5},
    {{560}, {{fmt::double_, 0}, {fmt::double_, 8}, {fmt::double_, 16}}, 3},
    {{561}, {{fmt::name64, 0}, {fmt::double_, 64}, {fmt::double_, 72}, {fmt::double_, 80}}, 4},
    {{566, 574}, {{fmt::name64, 0}, {fmt::double_, 64}}, 2},
};

// Expects a reduced format code, as the rows hold no other.
const MemberTable* findMemberTable(int code)
{
    for (const MemberTable& table : member_tables)
        if (table.formats[0] == code || table.formats[1] == code)
            return &table;
    return nullptr;
}

// Bitfield formats are answered as the integer that holds them; any other code passes through
// unchanged.
int plainIntegerOfBitfield(int code)
{
    switch (code) {
    case 562:
        return fmt::byte;
    case 563:
        return fmt::int16;
    case 564:
        return fmt::int32;
    case 565:
        return fmt::int64;
    default:
        return code;
    }
}

// The "/context/server" part of an address: cut at its third separator.
void serverKeyOf(const char* server, char (&key)[128 + 1])
{
    // An address longer than 128 characters is cut; strncpy writes no terminator then, so the next
    // line sets it.
    std::strncpy(key, server, sizeof key - 1);
    key[sizeof key - 1] = '\0';
    int separators = 0;
    for (char* c = key; *c != '\0'; ++c) {
        // The leading separator counts as the first: "/CTX/SRV/DEV" becomes "/CTX/SRV", and
        // "/CTX/SRV", with only two, stays whole.
        if ((*c == '/' || *c == '\\') && ++separators == 3) {
            *c = '\0';
            break;
        }
    }
}

// Without a server the tag alone is looked up; with one, the lookup is limited by the server key.
const StructRegistryEntry* findStructure(const char* server, const char* tag)
{
    if (server == nullptr || *server == '\0')
        return findstruct(tag);
    // An address without a server part keeps its whole text as the key, which only a
    // structure registered for any server answers.
    char key[128 + 1];
    serverKeyOf(server, key);
    return findstructEx(tag, key);
}

// Member counts from the oldest field, and must not be negative, which getFieldInFormat has
// checked.
int structureMember(const char* server, const char* tag, int member, int* offset,
                    int* memberFormat)
{
    const StructRegistryEntry* entry = findStructure(server, tag);
    if (entry == nullptr)
        return vask::cc_invalid_structure_tag;
    int count = 0;
    for (const StructFieldEntry* field = entry->fields; field != nullptr; field = field->next)
        ++count;
    // This also turns away a structure without fields, so the walk below starts from a field that
    // exists.
    if (member >= count)
        return vask::cc_invalid_index;
    // The list keeps the newest field first.
    const StructFieldEntry* field = entry->fields;
    // With 4 fields and member 1, the walk starts at the newest, number 3, and takes two steps to
    // number 1.
    for (int i = count - 1; i > member; --i)
        field = field->next;
    // A field that is itself a compound has no single simple format to report.
    if (!isSimpleFormat(field->format))
        return vask::cc_not_implemented;
    *offset = field->nativeOffset;
    *memberFormat = field->format;
    return vask::cc_success;
}

} // namespace

// A listed format gives a plain code; any other comes back just as passed, not reduced, even when
// member_tables has a row for it, as for 532.
int getPrimaryFormat(int format)
{
    switch (vask::fmt::reduced(format)) {
    case 522:
    case 533:
    case 554:
        return fmt::name16;
    case 526:
    case 537:
    case 538:
    case 543:
    case 547:
        return fmt::float_;
    case 527:
    case 541:
    case 555:
        return fmt::int32;
    case 534:
        return fmt::name32;
    case 535:
        return fmt::name48;
    case 549:
    case 553:
    case 556:
    case 557:
    case 561:
    case 566:
        return fmt::name64;
    case 552:
    case 560:
    case 573:
        return fmt::double_;
    default:
        return format;
    }
}

// Pairs a simple format with a second value: a double with another double, a float or a name with
// an int32. A format without a pair here is returned as passed.
int getElevatedMcaFormat(int format)
{
    switch (vask::fmt::reduced(format)) {
    case fmt::double_:
        return 552;  // DBLDBL
    // The 16-bit and unsigned integers share the int32 pair, so a caller must widen shorter values
    // to fill it.
    case fmt::int16:
    case fmt::int32:
    case 576:
    case 577:
        return vask::fmt::intint;
    case fmt::float_:
        return 526;  // FLTINT
    case fmt::name16:
        return 533;  // NAME16I
    case fmt::name32:
        return 534;  // NAME32I
    case fmt::name64:
        return 549;  // NAME64I
    default:
        return format;
    }
}

// Negative results are not sizes: -2 leaves the size to the caller, and a negated status code
// reports a name that is neither a format nor a structure tag.
int getCarriedFormatSize(const char* name)
{
    const int format = ftoi(name);
    switch (format) {
    case vask::fmt::struct_:
    case fmt::history:
        return -2;  // decided by the caller
    case vask::fmt::spectrum:
    case vask::fmt::aspectrum:
    case vask::fmt::image:
    case vask::fmt::aimage:
    case vask::fmt::gspectrum:
        // These blocks carry a header before their data, so both parts count.
        return GetFormatHeaderSize(format) + GetFormatStandardCapacity(format);
    case vask::fmt::string:
    case vask::fmt::keyvalue:
        return GetFormatStandardCapacity(format);
    // A name that ftoi does not know as a format may still be a registered structure's tag.
    case vask::fmt::null: {
        const StructRegistryEntry* entry = findstruct(name);
        return entry != nullptr ? entry->recordSize : -vask::cc_invalid_structure_tag;
    }
    default:
        return GetFormatSize(format);
    }
}

int getFieldInFormat(int format, const char* server, const char* tag, int member, int* offset,
                     int* memberFormat)
{
    if (offset == nullptr || memberFormat == nullptr)
        return vask::cc_argument_list_error;
    if (member < 0)
        return vask::cc_invalid_index;
    // Done before the simple-format test, so that a bitfield is answered there: 563 has the one
    // member 0, an int16 at offset 0.
    const int code = plainIntegerOfBitfield(vask::fmt::reduced(format));
    if (isSimpleFormat(code)) {
        if (member != 0)
            return vask::cc_invalid_index;
        *offset = 0;
        *memberFormat = code;
        return vask::cc_success;
    }
    // For format 522, member 1 gives a float at offset 16, and member 3 is an invalid index.
    if (const MemberTable* table = findMemberTable(code)) {
        if (member >= table->count)
            return vask::cc_invalid_index;
        *offset = table->members[member].offset;
        *memberFormat = table->members[member].format;
        return vask::cc_success;
    }
    // Server and tag matter only here; the other formats ignore them.
    if (code == vask::fmt::struct_)
        return structureMember(server, tag, member, offset, memberFormat);
    return vask::cc_illegal_format;
}

int GetFieldInFormat(int format, const char* server, const char* tag, int member, int* offset,
                     int* memberFormat)
{
    return getFieldInFormat(format, server, tag, member, offset, memberFormat);
}
