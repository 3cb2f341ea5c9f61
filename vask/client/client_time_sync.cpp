/*
 * Keeps gDataTimeStampOffset in step with a time server's clock. Both start routines ask for
 * "SYSTIME" with gSyncTimestamp as the receive buffer, and both paths end in
 * cbGlobalSynchronization, which files each new stamp with its local reception time in a ring of
 * six samples. measure() turns a full ring into a mean offset, worthApplying() holds small ones
 * back, and what passes is added to the global offset. The ring and the correction history are
 * shared by both paths, so nothing is corrected before six distinct stamps have come in.
 */
#include "vask/client_time_sync.h"

#include <cmath>
#include <cstdio>

#include "vask/client_attach.h"
#include "vask/client_globals.h"
#include "vask/client_settings.h"
#include "vask/client_sync.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

double gSyncTimestamp = 0.0;
double gMaximumAllowedTimeCorrection = 2592000.0;

namespace {

using namespace vask::codes;
namespace fmt = vask::fmt;
constexpr int ringSize = 6;
constexpr double deltaLimit = 10.0;
constexpr double steadyLimit = 0.01;
constexpr double secondsPerMonth = 2592000.0;
constexpr double reportInterval = 3600.0;
constexpr double reportedMove = 0.1;

// A delta is the distance to the sample filed before it, on the same clock. The first sample
// follows an all-zero slot, so its deltas are as large as its stamps.
struct Sample {
    double localTime;
    double localDelta;
    double serverStamp;
    double serverDelta;
};

// Written by the "SYSTIME" callback only.
struct SyncState {
    Sample ring[ringSize] = {};
    int newest = 0;
    int lastStatus = -1;
    double lastCorrection = 0.0;
    int corrections = 0;
    double largest = 0.0;
    double lastReport = 0.0;
    double reportedOffset = 0.0;
    bool started = false;
    int startResult = 0;
} timeSync;

// In tracking the local and server intervals agree with each other; in monotonic they need not,
// but each clock repeats its own interval.
enum class Mode { none, tracking, monotonic };

const char* modeName(Mode mode)
{
    return mode == Mode::monotonic ? "monotonic" : "tracking";
}

// The mean offset of the server's clock over the consistent samples; false when none is.
bool measure(double* correction, Mode* modeOut)
{
    Mode mode = Mode::none;
    double sum = 0.0;
    int taken = 0;
    // Begins with the newest sample and goes on from the oldest: with newest = 2 the slots are 2,
    // 3, 4, 5, 0, 1.
    for (int place = 0; place < ringSize; ++place) {
        const int k = (timeSync.newest + place) % ringSize;
        const int p = (k + ringSize - 1) % ringSize;
        const Sample& s = timeSync.ring[k];
        const Sample& prev = timeSync.ring[p];
        if (s.serverStamp < 1000 || prev.serverStamp < 1000)
            return false;  // the ring is not yet full
        const double localStep = s.localDelta - prev.localDelta;
        const double serverStep = s.serverDelta - prev.serverDelta;
        // The oldest sample's predecessor has been overwritten and p is the newest one instead, so
        // the step between them is no sign of an irregular feed.
        const bool oldest = place == 1;
        if (!oldest && (std::fabs(localStep) > deltaLimit || std::fabs(serverStep) > deltaLimit))
            break;
        const double jitter = s.localDelta - s.serverDelta;
        // The first sample picks the mode and the later ones must fit it. Intervals of 1.000 s
        // local and 1.004 s server give tracking; 1.000 and 1.050 give monotonic if each is within
        // 0.01 s of its predecessor. A misfit ends the scan, and the samples summed so far still
        // count.
        if (mode != Mode::monotonic && std::fabs(jitter) < steadyLimit) {
            mode = Mode::tracking;
        } else if (mode == Mode::tracking) {
            break;
        } else if (std::fabs(localStep) < steadyLimit && std::fabs(serverStep) < steadyLimit) {
            mode = Mode::monotonic;
        } else {
            break;
        }
        // Positive when the server is ahead: stamp 1005.0 received at local time 1003.5 gives 1.5.
        const double difference = s.serverStamp - s.localTime;
        if (difference > s.serverStamp)
            break;
        sum += difference;
        ++taken;
        if (mode == Mode::monotonic && place >= 4)
            break;
    }
    if (taken == 0)
        return false;
    *correction = sum / taken;
    *modeOut = mode;
    return true;
}

bool worthApplying(double correction)
{
    const double tolerance = gSyncTolerance;
    if (std::fabs(correction) > tolerance)
        return true;
    if (timeSync.lastCorrection < tolerance && correction > tolerance / 2)
        return true;
    return timeSync.lastCorrection > tolerance && correction < -tolerance / 2;
}

void reportHourly(double receivedAt)
{
    if (receivedAt - timeSync.lastReport < reportInterval)
        return;
    timeSync.lastReport = makeDataTimeStamp();
    // Compared with the offset last reported, so slow drift adds up over the hours until it is
    // logged. Until then the count and the largest correction are kept.
    if (std::fabs(gDataTimeStampOffset - timeSync.reportedOffset) < reportedMove)
        return;
    feclog("global synchronization offset : %g sec", gDataTimeStampOffset);
    feclog("largest correction : %g sec  (nr. corrections %d)", timeSync.largest, timeSync.corrections);
    timeSync.corrections = 0;
    timeSync.largest = 0.0;
    timeSync.reportedOffset = gDataTimeStampOffset;
}

} // namespace

