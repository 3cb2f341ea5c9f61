// The client's address cache files of arbitrary bytes: an input is a sequence of parts framed
// as fuzz_datagrams.h says (the tags unused), written in turn as "eqpdbase.csv" (servers),
// "fecaddr.csv" (front ends), "GROUPS/CTX/GRP.csv" (the members of the group server GRP) and
// "GROUPS/CTX/MEMBER/devices.csv" (the devices a member holds) of a private directory; a file
// without its part is absent. The servers looked up: SRV in context CTX and in any context,
// and the group GRP for device DEV; each one found is checked against the files and written
// back to them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace address_cache {

// Reads the files: the lookups that found an address.
int read(const std::uint8_t* data, std::size_t size);

} // namespace address_cache
