#ifndef VASK_TCYCLER_H
#define VASK_TCYCLER_H

// The cycle timer of a client-only process: the thread "tcycler" runs the system cycle over
// and over between SystemStartCycleTimer and SystemKillCycleTimer. Start and kill are
// serialised; the thread detaches itself at its end, and the waiters learn of that end
// through a condition, never by joining it.

#include <pthread.h>

#include <atomic>

extern std::atomic<int> cycleStarted;     // the timer has been started
extern std::atomic<int> cycleTerminated;  // the thread must end
extern std::atomic<int> cycle_busy;       // a system cycle runs in the thread
extern std::atomic<int> gSystemInitialized;  // the start task ran; until then the thread sleeps
extern std::atomic<int> gTmrThreadDetached;
extern std::atomic<pthread_t> hTmrThread;
extern int gSystemDelay;  // ms the thread sleeps before initialisation (20)
extern int putCommandsInCmdlog;  // -1
// A host closing the library dynamically may kill a timer it never started.
extern std::atomic<int> gDynamicClose;

void SystemStartCycleTimer();
void VaskStartCycler();
void SystemSetCycleTimer();
// Closes the links, ends the thread and, once every library thread has ended (bounded
// wait), closes the clients and destroys the mutex sets; a thread still running leaves them
// in place.
void SystemKillCycleTimer();
void VaskStopCycler();
// Waits for the thread to end, once; afterwards it returns at once.
void SystemWaitCycleTimer();
void VaskLoadCycler();
void VaskStopCyclerEpilog();
// True when the cycle timer's thread runs and the calling thread is another one.
bool cycleRunsInAnotherThread();
int LaunchRuntimeDebugWindow();
// At most 511 characters appended to "cycler.log" in the working directory, with a line end.
void cyclog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SetPutCommandsInCmdlog(int flag);
int GetPutCommandsInCmdlog();

#endif
