#include "vask/hstlib_tables.h"

HistoryRecord* hstTbl = nullptr;
int nHistoryRecords = 0;
int maxHistoryRecords = 100;
char arcDbPath[128 + 1] = "";

// The alarm watch table belongs to the alarm server, which fills it (almlib_watch.cpp).
AlarmWatchEntry* almWatchList = nullptr;
