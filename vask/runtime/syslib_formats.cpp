/*
 * Translates format codes to names, sizes and layout facts, and names back to codes. A constant
 * table holds one row for each known code; findRow reaches a row by number, while ftoi walks the
 * table by name. Formats with a header or a detached body, such as IMAGE and GSPECTRUM, are
 * described by switches next to the table, so a change to one of them may touch both places. Most
 * calls pass the code through vask::fmt::reduced first, so an alias code gets the answer of the
 * code it reduces to.
 */
#include "vask/syslib_formats.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "codes.h"
#include "formats.h"
#include "vask/syslib_strings.h"

namespace {

struct FormatRow {
    int code;
    const char* name;  // canonical; null for a code known only by its number
    // ftoi compares these with exact case after upper-casing its input, so an alias written here
    // in lower case would never match. Unused places stay null and are skipped.
    const char* aliases[3];
    // Bytes of one data item, not of a whole native element: SPECTRUM has 4, one float, while
    // GetFormatTypeSize gives 16480 for it.
    int size;
    int segments;  // plain members of one element
};

// Every assigned code; unassigned ones (580-765) have no name and size 0.
constexpr FormatRow format_table[] = {
    {512, "double", {}, 8, 1},
    {513, "INT16", {"SHORT"}, 2, 1},
    {514, "BYTE", {"INT8", "UINT8"}, 1, 1},
    {515, "INT32", {"LONG"}, 4, 1},
    {516, "char", {"TEXT"}, 1, 1},
    {517, "float", {"SINGLE"}, 4, 1},
    {518, "INT64", {"DLONG"}, 8, 1},
    {519, "STRUCT", {}, 1, 1},  // a placeholder: a record's size comes from the registry
    {520, "NAME8", {"CHAR8"}, 8, 1},
    {521, "NAME16", {"CHAR16"}, 16, 1},
    {522, "NAME16FLTINT", {"NAME16FI", "CHAR16FI"}, 24, 3},
    {523, nullptr, {"BIT"}, 4, 1},
    {524, nullptr, {"HITTS"}, 6, 1},
    {525, "NAME32", {"CHAR32"}, 32, 1},
    {526, "FLTINT", {"FI"}, 8, 2},
    {527, "INTINT", {"II", "LI", "LNGINT"}, 8, 2},
    {528, nullptr, {}, 12, 1},
    {529, nullptr, {}, 6, 1},
    {530, "INTFLTINT", {"TDS", "IFI"}, 12, 3},
    {531, "NAME48", {"CHAR48"}, 48, 1},
    {532, "NAME8I", {"CHAR8I"}, 12, 2},
    {533, "NAME16I", {"CHAR16I"}, 20, 2},
    {534, "NAME32I", {"CHAR32I"}, 36, 2},
    {535, "NAME48I", {"CHAR48I"}, 52, 2},
    {536, "USTRING", {}, 96, 5},
    {537, "FLTFLTINT", {"XYS", "FFI"}, 12, 3},
    {538, "FLTINTINT", {"FIS"}, 12, 3},
    {539, "FILTER", {"IFFF", "INTFLTFLTFLT"}, 16, 4},
    {540, "SPECTRUM", {}, 4, 1},
    {541, "ADDRESS", {"INTINTINTINT", "IIII"}, 16, 4},
    {542, "WINDOW", {"TTII"}, 16, 4},
    {543, "POINT", {"XY", "FLTFLT"}, 8, 2},
    {544, nullptr, {"TDSI", "INTFLTSHTSHT"}, 12, 1},
    {545, "BOOLEAN", {}, 4, 1},
    {546, "IIFF", {"INTINTFLTFLT", "FWINDOW"}, 16, 4},
    {547, "FIFI", {"FLTINTFLTINT"}, 16, 4},
    {548, "NAME64", {"CHAR64"}, 64, 1},
    {549, "NAME64I", {"CHAR64I"}, 68, 2},
    {550, nullptr, {"LNGDBL", "INTDBL"}, 12, 1},
    {551, nullptr, {"FLTDBL"}, 12, 1},
    {552, "DBLDBL", {}, 16, 2},
    {553, "NAME16DBLDBL", {"NAMEDBLDBL"}, 32, 3},
    {554, "NAME16INTINT", {"NAME16II", "CHAR16II"}, 24, 3},
    {555, "INTINTINT", {"III"}, 12, 3},
    {556, "NAME32DBLDBL", {}, 48, 3},
    {557, "NAME64DBLDBL", {}, 80, 3},
    {558, "UNAME", {"IFFFNAME", "INTFLTFLTFLTNAME"}, 32, 5},
    {559, "xml", {}, 1, 1},
    {560, "DBLDBLDBL", {}, 24, 3},
    {561, "NAME64DBLDBLDBL", {}, 88, 4},
    {562, "BITFIELD8", {}, 1, 1},
    {563, "BITFIELD16", {}, 2, 1},
    {564, "BITFIELD32", {}, 4, 1},
    {565, nullptr, {}, 0, 1},  // the 64-bit bitfield
    {566, "NAME64DBL", {}, 72, 2},
    {567, "IMAGE", {}, 1, 1},
    {568, "HISTORY", {}, 1, 1},
    {569, "STRING", {}, 1, 1},
    {570, "ASPECTRUM", {}, 4, 1},
    {571, "AIMAGE", {}, 1, 1},
    {572, "KEYVALUE", {}, 1, 1},
    {573, "DBLTIME", {}, 16, 1},
    {574, "NAME64TIME", {}, 72, 1},
    {575, "MDA", {}, 1, 1},
    {576, "UINT16", {}, 2, 1},
    {577, "UINT32", {}, 4, 1},
    {578, nullptr, {"UINT64"}, 8, 1},
    {579, "GSPECTRUM", {}, 4, 1},
    {766, "DEFAULT", {}, 1, 1},
    {767, "NULL", {}, 0, 1},
};

constexpr std::size_t max_name_length = 64;

// The assigned codes from 512 on stand at their own offset in the table, the last two after
// them: a code is found by its number, as every request asks for two formats' sizes.
constexpr int first_code = 512;
// Covers 512 to 579 inclusive: 579 - 512 + 1 = 68. A row for 580 would go right after 579 and
// raise this to 69.
constexpr std::size_t contiguous_rows = 68;
constexpr std::size_t table_rows = sizeof format_table / sizeof format_table[0];

// Checks at compile time that code - 512 may serve as an index; row 7, for instance, must hold
// 519. A row inserted or dropped in the middle stops the build instead of giving later codes their
// neighbour's data.
constexpr bool rowsAtTheirOffsets()
{
    for (std::size_t i = 0; i < contiguous_rows; ++i)
        if (format_table[i].code != first_code + static_cast<int>(i))
            return false;
    return true;
}
static_assert(rowsAtTheirOffsets(), "the format table's first rows must follow their codes");

// Returns null for a code without a row, which the callers must handle. Code 521 is read directly
// at index 9.
const FormatRow* findRow(int format)
{
    const int code = vask::fmt::reduced(format);
    if (code >= first_code && code < first_code + static_cast<int>(contiguous_rows))
        return &format_table[code - first_code];
    // Only the rows behind the contiguous block, 766 and 767, need a search.
    for (std::size_t i = contiguous_rows; i < table_rows; ++i)
        if (format_table[i].code == code)
            return &format_table[i];
    return nullptr;
}

// Expects upper_name in upper case already. Canonical names such as "double" and "xml" are lower
// case, hence the comparison without case for them; the aliases are all upper case, so strcmp is
// enough.
bool nameMatches(const char* upper_name, const FormatRow& row)
{
    if (row.name != nullptr && stricmp(upper_name, row.name) == 0)
        return true;
    for (const char* alias : row.aliases)
        if (alias != nullptr && std::strcmp(upper_name, alias) == 0)
            return true;
    return false;
}

} // namespace

