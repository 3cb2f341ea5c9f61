#pragma once

#include "tovel/small_vector.h"
#include "tovel/string_view.h"

namespace tovel {

// Views of the pieces between separators: n separators give n + 1 pieces,
// empty ones included.
SmallVector<string_view, 2> split(string_view text, char separator);

} // namespace tovel
