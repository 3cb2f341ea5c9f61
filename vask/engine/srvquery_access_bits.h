#ifndef VASK_SRVQUERY_ACCESS_BITS_H
#define VASK_SRVQUERY_ACCESS_BITS_H

// The access bits of a contract, as the stock query handlers test them.

namespace vask::srvquery {

constexpr int accessRead = 0x01, accessWrite = 0x02, accessLastCall = 0x80;

} // namespace vask::srvquery

#endif
