// The list of a module's properties ("PROPS", "PROPERTIES") and their number ("NPROPS",
// "NPROPERTIES"), built from the registry or asked of the module's property query function.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "serverdb/srvdbase_devregistry.h"
#include "serverdb/srvdbase_prpnames.h"
#include "runtime/fixed_text.h"
#include "srvquery_props_internal.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_redirection.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/hstlib.h"
#include "vask/srvquery.h"
#include "vask/syslib_formats.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::props;
namespace fmt = vask::fmt;

// Builds the list of a module's properties as records, then writes them in the form the client
// asked for. propsQuery reads the request, moduleRows gets the records from the module's query
// function or, through lclPrpQueryFcn, from the registry, and filterRows reduces them to what was
// asked before answerRecords or answerNames writes them. The records live in a cache of the
// calling thread, so they hold only until that thread builds its next list. Internal helpers
// return a count or a negated code, which the handlers turn positive again.
int gAppendProperyAliasNamesToQueries = 0;
int gIgnoreMetaPropertyQueries = 0;

namespace {

// Each thread that answers property lists has its own records.
thread_local std::vector<PrpQueryRow> queryCache;

// Turns a registry entry into a query record. The record is cleared first, so fields without a
// value, such as the redirection of a property that has none, stay zero.
void fillRow(const PropertyListStruct& p, PrpQueryRow& r)
{
    r = PrpQueryRow{};
    copyField(r.property, sizeof r.property, p.name, sizeof p.name);
    copyField(r.description, sizeof r.description, p.description, sizeof p.description);
    if (p.redirection != nullptr) {
        // The redirection is one field with four parts at fixed offsets: context at 0, server at
        // 32, device at 64, property at 128. prpQueryRowFromOlder writes to the same offsets.
        copyField(r.redirection, 32, p.redirection->context, sizeof p.redirection->context);
        copyField(r.redirection + 32, 32, p.redirection->server, sizeof p.redirection->server);
        copyField(r.redirection + 64, 64, p.redirection->device, sizeof p.redirection->device);
        copyField(r.redirection + 128, 64, p.redirection->property, sizeof p.redirection->property);
    }
    copyField(r.tagOut, sizeof r.tagOut, p.tagOut, sizeof p.tagOut);
    copyField(r.tagIn, sizeof r.tagIn, p.tagIn, sizeof p.tagIn);
    copyField(r.units, sizeof r.units, p.range.units, sizeof p.range.units);
    r.min = p.range.minimum;
    r.max = p.range.maximum;
    r.sizeOut = static_cast<std::int32_t>(p.sizeOut);
    r.sizeIn = p.sizeIn;
    // A registry record stands for one entry of the chain, so it counts one overload.
    r.overloads = 1;
    // Records carry the format without byte_offset, which lets it fit one byte.
    r.formatOut = static_cast<std::uint8_t>(p.formatOut - fmt::byte_offset);
    r.formatIn = static_cast<std::uint8_t>(p.formatIn - fmt::byte_offset);
    r.access = static_cast<std::uint8_t>(p.access);
    r.graphType = p.range.graphType;
    copyField(r.rangeUnits, sizeof r.rangeUnits, p.xRange.units, sizeof p.xRange.units);
    r.rangeMin = p.xRange.minimum;
    r.rangeMax = p.xRange.maximum;
    r.numRows = p.numRows;
    r.rowSize = p.rowSize;
    r.arrayType = p.arrayType;
    // The depth is looked up by a terminated copy of the name, as the field may be full.
    const vask::FieldText<nameWidth> name(p.name);
    historyRecordDepth(name.c_str(), &r.historyShort, &r.historyLong);
}

// Looks only at records from up to, not including, to. The caller passes the part that came from
// the current chain, which keeps the search short; an equal name from another chain is not
// noticed.
bool recordedInBucket(const PrpQueryRow* rows, int from, int to, const char* name)
{
    for (int k = from; k < to; ++k)
        if (strncasecmp(rows[k].property, name, nameWidth) == 0)
            return true;
    return false;
}

// The alias a record is listed under as well, or null.
const char* aliasCopy(const ExportListItem* item, const PropertyListStruct& p)
{
    // Aliases are listed only when the switch is on and the entry has one.
    if (!gAppendProperyAliasNamesToQueries || p.alias[0] == '\0')
        return nullptr;
    const vask::FieldText<nameWidth> alias(p.alias);
    // An alias that is itself the name of a registered property is left out, since that property
    // is listed in its own right. The result points into the entry and may lack a terminator.
    return firstPropertyEntry(item, alias.c_str(), false) == nullptr ? p.alias : nullptr;
}

// The module's own records for the device: their number and where they stand (in the cache
// when they came elsewhere), or a negated code.
int queryFunctionRows(ExportListItem* item, const char* device, PrpQueryRow** rows)
{
    // Room for two records a property, and for two when there are none: 10 properties give 20
    // records.
    const int capacity = 2 * std::max<int>(item->numProperties, 1);
    PrpQueryRow* cache = cacheRows(queryCache, capacity);
    if (cache == nullptr)
        return -cc_out_of_server_memory;
    if (item->propertyQueryFunction != nullptr) {
        PrpQueryRow* given = cache;
        // The function may fill the array it is handed or set the pointer to records of its own;
        // the address afterwards tells which.
        const int n = item->propertyQueryFunction(device, &given);
        if (n < 0)
            return n;
        if (given == nullptr)
            return -cc_illegal_property;
        if (given == cache) {
            *rows = cache;
            // The count is the function's word, but the cache holds no more than capacity records.
            return std::min(n, capacity);
        }
        // Records kept elsewhere are copied, so that filterRows later works on the thread's cache
        // and not on the module's own data. Here the count is not capped; the cache is sized for
        // it.
        PrpQueryRow* room = cacheRows(queryCache, n);
        if (room == nullptr)
            return -cc_out_of_server_memory;
        std::memmove(room, given, static_cast<std::size_t>(n) * sizeof(PrpQueryRow));
        *rows = room;
        return n;
    }
    // The older function writes records of another layout, so it gets an array of its own and its
    // records are converted into the cache.
    std::vector<XPrpQueryRow> older;
    try {
        older.resize(static_cast<std::size_t>(capacity));
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes a code; no exception leaves this function.
        return -cc_out_of_server_memory;
    }
    XPrpQueryRow* given = older.data();
    // Called without a null check: callers must have asked hasQueryFunction first, and the current
    // function was ruled out above.
    int n = item->xPropertyQueryFunction(device, &given);
    if (n < 0)
        return n;
    if (given == nullptr)
        return -cc_illegal_property;
    // As above, the limit applies only to the array that was handed over.
    if (given == older.data())
        n = std::min(n, capacity);
    PrpQueryRow* room = cacheRows(queryCache, n);
    if (room == nullptr)
        return -cc_out_of_server_memory;
    for (int k = 0; k < n; ++k)
        prpQueryRowFromOlder(given[k], &room[k]);
    *rows = room;
    return n;
}

// Must be true before queryFunctionRows is called.
bool hasQueryFunction(const ExportListItem* item)
{
    return item->propertyQueryFunction != nullptr || item->xPropertyQueryFunction != nullptr;
}

// The records of the module for the list: their number, or a negated code.
int moduleRows(ExportListItem* item, const char* device, bool namesOnly, bool aliasResolved, PrpQueryRow** rows)
{
    // A module's query function replaces the registry altogether; its failure is passed on and not
    // made up for from there.
    if (hasQueryFunction(item))
        return queryFunctionRows(item, device, rows);
    // Twice the number of properties, as lclPrpQueryFcn can write an alias record after each
    // property's own.
    const int capacity = 2 * std::max<int>(item->numProperties, 1);
    PrpQueryRow* cache = cacheRows(queryCache, capacity);
    if (cache == nullptr)
        return -cc_out_of_server_memory;
    *rows = cache;
    return lclPrpQueryFcn(item, device, cache, capacity, namesOnly ? -1 : 0, aliasResolved ? -1 : 0);
}

// True when another device of the module may get another list: a query function is handed the
// device, and devices may have property lists of their own. propsQuery adds a flag to its result
// then.
bool mayDependOnDevice(const ExportListItem* item)
{
    return hasQueryFunction(item) || item->hasDevicePropertyLists != 0 || item->group[0] != '\0';
}

// The structure answer: records in the form the size and tag choose.
int answerRecords(Contract* contract, const PrpQueryRow* rows, int count, unsigned char* out)
{
    const int requested = static_cast<int>(contract->sizeElements);
    // The size counts bytes here. The result is the length of one record, or a negated code when
    // no layout suits.
    const int layout = recordLayout(contract->header.outputTag, requested, requested);
    if (layout < 0)
        return -layout;
    // Only whole records are written. With 1000 bytes asked and a layout of 200, five fit; if
    // there are three, the returned size is lowered to 600.
    const int fits = requested / layout;
    const int written = std::min(count, fits);
    for (int k = 0; k < written; ++k)
        writeRecord(rows[k], layout, out + static_cast<std::size_t>(k) * static_cast<std::size_t>(layout));
    if (written < fits)
        assignStkMetaData(contract, 0, 0, 0, written * layout);
    return 0;
}

// The name, USTRING and STRING answers: 0, or a code.
int answerNames(Contract* contract, const PrpQueryRow* rows, int count, unsigned char* out)
{
    const ContractHeader& h = contract->header;
    const int requested = static_cast<int>(contract->sizeElements);
    int answered = 0;
    // STRING is packed by size in characters, the other formats by number of elements, hence the
    // separate path.
    if (h.outputFormat == fmt::base(fmt::string)) {
        const int n = stringCapacity(h.outputTag);
        if (n == 0)
            return cc_illegal_format;
        // Stops at the first name that packName refuses; the names before it are still answered.
        for (int k = 0; k < std::min(count, n); ++k)
            if (!packName(rows[k], reinterpret_cast<char*>(out), requested, &answered))
                break;
        if (answered == 0)
            return cc_nonexistent_property;
        assignStkMetaData(contract, 0, 0, 0, answered);
        return 0;
    }
    // No more records are looked at than the output has elements, so the lists cannot outgrow it.
    const int examined = std::min(count, requested);
    if (h.outputFormat == fmt::base(fmt::ustring))
        answered = listUstrings(rows, examined, 2, 0, out);
    else
        answered = listNames(rows, examined, nameFormatWidth(h.outputFormat), 2, out);
    if (answered == 0)
        return cc_nonexistent_property;
    // A full answer keeps the size that was asked for.
    if (answered < requested)
        assignStkMetaData(contract, 0, 0, 0, answered);
    return 0;
}

// Has to agree with answerNames, which treats any format other than STRING and USTRING as a name
// format and needs a width for it.
bool answersNames(int formatByte)
{
    return nameFormatWidth(formatByte) != 0 || formatByte == fmt::base(fmt::ustring) || formatByte == fmt::base(fmt::string);
}

} // namespace

