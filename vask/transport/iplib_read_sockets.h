#ifndef VASK_IPLIB_READ_SOCKETS_H
#define VASK_IPLIB_READ_SOCKETS_H

// Connection sockets in use by a transport thread: a receive thread that reads one, a send
// thread that writes one, or a stream message in transit. Closing one from elsewhere only
// shuts it down (which wakes its user); the user closes it when it lets go, so the socket's
// number cannot be handed to a new connection while the old user still reads or writes it.

namespace vask {

// The user a thread is: unique among the running threads.
const void* thisThread();
// user reads or writes sck from now on.
void adoptSocket(int sck, const void* user);
// user is done with sck: the socket is closed when a close was asked for meanwhile.
void releaseSocket(int sck, const void* user);
// Shuts the socket down and closes it, or leaves the close to its user; a thread that is the
// socket's user closes it at once.
void closeSharedSocket(int sck);
// The same for a stop's close, whose last close (here or by the socket's user) leaves the
// number to the server sockets' watch (srvip::closeOnceUnwatched).
void closeSharedSocketOfAStop(int sck);
// In a forked child: closes the child's copy of a socket that a thread of the parent reads or
// writes, without the shutdown that would end the parent's use of it (a socket this thread
// reads, the child forked in a callback of its receiver, is closed as the receiver lets it go).
// False when no thread reads or writes the socket: the caller knows whether it is a socket.
bool closeCopyOfAParentsSocket(int sck);

} // namespace vask

#endif
