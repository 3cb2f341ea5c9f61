// Directory search results for the readers of their entries, without a server. The first
// byte is the room for group ids (byte % 16); the rest are the entries: lines
// "attribute:value" (a line without ':' is an attribute without values; lines of one
// attribute in a row are its values), entries apart by an empty line. The same entries go to
// the name-service lookup (server entries, then EPICS record entries), to each kind of
// listing and to the reading of group ids.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ldap_entries_fuzz {

// The number of names the listings took and of group ids read.
int feed(const std::uint8_t* data, std::size_t size);

} // namespace ldap_entries_fuzz
