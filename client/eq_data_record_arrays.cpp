// EqData: elements of the record arrays "A_TDS", "A_XY" and "A_XYZS".

#include "kavro/eq_data.h"

#include "eq_data_layout.h"
#include "eq_data_typed.h"

namespace {

using XyzsText = eq_typed::StagedText<eq_limits::xyzs_text>;

// Bytes of an array filled to its limit. The setter asks for this size whatever the index, so the
// request does not grow with i.
constexpr std::size_t a_tds_space = std::size_t(eq_limits::a_tds) * sizeof(TDS);
constexpr std::size_t a_xy_space = std::size_t(eq_limits::a_xy) * sizeof(XY);

// The setters call this before they change anything, so a refused index leaves the type, count and
// elements as they were. The later steps index the array without testing i again.
void check_index(int array_type, uint32_t capacity, int i)
{
    // The sign is tested first because -1 cast to uint32_t would become 4294967295.
    if (i < 0 || uint32_t(i) >= capacity)
        eq_typed::throw_index_error(array_type, i);
}

// Raises the count to i + 1; elements skipped over are cleared.
template <class Element>
void grow_to_index(Counted<Element>& array, int i)
{
    // With count 2 and i 5, elements 2, 3 and 4 are cleared and the count becomes 6. Element 5
    // itself is not written here, so the caller must assign it. With i below the count nothing
    // changes.
    for (uint32_t k = array.count; k < uint32_t(i); ++k)
        array.data[k] = Element{};
    if (array.count < uint32_t(i) + 1)
        array.count = uint32_t(i) + 1;
}

} // namespace

TDS* EqData::get_tds(int i) const
{
    if (type() != DATA_A_TDS || i < 0 || i >= array_length())
        return nullptr;
    return &payload().a_tds.data[i];
}

XY* EqData::get_xy(int i) const
{
    if (type() != DATA_A_XY || i < 0 || i >= length())
        return nullptr;
    return &payload().a_xy.data[i];
}

XYZS* EqData::get_xyzs(int i) const
{
    if (type() != DATA_A_XYZS || i < 0 || i >= array_length())
        return nullptr;
    return &payload().a_xyzs.data[i];
}

// Returns 1 when element i exists, otherwise 0 with the outputs untouched. A null output pointer
// skips that field.
int EqData::get_tds(long* time, float* value, unsigned char* status, int i) const
{
    const TDS* t = get_tds(i);
    if (t == nullptr)
        return 0;
    if (time != nullptr)
        *time = long(t->time);
    if (value != nullptr)
        *value = t->value;
    if (status != nullptr)
        *status = t->status;
    return 1;
}

int EqData::get_xy(float* x, float* y, int i) const
{
    const XY* r = get_xy(i);
    if (r == nullptr)
        return 0;
    if (x != nullptr)
        *x = r->x;
    if (y != nullptr)
        *y = r->y;
    return 1;
}

int EqData::get_xyzs(int* integer, float* x, float* y, float* z, char** text, int i) const
{
    XYZS* r = get_xyzs(i);
    if (r == nullptr)
        return 0;
    // The limited count is written back into the stored record, although the method is const, so
    // later readers of this element see it too.
    if (r->location.count > eq_limits::xyzs_text)
        r->location.count = eq_limits::xyzs_text;
    if (integer != nullptr)
        *integer = r->status;
    if (x != nullptr)
        *x = r->x;
    if (y != nullptr)
        *y = r->y;
    if (z != nullptr)
        *z = r->z;
    if (text != nullptr)
        *text = r->location.data;
    return 1;
}

void EqData::set(const TDS& tds, int i)
{
    check_index(DATA_A_TDS, eq_limits::a_tds, i);
    // Copied first because tds may be an element of this same object, whose storage the steps
    // below may replace.
    const TDS value = tds;
    // The type is assigned only when it differs, which keeps the elements already stored.
    if (type() != DATA_A_TDS)
        assign_type(DATA_A_TDS);
    Counted<TDS>& array = payload().a_tds;
    own_array_storage(array, a_tds_space);
    grow_to_index(array, i);
    array.data[i] = value;
}

void EqData::set(long time, float value, unsigned char status, int i)
{
    set(TDS{time, value, status}, i);
}

void EqData::set(const XY& xy, int i)
{
    check_index(DATA_A_XY, eq_limits::a_xy, i);
    const XY value = xy;
    if (type() != DATA_A_XY)
        assign_type(DATA_A_XY);
    Counted<XY>& array = payload().a_xy;
    own_array_storage(array, a_xy_space);
    grow_to_index(array, i);
    array.data[i] = value;
}

void EqData::set(float x, float y, int i)
{
    set(XY{x, y}, i);
}

void EqData::set_xyzs(int integer, float x, float y, float z, const char* text, int i)
{
    check_index(DATA_A_XYZS, eq_limits::a_xyzs, i);
    // The text is staged before the type or storage changes, because it may point into this
    // object's own text slots.
    const XyzsText location(text, eq_limits::xyzs_text);
    if (type() != DATA_A_XYZS)
        assign_type(DATA_A_XYZS);
    Counted<XYZS>& array = payload().a_xyzs;
    own_array_storage(array, eq_layout::a_xyzs_space);
    grow_to_index(array, i);
    // The slot is derived from array.data, so this must come after own_array_storage has settled
    // where the array lies.
    char* slot = eq_layout::xyzs_text_slot(reinterpret_cast<char*>(array.data), uint32_t(i));
    array.data[i] = XYZS{integer, x, y, z, {location.store(slot), slot}};
}

void EqData::set(const XYZS& xyzs, int i)
{
    // The text is read within its stored count.
    const XyzsText location(xyzs.location.data, xyzs.location.count);
    set_xyzs(xyzs.status, xyzs.x, xyzs.y, xyzs.z, location.c_str(), i);
}
