// The stock properties that read and change the alarm server's tables: the watch table, a
// module's alarm definitions and their filters.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "transport/dblib_lock.h"
#include "srvquery_alarms_common.h"
#include "srvquery_access_bits.h"
#include "srvquery_filters.h"
#include "vask/almlib.h"
#include "vask/almlib_query.h"
#include "vask/almlib_watch.h"
#include "vask/client_filters.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "srveng_handlers.h"
#include "vask/srveng_legality.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_mutex.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace {

using vask::srvquery::accessRead;
namespace fmt = vask::fmt;
using vask::cc_invalid_data;
static_assert(sizeof(AlarmWatchEntry) == 408, "a watch entry as the table allocates it");

AlarmWatchEntry* findEntry(const AlarmWatchEntry& w)
{
    for (AlarmWatchEntry* e = almWatchList; e != nullptr; e = e->next)
        if (std::strncmp(e->eqm, w.eqm, sizeof e->eqm) == 0 && strncasecmp(e->dev, w.dev, sizeof e->dev) == 0 &&
            strncasecmp(e->prp, w.prp, sizeof e->prp) == 0)
            return e;
    return nullptr;
}

// An existing entry takes the written settings but keeps what its reads and its alarm
// definitions rest on: size, format, array type and codes.
void update(AlarmWatchEntry* e, const AlarmWatchEntry& w)
{
    const std::int32_t len = e->len, fmt = e->fmt, arrayType = e->arrayType;
    std::int32_t codes[5];
    std::memcpy(codes, &e->code, sizeof codes);
    std::memcpy(e, &w, awsSettingsBytes);
    e->len = len;
    e->fmt = fmt;
    e->arrayType = arrayType;
    std::memcpy(&e->code, codes, sizeof codes);
}

// The alarm tags stand in the watch manifest as well: a line break in one would plant a row
// of its own there.
bool unfitTags(const AlarmWatchEntry& w)
{
    for (const char* tag : {w.tagNormal, w.tagHigh, w.tagHighWarn, w.tagLow, w.tagLowWarn})
        if (srvquery::unfitForRow(tag, sizeof w.tagNormal))
            return true;
    return false;
}

// A new entry: 0 or a code.
int add(const srvquery::Names& names, const AlarmWatchEntry& w)
{
    char property[64 + 1] = "";
    char device[64 + 1] = "";
    std::memcpy(property, w.prp, sizeof w.prp);
    std::memcpy(device, w.dev, sizeof w.dev);
    // The legality check takes any name that begins as a registered one; a line break behind it
    // would become a line of its own in the watch manifest, a ',' shift its columns.
    if (srvquery::unfitForRow(property, sizeof property) || srvquery::unfitForRow(device, sizeof device))
        return 141;
    if (const int cc = IsIllegalProperty(names.module, property, device, nullptr, accessRead, nullptr, nullptr, nullptr);
        cc != 0)
        return cc;
    AlarmWatchEntry made = w;
    if (const PropertyListStruct* p = GetPropertyListStruct(names.module, property, device)) {
        if (made.len <= 0 || made.len > static_cast<std::int32_t>(p->sizeOut))
            made.len = static_cast<std::int32_t>(p->sizeOut);
        made.fmt = p->formatOut % 256;
        made.arrayType = p->arrayType;
    }
    // The check judges numbers only: a text or structure could never be read as one.
    if (!isAllowedAlarmValueFormat(made.fmt))
        return 2;
    auto* e = static_cast<AlarmWatchEntry*>(std::calloc(1, sizeof(AlarmWatchEntry)));
    if (e == nullptr)
        return 74;
    std::memcpy(e, &made, awsSettingsBytes);
    {
        const vask::ScopedSystemMutex table(hAlmTblMutex);
        e->next = almWatchList;
        almWatchList = e;
        ++nAlmWatchList;
    }
    dumpAlmManifest(1, 0);
    return 0;
}

int writeWatchEntry(const ContractHeader& h, const void* dataIn)
{
    if (h.inputFormat != fmt::base(fmt::struct_))
        return 2;
    unsigned char record[awsR5Bytes] = {};
    const bool r5 = srvquery::tagIs(h.inputTag, "AWSr5");
    const int size = r5 ? awsR5Bytes : awsR4Bytes;
    if (!r5 && !srvquery::tagIs(h.inputTag, "AWSr4"))
        return 62;
    if (dataIn == nullptr || h.inputSize < size)
        return 23;
    if (const int cc = prepIncomingAWS(dataIn, record, h.inputTag, 1); cc != 0)
        return cc;
    AlarmWatchEntry w{};
    std::memcpy(&w, record, awsSettingsBytes);
    std::memset(w.eqm, 0, sizeof w.eqm);
    std::memcpy(w.eqm, h.eqm, sizeof w.eqm);
    if (unfitTags(w))
        return cc_invalid_data;
    const srvquery::Names names(h);
    {
        // Modules' threads look up the entries' codes while they set alarms, under the alarm
        // table mutex alone.
        const vask::ScopedSystemMutex table(hAlmTblMutex);
        if (AlarmWatchEntry* e = findEntry(w)) {
            update(e, w);
            return 0;
        }
    }
    return add(names, w);
}

