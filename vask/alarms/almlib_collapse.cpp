// The collapsed summary alarm that stands for a module's alarm list while the list is longer
// than the collapse window.

#include <cstdio>
#include <cstring>

#include "serverdb/srvdbase_devregistry.h"
#include "almlib_internal.h"
#include "vask/almlib.h"
#include "vask/almlib_query.h"
#include "vask/almlib_survey.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_regions.h"
#include "vask/syslib_log.h"
#include "runtime/formats.h"

namespace {

constexpr std::int32_t summaryCode = 115;
// The first slot holds the module's alarm count, which leaves 31 for device entries.
constexpr int summaryValues = 32;
namespace fmt = vask::fmt;

const ActiveAlarm* newest(const ExportListItem* item, int device)
{
    return static_cast<const ActiveAlarm*>(vask::deviceTableOf(item)[device].activeAlarms);
}

} // namespace

// Moves the summary between its states: new when the list outgrows the window, heartbeat while it
// stays long, terminated once it fits again. A window of 0 or less turns collapsing off.
void updateCollapsedAlarmMessage(ExportListItem* item, const timeval* now)
{
    if (gAlmCollapseWindow <= 0 || item == nullptr || now == nullptr)
        return;
    const auto seconds = static_cast<std::uint32_t>(now->tv_sec);
    const auto micro = static_cast<std::uint32_t>(now->tv_usec);
    // Strictly more than the window: with a window of 10, ten alarms do not collapse and the
    // eleventh does.
    if (item->nAlarms > gAlmCollapseWindow) {
        if (item->collapsedStatus == 0 || item->collapsedStatus == almdesc::terminated) {
            msglog(0, "collapsed alarms: new collapsed alarm!");
            item->collapsedStatus = almdesc::newAlarm;
            item->collapsedTime = item->collapsedStart = seconds;
            item->collapsedTimeUSec = item->collapsedStartUSec = micro;
            // Taken once, when the summary begins. Heartbeats renew the time and the count but
            // leave the severity and the start as they are.
            item->collapsedSeverity = static_cast<std::uint8_t>(item->hsvSeverity);
        } else if (static_cast<std::int64_t>(item->collapsedTime) + AlarmHeartbeat < now->tv_sec) {
            item->collapsedStatus = almdesc::heartbeat;
            item->collapsedTime = seconds;
            item->collapsedTimeUSec = micro;
        } else {
            // No heartbeat is due yet, so the count stays as it was at the last change of state.
            return;
        }
        item->collapsedCount = static_cast<std::uint16_t>(item->nAlarms);
        return;
    }
    // A start of 0 means no summary was begun, or RemoveAllAlarms wiped it, so there is nothing to
    // terminate.
    if (item->collapsedStart == 0 || item->collapsedStatus == almdesc::terminated)
        return;
    msglog(0, "collapsed alarms: terminate");
    item->collapsedStatus = almdesc::terminated;
    // The termination must not share its second with the state before it. A summary stamped 1000.4
    // and ended at 1000.9 is therefore stamped 1001.0.
    if (item->collapsedTime == seconds) {
        item->collapsedTime = seconds + 1;
        item->collapsedTimeUSec = 0;
    } else {
        item->collapsedTime = seconds;
        item->collapsedTimeUSec = micro;
    }
}

// Builds one message for the whole module, which is why the device field carries the export name
// as well. It also resets part of the item's summary state at the end, so a second call may give a
// different text.
int prepCollapsedAlarmMessage(AlarmMessage* out, ExportListItem* item)
{
    std::memset(out, 0, sizeof *out);
    std::memcpy(out->server, item->exportName, sizeof out->server);
    std::memcpy(out->device, item->exportName, sizeof item->exportName);
    std::int16_t values[summaryValues] = {static_cast<std::int16_t>(item->nAlarms)};
    int used = 1;
    int count = 0;
    bool first = true;
    bool mixed = false;
    std::int32_t region = 0;
    std::uint32_t representative = 0;
    // Looks at the first record of each device, passing over devices that are reserved or have no
    // alarms. The first one found sets the code and region that the others are compared with.
    for (int device = 0; vask::deviceTableOf(item) != nullptr && device < item->numDevices; ++device) {
        const ActiveAlarm* top = newest(item, device);
        if (top == nullptr || vask::loadDeviceReserved(vask::deviceTableOf(item)[device]))
            continue;
        if (first) {
            region = vask::loadDeviceRegion(vask::deviceTableOf(item)[device]);
            representative = top->code & almcode::proper;
            first = false;
        } else if (vask::loadDeviceRegion(vask::deviceTableOf(item)[device]) != region) {
            mixed = true;
        }
        if (used < summaryValues)
            values[used++] = static_cast<std::int16_t>(representative);
        // Ends the scan at the first different code, so count covers only the leading run: devices
        // with codes 5, 5, 7, 5 give 2.
        if ((top->code & almcode::proper) != representative)
            break;
        ++count;
    }
    char module[6 + 1] = "";
    std::memcpy(module, item->localName, 6);
    char tag[128] = "";
    // The tag names one alarm only when the run of equal codes alone exceeds the window. With a
    // window of 10, a run of 12 gives "12 alarms: " and the tag; a run of 3 among 40 alarms gives
    // "40 total alarms ( > 10)".
    if (count > gAlmCollapseWindow) {
        const AlarmDefinition* d = getAlarmDefinition(module, representative);
        if (d != nullptr)
            std::snprintf(tag, sizeof tag, "%d alarms: %.32s", count, d->almTag);
        else
            std::snprintf(tag, sizeof tag, "%d alarms: alarm code %d", count, static_cast<int>(representative));
    } else {
        std::snprintf(tag, sizeof tag, "%d total alarms ( > %d)", item->collapsedCount, gAlmCollapseWindow);
    }
    // A longer text is cut to the field and then has no terminator; a shorter one is followed by
    // the zeros set at the start.
    std::memcpy(out->almTag, tag, strnlen(tag, sizeof out->almTag));
    out->almCode = summaryCode;
    out->almTime = static_cast<std::int32_t>(item->collapsedTime);
    out->almTimeUSec = static_cast<std::int32_t>(item->collapsedTimeUSec);
    out->almStart = static_cast<std::int32_t>(item->collapsedStart);
    out->almStartUSec = static_cast<std::int32_t>(item->collapsedStartUSec);
    // Devices from different regions have no common mask, so the module's own region is used to
    // obtain one.
    if (mixed) {
        char defaultRegion[sizeof item->region + 1] = "";
        std::memcpy(defaultRegion, item->region, sizeof item->region);
        region = GetValidDeviceRegion(module, defaultRegion);
    }
    out->almMask = region;
    std::memcpy(out->almData, values, sizeof(std::int16_t) * used);
    out->almDataFormat = fmt::base(fmt::int16);
    // Counts values, not bytes: the alarm count plus four device entries gives 5, although 10
    // bytes were copied.
    out->almDataLen = static_cast<std::uint8_t>(used);
    out->almSeverity = item->collapsedSeverity;
    out->almDescriptor = item->collapsedStatus;
    // Must come after the tag and severity have been taken from these fields. The status and times
    // stay, because updateCollapsedAlarmMessage decides its next step from them.
    if (!item->collapsedPending) {
        item->collapsedCount = 0;
        item->collapsedSeverity = 0;
    }
    return 1;
}
