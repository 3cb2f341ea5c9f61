/*
 * Joins text pieces into one new string. Each cat overload puts its arguments into a range, and
 * join walks that range twice: once to add up the lengths, once to append into the reserved
 * result.
 */
#include "tovel/cat.h"

namespace tovel {

namespace {
template <typename Parts, typename ViewOf>
std::string join(const Parts& parts, ViewOf view_of)
{
    std::size_t length = 0;
    for (const auto& part : parts)
        length += view_of(part).size();
    std::string result;
    result.reserve(length);
    for (const auto& part : parts)
        result.append(view_of(part));
    return result;
}

string_view view_of_pointee(const ConvertingStringView* part)
{
    return part->view();
}
} // namespace

std::string cat(const ConvertingStringView& a, const ConvertingStringView& b)
{
    // An array cannot hold references, so the parts go in as pointers, which view_of_pointee
    // follows.
    const ConvertingStringView* parts[] = {&a, &b};
    return join(parts, view_of_pointee);
}

std::string cat(const ConvertingStringView& a, const ConvertingStringView& b, const ConvertingStringView& c)
{
    const ConvertingStringView* parts[] = {&a, &b, &c};
    return join(parts, view_of_pointee);
}

std::string cat(std::initializer_list<ConvertingStringView> parts)
{
    return join(parts, [](const ConvertingStringView& part) { return part.view(); });
}

} // namespace tovel
