// EqData::copy_from: deep copy of header and payload into this object's own storage.
//
// Source counts are read as the source really holds them (a null array holds nothing) and
// cut to the capacities of the array space; every product is formed in 64 bits.

#include "kavro/eq_data.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "eq_data_layout.h"

namespace {

using eq_layout::free_element_block;
using eq_layout::new_element_block;

// memcpy that accepts a null source when nothing is copied.
void copy_bytes(void* dst, const void* src, std::size_t n)
{
    if (n > 0)
        std::memcpy(dst, src, n);
}

template <class T>
uint32_t held(const Counted<T>& array, uint32_t limit)
{
    if (array.data == nullptr)
        return 0;
    return std::min(array.count, limit);
}

// Copies the characters of a text before its first zero, at most dst_size - 1 of them and
// never more than its stored count, and terminates the copy. Returns the characters copied.
std::size_t copy_text(char* dst, std::size_t dst_size, const Counted<char>& src)
{
    std::size_t n = 0;
    if (src.data != nullptr)
        n = strnlen(src.data, std::min<std::size_t>(src.count, dst_size - 1));
    copy_bytes(dst, src.data, n);
    dst[n] = '\0';
    return n;
}

// A comment keeps its stored length, capped at its 80-byte buffer.
Counted<char> copy_comment(char* dst, const Counted<char>& src)
{
    const uint32_t length = held(src, eq_limits::comment_bytes);
    std::memset(dst, 0, eq_limits::comment_bytes);
    if (length == 0)
        return {0, dst};
    EqData::str_copy(dst, eq_limits::comment_bytes, src.data, length);
    return {length, dst};
}

// --- Per-element heap blocks of the time-stamped types and "KEYVAL" ---------------------

// Frees a block unless released.
struct BlockGuard {
    void* block;
    ~BlockGuard() { free_element_block(block); }
    template <class T>
    T* release() { return static_cast<T*>(std::exchange(block, nullptr)); }
};

// A new zeroed block of the stored length holding at most length - 1 characters.
Counted<char> duplicate_text(const Counted<char>& src, uint32_t limit)
{
    if (src.data == nullptr)
        return {0, nullptr};
    const uint32_t length = std::min(src.count, limit);
    char* copy = static_cast<char*>(new_element_block(length));
    if (length > 0)
        std::memcpy(copy, src.data, strnlen(src.data, length - 1));
    return {length, copy};
}

template <class Spectrum>
void duplicate_spectrum(Spectrum& s)
{
    const uint32_t n = held(s.data, eq_limits::spectrum_floats);
    BlockGuard data{nullptr};
    if (s.data.data != nullptr) {
        data.block = new_element_block(std::size_t(n) * sizeof(float));
        copy_bytes(data.block, s.data.data, std::size_t(n) * sizeof(float));
    }
    s.comment = duplicate_text(s.comment, eq_limits::comment_bytes);
    s.data = {n, data.release<float>()};
}

template <class Element>
void duplicate_blocks(Element&) {}

void duplicate_blocks(TS_STRING& e) { e.value = duplicate_text(e.value, eq_limits::string_bytes); }
void duplicate_blocks(TS_USTR& e) { e.value.text = duplicate_text(e.value.text, eq_limits::ustr_text); }
void duplicate_blocks(TS_XML& e) { e.value.text = duplicate_text(e.value.text, eq_limits::xml_bytes); }
void duplicate_blocks(TS_XYZS& e) { e.value.location = duplicate_text(e.value.location, eq_limits::xyzs_text); }
void duplicate_blocks(KEYVAL& e) { e.text = duplicate_text(e.text, eq_limits::keyval_text); }
void duplicate_blocks(TS_SPECTRUM& e) { duplicate_spectrum(e.value); }
void duplicate_blocks(TS_GSPECTRUM& e) { duplicate_spectrum(e.value); }

} // namespace

