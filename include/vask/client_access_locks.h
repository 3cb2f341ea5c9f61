#ifndef VASK_CLIENT_ACCESS_LOCKS_H
#define VASK_CLIENT_ACCESS_LOCKS_H

// Access locks: exclusive write access to a server through its "ACCESSLOCK" property. The
// client keeps the locks it holds and renews persistent ones (type 2) before they run out.

// Type 0 to 3 in the low byte; 0x0200 sets the lock synchronously. Duration in seconds (0..60;
// type 2 always 60). Returns the trial's or the set's completion code.
int SetAccessLock(const char* context, const char* server, int lockType, int duration);
int _setAccessLock(const char* context, const char* server, int lockType, int duration);
int _tryAccessLock(const char* context, const char* server, int lockType);
void _cbAccessLock(int linkId, int code);
// Null names: the first lock held. 158 none, 132 list busy, else the release's code.
int rmvAccessLock(const char* context, const char* server);
int FreeAccessLock(const char* context, const char* server);
// 20 null name, 158 not locked, 159 expired, else the lock's status.
int GetAccessLockStatus(const char* context, const char* server);
// The server's three NAME32 texts on its current lock (second and third may be null).
int GetAccessLockInformation(const char* context, const char* server, char* first, char* second, char* third);
// Renews the persistent locks that are due; run by the client cycle.
void checkAccessLockItems();
// -1 while any lock is held.
int accessLocksHeld();

#endif
