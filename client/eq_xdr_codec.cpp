/*
 * Codes counted arrays, texts, opaque bytes and pixels to and from XDR's big-endian form, in the
 * direction the stream's x_op asks for. The counted functions share one path: free mode releases
 * and returns, prepare_count codes the count and allocates if needed, then the contents follow.
 * Numbers go through code_elements, which tries the stream's inline buffer for the whole array,
 * then for chunks, then makes one library call per element; all three must give the same wire
 * bytes. Free mode has to be handled first, because the lower layers take any operation but
 * encoding as decoding.
 */
#include "eq_xdr_codec.h"

#include "eq_byte_order.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace eq_xdr {

namespace {

using eq_byte_order::host_is_little_endian;

// Elements per inline request when the whole array does not fit the stream's buffer.
constexpr u_int chunk_elements = 256;

uint32_t to_big_endian(uint32_t v)
{
    return host_is_little_endian ? __builtin_bswap32(v) : v;
}

// Bytes of one element on the wire: 8 for 64-bit types, one 4-byte unit for all others.
template <class T>
constexpr std::size_t wire_size = sizeof(T) == 8 ? 8 : 4;

// Elements whose memory form is their wire word; their arrays are converted in bulk.
template <class T>
constexpr bool is_word_sized = sizeof(T) == wire_size<T>;

// Elements narrower than their unit: signed ones are sign-extended, the others
// zero-extended; decoding keeps the low bits.
template <class T>
uint32_t widen(T v)
{
    // A short of -2 becomes 0xFFFFFFFE, an unsigned short of 0xFFFE becomes 0x0000FFFE.
    if constexpr (std::is_signed_v<T>)
        return static_cast<uint32_t>(static_cast<int32_t>(v));
    else
        return static_cast<uint32_t>(v);
}

// The fallback without an inline buffer. long goes through the 64-bit functions because xdr_long
// puts 4 bytes on the wire where wire_size counts 8; the casts take long to be 64 bits wide.
template <class T>
bool_t code_one(XDR* xdrs, T* v)
{
    if constexpr (std::is_same_v<T, char>) return xdr_char(xdrs, v);
    else if constexpr (std::is_same_v<T, unsigned char>) return xdr_u_char(xdrs, v);
    else if constexpr (std::is_same_v<T, short>) return xdr_short(xdrs, v);
    else if constexpr (std::is_same_v<T, unsigned short>) return xdr_u_short(xdrs, v);
    else if constexpr (std::is_same_v<T, int>) return xdr_int(xdrs, v);
    else if constexpr (std::is_same_v<T, unsigned int>) return xdr_u_int(xdrs, v);
    else if constexpr (std::is_same_v<T, long>) return xdr_int64_t(xdrs, reinterpret_cast<int64_t*>(v));
    else if constexpr (std::is_same_v<T, unsigned long>) return xdr_uint64_t(xdrs, reinterpret_cast<uint64_t*>(v));
    else if constexpr (std::is_same_v<T, float>) return xdr_float(xdrs, v);
    else {
        static_assert(std::is_same_v<T, double>);
        return xdr_double(xdrs, v);
    }
}

// Reverses (on little-endian hosts) or copies n items of the wire size.
template <std::size_t Size>
void copy_big_endian(unsigned char* dst, const unsigned char* src, std::size_t n)
{
    if (!host_is_little_endian)
        std::memcpy(dst, src, n * Size);
    else if constexpr (Size == 4)
        eq_byte_order::copy_swapped_32(dst, src, n);
    else
        eq_byte_order::copy_swapped_64(dst, src, n);
}

// Converts n elements into or out of a buffer the stream handed out.
template <class T>
void encode_into(unsigned char* buf, const T* data, u_int n)
{
    // Word-sized types are converted in bulk; narrower ones are widened one by one, so 3 shorts
    // fill 12 bytes.
    if constexpr (is_word_sized<T>) {
        copy_big_endian<sizeof(T)>(buf, reinterpret_cast<const unsigned char*>(data), n);
    } else {
        for (u_int i = 0; i < n; ++i) {
            const uint32_t w = to_big_endian(widen(data[i]));
            std::memcpy(buf + std::size_t(i) * 4, &w, 4);
        }
    }
}

template <class T>
void decode_from(const unsigned char* buf, T* data, u_int n)
{
    if constexpr (is_word_sized<T>) {
        copy_big_endian<sizeof(T)>(reinterpret_cast<unsigned char*>(data), buf, n);
    } else {
        for (u_int i = 0; i < n; ++i) {
            // The cast below drops the extension again: a wire word of 0xFFFFFFFE gives a short of
            // -2.
            uint32_t w;
            std::memcpy(&w, buf + std::size_t(i) * 4, 4);
            data[i] = static_cast<T>(to_big_endian(w));
        }
    }
}

// Codes n elements through the inline buffer; false when the stream offers none that big.
template <class T>
bool code_inline(XDR* xdrs, T* data, u_int n)
{
    // XDR_INLINE moves the stream on when it returns a buffer and consumes nothing when it returns
    // null, so after false the caller can code the same elements another way.
    auto* buf = reinterpret_cast<unsigned char*>(XDR_INLINE(xdrs, n * u_int(wire_size<T>)));
    if (buf == nullptr)
        return false;
    if (xdrs->x_op == XDR_ENCODE)
        encode_into(buf, data, n);
    else
        decode_from(buf, data, n);
    return true;
}

// Reverses the bytes of every whole pixel of src into dst (which may be src); a trailing
// part shorter than one pixel is copied as it is.
void swap_pixels(unsigned char* dst, const unsigned char* src, std::size_t bytes, int pixel_size)
{
    // With 7 bytes and pixel_size 2, three pixels are swapped and 1 byte is left over. Sizes other
    // than 2 take the 4-byte branch, so callers must pass 2 or 4.
    const std::size_t pixels = bytes / std::size_t(pixel_size);
    if (pixel_size == 2)
        eq_byte_order::copy_swapped_16(dst, src, pixels);
    else
        eq_byte_order::copy_swapped_32(dst, src, pixels);
    const std::size_t done = pixels * std::size_t(pixel_size);
    if (dst != src)
        std::memmove(dst + done, src + done, bytes - done);
}

bool_t encode_swapped_pixels(XDR* xdrs, const unsigned char* data, u_int count, int pixel_size)
{
    // Rounded up to the 4-byte unit, 5 giving 8. The inline path has to write the zero padding
    // that xdr_opaque adds by itself.
    const u_int padded = (count + 3u) & ~3u;
    if (auto* buf = reinterpret_cast<unsigned char*>(XDR_INLINE(xdrs, padded))) {
        swap_pixels(buf, data, count, pixel_size);
        std::memset(buf + count, 0, padded - count);
        return TRUE;
    }
    // Reorder a copy, a block at a time; blocks are whole pixels and whole units.
    unsigned char block[4096];
    // Because 4096 is a multiple of 4, padding can arise in the last block alone: 4099 bytes go as
    // 4096, then 3 plus one zero. Padding in the middle would shift everything after it.
    for (u_int offset = 0; offset < count; offset += sizeof block) {
        const u_int n = std::min<u_int>(sizeof block, count - offset);
        swap_pixels(block, data + offset, n, pixel_size);
        if (!xdr_opaque(xdrs, reinterpret_cast<char*>(block), n))
            return FALSE;
    }
    return TRUE;
}

} // namespace

