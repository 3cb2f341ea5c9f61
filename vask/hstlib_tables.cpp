#include "vask/hstlib_tables.h"

// interim: the history server's tables until that server exists: empty.

HistoryRecord* hstTbl = nullptr;
int nHistoryRecords = 0;
char arcDbPath[128 + 1] = "";
// The alarm watch table belongs to the alarm server, which fills it (almlib_watch.cpp).
AlarmWatchEntry* almWatchList = nullptr;
