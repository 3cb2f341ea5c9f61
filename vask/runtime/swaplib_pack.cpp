/*
 * Converts structure records between their native layout and a packed buffer, in either direction.
 * Where there are fields, the entry points at the end lead to convertRecord, which picks a
 * converter for each field and is entered again for nested structures. A Conversion carries the
 * buffer, the direction and the running counters through the walk. Fixed parts sit at set offsets,
 * while a variable-length element points to a body elsewhere in the buffer. Unpacked texts stay in
 * that buffer, so it must outlive the native records.
 */
#include <climits>
#include <cstdint>
#include <cstring>

#include "codes.h"
#include "formats.h"
#include "fixed_text.h"
#include "swaplib_internal.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/ttycmd.h"

namespace {

namespace fmt = vask::fmt;
using namespace vask::codes;
// A variable-length element travels as its header, an int32 body offset and a body length.
constexpr int variable_element_extra = 8;
// Nesting deeper than this can only be a structure that contains itself.
constexpr int max_nesting = 32;

// State of one conversion, passed by reference through nested records so that bodies from
// different levels are placed one after another and counted together.
struct Conversion {
    char* packed;
    long long packedLength;
    bool packing;
    // Where the next body goes when packing.
    long long variableOffset;
    int depth;
    // Body bytes met so far, which a nested field covers besides its records.
    long long bodyBytes;
};

bool fits(const Conversion& c, long long position, long long bytes)
{
    // Subtracting from the length avoids overflow in position + bytes. With a length of 100, 4
    // bytes fit at 96 but not at 97, and 101 bytes fit nowhere because the limit is negative.
    return position >= 0 && bytes >= 0 && position <= c.packedLength - bytes;
}

bool isText(int format)
{
    const int code = 512 + vask::fmt::base(format);
    return code == vask::fmt::string || code == vask::fmt::keyvalue;
}

// Bytes of one native element: a text pointer, or the element record with body size and pointer.
long long nativeElementSize(int format)
{
    return isText(format) ? static_cast<long long>(sizeof(char*)) : GetFormatTypeSize(format);
}

std::int32_t readInt32(const char* at)
{
    std::int32_t value;
    // Copied bytewise because a packed position need not be aligned for an int32.
    std::memcpy(&value, at, sizeof value);
    return value;
}

void writeInt32(char* at, long long value)
{
    const std::int32_t narrow = static_cast<std::int32_t>(value);
    std::memcpy(at, &narrow, sizeof narrow);
}

int convertRecord(const StructFieldEntry* fields, Conversion& c, long long packedBase, char* native,
                  long long* covered);

// Steps by the nested structure's packed size on one side and its native record size on the other.
// Records are counted whole, so their own cover is ignored and only the bodies are added: three
// records of 20 bytes with 15 body bytes cover 75.
int convertNested(const StructFieldEntry* field, Conversion& c, long long position, char* native,
                  long long* covered)
{
    const StructRegistryEntry* nested =
        findstruct(vask::FieldText<sizeof field->nestedTag>(field->nestedTag).c_str());
    // Without the depth limit, a structure that contains itself would recurse until the stack ran
    // out.
    if (nested == nullptr || c.depth >= max_nesting)
        return vask::cc_invalid_structure_tag;
    *covered = static_cast<long long>(field->count) * nested->size;
    if (!fits(c, position, *covered))
        return cc_invalid_data;
    const long long bodiesBefore = c.bodyBytes;
    ++c.depth;
    for (int i = 0; i < field->count; ++i) {
        long long ignored = 0;
        const int code = convertRecord(nested->fields, c, position + static_cast<long long>(i) * nested->size,
                                       native + static_cast<long long>(i) * nested->recordSize, &ignored);
        if (code != vask::cc_success) {
            --c.depth;
            return code;
        }
    }
    --c.depth;
    *covered += c.bodyBytes - bodiesBefore;
    return vask::cc_success;
}

// Booleans held as bytes travel as int32.
int convertBooleanBytes(const StructFieldEntry* field, const Conversion& c, long long position,
                        char* native, long long* covered)
{
    *covered = static_cast<long long>(field->count) * 4;
    if (!fits(c, position, *covered))
        return cc_invalid_data;
    char* packed = c.packed + position;
    for (int i = 0; i < field->count; ++i) {
        // The unsigned cast keeps a byte of 0xFF as 255 instead of -1. In the other direction any
        // nonzero int32 becomes 1.
        if (c.packing)
            writeInt32(packed + 4 * i, static_cast<unsigned char>(native[i]));
        else
            native[i] = readInt32(packed + 4 * i) != 0 ? 1 : 0;
    }
    return vask::cc_success;
}

// Header and elements are copied as one block, since both sides lay out these formats alike. A
// null format is only logged, and the copy still goes ahead.
int convertFixed(const StructFieldEntry* field, const Conversion& c, long long position, char* native,
                 long long* covered)
{
    if (!c.packing && 512 + vask::fmt::base(field->format) == vask::fmt::null)
        dbglog("_structSwap: trapped a NULL format in structure");
    *covered = GetFormatHeaderSize(field->format) +
               static_cast<long long>(field->count) * GetFormatSize(field->format);
    if (!fits(c, position, *covered))
        return cc_invalid_data;
    if (c.packing)
        std::memcpy(c.packed + position, native, static_cast<std::size_t>(*covered));
    else
        std::memcpy(native, c.packed + position, static_cast<std::size_t>(*covered));
    return vask::cc_success;
}

// The body of a native element: a text with its zero byte, or the body buffer.
void elementBody(const char* element, int format, const char** body, long long* length)
{
    // A null text travels as an empty one, a single zero byte, so that unpacking finds its
    // terminator. Other formats without a body get length 0.
    if (isText(format)) {
        const char* text;
        std::memcpy(&text, element, sizeof text);
        *body = text != nullptr ? text : "";
        *length = static_cast<long long>(std::strlen(*body)) + 1;
        return;
    }
    *body = static_cast<const char*>(GetFormatBodyPtr(element, format));
    *length = *body == nullptr ? 0
                               : static_cast<long long>(GetFormatBodyBufferSize(element, format)) *
                                     GetFormatSize(GetFormatDataType(format));
}

// Writes header, offset and length into the record and the body at the running offset, which then
// moves on: "abc" placed at 200 stores 200 and 4, and the next body starts at 204. Both ranges are
// checked before anything is written.
int packVariableElement(int format, Conversion& c, long long position, const char* element,
                        long long* covered)
{
    const int header = GetFormatHeaderSize(format);
    const char* body;
    long long length;
    elementBody(element, format, &body, &length);
    if (!fits(c, position, header + variable_element_extra) || !fits(c, c.variableOffset, length) ||
        length > INT32_MAX)
        return cc_invalid_data;
    char* packed = c.packed + position;
    std::memcpy(packed, element, static_cast<std::size_t>(header));
    writeInt32(packed + header, c.variableOffset);
    writeInt32(packed + header + 4, length);
    // An unpacked text still points into its packed buffer, so packing into that buffer again can
    // make source and target overlap; memcpy would not allow that.
    std::memmove(c.packed + c.variableOffset, body, static_cast<std::size_t>(length));
    c.variableOffset += length;
    c.bodyBytes += length;
    *covered = header + variable_element_extra + length;
    return vask::cc_success;
}

int unpackVariableElement(int format, Conversion& c, long long position, char* element,
                          long long* covered)
{
    const int header = GetFormatHeaderSize(format);
    if (!fits(c, position, header + variable_element_extra))
        return cc_invalid_data;
    const char* packed = c.packed + position;
    // The offset counts from the start of the packed buffer, not from this element. Both numbers
    // come from the data, so they are checked before the body is touched.
    const long long offset = readInt32(packed + header);
    const long long length = readInt32(packed + header + 4);
    if (!fits(c, offset, length))
        return cc_invalid_data;
    char* body = c.packed + offset;
    if (isText(format)) {
        // The native side gets a bare pointer without a length, so a text with no zero byte inside
        // its stated length is refused, and so is length 0.
        if (std::memchr(body, 0, static_cast<std::size_t>(length)) == nullptr)
            return cc_invalid_data;
        std::memcpy(element, &body, sizeof body);
    } else {
        std::memcpy(element, packed, static_cast<std::size_t>(header));
        const int code = 512 + vask::fmt::base(format);
        const int bodyElement = GetFormatSize(GetFormatDataType(format));
        void** bodyAddress = GetFormatBodyPtrAddr(element, format);
        unsigned int* sizeAddress = GetFormatBodyBufferSizeAddr(element, format);
        if (code == vask::fmt::aspectrum || code == vask::fmt::aimage) {
            // The body stays in the packed buffer; its size counts body elements.
            const unsigned int elements = static_cast<unsigned int>(length / bodyElement);
            std::memcpy(bodyAddress, &body, sizeof body);
            std::memcpy(sizeAddress, &elements, sizeof elements);
        } else {
            // Into the element's own body buffer, as much as it holds.
            void* buffer = GetFormatBodyPtr(element, format);
            const long long capacity =
                static_cast<long long>(GetFormatBodyBufferSize(element, format)) * bodyElement;
            // A body longer than the element's buffer is cut without an error: 100 bytes into a
            // capacity of 64 copies 64.
            const long long copied = length < capacity ? length : capacity;
            if (buffer != nullptr && copied > 0)
                std::memcpy(buffer, body, static_cast<std::size_t>(copied));
        }
    }
    // Counts the packed length even when less was copied, because convertRecords compares the
    // total with the bytes received.
    c.bodyBytes += length;
    *covered = header + variable_element_extra + length;
    return vask::cc_success;
}

int convertVariable(const StructFieldEntry* field, Conversion& c, long long position, char* native,
                    long long* covered)
{
    *covered = 0;
    // Only records of a sealed variable-length structure have room for bodies behind them.
    if (c.packing && (field->owner == nullptr || !field->owner->sealed || !field->owner->variableLength))
        return vask::cc_success;
    // Bodies lie elsewhere, so elements follow each other closely: with a 4-byte header, element 2
    // starts 2 * (4 + 8) = 24 bytes in.
    const long long packedElement = GetFormatHeaderSize(field->format) + variable_element_extra;
    const long long nativeElement = nativeElementSize(field->format);
    for (int i = 0; i < field->count; ++i) {
        long long elementCovered = 0;
        const long long at = position + i * packedElement;
        char* element = native + i * nativeElement;
        const int code = c.packing ? packVariableElement(field->format, c, at, element, &elementCovered)
                                   : unpackVariableElement(field->format, c, at, element, &elementCovered);
        if (code != vask::cc_success)
            return code;
        *covered += elementCovered;
    }
    return vask::cc_success;
}

// Walks the fields from the list head and stops at the first without elements.
int convertRecord(const StructFieldEntry* fields, Conversion& c, long long packedBase, char* native,
                  long long* covered)
{
    *covered = 0;
    // Lists built by addtostruct start with the newest field, so its bodies are packed first.
    // Fixed parts do not depend on the order, as each field carries its own packed and native
    // offsets.
    for (const StructFieldEntry* field = fields; field != nullptr && field->count > 0;
         field = field->next) {
        const long long position = packedBase + field->packedOffset;
        char* nativeField = native + field->nativeOffset;
        long long fieldCovered = 0;
        int code;
        if (field->format == vask::fmt::struct_)
            code = convertNested(field, c, position, nativeField, &fieldCovered);
        else if (512 + vask::fmt::base(field->format) == fmt::boolean && gMarshallBooleanAsByte)
            code = convertBooleanBytes(field, c, position, nativeField, &fieldCovered);
        else if (isVariableLengthFormat(field->format))
            code = convertVariable(field, c, position, nativeField, &fieldCovered);
        else
            code = convertFixed(field, c, position, nativeField, &fieldCovered);
        if (code != vask::cc_success)
            return code;
        *covered += fieldCovered;
    }
    return vask::cc_success;
}

// The packed bytes of one record of a field list, from its newest field.
int listPackedSize(const StructFieldEntry* fields)
{
    if (fields == nullptr)
        return 0;
    if (fields->owner != nullptr)
        return fields->owner->size;
    // The newest field ends the record, so its offset plus its size is the total, such as 12 + 8 =
    // 20. An unregistered nested tag gives 0.
    int size = 0;
    return vask::packedFieldSize(fields, &size) == vask::cc_success ? fields->packedOffset + size : 0;
}

// count records of a sealed entry's fields: the records converted, or a negated code.
int convertRecords(const StructRegistryEntry* entry, char* packed, char* native, int direction,
                   int count, int recordSize, int packedLength)
{
    // Direction 0 unpacks and may stop early, -1 unpacks without that stop, and other values pack.
    const bool earlyStop = direction == 0;
    Conversion c{packed, packedLength, direction != 0 && direction != -1, 0, 0, 0};
    // What the caller's count stands for: the received bytes.
    const long long consumed = static_cast<long long>(count) * entry->size;
    // Bodies start behind the fixed parts of all the records asked for, so this must use the count
    // from before the cut to the reserved count below.
    if (c.packing && entry->variableLength)
        c.variableOffset = consumed;
    if (entry->variableLength && count > entry->reservedCount)
        count = entry->reservedCount;

    long long total = 0;
    int converted = 0;
    while (converted < count) {
        long long covered = 0;
        const int code = convertRecord(entry->fields, c, static_cast<long long>(converted) * entry->size,
                                       native + static_cast<long long>(converted) * recordSize, &covered);
        if (code != vask::cc_success)
            return -code;
        ++converted;
        total += covered;
        // Bodies use up part of the received bytes, so fewer than count records may be present.
        // Size 20 and count 10 stand for 200 bytes; if each record has 30 body bytes it covers 50,
        // and the loop ends after 4.
        if (earlyStop && total >= consumed)
            break;
    }
    return converted;
}

} // namespace

