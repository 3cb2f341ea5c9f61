#include "vask/hstlib_tables.h"

HistoryRecord* hstTbl = nullptr;
int nHistoryRecords = 0;
int maxHistoryRecords = 100;
char arcDbPath[128 + 1] = "";

// interim: the alarm server's watch table until that server exists: empty.
AlmWatchEntry* almWatchList = nullptr;
