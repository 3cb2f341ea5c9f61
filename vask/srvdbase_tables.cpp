/*
 * Finds the row of a name in a caller's table of fixed-size records, through a hash index when
 * there is one and by a linear scan otherwise.
 */
#include "vask/srvdbase_tables.h"

#include <cstring>
#include <strings.h>

#include "vask/syslib_strings.h"

namespace {

constexpr int nameWidth = 64;

const char* nameAt(const void* table, int row, int nameOffset, int rowSize)
{
    // Widening row first keeps the byte offset from overflowing int.
    return static_cast<const char*>(table) + static_cast<std::size_t>(row) * rowSize + nameOffset;
}

} // namespace

int getTableIndex(const char* name, XRefNode* const* heads, int numHeads, const void* table, int numRows,
                  int nameOffset, int rowSize)
{
    if (name == nullptr || table == nullptr || numRows <= 0)
        return -1;
    if (heads == nullptr || numHeads <= 0) {
        for (int row = 0; row < numRows; ++row)
            if (strncasecmp(nameAt(table, row, nameOffset, rowSize), name, nameWidth) == 0)
                return row;
        return -1;
    }
    // The index must be built with the same hash, width and number of heads, or present names are
    // missed; nodes pointing past numRows are skipped.
    for (const XRefNode* node = heads[ElfHashN(name, nameWidth) % static_cast<unsigned>(numHeads)]; node != nullptr;
         node = node->next)
        if (node->row < numRows && strncasecmp(nameAt(table, node->row, nameOffset, rowSize), name, nameWidth) == 0)
            return node->row;
    return -1;
}
