#ifndef VASK_CLIENT_BITFIELDS_H
#define VASK_CLIENT_BITFIELDS_H

// The records of a bitfield: an integer value whose bits are split into named fields by
// masks. A client keeps those it learns from a server under the server's address; a server
// keeps its own (srvdbase_bitfields.h holds the list and its functions).

#include <cstdint>

struct BitFieldItem {
    std::int32_t mask;
    std::int32_t shift;  // position of the mask's lowest set bit
    char name[16];
    BitFieldItem* next;
};

struct BitField {
    char address[68];  // empty for this server's own
    char tag[16];
    std::int32_t format;
    BitFieldItem* fields;  // newest first
    BitField* next;
};

// One entry of the layout answer (NAME16I): a field's name and mask, the last one the tag and
// the bitfield's format.
struct BitFieldFormatEntry {
    char name[16];
    std::int32_t value;
};

#endif
