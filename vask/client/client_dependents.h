#ifndef VASK_CLIENT_DEPENDENTS_H
#define VASK_CLIENT_DEPENDENTS_H

// Dependent links: a request equal to a running link latches onto it and shares its data;
// the parent keeps the list of its dependents, newest first, guarded by hDpdLinkMutex.

#include <cstdint>

struct ConTblEntry;

struct DependentLink {
    std::int32_t linkId;
    DependentLink* prev;
    DependentLink* next;
};

// Puts the link (whose parentLink is set) at the head of its parent's list: 0, 20 link or
// parent not valid, 126 a synchronous caller waits on the parent, 132 list lock busy, 51.
int addDependentLink(int linkId);
// Takes the link out of its parent's list and cancels it.
void removeDependentLink(int linkId);
// Frees the whole list of a parent.
void clearDependentLinks(int linkId);
void freeDependentList(ConTblEntry* parent);

#endif
