#ifndef VASK_SRVDBASE_NEIGHBOURS_H
#define VASK_SRVDBASE_NEIGHBOURS_H

// What the module and property registries call of the rest of the server database, of the
// server engine and of the alarm and history servers.

#include <cstdint>

#include "vask/almlib.h"  // the local alarm server
#include "vask/hstlib.h"  // the local history server: historyInit, AppendHistoryInformation
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_listings.h"  // GetSystemVersionString
#include "vask/srvdbase_devfiles.h"  // GetEqpDeviceNames, GetDeviceAclInfo
#include "vask/srvdbase_manifests.h"  // updateFecManifest
#include "vask/srvdbase_regions.h"   // getRegionRules, GetValidDeviceRegion
#include "vask/srvdbase_users.h"     // getFollowersFromFile
#include "vask/srveng_settings.h"    // SetServerTransportCeiling
#include "vask/srveng_startup.h"     // the start-up marks

struct ExportListItem;
struct PropertyListStruct;
struct EqmDeviceEntry;
struct DTYPE;

// The server engine's scratch work area (its intake keeps its own receive buffer).
extern void* tmpWorkArea;
extern int tmpWorkAreaSize;

// The links of ExportList change only through these two, under the list's own lock, which the
// lookups of srvdbase_exports.h hold for their walk: a module's thread looks modules up while a
// stop, in another thread, takes others out and frees them. The lock is held for the walk or
// the link change alone, never while anything else is called or waited for.
void linkExportEntry(ExportListItem* item);
// Takes the module of that local name (null: the first) out of the list: the entry, or null.
ExportListItem* unlinkExportEntry(const char* localName);

// Drops the property lookup's last answer when it is of that module, whose entries are freed
// now: a module made later at the same address must not get them.
void forgetPropertyLookupsOf(const ExportListItem* item);

#endif
