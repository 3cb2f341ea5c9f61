// The alarm server's console listing, filter texts and the alarm definition manifest.

#include <cstdio>
#include <cstring>
#include <string>

#include "almlib_internal.h"
#include "transport/dblib_lock.h"
#include "vask/almlib.h"
#include "vask/almlib_watch.h"
#include "vask/client_filters.h"
#include "vask/dbtools.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_manifests.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/ttycmd.h"

namespace {

// Turns the alarm server's state into text: settings for the console, a filter as a string, and a
// module's definitions as the manifest almmf.csv. dumpAlmManifest walks the registered modules and
// calls dumpAlarmManifest, which collects its rows in memory under the alarm table mutex and
// writes the file after releasing it. The constant is the buffer size getAlarmFilterString expects
// from its callers.
constexpr int filterTextSize = 256;

const char* truth(int flag)
{
    return flag ? "TRUE" : "FALSE";
}

const char* comparatorText(int comparator)
{
    // The position in the array is the comparator's number, so the order must not change. A number
    // outside 0 to 3 gives an empty text.
    static const char* const texts[] = {"=", "!=", "<", ">"};
    return comparator >= 0 && comparator < 4 ? texts[comparator] : "";
}

} // namespace

int dumpAlmSettings()
{
    ttyoutput("Alarm readout from CAS required : %s\n", truth(gRequireReadFromCAS));
    ttyoutput("Alarm collapse window : %d alarms\n", gAlmCollapseWindow);
    ttyoutput("Alarm osc. window : %d counts\n", gAlmOscillationWindow);
    ttyoutput("Alarm osc. window pinned : %s\n", truth(gAlmOscillationWindowPinned));
    ttyoutput("Alarm survey interval : %d msec\n", gAlarmSurveyInterval);
    ttyoutput("Alarm new-alarm window : %d sec\n", AlarmWindow);
    ttyoutput("Alarm transient-alarm window : %d sec\n", AlarmInstantWindow);
    ttyoutput("Alarm data-change window : %d sec\n", AlarmDataChangeWindow);
    ttyoutput("Alarm termination window : %d sec\n", TerminationWindow);
    ttyoutput("Alarm heartbeat : %d sec\n", AlarmHeartbeat);
    ttyoutput("Alarm table max. size : %d alarms\n", MaxNumberAlarms);
    ttyoutput("Alarm watch : %d items\n", getAlarmWatchCount());
    return 0;
}

// The caller's buffer must hold 256 bytes. A filter with name A, comparator 3, value 5 and
// severity 12 reads "A>5&sev=12".
char* getAlarmFilterString(const FilterLink* filter, char* text)
{
    if (text == nullptr)
        return nullptr;
    if (filter == nullptr) {
        std::snprintf(text, filterTextSize, "NONE");
        return text;
    }
    char severity[24] = "";
    // A negative severity means the filter sets no condition on it, and the part is left out; 0 is
    // a real condition.
    if (filter->severity >= 0)
        std::snprintf(severity, sizeof severity, "&sev=%d", filter->severity);
    // Assembled whole, then cut: a long target leaves no room for what follows it.
    char whole[255 + 2 + 64 + sizeof severity + 1] = "";
    std::snprintf(whole, sizeof whole, "%.255s%s%.64s%s", filter->name, comparatorText(filter->comparator),
                  filter->valueText, severity);
    std::snprintf(text, filterTextSize, "%.255s", whole);
    return text;
}

int dumpAlarmManifest(const char* module, int debug)
{
    const ExportListItem* item = almlib::module(module);
    if (item == nullptr)
        return 86;
    std::string text = "AlarmTag, AlarmCode, AlarmMask, Severity, DataFormat, DataArraysize, AlarmText, DeviceText, "
                       "Url, AlarmSystem, Filter\n";
    {
        // Definitions are appended and loaded on other threads meanwhile.
        vask::ScopedSystemMutex table(hAlmTblMutex);
        // With no definitions nothing is written, so a manifest from an earlier run stays as it
        // is, and the result is still 0.
        if (item->alarmDefinitions == nullptr)
            return 0;
        char filter[filterTextSize] = "";
        char line[1024];  // the widest fields and numbers fit well within
        std::string tag, alarmText, deviceText, url, filterText;
        for (const AlarmDefinition* d = item->alarmDefinitions; d != nullptr; d = d->next) {
            // Texts with a ',' are quoted; one that no cell keeps whole leaves its row out.
            if (!csvRowCell(d->almTag, sizeof d->almTag, tag) || !csvRowCell(d->almText, sizeof d->almText, alarmText) ||
                !csvRowCell(d->devText, sizeof d->devText, deviceText) || !csvRowCell(d->url, sizeof d->url, url) ||
                !csvRowCell(getAlarmFilterString(d->filter, filter), 256, filterText)) {
                // The skipped row is logged and the others are still written, so one odd text does
                // not cost the module its manifest.
                feclogEx(1, "ALM: alarm definition %d of %.6s cannot be kept in almmf.csv : row skipped", d->almCode,
                         module);
                continue;
            }
            // The precisions are the field sizes plus two quotes, such as 32 + 2 for the tag. The
            // five texts need at most 34 + 66 + 66 + 130 + 258 = 554 characters, which leaves 470
            // of the line for the numbers, the format name and the separators.
            std::snprintf(line, sizeof line, "%.34s, %d, %d, %d, %s, %d, %.66s, %.66s, %.130s, %d, %.258s\n",
                          tag.c_str(), d->almCode, d->almMask, d->almSeverity, GetFormatAsString(d->almDataFormat + 512),
                          d->almDataLen, alarmText.c_str(), deviceText.c_str(), url.c_str(), d->almSystem,
                          filterText.c_str());
            text += line;
        }
    }
    // The block above has ended and with it the lock, so slow file work does not hold up threads
    // that need the alarm table.
    if (replaceMfFile(module, "almmf.csv", text) != 0)
        return 21;
    if (debug)
        dbglog("local alarm info written");
    return 0;
}

int dumpAlmManifest(int mode, int debug)
{
    feclog("dump alarm and alarm watch manifest");
    // The visitor returns false each time so that findModule goes through the whole list. Results
    // are ignored: a module whose manifest fails does not stop the next.
    almlib::findModule([&](const ExportListItem& item) {
        // Mode 0 writes both manifests, any other mode only the alarm watch one.
        if (mode == 0)
            dumpAlarmManifest(item.localName, debug);
        dumpAlarmWatchManifest(item.localName, debug);
        return false;
    });
    return 0;
}
