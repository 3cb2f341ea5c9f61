// Reading the local alarm server: counts, alarm lists with the collapsed summary and the
// central alarm server's readout, the most severe alarm of a device, and definitions.

#include "serverdb/srvdbase_devregistry.h"
#include "vask/almlib_query.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "almlib_internal.h"
#include "vask/almlib.h"
#include "vask/almlib_survey.h"
#include "vask/almlib_watch.h"
#include "vask/errlist.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/toolkit.h"

namespace {

// Compared with the whole code word in deviceText, so a code of 21 that also carries flag bits
// does not match.
constexpr std::uint32_t fileErrorWord = 21;
// Set in a record's code, this bit makes the listed system number 0 whatever the definition says.
// legacyBit is applied afterwards, so both together give 0x4000.
constexpr std::uint32_t noSystemBit = 0x10000000u;
constexpr std::uint32_t legacyBit = 0x08000000u;
constexpr std::int16_t legacySystem = 0x4000;
constexpr std::uint32_t completionCodes = 186;
// Factor on gSystemTick for the longest wait of getAlarmsEx for the alarm table.
constexpr int tableTicks = 3;

// Folds an unknown module and a module without a device table into one null, so a caller that
// tests the result may index the table without a second test.
ExportListItem* withDevices(const char* module)
{
    ExportListItem* item = almlib::module(module);
    return item != nullptr && vask::deviceTableOf(item) != nullptr ? item : nullptr;
}

// No range check: device must lie within the table. The caller holds the alarm table's lock while
// it walks the list, because the survey removes records under it.
const ActiveAlarm* alarmsOf(const ExportListItem* item, int device)
{
    return static_cast<const ActiveAlarm*>(vask::deviceTableOf(item)[device].activeAlarms);
}

// A text of at most size characters into a field of size, zero-filled.
void setField(char* field, std::size_t size, const char* text)
{
    std::memset(field, 0, size);
    // A text that fills the field leaves no terminator: 64 characters in the 64-byte device field
    // have no zero after them, so readers must bound their reads by the field size.
    std::memcpy(field, text, strnlen(text, size));
}

std::uint32_t lookupCode(std::uint32_t code)
{
    return almlib::definitionCode(code);
}

std::int32_t reportedCode(std::uint32_t code)
{
    // Flagged codes go out whole, with whatever else is packed into them; the others are reduced
    // to the code their definition is found by.
    if (code & (almcode::link | almcode::system | almcode::server))
        return static_cast<std::int32_t>(code);
    return static_cast<std::int32_t>(lookupCode(code));
}

// The device text of a record: its device's name, the module for link, system and file
// alarms, context and module for a server alarm.
void deviceText(const ExportListItem* item, int device, std::uint32_t code, char* out)
{
    char text[128] = "";
    // A copy: the module renames its devices from its own threads.
    vask::DeviceNameCopy name{};
    vask::copyDeviceName(item, device, &name);
    std::memcpy(text, name.name, std::strlen(name.name));
    // The cases are tested in turn and a later match overwrites an earlier text, so a code with
    // both the system and the server bit ends as context and module.
    if (code & (almcode::link | almcode::system))
        std::snprintf(text, sizeof text, "%.32s", item->exportName);
    if (code & almcode::server)
        std::snprintf(text, sizeof text, "%31.32s/%.32s", item->context, item->exportName);
    if (code == fileErrorWord)
        std::snprintf(text, sizeof text, "%.32s", item->exportName);
    if (text[0] == '\0')
        std::snprintf(text, sizeof text, "DEVICE %d", device);
    // The wire field holds 64 characters: a long context and name are cut, not overrun.
    setField(out, 64, text);
}

// The tag of a listed record from its definition.
void listedTag(const AlarmDefinition& d, const ActiveAlarm& record, char* out)
{
    char tag[160] = "";
    std::memcpy(tag, d.almTag, strnlen(d.almTag, sizeof d.almTag));
    // A link alarm without a watch entry has a full name in its data, and the server part of it
    // goes behind the tag. The buffer is one byte longer than the data, so it ends in a zero even
    // when the data is full.
    if (record.watchEntry == nullptr && (record.code & almcode::link)) {
        char name[almDataBytes + 1] = "";
        std::memcpy(name, record.data, almDataBytes);
        const char* context = nullptr;
        const char* server = nullptr;
        const char* device = nullptr;
        if (tokenizeFullName(name, &context, &server, &device) == 0 && server != nullptr)
            std::snprintf(tag, sizeof tag, "%.32s: %.64s", d.almTag, server);
        // Keeps 29 characters and adds three dots, exactly the 32 the field takes: a 40-character
        // tag loses its last 11.
        if (std::strlen(tag) > 32)
            std::snprintf(tag + 29, sizeof tag - 29, "...");
    } else if (record.watchEntry == nullptr && isSimpleStringFormat(d.almDataFormat + 512) && (d.almMask & 1)) {
        // The text can reach 66 characters, of which setField keeps 32: after a 10-character tag
        // and the separator, 20 characters of data remain. The precision also ends the read when
        // the data holds no zero.
        std::snprintf(tag, sizeof tag, "%.32s: %.32s", d.almTag, reinterpret_cast<const char*>(record.data));
    } else if (record.watchEntry != nullptr && record.code < completionCodes && strnlen(d.almTag, 32) <= 10) {
        // 21 characters, a blank and 10 of the tag make 32, which is why a tag longer than 10 is
        // left to stand alone.
        std::snprintf(tag, sizeof tag, "%.21s %.10s", record.watchEntry->prp, d.almTag);
    }
    setField(out, 32, tag);
}

// Fills one listed record from the stored one and its definition. The caller holds the alarm
// table's lock, since both can change without it.
void writeRecord(ExportListItem* item, const char* module, int device, const ActiveAlarm& record, AlarmMessage& out)
{
    // Fields without a source here would otherwise carry whatever the work area held.
    std::memset(&out, 0, sizeof out);
    setField(out.server, sizeof out.server, item->exportName);
    deviceText(item, device, record.code, out.device);
    const std::uint32_t code = lookupCode(record.code);
    if (const AlarmDefinition* d = getAlarmDefinition(module, code)) {
        listedTag(*d, record, out.almTag);
        out.almDataFormat = d->almDataFormat;
        out.almDataLen = d->almDataLen;
        out.almSystem = (record.code & noSystemBit) ? 0 : d->almSystem;
        out.almOscWindow = d->almOscWindow;
        out.almOscPinned = d->almOscPinned;
    } else {
        // Without a definition the global windows stand in, while data format, length and system
        // number keep the zeros of the memset.
        out.almOscWindow = static_cast<std::uint8_t>(gAlmOscillationWindow);
        out.almOscPinned = static_cast<std::uint8_t>(gAlmOscillationWindowPinned);
    }
    // almMask carries the device's region here, not the mask of the definition.
    out.almMask = vask::loadDeviceRegion(vask::deviceTableOf(item)[device]);
    if (record.code & legacyBit)
        out.almSystem = static_cast<std::int16_t>(out.almSystem + legacySystem);
    out.almTime = static_cast<std::int32_t>(record.time);
    out.almTimeUSec = static_cast<std::int32_t>(record.timeUSec);
    out.almStart = static_cast<std::int32_t>(record.startTime);
    out.almStartUSec = static_cast<std::int32_t>(record.startTimeUSec);
    std::memcpy(out.almData, record.data, sizeof out.almData);
    out.almSeverity = record.severity;
    out.almDescriptor = record.descriptor;
    out.almCode = reportedCode(record.code);
    // The unsigned compare keeps out codes with the top bit set, which are negative as almCode. It
    // has to come after the definition's tag, as it fills in only an empty one.
    if (static_cast<std::uint32_t>(out.almCode) < completionCodes && out.almTag[0] == '\0')
        setField(out.almTag, sizeof out.almTag, cc2str(out.almCode));
}

// The summary in place of the list: 1 record.
int summary(ExportListItem* item, AlarmMessage* out, bool fromCas)
{
    // Still above the window: the records are counted afresh and their casMark is cleared whoever
    // reads, as the one summary stands for all of them.
    if (item->nAlarms > gAlmCollapseWindow) {
        int live = 0;
        for (int device = 0; device < item->numDevices; ++device) {
            if (vask::loadDeviceReserved(vask::deviceTableOf(item)[device]))
                continue;
            for (auto* r = static_cast<ActiveAlarm*>(vask::deviceTableOf(item)[device].activeAlarms); r != nullptr;
                 r = r->next) {
                r->casMark = 0;
                ++live;
            }
        }
        // Corrected downwards only. With a window of 100, nAlarms at 120 and 95 records found, it
        // becomes 95 and the next read can take the branch below.
        if (live < item->nAlarms)
            item->nAlarms = static_cast<std::int16_t>(live);
        // Keeps the summary in force after the count has dropped, until a read takes the branch
        // below or the survey gives up waiting. Meanwhile the survey drops terminated alarms
        // without their usual delay.
        item->collapsedPending = -1;
    } else if (fromCas || !gRequireReadFromCAS) {
        // Back within the window, the summary ends when the central server reads it, or any client
        // if gRequireReadFromCAS is 0. Other readers get the summary again and change nothing.
        msglog(0, "collapsed alarms: clear collapsed pending");
        item->collapsedPending = 0;
        timeval now{};
        const timespec wall = vask::wallNow();
        now.tv_sec = wall.tv_sec;
        now.tv_usec = wall.tv_nsec / 1000;
        updateCollapsedAlarmMessage(item, &now);
        // Live alarms take the stamp of the next second, so a client asking for alarms since its
        // last read finds them again once the list is back.
        touchActiveAlarms(item);
    }
    // The read that ends the collapse still returns the summary; the list follows with the next
    // one.
    prepCollapsedAlarmMessage(out, item);
    return 1;
}

} // namespace

