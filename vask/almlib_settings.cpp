/*
 * Keeps alarm limits in globals, with setters that store values without checking their range.
 */
#include "vask/almlib.h"

#include <cstdio>

int gMaxAMSCapacity = 1000;

void SetAMSCapacity(int capacity)
{
    gMaxAMSCapacity = capacity;
}

long gAvailableMemoryThreshold = 0;
char gFreeBlocksAlarmPath[128] = "";
long gFreeBlocksAlarmThreshold = 0;

void SetAvailableMemoryThreshold(long bytes)
{
    gAvailableMemoryThreshold = bytes;
}

void SetFreeBlocksAlarmThreshold(const char* path, long blocks)
{
    // A null path becomes empty, and one beyond 127 characters is cut.
    std::snprintf(gFreeBlocksAlarmPath, sizeof gFreeBlocksAlarmPath, "%s", path != nullptr ? path : "");
    gFreeBlocksAlarmThreshold = blocks;
}
