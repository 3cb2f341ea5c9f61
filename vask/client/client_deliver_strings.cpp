// Texts in deliveries: zero-terminated strings walked only within the bytes that arrived.

#include <cstring>

#include "client_deliver_internal.h"
#include "vask/swaplib.h"

namespace {

constexpr std::size_t timePrefix = 16;

} // namespace

namespace vask::deliver {

// The pointers lead into bytes, which must outlive their use. For "ab\0cd\0" of length 6 the slots
// get offsets 0 and 3, and the walk ends with at equal to 6.
std::uint32_t textPointers(char** slots, std::size_t count, const char* bytes, std::size_t length)
{
    std::size_t at = 0;
    std::uint32_t stored = 0;
    while (stored < count && at < length) {
        const void* end = std::memchr(bytes + at, '\0', length - at);
        if (end == nullptr)
            break;
        slots[stored++] = const_cast<char*>(bytes + at);
        at = static_cast<std::size_t>(static_cast<const char*>(end) - bytes) + 1;
    }
    return stored;
}

std::uint32_t historyTexts(unsigned char* destination, const unsigned char* source, std::uint32_t capacity,
                           std::uint32_t length, const char* carried)
{
    std::size_t at = 0;
    std::uint32_t records = 0;
    // At least one byte must follow the time for a text to exist. Since at never exceeds length,
    // the subtraction cannot wrap.
    while (length - at > timePrefix) {
        const unsigned char* text = source + at + timePrefix;
        const void* end = std::memchr(text, '\0', length - at - timePrefix);
        if (end == nullptr)
            break;
        // The record's size covers time, text and zero byte: with at 0 and the text "abc" the zero
        // lies at 19, giving 20.
        const std::size_t size = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - source) + 1 - at;
        if (at + size > capacity ||
            cfHistorySwap(carried, source + at, destination + at, 0, static_cast<int>(size)) != 0)
            break;
        ++records;
        at += size;
    }
    return records;
}

} // namespace vask::deliver