// Accepts canonical names and aliases in any case: "long" becomes "LONG", matches an alias of
// INT32 and gives 515. An unknown name gets the same answer as a null pointer.
int ftoi(const char* name)
{
    if (name == nullptr)
        return vask::fmt::null;
    char upper_name[max_name_length + 1] = {};
    // At most 64 characters go into a zeroed array of 65, so the text stays terminated even when
    // name is longer; strncpy alone would not ensure that.
    std::strncpy(upper_name, name, max_name_length);
    // Only the part before the first dot names the format: "struct.abc" is looked up as "STRUCT"
    // and gives 519.
    if (char* dot = std::strchr(upper_name, '.'))
        *dot = '\0';
    strupr(upper_name);
    for (const FormatRow& row : format_table)
        if (nameMatches(upper_name, row))
            return row.code;
    return vask::fmt::null;
}

int GetFormatFromString(const char* name)
{
    return ftoi(name);
}

// The caller must not free the result. A canonical name is constant text, but the number of a
// nameless code lives in a buffer that the next such call on the same thread overwrites, so copy
// it before asking for another. Aliases are not returned: 524 gives "524", not "HITTS".
const char* itof(int format)
{
    const FormatRow* row = findRow(format);
    if (row != nullptr && row->name != nullptr)
        return row->name;
    // Per thread, so that log lines of several threads may name formats at once.
    thread_local char number[16];
    std::snprintf(number, sizeof number, "%d", vask::fmt::reduced(format));
    return number;
}

