#ifndef VASK_TOOLKIT_CLIENT_H
#define VASK_TOOLKIT_CLIENT_H

// The client toolkit calls that wildcard, multi-channel and filter links use: the device and
// group-member lists of servers (full names and values: toolkit.h).

#include <cstdint>

#include "vask/syslib_formats.h"
#include "vask/toolkit.h"

// The member servers of a group (32-byte names): 0 with count set, or a code.
int GetSystemGroupMembers(const char* context, const char* groupName, char* names, int* count);
// The device names (64 bytes each) of a server, at most *count: 0 with count set, 25 for a
// capacity below 1, 20 for null arguments, or the code of the server's answer.
int GetSystemDevices(const char* serverName, const char* property, char* names, int* count);
// As GetSystemDevices; the device mask filter belongs to the complete toolkit.
int GetWildcardDevices(const char* serverName, int mask, char* names, int* count);

#endif
