#ifndef VASK_CLIENT_MCA_H
#define VASK_CLIENT_MCA_H

// Multi-channel arrays: links to single channels of a device that the server offers as one
// array (codes 140, 180) become elements of one parent link reading the whole array; its
// callback hands every element its channel (and, for elevated arrays, its own status).

#include <cstdint>

#include "vask/client_contbl.h"

struct McaDependent {
    std::int32_t linkId;
    std::int32_t boundParent;  // the link it depended on before it joined, as parentLink holds it
    std::int32_t cancelled;
    McaDependent* next;
};

struct McaLinkItem {
    std::int32_t linkId;  // the array's parent link, negative while not attached
    std::int32_t elevated;
    std::int32_t channels;
    std::int32_t nDependents;
    McaDependent* dependents;  // newest first
    char context[32 + 1], server[32 + 1], property[64 + 1], device[64 + 1];
    McaLinkItem* prev;
    McaLinkItem* next;
};
using McaLinkEntry = McaLinkItem;

extern McaLinkItem* mcaLnkLst;  // newest first

McaLinkItem* getMcaLinkEntry(const char* context, const char* server, const char* property, const char* device);
McaLinkItem* addMcaLinkEntry(const char* context, const char* server, const char* property, const char* device,
                             int channels, int elevated);
int addDependentLinkToMca(McaLinkItem* record, int linkId);
void cancelDependentLinkInMca(McaLinkItem* record, int linkId);
void rmvDependentLinkFromMca(McaLinkItem* record, int linkId);
void movDpdToMca(ConTblEntry* link, McaLinkItem* record);
int removeMcaLinkEntry(McaLinkItem* record);
void rmvMcaLinkList();
// In a forked child letting the client it came with go: the list as another thread of the
// parent may have left it, dropped without a walk (its records stay allocated there, once).
void abandonMcaLinkList();
// -1: the element takes the parent's status; 0: it got a status of its own.
int putMcaValues(McaLinkItem* record, ConTblEntry* parent, ConTblEntry* element);
void _cbMcaXRef(int parentLinkId, int code, void* record);
// A closing element hands its role to its first dependent and leaves the array.
void closeMcaElement(ConTblEntry* link);
int isMcaLinkCallback(LinkCallback callback);

#endif