// Converts the one record at packedBase and returns the bytes it covers, or a code that is not
// negated. Here -1 packs like any nonzero direction, unlike in convertRecords. Passing the same
// variableOffset for several records places their bodies one after another.
int _structSwap(const StructFieldEntry* fields, char* packed, int packedBase, int* variableOffset,
                char* native, int direction, int packedLength)
{
    Conversion c{packed, packedLength, direction != 0, 0, 0, 0};
    // Without a running offset the bodies follow the record.
    c.variableOffset = variableOffset != nullptr
                           ? *variableOffset
                           : static_cast<long long>(packedBase) + listPackedSize(fields);
    long long covered = 0;
    const int code = convertRecord(fields, c, packedBase, native, &covered);
    if (variableOffset != nullptr && c.packing)
        *variableOffset = static_cast<int>(c.variableOffset);
    if (code != vask::cc_success)
        return code;
    return covered < INT_MAX ? static_cast<int>(covered) : INT_MAX;
}

// Returns the number of records converted, which can be below count for variable-length
// structures, or a negated code.
int _taggedStructSwap(const char* tag, const char* serverKey, char* packed, char* native,
                      int direction, int count, int recordSize, int packedLength)
{
    const StructRegistryEntry* entry = findstructEx(tag, serverKey);
    if (entry == nullptr || entry->size <= 0)
        return -vask::cc_not_allocated;
    if (count <= 0 || recordSize <= 0)
        return -cc_out_of_range;
    // Without fields the records are copied as one block of count * size bytes, and recordSize is
    // not used as a stride.
    if (entry->fields == nullptr) {
        const long long bytes = static_cast<long long>(count) * entry->size;
        if (bytes > packedLength)
            return -cc_invalid_data;
        if (direction == 0 || direction == -1)
            std::memcpy(native, packed, static_cast<std::size_t>(bytes));
        else
            std::memcpy(packed, native, static_cast<std::size_t>(bytes));
        return count;
    }
    return convertRecords(entry, packed, native, direction, count, recordSize, packedLength);
}

// Works from a field list instead of a tag and takes sizes and limits from the list's owner. An
// empty list reports count with nothing moved, and a missing or unsealed owner reports 0.
int _systemStructSwap(const StructFieldEntry* fields, char* packed, char* native, int direction,
                      int count, int recordSize, int packedLength)
{
    if (count <= 0 || recordSize <= 0)
        return -cc_out_of_range;
    if (fields == nullptr)
        return count;
    const StructRegistryEntry* owner = fields->owner;
    if (owner == nullptr || !owner->sealed)
        return 0;
    const int result = convertRecords(owner, packed, native, direction, count, recordSize, packedLength);
    // This one code is handed back positive, while the others stay negated.
    return result == -vask::cc_invalid_structure_tag ? vask::cc_invalid_structure_tag : result;
}