template <class T>
bool_t code_elements(XDR* xdrs, T* data, u_int n)
{
    if (xdrs->x_op == XDR_FREE || n == 0)
        return TRUE;
    if (code_inline(xdrs, data, n))
        return TRUE;
    // 600 elements go as 256, 256 and 88. Each chunk asks for inline room anew, since the stream
    // may have refilled its buffer during the element-wise calls.
    for (u_int done = 0; done < n;) {
        const u_int chunk = std::min(chunk_elements, n - done);
        if (!code_inline(xdrs, data + done, chunk)) {
            for (u_int i = 0; i < chunk; ++i)
                if (!code_one(xdrs, data + done + i))
                    return FALSE;
        }
        done += chunk;
    }
    return TRUE;
}

// The template body is in a .cpp file, so other files can link against these types alone; a new
// one needs a line here and a branch in code_one.
template bool_t code_elements(XDR*, char*, u_int);
template bool_t code_elements(XDR*, unsigned char*, u_int);
template bool_t code_elements(XDR*, short*, u_int);
template bool_t code_elements(XDR*, unsigned short*, u_int);
template bool_t code_elements(XDR*, int*, u_int);
template bool_t code_elements(XDR*, unsigned int*, u_int);
template bool_t code_elements(XDR*, long*, u_int);
template bool_t code_elements(XDR*, unsigned long*, u_int);
template bool_t code_elements(XDR*, float*, u_int);
template bool_t code_elements(XDR*, double*, u_int);

bool_t code_word_run(XDR* xdrs, void* first, u_int n)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // 4-byte members travel as their bit pattern; code them as unsigned ints.
    uint32_t words[32];
    if (n > 32)
        return FALSE;
    std::memcpy(words, first, std::size_t(n) * 4);
    if (!code_elements(xdrs, words, n))
        return FALSE;
    // Written back after success, so a failed decode leaves the members unchanged.
    if (xdrs->x_op == XDR_DECODE)
        std::memcpy(first, words, std::size_t(n) * 4);
    return TRUE;
}