// A negative device gives the totals kept in the module's entry, any other counts that device's
// own list. Each output may be null. They stay unwritten when the module is unknown, the device is
// out of range or the lock fails, so the caller must preset them.
int numAlarmsEx(const char* module, int device, std::uint32_t* time, int* severity, int* countAtTime,
                int* countAtSeverity)
{
    ExportListItem* item = withDevices(module);
    if (item == nullptr || device >= item->numDevices)
        return 0;
    // The survey runs on the server cycle's thread, not on the one that serves the contracts,
    // and frees records under this mutex.
    if (WaitForMutex(hAlmTblMutex, -1) != 0)
        return 0;
    std::uint32_t t = 0;
    int s = 0, ct = 0, cs = 0, n = 0;
    if (device < 0) {
        // The previous most recent time, not the current one: the survey copies mrtTime and its
        // count over when that second has passed.
        t = item->prevMrtTime;
        s = item->hsvSeverity;
        ct = item->prevMrtCount;
        cs = item->hsvCount;
        n = item->nAlarms;
        // The same test as in getAlarmsEx, so the count of 1 matches the single summary record
        // that selector -1 returns.
        if (gAlmCollapseWindow > 0 && (item->nAlarms > gAlmCollapseWindow || item->collapsedPending)) {
            // The value is stored in the module's entry, so later calls start from it.
            if (item->collapsedSeverity == 0)
                item->collapsedSeverity = static_cast<std::uint8_t>(item->hsvSeverity);
            t = item->collapsedTime;
            n = 1;
            s = item->collapsedSeverity;
            ct = cs = 1;
        }
    } else if (!vask::loadDeviceReserved(vask::deviceTableOf(item)[device])) {
        for (const ActiveAlarm* r = alarmsOf(item, device); r != nullptr; r = r->next) {
            ++n;
            // A newer time resets the count and the next test counts the record itself: times 100,
            // 105, 105, 103 end with 105 and a count of 2. Severity works the same way.
            if (r->time > t) {
                t = r->time;
                ct = 0;
            }
            if (r->time == t)
                ++ct;
            if (r->severity > s) {
                s = r->severity;
                cs = 0;
            }
            if (r->severity == s)
                ++cs;
        }
    }
    if (time != nullptr)
        *time = t;
    if (severity != nullptr)
        *severity = s;
    if (countAtTime != nullptr)
        *countAtTime = ct;
    if (countAtSeverity != nullptr)
        *countAtSeverity = cs;
    unlockAlarmTable();
    return n;
}