const char* GetFormatAsString(int format)
{
    return itof(format);
}

// 0 means an unassigned code or a format without a size of its own, such as NULL, so check it
// before dividing by it.
int GetFormatSize(int format)
{
    const FormatRow* row = findRow(format);
    return row != nullptr ? row->size : 0;
}

int GetFormatHeaderSize(int format)
{
    switch (vask::fmt::reduced(format)) {
    case vask::fmt::spectrum:
    case vask::fmt::aspectrum:
        return 96;
    case vask::fmt::image:
    case vask::fmt::aimage:
        return 188;
    case vask::fmt::gspectrum:
        return 244;
    case vask::fmt::mda:
        return 376;
    default:
        return 0;
    }
}

// Size of a whole native element, including the size and pointer fields of a detached body.
// Formats not listed are as large as their table size.
int GetFormatTypeSize(int format)
{
    switch (vask::fmt::reduced(format)) {
    case vask::fmt::spectrum:
        return 16480;  // the header and 4096 floats in place
    case vask::fmt::aspectrum:
        // 96 header bytes, a 4-byte buffer size, 4 bytes of padding and an 8-byte pointer at
        // offset 104.
        return 112;
    case vask::fmt::image:
    case vask::fmt::aimage:
        // 188 header bytes, a 4-byte buffer size and an 8-byte pointer at 192, which needs no
        // padding.
        return 200;
    case vask::fmt::gspectrum:
        // 244 + 4 + 8, laid out in the same way as an image.
        return 256;
    default:
        return GetFormatSize(format);
    }
}

int GetFormatDataType(int format)
{
    switch (vask::fmt::reduced(format)) {
    case vask::fmt::spectrum:
    case vask::fmt::aspectrum:
    case vask::fmt::gspectrum:
        return 517;  // float
    case vask::fmt::image:
    case vask::fmt::aimage:
        return 514;  // BYTE
    default:
        // The caller's own code comes back, not the reduced one.
        return format;
    }
}

namespace {

// Where a native element keeps its body buffer size and body pointer; false for formats
// whose body is in place or that have none.
bool bodyOffsets(int format, std::size_t* sizeOffset, std::size_t* pointerOffset)
{
    switch (vask::fmt::reduced(format)) {
    case vask::fmt::image:
    case vask::fmt::aimage:
        *sizeOffset = 188;
        *pointerOffset = 192;
        return true;
    case vask::fmt::aspectrum:
        *sizeOffset = 96;
        *pointerOffset = 104;
        return true;
    case vask::fmt::gspectrum:
        *sizeOffset = 244;
        *pointerOffset = 248;
        return true;
    // SPECTRUM ends here as well, since its floats follow the header directly. Both outputs stay
    // unset, so a caller must test the result before using them.
    default:
        return false;
    }
}

} // namespace

// Gives the place of the pointer inside the element, so that a caller can set it as well as read
// it. The address is good only as long as the element is. Null for a null element or a format
// without a detached body.
void** GetFormatBodyPtrAddr(void* element, int format)
{
    std::size_t sizeOffset;
    std::size_t pointerOffset;
    if (element == nullptr || !bodyOffsets(format, &sizeOffset, &pointerOffset))
        return nullptr;
    return reinterpret_cast<void**>(static_cast<char*>(element) + pointerOffset);
}

void* GetFormatBodyPtr(const void* element, int format)
{
    // The const is cast away only to reuse the address function; nothing is written through the
    // result.
    const void* const* address = GetFormatBodyPtrAddr(const_cast<void*>(element), format);
    if (address == nullptr)
        return nullptr;
    void* body;
    std::memcpy(&body, address, sizeof body);  // native records need not be aligned
    return body;
}

unsigned int* GetFormatBodyBufferSizeAddr(void* element, int format)
{
    std::size_t sizeOffset;
    std::size_t pointerOffset;
    if (element == nullptr || !bodyOffsets(format, &sizeOffset, &pointerOffset))
        return nullptr;
    return reinterpret_cast<unsigned int*>(static_cast<char*>(element) + sizeOffset);
}

