/*
 * Compares, views and copies C texts given with a length or limit; the comparison and the view
 * accept null pointers.
 */
#include "kavro/c_strings.h"

#include <cstring>

#include "tovel/string_util.h"

namespace kavro {

bool are_c_strings_equal(const char* lhs, std::size_t lhs_length, const char* rhs,
                         std::size_t rhs_length) noexcept
{
    if (lhs == nullptr && rhs == nullptr)
        return true;
    // A null text differs from an empty one: null against "" with length 0 is unequal, while two
    // nulls are equal above.
    if (lhs == nullptr || rhs == nullptr || lhs_length != rhs_length)
        return false;
    return std::strncmp(lhs, rhs, lhs_length) == 0;
}

tovel::string_view safe_string_view(const char* text, std::size_t max_length) noexcept
{
    if (text == nullptr)
        return {};
    // memchr stops at max_length, so texts without a terminating zero are safe.
    const void* zero = std::memchr(text, 0, max_length);
    // Without a zero in range the view spans all max_length characters.
    const std::size_t length =
        zero == nullptr ? max_length : static_cast<std::size_t>(static_cast<const char*>(zero) - text);
    return tovel::string_view(text, length);
}

std::string safe_string(const char* text, std::size_t max_length)
{
    return tovel::safe_string(text, max_length);
}

} // namespace kavro
