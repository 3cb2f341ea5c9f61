#ifndef KAVRO_DEMO_LOOPBACK_SERVER_H
#define KAVRO_DEMO_LOOPBACK_SERVER_H

// What a vask server that may serve only on loopback checks before it starts: the library's
// server sockets take every address of the host, so such a server starts only where loopback
// is the sole interface (a private network namespace), and it takes a port offset whose
// server ports are free there (other servers may share the namespace).

namespace loopback_server {

// True when "lo" is the host's only interface.
bool onlyLoopback();
// The first offset from first on (in steps of 7, below last) whose UDP port 9003+o and TCP
// ports 8503+o, 10003+o and 10503+o are free on 127.0.0.1; -1 when none is.
int freeOffset(int first, int last);

} // namespace loopback_server

#endif
