// Deleting the daily files of a month that fell out of a record's long-term depth, spread
// out: one call in 100 acts.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "hstlib_internal.h"
#include "vask/hstlib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_time.h"

namespace {

constexpr int pace = 100;

// Starts from the clock at the first use, so that servers sharing a home do not act together.
std::atomic<int> turn{-1};

bool isThisCallsTurn()
{
    int now = turn.load();
    int next;
    do {
        const int from = now >= 0 ? now : static_cast<int>(vask::wallNow().tv_sec % pace);
        next = (from + 1) % pace;
    } while (!turn.compare_exchange_weak(now, next));
    return next == 0;
}

} // namespace

int removeOutdatedLTSFile(const char* name, int dayLimit, int days)
{
    if (!isThisCallsTurn())
        return -1;
    if (name == nullptr || std::strlen(name) < 9)
        return 0;
    int removed = 0;
    for (int day = 1; day <= 31; ++day) {
        if (days > 0 && day >= dayLimit)
            continue;
        char file[32 + 1];
        std::snprintf(file, sizeof file, "%.6s%02d%.22s", name, day, name + 8);
        if (::unlink(hstlib::homePath(file).c_str()) == 0)
            ++removed;
        ::unlink(hstlib::homePath(hstlib::companion(file, "pi").c_str()).c_str());
    }
    if (removed > 0)
        feclog("HIST: removed %d files from long term storage", removed);
    return removed;
}
