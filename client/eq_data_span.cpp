// Plain numeric arrays of EqData viewed as spans.

#include "kavro/eq_data_span.h"

#include <type_traits>

namespace kavro {

namespace {

// get_int_array() also hands out "A_SHORT" and "A_LONG" elements through an int pointer;
// reading length() ints from those would read other values, or past the end.
bool holds_32_bit_elements(const EqData& data)
{
    const int type = data.type();
    // A bool array counts here as well, so it can be viewed as a span of int or unsigned int.
    return type == DATA_A_INT || type == DATA_A_UINT || type == DATA_A_BOOL;
}

// Picks the getter by the size of T and casts away signedness, so a span of short can also view
// unsigned short elements.
template <class T>
T* array_of(const EqData& data)
{
    if constexpr (sizeof(T) == 2) {
        // A null from the short getter leads on to the unsigned short one.
        if (short* p = data.get_short_array())
            return reinterpret_cast<T*>(p);
        return reinterpret_cast<T*>(data.get_ushort_array());
    } else if constexpr (std::is_same_v<T, float>) {
        // float and double are matched by type ahead of the size tests for 4 and 8 bytes;
        // otherwise their spans would be taken from integer arrays.
        return data.get_float_array();
    } else if constexpr (std::is_same_v<T, double>) {
        return data.get_double_array();
    } else if constexpr (sizeof(T) == 4) {
        return holds_32_bit_elements(data) ? reinterpret_cast<T*>(data.get_int_array()) : nullptr;
    } else {
        // Stops the build for an element type of any other size, such as char.
        static_assert(sizeof(T) == 8);
        return reinterpret_cast<T*>(data.get_long_array());
    }
}

} // namespace

// The span borrows the storage of data and must not outlive it or a store that replaces it.
template <class T>
tovel::span<T> get_span_from_eqdata(const EqData& data)
{
    T* elements = array_of<T>(data);
    const int count = data.length();
    // A negative count has to be caught before the cast to size_t, which would turn it into a huge
    // length.
    if (elements == nullptr || count <= 0)
        return {};
    return {elements, static_cast<std::size_t>(count)};
}

// The template body is visible only in this source, so callers can link just the element types
// listed here. A new one needs its own line.
template tovel::span<short> get_span_from_eqdata<short>(const EqData&);
template tovel::span<unsigned short> get_span_from_eqdata<unsigned short>(const EqData&);
template tovel::span<int> get_span_from_eqdata<int>(const EqData&);
template tovel::span<unsigned int> get_span_from_eqdata<unsigned int>(const EqData&);
template tovel::span<long> get_span_from_eqdata<long>(const EqData&);
template tovel::span<unsigned long> get_span_from_eqdata<unsigned long>(const EqData&);
template tovel::span<float> get_span_from_eqdata<float>(const EqData&);
template tovel::span<double> get_span_from_eqdata<double>(const EqData&);

} // namespace kavro
