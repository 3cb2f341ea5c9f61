#ifndef VASK_SRVDBASE_H
#define VASK_SRVDBASE_H

#include <cstdint>

// Server registration of tagged structures.

// Whether sealing a structure is logged (-1, the default) or not (0).
extern int logStructureEntries;

// Whether BOOLEAN arrays are held as one byte per value in native records (-1) or as 32-bit
// values (0, the default); on the wire they are always 32-bit. Set during configuration.
extern int gMarshallBooleanAsByte;
void SetMarshallBooleanAsByte(int flag);
int GetMarshallBooleanAsByte();
// With the setting on: direction 0 narrows count 32-bit booleans at the start of the buffer
// in place to bytes (1 for non-zero), any other widens count bytes into 32-bit values. The
// buffer holds count 32-bit values. Nothing with the setting off.
void marshallBoolean(void* buffer, int count, int direction);

// Appends a field to a structure that is not sealed. A STRUCT (519) field names its nested
// structure as "<tag>name", or by the whole name. 0, 62 invalid tag, 60, 40 sealed, 136 no
// closing '>', 2 nested tag unknown or format not allowed.
int AddFieldToStruct(const char* tag, int offset, int count, int format, const char* name);
// Closes a structure: record size (raised to the packed size unless of variable length) and
// count reserved records. 0, 62 invalid tag, 12 unknown tag, 60.
int SealTaggedStruct(const char* tag, int size, int count);

// Process-wide settings: plain variables set during configuration (no locks). Booleans are
// -1 or 0; setters with limits clamp.
extern int MinPollingRate;  // the minimum polling interval in ms, 10..1000 (20)
int SetMinimumAllowedPollingInterval(int milliseconds);
int GetMinimumAllowedPollingInterval();
// The system cycle deadband in ms (10); setting it marks it fixed.
extern int gCycleDeadbandFixed;
void SetSystemCycleDeadband(int milliseconds);
int GetSystemCycleDeadband();
extern int gAllowRemoteExit, gAllowRemoteInit, gAllowRemoteReset;
void SetAllowRemoteManagement(int flag);
int GetAllowedRemoteManagement();
// Which files remote clients may read: 0 only "fec.log", 1 relative paths and files of the
// log or database directory, 2 any file. Clamped to 0..2.
extern int gLogFileAllowScan;
void SetLogFileAllowScan(int level);
int GetLogFileAllowScan();
// Non-zero: the server home's common database files are no fall-back.
extern int ignoreCommonDbFiles;
void SetIgnoreCommonFiles(int flag);
int GetIgnoreCommonFiles();
void SetConfigurationCoded(int flag);
int GetConfigurationCoded();
void SetInitializeIdle(int flag);
extern int gAutoAdjustWorkAreaSize;
void SetAutoAdjustWorkAreaSize(int flag);
extern int MaxNumGCasts, GCastTblCapacity;
void SetGCastTableCapacity(int capacity);
int GetGCastTableCapacity();
extern int gRejectOverloadedMetaProperties;
void SetRejectOverloadedMetaProperties(int flag);
int GetRejectOverloadedMetaProperties();
extern int gEnforceMcaAccess;
void SetEnforceMultiChannelAccess(int flag);
int GetEnforceMultiChannelAccess();
extern int gSchedulerInterval;  // ms; 0 runs the scheduler every cycle
void SetSchedulerInterval(int milliseconds);
int GetSchedulerInterval();
void SetServerCycleIdle(int flag);
int GetServerCycleIdle();
// Contracts' renewal length, 60..32767, and its multiplier (length / 60, 1..500).
extern int gSubRenewalLength, gSubRenewalMultiplier;
void SetSystemSubscriptionRenewalLength(int length);
int GetSystemSubscriptionRenewalLength();
extern int enforceMcaAcquisition;
void SetEnforceMcaAcquisition(int flag);
int GetEnforceMcaAcquisition();
extern int gSynchronizeContracts;
void SetSystemSynchronizeContracts(int flag);
int GetSystemSynchronizeContracts();
extern int gRetardSingleContractRemoval;
void SetRetardSingleContractRemoval(int flag);
int GetRetardSingleContractRemoval();
void SetAllowBackgroundTaskReentrancy(int flag);
int GetAllowBackgroundTaskReentrancy();
int GetAllowNetworkAddressResolution();
extern long long appmktime;
extern char appmkversion[64 + 1];
void SetAppDate(long long seconds);
void SetAppVersion(int major, int minor, int build);

// Stand-alone: no name server; the own address is the loopback address. Only before the
// server started: afterwards 135.
extern int gSystemRunningStandAlone;
int SetStandAlone(int flag);
int IsStandAlone();

// The server's default device context (32 characters; empty until the server registers).
extern char gDeviceContext[32 + 1];

// Entries of the directory whose name contains the pattern's text (leading '*' skipped, cut
// at the next '*'); the first capacity names are copied. 0 for an empty pattern or a
// directory that cannot be opened.
int getFilesOfType(const char* path, const char* pattern, char (*names)[64], int capacity);
// -1 when such an entry exists; 0 also while the configuration is coded.
int hasFilesOfType(const char* path, const char* pattern);
// The working directory at the first call ("unavailable" when unknown).
const char* SystemGetStartupDirectory();
// The command line with blanks between the arguments, read once; null when unreadable.
const char* SystemGetStartupCommand();
int SystemGetProcessId();
// Stops the system and ends the process.
void haltServer();

// Physical memory in bytes, 0xFFFFFFFF when larger or not known.
unsigned getAvailableMemoryBytes();
// Grows the server work area (at most half the memory): 0, 74 or 132. Asked within a module's
// call, whose output may lie in the area, it is left to the cycle's next pass (0).
int adjustWorkAreaSize(unsigned size);
// Makes the largest size asked within calls since the last time: 0, 74 or 132 (the size stays
// asked for then).
int applyDeferredWorkAreaSize();

// The system attributes: settings reachable by name (case ignored).
struct SystemAttributeInfo {
    char name[32];
    std::int32_t format;
};
constexpr int nSystemAttributes = 18;
// 20, 25 for a count below 1, else 0: min(count, 18) rows, count out 18.
int GetSystemAttributeList(SystemAttributeInfo* list, int* count);
// 20, 141 unknown name, 73 read-only, 2 format, else 0.
int SetSystemAttribute(const char* name, const void* value, int format);
int GetSystemAttribute(const char* name, void* value, int format);

#endif
