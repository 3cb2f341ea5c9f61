// The alarm records of a module's devices: setting an alarm and its public wrappers.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "serverdb/srvdbase_devregistry.h"
#include "almlib_internal.h"
#include "vask/almlib.h"
#include "vask/client_filters.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/formats.h"

namespace {

namespace fmt = vask::fmt;
constexpr double repeatWindow = 3.0;  // s: a repeated set of a new alarm changes nothing else

struct Stamp {
    std::uint32_t sec;
    std::uint32_t usec;
};

// Splits seconds into whole seconds and microseconds: 12.25 becomes 12 and 250000. The whole part
// must fit 32 unsigned bits, and the clamp keeps the microseconds below a full second.
Stamp split(double time)
{
    const auto sec = static_cast<std::uint32_t>(time);
    auto usec = static_cast<std::uint32_t>((time - sec) * 1e6);
    return {sec, std::min<std::uint32_t>(usec, 999999)};
}

// Moves the record's latest time and leaves startTime alone, which insert sets.
void stamp(ActiveAlarm* record, Stamp at)
{
    record->time = at.sec;
    record->timeUSec = at.usec;
}

// The data bytes an alarm of this definition keeps.
int dataBytes(const AlarmDefinition* definition, const void* data)
{
    if (definition == nullptr || data == nullptr)
        return 0;
    int bytes;
    // For bit data the length counts bits, rounded up to bytes: 9 bits take 2. For other formats
    // it counts elements, and a negative element size counts as 0.
    if (definition->almDataFormat == fmt::base(fmt::bit))
        bytes = (definition->almDataLen + 7) / 8;
    else
        bytes = std::min<int>(definition->almDataLen, almDataBytes) *
                std::max(0, GetFormatSize(definition->almDataFormat + 512));
    // Both a record's data and the buffer in _setAlarm are copied into with this length, so it
    // must not exceed almDataBytes.
    return std::min(bytes, almDataBytes);
}

// One set request, filled by _setAlarm and passed to repeat, widenWindow and insert. data points
// into a local buffer of _setAlarm, so it must not be kept after the call; it is null when bytes
// is 0.
struct SetCall {
    ExportListItem* item;
    const char* module;
    std::uint32_t code;
    const void* data;
    int bytes;
    AlarmWatchEntry* watchEntry;
    double time;
    Stamp at;
    int severity;
    int window;
    int pinned;
    AlarmDefinition* definition;
};

// Steps of the walk for a record of the same alarm that is still active: the answer.
int repeat(const SetCall& call, ActiveAlarm* record)
{
    // A changed severity ends this record and adds none in the same call. A later set finds the
    // record terminated and goes on to insert.
    if (record->severity != call.severity) {
        if (almdbg)
            dbglog("ALM filter: %.6s <%d> validity change, severity change (%d -> %d) => terminate alarm ",
                   call.module, call.code, record->severity, call.severity);
        record->descriptor = static_cast<std::uint8_t>((record->descriptor & ~almdesc::newAlarm) | almdesc::terminated);
        record->clearCount = static_cast<std::uint8_t>(call.definition != nullptr ? call.definition->almOscWindow : 8);
        stamp(record, call.at);
        return 0;
    }
    // A new alarm stamped at 100.5 and set again at 103.0 is 2.5 s old, so the call stops here and
    // does not even compare the data.
    if ((record->descriptor & almdesc::newAlarm) &&
        call.time - (record->time + record->timeUSec / 1e6) <= repeatWindow) {
        record->clearCount = 0;
        return 0;
    }
    if (call.bytes > 0 && std::memcmp(record->data, call.data, call.bytes) != 0) {
        // The signed 64-bit difference turns negative, instead of wrapping, when the record's
        // stamp is later than this call.
        const bool pastWindow = static_cast<long long>(call.at.sec) - record->time >= AlarmDataChangeWindow;
        if (pastWindow)
            record->descriptor &= static_cast<std::uint8_t>(~almdesc::newAlarm);
        const bool changedBefore = record->descriptor & almdesc::dataChanged;
        record->descriptor |= almdesc::dataChanged;
        // Data that keep changing do not move the time on every set. If the window were 10 s,
        // changes at 100, 104 and 111 would stamp the record at 100 and 111, while the data are
        // copied each time.
        if (!(changedBefore && !pastWindow)) {
            stamp(record, call.at);
            RefreshMRT(call.at.sec, call.item);
        }
        std::memcpy(record->data, call.data, call.bytes);
        if (almdbg)
            dbglog("ALM datachange: %.6s <%d> (0x%x)", call.module, call.code, record->descriptor);
        record->clearCount = 0;
        return 0;
    }
    // Reached with equal severity and unchanged data. Records with a watch entry are not marked as
    // oscillating.
    if (record->clearCount > 1 && call.watchEntry == nullptr) {
        const bool wasOscillating = record->descriptor & almdesc::oscillating;
        record->descriptor |= almdesc::oscillating;
        record->descriptor &= static_cast<std::uint8_t>(~(almdesc::newAlarm | almdesc::dataChanged));
        // Entering oscillation stamps the record; further sets while it oscillates leave the time
        // and the module's counters alone.
        if (!wasOscillating) {
            stamp(record, call.at);
            RefreshMRT(call.at.sec, call.item);
        }
        if (almdbg)
            dbglog("ALM oscillation: %.6s <%d> (0x%x)", call.module, call.code, record->descriptor);
    }
    record->clearCount = 0;
    return 0;
}

// A terminated record of the same alarm set again soon: the alarm oscillates slower than
// its window, which grows by the termination time left.
void widenWindow(SetCall& call, const ActiveAlarm* record)
{
    if (record->severity != call.severity || call.pinned || (record->descriptor & almdesc::transient))
        return;
    // If TerminationWindow were 30, a record stamped at 1000 and set again at 1010 would have 20
    // left.
    const long long remaining = static_cast<long long>(record->time) + TerminationWindow - call.at.sec;
    // The sum has to stay below 128: a window of 100 can grow by 27 at most, and a larger growth
    // is dropped rather than cut.
    if (remaining <= 0 || remaining >= 128 - call.window)
        return;
    call.window += static_cast<int>(remaining);
    // The wider window is stored for later calls, in the definition or, without one, in the global
    // that alarms without a definition share. call.window changes too, so another terminated
    // record in the same walk widens from the new value.
    if (call.definition != nullptr)
        call.definition->almOscWindow = static_cast<std::uint8_t>(call.window);
    else
        gAlmOscillationWindow = call.window;
    feclog("increase alarm oscillation windows to %d clear counts", call.window);
}

// Answers 0 when a record was added, 74 when memory ran out and 115 when the module is full, even
// if candidate was taken over for the new alarm.
int insert(const SetCall& call, EqmDeviceEntry& device, int descriptor, ActiveAlarm* candidate)
{
    // The limit counts the alarms of the whole module, but candidate comes from this device's
    // list. In a full module, a device without a less severe record therefore stores nothing.
    if (call.item->nAlarms < MaxNumberAlarms) {
        // Zeroed memory matters: data bytes beyond call.bytes and fields not set below, such as
        // clearCount, start at 0.
        auto* record = static_cast<ActiveAlarm*>(std::calloc(1, sizeof(ActiveAlarm)));
        if (record == nullptr)
            return 74;
        stamp(record, call.at);
        record->startTime = call.at.sec;
        record->startTimeUSec = call.at.usec;
        record->code = call.code;
        record->descriptor = static_cast<std::uint8_t>(descriptor);
        record->severity = static_cast<std::uint8_t>(call.severity);
        if (call.bytes > 0)
            std::memcpy(record->data, call.data, call.bytes);
        record->watchEntry = call.watchEntry;
        record->casMark = gRequireReadFromCAS ? 1 : 0;
        record->next = static_cast<ActiveAlarm*>(device.activeAlarms);
        device.activeAlarms = record;
        ++call.item->nAlarms;
        RefreshMRT(call.at.sec, call.item);
        RefreshHSV(call.severity, call.item);
        if (almdbg)
            dbglog("ALM new: %.6s <%d> (0x%x)", call.module, call.code, descriptor);
        return 0;
    }
    if (candidate != nullptr) {
        if (almdbg)
            dbglog("ALM replace code: %.6s (%d) with (%d)", call.module, candidate->code, call.code);
        // The record keeps its place in the list and nAlarms stays the same, since one alarm takes
        // over from another.
        stamp(candidate, call.at);
        candidate->startTime = call.at.sec;
        candidate->startTimeUSec = call.at.usec;
        candidate->code = call.code;
        candidate->descriptor = static_cast<std::uint8_t>(descriptor);
        candidate->watchEntry = call.watchEntry;
        candidate->severity = static_cast<std::uint8_t>(call.severity);
        if (call.data != nullptr) {
            std::memset(candidate->data, 0, sizeof candidate->data);
            std::memcpy(candidate->data, call.data, call.bytes);
        }
        RefreshMRT(call.at.sec, call.item);
        RefreshHSV(call.severity, call.item);
    }
    return 115;
}

} // namespace

