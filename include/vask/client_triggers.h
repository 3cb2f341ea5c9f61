#ifndef VASK_CLIENT_TRIGGERS_H
#define VASK_CLIENT_TRIGGERS_H

// The machine-cycle trigger and the state triggers: subscriptions to a cycler's cycle number
// and to a context's declared state. A new cycle number runs the registered trigger functions
// and makes the system data stamp; a changed state is handed to the state-change functions of
// the equipment modules of its context.

#include <cstdint>

typedef void (*CycleTriggerFcn)(int cycleNumber, int status, void* reference);

// One state trigger per context; declaredState is the subscription's buffer.
struct StateTrigger {
    char context[32];
    char declaredState[64];
    char lastState[64];
    StateTrigger* next;
};
extern StateTrigger* staTrgLst;

extern std::int32_t gCycleNumber;
extern int gCycleOffset;
extern int gSystemDataStampDly;  // ms
extern int gSystemDataStampRb;   // the stamp received
extern double gSystemDataStampTs;  // its arrival, monotonic seconds
extern int gIgnoreCentralServices;
extern char gCyclerNumberKey[132 + 1];

// 0; 135 fn with this reference is registered already; 60 out of memory. Without module or
// property (either null) both stay empty and nothing is scheduled.
int RegisterCycleTriggerFunction(CycleTriggerFcn fn, const char* eqm, const char* property, void* reference);
// 0; 12 not registered.
int UnregisterCycleTriggerFunction(CycleTriggerFcn fn, void* reference);
void SetSystemStampOffset(int offset);
int GetSystemStampOffset();
void SetSystemStampDelay(int ms);
int GetSystemStampDelay();
// Puts the received stamp in force and schedules the registered properties.
void applySystemDataStamp();
// The server cycle's pass: applies a received stamp once the delay has passed.
void applyDelayedSystemDataStamp();
// 0 or the code; later calls return the stored result once started.
int SystemStartCycleTrigger();
void cbCycleTrigger(int cbId, int status);
// 0; 8 the key does not exist; 49 this process serves it; 57 fewer than three parts; 64 the
// key's server is a kavro request module.
int assertTriggerKeyExists(const char* role, const char* key);
// 0 or the code (8 no such key, 60 out of memory).
int SystemStartStateTrigger(const char* context, const char* keyword);
void cbStateTrigger(int cbId, int status, void* record);

#endif
