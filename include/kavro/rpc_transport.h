#ifndef KAVRO_RPC_TRANSPORT_H
#define KAVRO_RPC_TRANSPORT_H

#include <sys/socket.h>

struct sockaddr_in;

namespace kavro {

// How long a reachability probe waits for an answer.
constexpr int rpc_probe_timeout_ms = 600;

// Reachability probe from a reserved port: true when the host answered within timeout_ms,
// also with a refusal; false for silence or an immediate failure.
bool rpc_touch(const sockaddr_in& address, int timeout_ms);
// The same for an address of any family (IPv4 or IPv6) of the given length.
bool rpc_touch(const sockaddr* address, socklen_t length, int timeout_ms);

// Byte order marker of image replies; always 0.
int get_endian();

} // namespace kavro

// The SIGPIPE handler: writes "connect. event " and the local time to standard output.
// Async-signal-safe.
void sig_handler(int signal);

#endif
