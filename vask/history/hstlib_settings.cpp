// The local history server's settings and their programming interface.

#include "hstlib_internal.h"
#include "vask/hstlib.h"
#include "vask/syslib_log.h"

// Keeps the settings as plain globals, which other history code reads directly, with setters and
// getters over them. A setter stores its value, in some cases limited or ignored when out of
// range, and returns 0 either way. A change therefore takes effect the next time the global is
// read; files already made are not touched here.
int gLclHstLateAdditionWindow = 900;
int excludePointsOfInterest = 0;
int gHstDeactivateOnError = 0;
int addHistoryCapacity = 100;
// Extra points added to each day's worst case when standard files are sized.
int stdWorstCaseSpillOver = 1000;
// At 0 the scavenger thread ends without deleting anything.
unsigned long minFreeDiskSpaceInBlocks = 0;
int useStandardFileSet = 0;
double gPoiRangeFactor = 0.1;
double gPoiToleranceFactor = 10.0;
int gAllowOverloadedConcurrentLocalHistories = 0;
int gAutoRemoveUnsynchronizedMcaHistories = 0;
int hstlog = 0;
int useMonthlyHistoryFiles = 0;
int useMinimalStorage = 0;
// When nonzero, makeStandardFiles creates the files but does not extend them to full size.
int _stdFileSetProbe_ = 0;
int minHistoryPollingRate = 1000;

int SetHistoryLateAddtionWindow(int seconds)
{
    gLclHstLateAdditionWindow = seconds;
    feclog("HIST: set local history late addition window to %d via API", seconds);
    return 0;
}

int GetHistoryLateAdditionWindow()
{
    return gLclHstLateAdditionWindow;
}

int SetExcludePointsOfInterest(int on)
{
    excludePointsOfInterest = on;
    if (on)
        feclog("HIST: Points of interest file will not be kept according to API Call");
    return 0;
}

int GetExcludePointsOfInterest()
{
    return excludePointsOfInterest;
}

int SetHistoryDeactivateOnError(int on)
{
    gHstDeactivateOnError = on;
    return 0;
}

int GetHistoryDeactivateOnError()
{
    return gHstDeactivateOnError;
}

// Zero and negative counts leave the old limit in force, and the caller still gets 0.
int SetMaximumHistoryTableRecords(int n)
{
    if (n > 0)
        maxHistoryRecords = n;
    return 0;
}

// Unlike the table limit, 0 is accepted here and means no reserve.
int SetStandardSpillOverSize(int n)
{
    if (n >= 0)
        stdWorstCaseSpillOver = n;
    return 0;
}

int GetStandardSpillOverSize()
{
    return stdWorstCaseSpillOver;
}

int SetMinimumDiskSpaceInBlocks(unsigned long blocks)
{
    minFreeDiskSpaceInBlocks = blocks;
    feclog("HIST: set minimum free disk free space to %lu from API", blocks);
    return 0;
}

int SetUseStandardHistoryFiles(int on)
{
    useStandardFileSet = on;
    if (on)
        feclog("HIST: API set to allocate standard non-fragmented history files in history home");
    return 0;
}

int SetPointsOfInterestRangeFactor(double factor)
{
    // Limits the factor to 0.1 through 100. A NaN fails both comparisons and becomes 0.1.
    gPoiRangeFactor = factor > 100.0 ? 100.0 : factor >= 0.1 ? factor : 0.1;
    return 0;
}

int SetPointsOfInterestToleranceFactor(double factor)
{
    // There is a floor of 2 but no ceiling; a NaN also becomes 2.
    gPoiToleranceFactor = factor >= 2.0 ? factor : 2.0;
    return 0;
}

int SetAllowOverloadedConcurrentLocalHistories(int on)
{
    gAllowOverloadedConcurrentLocalHistories = on;
    return 0;
}

int GetAllowOverloadedConcurrentLocalHistories()
{
    return gAllowOverloadedConcurrentLocalHistories;
}

int SetAutoRemoveUnsynchronizedHistories(int on)
{
    gAutoRemoveUnsynchronizedMcaHistories = on;
    return 0;
}

int GetAutoRemoveUnsynchronizedHistories()
{
    return gAutoRemoveUnsynchronizedMcaHistories;
}
