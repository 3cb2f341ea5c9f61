#ifndef VASK_SRVDBASE_H
#define VASK_SRVDBASE_H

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

// Settings the server database takes from the runtime's environment reading.
extern int MinPollingRate;  // the minimum polling interval in ms, 10..1000 (20)
int SetMinimumAllowedPollingInterval(int milliseconds);
extern int gAllowRemoteManagement;
void SetAllowRemoteManagement(int flag);
// Which files remote clients may read: 0 only "fec.log", 1 relative paths and files of the
// log or database directory, 2 any file. Clamped to 0..2.
extern int gLogFileAllowScan;
void SetLogFileAllowScan(int level);
int GetLogFileAllowScan();
// Non-zero: the server home's common database files are no fall-back.
extern int ignoreCommonDbFiles;

// Stand-alone: no name server; the own address is the loopback address.
extern int gSystemRunningStandAlone;
void SetStandAlone(int flag);
int IsStandAlone();

// The server's default device context (32 characters; empty until the server registers).
extern char gDeviceContext[32 + 1];

#endif
