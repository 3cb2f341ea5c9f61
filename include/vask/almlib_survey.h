#ifndef VASK_ALMLIB_SURVEY_H
#define VASK_ALMLIB_SURVEY_H

// The alarm survey, the local alarm server's clock: the watch check, the resource checks and
// the walk that ages, terminates, removes and re-stamps alarms and keeps each module's
// summary alarm.

#include <cstdint>
#include <sys/time.h>

struct AlarmMessage;
struct ExportListItem;

// From the server cycle on every pass, with the cycle's time; runs at most once per
// gAlarmSurveyInterval.
void SurveyAlarms(const timeval* now);
void updateCollapsedAlarmMessage(ExportListItem* item, const timeval* now);
int prepCollapsedAlarmMessage(AlarmMessage* out, ExportListItem* item);
void touchActiveAlarms(ExportListItem* item);
int checkFileErrorAlarms();

// No survey in the cycle's seconds up to it (after a clock set back further, no waiting).
extern std::int64_t newAlarmBaseTime;
extern int gAlmMfDumped;
// Forgets when the last survey and the resource checks ran and which summaries are pending
// (tests, restart).
void resetAlarmSurvey();

// The resource checks and their thresholds.
struct MinDiskSpaceRow {
    char path[128];
    std::uint64_t threshold;  // free blocks; 0: the row is off
};
constexpr int minDiskSpaceRows = 10;
extern MinDiskSpaceRow minDiskSpaceTbl[minDiskSpaceRows];
extern int gMinDiskSpaceTblSize;
extern std::uint64_t minAvailMemBytes;  // 0: the check is off
void checkAvailMemBytes();
void checkFreeBlocks();
// Forgets when the resource checks ran (tests, restart).
void resetResourceChecks();
// The memory the machine has available now (MemAvailable, else the free physical pages), in
// bytes.
std::uint64_t getAvailableMemoryNow();

#endif
