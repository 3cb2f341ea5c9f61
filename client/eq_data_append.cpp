// EqData::add_from: collects the array answers of several servers into one value.

#include "kavro/eq_data.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "eq_data_layout.h"
#include "kavro/eq_errors.h"

namespace {

// Appends the array of one EqData to another, cutting at the capacity of the type. add_from
// decides whether the source is usable and at which position its elements go, then append_from
// copies them into this object's array space. A null array counts as empty, and fit limits each
// copy to the room left. Records with texts get their characters copied into slots of the same
// space, so they do not point into the source. Types without an append rule are replaced through
// copy_from.
template <class T>
uint32_t held(const Counted<T>& array)
{
    return array.data == nullptr ? 0 : array.count;
}

// Copies a text before its first zero, at most dst_size - 1 characters and never more than
// its stored count; a null text becomes "". Returns the stored length (characters + 1).
uint32_t append_text(char* dst, std::size_t dst_size, const Counted<char>& src)
{
    std::size_t n = 0;
    if (src.data != nullptr) {
        // dst_size must be at least 1, otherwise dst_size - 1 wraps and the limit is lost.
        n = strnlen(src.data, std::min<std::size_t>(src.count, dst_size - 1));
        std::memcpy(dst, src.data, n);
    }
    dst[n] = '\0';
    return uint32_t(n + 1);
}

// The total count after appending n elements at pos, and how many of them fit.
struct Appended {
    uint32_t pos;
    uint32_t total;
    uint32_t copied;
};

Appended fit(uint32_t pos, uint32_t n, uint32_t capacity)
{
    // Clamping pos first keeps capacity - pos from wrapping. With pos 8, n 5 and capacity 10,
    // copied is 2 and total is 10.
    pos = std::min(pos, capacity);
    const uint32_t copied = std::min(n, capacity - pos);
    return {pos, pos + copied, copied};
}

} // namespace

void EqData::add_from(const EqData* src)
{
    // A source sharing this object's block is refused too, as it would be read while its own array
    // is being extended.
    if (src == nullptr || src == this || src->current_block_ == current_block_ ||
        src->array_length() <= 0)
        return;
    const int src_type = src->type();
    uint32_t pos = 0;
    // The first answer sets header and type, and its elements start at position 0. This test comes
    // before the source's error check, so an empty value also takes over from a source that
    // carries an error.
    if (type() == DATA_NULL) {
        copy_header_from(src->block());
        assign_type(src_type);
    } else if (src->block().error != 0) {
        return;
    } else if (block().error != 0) {
        // An earlier error is dropped in favour of the first good answer: the type is taken anew
        // and collecting restarts at position 0.
        block().error = 0;
        assign_type(src_type);
    } else if (type() != src_type) {
        // A source of another type adds nothing. The error is set only while this value has no
        // elements, so an array already collected is not marked as failed.
        if (array_length() == 0)
            block().error = not_compatible;
        return;
    } else {
        pos = static_cast<uint32_t>(array_length());
    }
    append_from(*src, pos);
}

void EqData::append_from(const EqData& src, uint32_t pos)
{
    using namespace eq_limits;
    const int type = src.type();
    const EqPayload& s = src.payload();

    const bool flat = eq_layout::visit_flat_array(s, type, [&](const auto& array) {
        using Element = std::remove_const_t<std::remove_reference_t<decltype(*array.data)>>;
        const uint32_t capacity = eq_layout::array_shape(type).capacity;
        const Appended a = fit(pos, held(array), capacity);
        std::size_t space_bytes = std::size_t(capacity) * sizeof(Element);
        // Thumbnails take space for the elements present, other flat arrays for their full
        // capacity.
        if (type == DATA_A_THUMBNAIL)
            space_bytes = std::size_t(a.total) * sizeof(Element);
        extend_space(space_bytes);
        // Read space_ only after extend_space, which may have moved the storage. Elements before
        // a.pos are not written again here, so they have to survive the extension.
        Element* elements = reinterpret_cast<Element*>(space_);
        if (a.copied > 0)
            std::memcpy(elements + a.pos, array.data, std::size_t(a.copied) * sizeof(Element));
        eq_layout::same_member(payload(), array) = {a.total, elements};
    });
    if (flat)
        return;

    switch (type) {
    case DATA_A_USTR: {
        const Appended a = fit(pos, held(s.a_ustr), a_ustr);
        extend_space(eq_layout::a_ustr_space);
        USTR* records = reinterpret_cast<USTR*>(space_);
        for (uint32_t k = 0; k < a.copied; ++k) {
            const uint32_t i = a.pos + k;
            char* slot = eq_layout::ustr_text_slot(space_, i);
            // The plain assignment also copies the source's text pointer, so the text must be
            // redirected to the slot afterwards.
            records[i] = s.a_ustr.data[k];
            records[i].text = {append_text(slot, ustr_text, s.a_ustr.data[k].text), slot};
        }
        payload().a_ustr = {a.total, records};
        break;
    }
    case DATA_A_XYZS: {
        const Appended a = fit(pos, held(s.a_xyzs), a_xyzs);
        extend_space(eq_layout::a_xyzs_space);
        XYZS* records = reinterpret_cast<XYZS*>(space_);
        for (uint32_t k = 0; k < a.copied; ++k) {
            const uint32_t i = a.pos + k;
            char* slot = eq_layout::xyzs_text_slot(space_, i);
            records[i] = s.a_xyzs.data[k];
            records[i].location = {append_text(slot, xyzs_text, s.a_xyzs.data[k].location), slot};
        }
        payload().a_xyzs = {a.total, records};
        break;
    }
    case DATA_A_BYTE: {
        const Appended a = fit(pos, held(s.a_byte.bytes), a_byte_bytes);
        extend_space(a_byte_bytes);
        unsigned char* bytes = reinterpret_cast<unsigned char*>(space_);
        if (a.copied > 0)
            std::memcpy(bytes + a.pos, s.a_byte.bytes.data, a.copied);
        A_BYTE& d = payload().a_byte;
        // The shape fields are those of the latest source, while the count covers all bytes
        // collected.
        d.x_dim = s.a_byte.x_dim;
        d.y_dim = s.a_byte.y_dim;
        d.x_offset = s.a_byte.x_offset;
        d.y_offset = s.a_byte.y_offset;
        d.option = s.a_byte.option;
        d.bytes = {a.total, bytes};
        break;
    }
    default:
        // This replaces the whole value, header included, and ignores pos.
        copy_from(&src);
        break;
    }
}