// Answers 0 for a usable device number. The range test has to come before the table is indexed.
int verifyDeviceNr(const ExportListItem* item, int device)
{
    if (item == nullptr)
        return 86;
    if (!__atomic_load_n(&item->hasDeviceNames, __ATOMIC_RELAXED))
        return 152;
    if (device < 0 || device >= item->numDevices)
        return 35;
    // Also called without the alarm table's lock, beside a growth that replaces the table.
    const EqmDeviceEntry* table = vask::deviceTableOf(item);
    // A missing table is not refused here; _setAlarm tests for that itself before it takes the
    // slot.
    if (table != nullptr && vask::loadDeviceReserved(table[device]))
        return 160;
    return 0;
}

// Sets one alarm; the caller must hold the alarm table's lock, because the device's list is walked
// and changed here without taking it. After the filter and device checks, a single walk either
// ends in repeat, for a record still active, or picks the record that insert may take over.
int _setAlarm(const char* module, int device, std::uint32_t code, const void* data, int descriptor,
              AlarmWatchEntry* watchEntry, double time)
{
    SetCall call{};
    call.severity = findSeverity(module, code);
    call.window = gAlmOscillationWindow;
    call.pinned = gAlmOscillationWindowPinned;
    if (!AlarmServerInitialized)
        return 152;
    call.item = almlib::module(module);
    if (call.item == nullptr)
        return 86;
    call.module = module;
    call.code = code;
    call.watchEntry = watchEntry;
    call.time = time;
    call.at = split(time);
    // A refusal is noted here but acted on after the walk, so a record that is still active
    // reaches repeat, which can end it on the severity change.
    bool refused = false;
    if (const FilterLink* filter = getAlarmFilter(module, code); filter != nullptr && !filter->valid) {
        call.severity = filter->severity;
        refused = filter->severity < 0;
        if (almdbg > 1)
            dbglog("ALM filter: %.6s <%d> not valid, use alternate severity %d", module, code, filter->severity);
    }
    if (AlarmTestState)
        descriptor |= almdesc::test;
    // A transient alarm is stored as already terminated, so later sets do not treat its record as
    // still active.
    if (descriptor & almdesc::transient)
        descriptor |= almdesc::terminated;
    if (__atomic_load_n(&call.item->idle, __ATOMIC_ACQUIRE))
        return 163;
    // Callers see 160 for a reserved device; each other refusal, such as missing device names,
    // becomes 35.
    if (const int cc = verifyDeviceNr(call.item, device); cc != 0)
        return cc == 160 ? 160 : 35;
    if (vask::deviceTableOf(call.item) == nullptr)
        return 152;
    EqmDeviceEntry& slot = vask::deviceTableOf(call.item)[device];
    if ((vask::loadDeviceMask(slot) & deviceOffline) && !gAllowOfflineAlarms) {
        if (almdbg)
            dbglog("ALM: alarm not set -> %.64s is offline", slot.name != nullptr ? slot.name : "");
        // Answers 0 although nothing is stored, so the caller cannot tell this from a set alarm.
        return 0;
    }
    call.definition = getAlarmDefinition(module, code);
    // The definition's window replaces the global one, while its pin counts only if the global pin
    // is off.
    if (call.definition != nullptr) {
        call.window = call.definition->almOscWindow;
        if (!call.pinned)
            call.pinned = call.definition->almOscPinned;
    }
    call.bytes = dataBytes(call.definition, data);
    // Text data end at their terminator: a file name or link name shorter than the
    // definition's size is not read beyond.
    std::uint8_t given[almDataBytes] = {};
    // More than 0 bytes implies a definition, since dataBytes answers 0 without one, so it can be
    // read here unchecked.
    if (call.bytes > 0) {
        std::size_t taken = static_cast<std::size_t>(call.bytes);
        if (call.definition->almDataFormat == fmt::base(fmt::char_))
            taken = strnlen(static_cast<const char*>(data), taken);
        // The rest of given stays zero, so repeat's comparison over call.bytes does not depend on
        // what followed the text's terminator.
        std::memcpy(given, data, taken);
        call.data = given;
    }

    // Looks for the least severe record below the new alarm. With a new severity of 8 and records
    // of 5, 9 and 3, candidate is first the 5, then the 3; a record of equal severity is not
    // displaced.
    int lowest = call.severity;
    ActiveAlarm* candidate = nullptr;
    for (ActiveAlarm* record = static_cast<ActiveAlarm*>(slot.activeAlarms); record != nullptr;
         record = record->next) {
        const int severity = findSeverity(module, record->code);
        if (severity < lowest) {
            lowest = severity;
            candidate = record;
        }
        // The same code under another watch entry counts as a separate alarm.
        if (record->code != code || record->watchEntry != watchEntry)
            continue;
        if (!(record->descriptor & almdesc::terminated))
            return repeat(call, record);
        widenWindow(call, record);
    }
    if (refused) {
        if (almdbg > 1)
            dbglog("ALM filter: %.6s <%d> not valid, alternate severity < 0 => skip", module, code);
        return 164;
    }
    return insert(call, slot, descriptor | almdesc::newAlarm, candidate);
}

