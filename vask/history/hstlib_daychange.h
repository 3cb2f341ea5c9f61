#ifndef VASK_HSTLIB_DAYCHANGE_H
#define VASK_HSTLIB_DAYCHANGE_H

// The history cycle's change of day (hstlib_daychange.cpp), run in the cycle under its mutex.

#include <ctime>

namespace hstlib {

// At the start of a pass: a change begins when today is not the day last completed.
void beginDayChange(const std::tm& today);
// The record's part of a pending change (its new file, its outdated file), once per change.
void changeDay(int position, const std::tm& today, long now);
// A record the pass skips has no part in the change.
void skipDayChange(int position);
// At the end of a pass: the change is complete once every record has been handled.
void endDayChange(const std::tm& today);
bool dayChangePending();
// The table was released: the next pass starts afresh.
void forgetDayChange();

} // namespace hstlib

#endif
