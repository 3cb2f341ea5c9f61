#ifndef VASK_HSTLIB_TABLES_H
#define VASK_HSTLIB_TABLES_H

// The local history records and alarm-watch entries as the server database reads them (the
// console's listings). The history and alarm servers own and fill them; until they exist
// the tables are empty (hstlib_tables.cpp).

#include <cstdint>

#include "vask/almlib_watch.h"

struct FilterLink;

struct HistoryRedirection {
    char context[32];
    char server[32];
    char device[64];
    char property[64];
};

struct HistoryRecord {
    char property[64];
    char device[64];
    char eqm[8];  // 6 characters used
    std::int32_t size;
    std::int16_t format;
    std::int32_t depthShort;   // short-term depth, 0: no files
    std::int32_t depthLong;    // months
    std::int32_t days;
    std::int16_t initialized;
    std::int16_t scheduled;
    std::int16_t keepsPointsOfInterest;
    std::int32_t pollingInterval;  // ms
    std::int32_t archiveInterval;  // ms
    std::int32_t heartbeat;        // s
    double toleranceAbsolute;
    double toleranceRelative;  // a fraction
    std::int32_t recordLength;  // bytes
    char fileName[32];
    double lastAccessTime;
    std::int32_t lastAccessStatus;
    HistoryRedirection* redirection;  // null: not redirected
    double* timeStamps;  // the ring buffer's stamps, null: none
    std::int32_t currentIndex;
    double lastArchiveTime;
    FilterLink* filter;
};

extern HistoryRecord* hstTbl;
extern int nHistoryRecords;
extern char arcDbPath[128 + 1];  // the history home

// The alarm server's watch entries (almlib_watch.h) under the name the listings use.
using AlmWatchEntry = AlarmWatchEntry;

#endif