int numAlarms(const char* module, std::uint32_t* time, int* severity)
{
    return numAlarmsEx(module, -1, time, severity, nullptr, nullptr);
}

int GetNumAlarms(const char* module, int device, std::uint32_t* time, int* severity, int* countAtTime,
                 int* countAtSeverity)
{
    return numAlarmsEx(module, device, time, severity, countAtTime, countAtSeverity);
}

int numAlarmDefs(const char* module)
{
    const ExportListItem* item = almlib::module(module);
    return item != nullptr ? item->numAlarmDefinitions : -86;
}

// Hands out the module's own table, not a copy. An unknown module gives 0 and leaves first alone,
// where numAlarmDefs gives -86.
int getAlarmDefs(const char* module, AlarmDefinition** first)
{
    const ExportListItem* item = almlib::module(module);
    if (item == nullptr)
        return 0;
    if (first != nullptr)
        *first = item->alarmDefinitions;
    return item->numAlarmDefinitions;
}

int GetAlarmDefinition(const char* module, std::uint32_t code, void* record)
{
    if (record == nullptr)
        return 20;
    // The module's definitions change under the alarm table's lock (a module may append one
    // from any of its threads).
    if (lockAlarmTable() != 0)
        return 85;
    // The copy is made before the unlock; afterwards the pointer is only tested for null. The
    // caller's record must hold adsRecordBytes.
    const AlarmDefinition* d = getAlarmDefinition(module, code);
    if (d != nullptr)
        std::memcpy(record, d, adsRecordBytes);
    unlockAlarmTable();
    return d != nullptr ? 0 : 8;
}

