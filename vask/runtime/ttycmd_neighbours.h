#ifndef VASK_TTYCMD_NEIGHBOURS_H
#define VASK_TTYCMD_NEIGHBOURS_H

// What the console uses of the transport, the client links, the server database, the server
// engine and the alarm and history servers. Of those not built yet the tables are empty and
// the listings, actions and setters do nothing (ttycmd_neighbours.cpp).

#include "vask/srveng_flush.h"    // flushContractTable
#include "vask/srveng_startup.h"  // quitServer, ExitEQPModules
#include <cstdint>

#include "vask/almlib.h"
#include "vask/client_filters.h"
#include "vask/client_globals.h"
#include "vask/client_groups.h"
#include "vask/client_listings.h"
#include "vask/client_stop.h"
#include "vask/client_time_sync.h"
#include "vask/client_triggers.h"
#include "vask/client_wildcards.h"
#include "vask/iplib_bucket.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_listings.h"
#include "vask/ttycmd.h"

// Transport and addressing.

// dbgSckTbl and nDBGsck: the remote debug sessions (iplib_bucket.h).
extern int numNameServers;

// Client links.
// nConnectionTableEntries: the connection table's (client_contbl.h); the network globals
// (client_globals.h), time synchronisation and triggers (client_time_sync.h, client_triggers.h).
// The first link whose key begins with the prefix (length characters, any case), or -1.
int findLinkByKeyPrefix(const char* prefix, int length);
int reAcqAddr(int link);  // link recovery (client_recovery.h)
int dumpRelinkTable();

// Server database.
extern int gEqmListSize;
// getExportedModuleName: the registry's (srvdbase_exports.h).
int dumpRegisteredAdmins();
int dumpFollowerList(const char* eqm);

// Server engine.

// Alarm and history servers; the alarm server's settings, listings and RemoveAllAlarms are
// its own (almlib.h), the history server's manifests too (hstlib.h).

#endif
