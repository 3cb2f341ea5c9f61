#ifndef KAVRO_CLIENT_EQ_DATA_LAYOUT_H
#define KAVRO_CLIENT_EQ_DATA_LAYOUT_H

// Layout of the EqData array space, shared by the source files of EqData.
//
// Arrays start at the beginning of the space, except in a space taken over with adopt_space,
// which holds its one value where it arrived. "A_USTR" and "A_XYZS" keep their records
// first and one text slot per record behind them. Texts, comments and data of the
// time-stamped elements and "KEYVAL" live in heap blocks of their own, allocated with
// new_element_block and released with free_element_block.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "kavro/eq_types.h"

namespace eq_layout {

constexpr std::size_t ustr_text_region = std::size_t(eq_limits::a_ustr) * sizeof(USTR);
constexpr std::size_t xyzs_text_region = std::size_t(eq_limits::a_xyzs) * sizeof(XYZS);
constexpr std::size_t a_ustr_space = ustr_text_region + std::size_t(eq_limits::a_ustr) * eq_limits::ustr_text;
constexpr std::size_t a_xyzs_space = xyzs_text_region + std::size_t(eq_limits::a_xyzs) * eq_limits::xyzs_text;

inline char* ustr_text_slot(char* space, uint32_t i)
{
    return space + ustr_text_region + std::size_t(i) * eq_limits::ustr_text;
}

inline char* xyzs_text_slot(char* space, uint32_t i)
{
    return space + xyzs_text_region + std::size_t(i) * eq_limits::xyzs_text;
}

// Largest element count of an array-like payload and the size of one element in the array
// space; {0, 0} for types without one. Texts count bytes.
struct ArrayShape {
    uint32_t capacity;
    std::size_t element_size;
};
ArrayShape array_shape(int type);

// True for the time-stamped types and "KEYVAL", whose element storage is allocated at full
// capacity when the type is assigned.
bool has_fixed_elements(int type);

// The element count stored in the payload of an array-like type (texts count bytes), or 0.
// Counts of payloads whose data pointer is null read as 0.
uint32_t stored_count(const EqPayload& payload, int type);

// Zeroed heap block for one element text, comment or data array.
inline void* new_element_block(std::size_t bytes)
{
    void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

inline void free_element_block(void* p)
{
    std::free(p);
}

// The member of payload p that has the type of array, another payload's member: every
// member starts at the beginning of the union.
template <class Array>
std::remove_const_t<Array>& same_member(EqPayload& p, Array&)
{
    return *reinterpret_cast<std::remove_const_t<Array>*>(&p);
}

// Calls f with the counted array of a time-stamped type or "KEYVAL"; false for other types.
template <class Payload, class F>
bool visit_fixed_elements(Payload& p, int type, F&& f)
{
    switch (type) {
    case DATA_A_TS_BOOL: f(p.a_ts_bool); return true;
    case DATA_A_TS_INT: f(p.a_ts_int); return true;
    case DATA_A_TS_FLOAT: f(p.a_ts_float); return true;
    case DATA_A_TS_DOUBLE: f(p.a_ts_double); return true;
    case DATA_A_TS_LONG: f(p.a_ts_long); return true;
    case DATA_A_TS_STRING: f(p.a_ts_string); return true;
    case DATA_A_TS_USTR: f(p.a_ts_ustr); return true;
    case DATA_A_TS_XML: f(p.a_ts_xml); return true;
    case DATA_A_TS_XY: f(p.a_ts_xy); return true;
    case DATA_A_TS_IIII: f(p.a_ts_iiii); return true;
    case DATA_A_TS_IFFF: f(p.a_ts_ifff); return true;
    case DATA_A_TS_SPECTRUM: f(p.a_ts_spectrum); return true;
    case DATA_A_TS_XYZS: f(p.a_ts_xyzs); return true;
    case DATA_A_TS_GSPECTRUM: f(p.a_ts_gspectrum); return true;
    case DATA_KEYVAL: f(p.keyval); return true;
    case DATA_A_TS_SHORT: f(p.a_ts_short); return true;
    case DATA_A_TS_USHORT: f(p.a_ts_ushort); return true;
    case DATA_A_TS_UINT: f(p.a_ts_uint); return true;
    case DATA_A_TS_ULONG: f(p.a_ts_ulong); return true;
    default: return false;
    }
}

// Calls f with the counted array of an array type whose elements hold no pointers
// ("A_USTR", "A_XYZS" and "A_BYTE" excluded); false for other types.
template <class Payload, class F>
bool visit_flat_array(Payload& p, int type, F&& f)
{
    switch (type) {
    case DATA_A_FLOAT: f(p.a_float); return true;
    case DATA_A_INT: f(p.a_int); return true;
    case DATA_A_UINT: f(p.a_uint); return true;
    case DATA_A_SHORT: f(p.a_short); return true;
    case DATA_A_USHORT: f(p.a_ushort); return true;
    case DATA_A_LONG: f(p.a_long); return true;
    case DATA_A_ULONG: f(p.a_ulong); return true;
    case DATA_A_DOUBLE: f(p.a_double); return true;
    case DATA_A_BOOL: f(p.a_bool); return true;
    case DATA_A_XY: f(p.a_xy); return true;
    case DATA_A_TDS: f(p.a_tds); return true;
    case DATA_A_THUMBNAIL: f(p.a_thumbnail); return true;
    default: return false;
    }
}

} // namespace eq_layout

#endif
