#include "kavro/process_identity.h"

#include <errno.h>

// Interim source of the process identity until the process-wide client state provides it.

const char* client_procname_get() { return program_invocation_short_name; }

namespace kavro {

std::string get_process_facility() { return "CLIENT"; }

} // namespace kavro
