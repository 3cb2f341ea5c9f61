#ifndef VASK_CLIENT_CONTBL_ABANDON_H
#define VASK_CLIENT_CONTBL_ABANDON_H

// In a forked child letting the client it came with go: the connection table, its replaced
// arrays and the name-server entry, as another thread of the parent may have left them in the
// middle of a change (an entry half made or half emptied, its buffers half freed, an array half
// replaced), are dropped without a walk. They stay allocated in the child, once: bounded by
// the parent's table at the fork. The child's start makes a table of its own.
void abandonConnectionTable();

#endif