// Copies the names of the device's own property list. An empty result means that the device has
// none or is unknown, and callers then do not restrict the list.
vask::props::OwnPropertyNames vask::props::devicePropertyList(const ExportListItem* item, const char* device)
{
    OwnPropertyNames names;
    if (device == nullptr || vask::deviceTableOf(item) == nullptr)
        return names;
    const int number = GetValidDeviceNumber(item->localName, device, nullptr, -1);
    // A number can be valid by name and still lie beyond the table, so both limits are checked
    // before the slot is read.
    if (number < 0 || number >= item->numDevices || number >= vask::deviceCapacityOf(item))
        return names;
    // The names are copied while the slot is being read, so the result does not depend on the
    // device's list afterwards.
    vask::readDeviceSlot(item, number, [&names](const EqmDeviceEntry& slot) {
        const DevicePropertyList* list = slot.propertyList;
        if (list == nullptr || list->names == nullptr || list->count <= 0)
            return;
        names.resize(static_cast<std::size_t>(list->count));
        for (std::size_t i = 0; i < names.size(); ++i)
            std::memcpy(names[i].data(), list->names[i], nameWidth);
    });
    return names;
}

// Compares at most 64 characters, as a copied name that fills its field has no terminator.
bool vask::props::listedIn(const OwnPropertyNames& names, const char* property)
{
    for (const std::array<char, nameWidth>& name : names)
        if (strncasecmp(name.data(), property, nameWidth) == 0)
            return true;
    return false;
}

