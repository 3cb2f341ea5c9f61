#ifndef VASK_IPLIB_READ_SOCKETS_H
#define VASK_IPLIB_READ_SOCKETS_H

// Connection sockets that a receive thread reads. Closing one from another thread only shuts
// it down (which wakes the reader); the reader closes it when it ends, so the socket's number
// cannot be handed to a new connection while the old reader still polls it.

namespace vask {

// The calling thread reads sck from now on.
void adoptReadSocket(int sck);
// The reader ends: the socket is closed when another thread asked for it meanwhile.
void releaseReadSocket(int sck);
// Shuts the socket down and closes it, or leaves the close to its reader.
void closeSharedSocket(int sck);

} // namespace vask

#endif