void EqData::copy_from(const EqData* src)
{
    if (src == nullptr || src == this || src->current_block_ == current_block_)
        return;
    const EqDataBlock& from = src->block();
    const EqPayload& s = from.data.payload;
    const int type = from.data.type;

    copy_header_from(from);
    assign_type(type);
    EqPayload& d = payload();

    // Arrays of plain elements: the space asked for is the full capacity.
    const bool flat = eq_layout::visit_flat_array(s, type, [&](const auto& array) {
        using Element = std::remove_const_t<std::remove_reference_t<decltype(*array.data)>>;
        const auto shape = eq_layout::array_shape(type);
        const uint32_t n = held(array, shape.capacity);
        std::size_t space_bytes = std::size_t(shape.capacity) * sizeof(Element);
        if (type == DATA_A_THUMBNAIL)
            space_bytes = std::size_t(n) * sizeof(Element);
        char* space = alloc_space(space_bytes);
        copy_bytes(space, array.data, std::size_t(n) * sizeof(Element));
        eq_layout::same_member(d, array) = {n, reinterpret_cast<Element*>(space)};
    });
    if (flat)
        return;

    // Time-stamped types and "KEYVAL": assign_type prepared the element storage.
    const bool fixed = eq_layout::visit_fixed_elements(s, type, [&](const auto& array) {
        const uint32_t n = held(array, eq_layout::array_shape(type).capacity);
        auto& target = eq_layout::same_member(d, array);
        for (uint32_t i = 0; i < n; ++i) {
            auto element = array.data[i];
            duplicate_blocks(element);
            target.data[i] = element;
            target.count = i + 1;
        }
    });
    if (fixed)
        return;

    using namespace eq_limits;
    // A record whose element array and comment share one block with room for `room`
    // elements; a spectrum's block fits its elements, an array's has the full capacity.
    const auto copy_elements_and_comment = [&](auto& to, const auto& from, uint32_t room) {
        using Element = std::remove_const_t<std::remove_pointer_t<decltype(from.data.data)>>;
        const uint32_t n = held(from.data, room);
        const std::size_t data_bytes = std::size_t(room) * sizeof(Element);
        char* space = alloc_space(data_bytes + comment_bytes);
        to = from;
        copy_bytes(space, from.data.data, std::size_t(n) * sizeof(Element));
        to.data = {n, reinterpret_cast<Element*>(space)};
        to.comment = copy_comment(space + data_bytes, from.comment);
    };
    switch (type) {
    case DATA_NULL:
        break;
    case DATA_STRING: {
        char* space = alloc_space(string_bytes);
        const std::size_t n = copy_text(space, string_bytes, s.text);
        d.text = {uint32_t(n + 1), space};
        break;
    }
    case DATA_TEXT: {
        std::size_t n = 0;
        if (s.text.data != nullptr)
            n = strnlen(s.text.data, std::min(s.text.count, text_bytes - 1));
        char* space = alloc_space(n + 1);
        copy_text(space, n + 1, s.text);
        d.text = {uint32_t(n + 1), space};
        break;
    }
    case DATA_XML: {
        const uint32_t n = held(s.xml.text, xml_bytes);
        char* space = alloc_space(n);
        copy_bytes(space, s.xml.text.data, n);
        d.xml.text = {n, space};
        break;
    }
    case DATA_USTR: {
        char* space = alloc_space(ustr_text);
        std::memset(space, 0, ustr_text);
        d.ustr = s.ustr;
        if (s.ustr.text.data == nullptr) {
            space[0] = '\0';
            d.ustr.text = {1, space};
        } else {
            copy_text(space, ustr_text, s.ustr.text);
            d.ustr.text = {std::min(s.ustr.text.count, ustr_text), space};
        }
        break;
    }
    case DATA_XYZS: {
        // The location is copied too, so that a copy compares equal to its source.
        char* space = alloc_space(xyzs_text);
        std::memset(space, 0, xyzs_text);
        d.xyzs = s.xyzs;
        d.xyzs.location = {0, nullptr};
        if (s.xyzs.location.data != nullptr) {
            copy_text(space, xyzs_text, s.xyzs.location);
            d.xyzs.location = {std::min(s.xyzs.location.count, xyzs_text), space};
        }
        break;
    }
    case DATA_SPECTRUM:
        copy_elements_and_comment(d.spectrum, s.spectrum, held(s.spectrum.data, spectrum_floats));
        break;
    case DATA_GSPECTRUM:
        copy_elements_and_comment(d.gspectrum, s.gspectrum, held(s.gspectrum.data, spectrum_floats));
        break;
    case DATA_MDA_FLOAT:
        copy_elements_and_comment(d.mda_float, s.mda_float, mda_elements);
        break;
    case DATA_MDA_DOUBLE:
        copy_elements_and_comment(d.mda_double, s.mda_double, mda_elements);
        break;
    case DATA_IMAGE: {
        const uint32_t n = held(s.image.pixels, image_bytes);
        char* space = alloc_space(std::size_t(n) + comment_bytes);
        d.image = s.image;
        copy_bytes(space, s.image.pixels.data, n);
        d.image.pixels = {n, reinterpret_cast<unsigned char*>(space)};
        d.image.comment = copy_comment(space + n, s.image.comment);
        break;
    }
    case DATA_STRUCTURE: {
        const uint32_t n = held(s.structure, UINT32_MAX);
        char* space = alloc_space(n);
        copy_bytes(space, s.structure.data, n);
        d.structure = {n, space};
        break;
    }
    case DATA_A_BYTE: {
        const uint32_t n = held(s.a_byte.bytes, a_byte_bytes);
        char* space = alloc_space(a_byte_bytes);
        d.a_byte = s.a_byte;
        copy_bytes(space, s.a_byte.bytes.data, n);
        d.a_byte.bytes = {n, reinterpret_cast<unsigned char*>(space)};
        break;
    }
    case DATA_A_USTR: {
        const uint32_t n = held(s.a_ustr, a_ustr);
        char* space = alloc_space(eq_layout::a_ustr_space);
        USTR* records = reinterpret_cast<USTR*>(space);
        for (uint32_t i = 0; i < n; ++i) {
            const USTR& from_record = s.a_ustr.data[i];
            char* slot = eq_layout::ustr_text_slot(space, i);
            records[i] = from_record;
            const Counted<char> text = from_record.text.data != nullptr ? from_record.text
                                                                        : Counted<char>{2, const_cast<char*>(" ")};
            records[i].text = {uint32_t(copy_text(slot, ustr_text, text) + 1), slot};
        }
        d.a_ustr = {n, records};
        break;
    }
    case DATA_A_XYZS: {
        const uint32_t n = held(s.a_xyzs, a_xyzs);
        char* space = alloc_space(eq_layout::a_xyzs_space);
        XYZS* records = reinterpret_cast<XYZS*>(space);
        for (uint32_t i = 0; i < n; ++i) {
            const XYZS& from_record = s.a_xyzs.data[i];
            char* slot = eq_layout::xyzs_text_slot(space, i);
            records[i] = from_record;
            const Counted<char> text = from_record.location.data != nullptr
                                           ? from_record.location
                                           : Counted<char>{2, const_cast<char*>(" ")};
            records[i].location = {uint32_t(copy_text(slot, xyzs_text, text) + 1), slot};
        }
        d.a_xyzs = {n, records};
        break;
    }
    default:
        // Single values, fixed records and unnamed ids live in the union itself.
        d = s;
        break;
    }
}
