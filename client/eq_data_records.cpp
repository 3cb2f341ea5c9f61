// EqData: the fixed records "TDS", "XY", "IIII", "IFFF" and "TTII", and the first four
// elements of numeric arrays read as such records.

#include "kavro/eq_data.h"

#include "eq_conversions.h"

namespace {

// The first four elements of a numeric array, or null when it has fewer.
template <class Element>
const Element* first_four(const Counted<Element>& array, int count)
{
    // The count is tested before the pointer is handed out, and null data comes out as null too,
    // so callers need to check just the one result.
    return count >= 4 ? array.data : nullptr;
}

// T is deduced from both arguments, so they must agree exactly. That is why callers cast a stored
// time to long before passing it.
template <class T>
void put(T* out, T value)
{
    if (out != nullptr)
        *out = value;
}

} // namespace

// The pointer leads into the payload itself, so writing through it changes this object, and it
// must not be used once another type is assigned.
TDS* EqData::get_tds() const
{
    return type() == DATA_TDS ? &payload().tds : nullptr;
}

XY* EqData::get_xy() const
{
    return type() == DATA_XY ? &payload().xy : nullptr;
}

IIII* EqData::get_iiii() const
{
    return type() == DATA_IIII ? &payload().iiii : nullptr;
}

IFFF* EqData::get_ifff() const
{
    return type() == DATA_IFFF ? &payload().ifff : nullptr;
}

TTII* EqData::get_ttii() const
{
    return type() == DATA_TTII ? &payload().ttii : nullptr;
}

// A wrong type returns 0 before any output is written, so the caller's variables keep their
// values.
int EqData::get_tds(long* time, float* value, unsigned char* status) const
{
    const TDS* t = get_tds();
    if (t == nullptr)
        return 0;
    put(time, long(t->time));
    put(value, t->value);
    put(status, t->status);
    return 1;
}

int EqData::get_xy(float* x, float* y) const
{
    const XY* r = get_xy();
    if (r == nullptr)
        return 0;
    put(x, r->x);
    put(y, r->y);
    return 1;
}

// Serves the record itself or the first four elements of an int, float or double array. Values are
// gathered in v first, so the outputs are written in one place and only on success.
int EqData::get_iiii(int* i1, int* i2, int* i3, int* i4) const
{
    const EqPayload& p = payload();
    const int n = array_length();
    int v[4];
    // Each branch tests the type before it reads the matching payload member. An int array of
    // three elements yields null from first_four, fails the remaining type tests and ends in the
    // return of 0.
    if (type() == DATA_IIII) {
        v[0] = p.iiii.i1, v[1] = p.iiii.i2, v[2] = p.iiii.i3, v[3] = p.iiii.i4;
    } else if (const int* a = type() == DATA_A_INT ? first_four(p.a_int, n) : nullptr) {
        for (int k = 0; k < 4; ++k)
            v[k] = a[k];
    } else if (const float* f = type() == DATA_A_FLOAT ? first_four(p.a_float, n) : nullptr) {
        // A helper is used instead of a plain cast, because casting a float outside the int range
        // is undefined behaviour in C++.
        for (int k = 0; k < 4; ++k)
            v[k] = eq_convert::truncate_to_int32(f[k]);
    } else if (const double* d = type() == DATA_A_DOUBLE ? first_four(p.a_double, n) : nullptr) {
        for (int k = 0; k < 4; ++k)
            v[k] = eq_convert::truncate_to_int32(d[k]);
    } else {
        return 0;
    }
    put(i1, v[0]);
    put(i2, v[1]);
    put(i3, v[2]);
    put(i4, v[3]);
    return 1;
}

// The first element becomes the integer and the next three the floats: a float array starting 1.5,
// 2.5, 3.5, 4.5 fills f1 to f3 with 2.5, 3.5 and 4.5.
int EqData::get_ifff(int* i1, float* f1, float* f2, float* f3) const
{
    const EqPayload& p = payload();
    const int n = array_length();
    int i = 0;
    float f[3];
    if (type() == DATA_IFFF) {
        i = p.ifff.i1, f[0] = p.ifff.f1, f[1] = p.ifff.f2, f[2] = p.ifff.f3;
    } else if (const float* a = type() == DATA_A_FLOAT ? first_four(p.a_float, n) : nullptr) {
        i = eq_convert::truncate_to_int32(a[0]);
        f[0] = a[1], f[1] = a[2], f[2] = a[3];
    } else if (const int* a = type() == DATA_A_INT ? first_four(p.a_int, n) : nullptr) {
        i = a[0];
        // A float holds integers exactly only up to 2^24 in general, so 16777217 arrives as
        // 16777216.
        for (int k = 0; k < 3; ++k)
            f[k] = float(a[k + 1]);
    } else if (const double* a = type() == DATA_A_DOUBLE ? first_four(p.a_double, n) : nullptr) {
        i = eq_convert::truncate_to_int32(a[0]);
        for (int k = 0; k < 3; ++k)
            f[k] = eq_convert::to_float(a[k + 1]);
    } else {
        return 0;
    }
    put(i1, i);
    put(f1, f[0]);
    put(f2, f[1]);
    put(f3, f[2]);
    return 1;
}

// Unlike the two reads above, this one accepts only an int array besides the record itself; float
// and double arrays return 0.
int EqData::get_ttii(long* time1, long* time2, int* i1, int* i2) const
{
    const EqPayload& p = payload();
    TTII r;
    if (type() == DATA_TTII) {
        r = p.ttii;
    } else if (const int* a = type() == DATA_A_INT ? first_four(p.a_int, array_length()) : nullptr) {
        r = {a[0], a[1], a[2], a[3]};
    } else {
        return 0;
    }
    put(time1, long(r.time1));
    put(time2, long(r.time2));
    put(i1, r.i1);
    put(i2, r.i2);
    return 1;
}

// Each store takes its record by value first: it may be this object's own payload, which
// assign_type clears.

void EqData::set(const TDS& tds)
{
    const TDS value = tds;
    // The type is assigned even when it is already this one; a single record has no other elements
    // to keep, unlike the indexed stores.
    assign_type(DATA_TDS);
    payload().tds = value;
}

void EqData::set(long time, float value, unsigned char status)
{
    set(TDS{time, value, status});
}

void EqData::set(const XY& xy)
{
    const XY value = xy;
    assign_type(DATA_XY);
    payload().xy = value;
}

void EqData::set(float x, float y)
{
    set(XY{x, y});
}

void EqData::set(const IIII& iiii)
{
    const IIII value = iiii;
    assign_type(DATA_IIII);
    payload().iiii = value;
}

// The argument types alone choose the record: four ints make an IIII, while an int followed by
// three floats makes an IFFF.
void EqData::set(int i1, int i2, int i3, int i4)
{
    set(IIII{i1, i2, i3, i4});
}

void EqData::set(const IFFF& ifff)
{
    const IFFF value = ifff;
    assign_type(DATA_IFFF);
    payload().ifff = value;
}

void EqData::set(int i1, float f1, float f2, float f3)
{
    set(IFFF{i1, f1, f2, f3});
}

void EqData::set(const TTII& ttii)
{
    const TTII value = ttii;
    assign_type(DATA_TTII);
    payload().ttii = value;
}

// The two leading arguments must be long to reach this overload; four plain ints select the IIII
// store instead.
void EqData::set(long time1, long time2, int i1, int i2)
{
    set(TTII{time1, time2, i1, i2});
}