// Widens an older record to the current layout. Clearing the record first leaves the parts an
// older one lacks, the redirection's context and device, at zero.
void prpQueryRowFromOlder(const XPrpQueryRow& x, PrpQueryRow* row)
{
    PrpQueryRow& r = *row;
    r = PrpQueryRow{};
    copyField(r.property, sizeof r.property, x.property, sizeof x.property);
    copyField(r.description, sizeof r.description, x.description, sizeof x.description);
    // The older record's redirection: 16 characters of the target's server, then of its property.
    std::memcpy(r.redirection + 32, x.redirection, 16);
    std::memcpy(r.redirection + 128, x.redirection + 16, 16);
    copyField(r.tagOut, sizeof r.tagOut, x.tagOut, sizeof x.tagOut);
    copyField(r.tagIn, sizeof r.tagIn, x.tagIn, sizeof x.tagIn);
    copyField(r.units, sizeof r.units, x.units, sizeof x.units);
    r.min = x.min;
    r.max = x.max;
    r.sizeOut = x.sizeOut;
    r.sizeIn = x.sizeIn;
    r.overloads = x.overloads;
    r.historyShort = x.historyShort;
    r.historyLong = x.historyLong;
    r.formatOut = x.formatOut;
    r.formatIn = x.formatIn;
    r.access = x.access;
    r.graphType = x.graphType;
    copyField(r.rangeUnits, sizeof r.rangeUnits, x.rangeUnits, sizeof x.rangeUnits);
    r.rangeMin = x.rangeMin;
    r.rangeMax = x.rangeMax;
    r.numRows = x.numRows;
    r.rowSize = x.rowSize;
    r.arrayType = x.arrayType;
    std::memcpy(r.reserved, x.reserved, sizeof r.reserved);
}

