#ifndef VASK_SYSLIB_SETTINGS_H
#define VASK_SYSLIB_SETTINGS_H

// Process-wide settings of the vask runtime: server pacing, the die policy, the work area,
// the server flags, and the thread priorities and threading switches. Booleans are -1 or 0;
// setters store their argument as given unless noted.

#include <atomic>

struct ExportListItem;

extern int gBurstLimit;       // packets, at least 1
extern int gCycleDelay;       // milliseconds, at least 0
extern int gCycleMicroDelay;  // microseconds, at least 0
// The system tick in milliseconds: short waits and the idle sleep of the cycle.
extern int gSystemTick;
// -1 while the network time synchronisation is used.
extern int useGlobalSynchronization;

// Each stores the bounded value and returns it.
int SetBurstLimit(int packets);
int GetBurstLimit();
int SetCycleDelay(int milliseconds);
int GetCycleDelay();
int SetCycleMicroDelay(int microseconds);
int GetCycleMicroDelay();

// The die policy: what stops a server process. dieFunction is told the reason first; a set
// gDieAnotherDay skips the next stop once.
extern int gCatchConsoleBreak;
extern int gDieOnAddrInUse;
extern int gDieOnFecIsAlias;
extern int gDieOnSocketErrors;
extern int gDieAnotherDay;
typedef void (*DieFcn)(const char* reason);
extern DieFcn dieFunction;
void SetCatchConsoleBreak(int flag);
int GetCatchConsoleBreak();
void SetDieOnAddressInUse(int flag);
int GetDieOnAddressInUse();
void SetDieOnFecIsAlias(int flag);
int GetDieOnFecIsAlias();
void SetDieOnSocketError(int flag);
int GetDieOnSocketError();
void SetDieAnotherDay(int flag);
void SetDieFunction(DieFcn function);

// The process runs the server side: only then are log files written. Never cleared.
extern std::atomic<int> gIsRunningAsServer;
void SetRunAsServer();
// -1 while requests are answered with 152 (waiting for registration).
extern int ServerWaiting;
void SetServerWaiting(int flag);
int GetServerWaiting();
// -1 once the server side is initialised.
extern int ServerInitialized;
int GetServerInitialization();

// The work area (system transport) size, 65535 bytes by default. Before server
// initialisation a size above 65536 replaces it; the call marks the process as a server.
extern int MaxSystemTransportSize;
int setWorkAreaSize(int size);
int SetWorkAreaSize(int size);
int GetWorkAreaSize();

// Refused (logged) after server initialisation.
void SetUseGlobalSynchronization(int flag);
int GetUseGlobalSynchronization();

// The idle state of a module and of modules registered later; a module with a non-zero
// state refuses scheduling with 163. The module's entry, or null when it is not registered.
extern int gEqmInitializedIdleState;
ExportListItem* SetServerIdleState(const char* module, int state);
int GetServerIdleState(const char* module);

#endif
