#include "vask/srveng_left_runs.h"

#include <atomic>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "runtime/lifelong.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_removal.h"
#include "vask/syslib_log.h"

namespace {

// What a stop kept, and the last run that was out when it was kept: it is due once no run up to
// that one is out any more.
struct Kept {
    LeftRun upTo;
    std::function<void()> release;
};

// Guards the runs out and the kept releases together, so that a release kept by a stop is never
// missed by the end of its last run: taken only for these few lines, never across a call.
std::mutex keeper;
LeftRun lastLeft = 0;
// The runs out and the kept releases: lifelong, since a left run may end in its thread while
// the process ends.
struct Keeping {
    std::set<LeftRun> out;
    std::vector<Kept> kept;
};
Keeping& keeping()
{
    return vask::lifelong<Keeping>();
}

std::atomic<const RunReachSeam*> reachSeam{nullptr};

} // namespace

LeftRun noteRunLeftToItsThread()
{
    const std::lock_guard<std::mutex> held(keeper);
    keeping().out.insert(++lastLeft);
    return lastLeft;
}

void noteLeftRunEnded(LeftRun run)
{
    std::vector<std::function<void()>> due;
    {
        const std::lock_guard<std::mutex> held(keeper);
        keeping().out.erase(run);
        // The runs out are those left after the oldest still out: what was kept before it is due.
        const LeftRun oldestOut = keeping().out.empty() ? lastLeft + 1 : *keeping().out.begin();
        for (auto k = keeping().kept.begin(); k != keeping().kept.end();) {
            if (k->upTo < oldestOut) {
                due.push_back(std::move(k->release));
                k = keeping().kept.erase(k);
            } else {
                ++k;
            }
        }
    }
    if (due.empty())
        return;
    feclog("the last run left to its thread ended: freeing what the stop kept for it");
    for (std::function<void()>& release : due)
        release();
}

int leftRunsOut()
{
    const std::lock_guard<std::mutex> held(keeper);
    return static_cast<int>(keeping().out.size());
}

void releaseOrKeepForLeftRuns(const char* what, std::function<void()> release)
{
    std::size_t runs = 0;
    {
        const std::lock_guard<std::mutex> held(keeper);
        runs = keeping().out.size();
        if (runs > 0)
            keeping().kept.push_back(Kept{lastLeft, std::move(release)});
    }
    if (runs == 0) {
        release();
        return;
    }
    feclog("%s kept until the last of %d runs left to their threads ends", what, static_cast<int>(runs));
}

void keepModulesForLeftRuns()
{
    if (leftRunsOut() == 0)
        return;
    std::vector<ExportListItem*> modules = holdEveryModule();
    releaseOrKeepForLeftRuns("the equipment modules", [modules] {
        for (ExportListItem* item : modules)
            releaseModuleOfRun(item);
    });
}

void setRunReachSeam(const RunReachSeam* seam)
{
    reachSeam.store(seam, std::memory_order_release);
}

void runReaches(const char* where)
{
    if (const RunReachSeam* seam = reachSeam.load(std::memory_order_acquire); seam != nullptr && seam->reached != nullptr)
        seam->reached(where);
}
