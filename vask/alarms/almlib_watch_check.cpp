// The periodic check of the alarm watch table: each entry's property read through its own
// module as the internal caller "LOCAL_ALARM", each element judged and its alarm raised or
// cleared.

#include <cstdint>
#include <cstring>

#include "serverdb/srvdbase_devregistry.h"
#include "almlib_internal.h"
#include "serverdb/srvdbase_neighbours.h"
#include "vask/almlib.h"
#include "vask/almlib_watch.h"
#include "vask/client_filters.h"
#include "vask/errlist.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_eqm.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

constexpr int channelArray = 16;
constexpr int spectrumArray = 32;
constexpr int watchReadAccess = 0x01 | 0x10;  // READ, by the alarm watch table
using namespace vask::codes;

// The internal caller: a contract whose only client it is. Set up once, used on the server
// cycle thread only.
struct LocalCaller {
    ClnTblEntry client{};
    ContractClient link{};
    Contract contract{};
    bool ready = false;
};
LocalCaller caller;

void setUpCaller()
{
    if (caller.ready)
        return;
    std::memcpy(caller.client.username, "LOCAL_ALARM", 11);
    caller.link.client = &caller.client;
    caller.contract.clients = &caller.link;
    caller.contract.nClients = 1;
    caller.contract.index = -1;
    caller.ready = true;
}

// The element at index i of a read of base format fmt.
struct Element {
    std::int32_t integer;
    float real;
};

Element elementAt(const void* data, int fmt, int i)
{
    Element e{};
    switch (fmt + 512) {
    case 512: {
        double v;
        std::memcpy(&v, static_cast<const char*>(data) + i * sizeof v, sizeof v);
        e.real = static_cast<float>(v);
        e.integer = v >= -2147483648.0 && v < 2147483648.0 ? static_cast<std::int32_t>(v) : 0;
        return e;
    }
    case 517: {
        float v;
        std::memcpy(&v, static_cast<const char*>(data) + i * sizeof v, sizeof v);
        e.real = v;
        e.integer = v >= -2147483648.0f && v < 2147483648.0f ? static_cast<std::int32_t>(v) : 0;
        return e;
    }
    case 513: {
        std::int16_t v;
        std::memcpy(&v, static_cast<const char*>(data) + i * sizeof v, sizeof v);
        e.integer = v;
        break;
    }
    case 514:
        e.integer = static_cast<const std::uint8_t*>(data)[i];
        break;
    case 515:
        std::memcpy(&e.integer, static_cast<const char*>(data) + i * sizeof e.integer, sizeof e.integer);
        break;
    case 518: {
        std::int64_t v;
        std::memcpy(&v, static_cast<const char*>(data) + i * sizeof v, sizeof v);
        e.integer = static_cast<std::int32_t>(v);
        e.real = static_cast<float>(v);
        return e;
    }
    default:
        break;
    }
    e.real = static_cast<float>(e.integer);
    return e;
}

// The built-in row of code takes the entry's system, severity and, when the entry names
// its tags, the tag.
void dressRow(int code, const AlarmWatchEntry& e, int severity, const char* tag, bool tagged)
{
    AlarmDefinition* row = getErrTblADS(code);
    if (row == nullptr)
        return;
    row->almSystem = static_cast<std::int16_t>(e.almSystem);
    row->almSeverity = static_cast<std::int16_t>(severity);
    if (tagged) {
        std::memset(row->almTag, 0, sizeof row->almTag);
        std::memcpy(row->almTag, tag, strnlen(tag, sizeof row->almTag));
    }
}

struct Verdict {
    bool violation;
    std::int32_t code;
    std::uint8_t data[4];
};