// The module's definitions, stamped: 0, or the code (12 for none).
int moduleDefinitions(Contract* contract, AlarmDefinition** first, int* count)
{
    const srvquery::Names names(contract->header);
    *count = getAlarmDefs(names.module, first);
    if (*count < 0)
        return -*count;
    if (*count == 0)
        return 12;
    touchStkMetaData(contract);
    return 0;
}

// Both checks of a definition property.
int definitionRequest(Contract* contract, const void* dataIn, const char* tag, int size, AlarmDefinition** first,
                      int* count)
{
    if (const int cc = moduleDefinitions(contract, first, count); cc != 0)
        return cc;
    const ContractHeader& h = contract->header;
    return (h.access & srvquery::accessWrite) ? srvquery::writtenRecord(h, dataIn, tag, size) : 0;
}

AlarmDefinition* definitionOf(AlarmDefinition* first, std::int32_t code)
{
    AlarmDefinition* d = first;
    while (d != nullptr && d->almCode != code)
        d = d->next;
    return d;
}

// Modules' threads read a definition's filter while they set alarms, under the alarm table
// mutex: the link changes under it and the old one goes once no set can still be reading it.
void replaceFilter(AlarmDefinition* d, FilterLink* link)
{
    FilterLink* old = nullptr;
    {
        const vask::ScopedSystemMutex table(hAlmTblMutex);
        old = d->filter;
        d->filter = link;
    }
    releaseAlarmFilter(old);
}

// A module's alarm definitions as the filter property sees them.
class ModuleDefinitions : public srvquery::FilterItems {
public:
    explicit ModuleDefinitions(const ContractHeader& h) : names_(h) {}
    int count() override { return getAlarmDefs(names_.module, &first_); }
    int select(const void* record, char* text) override
    {
        FilterRecord written{};
        prepIncomingAlmFilter(record, &written);
        std::memcpy(text, written.FilterLink, sizeof written.FilterLink);
        selected_ = definitionOf(first_, written.FilterIdx);
        return selected_ == nullptr ? 12 : 0;
    }
    void currentText(char* text) override { getAlarmFilterString(selected_->filter, text); }
    int replace(const char* text) override
    {
        // The new link first, so that an equal link another holder keeps stays.
        replaceFilter(selected_, getFilterLinkFromParsableString(text));
        return 0;
    }
    void dumpManifest() override { dumpAlmManifest(0, 0); }
    void records(void* out, int n) override { prepOutgoingAlmFilter(out, first_, n); }

private:
    srvquery::Names names_;
    AlarmDefinition* first_ = nullptr;
    AlarmDefinition* selected_ = nullptr;
};

} // namespace

int alarmWatchQuery(Contract* contract, void* dataIn, void* dataOut)
{
    touchStkMetaData(contract);
    const ContractHeader& h = contract->header;
    if (h.access & srvquery::accessWrite)
        if (const int cc = writeWatchEntry(h, dataIn); cc != 0)
            return cc;
    if (h.outputSize == 0)
        return 0;
    const int recordSize = srvquery::tagIs(h.outputTag, "AWSr4") ? awsR4Bytes : awsR5Bytes;
    if (h.outputFormat != fmt::base(fmt::struct_))
        return 2;
    const int asked = h.outputSize / recordSize;
    if (almWatchList != nullptr)
        if (const int cc = prepOutgoingAWS(dataOut, almWatchList, h.outputTag, asked); cc != 0)
            return cc;
    if (nAlmWatchList < asked)
        assignStkMetaData(contract, 0, 0, 0, nAlmWatchList * recordSize);
    return 0;
}

int alarmDefsQuery(Contract* contract, void* dataIn, void* dataOut)
{
    const ContractHeader& h = contract->header;
    AlarmDefinition* first = nullptr;
    int count = 0;
    if (const int cc = definitionRequest(contract, dataIn, "ADSr4", adsRecordBytes, &first, &count); cc != 0)
        return cc;
    if (h.access & srvquery::accessWrite) {
        AlarmDefinition written{};
        prepIncomingADS(dataIn, &written);
        vask::ScopedSystemMutex table(hAlmTblMutex);
        AlarmDefinition* d = definitionOf(first, written.almCode);
        if (d == nullptr)
            return 12;
        std::memcpy(d, &written, adsRecordBytes);
    }
    if (h.outputSize == 0)
        return 0;
    if (h.outputFormat != fmt::base(fmt::struct_))
        return 2;
    const bool r4 = srvquery::tagIs(h.outputTag, "ADSr4");
    const int recordSize = r4 ? adsRecordBytes : adsBytes;
    if (!r4 && h.outputSize % adsBytes != 0)
        return 73;
    const int asked = h.outputSize / recordSize;
    prepOutgoingADS(dataOut, first, h.outputTag, asked);
    if (count < asked)
        assignStkMetaData(contract, 0, 0, 0, count * recordSize);
    return 0;
}

int almFilterOuery(Contract* contract, void* dataIn, void* dataOut)
{
    ModuleDefinitions definitions(contract->header);
    return srvquery::filterQuery(contract, dataIn, dataOut, definitions);
}
