#ifndef VASK_SRVDBASE_TABLES_H
#define VASK_SRVDBASE_TABLES_H

// Name-keyed tables of fixed rows with an optional cross-reference: chains of row indexes
// keyed by ElfHash of the name modulo the number of heads.

#include <cstdint>

struct XRefNode {
    std::int32_t row;
    XRefNode* next;
};

// The index of the row whose name (64 characters at nameOffset in rows of rowSize bytes, case
// ignored) equals name, or -1; with heads only the name's chain is walked.
int getTableIndex(const char* name, XRefNode* const* heads, int numHeads, const void* table, int numRows,
                  int nameOffset, int rowSize);

#endif
