// The stock properties of the local alarm server: the alarm list, the alarm counts, removal
// of all alarms, the collapse and oscillation windows and the counts of watch entries and
// definitions.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "serverdb/srvdbase_neighbours.h"
#include "srvquery_alarms_common.h"
#include "vask/almlib.h"
#include "vask/almlib_query.h"
#include "vask/almlib_watch.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_log.h"
#include "runtime/formats.h"
#include "srvquery_access_bits.h"

using namespace vask::srvquery;
namespace fmt = vask::fmt;

namespace {

// The limit is the largest value of a signed 16-bit integer, because the count is passed to
// getAlarmsEx as std::int16_t. A larger limit would turn negative in that cast.
constexpr int maxCapacity = 32767;  // records getAlarmsEx takes at once

// The defaults stand when a request has no input: a time range from 0 to the largest positive
// 32-bit value, with no lower bound on severity above 0.
struct Selection {
    std::int32_t start = 0;
    std::int32_t stop = 0x7FFFFFFF;
    std::int32_t minimumSeverity = 0;
};

// From the input: 0 or the code.
int selectionOf(const ContractHeader& h, const void* dataIn, Selection& s)
{
    if (h.inputSize == 0)
        return 0;
    // For plain integers inputSize counts values, not bytes: start and stop are required, and a
    // third value is the minimum severity. Input of 2 values copies 8 bytes and leaves the
    // severity at 0; values beyond the third are ignored.
    if (h.inputFormat == fmt::base(fmt::int32) || h.inputFormat == fmt::base(fmt::uint32)) {
        if (h.inputSize < 2 || dataIn == nullptr)
            return 23;
        std::int32_t v[3] = {};
        std::memcpy(v, dataIn, sizeof(std::int32_t) * std::min<int>(h.inputSize, 3));
        s.start = v[0];
        s.stop = v[1];
        s.minimumSeverity = h.inputSize > 2 ? v[2] : 0;
        return 0;
    }
    if (h.inputFormat == fmt::base(fmt::struct_)) {
        // For a structure inputSize counts bytes, so exactly one request record is accepted,
        // neither a shorter one nor an array.
        if (h.inputSize != amrbBytes || dataIn == nullptr)
            return 23;
        std::int32_t request[amrbBytes / 4] = {};
        // The record passes through prepIncomingAMRB instead of being copied directly; its first
        // three words then give the same start, stop and severity as the integer form.
        prepIncomingAMRB(dataIn, request);
        s.start = request[0];
        s.stop = request[1];
        s.minimumSeverity = request[2];
        return 0;
    }
    return 2;
}

// The alarm list's device selector from the request's device name: 0 with it, or a code.
int selectorOf(const char* module, const char* device, int& selector)
{
    if (device[0] == '#') {
        const long k = std::strtol(device + 1, nullptr, 10);
        // A '#' name becomes a negative selector, so it cannot collide with a device number: "#5"
        // gives -5, while "#", "#0" and "#1" all give -1, the same as "*". The cap at 0x7FFFFFFF
        // keeps the negated value within an int.
        selector = k > 1 ? static_cast<int>(-std::min<long>(k, 0x7FFFFFFF)) : -1;
        return 0;
    }
    if (std::strcmp(device, "*") == 0) {
        selector = -1;
        return 0;
    }
    const int number = GetDeviceNumber(module, device);
    // A negative device number is a negated error code, so it is turned round before it goes to
    // the client.
    if (number < 0)
        return -number;
    selector = number;
    return 0;
}

} // namespace

int alarmsQuery(Contract* contract, void* dataIn, void* dataOut)
{
    ContractHeader& h = contract->header;
    if (h.outputFormat != fmt::base(fmt::struct_))
        return 2;
    touchStkMetaData(contract);
    Selection s;
    if (const int cc = selectionOf(h, dataIn, s); cc != 0)
        return cc;
    const bool r4 = srvquery::tagIs(h.outputTag, "AMSr4");
    const int recordSize = r4 ? amsR4Bytes : amsBytes;
    // The short form must ask for whole records. The long form has no such test: the division
    // below rounds down, and the answer size is corrected at the end.
    if (!r4 && h.outputSize % amsBytes != 0)
        return 73;
    // The list is fetched in the long form into the work area, whatever form goes out.
    int asked = std::min(h.outputSize, tmpWorkAreaSize) / recordSize;
    // Three limits apply together: the records the client has room for, the long records the work
    // area holds, and the 16-bit count. The second matters for short requests too, since their
    // records are also fetched in the long form.
    asked = std::min({asked, tmpWorkAreaSize / amsR4Bytes, maxCapacity});
    // Without a work area nothing is fetched, and the request succeeds with an empty list.
    if (tmpWorkArea == nullptr)
        asked = 0;
    const srvquery::Names names(h);
    int selector = -1;
    if (const int cc = selectorOf(names.module, names.device, selector); cc != 0)
        return cc;
    int n = asked > 0 ? getAlarmsEx(names.module, static_cast<AlarmMessage*>(tmpWorkArea),
                                    static_cast<std::int16_t>(asked), static_cast<std::int16_t>(s.minimumSeverity),
                                    static_cast<std::uint32_t>(s.start), static_cast<std::uint32_t>(s.stop), selector)
                      : 0;
    if (n < 0)
        return -n;
    // The reported number is held to the number asked for, so the conversion below reads no
    // further than the records the work area was sized for.
    n = std::min(n, asked);
    prepOutgoingAMS(dataOut, static_cast<const AlarmMessage*>(tmpWorkArea), h.outputTag, n);
    // The answer size of a structure is in bytes. It is set only when less is returned than was
    // asked for, so the client can tell the filled records from the rest of its buffer.
    if (n * recordSize < h.outputSize)
        assignStkMetaData(contract, 0, 0, 0, n * recordSize);
    return 0;
}

