// EqData: the multi-dimensional arrays "MDA_FLOAT" and "MDA_DOUBLE" and the shape of every
// array-like payload.
//
// The setters give them an array space of 0x80000 elements followed by an 80-byte comment
// buffer, so that later shapes reuse it.

#include "kavro/eq_data.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "eq_conversions.h"
#include "eq_data_layout.h"
#include "eq_data_typed.h"
#include "kavro/Error.h"
#include "tovel/cat.h"

namespace {

// For float this is 0x80000 * 4 = 2,097,152 bytes, for double 4,194,304. It is also the offset of
// the comment buffer, which therefore stays in place however few elements the current shape uses.
template <class Element>
constexpr std::size_t data_bytes = std::size_t(eq_limits::mda_elements) * sizeof(Element);

// The element count of a shape; throws when it exceeds the largest array. A negative
// dimension exceeds it too. The message shows the exact product, or where that cannot be
// formed (a negative dimension, 64-bit overflow) the product as 32-bit arithmetic wraps it.
uint32_t element_count(const int* dims, int ndim)
{
    // Negative dimensions are looked for before zeros, so {-1, 0} throws although its product is
    // 0.
    const bool negative = std::any_of(dims, dims + ndim, [](int d) { return d < 0; });
    // A zero dimension makes the array empty whatever the others are. Returning here accepts
    // {70000, 70000, 70000, 70000, 0}, whose first four factors would already overflow 64 bits and
    // lead to the throw below.
    if (!negative && std::find(dims, dims + ndim, 0) != dims + ndim)
        return 0;
    uint32_t wrapped = 1;
    uint64_t exact = 1;
    bool overflow = false;
    for (int k = 0; k < ndim; ++k) {
        wrapped *= uint32_t(dims[k]);
        // The overflow flag has to stick: 65536 four times wraps exact to 0, and multiplying that
        // by a further dimension reports no overflow.
        overflow = __builtin_mul_overflow(exact, uint64_t(uint32_t(dims[k])), &exact) || overflow;
    }
    const bool exact_known = !negative && !overflow;
    if (exact_known && exact <= eq_limits::mda_elements)
        return uint32_t(exact);
    // {65536, 65536} is reported as 4294967296, its exact product, while {-1, 10} is reported as
    // 4294967286, the wrapped one.
    throw kavro::Error(tovel::cat("Maximum size of multidimensional array exceeded: ",
                                  exact_known ? exact : uint64_t(wrapped), " > ", eq_limits::mda_elements));
}

// The unnamed second argument only selects the overload, which lets shape_mda reach the right
// record from its element type. The result is null until the object has the matching type.
MDA_FLOAT* mda_record(EqData& d, float) { return d.get_mda(); }
MDA_DOUBLE* mda_record(EqData& d, double) { return d.get_mdad(); }

// Steps of set_dims after the reuse decision; the comment is already staged.
template <class Element>
void shape_mda(EqData& d, int type, bool reuse, const int* dims, int ndim,
               const eq_typed::CommentText* comment, Element fill)
{
    // Without reuse the object becomes an empty array in new space: elements first, comment buffer
    // directly behind them. With reuse this block is skipped, so the earlier shape, elements and
    // comment remain unless a step below replaces them.
    if (!reuse) {
        // The type must be set before mda_record is called, because the record pointer is
        // dereferenced without a test.
        d.assign_type(type);
        char* space = d.alloc_space(data_bytes<Element> + eq_limits::comment_bytes);
        auto& mda = *mda_record(d, Element());
        // The count starts at 0, so if the shape is ignored or element_count throws, the new array
        // is left empty instead of exposing elements that were not written.
        mda.data = {0, reinterpret_cast<Element*>(space)};
        std::fill(std::begin(mda.dims), std::end(mda.dims), 0);
        mda.ndim = 1;
        char* buffer = space + data_bytes<Element>;
        mda.comment = {eq_typed::CommentText(nullptr, 0).store(buffer), buffer};
    }
    auto& mda = *mda_record(d, Element());
    // A null dims or an ndim outside 1 to 6 is ignored without an error: the shape stays as it
    // was, yet the comment and the fill below are still applied.
    if (ndim >= 1 && ndim <= 6 && dims != nullptr) {
        // The count is checked before any field of the shape changes, so a throw leaves the
        // previous dimensions, count and comment of a reused array intact.
        const uint32_t count = element_count(dims, ndim);
        // Entries of mda.dims past ndim keep their old values, so readers must go by ndim.
        std::copy(dims, dims + ndim, mda.dims);
        mda.ndim = ndim;
        mda.data.count = count;
    }
    // A null comment keeps the stored one. The buffer is located from the start of the elements
    // and the full array space, not from the current count.
    if (comment != nullptr) {
        char* buffer = reinterpret_cast<char*>(mda.data.data) + data_bytes<Element>;
        mda.comment = {comment->store(buffer), buffer};
    }
    // The largest value of the element type means "do not fill". A reshaped array then keeps its
    // elements at their flat positions, so changing 2 x 3 to 3 x 2 regroups the same six values.
    if (fill != std::numeric_limits<Element>::max())
        std::fill(mda.data.data, mda.data.data + mda.data.count, fill);
}

} // namespace

