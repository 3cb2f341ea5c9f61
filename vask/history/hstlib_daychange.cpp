// The change of day in the history cycle: every record switches to the new day's file; a
// record with standard files rotates the file that fell out of its depth into it, any other
// record deletes that file (paced, over many passes). The change is complete once every
// record has been handled, and each record is handled once per change.

#include <cstdio>
#include <vector>

#include "hstlib_daychange.h"
#include "hstlib_internal.h"
#include "vask/hstlib.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"

namespace {

constexpr long scavengePause = 176400;  // s: at most one request in 49 hours
constexpr long scavengeAge = 172800;    // s: files younger than 48 hours stay

int mday = -1;              // the day of month whose change is complete
int changingTo = -1;        // the day of month being changed to
std::vector<char> handled;  // per record, during a change

bool pending()
{
    return changingTo >= 0;
}

// The record's mark; records added during a change start unhandled.
char& handledAt(int position)
{
    if (handled.size() <= static_cast<std::size_t>(position))
        handled.resize(static_cast<std::size_t>(position) + 1, 0);
    return handled[position];
}

struct Outdated {
    char name[32];
    int day;
    int days;
};

// The file of the candidate that fell out of its depth at this change of day.
Outdated outdatedFile(const HistoryRecord& r, int position, const std::tm& today)
{
    int months = r.isSummary ? 1 : r.depthLong;
    const int days = r.isSummary ? 0 : r.depthLongDays;
    if (days <= 0)
        ++months;
    int month = (today.tm_mon + 12 - months % 12) % 12;
    int year = today.tm_year + 1900 - months / 12;
    if (month > today.tm_mon)
        --year;
    int day = mday > 0 ? mday : today.tm_mday;
    if (days > 0 && day > 0) {
        day -= days;
        if (day < 0 || today.tm_mday < mday) {
            if (--month < 0) {
                month = 11;
                --year;
            }
            day = hstlib::daysInMonth(month, year) - (day < 0 ? -day : day);
        }
    }
    Outdated outdated{};
    makeLtsFileName(outdated.name, &r, GetFilePrefix(position), year, month + 1, day);
    outdated.day = day;
    outdated.days = days;
    return outdated;
}

void requestScavenging(long now)
{
    if (minFreeDiskSpaceInBlocks == 0 || gScavengeFiles.load() != 0 || now - gScavengeFileTime.load() <= scavengePause)
        return;
    gScavengeFiles = -1;
    gScavengeFileTime = now - scavengeAge;
}

// Whether the record's part of the change is done.
bool change(HistoryRecord& r, int position, const std::tm& today, long now)
{
    makeLtsFileName(r.fileName, &r, GetFilePrefix(position), today.tm_year + 1900, today.tm_mon + 1, today.tm_mday);
    const int months = r.isSummary ? 1 : r.depthLong;
    const int days = r.isSummary ? 0 : r.depthLongDays;
    const Outdated outdated = outdatedFile(r, position, today);
    if (r.useStdFiles) {
        if (mday > 0 && months + days > 0)
            rotateHistoryFile(outdated.name, hstlib::Name(r.fileName, 32), &r);
        return true;
    }
    if (months + days <= 0)
        return true;
    gServerCycleState = 16;
    const bool done = removeOutdatedLTSFile(outdated.name, outdated.day + 1, outdated.days) >= 0;
    requestScavenging(now);
    return done;
}

} // namespace

void hstlib::beginDayChange(const std::tm& today)
{
    if (mday < 0)
        mday = today.tm_mday;
    if (today.tm_mday == mday) {
        changingTo = -1;
        return;
    }
    if (changingTo != today.tm_mday) {
        // A new change (also one that starts before the last completed): every record again.
        changingTo = today.tm_mday;
        handled.assign(handled.size(), 0);
    }
}

void hstlib::changeDay(int position, const std::tm& today, long now)
{
    if (!pending())
        return;
    if (!handledAt(position))
        handledAt(position) = change(hstTbl[position], position, today, now);
}

void hstlib::skipDayChange(int position)
{
    if (pending())
        handledAt(position) = 1;
}

void hstlib::endDayChange(const std::tm& today)
{
    if (!pending())
        return;
    for (int i = 0; i < nHistoryRecords; ++i)
        if (static_cast<std::size_t>(i) >= handled.size() || !handled[i])
            return;
    mday = today.tm_mday;
    changingTo = -1;
    handled.assign(handled.size(), 0);
}

bool hstlib::dayChangePending()
{
    return pending();
}

void hstlib::forgetDayChange()
{
    mday = -1;
    changingTo = -1;
    handled.clear();
}
