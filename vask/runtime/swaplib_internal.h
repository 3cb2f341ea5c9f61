#ifndef VASK_SWAPLIB_INTERNAL_H
#define VASK_SWAPLIB_INTERNAL_H

#include <mutex>

#include "vask/swaplib.h"

namespace vask {

// The registry's one lock: the list, every entry's key list, and the definition of an
// entry's fields. Lookups take it too, so that a walk never meets an entry being freed, a key
// being added or a size being raised. Recursive: definitions look tags up under it. Nothing
// that waits on another thread or the network runs under it.
std::recursive_mutex& structRegistryLock();
using StructRegistryHold = std::lock_guard<std::recursive_mutex>;

// The packed bytes of a field, which the next field follows; 2 when its nested structure is
// not registered.
int packedFieldSize(const StructFieldEntry* field, int* size);

// Stores record size and reserved count, makes the zero-filled reserved space and marks the
// entry sealed; 60 (entry left unsealed) when the space cannot be made.
int sealStructEntry(StructRegistryEntry* entry, int recordSize, int count);

// The entry of a tag that may still take fields, made when missing: 0 with *entry set, or
// the code that refuses the tag (invalid, out of memory, sealed). *created tells whether the
// entry was made by this call, when created is not null.
int openEntryForFields(const char* tag, StructRegistryEntry** entry, bool* created = nullptr);

// Takes an entry out of the registry and frees it (an entry made for fields that were then
// refused).
void discardStructEntry(StructRegistryEntry* entry);

// Gives a registered entry another tag (a layout learned under a temporary one).
void retagStructEntry(StructRegistryEntry* entry, const char* tag);

} // namespace vask

#endif
