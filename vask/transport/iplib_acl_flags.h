#ifndef VASK_IPLIB_ACL_FLAGS_H
#define VASK_IPLIB_ACL_FLAGS_H

// A module's access-control flags (ExportListItem::aclFlags: 2 the module's network list, 0x20
// property lists, 0x200 device lists). The console, the networks' listing and the server's
// access checks read them while an access list's assignment changes them: whole-word atomic
// reads and changes of the word itself.

#include <cstdint>

#include "vask/syslib_exports.h"

namespace vask::acl {

inline void setFlags(ExportListItem* item, std::uint32_t clear, std::uint32_t set)
{
    __atomic_fetch_and(&item->aclFlags, ~clear, __ATOMIC_RELAXED);
    __atomic_fetch_or(&item->aclFlags, set, __ATOMIC_RELAXED);
}

inline std::uint32_t flagsOf(const ExportListItem* item)
{
    return __atomic_load_n(&item->aclFlags, __ATOMIC_RELAXED);
}

} // namespace vask::acl

#endif
