/*
 * Replaces a needle from left to right, without overlap, in a new string or in place. Both
 * functions return early on an empty needle, which would match at every position and keep their
 * loops from ending.
 */
#include "tovel/replace.h"

namespace tovel {

std::string replace(string_view haystack, string_view needle, string_view replacement)
{
    if (needle.empty())
        return std::string(haystack);
    std::string result;
    result.reserve(haystack.size());
    std::size_t start = 0;
    for (std::size_t found = haystack.find(needle); found != string_view::npos;
         found = haystack.find(needle, start)) {
        result.append(haystack, start, found - start);
        result.append(replacement);
        start = found + needle.size();
    }
    result.append(haystack, start, string_view::npos);
    result.shrink_to_fit();
    return result;
}

std::string& replace_inplace(std::string& haystack, string_view needle, string_view replacement)
{
    if (needle.empty())
        return haystack;
    // The search resumes behind the inserted text, so a replacement containing the needle is not
    // replaced again: "a" to "aa" ends.
    for (std::size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + replacement.size())) {
        haystack.replace(pos, needle.size(), replacement);
    }
    return haystack;
}

} // namespace tovel
