#include "vask/hstlib_tables.h"

// interim: the history and alarm servers' tables until those servers exist: empty.

HistoryRecord* hstTbl = nullptr;
int nHistoryRecords = 0;
char arcDbPath[128 + 1] = "";
AlmWatchEntry* almWatchList = nullptr;
