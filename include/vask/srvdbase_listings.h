#ifndef VASK_SRVDBASE_LISTINGS_H
#define VASK_SRVDBASE_LISTINGS_H

// The console's "get" listings of a server: clients and contracts of the server engine,
// modules with their properties, devices and device groups, history records and alarm-watch
// entries, statistics, settings, environment, time, version, messages and address. Each
// prints through ttyoutput and reads the tables without their locks (a table that changes
// meanwhile may print half old, half new). The dump forms are the console's entry points.

// Library build information: 0.
int dumpVersion();
int dumpBuildInfo();
// Server time; a new data time stamp is made: 0.
int dumpServerTime();
int outputServerTime();
// The message ring, newest first: 0.
int dumpMessageList();
// The client table; one client: 0, 37 for an index outside the table.
int dumpConsumerList();
int outputConsumerList();
int dumpConsumerStats(int index);
int outputConsumerStats(int index);
// The contract table; one contract: 0, 37 for an index outside the table.
int dumpContractList();
int outputContractList();
int dumpContractStats(int index);
int outputContractStats(int index);
// The server's name, address, port offset and registration: 0.
int dumpFecAddr();
// Registered modules: 0.
int dumpEqmList();
int outputEqmList();
// A module's properties (the first 100): 0, 86 for no such module, or the property
// registry's code.
int dumpEqmProperties(const char* eqm);
int outputEqmProperties(const char* eqm);
// A module's devices that are not reserved: 0 or 86.
int dumpEqmDevices(const char* eqm);
int outputEqmDevices(const char* eqm);
// A module's multi-channel device groups (at most 16): 0, 86, 152 without a device table.
int dumpMcaDeviceMembers(const char* eqm);
int outputMcaDeviceMembers(const char* eqm);
// History records and alarm-watch entries of a module (6 characters, any case), or of all
// modules for none: 0.
int dumpEqmHistories(const char* eqm);
int outputEqmHistories(const char* eqm);
int dumpEqmAlmWatch(const char* eqm);
int outputEqmAlmWatch(const char* eqm);
// Server, client and directory settings: 0.
int dumpSettings();
int outputSettings();
// The library's environment variables, "not set" for those absent: 0.
int dumpEnv();
// Server statistics: 0.
int dumpServerStats();
int outputServerStats();

// The element count shown for a contract's data of size elements: a STRUCT's size divided
// by the packed size of its tag when that is positive, the number in the tag of a STRING or
// KEYVALUE when positive, else the size.
int getSizeInElements(int size, int format, const char* tag);

constexpr int vaskBuildId = 5705;
// The library version of SystemVersion: major, minor and the revision of its last two bytes.
struct LibraryVersion {
    int major, minor, revision;
};
LibraryVersion libraryVersion();
// The host's byte order.
bool isBigEndianHost();
// "major.minor.revision:build", made once; the same buffer on every call.
const char* GetSystemVersionString();

#endif
