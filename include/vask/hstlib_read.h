#ifndef VASK_HSTLIB_READ_H
#define VASK_HSTLIB_READ_H

// The local history read back: points of a time window from a record's short-term ring and
// from its long-term files in the caller's format, ring summaries, the last stored value, and
// a module's preload of a ring. Every reader hands the time and stamps of the last point it
// took to its own caller, so that reads running at once never see each other's.

#include <cstdint>
#include <ctime>

#include "vask/hstlib_tables.h"

struct DTYPE;

// What a history read asks for besides its output.
struct HistoryQuery {
    const char* module;  // local name
    const char* property;
    const char* device;
    std::int32_t index;       // element of a point; set to 0 for snapshots
    std::int32_t fieldIndex;  // field of a compound format
    std::int32_t sample;      // raster: above 0 fixed, 0 automatic, below 0 the value window applies
    HistoryWindow window;
};

// The time and stamps of the last point a read took, and the output bytes it wrote.
struct HistoryReadResult {
    double time = 0;
    std::int32_t sysStamp = 0;
    std::int32_t usrStamp = 0;
    long long bytes = 0;
};

// The ring summary ("DSUMMARY", 48 bytes).
struct DSUMMARY {
    double average;
    double deviation;
    double maximum;
    double minimum;
    std::int32_t timeAve;
    std::int32_t timeMax;
    std::int32_t timeMin;
    std::int32_t counts;
};
static_assert(sizeof(DSUMMARY) == 48, "DSUMMARY is 48 bytes");

// ---- Records and points.

// The table position of the record of module, property and device, or -12 (none), -90
// (exiting), -36 (property not registered); a single device of a multi-channel record sets
// *index to its element and *code (may be null) to 32. The caller holds the table mutex, across
// the module's property query function where the device is no record's own (the library's own
// reads let the mutex go for it instead).
int getHstRecIdx(const char* module, const char* property, const char* device, int* index, int* code);
// -1 when a record exists for exactly this device.
int IsLiteralDevice(const char* module, const char* property, const char* device);
// One point (in) as one element of out (format, tag, data at the element): a code.
int getFormattedHistoryDataPoint(DTYPE* out, const DTYPE* in);
// A whole point at once (a snapshot): a code. A STRING or KEYVALUE point (in's count its
// bytes: 8-byte offsets, then the texts) reaches out (its count the bytes of room) as a
// pointer table followed by the texts.
int getFormattedHistoryDataSet(DTYPE* out, const DTYPE* in, int elementSize);
// -1 for IMAGE, DBLTIME and NAME64TIME.
int isNonCompoundDataType(int format);
// -1 when the point's first value lies in [low, high].
int isInRange(const DTYPE* point, float low, float high);
// A single output element not asked as a snapshot takes the number of points found, which
// becomes the counter.
void assignNumberOfPoints(void* output, int format, int capacity, int* counter, int found);

// ---- The short-term ring.

// Points of the window in the output: how many (of capacity 1: how many lie in the window),
// or a negated code (-121 redirected, -85 the table was busy).
int getSTSData(HistoryQuery* query, void* output, int format, const char* tag, int capacity, HistoryWindow window,
               HistoryReadResult* stamps);
// The summary of the record's ring over the last window seconds: a code (121 redirected).
int getSTSDataSummary(const char* module, const char* property, const char* device, DSUMMARY* summary,
                      double window);
// The same for the record at slot; the caller holds the table mutex.
int getRBSummary(int slot, DSUMMARY* summary, double window);
// The same for a record, also one not in the table.
int ringSummary(const HistoryRecord* record, DSUMMARY* summary, double window);
// Preloads a ring from (value, time) pairs: the pairs stored, or a negated code.
int setSTSData(const char* module, const char* property, const char* device, int index, const void* input,
               int format, int count);

// ---- The long-term files.

// Points of the window from the day files (the ring's span is the ring's): as getSTSData;
// -118 without long-term storage.
int getLTSData(HistoryQuery* query, void* output, int format, const char* tag, int capacity, HistoryWindow window,
               HistoryReadResult* stamps);
// The start time that depth points back correspond to (negative: an estimate), or a negated
// lookup code.
double getStartTimeFromDepth(const char* module, const char* property, const char* device, int depth);
// Calendar days from start to stop, both included.
int nDaysInTimeSpan(const std::tm& start, const std::tm& stop);
// A read-only descriptor of the record's newest long-term file, or -1.
int openMostRecentLTS(int slot);
// The last point of the newest file, elements index on, into count elements of format: a code.
int getLastLTSData(int slot, int index, void* output, int format, int count, HistoryReadResult* stamps);
int GetLastStoredData(const char* module, const char* property, const char* device, int index, void* buffer,
                      int format, int count);
// The same; *timeStamp (may be null) takes the point's time.
int GetLastStoredDataEx(const char* module, const char* property, const char* device, int index, void* buffer,
                        int format, int count, double* timeStamp);

#endif
