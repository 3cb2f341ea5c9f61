#include "syslib_neighbours.h"

#include "vask/iplib_udpcall.h"

// interim: the variables stand in for their owners (server engine, server
// identity, name servers, alarm server) until those are built; all start cleared.
int gInitVaskServicesDone = 0;
int gStockResourceBusy = 0;
int gRunServerCycleInSeparateThread = 0;
int gSchedulePropertyLazy = 0;
char gFecName[16 + 1] = "";
int gIsEquipmentNameServer = 0;
int gIsGroupNameServer = 0;
int AlarmServerInitialized = 0;

