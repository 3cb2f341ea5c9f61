/*
 * Runs a module's background task at a fixed interval on its own thread until the module or the
 * server stops. Each pass checks that the module is ready, runs the task under the busy flag and,
 * if configured, the data protection mutex, then sleeps for what is left of the interval.
 * joinBackgroundTask asks for the stop through the module's stopping flag and waits for the
 * thread.
 */
#include <cstdlib>

#include "syslib_neighbours.h"
#include "vask/syslib_exports.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_time.h"

namespace {

constexpr long long longestElapsedMs = 65535;

// The module's flags are set by other threads while the task runs.
bool moduleEnds(const ExportListItem* module)
{
    return ServerExitCondition != 0 || __atomic_load_n(&module->stopping, __ATOMIC_ACQUIRE) != 0;
}

bool moduleReady(const ExportListItem* module)
{
    return __atomic_load_n(&gInitVaskServicesDone, __ATOMIC_ACQUIRE) && __atomic_load_n(&module->initialized, __ATOMIC_ACQUIRE) &&
           !__atomic_load_n(&module->idle, __ATOMIC_ACQUIRE);
}

// One run of the task, excluded from the server cycle's run of it by the busy flag.
void runTask(const BkgTaskRecord& task)
{
    ExportListItem* module = task.module;
    // The server cycle's run of the task takes the same flag.
    if (gAllowBkgTaskReentrancy) {
        // With reentrancy allowed the flag is set without waiting for a run already in progress.
        __atomic_store_n(&module->backgroundRunning, -1, __ATOMIC_SEQ_CST);
    } else {
        std::int16_t idle = 0;
        while (!__atomic_compare_exchange_n(&module->backgroundRunning, &idle, -1, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE)) {
            // A failed exchange stores the flag's current value here; left so, the next try would
            // match the busy value and take a flag that is still held.
            idle = 0;
            millisleep(gSystemTick);
        }
    }
    // Read once, so that the lock and the release agree even if the setting changes while the task
    // runs.
    const bool protect = gSystemUseDataProtection != 0;
    if (protect)
        WaitForMutex(module->dataProtectionMutex, -1);
    if (task.hasArg)
        reinterpret_cast<BkgTaskArgFcn>(task.fcn)(task.arg);
    else
        reinterpret_cast<BkgTaskFcn>(task.fcn)();
    if (protect)
        ReleaseSystemMutex(module->dataProtectionMutex);
    __atomic_store_n(&module->backgroundRunning, 0, __ATOMIC_RELEASE);
}

long long elapsedWallMs(const timespec& from, const timespec& to)
{
    const long long seconds = static_cast<long long>(to.tv_sec) - from.tv_sec;
    if (seconds > longestElapsedMs)
        return longestElapsedMs;
    // The nanosecond part may be negative: 10.9 s to 12.1 s gives 2000 - 800 = 1200.
    return seconds * 1000 + (to.tv_nsec - from.tv_nsec) / 1000000;
}

} // namespace

void* bkgThreadTask(void* argument)
{
    if (argument == nullptr)
        return nullptr;
    const BkgTaskRecord task = *static_cast<BkgTaskRecord*>(argument);
    ExportListItem* module = task.module;
    while (!moduleEnds(module)) {
        const timespec start = vask::wallNow();
        if (moduleReady(module)) {
            runTask(task);
            if (moduleEnds(module))
                break;
        }
        // The run's own time comes off the interval: of 1000 ms, a 300 ms run leaves 700 and a
        // 1200 ms run leaves 0. If the second clock reading is earlier than the first, the rest
        // would exceed the interval and is cut to it.
        const long long left = task.interval - elapsedWallMs(start, vask::wallNow());
        millisleep(static_cast<int>(left < 0 ? 0 : left > task.interval ? task.interval : left));
    }
    feclog("FEC: background thread terminating (ServerExitCondition : %d)", ServerExitCondition.load());
    return nullptr;
}

void bkgThreadCleanup(BkgTaskRecord* record)
{
    if (record == nullptr || record->module == nullptr)
        return;
    record->module->backgroundThread = 0;
    if (gSystemUseDataProtection)
        ReleaseSystemMutex(record->module->dataProtectionMutex);
}

// Waits without a time limit, through a task run or sleep in progress; the task record is freed
// after the join. Returns 0 when there is no thread, otherwise the result of pthread_join.
int joinBackgroundTask(ExportListItem* module)
{
    if (module == nullptr || module->backgroundThread == 0)
        return 0;
    __atomic_store_n(&module->stopping, 255, __ATOMIC_RELEASE);
    const int result = pthread_join(module->backgroundThread, nullptr);
    module->backgroundThread = 0;
    std::free(module->backgroundTask);
    module->backgroundTask = nullptr;
    return result;
}
