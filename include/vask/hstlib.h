#ifndef VASK_HSTLIB_H
#define VASK_HSTLIB_H

// The local history server: its records and the archive decision, its settings, history
// home and manifests, and the long-term files. Results are completion codes unless said
// otherwise; predicates answer -1 (true) or 0.

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "vask/hstlib_tables.h"

struct DTYPE;
struct ExportListItem;
struct PropertyListStruct;

// ---- Records and the archive decision.

// Table position of the first of the first n records matching the key's eqm, property and
// device (and dataSize and dataFormat unless the key's dataSize is 0, which then receives the
// record's), or -1.
int getHistoryTableIndex(HistoryRecord* key, int n);
// -1 and a log line when the key is found.
int isInHistoryTable(HistoryRecord* key, int n);
int getHstTblEntryFromRecordIndex(std::uint32_t index);
int isPrpInHistoryTable(const char* property);
int isAllowedHistoryFormat(int format);
// Prepares a record before its first read: range, multi-channel members, points-of-interest mode.
void historyRecordInit(HistoryRecord* record);
// Resets the long-term files of a multi-channel record whose channels differ from the manifest's.
void chkMcaIntegrity(HistoryRecord* record);
// 0 keep in memory, 1 archive, 2 archive: changed beyond the tolerance.
int needToArchiveRecord(int position);
int isPointOfInterest(const HistoryRecord* record);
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
// The module call of the history server's internal caller "LOCAL_HISTORY" (access 0x21).
int callEqmForHistory(ExportListItem* item, const char* device, const char* property, DTYPE* out, DTYPE* in);

// ---- Settings (each stores or returns the process-wide value).

extern int gLclHstLateAdditionWindow;  // s (900)
extern int excludePointsOfInterest;
extern int gHstDeactivateOnError;
extern char arcDbPathSaved[128 + 1];  // the static area
extern int addHistoryCapacity;  // 100
extern int stdWorstCaseSpillOver;  // 1000
extern unsigned long minFreeDiskSpaceInBlocks;
extern int useStandardFileSet;
extern double gPoiRangeFactor;      // 0.1 .. 100
extern double gPoiToleranceFactor;  // 2 and above
extern int gAllowOverloadedConcurrentLocalHistories;
extern int gAutoRemoveUnsynchronizedMcaHistories;
extern int hstlog;
extern int useMonthlyHistoryFiles;
extern int useMinimalStorage;
extern int _stdFileSetProbe_;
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
void parseLongDepth(const char* text, int* months, int* days);
// Splits a tolerance text ("5%", "0.5+2%", "1 NOPOI"): whether it excludes points of interest.
bool parseTolerance(const char* text, float* pct, float* abs);
void fixHistoryRepository();
// -1 once the history home is fixed (and usable: at most 120 characters).
int historyHomeIsUsable();
// Takes path as the history home when given (the server's configuration), then normalises it.
int validateHistoryHomePath(const char* path = nullptr);
int moveFiles(const char* source, const char* target);
int fixHistoryStaticRepository();
int checkForStandardFiles();
int checkForStandardFilesEnvironment();

// ---- Manifests.

int updateHstHomeManifest();
int dumpHistoryManifest(const char* module, int verbose);
void dumpHstManifests(int verbose);
int findRecordIndexInHstManifest(const char* module, const char* property, const char* device, int format,
                                 int size);
// The tolerance text of the manifests, in a per-thread buffer.
const char* getStrToleranceForManifest(float abs, float pct);

// ---- Long-term files.

