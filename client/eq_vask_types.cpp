// Which EqData type a vask property becomes, how many elements the bridge takes of it, and
// how large its receive buffer is.

#include <algorithm>
#include <cstring>

#include "eq_vask_convert.h"
#include "eq_vask_formats.h"
#include "kavro/eq_types.h"
#include "kavro/svr_con.h"

namespace {

using namespace vask_formats;

// Record fields: offsets of tag, element count and format byte.
struct QueryLayout {
    // The two query records hold the same fields at different places; vask_get_type picks a layout
    // by form and reads the record as raw bytes.
    std::size_t tag, size, format;
};
constexpr QueryLayout prpqs_layout{320, 376, 392};
constexpr QueryLayout xpqs_layout{128, 168, 184};

constexpr int mda_cap = 0x80000;

// The cap limits the element count that vask_get_type reports. Formats whose type does not depend
// on the count repeat it in both columns.
struct TypeRow {
    int format;
    int scalar;         // type for exactly one element
    int array;          // type for any other count
    int cap;
};

// f_int32 with count 1 gives DATA_INT, with 0 or 5 DATA_A_INT. f_mda, f_null and f_history have no
// row because vask_get_type handles them before the lookup.
constexpr TypeRow type_rows[] = {
    {f_double, DATA_DOUBLE, DATA_A_DOUBLE, 0x20000},
    {f_int16, DATA_SHORT, DATA_A_SHORT, 0x40000},
    {f_byte, DATA_INT, DATA_A_INT, 0x40000},
    {f_int32, DATA_INT, DATA_A_INT, 0x40000},
    {f_char, DATA_TEXT, DATA_TEXT, 0x100000},
    {f_float, DATA_FLOAT, DATA_A_FLOAT, 0x40000},
    {f_int64, DATA_LONG, DATA_A_LONG, 0x40000},
    {f_name8, DATA_STRING, DATA_A_USTR, 4000},
    {f_name16, DATA_STRING, DATA_A_USTR, 4000},
    {f_name32, DATA_STRING, DATA_A_USTR, 4000},
    {f_name48, DATA_STRING, DATA_A_USTR, 4000},
    {f_name64, DATA_STRING, DATA_A_USTR, 4000},
    {f_name16fltint, DATA_A_USTR, DATA_A_USTR, 4000},
    {f_fltint, DATA_IFFF, DATA_IFFF, 1},
    {f_filter, DATA_IFFF, DATA_IFFF, 1},
    {f_intint, DATA_IIII, DATA_IIII, 1},
    {f_address, DATA_IIII, DATA_IIII, 1},
    {f_intfltint, DATA_TDS, DATA_A_TDS, 2000},
    {f_ustring, DATA_USTR, DATA_A_USTR, 4000},
    {f_spectrum, DATA_SPECTRUM, DATA_SPECTRUM, 0x600000},
    {f_window, DATA_TTII, DATA_TTII, 1},
    {f_point, DATA_XY, DATA_A_XY, 8192},
    {f_boolean, DATA_BOOL, DATA_A_BOOL, 8192},
    {f_uname, DATA_A_XYZS, DATA_A_XYZS, 1000},
    {f_xml, DATA_XML, DATA_XML, 0x1000000},
    {f_image, DATA_IMAGE, DATA_IMAGE, 0x2000000},
    {f_keyvalue, DATA_KEYVAL, DATA_KEYVAL, 1000},
    {f_gspectrum, DATA_GSPECTRUM, DATA_GSPECTRUM, 0x600000},
};

const TypeRow* type_row(int format)
{
    for (const TypeRow& row : type_rows)
        if (row.format == format)
            return &row;
    return nullptr;
}

int capped(int count, int cap)
{
    // Limits from above alone: a negative count passes through, and vask_buf_len takes it as 0.
    return std::min(count, cap);
}

// A time-stamped array type by the history's element format.
int history_type(const char* tag, int* count)
{
    const int element = history_element_format(tag);
    const int type = history_element_type(element);
    if (type < 0)
        return -1;
    *count = capped(*count, type == DATA_A_TS_USTR ? 1000 : 8192);
    return type;
}

int32_t int32_at(const unsigned char* record, std::size_t offset)
{
    int32_t value = 0;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

} // namespace

// Returns the DATA_ type, -1 for an unknown form or format, or 0 for an f_mda whose element type
// the record does not tell. format and count are set on every path, failures included; tag is not
// written for an unknown form. Otherwise it points into the record, which must outlive it.
int vask_get_type(const void* record, int form, int* format, int* count, const char** tag)
{
    const auto* bytes = static_cast<const unsigned char*>(record);
    if (form == vask_record_prpqs || form == vask_record_xpqs) {
        const QueryLayout& at = form == vask_record_prpqs ? prpqs_layout : xpqs_layout;
        *format = 512 + bytes[at.format];
        *count = int32_at(bytes, at.size);
        *tag = reinterpret_cast<const char*>(bytes + at.tag);
    } else if (form == vask_record_dtype) {
        const auto* dtype = static_cast<const DTYPE*>(record);
        // The remainder drops multiples of 256: formats 5 and 773 both give 517. A negative format
        // keeps a negative remainder, -3 giving 509, and is refused below.
        const int base = dtype->format % 256;
        *format = 512 + base;
        *count = static_cast<int32_t>(dtype->elemCount);
        *tag = dtype->tag;
        if (base < 0)
            return -1;
    } else {
        *format = 0;
        *count = 0;
        return -1;
    }

    if (*format == f_mda) {
        *count = capped(*count, mda_cap);
        if (form != vask_record_prpqs)
            return 0;
        if (std::strncmp(*tag, "FLOAT", 16) == 0)
            return DATA_MDA_FLOAT;
        return std::strncmp(*tag, "DOUBLE", 16) == 0 ? DATA_MDA_DOUBLE : 0;
    }
    if (*format == f_null)
        return DATA_NULL;
    if (*format == f_history) {
        // One byte more than the 16 copied, so a tag that fills them still ends in a zero.
        char element[17] = {};
        std::memcpy(element, *tag, 16);
        return history_type(element, count);
    }
    const TypeRow* row = type_row(*format);
    if (row == nullptr)
        return -1;
    // The type follows the received count and the cap comes after: an f_int32 count of 0x50000
    // gives DATA_A_INT with 0x40000 elements.
    const int type = *count == 1 ? row->scalar : row->array;
    *count = capped(*count, row->cap);
    return type;
}

// Works from the format, count, type and tag held in con, in 64 bits so that the product does not
// overflow. 100 elements take 496 bytes as f_spectrum and 784 as f_mda floats; an f_mda of neither
// element type gives 0.
std::uint64_t vask_buf_len(const kavro::svr_con& con)
{
    // A count below 0 holds nothing.
    const std::uint64_t count = static_cast<std::uint64_t>(std::max(con.vask_count, 0));
    switch (con.vask_format) {
    case f_spectrum: return count * 4 + 96;
    case f_image: return count + 200;
    case f_gspectrum: return count * 4 + 256;
    case f_mda:
        if (con.vask_type == DATA_MDA_FLOAT)
            return count * 4 + 384;
        return con.vask_type == DATA_MDA_DOUBLE ? count * 8 + 384 : 0;
    case f_history: {
        char element[17] = {};
        std::memcpy(element, con.vask_tag, 16);
        const int size = carried_size(element);
        // Each history element takes 16 bytes beside its own size: 10 elements of size 8 need 240.
        return size > 0 ? count * (16 + static_cast<std::uint64_t>(size)) : 0;
    }
    default: return count * static_cast<std::uint64_t>(element_size(con.vask_format));
    }
}

// Gives n zero bytes, inline or on the heap, that stay owned by the buffer. Each call ends the use
// of the pointer from the one before, whose memory may be cleared, reused or freed.
unsigned char* VaskBuffer::room(std::size_t n)
{
    if (n <= stack_bytes) {
        heap_.reset();
        size_ = stack_bytes;
        std::memset(inline_, 0, n);
        return inline_;
    }
    heap_.reset(new unsigned char[n]());
    size_ = n;
    return heap_.get();
}