int SystemStartGlobalSynchronization()
{
    // One attempt only: a failed subscription is remembered too, and later calls return its code.
    if (timeSync.started)
        return timeSync.startResult;
    DTYPE systime{1, fmt::double_, 0, 0, 0, 0, "", &gSyncTimestamp};
    timeSync.startResult = subscribeSyncService("SYSTIME", &systime, cbGlobalSynchronization, nullptr);
    feclog("initialize global synchronization : %.32s", cc2str(timeSync.startResult));
    timeSync.started = true;
    return timeSync.startResult;
}

void cbGlobalSynchronization(int, int status)
{
    if (!useGlobalSynchronization)
        return;
    if (status != timeSync.lastStatus) {
        if (status != 0)
            feclogEx(1, "global synchronization : %.32s", cc2str(status));
        else
            feclog("global synchronization : %.32s", cc2str(status));
        timeSync.lastStatus = status;
    }
    if (status != 0)
        return;
    const double stamp = gSyncTimestamp;
    // A repeated stamp would enter the ring with a server interval of 0 and spoil the comparison
    // of intervals.
    if (stamp == timeSync.ring[timeSync.newest].serverStamp) {
        if (vaskDebug > 1)
            dbglog("discard extra synchronization timestamp");
        return;
    }
    const Sample& previous = timeSync.ring[timeSync.newest];
    const double now = makeDataTimeStamp();
    // Built before newest moves on, since the deltas refer to the sample that is still the newest
    // here.
    const Sample next{now, now - previous.localTime, stamp, stamp - previous.serverStamp};
    timeSync.newest = (timeSync.newest + 1) % ringSize;
    timeSync.ring[timeSync.newest] = next;

    double correction = 0.0;
    Mode mode = Mode::none;
    if (measure(&correction, &mode)) {
        if (std::fabs(correction) > gMaximumAllowedTimeCorrection) {
            dbglog("time correction %g would exceed %g seconds (%g months) -> ignored !", correction,
                   gMaximumAllowedTimeCorrection, gMaximumAllowedTimeCorrection / secondsPerMonth);
        } else if (correction > stamp && std::fabs(correction - gDataTimeStampOffset) < 1000) {
            feclogEx(2, "invalid time correction %g greater than time server clock %g", correction, stamp);
        } else if (worthApplying(correction)) {
            // The correction is a difference, so it is added to the offset in force and does not
            // replace it.
            gDataTimeStampOffset += correction;
            timeSync.lastCorrection = correction;
            if (vaskDebug)
                dbglog("synchronization correction (%s): %g sec (current offset %g sec)", modeName(mode), correction,
                       gDataTimeStampOffset);
            ++timeSync.corrections;
            if (std::fabs(correction) > timeSync.largest)
                timeSync.largest = std::fabs(correction);
        }
    }
    reportHourly(next.localTime);
}

int SystemStartTimeSynchronization()
{
    static DTYPE systime{1, fmt::double_, 0, 0, 0, 0, "", &gSyncTimestamp};
    char device[48];
    std::snprintf(device, sizeof device, "/SITE/%.32s", "TIMESRV");
    const int id = AttachLink(device, "SYSTIME", &systime, nullptr, vask::access::read, 5000, cbTimeSynchronization,
                              vask::transfer::timer);
    if (id < 0) {
        feclogEx(2, "could not start time synchronization : %.32s", cc2str(-id));
        return -id;
    }
    return 0;
}

// The local time stamp is refreshed whatever the status, and before this call's correction can
// change the offset.
void cbTimeSynchronization(int cbId, int status)
{
    gDataTimeStamp = makeDataTimeStamp();
    cbGlobalSynchronization(cbId, status);
}

// A synchronous read straight into the caller's variable; the ring and the offset stay untouched.
int SystemGetSiteTimestamp(double* out)
{
    if (out == nullptr)
        return cc_argument_list_error;
    DTYPE value{1, fmt::double_, 0, 0, 0, 0, "", out};
    char device[48];
    std::snprintf(device, sizeof device, "/SITE/%.32s", "TIMESRV");
    return ExecLinkEx(device, "SYSTIME", &value, nullptr, vask::access::read, 500);
}

// Replaces the offset, while later corrections add to the value set here.
void setDataTimeStampOffset(double seconds)
{
    gDataTimeStampOffset = seconds;
}
