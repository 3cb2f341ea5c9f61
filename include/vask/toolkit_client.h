#ifndef VASK_TOOLKIT_CLIENT_H
#define VASK_TOOLKIT_CLIENT_H

// The client toolkit calls that wildcard, multi-channel and filter links use: full-name
// splitting, value reading and storing, and the device and group-member lists of servers.

#include <cstdint>

#include "vask/syslib_formats.h"
#include "vask/toolkit.h"

// "<device path>[<property>]" or "<device path>/<property>": device (133 bytes) and property
// (65 bytes), 0; 20 for null arguments, 5 when the name has neither form.
int parseFullDeviceName(const char* name, char* device, char* property, int addHistorySuffix);

// The first count values as 32-bit integers or doubles: 0 or a code.
int GetValuesAsLong(const DTYPE* dout, std::int32_t* values, int count);
int GetValuesAsDouble(const DTYPE* dout, double* values, int count);
// Element index of src (srcCount elements of srcFormat, srcElementSize bytes each) into dout
// in dout's format: 0, 20 null arguments or an element size below the format's, 63 index out
// of range, or the converter's code.
int PutValuesFromAny(DTYPE* dout, const void* src, int srcFormat, int isSigned, int srcElementSize, int srcCount,
                     int index);

// The layout of a structure tag from the server at address ("/context/server[/device]") or
// the local structure cache, registered and keyed to that server: 0, 135 when a layout is
// keyed to it already, 20, 62, 103 for an answer without its closing row, or the code of the
// registration or of the failed query and cache read.
int acquireAndRegisterStruct(const char* address, const char* tag, int count);
int AcquireAndRegisterStruct(const char* address, const char* tag, int count);

struct ConTblEntry;
// Relinked links: the caller's structure field (or bitfield field) cut out of the delivery
// into the caller's buffer, then the caller's callback.
void mapAndCallbackStructField(ConTblEntry* link);
void mapAndCallbackBitfield(ConTblEntry* link);

// The member servers of a group (32-byte names): 0 with count set, or a code.
int GetSystemGroupMembers(const char* context, const char* groupName, char* names, int* count);
// The device names (64 bytes each) of a server, at most *count: 0 with count set, 25 for a
// capacity below 1, 20 for null arguments, or the code of the server's answer.
int GetSystemDevices(const char* serverName, const char* property, char* names, int* count);
// As GetSystemDevices; the device mask filter belongs to the complete toolkit.
int GetWildcardDevices(const char* serverName, int mask, char* names, int* count);
// The count behind a stock list property of a server ("DEVICES": "NDEVICES"): the count, -20
// for null arguments, -36 when the count property is no stock property, else the negated code.
int GetNumberOf(const char* name, const char* what);

#endif
