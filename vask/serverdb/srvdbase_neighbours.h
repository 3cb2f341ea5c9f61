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

#endif