// The result points into this object's payload, so writes through it change the array. Null for
// any other type is what set_mda_element relies on to choose its branch.
MDA_FLOAT* EqData::get_mda() const
{
    return type() == DATA_MDA_FLOAT ? &payload().mda_float : nullptr;
}

MDA_DOUBLE* EqData::get_mdad() const
{
    return type() == DATA_MDA_DOUBLE ? &payload().mda_double : nullptr;
}

void EqData::set_dims(const int* dims, int ndim, const char* comment, float fill)
{
    // Reuse needs both the same element type and room for the elements plus the comment, 2,097,152
    // + 80 = 2,097,232 bytes for float. A float array whose space is smaller gets new space.
    const bool reuse = type() == DATA_MDA_FLOAT &&
                       space_room(payload().mda_float.data.data) >= data_bytes<float> + eq_limits::comment_bytes;
    // The text is taken before shape_mda runs, since that call may replace the storage comment
    // points into.
    const eq_typed::CommentText text(comment, eq_limits::comment_bytes);
    shape_mda<float>(*this, DATA_MDA_FLOAT, reuse, dims, ndim, comment != nullptr ? &text : nullptr, fill);
}

void EqData::set_dimsd(const int* dims, int ndim, const char* comment, double fill)
{
    // A float array is not reused for doubles even if its space were large enough; the room
    // required here is 4,194,384 bytes.
    const bool reuse = type() == DATA_MDA_DOUBLE &&
                       space_room(payload().mda_double.data.data) >= data_bytes<double> + eq_limits::comment_bytes;
    const eq_typed::CommentText text(comment, eq_limits::comment_bytes);
    shape_mda<double>(*this, DATA_MDA_DOUBLE, reuse, dims, ndim, comment != nullptr ? &text : nullptr, fill);
}

namespace {

// Shared by both public overloads. The index arguments are checked before the type, and an object
// of another type is refused, not turned into an array, so set_dims or set_dimsd has to come
// first.
template <class Value>
void set_mda_element(EqData& d, const int* index, int nindex, Value value)
{
    if (nindex < 1)
        throw kavro::Error(tovel::cat("Invalid number of dimensions: ", nindex));
    if (index == nullptr)
        throw kavro::Error("Null pointer to dimension array");
    // The array's own type decides how the value is stored: a double written to a float array goes
    // through eq_convert, while a float written to a double array widens exactly.
    if (MDA_FLOAT* mda = d.get_mda()) {
        float* element = EqData::get_pos(index, nindex, mda);
        if (element == nullptr)
            throw std::out_of_range("Invalid indexing in multi-dimensional float array");
        *element = eq_convert::convert<float>(value);
    } else if (MDA_DOUBLE* mdad = d.get_mdad()) {
        double* element = EqData::get_posd(index, nindex, mdad);
        if (element == nullptr)
            throw std::out_of_range("Invalid indexing in multi-dimensional float array");
        *element = value;
    } else {
        throw kavro::Error(tovel::cat("set() for multi-dimensional arrays cannot operate on data type ",
                                      EqData::type_string(d.type())));
    }
}

} // namespace