int nalarmsQuery(Contract* contract, void*, void* dataOut)
{
    touchStkMetaData(contract);
    ContractHeader& h = contract->header;
    if (h.outputFormat != fmt::base(fmt::int32) && h.outputFormat != fmt::base(fmt::uint32))
        return 2;
    const srvquery::Names names(h);
    int device = -1;
    // An empty name, "*" or any '#' form counts the alarms of the whole module and leaves device
    // at -1. Any other name must resolve to a device, or its code is returned.
    if (names.device[0] != '#' && names.device[0] != '\0' && std::strcmp(names.device, "*") != 0) {
        device = GetDeviceNumber(names.module, names.device);
        if (device < 0)
            return -device;
    }
    // This range protects the copy below, which takes outputSize values from an array of six.
    if (h.outputSize < 1 || h.outputSize > 6)
        return 73;
    std::uint32_t time = 0;
    int severity = 0, atTime = 0, atSeverity = 0;
    const int count = numAlarmsEx(names.module, device, &time, &severity, &atTime, &atSeverity);
    // The order is what the client sees, and a shorter request gets a prefix of it: size 1 returns
    // only the count, size 2 the count and the time.
    const std::int32_t values[6] = {count, static_cast<std::int32_t>(time), severity, atTime, atSeverity,
                                    numAlarmDefs(names.module)};
    std::memcpy(dataOut, values, sizeof(std::int32_t) * h.outputSize);
    // The user list is searched on each successful count query until a central alarm server is
    // found. From then on the flag stays set here, so the search and the log line are not
    // repeated.
    if (!gRequireReadFromCAS) {
        gRequireReadFromCAS = isCASInUserList(names.module);
        if (gRequireReadFromCAS)
            feclog("ALM: Central Alarm Server attached");
    }
    return 0;
}

int alarmFlush(Contract* contract, void*, void*)
{
    // The request carries no input that would mark it as a write, so the access bits alone decide
    // whether it may remove alarms.
    if (!(contract->header.access & srvquery::accessWrite))
        return 73;
    const srvquery::Names names(contract->header);
    if (getExportListItem(names.module) == nullptr)
        return 86;
    touchStkMetaData(contract);
    return RemoveAllAlarms(names.module);
}

int alarmWindowQuery(Contract* contract, void* dataIn, void* dataOut)
{
    ContractHeader& h = contract->header;
    // The comparison is bounded by the field's size because a property name that fills the field
    // has no terminator.
    const bool collapse = strncasecmp(h.property, "ALMCOLLAPSE", sizeof h.property) == 0;
    if (!collapse && strncasecmp(h.property, "ALMOSCILLATION", sizeof h.property) != 0)
        return 36;
    touchStkMetaData(contract);
    // A write comes before the read, so one request can do both. A refused value returns its code
    // at once and no answer is filled in.
    if (h.inputSize != 0) {
        if (!(h.access & srvquery::accessWrite))
            return 73;
        std::int32_t value = 0;
        if (const int cc = getInputInt32(&h, dataIn, &value); cc != 0)
            return cc;
        if (const int cc = collapse ? SetAlarmCollapseWindow(value) : SetAlarmOscillationWindow(value); cc != 0)
            return cc;
    }
    // A request that only writes has nothing to answer, so it ends here with success.
    if (h.outputSize == 0)
        return 0;
    return T_numQuery(&h, dataOut, collapse ? gAlmCollapseWindow : gAlmOscillationWindow);
}

int nalarmWatchQuery(Contract* contract, void*, void* dataOut)
{
    touchStkMetaData(contract);
    return T_numQuery(&contract->header, dataOut, nAlmWatchList);
}

int nalarmDefsQuery(Contract* contract, void*, void* dataOut)
{
    touchStkMetaData(contract);
    const srvquery::Names names(contract->header);
    // Definitions are counted for the module named in the request, whereas the watch count above
    // is one number that does not depend on the module.
    return T_numQuery(&contract->header, dataOut, numAlarmDefs(names.module));
}
