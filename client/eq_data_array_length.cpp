// EqData::length(n): sets the element count of the current array payload.
//
// A count is only ever raised within storage that really holds the elements: this object's
// array space (from the elements to its end) or, for elements held elsewhere such as a lent
// reply, the count they came with. Array elements added are zeroed.

#include "kavro/eq_data.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "eq_data_layout.h"
#include "eq_data_typed.h"

namespace {

// Changes how many elements an array payload reports, without ever exceeding the capacity of its
// type. length(n) cuts the request to that capacity, finds out how many elements the current
// storage holds, and then resizes by a rule chosen per type. Plain arrays may move to new storage,
// spectra also carry their comment along, and the remaining types work within what they have.
// Time-stamped arrays and "KEYVAL" own heap blocks per element, which are freed before the count
// drops. The result is 1 on success and 0 when the request is refused.
template <class Element>
void zero_elements(Element* data, uint32_t from, uint32_t to)
{
    // The guard matters when shrinking, where to - from would wrap to a huge size.
    if (to > from)
        std::memset(static_cast<void*>(data + from), 0, std::size_t(to - from) * sizeof(Element));
}

// Frees the blocks of one element of a time-stamped array or "KEYVAL".
void drop_blocks(TS_STRING& e) { eq_layout::free_element_block(e.value.data); e.value = {0, nullptr}; }
void drop_blocks(TS_USTR& e) { eq_layout::free_element_block(e.value.text.data); e.value.text = {0, nullptr}; }
void drop_blocks(TS_XML& e) { eq_layout::free_element_block(e.value.text.data); e.value.text = {0, nullptr}; }
void drop_blocks(TS_XYZS& e) { eq_layout::free_element_block(e.value.location.data); e.value.location = {0, nullptr}; }
void drop_blocks(KEYVAL& e) { eq_layout::free_element_block(e.text.data); e.text = {0, nullptr}; }
// Inside a time-stamped array, comment and data are two separate blocks, unlike a single spectrum,
// which keeps both in one space.
template <class Spectrum>
void drop_spectrum_blocks(Spectrum& s)
{
    eq_layout::free_element_block(s.comment.data);
    s.comment = {0, nullptr};
    eq_layout::free_element_block(s.data.data);
    s.data = {0, nullptr};
}
void drop_blocks(TS_SPECTRUM& e) { drop_spectrum_blocks(e.value); }
void drop_blocks(TS_GSPECTRUM& e) { drop_spectrum_blocks(e.value); }
// Fallback for elements without blocks. The non-template overloads win for the types named above,
// so a new element type that owns blocks needs its own overload or its blocks leak.
template <class Element>
void drop_blocks(Element&) {}

} // namespace

