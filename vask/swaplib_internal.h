#ifndef VASK_SWAPLIB_INTERNAL_H
#define VASK_SWAPLIB_INTERNAL_H

#include "vask/swaplib.h"

namespace vask {

// The packed bytes of a field, which the next field follows; 2 when its nested structure is
// not registered.
int packedFieldSize(const StructFieldEntry* field, int* size);

// Stores record size and reserved count, makes the zero-filled reserved space and marks the
// entry sealed; 60 (entry left unsealed) when the space cannot be made.
int sealStructEntry(StructRegistryEntry* entry, int recordSize, int count);

} // namespace vask

#endif