// 0 can mean a null element, a format without a detached body, or a stored size of 0.
unsigned int GetFormatBodyBufferSize(const void* element, int format)
{
    const unsigned int* address = GetFormatBodyBufferSizeAddr(const_cast<void*>(element), format);
    if (address == nullptr)
        return 0;
    unsigned int size;
    std::memcpy(&size, address, sizeof size);
    return size;
}

int GetFormatStandardCapacity(int format)
{
    switch (vask::fmt::reduced(format)) {
    case vask::fmt::spectrum:
    case vask::fmt::aspectrum:
        return 4096;
    case vask::fmt::image:
    case vask::fmt::aimage:
        return 500000;
    case vask::fmt::gspectrum:
        return 1048576;
    case vask::fmt::string:
    case vask::fmt::keyvalue:
        return 128;
    default:
        return 1;
    }
}

// A code without a row counts as one segment, although GetFormatSize gives 0 for it. NAME16DBLDBL
// has 3: the name and two doubles.
int GetNumberSegments(int format)
{
    const FormatRow* row = findRow(format);
    return row != nullptr ? row->segments : 1;
}

// Any nonzero value makes isTaggableFormat accept every format, even an unassigned code.
int DataTagging = 0;

namespace {

int answer(bool yes)
{
    return yes ? vask::true_flag : 0;
}

bool isOneOf(int code, std::initializer_list<int> codes)
{
    for (int c : codes)
        if (c == code)
            return true;
    return false;
}

bool isIntegerCode(int code)
{
    return isOneOf(code, {513, 514, 515, 518, 562, 563, 564, 576, 577, 578});
}

bool isSimpleStringCode(int code)
{
    return isOneOf(code, {516, 520, 521, 525, 531, 548});
}

} // namespace

int isIntegerFormat(int format)
{
    return answer(isIntegerCode(vask::fmt::reduced(format)));
}

int isNumberFormat(int format)
{
    const int code = vask::fmt::reduced(format);
    return answer(isIntegerCode(code) || code == 512 || code == 517);
}

// The range takes in 512 to 518. The bitfields 562 to 564 are integers to isIntegerFormat but are
// not simple.
int isSimpleFormat(int format)
{
    const int code = vask::fmt::reduced(format);
    return answer((code >= 512 && code <= 518) ||
                  isOneOf(code, {520, 521, 525, 531, 545, 548, 576, 577, 578}));
}

int isSimpleStringFormat(int format)
{
    return answer(isSimpleStringCode(vask::fmt::reduced(format)));
}

int isStringFormat(int format)
{
    const int code = vask::fmt::reduced(format);
    return answer(isSimpleStringCode(code) || isOneOf(code, {536, 558, 569, 572}));
}

int isTaggableFormat(int format)
{
    return answer(DataTagging != 0 || isOneOf(vask::fmt::reduced(format), {519, 562, 563, 564, 565,
                                                                          568, 569, 570, 571, 572,
                                                                          575}));
}

// The formats with a detached body, together with STRING and KEYVALUE.
int isVariableLengthFormat(int format)
{
    return answer(isOneOf(vask::fmt::reduced(format), {567, 569, 570, 571, 572, 579}));
}

// Decided by exclusion: only the formats with a detached body are refused, so an unassigned code
// counts as queueable.
int isQueueableFormat(int format)
{
    return answer(!isOneOf(vask::fmt::reduced(format), {567, 570, 571, 579}));
}

int isAdjustableLengthFormat(int format)
{
    // The code itself: a reduced alias such as 825 is not adjustable.
    return answer(format >= vask::fmt::string && format <= vask::fmt::keyvalue);
}

int isTimeFormat(int format)
{
    return answer(isOneOf(vask::fmt::reduced(format), {573, 574}));
}

// The capitalised functions only forward, so each rule is kept in one place.
int IsIntegerFormat(int format)
{
    return isIntegerFormat(format);
}

int IsNumberFormat(int format)
{
    return isNumberFormat(format);
}

int IsSimpleFormat(int format)
{
    return isSimpleFormat(format);
}

int IsSimpleStringFormat(int format)
{
    return isSimpleStringFormat(format);
}

int IsStringFormat(int format)
{
    return isStringFormat(format);
}

int IsTaggableFormat(int format)
{
    return isTaggableFormat(format);
}

int IsVariableLengthFormat(int format)
{
    return isVariableLengthFormat(format);
}
