#ifndef VASK_CLIENT_LINKS_PROCESS_H
#define VASK_CLIENT_LINKS_PROCESS_H

// The process whose client start made the links in the table. A forked child comes with its
// parent's links, whose contracts the servers keep for the sockets the child shares with its
// parent (the same ports): a cancel that the child's stop sent for one of them would end the
// parent's subscription. The child's stop of the client it came with therefore closes those
// links without a cancel; its own start makes the links from then on its own.

// At a start of the client.
void noteLinksOfThisProcess();
// Whether the links are another process's: a forked child's until its own start.
bool linksOfAnotherProcess();

namespace vask {

// A forked child whose parent (or an earlier ancestor) had started the client comes with that
// client: its table, lists and sockets as the parent's threads left them at the fork, some of
// them perhaps in the middle of a change. The child's first client call of any kind lets that
// client go before it does what it was asked (client_stop.cpp). True once in such a child, to
// the call that takes it over, which then calls inheritedClientLetGo; a call of another thread
// meanwhile waits until the client is let go (one load on every later call).
bool takeTheInheritedClient();
void inheritedClientLetGo();

} // namespace vask

#endif
