/*
 * Strips characters of a given set from one or both ends of a text. The _sv functions return a
 * view into the input, which must outlive it; the others copy that view into a string.
 */
#include "tovel/trim.h"

namespace tovel {

namespace {
enum class Ends { left, right, both };

string_view trim_ends(string_view text, string_view characters, Ends ends)
{
    if (text.empty())
        return {};
    if (characters.empty())
        return text;
    const std::size_t first = text.find_first_not_of(characters);
    // The text holds nothing but characters to strip; past this point last is a valid position
    // too.
    if (first == string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(characters);
    // For " a " and a space, first and last are both 1: both ends keep 1 to 2, left keeps 1 to 3,
    // right keeps 0 to 2.
    const std::size_t begin = ends == Ends::right ? 0 : first;
    const std::size_t end = ends == Ends::left ? text.size() : last + 1;
    return text.substr(begin, end - begin);
}
} // namespace

string_view trim_sv(string_view text, string_view characters)
{
    return trim_ends(text, characters, Ends::both);
}

string_view trim_left_sv(string_view text, string_view characters)
{
    return trim_ends(text, characters, Ends::left);
}

string_view trim_right_sv(string_view text, string_view characters)
{
    return trim_ends(text, characters, Ends::right);
}

std::string trim(string_view text, string_view characters)
{
    return std::string(trim_sv(text, characters));
}

std::string trim_left(string_view text, string_view characters)
{
    return std::string(trim_left_sv(text, characters));
}

std::string trim_right(string_view text, string_view characters)
{
    return std::string(trim_right_sv(text, characters));
}

} // namespace tovel
