#ifndef VASK_HSTLIB_TABLES_H
#define VASK_HSTLIB_TABLES_H

// The local history records and alarm-watch entries. The history server owns and fills the
// history table (hstlib_*.cpp); the server database reads it for the console's listings.

#include <cstdint>

#include "vask/almlib_watch.h"

struct FilterLink;
struct RedirectionInfo;

// One slot of a data-pool record's ring: a value of variable length in a buffer the record owns.
struct DataPoolEntry {
    std::int32_t capacity;  // bytes of buffer
    std::int32_t size;      // bytes of the value held
    void* buffer;
};

// One record of the history table. A free slot is all zero bytes.
struct HistoryRecord {
    char property[64];  // the key with device and eqm: names in any case, the module exactly
    char device[64];
    char eqm[8];  // 6 characters used
    std::int32_t dataSize;     // elements of one point
    std::uint8_t dataFormat;   // the format code less 512
    char tag[16];              // structure tag of a tagged format, else empty
    std::int32_t pollingRate;  // ms
    std::int32_t archiveRate;  // ms, least between two archived points
    std::int32_t depthShort;   // ring points; -1 de-activated or kept by a remote server
    std::int32_t depthLong;    // months 0 to 240; -1 not configured
    std::int32_t depthLongDays;  // 0 to 31; -1 not configured
    std::int32_t head;         // ring slot of the newest point
    std::int32_t heartbeat;    // s
    float tolerancePct;        // a fraction
    float toleranceAbs;
    float range;               // registered maximum less minimum
    std::uint32_t index;       // names the record's files and manifest rows
    std::int32_t pointSize;    // bytes of one point's value; 16 for a data-pool record
    std::int32_t initialized;  // -1 once prepared for its first read
    std::int32_t appended;     // -1 when points were appended since the last history cycle
    std::int32_t poiMode;      // 0 off, 1 by range, 2 by tolerance, 4 excluded
    std::int32_t useStdFiles;  // -1: pre-allocated standard files
    std::int32_t stsSaved;     // -1: long-term files in the static area
    std::int32_t isSummary;    // -1: the files keep ring summaries
    std::int32_t usesDataPool;  // -1: values live in a data pool file
    std::int32_t poolEntrySize;
    std::int32_t fileCapacity;  // bytes of one full standard file
    std::int32_t lastCallStatus;
    std::int32_t lastWriteStatus;  // non-zero raises the file-error flag
    double lastCallTime;
    double lastArchived;  // stamp of the last archived point, 0 before the first
    char fileName[32];         // the current long-term file within the history home
    char pendingFileName[32];  // a standard file whose rotation into fileName is to be retried
    double* timeStamps;        // depthShort each
    std::int32_t* sysStamps;
    std::int32_t* usrStamps;
    std::int16_t* mcaDeviceIndex;  // dataSize: each element's channel device, or null
    RedirectionInfo* remoteServer;  // the remote history server that keeps the record, or null
    // depthShort + 1 slots of pointSize bytes (DataPoolEntry for a data-pool record); the
    // last holds the last archived value.
    void* data;
    FilterLink* filter;  // the archive filter (the filter-link list owns it), or null
};

// The parameters a record is registered with.
struct HistorySpec {
    std::int32_t pollingRate;  // ms; up to 19 taken as seconds
    std::int32_t archiveRate;
    std::int32_t depthShort;
    std::int32_t depthLong;  // months in bits 0-15, days in bits 16-20; negative: none
    std::int32_t heartbeat;  // s
    float tolerancePct;      // above 1: percent
    float toleranceAbs;
    const char* remoteServer;    // redirection text of a remote history server, or null
    const char* remoteProperty;  // the property at that server (64), or null
};

// The range of a history read: times, a value window, a stamp window.
struct HistoryWindow {
    double startTime;  // s since 1970
    double stopTime;
    float valueLow;
    float valueHigh;
    std::int32_t startStamp;
    std::int32_t stopStamp;
    std::int32_t useUserStamp;  // compare user stamps instead of system stamps
};

// The point header in a long-term file, standard storage (minimal storage: the int32 seconds only).
struct LtsRecordHeader {
    double timeStamp;
    std::int32_t sysStamp;
    std::int32_t usrStamp;
};
static_assert(sizeof(LtsRecordHeader) == 16, "the point header is 16 bytes");

// The head of a standard file and of its data pool file.
struct StdFileHeader {
    std::uint32_t usedLength;  // bytes written after the header
    std::uint32_t lastWrite;   // s
    std::uint32_t pointSize;   // stored point size the file was laid out for
    std::uint32_t reserved;
};
static_assert(sizeof(StdFileHeader) == 16, "the standard header is 16 bytes");

extern HistoryRecord* hstTbl;
extern int nHistoryRecords;
extern int maxHistoryRecords;  // slots of hstTbl (100)
extern char arcDbPath[128 + 1];  // the history home, ending with '/'

// The alarm server's watch entries (almlib_watch.h) under the name the listings use.
using AlmWatchEntry = AlarmWatchEntry;

#endif