const char* GetFilePrefix(int position);
// The same for a record, also one not counted yet (null: a record without standard files).
const char* filePrefixOf(const HistoryRecord* record);
// The record's file name of a date ("%s%02d%02d%02d.%0x") into name (32).
void makeLtsFileName(char* name, const HistoryRecord* record, const char* prefix, int year, int month, int day);
// Bytes of a point in the file: header (4 minimal, else 16) and payload (48 summary, else pointSize).
int storedPointSize(const HistoryRecord* record);
long long getFilePosition(FILE* file, int standard);
int setFilePosition(FILE* file, long long position);
int getNumberOfRecords(FILE* file, int pointSize, int standard);
int WriteRecordToLTS(HistoryRecord* record, int changed, int staticArea);
int WriteRecordToPIF(HistoryRecord* record);
int checkFileIntegrity(HistoryRecord* record);
long long locateRecordFromLTS(char* path, int prefixPosition, const HistoryRecord* record, double t);
int resetLTSFiles(HistoryRecord* record);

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
// Fills the table's slot (the caller holds the history-cycle mutex, or loads the
// configuration); 135 when the record exists (its parameters then updated) or the index is taken.
int addHistoryItem(int slot, const char* module, const char* property, const char* device, const char* tag,
                   int dataLength, int format, int index, HistorySpec* spec, unsigned flags);
int FindAvailableHistoryIndex(const char* module, const char* property, const char* device, int format,
                              int dataLength);
// Attaches the filter text to the record of that index (null or empty: removes it).
int ApplyHistoryFilter(int index, const char* filter);
// Points the module's redirection slot at the server that keeps the property's history: 121.
int getRemoteHistoryServer(const char* module, const char* property);
// Forgets every record's filter (the filter links are about to go).
void clearHistoryFilterReferences();
// Makes MaxPollingRate and the system cycle's deadband no slower than minHistoryPollingRate.
void lowerPollingToHistoryRate();

// ---- The history cycle and short-term data.

extern int gHstIsCycling;                             // -1 from the first pass on
extern std::atomic<int> gHistoryCycleNeedsScheduler;  // cleared by each pass

// One pass: mode 0 from the server cycle (throttled), non-zero when a property was scheduled.
void historyCycle(int mode);
// A module's own point for its record; 20, 12 (no such record, or one without a ring of its
// own or with a data pool), 178 (older than the newest), 85.
int AppendHistoryData(const char* module, const char* property, const char* device, const DTYPE* point);
// Writes the ring's points of the window to the long-term file, all but the newest.
int SaveShortTermData(const char* module, const char* property, const char* device, void* ignored,
                      HistoryWindow window);
// Makes a variable-length point in ring slot self-contained: 0 or 74.
int rewireDataPool(DTYPE* dout, HistoryRecord* record, int slot);
// Archives the newest point of the record at position as the cycle does (changed: the
// decision's 2 also writes the point before it); the caller holds the table mutex.
void archiveNewestPoint(int position, bool changed);
// A scheduled property: its records (of the device, or all when empty) count as appended,
// so that the next pass reads them regardless of their polling rate; how many.
int markHistoryAppended(const char* module, const char* property, const char* device);
// Runs a pass for scheduled records, or leaves it to the server cycle's next pass.
void scheduleHistoryCycle();
// The cycle starts afresh (the table was released).
void resetHistoryCycle();

// ---- Standard file sets, outdated files and the scavenger.

int getWorstCaseNumRecordsInFile(const HistoryRecord* record);
long long getWorstCaseFileSpaceSizeBlocks(const HistoryRecord* record);
int makeFilesForRecord(int position);
int makeStandardFiles(int position, int monthsBack, int day);
int scanForOutdatedFiles(int position, int months, int days);
// The recyclable names found by the last scan and not used yet; whether a rescan may find more.
int outdatedFilesLeft();
int outdatedFilesMayRescan();
int resetStats(const char* name, int pointSize);
int rotateHistoryFile(const char* outdated, const char* name, HistoryRecord* record);
int removeOutdatedLTSFile(const char* name, int dayLimit, int days);
// -1 and the name (64) of the oldest long-term file of the pattern's prefix ("ar*", "ta*")
// modified before limit; 0 when none.
int getOldestFile(const char* directory, const char* pattern, char* name, long limit);
int scavengeOlderLTSFiles(unsigned long minimum, long limit);
void doLtsScavenger();
void* scvThreadTask(void* argument);
// Waits until no scavenger thread runs.
void waitForScavenger();
extern std::atomic<int> gScavengeFiles;       // a scavenge is requested
extern std::atomic<long> gScavengeFileTime;   // files modified before it may go
int checkForSavedFiles(std::uint32_t index);
// Frees the recyclable-file list (the table is released).
void freeOutdatedFiles();

#endif
