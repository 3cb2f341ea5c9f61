#ifndef VASK_CLIENT_INHERITED_H
#define VASK_CLIENT_INHERITED_H

// A forked child comes with the client its parent had started: the parent's links, sockets and
// the lists and tables that its other threads (readers, the cycle, receivers, a stop or a start)
// may have been changing at the moment of the fork, and whose changes never end in the child.
// The child's first client call of any kind lets that client go (as CloseClients(-1) does)
// before it does what it was asked: a read of the child's then reads over sockets of its own
// and takes no answer meant for its parent, and no stop of the child's walks or frees what a
// thread of the parent left half changed.

// The part of that stop that takes the inherited client out: closes the child's copies of the
// client's sockets (none with a shutdown, which would end the parent's use of the socket they
// share) and drops the client's tables and lists without a walk; what they hold stays
// allocated in the child, once. The stop then runs on empty tables.
void abandonTheInheritedClient();

// At the start of a client call that may be the first of a forked child: lets the client it
// came with go when it is (client_stop.cpp).
void letGoOfAnInheritedClient();

#endif
