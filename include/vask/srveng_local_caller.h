#ifndef VASK_SRVENG_LOCAL_CALLER_H
#define VASK_SRVENG_LOCAL_CALLER_H

// A caller of the server's own: a local client of a name of its own (not in the client
// table), the one client of a contract (not in the contract table) that the thread which
// prepared it serves. The server's own module calls name their caller so.

#include "vask/iplib_udpcall.h"
#include "vask/srveng_tables.h"

struct DTYPE;

struct LocalCaller {
    ClnTblEntry client{};
    ContractClient entry{};
    Contract contract{};

    LocalCaller() = default;
    // The contract points at the entry and the entry at the client.
    LocalCaller(const LocalCaller&) = delete;
    LocalCaller& operator=(const LocalCaller&) = delete;
};

// Names the client (16 characters) and makes it the contract's one client, served by the
// calling thread; a caller prepared already is left as it is.
void prepareLocalCaller(LocalCaller* caller, const char* name);
// callEqm (srveng_eqm.h) through the caller's contract, aimed at the module's property entry
// (whose name the module sees) and the device.
int callEqmAs(LocalCaller* caller, ExportListItem* item, PropertyListStruct* entry, const char* device, DTYPE* out,
              DTYPE* in, int access);

#endif
