#ifndef VASK_CLIENT_SETTINGS_H
#define VASK_CLIENT_SETTINGS_H

// The switches with which a program tunes the vask client, and the adjustments of a running
// link (attributes, notification tolerance, queue depth, callback delay).

#include <atomic>

#include "vask/client_contbl.h"

// Process-wide settings (flags: -1 on, 0 off).
extern int gAlwaysRetry;                         // -1
extern int gUseSynchronousNotification;          // 0
extern int SystemSuppressHeartbeatNotification;  // -1
extern int gClnRecvQueueDepth;                   // 10
extern int useMultiThreadedCycler;               // 0, stored only
extern int GlobalHeartbeat;                      // s, 1
extern double gSyncTolerance;                    // s, 0.1
extern char gKavroUserName[16 + 1];

// The last link error, its source (0 local, 1 remote) and its text.
extern std::atomic<int> lastLnkErr;  // written by every thread that completes a link
extern std::atomic<int> lastLnkErrSrc;
extern char gLastStatusString[192 + 1];

void SetAutoLinkWatchdogs(int flag);
void SetAlwaysRetry(int flag);
int GetAlwaysRetry();
void UseMultiThreadedCycler(int flag);
void UseSynchronousNotification(int flag);
void SetGlobalsHeartbeat(int seconds);
int GetGlobalsHeartbeat();
void SetClnRecvQueueDepth(int depth);
int GetClnRecvQueueDepth();
void SetSynchronizationTolerance(double seconds);
double GetSynchronizationTolerance();
void SetAutoLinkErrorAlarms(int flag);
int GetAutoLinkErrorAlarms();
void SetKavroUserName(const char* name);
const char* GetKavroUserName();
void SetInterpretConsoleCommands(int flag);
int GetInterpretConsoleCommands();
void SetClientBurstLimit(int packets);
// The millisecond part of the stored time-out.
int SetClientTimeout(int ms);
void SetSuppressHeartbeatNotification(int flag);

// Per link.
void SetLinkQueueDepth(int linkId, int depth);
void SetLinkCallbackDelay(int linkId, int cycles);
int GetLinkCallbackDelay(int linkId);
// Zero pollRate and access, a null callback and callback id 0xEEEEEEEE keep the link's value;
// mode 0 keeps its mode and grouping. 0, 63, 12, 99 or the multicast listener's code.
int ModifyLinkAttributes(int linkId, int access, int pollRate, LinkCallback callback, int mode, int callbackId);
// 0, 58 invalid link, 60 no memory. Count 0 means to the end of the output.
int SetNotificationToleranceEx(int linkId, float absolute, float relative, int first, int count, int kind);
int SetNotificationTolerance(int linkId, float absolute, float relative);

#endif