Verdict judge(const AlarmWatchEntry& e, Element value)
{
    Verdict v{};
    if (e.valueCheck == 0) {
        const float f = value.real;
        const bool high = f > e.hiwarnThreshold;
        if (!high && !(f < e.lowarnThreshold))
            return v;
        const bool beyond = high ? f > e.hiThreshold : f < e.loThreshold;
        v.violation = true;
        std::memcpy(v.data, &f, sizeof f);
        v.code = e.code;
        const std::int32_t warnCode = high ? e.codeHighWarn : e.codeLowWarn;
        const std::int32_t limitCode = high ? e.codeHigh : e.codeLow;
        if (warnCode > 0)
            v.code = warnCode;
        if (limitCode > 0 && beyond)
            v.code = limitCode;
        if (v.code == 0)
            v.code = high ? (beyond ? cc_value_too_high : cc_warn_too_high) : (beyond ? cc_value_too_low : cc_warn_too_low);
        const bool tagged = (high ? e.tagHigh : e.tagLow)[0] != '\0';
        if (high) {
            dressRow(cc_value_too_high, e, e.hiSeverity, e.tagHigh, tagged);
            dressRow(cc_warn_too_high, e, e.hiwarnSeverity, e.tagHighWarn, tagged);
        } else {
            dressRow(cc_value_too_low, e, e.loSeverity, e.tagLow, tagged);
            dressRow(cc_warn_too_low, e, e.lowarnSeverity, e.tagLowWarn, tagged);
        }
        return v;
    }
    const bool equal = (value.integer & e.valueMask) == e.valueNormal;
    if (e.valueCheck == 1 ? equal : !equal)
        return v;
    v.violation = true;
    std::memcpy(v.data, &value.integer, sizeof value.integer);
    v.code = e.code > 0 ? e.code : cc_invalid_data;
    dressRow(cc_invalid_data, e, e.genSeverity, e.tagNormal, e.tagNormal[0] != '\0');
    return v;
}

// Off by its filter: a filter that does not hold and no alternate severity.
bool switchedOff(const AlarmWatchEntry& e)
{
    const bool off = e.filter != nullptr && !e.filter->valid && e.filter->severity < 0;
    if (e.filter != nullptr && almdbg > 1)
        dbglog("LAS: %.6s/%.64s[%.64s] : filter is %s", e.eqm, e.dev, e.prp, e.filter->valid ? "valid" : "not valid");
    return off;
}

// The elements of the entry that fit the work area (a written entry can say anything): what a
// read takes, and what a pass over the entry walks.
int elementsInReach(const AlarmWatchEntry& e)
{
    const int elementSize = GetFormatSize(e.fmt % 256 + 512);
    if (tmpWorkArea == nullptr || elementSize <= 0 || e.len <= 0)
        return 0;
    return e.len < tmpWorkAreaSize / elementSize ? e.len : tmpWorkAreaSize / elementSize;
}

// Whether the module answers the property: its own handler or the module's function, as the
// call dispatches.
bool answers(const ExportListItem* item, const PropertyListStruct* entry)
{
    return (entry != nullptr && entry->handler != nullptr) || item->equipmentFunction != nullptr;
}

// What a read of an entry calls.
struct Target {
    ExportListItem* item;
    PropertyListStruct* entry;
    const char* module;
    const char* device;
    const char* property;
};

// Reads the entry's property into the work area: the elements read, or 0 after a failure.
int readEntry(const Target& t, AlarmWatchEntry& e)
{
    const int elements = elementsInReach(e);
    if (elements == 0)
        return 0;
    DTYPE out{};
    out.elemCount = static_cast<std::uint32_t>(elements);
    out.format = static_cast<std::int16_t>(e.fmt % 256 + 512);
    out.data = tmpWorkArea;
    DTYPE in{};
    in.format = 767;
    Contract& c = caller.contract;
    c.eqmEntry = t.item;
    c.prpEntry = t.entry;
    c.sigStatus = cc_not_signalled;
    std::memset(&c.header, 0, sizeof c.header);
    std::memcpy(c.header.property, e.prp, sizeof c.header.property);
    std::memcpy(c.header.device, e.dev, sizeof c.header.device);
    std::memcpy(c.header.eqm, e.eqm, 6);
    const int cc = callEqm(&c, t.device, t.property, &out, &in, watchReadAccess);
    if (cc != 0) {
        if (almdbg)
            dbglog("LAS: %6s/%.64s[%.64s] : <%d> %.32s", t.module, t.device, t.property, cc, cc2str(cc));
        return 0;
    }
    return elements;
}

