#include "vask/srvdbase_tables.h"

#include <cstring>
#include <strings.h>

#include "vask/syslib_strings.h"

namespace {

constexpr int nameWidth = 64;

const char* nameAt(const void* table, int row, int nameOffset, int rowSize)
{
    return static_cast<const char*>(table) + static_cast<std::size_t>(row) * rowSize + nameOffset;
}

int asciiLower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// Most names of a chain differ from the one looked for in their first character: that is
// compared first. Two ASCII characters that differ with case folded differ in every locale;
// any other byte is left to the locale's comparison of the whole name.
bool sameName(const char* a, const char* b)
{
    const auto x = static_cast<unsigned char>(a[0]), y = static_cast<unsigned char>(b[0]);
    if (x < 0x80 && y < 0x80 && asciiLower(x) != asciiLower(y))
        return false;
    return strncasecmp(a, b, nameWidth) == 0;
}

} // namespace

int getTableIndex(const char* name, XRefNode* const* heads, int numHeads, const void* table, int numRows,
                  int nameOffset, int rowSize)
{
    if (name == nullptr || table == nullptr || numRows <= 0)
        return -1;
    if (heads == nullptr || numHeads <= 0) {
        for (int row = 0; row < numRows; ++row)
            if (sameName(nameAt(table, row, nameOffset, rowSize), name))
                return row;
        return -1;
    }
    for (const XRefNode* node = heads[ElfHashN(name, nameWidth) % static_cast<unsigned>(numHeads)]; node != nullptr;
         node = node->next)
        if (node->row < numRows && sameName(nameAt(table, node->row, nameOffset, rowSize), name))
            return node->row;
    return -1;
}
