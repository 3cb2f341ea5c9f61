#ifndef VASK_HSTLIB_H
#define VASK_HSTLIB_H

// The local history server as modules and the other units use it: its records, settings,
// history home, manifests, registration and cycle; the history unit's own parts are in
// history/hstlib_internal.h. Results are completion codes unless said otherwise; predicates
// answer -1 (true) or 0.

#include <atomic>
#include <cstdint>

#include "vask/hstlib_tables.h"

struct DTYPE;
struct ExportListItem;
struct PropertyListStruct;

// ---- Records and the archive decision.

int getHstTblEntryFromRecordIndex(std::uint32_t index);
int isPrpInHistoryTable(const char* property);
int hasHstFileAlarm();
void freeHstMemory();
// The short-term depth of the record of that property (0 when none); the depths are set
// only when found.
int historyRecordDepth(const char* property, std::int16_t* depthShort, std::int16_t* depthLong);
// The "Filt" record: the table position, then the filter's text.
struct HistoryFilterRecord {
    std::int32_t FilterIdx;
    char FilterLink[256];
};
static_assert(sizeof(HistoryFilterRecord) == 260, "Filt is 260 bytes");
int prepIncomingHstFilter(const HistoryFilterRecord* in, HistoryFilterRecord* out);
int prepOutgoingHstFilter(HistoryFilterRecord* out, int n);
// The filter's text ("NONE" without one) into dst (323 bytes); dst.
char* getHistoryFilterString(const FilterLink* filter, char* dst);

// ---- Settings (each stores or returns the process-wide value).

extern int gLclHstLateAdditionWindow;  // s (900)
extern int useStandardFileSet;
extern int gAllowOverloadedConcurrentLocalHistories;
extern int minHistoryPollingRate;  // ms (1000)

int SetHistoryLateAddtionWindow(int seconds);
int GetHistoryLateAdditionWindow();
int SetExcludePointsOfInterest(int on);
int GetExcludePointsOfInterest();
int SetHistoryDeactivateOnError(int on);
int GetHistoryDeactivateOnError();
int SetHistoryFilesRepository(const char* path);
const char* GetHistoryFilesRepository();
int SetHistoryStaticFilesRepository(const char* path);
const char* GetHistoryStaticFilesRepository();
int SetMaximumHistoryTableRecords(int n);
int SetStandardSpillOverSize(int n);
int GetStandardSpillOverSize();
int SetMinimumDiskSpaceInBlocks(unsigned long blocks);
int SetUseStandardHistoryFiles(int on);
int SetPointsOfInterestRangeFactor(double factor);
int SetPointsOfInterestToleranceFactor(double factor);
int SetAllowOverloadedConcurrentLocalHistories(int on);
int GetAllowOverloadedConcurrentLocalHistories();
int SetAutoRemoveUnsynchronizedHistories(int on);
int GetAutoRemoveUnsynchronizedHistories();

// ---- History home, start-up and configuration.

void historyInit(const char* exportName, const char* module);
int LoadHistoryInformation(const char* fileName, const char* exportName, const char* module);
// Takes path as the history home when given (the server's configuration), then normalises it.
int validateHistoryHomePath(const char* path = nullptr);

// ---- Manifests.

int dumpHistoryManifest(const char* module, int verbose);

// ---- Registration and filters.

// {1000, 1000, 600, 1, 900, 10.0, 0.0}: the parameters of properties registered with the
// history access flag.
extern HistorySpec defaultHSpec;
extern int gIsLclHstLateAddition;  // -1 once a record came after the late-addition window
extern int gHstMfDumped;           // -1 once the history manifests were written

int AppendHistoryInformation(const char* module, const char* property, const char* device, int dataLength,
                             int format, int index, HistorySpec* spec);
// A property registered with the history access flag: device "#0", its output size and
// format, a free index and the default parameters.
int registerPropertyHistory(const char* module, const PropertyListStruct* entry);
int AppendHistoryInformationEx(const char* module, const char* property, const char* device, int dataLength,
                               int format, int index, HistorySpec* spec, unsigned flags);
int FindAvailableHistoryIndex(const char* module, const char* property, const char* device, int format,
                              int dataLength);
// Attaches the filter text to the record of that index (null or empty: removes it).
int ApplyHistoryFilter(int index, const char* filter);
// Points the module's redirection slot at the server that keeps the property's history: 121.
int getRemoteHistoryServer(const char* module, const char* property);
// Forgets every record's filter (the filter links are about to go).
void clearHistoryFilterReferences();

// ---- The history cycle and short-term data.

extern std::atomic<int> gHistoryCycleNeedsScheduler;  // cleared by each pass

// One pass: mode 0 from the server cycle (throttled), non-zero when a property was scheduled.
void historyCycle(int mode);
// A module's own point for its record; 20, 12 (no such record, or one without a ring of its
// own or with a data pool), 178 (older than the newest), 85.
int AppendHistoryData(const char* module, const char* property, const char* device, const DTYPE* point);
// Writes the ring's points of the window to the long-term file, all but the newest.
int SaveShortTermData(const char* module, const char* property, const char* device, void* ignored,
                      HistoryWindow window);
// A scheduled property: its records (of the device, or all when empty) count as appended,
// so that the next pass reads them regardless of their polling rate; how many.
int markHistoryAppended(const char* module, const char* property, const char* device);
// Runs a pass for scheduled records, or leaves it to the server cycle's next pass.
void scheduleHistoryCycle();

#endif
