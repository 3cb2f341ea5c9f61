#ifndef KAVRO_PROCESS_IDENTITY_H
#define KAVRO_PROCESS_IDENTITY_H

#include <string>

// What the RPC credential tells about the calling process besides its ids; both come from
// the process-wide client state (EqCall.h).

// The process name: the command's first word after its last '/'.
const char* client_procname_get();

namespace kavro {

// The process facility text, "CLIENT" unless the host program set another.
std::string get_process_facility();

} // namespace kavro

#endif
