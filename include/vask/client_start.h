#ifndef VASK_CLIENT_START_H
#define VASK_CLIENT_START_H

// The client start: settings from the environment, the connection table, the address tables
// and the client transport; and slot 0 of the table, which carries name-server requests.

#include <atomic>
#include <cstdint>

#include "vask/syslib_formats.h"

// -1 once the start completed; set last by the start (release), so that a caller that reads it
// set (acquire) without the client mutex sees everything the start made.
extern std::atomic<int> gInitClientDone;
extern std::uint32_t gSystemStartupTime;  // seconds; set at the first start
extern int gClnWorkAreaBytes;             // the size the work areas were made for; 0 before

// Starts the client once: 0, 81 client mutex, 51 no table, 12 no work area, or the code of
// the address tables or the transport.
int initClient();
// The transport part of the start; mode is the local UDP port (0: any).
int initClientTransport(int mode);
// Readies both receive work areas for size bytes: 0, or 51 when they cannot hold it.
int initClnWorkArea(int size);
// Fills slot 0 for one name-server request: the caller's buffers are used, not copied, and
// input that does not fit into one block is left out. 0, or 12 without a name-server entry.
int prepNameServerEntry(DTYPE* output, DTYPE* input, const char* context, const char* server, const char* device,
                        const char* property);

#endif
