// EqData: indexed element setters of arrays, spectra, multi-dimensional arrays, images and
// the components of "USTR", "A_USTR" and "A_XYZS".

#include "kavro/eq_data.h"

#include <cstring>
#include <type_traits>

#include "eq_conversions.h"
#include "eq_data_layout.h"
#include "eq_data_typed.h"
#include "kavro/Error.h"
#include "tovel/cat.h"

namespace {

// Gives the array type an untyped object takes on its first element write. The last branch catches
// everything else, so a newly supported value type needs its own line or it ends up as "A_DOUBLE".
template <class T>
constexpr int array_type_of()
{
    if constexpr (std::is_same_v<T, bool>) return DATA_A_BOOL;
    else if constexpr (std::is_same_v<T, short>) return DATA_A_SHORT;
    else if constexpr (std::is_same_v<T, unsigned short>) return DATA_A_USHORT;
    else if constexpr (std::is_same_v<T, int>) return DATA_A_INT;
    else if constexpr (std::is_same_v<T, unsigned int>) return DATA_A_UINT;
    else if constexpr (std::is_same_v<T, long>) return DATA_A_LONG;
    else if constexpr (std::is_same_v<T, unsigned long>) return DATA_A_ULONG;
    else if constexpr (std::is_same_v<T, float>) return DATA_A_FLOAT;
    else return DATA_A_DOUBLE;
}

// Counts of the plain numeric arrays that an element write raises; the elements skipped
// over are zeroed so that nothing stale shows.
template <class Element>
void grow_to(Counted<Element>& array, uint32_t count)
{
    // The count only rises here; writing an earlier element does not shorten the array. The
    // storage must already have room for count elements, so own_array_storage has to run before
    // this.
    if (array.count >= count)
        return;
    // With count 2 and a write to index 5, elements 2 to 5 are cleared and the count becomes 6;
    // the caller then overwrites element 5.
    std::memset(static_cast<void*>(array.data + array.count), 0,
                std::size_t(count - array.count) * sizeof(Element));
    array.count = count;
}

// Component c (0 to 3) of a "USTR" record: its int, its two floats, its time.
template <class T>
void set_ustr_component(USTR& u, int c, T value)
{
    // The default branch stands for component 3. Callers have to limit c to 0 to 3 first, or any
    // other index would overwrite the time.
    switch (c) {
    case 0: u.ival = eq_convert::convert<int>(value); break;
    case 1: u.f1 = eq_convert::convert<float>(value); break;
    case 2: u.f2 = eq_convert::convert<float>(value); break;
    default: u.time = eq_convert::convert<long>(value); break;
    }
}

template <class T>
void set_xyzs_component(XYZS& x, int c, T value)
{
    // As in set_ustr_component, the range check is the caller's, and the default branch is
    // component 3.
    switch (c) {
    case 0: x.status = eq_convert::convert<int>(value); break;
    case 1: x.x = eq_convert::convert<float>(value); break;
    case 2: x.y = eq_convert::convert<float>(value); break;
    default: x.z = eq_convert::convert<float>(value); break;
    }
}

} // namespace

