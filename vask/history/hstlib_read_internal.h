#ifndef VASK_HSTLIB_READ_INTERNAL_H
#define VASK_HSTLIB_READ_INTERNAL_H

// What the short-term and long-term readers share: how a point is addressed within a stored
// value, how large an output element is, and how a window is read.

#include <cstdint>
#include <cstring>
#include <ctime>

#include "hstlib_internal.h"
#include "vask/hstlib.h"
#include "vask/hstlib_read.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_time.h"
#include "runtime/formats.h"

namespace hstlib {

namespace fmt = vask::fmt;

// A stamp window applies: a positive start stamp and a stop stamp not below it.
inline bool hasStampWindow(const HistoryWindow& w)
{
    return w.startStamp > 0 && w.stopStamp >= w.startStamp;
}

// A snapshot: a range below 0.01 s, or a positive start stamp equal to the stop stamp.
inline bool isSnapshot(const HistoryWindow& w)
{
    return w.stopTime - w.startTime < 0.01 || (w.startStamp > 0 && w.startStamp == w.stopStamp);
}

// The newest time the files are read up to: now with the data time-stamp offset, less 1 s.
inline double nowLessOne()
{
    const timespec clock = vask::wallNow();
    return clock.tv_sec + clock.tv_nsec / 1e9 + gDataTimeStampOffset - 1;
}

// The local date and time of a time stamp.
inline std::tm localOf(double t)
{
    const auto seconds = static_cast<std::time_t>(t);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

// Bytes of the header before a stored long-term point's value (minimal storage: the seconds).
inline int ltsHeaderBytes()
{
    return useMinimalStorage ? 4 : 16;
}

// The time and stamps a stored long-term point begins with (minimal storage has no stamps).
struct LtsPointStamps {
    double time = 0;
    std::int32_t sys = 0;
    std::int32_t usr = 0;
};
inline LtsPointStamps stampsOfLtsPoint(const unsigned char* point)
{
    LtsPointStamps stamps;
    if (useMinimalStorage) {
        std::int32_t seconds = 0;
        std::memcpy(&seconds, point, sizeof seconds);
        stamps.time = seconds;
    } else {
        LtsRecordHeader h{};
        std::memcpy(&h, point, sizeof h);
        stamps.time = h.timeStamp;
        stamps.sys = h.sysStamp;
        stamps.usr = h.usrStamp;
    }
    return stamps;
}

// Bytes of one element of a record's point (a STRUCT's structure, else its format's).
int recordElementSize(const HistoryRecord& r);

// The stored value's element index of a fixed-size point, with a compound format's field:
// the offset and the format the readers convert; 0 or a code.
struct PointView {
    long long offset = 0;  // bytes from the stored value's start
    int format = 0;        // whole code
    int count = 0;         // elements from the offset on
};
int viewOfPoint(const HistoryRecord& r, int index, int fieldIndex, bool historyOutput, PointView* view);

// The output element's bytes: the carried size + 16 for HISTORY output (negative: the negated
// carried size's code), else the format's size.
int outputElementSize(int format, const char* tag);

// The index-th text of a string table of bytes bytes (8-byte offsets from its start, then the
// texts), or null when the table does not hold it whole.
const char* tableText(const void* table, long long bytes, int index);

// The record of module, property and device, found under the table mutex, which is held from
// here until the look-up goes (when held()). slot(): the table position, or -12 (none), -90
// (exiting), -36 (property not registered); a single device of a multi-channel record sets
// *index to its element and *code (may be null) to 32. Such a device needs the module's answer
// (its property query function may run): the mutex is let go while the module is asked, since
// the module may wait for a lock that another of its threads holds while it reads history.
class RecordLookup {
public:
    RecordLookup(int timeout, const char* module, const char* property, const char* device, int* index, int* code);
    ~RecordLookup();
    RecordLookup(const RecordLookup&) = delete;
    RecordLookup& operator=(const RecordLookup&) = delete;
    bool held() const { return held_; }
    int slot() const { return slot_; }

private:
    bool held_ = false;
    int slot_ = -12;
};

} // namespace hstlib

// What one read of a window carries from one long-term file to the next, and into the points
// of interest read between two of its points.
struct LtsReadState {
    unsigned char* output = nullptr;
    int format = 0;  // whole code
    char tag[17] = {};
    double now = 0;  // the newest time the files are read up to
    bool snapshot = false;
    bool variable = false;  // the output's elements have lengths of their own
    int elementSize = 0;
    long long position = 0;  // bytes of the output written
    double earliest = 0;     // the earliest start of a file that had points to count
    HistoryReadResult last;  // the last point taken
    bool taken = false;
    int cc = 0;  // a code that ends the whole read
};

// The points of the record's long-term file (a name of the history home, else of the static
// area) from start to stop, at most capacity of them (capacity 1: how many there are) written
// at the state's output position: how many, or -164 for a points-of-interest file that cannot
// be read whole.
int loadLTSData(const HistoryRecord& record, const char* file, HistoryQuery& query, double start, double stop,
                int capacity, LtsReadState& state);

#endif
