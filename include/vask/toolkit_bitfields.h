#ifndef VASK_TOOLKIT_BITFIELDS_H
#define VASK_TOOLKIT_BITFIELDS_H

// Single members of bitfield and structure properties, addressed as PROPERTY.MEMBER, and
// the layouts of bitfields learnt from their servers.

#include "vask/syslib_formats.h"

// The bitfield format of an integer format's width and back (INT16 563/513, BYTE 562/514,
// INT32 and DEFAULT 564/515, INT64 565/518); other formats unchanged.
unsigned short GetBitfieldFormat(int format);
unsigned short GetIntegerFormat(int format);
// The integer member of the first element of a compound value: 0, 20, 23 empty, 2 format.
int GetIntValue(const DTYPE* data, int* value);
// -1 for a tagged bitfield (562-564) or structure (519) object, else 0.
int isBitfieldAccess(const DTYPE* data);
int isTaggedStructAccess(const DTYPE* data);
// -1 when name ends in ".member" of the bitfield (address may be null) or structure of the
// tag; member (17 bytes) takes the member name. A recognised bitfield member cuts the name at
// the dot; the structure test cuts it as soon as it finds a dot, also when it answers 0.
int isBitfieldProperty(const char* address, const char* tag, char* name, char* member);
int isStructProperty(const char* tag, char* name, char* member);
// Learns a bitfield's layout from the server of fullName ("/context/server[/device]").
// 0, 20, 135 known already, or the code of the name or the call.
int acquireAndRegisterBitfield(const char* fullName, const char* tag);
int AcquireAndRegisterBitfield(const char* fullName, const char* tag);

#endif