bool_t prepare_count(XDR* xdrs, u_int* count, void** data, u_int max, std::size_t element_size,
                     std::size_t extra_bytes, bool* done)
{
    if (xdrs->x_op == XDR_ENCODE) {
        // Checked before the count is written, so a refused array puts nothing on the stream.
        if (*count > max || (*count > 0 && *data == nullptr))
            return FALSE;
        if (!xdr_u_int(xdrs, count))
            return FALSE;
        *done = *count == 0;
        return TRUE;
    }
    // Read into a local and held against max before it sizes the allocation; on failure the
    // caller's count stays as it was.
    u_int received = 0;
    if (!xdr_u_int(xdrs, &received) || received > max)
        return FALSE;
    // A text passes extra_bytes 1 and skips this exit, so an empty text decoded into a null
    // pointer still gets its one zero byte.
    if (received == 0 && extra_bytes == 0) {
        *count = 0;
        *done = true;
        return TRUE;
    }
    // The zeroing by calloc supplies the end of a text and leaves null pointers in records not yet
    // decoded, so free mode can walk the array after a failure.
    if (*data == nullptr) {
        *data = std::calloc(std::size_t(received) * element_size + extra_bytes, 1);
        if (*data == nullptr)
            return FALSE;
    }
    *count = received;
    *done = received == 0;
    return TRUE;
}

template <class T>
bool_t code_counted(XDR* xdrs, Counted<T>* array, u_int max)
{
    if (xdrs->x_op == XDR_FREE) {
        release(array);
        return TRUE;
    }
    bool done = false;
    void* data = array->data;
    if (!prepare_count(xdrs, &array->count, &data, max, sizeof(T), 0, &done))
        return FALSE;
    // Stored before the elements are decoded, so that a failure there leaves the block reachable
    // for free mode.
    array->data = static_cast<T*>(data);
    return done ? TRUE : code_elements(xdrs, array->data, array->count);
}

template bool_t code_counted(XDR*, Counted<unsigned char>*, u_int);
template bool_t code_counted(XDR*, Counted<short>*, u_int);
template bool_t code_counted(XDR*, Counted<unsigned short>*, u_int);
template bool_t code_counted(XDR*, Counted<int>*, u_int);
template bool_t code_counted(XDR*, Counted<unsigned int>*, u_int);
template bool_t code_counted(XDR*, Counted<long>*, u_int);
template bool_t code_counted(XDR*, Counted<unsigned long>*, u_int);
template bool_t code_counted(XDR*, Counted<float>*, u_int);
template bool_t code_counted(XDR*, Counted<double>*, u_int);

bool_t code_text(XDR* xdrs, Counted<char>* text, u_int max)
{
    if (xdrs->x_op == XDR_FREE) {
        release(text);
        return TRUE;
    }
    bool done = false;
    void* data = text->data;
    // One byte more than the count: the terminating zero of a text sent without one.
    if (!prepare_count(xdrs, &text->count, &data, max, 1, 1, &done))
        return FALSE;
    text->data = static_cast<char*>(data);
    // Characters travel like other numbers, one 4-byte unit each: "abc" takes 16 bytes with its
    // count, against 8 through code_opaque.
    return done ? TRUE : code_elements(xdrs, text->data, text->count);
}

bool_t code_opaque(XDR* xdrs, Counted<char>* bytes, u_int max)
{
    if (xdrs->x_op == XDR_FREE) {
        release(bytes);
        return TRUE;
    }
    bool done = false;
    void* data = bytes->data;
    if (!prepare_count(xdrs, &bytes->count, &data, max, 1, 0, &done))
        return FALSE;
    bytes->data = static_cast<char*>(data);
    return done ? TRUE : xdr_opaque(xdrs, bytes->data, bytes->count);
}

bool_t code_pixels(XDR* xdrs, Counted<unsigned char>* pixels, u_int max, int pixel_size)
{
    if (xdrs->x_op == XDR_FREE) {
        release(pixels);
        return TRUE;
    }
    bool done = false;
    void* data = pixels->data;
    if (!prepare_count(xdrs, &pixels->count, &data, max, 1, 0, &done))
        return FALSE;
    pixels->data = static_cast<unsigned char*>(data);
    if (done)
        return TRUE;
    // On a big-endian host memory already has the wire order. On a little-endian one the 2-byte
    // pixel 0x1234 lies as 34 12 and must go out as 12 34.
    const bool reorder = host_is_little_endian && (pixel_size == 2 || pixel_size == 4);
    // Encoding must not alter the caller's pixels, so the swap writes to the inline buffer or a
    // copy; decoded bytes can be swapped in place afterwards.
    if (xdrs->x_op == XDR_ENCODE && reorder)
        return encode_swapped_pixels(xdrs, pixels->data, pixels->count, pixel_size);
    if (!xdr_opaque(xdrs, reinterpret_cast<char*>(pixels->data), pixels->count))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE && reorder)
        swap_pixels(pixels->data, pixels->data, pixels->count, pixel_size);
    return TRUE;
}

} // namespace eq_xdr