// Walks the registry chain by chain and writes a record for each entry that passes the filters,
// never more than capacity. What does not fit is dropped without an error. Returns the number
// written, 0 also for a missing module or array.
int lclPrpQueryFcn(ExportListItem* item, const char* device, PrpQueryRow* rows, int capacity, int namesOnly,
                   int aliasResolved)
{
    if (item == nullptr || rows == nullptr || capacity <= 0)
        return 0;
    const OwnPropertyNames own = devicePropertyList(item, device);
    int n = 0;
    for (int head = 0; head < propertyTableHeads && n < capacity; ++head) {
        // Marks where this chain's records begin, for the search for repeated names.
        const int bucketStart = n;
        for (const PropertyListStruct* p = vask::propertyChain(item, head); p != nullptr && n < capacity; p = p->next) {
            // A removed entry can still be linked in the chain.
            if (p->removed)
                continue;
            if (!own.empty() && !listedIn(own, p->name))
                continue;
            // Overloads share a name. A list of names shows it once, while a structure list gets a
            // record for each: three overloads give one name or three records.
            if (namesOnly && recordedInBucket(rows, bucketStart, n, p->name))
                continue;
            fillRow(*p, rows[n++]);
            // No alias records when the request itself came by an alias.
            const char* alias = aliasResolved ? nullptr : aliasCopy(item, *p);
            if (alias != nullptr && n < capacity) {
                // The alias record repeats the one just written, with only the name exchanged.
                // Without room for it, it is left out.
                rows[n] = rows[n - 1];
                std::memset(rows[n].property, 0, sizeof rows[n].property);
                copyField(rows[n].property, sizeof rows[n].property, alias, nameWidth);
                ++n;
            }
        }
    }
    return n;
}

// Serves the list of all properties as well as the query for one by name or pattern. The format
// decides between records and names, and also how the registry is read.
int propsQuery(Contract* contract, void* dataIn, void* dataOut)
{
    touchStkMetaData(contract);
    const ContractHeader& h = contract->header;
    ListRequest request;
    if (const int cc = readListRequest(*contract, dataIn, dataOut, &request); cc != 0)
        return cc;
    const AskedName asked = askedName(request.text);
    ExportListItem* item = headerModule(h);
    if (item == nullptr)
        return cc_nonexistent_element;
    const bool names = answersNames(h.outputFormat);
    const vask::FieldText<nameWidth> device(h.device);
    PrpQueryRow* rows = nullptr;
    int count = moduleRows(item, device.c_str(), names, asked.alias[0] != '\0', &rows);
    // Turns the negated code of the helpers into the code the client gets.
    if (count < 0)
        return -count;
    // A module without properties is a success with size 0, whereas a filter that leaves nothing
    // ends in cc_nonexistent_property.
    if (count == 0) {
        assignStkMetaData(contract, 0, 0, 0, 0);
        return 0;
    }
    // Reduces the records in place, so count is the only valid length from here on.
    count = filterRows(rows, count, request.pattern, asked);
    auto* out = static_cast<unsigned char*>(dataOut);
    if (h.outputFormat == fmt::base(fmt::struct_))
        return count == 0 ? cc_nonexistent_property : answerRecords(contract, rows, count, out);
    if (!names)
        return cc_illegal_format;
    const int cc = answerNames(contract, rows, count, out);
    // The flag is added only to a complete list of names that was written without error; a query
    // for a given name returns the plain code.
    if (cc != 0 || asked.given() || !mayDependOnDevice(item))
        return cc;
    // The names are already in the output here: this result goes with a valid answer and tells
    // that another device may have a different list.
    return cc_has_query_function | listMayDependOnDevice;
}

// Starts from the number registered for the module and replaces it only when the contract names a
// valid device with a list of its own.
int npropsQuery(Contract* contract, void*, void* dataOut)
{
    touchStkMetaData(contract);
    ExportListItem* item = headerModule(contract->header);
    if (item == nullptr)
        return cc_nonexistent_element;
    int count = item->numProperties;
    const vask::FieldText<nameWidth> device(contract->header.device);
    if (GetValidDeviceNumber(item->localName, device.c_str(), nullptr, -1) >= 0) {
        if (hasQueryFunction(item)) {
            PrpQueryRow* rows = nullptr;
            // Builds the whole list just to count it, which also replaces the thread's cached
            // records.
            const int n = queryFunctionRows(item, device.c_str(), &rows);
            // A failure or an empty list leaves the registered number as the answer.
            if (n > 0)
                count = n;
        } else if (const OwnPropertyNames own = devicePropertyList(item, device.c_str()); !own.empty()) {
            count = static_cast<int>(own.size());
        }
    }
    return T_numQuery(&contract->header, dataOut, count);
}