void checkEntry(AlarmWatchEntry& e)
{
    char module[6 + 1] = "";
    std::memcpy(module, e.eqm, 6);
    ExportListItem* item = almlib::module(module);
    if (item == nullptr || __atomic_load_n(&item->idle, __ATOMIC_ACQUIRE))
        return;
    char device[64 + 1] = "";
    char property[64 + 1] = "";
    std::memcpy(device, e.dev, sizeof e.dev);
    std::memcpy(property, e.prp, sizeof e.prp);
    PropertyListStruct* entry = GetPropertyListStruct(module, property, device);
    if (!answers(item, entry))
        return;
    const int first = GetDeviceNumber(module, device);
    if (first < 0) {
        if (almdbg)
            dbglog("LAS: %.64s is not a registered device", device);
        return;
    }
    if (e.cntsThreshold < 0)
        return;
    const bool off = switchedOff(e);
    const int elements = off ? elementsInReach(e) : readEntry({item, entry, module, device, property}, e);
    if (elements == 0)
        return;
    if (lockAlarmTable() != 0)
        return;
    int violations = 0;
    const bool perDevice = e.arrayType == channelArray || (e.arrayType != spectrumArray && e.len == item->numDevices);
    const double now = makeDataTimeStamp();
    for (int i = 0; i < elements; ++i) {
        const int device = perDevice ? first + i : first;
        if (device >= item->numDevices)
            break;
        if (vask::deviceTableOf(item) == nullptr || vask::loadDeviceReserved(vask::deviceTableOf(item)[device]))
            continue;
        if (off) {
            clearWatchTableAlarm(&e, device, 0);
            continue;
        }
        const Verdict v = judge(e, elementAt(tmpWorkArea, e.fmt % 256, i));
        if (!v.violation) {
            clearWatchTableAlarm(&e, device, 0);
            continue;
        }
        ++violations;
        // Saturates: a wrapped count would hold the alarm back for as many violations again.
        if (e.cnts < INT32_MAX)
            ++e.cnts;
        if (e.cnts > e.cntsThreshold)
            _setAlarm(module, device, static_cast<std::uint32_t>(v.code), v.data, almdesc::newAlarm, &e, now);
        clearWatchTableAlarm(&e, device, v.code);
    }
    unlockAlarmTable();
    if (violations == 0)
        e.cnts = 0;
}

} // namespace

void clearWatchTableAlarm(AlarmWatchEntry* entry, int device, std::int32_t keptCode)
{
    if (entry == nullptr)
        return;
    char module[6 + 1] = "";
    std::memcpy(module, entry->eqm, 6);
    if (lockAlarmTable() != 0)
        return;
    // Most watched devices have no alarm at all: nothing to count for them.
    const ExportListItem* item = almlib::module(module);
    if (item != nullptr && vask::deviceTableOf(item) != nullptr && device >= 0 && device < item->numDevices &&
        vask::deviceTableOf(item)[device].activeAlarms != nullptr) {
        const std::int32_t codes[] = {cc_invalid_data, cc_value_too_high, cc_value_too_low, cc_warn_too_high,
                                      cc_warn_too_low, entry->code, entry->codeHigh, entry->codeHighWarn,
                                      entry->codeLow, entry->codeLowWarn};
        for (int i = 0; i < 10; ++i) {
            const std::int32_t code = codes[i];
            if ((i >= 5 && code <= 0) || code == keptCode)
                continue;
            lasClearAlarm(module, device, static_cast<std::uint32_t>(code), entry);
        }
    }
    unlockAlarmTable();
}

void checkAlarmsInWatchTable()
{
    if (ServerWaiting || WaitForMutex(hSystemKernelMutex, gSystemTick) != 0)
        return;
    // A scheduled property's module thread may check too: the caller is set up under the mutex.
    setUpCaller();
    for (AlarmWatchEntry* e = almWatchList; e != nullptr; e = e->next)
        checkEntry(*e);
    ReleaseSystemMutex(hSystemKernelMutex);
}
