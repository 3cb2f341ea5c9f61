#ifndef KAVRO_CLIENT_EQ_VASK_LOCK_H
#define KAVRO_CLIENT_EQ_VASK_LOCK_H

// The bridge mutex: it serialises the bridge's calls into the vask library from client
// threads. It exists from vask_init to vask_fini.

#include <mutex>

// The bridge mutex, locked. Throws std::system_error with EPERM when the bridge is not
// initialised.
std::unique_lock<std::mutex> vask_bridge_lock();

#endif
