#ifndef VASK_TOOLKIT_CLIENT_H
#define VASK_TOOLKIT_CLIENT_H

// The client toolkit calls that relinked links use (the lists of servers: toolkit.h).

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

#endif
