#ifndef VASK_TOOLKIT_CLIENT_H
#define VASK_TOOLKIT_CLIENT_H

// The client toolkit calls that wildcard, multi-channel and filter links use: the device and
// group-member lists of servers (full names and values: toolkit.h).

#include <cstdint>

#include "vask/syslib_formats.h"
#include "vask/toolkit.h"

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
