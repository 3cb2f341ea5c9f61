#ifndef VASK_CLIENT_GLOBALS_INTERNAL_H
#define VASK_CLIENT_GLOBALS_INTERNAL_H

// What the globals files share: the entry lookup, addresses, the arrival clock and the
// hand-over of one value into an entry.

#include <cstdint>
#include <cstring>

#include "vask/client_globals.h"
#include "vask/iplib.h"
#include "vask/syslib_time.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace vask::globals {

using namespace vask::codes;
namespace fmt = vask::fmt;
constexpr int itemHeaderBytes = 88;
constexpr int maxEntrySize = 1472;
// How many ticks a close waits for the globals mutex before it answers busy.
constexpr int closeWaitTicks = 3;

// How many times the table was flushed (under the globals mutex): a walk that ran a callback
// sees whether the callback's client stop took the table and its entries meanwhile.
unsigned tableFlushes();

// A client stop that could not have the globals mutex within its wait (its holder ran a
// globals callback that waits for the link-callback mutex the stop's thread holds) leaves the
// table and owes its flush: the next holder that is free to flush makes it, under the mutex
// (the receiver once its datagram is handed on, the heartbeat check, a subscription before it
// adds an entry, the next stop), so the table a stopped client had is never served again and
// nothing is freed that a holder still reads.
void oweTableFlush();
// Under the globals mutex: the flush owed, if any.
void settleOwedFlush();
// How long a subscription's steps and a synchronous read wait for the globals mutex: a second at
// most, since a globals callback holds it while it may wait for a lock the subscriber's thread
// holds (the callbacks' mutex inside a link callback, a module's own lock). Not had: the first
// value is not awaited, the read answers busy.
int globalsWaitMs();
// A synchronous read's subscription: the entry's index or the negated code, and the table's
// flush count then (*flushes), by which the read finds its entry after the first-value wait.
int subscribeForCall(const char* keyword, DTYPE* dout, unsigned* flushes);

inline GlbTblEntry* entryAt(int index)
{
    return glbTbl != nullptr && index >= 0 && index < nglobals ? glbTbl[index] : nullptr;
}

// The entry of the table that `flushed` counted, or null once a client stop flushed it (a
// waiter keeps the index across client cycles without the mutex). The caller holds the mutex.
inline GlbTblEntry* entryOfSameTable(int index, unsigned flushed)
{
    return tableFlushes() == flushed ? entryAt(index) : nullptr;
}

inline bool isZeroAddress(const unsigned char* address)
{
    for (int i = 0; i < gInAdrLen; ++i)
        if (address[i] != 0)
            return false;
    return true;
}

inline bool sameAddress(const unsigned char* a, const unsigned char* b)
{
    return std::memcmp(a, b, static_cast<std::size_t>(gInAdrLen)) == 0;
}

// Text of a binary address of this process's family.
void addressText(const unsigned char* address, char* text);

struct Arrival {
    std::int64_t sec;
    std::int64_t usec;
};
inline Arrival arrivalNow()
{
    const timespec now = wallNow();
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec / 1000)};
}

// Puts one value of count elements of format (bytes at data) into the entry's buffer: 0 or the
// conversion's code; 2 for a value of another format that is not converted as sent (a format
// with a header, STRING, KEYVALUE); 23 for another format when the entry holds no element; 25
// when a DEFAULT entry's buffer is too small; 51 when no conversion buffer can be had (the
// callback, if any, has been told).
int takeValue(GlbTblEntry* entry, const unsigned char* data, int count, int format, int byteOrder);

// Ends the entry's subscription, whoever holds it; the caller holds the globals mutex.
void closeGlobalEntry(GlbTblEntry* e);

// In a forked child letting the client it came with go: the globals table as the parent's
// receiver may have left it, dropped without a walk (its entries stay allocated there, once).
void abandonGlobalsTable();

} // namespace vask::globals

#endif
