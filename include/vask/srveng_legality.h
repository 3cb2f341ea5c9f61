#ifndef VASK_SRVENG_LEGALITY_H
#define VASK_SRVENG_LEGALITY_H

// Whether a request may be served: the module, the property, the access modes the property
// asks for and, for writes, the caller's credentials and the access deadband.

#include <cstdint>

#include "vask/iplib_udpcall.h"
#include "vask/srveng_tables.h"

struct ExportListItem;
struct PropertyListStruct;

// -1 while a globals server's one-time synchronisation pass runs: the access-mode checks
// are skipped for the rest of its packet.
extern int gOneTimeSyncPass;

// 0 when the request may be served, else its code. property (65 bytes) may be rewritten to
// the name an alias stands for; client may be null (internal calls); eqmEntry, prpEntry
// optional; status (192 bytes) gets the module's text for 121, 157 and 167, else is emptied.
int IsIllegalProperty(const char* eqm, char* property, const char* device, const ClnTblEntry* client, int access,
                      ExportListItem** eqmEntry, PropertyListStruct** prpEntry, char* status);
// The caller's own admission to a write, or to any access of a property exclusive to the
// lock holder: credentials (none for "MESSAGE"), then the access lock of an exclusive
// property. base is the property without its meta suffix; entry and client may be null
// (without a client there is nothing to check). 0, 105 or 165.
int clientMayAccess(const ClnTblEntry* client, ExportListItem* module, const PropertyListStruct* entry,
                    const char* base, const char* device, int access);
// Subscribers of exclusive properties other than the lock holder get one more delivery:
// ncontracts.
int lockToExclusiveRead(const ClnTblEntry* holder);
// -1 when the request reads one element of a multi-channel array: its index and the
// channel count, and the array's name in parent (65 bytes) when given.
int IsMcaElement(const ContractHeader* header, const PropertyListStruct* entry, int* index, int* count, char* parent);

#endif
