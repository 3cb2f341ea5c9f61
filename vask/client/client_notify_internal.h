#ifndef VASK_CLIENT_NOTIFY_INTERNAL_H
#define VASK_CLIENT_NOTIFY_INTERNAL_H

#include <cstdint>

#include "vask/client_contbl.h"

namespace vask::notify {

// The link's output as the reference for the next change check.
void keepLastData(ConTblEntry* link);

} // namespace vask::notify

#endif
