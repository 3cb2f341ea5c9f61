#ifndef VASK_IPLIB_NETS_INTERNAL_H
#define VASK_IPLIB_NETS_INTERNAL_H

// What loading and editing the network lists share.

#include <cstdint>
#include <mutex>

#include "vask/iplib_nets.h"

namespace vask::nets {

// Serialises loading, adding and removing: only they replace a list, so they read lists
// without the read lock while holding it.
std::recursive_mutex& editMutex();

// The network of a text "address[/bits]" (64 characters): IPv4 texts give IPv4 entries,
// IPv6 texts IPv6 ones (IPv4-mapped texts IPv4). Without "/bits" the prefix is the address
// length, or 24 for an IPv4 text ending in ".255", or in ".0" unless it begins with "0."
// when guessPrefix is set. The prefix is kept within 16 and the address length.
IpNetEntry parseNet(const char* text, bool guessPrefix);

// The address bytes of an IPv4 (4) or IPv6 (16) entry.
const unsigned char* netBytes(const IpNetEntry& entry);

// "address" or "address/bits" (bits not 32), at most 40 + 4 characters.
void netText(const IpNetEntry& entry, char* text, std::size_t size);

// Makes newArray (newCount entries) the list's under the write lock; frees the old array.
void publish(std::int32_t* count, IpNetEntry** array, std::int32_t newCount, IpNetEntry* newArray);

} // namespace vask::nets

#endif