void EqData::set(const int* index, int nindex, float value)
{
    set_mda_element(*this, index, nindex, value);
}

void EqData::set(const int* index, int nindex, double value)
{
    set_mda_element(*this, index, nindex, value);
}

// Each output pointer may be null and is then skipped. The result is 1 for every type, so callers
// tell "no shape" from an ndim of 0, not from the return value.
int EqData::get_dims(int* dims, int* ndim, char* comment, int comment_size) const
{
    const EqPayload& p = payload();
    auto put_ndim = [ndim](int n) {
        if (ndim != nullptr)
            *ndim = n;
    };
    auto put_comment = [&](const Counted<char>& text) {
        if (comment == nullptr || comment_size <= 0)
            return;
        // The stored count is capped at the size of the comment buffer, and a record without
        // comment data yields an empty string.
        const uint32_t stored = text.data == nullptr ? 0 : std::min(text.count, eq_limits::comment_bytes);
        str_copy(comment, std::size_t(comment_size), text.data != nullptr ? text.data : "", stored);
    };
    auto one_dimension = [&](int count) {
        put_ndim(1);
        if (dims != nullptr)
            dims[0] = count;
    };
    auto mda_shape = [&](const auto& mda) {
        put_ndim(mda.ndim);
        // At most six dimensions are copied, whereas ndim is passed on as stored. The caller's
        // dims needs room for that many ints.
        if (dims != nullptr && mda.ndim > 0)
            std::copy(mda.dims, mda.dims + std::min(mda.ndim, 6), dims);
        put_comment(mda.comment);
    };

    switch (type()) {
    case DATA_SPECTRUM:
        one_dimension(array_length());
        put_comment(p.spectrum.comment);
        break;
    case DATA_GSPECTRUM:
        one_dimension(array_length());
        put_comment(p.gspectrum.comment);
        break;
    case DATA_A_FLOAT:
    case DATA_A_TDS:
    case DATA_A_XY:
    case DATA_A_INT:
    case DATA_A_DOUBLE:
    case DATA_A_BOOL:
    case DATA_A_SHORT:
    case DATA_A_LONG:
    case DATA_A_USHORT:
    case DATA_A_UINT:
    case DATA_A_ULONG:
        one_dimension(array_length());
        break;
    case DATA_MDA_FLOAT: mda_shape(p.mda_float); break;
    case DATA_MDA_DOUBLE: mda_shape(p.mda_double); break;
    case DATA_A_BYTE: {
        // The option word tells the pixel layout: 0 three bytes per pixel, 4 two bytes per
        // pixel, 2 a two-dimensional array of bytes, 1 and 3 a row of bytes.
        const A_BYTE& a = p.a_byte;
        // The unsigned cast makes a negative option fail the test as well. When it fails, or dims
        // is null, neither dims nor ndim is written.
        if (dims == nullptr || uint32_t(a.option) > 4)
            break;
        switch (a.option) {
        // x_dim counts bytes per row here, so 1920 x 480 bytes are reported as {640, 480, 3}.
        case 0: put_ndim(3), dims[0] = a.x_dim / 3, dims[1] = a.y_dim, dims[2] = 3; break;
        case 2: put_ndim(2), dims[0] = a.x_dim, dims[1] = a.y_dim; break;
        // With two bytes per pixel, an x_dim of 1280 gives 640 pixels per row.
        case 4: put_ndim(2), dims[0] = a.x_dim / 2, dims[1] = a.y_dim; break;
        default: put_ndim(1), dims[0] = a.x_dim; break;
        }
        break;
    }
    // Scalars, strings and other types without a shape report 0 dimensions and leave dims and
    // comment untouched.
    default:
        put_ndim(0);
        break;
    }
    return 1;
}