int EqData::length(int n)
{
    if (n < 0)
        return 0;
    EqPayload& p = payload();
    const int type = this->type();
    const auto shape = eq_layout::array_shape(type);
    // Types with capacity 0 end up with wanted 0.
    const uint32_t wanted = std::min(uint32_t(n), shape.capacity);

    // Elements the storage of array holds.
    auto held = [this](const auto& array) -> uint64_t {
        using Element = std::remove_reference_t<decltype(*array.data)>;
        if (array.data == nullptr)
            return 0;
        const std::size_t room = space_room(array.data);
        // Room is counted in bytes from data to the end of the space, so it is divided by the
        // element size. Room 0 means the elements lie elsewhere.
        return room > 0 ? room / sizeof(Element) : array.count;
    };
    // Arrays that take storage for their whole capacity when they have none.
    auto resize_full = [&](auto& array, std::size_t full_bytes) {
        // An array with count 0 gets fresh storage even if its pointer is set. Read array.data
        // again afterwards, because it may have changed.
        if (array.data == nullptr || array.count == 0 || held(array) < wanted)
            own_array_storage(array, full_bytes);
        // Clearing on growth keeps old values from coming back: going from 5 to 3 and back to 5
        // zeroes elements 3 and 4.
        zero_elements(array.data, array.count, wanted);
        array.count = wanted;
        return 1;
    };
    // Spectra keep their comment behind the data, so growing moves it.
    auto resize_spectrum = [&](auto& s) {
        const uint32_t old = uint32_t(array_length());
        if (wanted <= old) {
            s.data.count = wanted;
            return 1;
        }
        const uint32_t comment_count = s.comment.data == nullptr ? 0 : std::min(s.comment.count, eq_limits::comment_bytes);
        // The comment is saved before any float is cleared, because the new floats are written
        // over the place where it lies. Growing from 100 to 150 floats moves it from byte 400 to
        // byte 600.
        const eq_typed::CommentText comment(s.comment.data, comment_count);
        const std::size_t data_bytes = std::size_t(wanted) * sizeof(float);
        float* data = s.data.data;
        if (data != nullptr && space_room(data) >= data_bytes + eq_limits::comment_bytes) {
            zero_elements(data, old, wanted);
        } else {
            // Floats and record are both saved before alloc_space, which may release the storage
            // they refer to. The record is then written back, and its data and comment pointers
            // are replaced below.
            const std::vector<float> floats(data, data + old);
            const auto record = s;
            char* space = alloc_space(data_bytes + eq_limits::comment_bytes);
            s = record;
            data = reinterpret_cast<float*>(space);
            std::copy(floats.begin(), floats.end(), data);
            zero_elements(data, old, wanted);
        }
        char* comment_buffer = reinterpret_cast<char*>(data + wanted);
        comment.store(comment_buffer);
        s.comment = {comment_count, comment_buffer};
        s.data = {wanted, data};
        return 1;
    };
    auto resize_plain = [&](auto& array) {
        return resize_full(array, std::size_t(shape.capacity) * shape.element_size);
    };

    switch (type) {
    case DATA_A_FLOAT: return resize_plain(p.a_float);
    case DATA_A_INT: return resize_plain(p.a_int);
    case DATA_A_UINT: return resize_plain(p.a_uint);
    case DATA_A_SHORT: return resize_plain(p.a_short);
    case DATA_A_USHORT: return resize_plain(p.a_ushort);
    case DATA_A_LONG: return resize_plain(p.a_long);
    case DATA_A_ULONG: return resize_plain(p.a_ulong);
    case DATA_A_DOUBLE: return resize_plain(p.a_double);
    case DATA_A_BOOL: return resize_plain(p.a_bool);
    case DATA_A_XY: return resize_plain(p.a_xy);
    case DATA_A_TDS: return resize_plain(p.a_tds);
    case DATA_A_USTR: return resize_full(p.a_ustr, eq_layout::a_ustr_space);
    case DATA_A_XYZS: return resize_full(p.a_xyzs, eq_layout::a_xyzs_space);
    case DATA_A_BYTE: return resize_full(p.a_byte.bytes, eq_limits::a_byte_bytes);
    case DATA_A_THUMBNAIL: {
        Counted<THUMBNAIL>& array = p.a_thumbnail;
        if (array.data == nullptr || array.count == 0) {
            // Space is taken for just the wanted thumbnails, so a later call can grow the array
            // only as far as that space reaches; beyond it the call returns 0.
            array.data = reinterpret_cast<THUMBNAIL*>(alloc_space(std::size_t(wanted) * sizeof(THUMBNAIL)));
            array.count = 0;
        } else if (held(array) < wanted) {
            return 0;
        }
        zero_elements(array.data, array.count, wanted);
        array.count = wanted;
        return 1;
    }
    case DATA_XML: {
        Counted<char>& text = p.xml.text;
        if (held(text) < wanted)
            return 0;
        // Only the count changes; no character or terminator is written.
        text.count = wanted;
        return 1;
    }
    case DATA_IMAGE:
        // Pixels can only shrink, since copy_from places the comment directly behind them. The
        // test uses n itself, so a request that is too large is refused and not cut.
        if (uint32_t(n) > uint32_t(array_length()))
            return 0;
        p.image.pixels.count = uint32_t(n);
        return 1;
    case DATA_SPECTRUM: return resize_spectrum(p.spectrum);
    case DATA_GSPECTRUM: return resize_spectrum(p.gspectrum);
    default:
        break;
    }

    // Time-stamped arrays and "KEYVAL": their fixed storage.
    int result = 0;
    // Types that no visitor call matches leave result at 0, which is how scalars are refused.
    eq_layout::visit_fixed_elements(p, type, [&](auto& array) {
        if (array.data == nullptr || held(array) < wanted)
            return;
        const uint32_t old = std::min(array.count, shape.capacity);
        // Shrinking from 10 to 7 frees the blocks of elements 7, 8 and 9. When growing, the loop
        // does not run.
        for (uint32_t k = wanted; k < old; ++k)
            drop_blocks(array.data[k]);
        // Elements beyond the count own no blocks, so they can be cleared.
        zero_elements(array.data, old, wanted);
        array.count = wanted;
        result = 1;
    });
    return result;
}
