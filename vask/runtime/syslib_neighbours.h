#ifndef VASK_SYSLIB_NEIGHBOURS_H
#define VASK_SYSLIB_NEIGHBOURS_H

// What the runtime reads of the server engine, the server identity, the name servers, the
// client transport and the alarm server (each defined by its owner; the server identity's in
// syslib_neighbours.cpp).

#include <atomic>
#include <cstdint>

// System lifecycle (syslib_lifecycle.cpp).
extern std::atomic<int> ServerExitCondition;  // 0 running; non-zero while the process exits
// Server engine.
// The server's services are started. Read by the modules' background tasks while a start or
// stop writes it: whole-word loads and stores.
extern int gInitVaskServicesDone;
extern int gStockResourceBusy;
extern int gRunServerCycleInSeparateThread;
extern int gSchedulePropertyLazy;
// System lifecycle: a warm restart is pending.
extern int _gNeedWarmRestart;
// System lifecycle: the pause of a warm restart, seconds.
extern int _gReinitIdleTime;
// Server identity and the name servers.
extern char gFecName[16 + 1];
extern int gIsEquipmentNameServer;
extern int gIsGroupNameServer;
// Client transport: ends the client receive loop's poll (clnip.h), so that a pass holding the
// client mutex lets a claim of it have the mutex.
void wakeReceiveLoop();
// Alarm server: set while the local alarm server runs (almlib.h).
extern int AlarmServerInitialized;
// Raises the file-error alarm (21) for a path on the first registered module; nothing while
// the alarm server does not run.
void setFileErrorAlarm(const char* path);

#endif