// A selector from 0 up picks one device, -1 all devices, and anything lower all devices with that
// many matches skipped: -50 starts at the 51st. Returns the records written, or -85 when the table
// stays locked.
int getAlarmsEx(const char* module, AlarmMessage* out, std::int16_t capacity, std::int16_t minimumSeverity,
                std::uint32_t earliest, std::uint32_t latest, int selector)
{
    ExportListItem* item = withDevices(module);
    if (item == nullptr || capacity <= 0 || out == nullptr)
        return 0;
    if (WaitForMutex(hAlmTblMutex, tableTicks * gSystemTick) != 0)
        return -85;
    const int skip = selector < -1 ? -selector : 0;
    const bool allDevices = selector < 0;
    const bool fromCas = isCASInUserList(module) != 0;
    // Only -1 can get the summary; a continuing read with a lower selector goes on through the
    // list.
    if (selector == -1 && gAlmCollapseWindow > 0 &&
        (item->nAlarms > gAlmCollapseWindow || item->collapsedPending)) {
        const int n = summary(item, out, fromCas);
        unlockAlarmTable();
        return n;
    }
    int matched = 0;
    int written = 0;
    for (int device = allDevices ? 0 : selector; device < item->numDevices && item->nAlarms > 0; ++device) {
        if (!allDevices && device != selector)
            break;
        const EqmDeviceEntry& slot = vask::deviceTableOf(item)[device];
        if (vask::loadDeviceReserved(slot))
            continue;
        for (auto* r = static_cast<ActiveAlarm*>(slot.activeAlarms); r != nullptr; r = r->next) {
            // Cleared ahead of the filters, so a record they leave out also counts as read by the
            // central server and the survey need not hold it back.
            if (fromCas)
                r->casMark = 0;
            if (r->time < earliest || r->time > latest || r->severity < minimumSeverity)
                continue;
            // Skipping counts matches, not records, so a paged read must repeat the same severity
            // and time limits on each call.
            if (++matched <= skip)
                continue;
            writeRecord(item, module, device, *r, out[written]);
            if (++written == capacity) {
                unlockAlarmTable();
                return written;
            }
        }
    }
    unlockAlarmTable();
    return written;
}

int getAlarms(const char* module, AlarmMessage* out, std::int16_t capacity, std::int16_t minimumSeverity)
{
    return getAlarmsEx(module, out, capacity, minimumSeverity, 0, 2147483647u, 0);
}

// Returns 0 with a zeroed record when the device has no alarm; on an error code the caller's
// record is untouched.
int GetAlarm(const char* module, const char* device, AlarmMessage* out)
{
    ExportListItem* item = almlib::module(module);
    if (item == nullptr)
        return 86;
    const int number = GetDeviceNumber(module, device);
    if (number < 0)
        return 35;
    if (vask::deviceTableOf(item) == nullptr)
        return 152;
    if (lockAlarmTable() != 0)
        return 85;
    std::memset(out, 0, sizeof *out);
    // Starts below 0 so that an alarm of severity 0 can still be chosen.
    int best = -1;
    for (const ActiveAlarm* r = alarmsOf(item, number); r != nullptr; r = r->next) {
        const std::uint32_t code = lookupCode(r->code);
        // Ranked by the severity looked up for the code, not the one stored in the record. On a
        // tie the earlier record stays: 4, 9, 9 gives the second.
        const int severity = findSeverity(module, code);
        if (severity <= best)
            continue;
        best = severity;
        setField(out->server, sizeof out->server, item->exportName);
        setField(out->device, sizeof out->device,
                 (r->code & (almcode::link | almcode::system)) ? item->exportName : (device != nullptr ? device : ""));
        out->almSystem = 0;
        if (const AlarmDefinition* d = getAlarmDefinition(module, code)) {
            setField(out->almTag, sizeof out->almTag, d->almTag);
            out->almMask = vask::loadDeviceRegion(vask::deviceTableOf(item)[number]);
            out->almDataFormat = d->almDataFormat;
            out->almDataLen = d->almDataLen;
            out->almSystem = (r->code & noSystemBit) ? 0 : d->almSystem;
        }
        if (r->code & legacyBit)
            out->almSystem = static_cast<std::int16_t>(out->almSystem + legacySystem);
        out->almTime = static_cast<std::int32_t>(r->time);
        out->almTimeUSec = static_cast<std::int32_t>(r->timeUSec);
        out->almStart = static_cast<std::int32_t>(r->startTime);
        out->almStartUSec = static_cast<std::int32_t>(r->startTimeUSec);
        // The reduced code goes out here even for link, system and server alarms, unlike in
        // getAlarmsEx.
        out->almCode = static_cast<std::int32_t>(code);
        std::memcpy(out->almData, r->data, sizeof out->almData);
        out->almSeverity = static_cast<std::uint8_t>(severity);
        out->almDescriptor = r->descriptor;
    }
    unlockAlarmTable();
    return 0;
}
