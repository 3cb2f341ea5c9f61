/*
 * Cuts text at each separator into views of the caller's characters, which must outlive the
 * pieces.
 */
#include "tovel/split.h"

namespace tovel {

SmallVector<string_view, 2> split(string_view text, char separator)
{
    SmallVector<string_view, 2> pieces;
    std::size_t start = 0;
    for (std::size_t found = text.find(separator); found != string_view::npos;
         found = text.find(separator, start)) {
        detail::emplace_back(pieces, text.substr(start, found - start));
        start = found + 1;
    }
    // The rest is a piece even when empty: "a," gives "a" and "".
    detail::emplace_back(pieces, text.substr(start));
    return pieces;
}

} // namespace tovel
