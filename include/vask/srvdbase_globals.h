#ifndef VASK_SRVDBASE_GLOBALS_H
#define VASK_SRVDBASE_GLOBALS_H

// Network globals: values a server publishes to the whole network. Registered and updated
// here; the server engine broadcasts them (doGCast) and reads the table under gcastTblMutex.

#include <cstdint>
#include <mutex>

#include "vask/syslib_formats.h"

using GCastCallback = void (*)(int index, int status);

struct GCastTableEntry {
    char name[64];  // "/context/keyword"
    std::int16_t count;
    std::int16_t format;
    std::int64_t registrationTime;
    std::int64_t lastSendTime;  // 0 forces a send
    const void* data;           // the caller's buffer, read at every broadcast
    unsigned char* previousData;
    std::int32_t minimumInterval;  // ms
    std::int32_t maximumInterval;  // ms
    double tolerance;
    std::int32_t index;
    GCastCallback callback;
    std::int16_t busy;
    std::int16_t registeredCount;
    std::int32_t dataStamp;
    std::int32_t systemStamp;
};

// GCastTblCapacity entries, ngcasts used, in order of registration.
extern GCastTableEntry** gcastTbl;
extern int ngcasts;
extern std::mutex gcastTblMutex;

// Makes the table of MaxNumGCasts entries unless one exists: 0, or 74 out of memory.
int allocGCastTable();
// Registers a global (not sent at once) or updates a known one (sent at once): its index, or
// the negated code (29 server not initialised, 12 sending disabled, 20, 23 more elements than
// registered or 65536 bytes or more, 2 another format, 85 busy, 77 table full, 51/74 memory).
// Intervals of 20 or less are seconds.
int sendNetGlobal(const char* name, const DTYPE* data, GCastCallback callback, int minimumInterval,
                  int maximumInterval, double tolerance);
// The same with the name "/context/keyword" (no context: the server's default one); -20
// without keyword.
int sendNetGlobalEx(const char* context, const char* keyword, const DTYPE* data, GCastCallback callback,
                    int minimumInterval, int maximumInterval, double tolerance);
// 0, or 57 for an unknown name.
int AssignDataStampsToGlobal(const char* name, int dataStamp, int systemStamp);

#endif
