#ifndef VASK_SYSLIB_SYSTEM_H
#define VASK_SYSLIB_SYSTEM_H

#include <atomic>

// The top of the process life: the server start (_SystemInit), the system cycle that every
// vask process runs over and over in one thread, the stop, the reset after the modules were
// freed, the warm restart, and small process-wide settings and queries. Flags are -1 or 0.

// "probestart" (and the first probe) start the clock; any other text prints the time since
// the previous probe on the console and restarts it.
void SystemTimeProbe(const char* text);
// Bytes of the process's total program size; 0 when unknown.
long SystemGetMemory();

typedef void (*SystemHookFcn)();
extern SystemHookFcn _preSysIniFcn, _postSysIniFcn;  // _postSysCycFcn: the console's
// 2 once _SystemInit ran; set by whichever thread is in a server pass, read by any.
extern std::atomic<int> gServerCycleState;
extern int gEqmSyncLockCount;
extern int gRequireAcknowledgments;  // 1
// Set by the server cycle, read by whatever thread stamps data (a module's among them).
extern std::atomic<int> gSystemDataStamp;
extern int gIsDynamicLoad;  // a host may set it
extern int gWarmRestartCountdown;  // system cycles before a requested warm restart runs (5)

// The server start: 0, 81 when the server mutex cannot be had, or the resources' code. A
// second call after success logs and returns 0.
int _SystemInit(int foreground);
// One system cycle: non-zero asks to be called again without pause; 0 when the caller is not
// the cycle thread (after a tick's sleep).
int _SystemCycle(int checkForeground);
// One server cycle when modules are registered and the server cycle has no thread of its own,
// then one client cycle when the connection table has entries.
void _SystemEngine();
// Sleeps ms once; a negative value sleeps for ever.
void _SystemDelay(int ms);
// Stops the runtime; a non-zero exitProcess ends the process. A server whose start-up has not
// finished after 1000 ticks is ended with a non-zero status (start-up/stop deadlock).
int _SystemStop(int exitProcess);
// The status the process ends with when the system stop ends it (0 until set: by a remote
// exit, or 1 after a stop asked for by a name conflict).
extern int gSystemExitCode;
int _SystemReset(int level);
// Requests a warm restart after idleSeconds (negative: 0); it runs in the sixth system cycle.
int SystemReInit(int idleSeconds);
int SetSystemReinitIdleTime(int seconds);
// One step of a requested warm restart (called by each system cycle).
void _SystemReInit();
void _reinit(int seconds);
void SetPreSystemInitFunction(SystemHookFcn fn);
void SetPostSystemInitFunction(SystemHookFcn fn);
void SetSystemCleanupFunction(SystemHookFcn fn);
// 0; 135 locked already; 85 the mutex cannot be had. Unlock: 0; 81 the release failed.
int LockEquipmentModules();
int UnlockEquipmentModules();

// Queries and settings.
// 4 bytes: 5, 2, 0, 5.
int SystemVersion(unsigned char* version);
// 0; 20 for no name.
int SetSystemUserName(const char* name);
// The code's short text, "[not a system error code!]" outside the table; 0 with a buffer
// (32 characters and the terminator), else the text "[null pointer passed!]" is returned.
const char* GetSystemErrorString(int code, char* buffer);
void SetSystemUseDataProtection(int flag);
int GetSystemUseDataProtection();
void SetSystemRequireAcknowledgments(int flag);
int GetSystemRequireAcknowledgments();
void SetSystemDataStamp(int stamp);
int MakeSystemDataStamp();
int IsServerRunning();
int VaskLoadedDynamically();
// Scheduled properties only wake the scheduler (lazy, -1) or run it at once (0).
void SetSystemSchedulePropertyLazy(int flag);
int GetSystemSchedulePropertyLazy();
// The contract whose module call runs now (the last one started): its id, -1 when none, and
// its index in the contract table. Outside the server cycle, while the cycle holds the contract
// table, GetLastContractId and GetContractAccessRate answer from what the engine published of
// that table slot when it last changed the table.
int GetLastContractId();
// The id of the contract of the module that the calling thread serves now; -1 when none.
int GetContractId(const char* eqm);
// Delivers the listed properties ("P1,P2<DEV>|P3") now: their contracts are due at once
// (with a custom status when flags has 0x8000: flags & 0xFFF), then the scheduler runs, or is
// woken in lazy mode. 0; 20 null argument; 86 unknown module; 152 module not initialised;
// 163 module idle.
int _SystemSchedulePropertyEx(const char* eqm, const char* properties, int flags);
int _SystemScheduleProperty(const char* eqm, const char* properties);
int _SystemFireEvent(const char* eqm, const char* properties);
// Logs the reset of each listed channel-array property and delivers them with status 171.
int ResetMultiChannelProperty(const char* eqm, const char* properties);
int GetLastContractTableId();
// The polling interval (ms) of the contract at tableId (negative: the one whose call runs
// now); 0 for an index outside the table.
int GetContractAccessRate(int tableId);

#endif
