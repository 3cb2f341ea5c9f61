#ifndef VASK_SRVENG_STARTUP_H
#define VASK_SRVENG_STARTUP_H

// Completing the server's start on the first passes of its cycle, and its stop.

#include <atomic>

// Set once LastMinuteInitialization ran; read by every thread that runs a server pass.
extern std::atomic<int> gLastMinuteInitializationDone;
extern int gExportListEmptyInitialization;  // -1 when the server started without modules
extern int SystemRunning;                   // -1 from the start-up's end until the servers close

// The equipment modules' start (a module registered later starts at once) and the running
// mark: 1.
int LastMinuteInitialization();
// -1 while the process has registered modules, a registered server name or a delayed
// service start: the system cycle then runs the server cycle inline.
int hasServerWork();
// Starts every registered module not started yet.
void InitEqpModules();
// Restores the module's device attributes kept in settings files (z position, mask, region,
// location, description): 0, or 86 for a module not registered.
int RestoreStockValues(const char* module);
// Modules that take their device names from ".NAM" properties get them now.
void devNamesInitialization();
// Each module's device and property manifests (not in a name server).
void dumpExportManifests();
// -1 once the module was started, 0 before; 86 for a module not registered.
int ServerIsInitialized(const char* module);
int FecIsInitialized();
void ResetLastMinuteInitialization();

// An orderly stop: the exit condition becomes 1 unless set; the previous one when it was.
int quitServer();
// Stores n (negative ignored); n above 0 in a server process also wakes the scheduler
// thread so that it ends, and closes the client links.
void SetServerExitCondition(int n);
// Stops serving: the exit condition becomes 1 unless set, the scheduler thread is woken to
// end, the server sockets close, the start-up marks are cleared and "fec.xml" is forgotten
// (its records freed) so that a later start reads the configuration again.
void CloseServers();
// The whole stop: the servers close, the contracts get their last call, the modules are
// freed, then the contract and client tables, the work area and the bit-field definitions.
void stopServerEngine();
// Marks a stop of the server as under way for its lifetime (stopServerEngine makes one; a
// process's stop makes one around all it frees). Once a stop took the start back
// (ServerInitialized 0) it still frees what a start makes, until it ends: a start asked for
// meanwhile is refused as a redundant one (serverStopUnderWay).
class ServerStopUnderWay {
public:
    ServerStopUnderWay();
    ~ServerStopUnderWay();
    ServerStopUnderWay(const ServerStopUnderWay&) = delete;
    ServerStopUnderWay& operator=(const ServerStopUnderWay&) = delete;
};
bool serverStopUnderWay();
// Stops every module: its background task ends and its exit function runs. 0.
int ExitEQPModules();
// Ends and joins the modules' background tasks, holding no lock: a task may be waiting for
// one (the stop joins them before it takes the kernel mutex).
void JoinEQPBackgroundTasks();
// Stops the modules (their background tasks joined first, outside the kernel mutex) and
// removes them from the list under the kernel mutex; a module whose
// removal keeps failing is left in the list. 0 or the mutex's code.
int FreeEQPModules();

#endif
