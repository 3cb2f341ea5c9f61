/*
 * Copies arrays while reversing the bytes of each item. The public functions turn their item count
 * into bytes, let swap_blocks handle whole 16-byte blocks where SSE2 is available, and give the
 * offset it reached to swap_items, which finishes item by item. Without SSE2 that offset is 0 and
 * swap_items does all the work.
 */
#include "eq_byte_order.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace eq_byte_order {

namespace {

#if defined(__SSE2__)
// Swaps the two bytes of every 16-bit lane.
inline __m128i swap_bytes_in_16(__m128i v)
{
    // 0x1234 gives 0x3400 from the left shift and 0x0012 from the right one, together 0x3412.
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

// Swaps the 16-bit lanes of every 32-bit item, then the bytes: all four bytes reversed.
inline __m128i swap_32(__m128i v)
{
    // One shuffle serves the low four lanes, the other the high four. 0x11223344 becomes
    // 0x33441122 here and 0x44332211 after the byte swap.
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    return swap_bytes_in_16(v);
}

inline __m128i swap_64(__m128i v)
{
    // Reverses the order of the four lanes in each 64-bit half; the byte swap completes the
    // reversal.
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    return swap_bytes_in_16(v);
}

// Applies swap to every 16-byte block; returns the bytes done.
template <__m128i (*swap)(__m128i)>
std::size_t swap_blocks(unsigned char* dst, const unsigned char* src, std::size_t bytes)
{
    std::size_t i = 0;
    // 100 bytes take one round of 64 and two of 16, so 96 is returned and 4 bytes are left.
    // Sixteen is a multiple of each item size, so no item is split.
    for (; i + 64 <= bytes; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), swap(a));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), swap(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 32), swap(c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 48), swap(d));
    }
    for (; i + 16 <= bytes; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), swap(a));
    }
    return i;
}
#endif

template <class Word, Word (*reverse)(Word)>
void swap_items(unsigned char* dst, const unsigned char* src, std::size_t from, std::size_t bytes)
{
    // from has to be a multiple of the item size. Going through w allows unaligned buffers, and
    // reading before writing lets dst equal src.
    for (std::size_t i = from; i < bytes; i += sizeof(Word)) {
        Word w;
        std::memcpy(&w, src + i, sizeof w);
        w = reverse(w);
        std::memcpy(dst + i, &w, sizeof w);
    }
}

// Wrapped in functions because a compiler built-in has no address to pass as a template argument.
uint16_t reverse_16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t reverse_32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t reverse_64(uint64_t v) { return __builtin_bswap64(v); }

} // namespace

void copy_swapped_16(unsigned char* dst, const unsigned char* src, std::size_t items)
{
    const std::size_t bytes = items * 2;
#if defined(__SSE2__)
    const std::size_t done = swap_blocks<swap_bytes_in_16>(dst, src, bytes);
#else
    const std::size_t done = 0;
#endif
    swap_items<uint16_t, reverse_16>(dst, src, done, bytes);
}

void copy_swapped_32(unsigned char* dst, const unsigned char* src, std::size_t items)
{
    const std::size_t bytes = items * 4;
#if defined(__SSE2__)
    const std::size_t done = swap_blocks<swap_32>(dst, src, bytes);
#else
    const std::size_t done = 0;
#endif
    swap_items<uint32_t, reverse_32>(dst, src, done, bytes);
}

void copy_swapped_64(unsigned char* dst, const unsigned char* src, std::size_t items)
{
    const std::size_t bytes = items * 8;
#if defined(__SSE2__)
    const std::size_t done = swap_blocks<swap_64>(dst, src, bytes);
#else
    const std::size_t done = 0;
#endif
    swap_items<uint64_t, reverse_64>(dst, src, done, bytes);
}

} // namespace eq_byte_order