int lockAlarmTable()
{
    // Any failed wait becomes 85; unlockAlarmTable belongs only after a 0.
    return WaitForMutex(hAlmTblMutex, gSystemTick) == 0 ? 0 : 85;
}

void unlockAlarmTable()
{
    ReleaseSystemMutex(hAlmTblMutex);
}

int SetAlarm(const char* module, int device, std::uint32_t code, const void* data)
{
    return SetAlarmEx(module, device, code, data, almdesc::newAlarm);
}

int SetAlarmEx(const char* module, int device, std::uint32_t code, const void* data, int descriptor)
{
    return SetAlarmByDeviceNumber(module, device, code, data, descriptor, makeDataTimeStamp());
}

// SetAlarm and SetAlarmEx end up here, where the lock is taken around _setAlarm. The null watch
// entry means that only records without one can match as repeats.
int SetAlarmByDeviceNumber(const char* module, int device, std::uint32_t code, const void* data, int descriptor,
                           double time)
{
    if (lockAlarmTable() != 0)
        return 85;
    const int cc = _setAlarm(module, device, code, data, descriptor, nullptr, time);
    unlockAlarmTable();
    // Out of memory (74) and a full module (115) go through enforceAlarm once the lock is
    // released; it hands the code back unchanged.
    return cc == 74 || cc == 115 ? enforceAlarm(cc) : cc;
}

