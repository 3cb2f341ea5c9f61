#ifndef VASK_SRVDBASE_REGISTRATION_INTERNAL_H
#define VASK_SRVDBASE_REGISTRATION_INTERNAL_H

struct ExportListItem;

namespace vask::registration {

constexpr unsigned exportFlag = 0x1, groupFlag = 0x2, failoverFlag = 0x4, allDone = 0x7;

// An empty server context takes the module's, an empty module context the server's.
void settleContext(ExportListItem* item);

} // namespace vask::registration

#endif
