#ifndef VASK_HSTLIB_H
#define VASK_HSTLIB_H

// The local history server: its records and the archive decision, its settings, history
// home and manifests, and the long-term files. Results are completion codes unless said
// otherwise; predicates answer -1 (true) or 0.

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "vask/hstlib_tables.h"

struct DTYPE;
struct ExportListItem;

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

// ---- interim: registration, standard file sets and read-back, not built yet (hstlib_interim.cpp).

int addHistoryItem(int slot, const char* module, const char* property, const char* device, const char* tag,
                   int dataLength, int format, int index, HistorySpec* spec, unsigned flags);
int ApplyHistoryFilter(int index, const char* filter);
// The calls of ApplyHistoryFilter so far: record index and filter text.
const std::vector<std::pair<int, std::string>>& interimAppliedHistoryFilters();
int makeFilesForRecord(int position);
int rotateHistoryFile(const char* outdated, const char* name, HistoryRecord* record);
int resetStats(const char* name, int pointSize);
int checkForSavedFiles(std::uint32_t index);
int getRBSummary(HistoryRecord* record, int seconds, void* summary);

#endif
