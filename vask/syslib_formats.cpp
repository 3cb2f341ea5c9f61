/*
 * Maps data format codes to names, aliases and sizes, and describes how elements with a separate
 * body are laid out in memory. The lookups rebuild the table's code as 512 plus the base of the
 * given format, then search format_table or switch on the code. Formats such as images keep a
 * header, a buffer size and a body pointer in the native element; bodyOffsets is the one place
 * that knows where the last two lie.
 */
#include "vask/syslib_formats.h"

#include <cstdio>
#include <cstring>

#include "codes.h"
#include "vask/syslib_strings.h"

namespace {

struct FormatRow {
    int code;
    // Compared without regard to case, so lower-case entries such as "char" and "xml" are found.
    const char* name;  // canonical; null for a code known only by its number
    // Must be written in upper case: ftoi raises its input to upper case and compares aliases
    // exactly.
    const char* aliases[3];
    // Bytes of one element as GetFormatSize reports them; for formats with a header and body this
    // is the size of a body element, such as 4 for SPECTRUM.
    int size;
};

// Every assigned code; unassigned ones (580-765) have no name and size 0.
const FormatRow format_table[] = {
    {512, "double", {}, 8},
    {513, "INT16", {"SHORT"}, 2},
    {514, "BYTE", {"INT8", "UINT8"}, 1},
    {515, "INT32", {"LONG"}, 4},
    {516, "char", {"TEXT"}, 1},
    {517, "float", {"SINGLE"}, 4},
    {518, "INT64", {"DLONG"}, 8},
    {519, "STRUCT", {}, 1},  // a placeholder: a record's size comes from the registry
    {520, "NAME8", {"CHAR8"}, 8},
    {521, "NAME16", {"CHAR16"}, 16},
    {522, "NAME16FLTINT", {"NAME16FI", "CHAR16FI"}, 24},
    {523, nullptr, {"BIT"}, 4},
    {524, nullptr, {"HITTS"}, 6},
    {525, "NAME32", {"CHAR32"}, 32},
    {526, "FLTINT", {"FI"}, 8},
    {527, "INTINT", {"II", "LI", "LNGINT"}, 8},
    {528, nullptr, {}, 12},
    {529, nullptr, {}, 6},
    {530, "INTFLTINT", {"TDS", "IFI"}, 12},
    {531, "NAME48", {"CHAR48"}, 48},
    {532, "NAME8I", {"CHAR8I"}, 12},
    {533, "NAME16I", {"CHAR16I"}, 20},
    {534, "NAME32I", {"CHAR32I"}, 36},
    {535, "NAME48I", {"CHAR48I"}, 52},
    {536, "USTRING", {}, 96},
    {537, "FLTFLTINT", {"XYS", "FFI"}, 12},
    {538, "FLTINTINT", {"FIS"}, 12},
    {539, "FILTER", {"IFFF", "INTFLTFLTFLT"}, 16},
    {540, "SPECTRUM", {}, 4},
    {541, "ADDRESS", {"INTINTINTINT", "IIII"}, 16},
    {542, "WINDOW", {"TTII"}, 16},
    {543, "POINT", {"XY", "FLTFLT"}, 8},
    {544, nullptr, {"TDSI", "INTFLTSHTSHT"}, 12},
    {545, "BOOLEAN", {}, 4},
    {546, "IIFF", {"INTINTFLTFLT", "FWINDOW"}, 16},
    {547, "FIFI", {"FLTINTFLTINT"}, 16},
    {548, "NAME64", {"CHAR64"}, 64},
    {549, "NAME64I", {"CHAR64I"}, 68},
    {550, nullptr, {"LNGDBL", "INTDBL"}, 12},
    {551, nullptr, {"FLTDBL"}, 12},
    {552, "DBLDBL", {}, 16},
    {553, "NAME16DBLDBL", {"NAMEDBLDBL"}, 32},
    {554, "NAME16INTINT", {"NAME16II", "CHAR16II"}, 24},
    {555, "INTINTINT", {"III"}, 12},
    {556, "NAME32DBLDBL", {}, 48},
    {557, "NAME64DBLDBL", {}, 80},
    {558, "UNAME", {"IFFFNAME", "INTFLTFLTFLTNAME"}, 32},
    {559, "xml", {}, 1},
    {560, "DBLDBLDBL", {}, 24},
    {561, "NAME64DBLDBLDBL", {}, 88},
    {562, "BITFIELD8", {}, 1},
    {563, "BITFIELD16", {}, 2},
    {564, "BITFIELD32", {}, 4},
    {565, nullptr, {}, 0},  // the 64-bit bitfield
    {566, "NAME64DBL", {}, 72},
    {567, "IMAGE", {}, 1},
    {568, "HISTORY", {}, 1},
    {569, "STRING", {}, 1},
    {570, "ASPECTRUM", {}, 4},
    {571, "AIMAGE", {}, 1},
    {572, "KEYVALUE", {}, 1},
    {573, "DBLTIME", {}, 16},
    {574, "NAME64TIME", {}, 72},
    {575, "MDA", {}, 1},
    {576, "UINT16", {}, 2},
    {577, "UINT32", {}, 4},
    {578, nullptr, {"UINT64"}, 8},
    {579, "GSPECTRUM", {}, 4},
    {766, "DEFAULT", {}, 1},
    {767, "NULL", {}, 0},
};

constexpr std::size_t max_name_length = 64;

const FormatRow* findRow(int format)
{
    // A code without a row gives null, which itof turns into a number and GetFormatSize into 0.
    const int code = 512 + vask::fmt::base(format);
    for (const FormatRow& row : format_table)
        if (row.code == code)
            return &row;
    return nullptr;
}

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

int ftoi(const char* name)
{
    if (name == nullptr)
        return vask::fmt::null;
    // One byte more than strncpy may fill, and zeroed, so a longer name is cut at 64 characters
    // and still terminated.
    char upper_name[max_name_length + 1] = {};
    std::strncpy(upper_name, name, max_name_length);
    // What follows the first dot is ignored: "STRUCT.ABC" is looked up as "STRUCT" and gives 519.
    if (char* dot = std::strchr(upper_name, '.'))
        *dot = '\0';
    strupr(upper_name);
    for (const FormatRow& row : format_table)
        if (nameMatches(upper_name, row))
            return row.code;
    // An unknown name gives the same answer as a null pointer or the name "NULL", so callers
    // cannot tell these apart.
    return vask::fmt::null;
}

int GetFormatFromString(const char* name)
{
    return ftoi(name);
}

const char* itof(int format)
{
    const FormatRow* row = findRow(format);
    // Codes that have just an alias are shown as numbers: ftoi("BIT") gives 523, but itof(523)
    // gives "523", which ftoi does not read back.
    if (row != nullptr && row->name != nullptr)
        return row->name;
    // Per thread, so that log lines of several threads may name formats at once.
    thread_local char number[16];
    std::snprintf(number, sizeof number, "%d", 512 + vask::fmt::base(format));
    // The text lasts until the same thread asks for another unnamed code, so copy it to keep it.
    return number;
}

const char* GetFormatAsString(int format)
{
    return itof(format);
}

int GetFormatSize(int format)
{
    const FormatRow* row = findRow(format);
    // Size 0 is ambiguous: it stands for an unknown code as well as for rows listed with 0, such
    // as NULL.
    return row != nullptr ? row->size : 0;
}

int GetFormatHeaderSize(int format)
{
    // Bytes of the fixed header ahead of the body; formats without one give 0.
    switch (512 + vask::fmt::base(format)) {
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

int GetFormatTypeSize(int format)
{
    // The size of a whole native element, pointer included, assuming 8-byte pointers. For an image
    // that is 188 of header, 4 of buffer size and 8 of pointer, 200 together; a spectrum has its
    // body in place, 96 + 4096 * 4 = 16480.
    switch (512 + vask::fmt::base(format)) {
    case vask::fmt::spectrum:
        return 16480;  // the header and 4096 floats in place
    case vask::fmt::aspectrum:
        // 96 of header, 4 of buffer size, 4 of padding and 8 of pointer.
        return 112;
    case vask::fmt::image:
    case vask::fmt::aimage:
        return 200;
    case vask::fmt::gspectrum:
        // 244 of header, 4 of buffer size and 8 of pointer.
        return 256;
    default:
        return GetFormatSize(format);
    }
}

int GetFormatDataType(int format)
{
    // The type of the body's elements, for formats that wrap an array.
    switch (512 + vask::fmt::base(format)) {
    case vask::fmt::spectrum:
    case vask::fmt::aspectrum:
    case vask::fmt::gspectrum:
        return 517;  // float
    case vask::fmt::image:
    case vask::fmt::aimage:
        return 514;  // BYTE
    default:
        // Handed back as it came in, not rebuilt as a 512-based code.
        return format;
    }
}

namespace {

// Where a native element keeps its body buffer size and body pointer; false for formats
// whose body is in place or that have none.
bool bodyOffsets(int format, std::size_t* sizeOffset, std::size_t* pointerOffset)
{
    switch (512 + vask::fmt::base(format)) {
    case vask::fmt::image:
    case vask::fmt::aimage:
        *sizeOffset = 188;
        *pointerOffset = 192;
        return true;
    // The size ends at 100, so the pointer moves up to 104 to stay on a multiple of 8; in the
    // other two layouts it follows the size directly.
    case vask::fmt::aspectrum:
        *sizeOffset = 96;
        *pointerOffset = 104;
        return true;
    case vask::fmt::gspectrum:
        *sizeOffset = 244;
        *pointerOffset = 248;
        return true;
    default:
        // The outputs are left unset here, so callers must test the result before using them.
        return false;
    }
}

} // namespace

void** GetFormatBodyPtrAddr(void* element, int format)
{
    std::size_t sizeOffset;
    std::size_t pointerOffset;
    if (element == nullptr || !bodyOffsets(format, &sizeOffset, &pointerOffset))
        return nullptr;
    // Points at the pointer inside the element, so a caller can attach or replace the body; null
    // when the format has no separate body.
    return reinterpret_cast<void**>(static_cast<char*>(element) + pointerOffset);
}

void* GetFormatBodyPtr(const void* element, int format)
{
    // The const_cast serves to share the address lookup; the element is only read here.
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
    // The address may be unaligned when the record is, so read it by memcpy as
    // GetFormatBodyBufferSize does.
    return reinterpret_cast<unsigned int*>(static_cast<char*>(element) + sizeOffset);
}

unsigned int GetFormatBodyBufferSize(const void* element, int format)
{
    const unsigned int* address = GetFormatBodyBufferSizeAddr(const_cast<void*>(element), format);
    if (address == nullptr)
        return 0;
    unsigned int size;
    std::memcpy(&size, address, sizeof size);
    return size;
}

int isVariableLengthFormat(int format)
{
    // Spectrum is absent because its body has a fixed length inside the element, unlike the
    // aspectrum and gspectrum forms.
    switch (512 + vask::fmt::base(format)) {
    case vask::fmt::image:
    case vask::fmt::string:
    case vask::fmt::aspectrum:
    case vask::fmt::aimage:
    case vask::fmt::keyvalue:
    case vask::fmt::gspectrum:
        return vask::true_flag;
    default:
        return 0;
    }
}

int isSimpleStringFormat(int format)
{
    // Plain characters and fixed-width names without further fields; NAME16I and its like carry a
    // number too, and the variable-length string format is not among them.
    switch (512 + vask::fmt::base(format)) {
    case 516:  // char
    case 520:  // NAME8
    case 521:  // NAME16
    case 525:  // NAME32
    case 531:  // NAME48
    case 548:  // NAME64
        return vask::true_flag;
    default:
        return 0;
    }
}
