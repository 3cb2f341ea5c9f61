#ifndef VASK_SRVDBASE_FAILOVER_H
#define VASK_SRVDBASE_FAILOVER_H

// Failover pairs: a master that also registers a shared failover name, and a slave that
// polls the master's start time, takes that name over when the master stops answering and
// hands it back when the master answers again. One monitor runs per process.

#include <cstdint>

extern int foPollingInterval;  // ms between the monitor's polls (1000, at least 50)
extern int foThreshold;        // failed polls the slave tolerates (5, at least 2)
// The master's start time, written by the monitor link.
extern std::int32_t failoverMasterStarttime;
// Seconds since 1970 at which the idle period after a hand-back ends; 0 for none.
extern std::int32_t foRevertDeadband;

// Values below the minimum are ignored; a running monitor keeps its interval.
void SetFailoverPollingInterval(int milliseconds);
void SetFailoverThreshold(int count);
// 86 for an unknown module, else 0; the module's failover state is left as it was.
int SetFailoverMaster(const char* eqm, const char* failoverName);
int SetFailoverSlave(const char* eqm, const char* failoverName, const char* masterServer);
// The state every registered module shares, -1 when they differ, 0 without modules.
int GetCurrentFailoverState();

// Starts the monitor of the module's master (once per process, only for a module with a
// master server name).
void startFailoverMonitor(const char* eqm);
// The monitor link's callback; reference is the module's ExportListItem.
void _cbFailoverMonitor(int linkId, int code, void* reference);

#endif
