#ifndef VASK_SYSLIB_THREAD_H
#define VASK_SYSLIB_THREAD_H

// How every vask library thread is started (attributes, priority, detached or joinable,
// name), the thread-priority settings, the threading switches and the election of the one
// thread that runs the system cycle. A thread handle is the platform's id; 0 means none.

#include <pthread.h>

#include <atomic>

namespace vask {

// The kinds of library threads; each has one row of settings in the start table.
enum class ThreadKind {
    background,     // "BkgTask": a module's background task
    sendStream,     // "SndStream": a reply over a STREAM connection
    recvStream,     // "RcvStream": a client's stream connection
    clientCycle,    // "ClnCycle"
    serverCycle,    // "SrvCycle"
    scavenger,      // the history-file scavenger (default attributes, no name)
    reinit,         // the warm restart (no name)
    scheduler,      // "SchdTask"
    tcpSend,        // "SndTcp"
    tcpRecv,        // "RcvTcp"
    globals,        // "RcvGlb"
    multicast,      // "RcvMcast"
    contract,       // "cntHdr": a contract served in its own thread
    addressLookup,  // "AddrLookup": the address look-ups the servers' answers ask of the client
};

typedef void* (*ThreadBody)(void* argument);

// Starts a thread of a kind running body(argument), named as its kind: the handle, or 0 when
// none was started (the kind's guard refused, or the platform did; logged).
pthread_t startThread(ThreadKind kind, ThreadBody body, void* argument);
// The thread name of a kind, or null.
const char* threadKindName(ThreadKind kind);

} // namespace vask

// Priorities: 0 inherits the creator's scheduling, else round-robin at that priority.
extern int srvThreadPriority, clnThreadPriority, bkgThreadPriority;
// What threads of each class actually got.
extern int srvRunningPriority, clnRunningPriority, bkgRunningPriority;
// Set by the server-cycle and client-cycle threads: the priorities are then fixed.
extern int gSrvThreadRunning, gClnThreadRunning;
// Each clamps to -99..99 and returns the priority in force (refused while running).
int SetServerThreadPriority(int priority);
int GetServerThreadPriority();
int SetClientThreadPriority(int priority);
int GetClientThreadPriority();
int SetBackgroundThreadPriority(int priority);
int GetBackgroundThreadPriority();
// All three: 0 when each took exactly the priority, else 92.
int SetKernelPriority(int priority);

// Threading switches.
extern int useMultiThreadedBackgroundTasks;     // -1
extern int useMultiThreadedEquipmentFunctions;  // 0
extern int useMultiThreadedStockFunctions;      // -1
void SetUseMultiThreadedBackgroundTasks(int flag);
int GetUseMultiThreadedBackgroundTasks();
void SetUseMultiThreadedEquipmentFunctions(int flag);
int GetUseMultiThreadedEquipmentFunctions();
void SetUseMultiThreadedStockFunctions(int flag);
int GetUseMultiThreadedStockFunctions();

// Start guards: the cycle threads start only while their flag is set (and clear it); the
// scavenger, globals and multicast threads not while theirs is (their bodies clear it).
// Start guards, set and read by other threads.
extern std::atomic<int> gNeedToStartClnCycleThread, gNeedToStartSrvCycleThread, gScavangerThreadBusy;
extern std::atomic<int> glbRecvThreadActive, mcstRecvThreadActive;
// The globals and multicast receive threads, joined by the client stop, the process cycle's end
// and CloseClientMutexSet (joinSharedThread).
extern pthread_t hGlbThread, hMcstThread;

// Attribute preparation: 0, 20 for no attribute, 148 when the platform refuses the priority.
int initAttr(const char* label, pthread_attr_t* attr, int priority);
int setAttrParams(const char* label, pthread_attr_t* attr, int priority);

void SetThreadName(const char* name);
void YieldThread();
pthread_t GetThreadHandle();
// Joins a thread, waiting at most ms milliseconds (negative: without limit): 0 for a 0
// handle, else the join's result (ETIMEDOUT when the time passed).
int WaitForThreadTerminationEx(pthread_t thread, int ms);
int WaitForThreadTermination(pthread_t thread);
// Joins the thread of a handle that other threads may join too (the receivers' hGlbThread and
// hMcstThread): one caller takes it out and joins, the others wait for that join (ms at most,
// negative without limit). 0 once the thread ended or when there was none, and the handle is
// then 0; else the join's error (ETIMEDOUT) with the handle kept.
int joinSharedThread(pthread_t* handle, int ms);
void ThreadExit(int code);

// -1 when the calling thread is the one elected (the first to ask) to run the system cycle.
int isAllowedSystemCycle();
void resetSystemCycleThread();
// Gives the calling system-cycle thread the client priority: 0, or 148.
extern int cycle_priority_fixed;
int fixSystemCyclePriority();
int dumpThreadPriorities();

#endif
