#ifndef VASK_SRVENG_LEFT_RUNS_H
#define VASK_SRVENG_LEFT_RUNS_H

// The runs that a flush left to their threads (abandonOwnThread), and what a stop or a warm
// restart keeps for them. Such a run may still read anything a run can reach (srveng_own_thread.h
// lists it): while one is out, a stop or warm restart takes its tables out of use at once (the
// next start makes fresh ones beside them) but frees them only when the last of the runs out at
// that stop has ended, in that run's thread. A run left out later reaches the tables made since,
// not these: it keeps only what the stops after it keep. At the end of the process they stay
// where they are, with the log line that kept them.

#include <functional>

// A run left to its thread, in the order they were left (0: none).
using LeftRun = unsigned long long;
// abandonOwnThread, once a run is left to its thread: the run's ticket, which the run's thread
// hands back as it ends.
LeftRun noteRunLeftToItsThread();
void noteLeftRunEnded(LeftRun run);
// The runs left to their threads that have not ended yet.
int leftRunsOut();
// Calls release now when no left run is out; otherwise keeps it, logging what is kept, and the
// end of the last of the runs out now calls it. release runs without any lock of the keeper held.
void releaseOrKeepForLeftRuns(const char* what, std::function<void()> release);
// Holds every module of ExportList for the left runs (holdModuleForRun), released as above:
// the modules' removal that follows leaves each to its holders instead of freeing it.
void keepModulesForLeftRuns();

// A test seam: a run calls reached at the places where it is inside what a stop frees ("history
// ring", "log file", ...), and a stop as it is about to wait for a table a run may be reading
// ("history table") and once it closed the servers, before it frees anything ("servers
// closed"); the server cycle between its read of a set exit condition and its count of the
// exit pass ("exit condition read"); null: nothing is called.
struct RunReachSeam {
    void (*reached)(const char* where);
};
void setRunReachSeam(const RunReachSeam* seam);
void runReaches(const char* where);

#endif
