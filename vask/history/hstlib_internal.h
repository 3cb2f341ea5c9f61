#ifndef VASK_HSTLIB_INTERNAL_H
#define VASK_HSTLIB_INTERNAL_H

// What the history server's files share among themselves.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "vask/hstlib.h"

struct HistoryManifestRow;

// ---- Records and the archive decision.

// Table position of the first of the first n records matching the key's eqm, property and
// device (and dataSize and dataFormat unless the key's dataSize is 0, which then receives the
// record's), or -1.
int getHistoryTableIndex(HistoryRecord* key, int n);
// -1 and a log line when the key is found.
int isInHistoryTable(HistoryRecord* key, int n);
int isAllowedHistoryFormat(int format);
// Prepares a record before its first read: range, multi-channel members, points-of-interest mode.
void historyRecordInit(HistoryRecord* record);
// Resets the long-term files of a multi-channel record whose channels differ from the manifest's.
void chkMcaIntegrity(HistoryRecord* record);
// 0 keep in memory, 1 archive, 2 archive: changed beyond the tolerance.
int needToArchiveRecord(int position);
int isPointOfInterest(const HistoryRecord* record);
// The module call of the history server's internal caller "LOCAL_HISTORY" (access 0x21).
int callEqmForHistory(ExportListItem* item, const char* device, const char* property, DTYPE* out, DTYPE* in);

// ---- Settings (the process-wide values behind their functions in hstlib.h).

extern char arcDbPathSaved[128 + 1];  // the static area
extern int excludePointsOfInterest;
extern int gHstDeactivateOnError;
extern int addHistoryCapacity;  // 100
extern int stdWorstCaseSpillOver;  // 1000
extern unsigned long minFreeDiskSpaceInBlocks;
extern double gPoiRangeFactor;      // 0.1 .. 100
extern double gPoiToleranceFactor;  // 2 and above
extern int gAutoRemoveUnsynchronizedMcaHistories;
extern int hstlog;
extern int useMonthlyHistoryFiles;
extern int useMinimalStorage;
extern int _stdFileSetProbe_;

// ---- History home and manifests.

void parseLongDepth(const char* text, int* months, int* days);
// Splits a tolerance text ("5%", "0.5+2%", "1 NOPOI"): whether it excludes points of interest.
bool parseTolerance(const char* text, float* pct, float* abs);
void fixHistoryRepository();
// -1 once the history home is fixed (and usable: at most 120 characters).
int historyHomeIsUsable();
int moveFiles(const char* source, const char* target);
int fixHistoryStaticRepository();
int checkForStandardFiles();
int checkForStandardFilesEnvironment();
int updateHstHomeManifest();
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

// ---- Registration and the history cycle.

// Fills the table's slot (the caller holds the history-cycle mutex, or loads the
// configuration); 135 when the record exists (its parameters then updated) or the index is taken.
int addHistoryItem(int slot, const char* module, const char* property, const char* device, const char* tag,
                   int dataLength, int format, int index, HistorySpec* spec, unsigned flags);
// Makes MaxPollingRate and the system cycle's deadband no slower than minHistoryPollingRate.
void lowerPollingToHistoryRate();
extern int gHstIsCycling;  // -1 from the first pass on
// Makes a variable-length point in ring slot self-contained: 0 or 74.
int rewireDataPool(DTYPE* dout, HistoryRecord* record, int slot);
// Archives the newest point of the record at position as the cycle does (changed: the
// decision's 2 also writes the point before it); the caller holds the table mutex.
void archiveNewestPoint(int position, bool changed);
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

namespace hstlib {

// A fixed-width field of a record (not terminated when full) as a C string.
struct Name {
    char text[64 + 1] = {};
    Name(const char* field, int width)
    {
        if (field != nullptr)
            std::memcpy(text, field, strnlen(field, static_cast<std::size_t>(width < 64 ? width : 64)));
    }
    operator const char*() const { return text; }
};

// Whether the "historymf.csv" in directory lists a record of another server.
bool manifestListsOtherServers(const char* directory);
// A line of this server: one of its modules at its port offset.
bool isOwnManifestLine(const HistoryManifestRow& row);

// Whether the name ends with a dot and the record index in lower-case hexadecimal.
bool isFileOf(const char* name, std::uint32_t index);
// Whether the whole name is a long-term file's of the prefix (null: any): two characters, six digits, a dot
// and lower-case hexadecimal.
bool isLongTermFileName(const char* name, const char* prefix);
// Whether a regular file (a link is not followed) of that path exists.
bool isRegularFile(const char* path);
// Opens a long-term file of the history home or the static area: only a regular file, never
// through a link planted in its place, and never waiting on a FIFO. -1 otherwise (errno
// ENOENT when there is nothing of that name).
int openRegular(const char* path, int flags);
// The same as a stream of that fopen mode, or null.
FILE* openRegularStream(const char* path, int flags, const char* mode);
// The local time of now (the library's clock): false when it cannot be had.
bool localNow(std::tm* local);
// Days of a month (0 to 11) of a year; every fourth year is a leap year.
int daysInMonth(int month, int year);
// The path of a file of the history home.
std::string homePath(const char* name);
// The name with "pi" (or "td") in place of its prefix.
std::string companion(const char* name, const char* prefix);

// Frees what the record holds (ring, pool buffers, member list, redirection); the record's
// fields keep their values.
void freeRecord(HistoryRecord& record);

bool historyHomeFixed();
// The history home is fixed again at the next module's start (the table was released).
void forgetHistoryHome();

} // namespace hstlib

#endif
