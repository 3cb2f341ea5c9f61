// The cells of rows the server writes for its own readers and for others (its manifests):
// a name with a ',' would shift every column behind it, one with a line break start a row.
#include <cstring>
#include <string>

#include "vask/dbtools.h"

bool csvRowCell(const char* text, std::size_t width, std::string& cell)
{
    cell.clear();
    const std::size_t length = text != nullptr ? strnlen(text, width) : 0;
    bool comma = false;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The reader takes a '"' anywhere as the start of a quoted cell.
        if (c < 0x20 || c == 0x7f || c == '"')
            return false;
        comma = comma || c == ',';
    }
    if (comma)
        cell.append(1, '"').append(text, length).append(1, '"');
    else
        cell.assign(text != nullptr ? text : "", length);
    return true;
}
