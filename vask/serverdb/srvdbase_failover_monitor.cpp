// The failover slave's monitor: one TIMER link polling the master's "SRVSTARTTIME". Too many
// failed polls in a row take the failover name over; the next answer hands it back.
#include <cstdio>
#include <cstdlib>

#include "runtime/fixed_text.h"
#include "srvdbase_registration_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/client_attach.h"
#include "vask/client_sync.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_failover.h"
#include "vask/srvdbase_server.h"
#include "vask/syslib_log.h"
#include "vask/syslib_time.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"
#include "runtime/formats.h"

// The timer link writes each polled start time here. It is a global because the link keeps this
// address after startFailoverMonitor has returned.
std::int32_t failoverMasterStarttime = 0;
// Second at which the idle period after a hand-back may end; 0 means that no such period is
// pending.
std::int32_t foRevertDeadband = 0;

namespace {

namespace fmt = vask::fmt;
constexpr int readAccess = 1;
constexpr int timerMode = 3;
constexpr short reexportAccess = 0x82;  // WRITE, callbacks held while the call runs
constexpr short reexportTimeoutMs = 100;
constexpr int idleSeconds = 120;
// A master whose start time moved further than this has restarted and registered by itself.
constexpr int restartSeconds = 29;
constexpr int stateSlave = 2, stateTakenOver = 3;

bool monitorStarted = false;
// Starts as success, so a first poll that fails is logged as a change.
int previousCode = 0;
int failedPolls = 0;
bool takenOver = false;
// Start time from the last good poll. Failed polls leave it alone, so during an outage it still
// holds the value from before.
std::int32_t lastMasterStarttime = 0;

// The server cycle keeps the time of its pass; before its first pass the clock stands in.
long serverCycleSeconds()
{
    if (const double now = vask::cycleTime(); now > 0)
        return static_cast<long>(now);
    return static_cast<long>(vask::wallNow().tv_sec);
}

void masterDevice(const ExportListItem* item, char (&device)[2 + 32 + 1 + 32 + 1])
{
    // Each name is cut to 32 characters, so "/context/server" takes at most 66 characters plus the
    // terminator and fits the buffer.
    std::snprintf(device, sizeof device, "/%.32s/%.32s", vask::FieldText<32>(item->context).c_str(),
                  vask::FieldText<32>(item->failoverMasterServer).c_str());
}

void takeOver(ExportListItem* item)
{
    item->failoverState = stateTakenOver;
    // Clears just the failover bit; the other name server flags stay as they are.
    item->nameServerFlags = static_cast<std::int16_t>(item->nameServerFlags & ~vask::registration::failoverFlag);
    ExportsRegistered = 0;
    takenOver = true;
    clslog(vask::FieldText<32>(item->context).c_str(), "FAILOVER", gFecName, 2, 2, "%.32s is taking over as %.32s master",
           vask::FieldText<32>(item->exportName).c_str(), vask::FieldText<32>(item->failoverName).c_str());
}

void askMasterToReexport(const ExportListItem* item)
{
    char device[2 + 32 + 1 + 32 + 1];
    masterDevice(item, device);
    const int cc = ExecLinkEx(device, "SRVREEXPORT", nullptr, nullptr, reexportAccess, reexportTimeoutMs);
    feclog("sent SRVREEXPORT to %.64s : %.32s", device, cc2str(cc));
}

void handBack(ExportListItem* item)
{
    item->failoverState = stateSlave;
    gServerCycleIdle = -1;
    // The deadline lies 120 seconds ahead, so the check later in the same callback cannot end the
    // idle period that has just begun.
    foRevertDeadband = static_cast<std::int32_t>(serverCycleSeconds() + idleSeconds);
    FlushContractTable();
    feclog("failover master is now available again: disconnect all clients");
    // With 1000 as the last known start, an answer of 1029 counts as the same master run and it is
    // asked to export again, while 1030 counts as a restart and nothing is sent. If no poll had
    // ever succeeded the old value is 0, so a real start time also counts as a restart.
    const bool restarted = failoverMasterStarttime - lastMasterStarttime > restartSeconds;
    if (!restarted && item->failoverMasterServer[0] != '\0')
        askMasterToReexport(item);
}

} // namespace

void startFailoverMonitor(const char* eqm)
{
    // One monitor serves the whole process. A module that is unknown or has no master server
    // leaves the flag unset, so a later call for another module can still start it.
    if (monitorStarted)
        return;
    ExportListItem* item = getExportListItem(eqm);
    if (item == nullptr || item->failoverMasterServer[0] == '\0')
        return;
    char device[2 + 32 + 1 + 32 + 1];
    masterDevice(item, device);
    DTYPE output{};
    output.elemCount = 1;
    output.format = fmt::int32;
    output.data = &failoverMasterStarttime;
    // The entry itself travels as the callback's reference, so it must stay valid for as long as
    // the link polls.
    const int id = AttachLinkEx2(device, "SRVSTARTTIME", &output, nullptr, readAccess, foPollingInterval,
                                 _cbFailoverMonitor, timerMode, noCallbackId, item);
    if (const char* delay = std::getenv("VASK_FAILOVER_DELAY")) {
        // Text that is not a number reads as 0 and leaves the threshold as it was.
        if (const int count = std::atoi(delay); count != 0) {
            SetFailoverThreshold(count);
            feclog("SetFailoverThreshold(%d) by environment VASK_FAILOVER_DELAY\n", count);
        }
    }
    feclog("failover slave link to %.192s : %.32s", device, id < 0 ? cc2str(-id) : "success");
    monitorStarted = true;
}

void _cbFailoverMonitor(int, int code, void* reference)
{
    auto* item = static_cast<ExportListItem*>(reference);
    if (code != previousCode) {
        char before[32 + 1];
        std::snprintf(before, sizeof before, "%.32s", cc2str(previousCode));
        feclog("failover slave link status changed from %.32s to %.32s", before, cc2str(code));
        previousCode = code;
    }
    if (code != 0) {
        // A failed poll ends an idle period at once, without waiting for the deadline.
        gServerCycleIdle = 0;
        // The count must exceed the threshold: with foThreshold at 3, the fourth failure in a row
        // takes over. Once taken over, further failures only count up.
        if (++failedPolls <= foThreshold || takenOver || item == nullptr)
            return;
        takeOver(item);
        return;
    }
    // Must run before the lines at the end, because handBack compares the new start time with
    // lastMasterStarttime and relies on takenOver still being set.
    if (takenOver)
        handBack(item);
    // Checked only on good polls, so the idle period ends with the first answer that comes after
    // the deadline, not exactly at it.
    if (gServerCycleIdle && foRevertDeadband > 0 && serverCycleSeconds() > foRevertDeadband) {
        gServerCycleIdle = 0;
        foRevertDeadband = 0;
        feclog("revert to original failover slave conditions");
    }
    failedPolls = 0;
    takenOver = false;
    lastMasterStarttime = failoverMasterStarttime;
}
