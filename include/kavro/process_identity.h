#ifndef KAVRO_PROCESS_IDENTITY_H
#define KAVRO_PROCESS_IDENTITY_H

#include <string>

// What the RPC credential tells about the calling process besides its ids: the process name
// (client_procname_get) and facility, both from the process-wide client state.
#include "kavro/EqCall.h"

namespace kavro {

// The process facility text, "CLIENT" unless the host program set another.
std::string get_process_facility();

} // namespace kavro

#endif