int SetDeviceAlarm(const char* module, const char* device, std::uint32_t code, const void* data, int descriptor)
{
    const ExportListItem* item = almlib::module(module);
    if (item == nullptr)
        return 86;
    int number;
    // The module's own name, in any letter case, stands for the server itself: device 0, with the
    // server flag added to the code. The size bound stops the comparison at the end of the
    // exportName field.
    if (device != nullptr && strncasecmp(device, item->exportName, sizeof item->exportName) == 0) {
        number = 0;
        code |= almcode::server;
    } else {
        // Found before the lock is taken; _setAlarm checks the number again and answers 35 if it
        // is out of range.
        number = GetDeviceNumber(module, device);
    }
    return SetAlarmEx(module, number, code, data, descriptor);
}

int RegisterSeverity()
{
    return 0;
}

int enforceAlarm(int code)
{
    return code;
}

// Keeps the time of the latest change with the number of changes at that second, and the pair
// before it. Calls with 100, 100 and 105 leave 105 with count 1 and, as the previous pair, 100
// with count 2.
void RefreshMRT(std::uint32_t time, ExportListItem* item)
{
    if (time == item->mrtTime) {
        ++item->mrtCount;
        return;
    }
    item->prevMrtTime = item->mrtTime;
    item->prevMrtCount = item->mrtCount;
    item->mrtTime = time;
    item->mrtCount = 1;
}

// Keeps the highest severity and how often it was set; lower ones are ignored. Starting below 5,
// the severities 5, 9, 9 and 7 leave 9 with count 2.
void RefreshHSV(int severity, ExportListItem* item)
{
    if (severity == item->hsvSeverity) {
        ++item->hsvCount;
    } else if (severity > item->hsvSeverity) {
        item->hsvSeverity = static_cast<std::int16_t>(severity & 0xFF);
        item->hsvCount = 1;
    }
}
