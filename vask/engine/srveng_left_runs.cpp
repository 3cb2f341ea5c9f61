#include "vask/srveng_left_runs.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_removal.h"
#include "vask/syslib_log.h"

namespace {

// Guards the count and the kept releases together, so that a release kept by a stop is never
// missed by the end of the last run: taken only for these few lines, never across a call.
std::mutex keeper;
int runsOut = 0;
std::vector<std::function<void()>> kept;

std::atomic<const RunReachSeam*> reachSeam{nullptr};

} // namespace

void noteRunLeftToItsThread()
{
    const std::lock_guard<std::mutex> held(keeper);
    ++runsOut;
}

void noteLeftRunEnded()
{
    std::vector<std::function<void()>> due;
    {
        const std::lock_guard<std::mutex> held(keeper);
        if (runsOut > 0 && --runsOut == 0)
            due.swap(kept);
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
    return runsOut;
}

void releaseOrKeepForLeftRuns(const char* what, std::function<void()> release)
{
    {
        const std::lock_guard<std::mutex> held(keeper);
        if (runsOut > 0) {
            kept.push_back(std::move(release));
            feclog("%s kept until the last of %d runs left to their threads ends", what, runsOut);
            return;
        }
    }
    release();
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