template <class T>
void EqData::set_element_in_array(T value, int i)
{
    // The value's type matters only for an untyped object. After set(3, 0) has made it an "A_INT",
    // a later set(2.5, 1) converts to int and the type stays.
    if (type() == DATA_NULL)
        assign_type(array_type_of<T>());
    EqPayload& p = payload();
    const int type = this->type();

    // Plain numeric arrays: storage for the whole array, then element i.
    auto set_plain = [&](auto& array) {
        using Element = std::remove_reference_t<decltype(*array.data)>;
        // The limit is the capacity for this type, not the current count, which is how a write
        // past the end can extend the array. The check comes before any change to storage or
        // count.
        const auto shape = eq_layout::array_shape(type);
        if (i < 0 || uint32_t(i) >= shape.capacity)
            throw_index_out_of_range(i);
        // Room for the full capacity is requested at once, so raising the count afterwards needs
        // no further allocation.
        own_array_storage(array, std::size_t(shape.capacity) * sizeof(Element));
        grow_to(array, uint32_t(i) + 1);
        // A boolean array stores ints, so the value is reduced to 1 or 0 first; converting to the
        // element type directly would store a 5 as 5.
        if (type == DATA_A_BOOL)
            array.data[i] = eq_convert::convert<bool>(value) ? 1 : 0;
        else
            array.data[i] = eq_convert::convert<Element>(value);
    };
    // Existing elements only.
    auto check_below = [&](int count) {
        if (i < 0 || i >= count)
            throw_index_out_of_range(i);
    };

    switch (type) {
    case DATA_A_FLOAT: set_plain(p.a_float); return;
    case DATA_A_INT: set_plain(p.a_int); return;
    case DATA_A_UINT: set_plain(p.a_uint); return;
    case DATA_A_SHORT: set_plain(p.a_short); return;
    case DATA_A_USHORT: set_plain(p.a_ushort); return;
    case DATA_A_LONG: set_plain(p.a_long); return;
    case DATA_A_ULONG: set_plain(p.a_ulong); return;
    case DATA_A_DOUBLE: set_plain(p.a_double); return;
    case DATA_A_BOOL: set_plain(p.a_bool); return;
    case DATA_SPECTRUM:
        // Spectra, multi-dimensional arrays and images have a size fixed elsewhere, so a write
        // cannot extend them: with 100 elements, index 100 throws.
        check_below(array_length());
        p.spectrum.data.data[i] = eq_convert::convert<float>(value);
        return;
    case DATA_GSPECTRUM:
        check_below(array_length());
        p.gspectrum.data.data[i] = eq_convert::convert<float>(value);
        return;
    case DATA_MDA_FLOAT:
        check_below(array_length());
        p.mda_float.data.data[i] = eq_convert::convert<float>(value);
        return;
    case DATA_MDA_DOUBLE:
        check_below(array_length());
        p.mda_double.data.data[i] = eq_convert::convert<double>(value);
        return;
    case DATA_IMAGE:
        check_below(array_length());
        // Going through int and then narrowing keeps the low eight bits, so 300 is stored as 44
        // and -1 as 255.
        p.image.pixels.data[i] = static_cast<unsigned char>(eq_convert::convert<int>(value));
        return;
    case DATA_USTR:
        // For the record types i names a component, not an array element, hence the fixed limit of
        // 4.
        check_below(4);
        set_ustr_component(p.ustr, i, value);
        return;
    case DATA_A_USTR:
        check_below(4);
        // Storage has to be in place before data[0] is touched, as an empty array may have none.
        own_array_storage(p.a_ustr, eq_layout::a_ustr_space);
        // The first write creates record 0 with all components zero, so the three not being set
        // read as 0 rather than as leftovers.
        if (p.a_ustr.count == 0) {
            p.a_ustr.data[0] = USTR{};
            p.a_ustr.count = 1;
        }
        set_ustr_component(p.a_ustr.data[0], i, value);
        return;
    case DATA_A_XYZS:
        check_below(4);
        own_array_storage(p.a_xyzs, eq_layout::a_xyzs_space);
        // Same first-write rule as for "A_USTR". Only record 0 can be reached through this setter.
        if (p.a_xyzs.count == 0) {
            p.a_xyzs.data[0] = XYZS{};
            p.a_xyzs.count = 1;
        }
        set_xyzs_component(p.a_xyzs.data[0], i, value);
        return;
    default:
        throw kavro::Error(tovel::cat("Invalid type for array set operation: ", type_string(type)));
    }
}

// The template's body is in this source file, so these instantiations are what make it usable from
// others. A further value type needs a line here.
template void EqData::set_element_in_array<bool>(bool, int);
template void EqData::set_element_in_array<short>(short, int);
template void EqData::set_element_in_array<unsigned short>(unsigned short, int);
template void EqData::set_element_in_array<int>(int, int);
template void EqData::set_element_in_array<unsigned int>(unsigned int, int);
template void EqData::set_element_in_array<long>(long, int);
template void EqData::set_element_in_array<unsigned long>(unsigned long, int);
template void EqData::set_element_in_array<float>(float, int);
template void EqData::set_element_in_array<double>(double, int);

// The overload chosen fixes the type of an untyped object: set(1.0f, 0) makes it an "A_FLOAT",
// set(1.0, 0) an "A_DOUBLE".
void EqData::set(bool value, int i) { set_element_in_array(value, i); }
void EqData::set(short value, int i) { set_element_in_array(value, i); }
void EqData::set(unsigned short value, int i) { set_element_in_array(value, i); }
void EqData::set(int value, int i) { set_element_in_array(value, i); }
void EqData::set(unsigned int value, int i) { set_element_in_array(value, i); }
void EqData::set(long value, int i) { set_element_in_array(value, i); }
void EqData::set(unsigned long value, int i) { set_element_in_array(value, i); }
void EqData::set(float value, int i) { set_element_in_array(value, i); }
void EqData::set(double value, int i) { set_element_in_array(value, i); }
