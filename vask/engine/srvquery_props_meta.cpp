// The meta properties the module's properties offer ("METAPROPERTIES", "METAPROPS"): one entry
// per suffix a property answers, in the order clients list them.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/fixed_text.h"
#include "srvquery_props_internal.h"
#include "vask/srvdbase_exports.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/srvquery.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::props;
namespace fmt = vask::fmt;

namespace {

// Answers which suffixed names, such as a property's .EGU or .MAX, the properties of a module
// offer. metapropsQuery checks the request and the output form before it gathers property rows
// into this cache and filters them. writeEntries then derives a row for each enabled suffix the
// property's data supports, and an EntryWriter encodes it in the output form and keeps the count.
// An input that begins with a dot selects suffixes, while other text names a property. The cache
// is per thread, so concurrent requests do not overwrite each other's rows.
thread_local std::vector<PrpQueryRow> metaCache;

namespace fmt = vask::fmt;
// The arrayType bit a property must have to offer ".ONLINE".
constexpr int channelArray = 0x10;

// The last enumerator is the number of kinds and sizes the enabled arrays, so new kinds go before
// it.
enum Kind { description, history, online, units, xUnits, maximum, xMaximum, kinds };

// The suffixes an input list names each kind by.
struct KindName {
    const char* suffix;
    Kind kind;
};
// Two spellings may lead to one kind. The maximum kinds cover a pair: ".MAX" also brings the
// ".MIN" entry, and ".XMAX" the ".XMIN" one.
constexpr KindName kindNames[] = {{".HIST", history}, {".HST", history},   {".DESC", description},
                                  {".DSC", description}, {".EGU", units}, {".XEGU", xUnits},
                                  {".ONLINE", online},   {".MAX", maximum}, {".XMAX", xMaximum}};

// One entry: the suffix and the longest name that still takes it, its text, formats, sizes
// and access; a format of 0 keeps the property's own (and its sizes).
struct Entry {
    const char* suffix;
    // Chosen so that name, suffix and a NUL fill the 64 characters: 56 + 7 + 1 for ".ONLINE", 59 +
    // 4 + 1 for ".EGU". A longer suffix needs a smaller number here.
    std::size_t longestName;
    const char* text;  // null: the property's own description
    int formatOut, formatIn, sizeOut, sizeIn, access;
};
constexpr Entry descriptionEntry = {".DESC", 58, "description of the property", fmt::char_, fmt::null, 64, 0, 1};
constexpr Entry historyEntry = {".HIST", 58, "history of the property", fmt::dbldbl, fmt::int32, 1000, 2, 1};
// The null text and zero format make entryRow take description, formats and sizes from the
// property itself.
constexpr Entry onlineEntry = {".ONLINE", 56, nullptr, 0, 0, 0, 0, 1};
constexpr Entry unitsEntry = {".EGU", 59, "engineering units of the property", fmt::ustring, fmt::null, 1, 0, 1};
constexpr Entry xUnitsEntry = {".XEGU", 58, "x-axis engineering units of the property", fmt::ustring, fmt::null, 1, 0, 1};
constexpr Entry maxEntry = {".MAX", 59, "maximum value of the property", fmt::float_, fmt::float_, 1, 1, 3};
constexpr Entry minEntry = {".MIN", 59, "minimum value of the property", fmt::float_, fmt::float_, 1, 1, 3};
constexpr Entry xMaxEntry = {".XMAX", 58, "x-axis maximum value of the property", fmt::float_, fmt::float_, 1, 1, 3};
constexpr Entry xMinEntry = {".XMIN", 58, "x-axis minimum value of the property", fmt::float_, fmt::float_, 1, 1, 3};

// The kinds a list such as ".EGU,.MAX" enables (unknown suffixes enable none).
void enableListed(const char* list, bool (&enabled)[kinds])
{
    // Starts from nothing enabled, replacing the caller's default of everything.
    std::fill(std::begin(enabled), std::end(enabled), false);
    const char* item = list;
    while (*item != '\0') {
        const char* end = std::strchr(item, ',');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - item) : std::strlen(item);
        // Lengths are compared first, so a shortened item such as ".MA" does not pass for ".MAX".
        for (const KindName& k : kindNames)
            if (std::strlen(k.suffix) == length && strncasecmp(k.suffix, item, length) == 0)
                enabled[k.kind] = true;
        // Steps over the comma when there is one. In ".EGU,.MAX" the first item has length 4 and
        // the step is 5; the second step is 4 and lands on the NUL, which ends the loop.
        item += length + (end != nullptr ? 1 : 0);
    }
}

PrpQueryRow entryRow(const PrpQueryRow& property, const Entry& e)
{
    // Zeroed, so the fields not set below, such as units and limits, do not leak in from the
    // property.
    PrpQueryRow r{};
    std::memcpy(r.property, property.property, sizeof r.property);
    const std::size_t length = strnlen(property.property, sizeof property.property);
    // A name too long for the suffix is kept as it is, since appending would take the field's last
    // byte or run past it.
    if (length <= e.longestName)
        std::memcpy(r.property + length, e.suffix, std::strlen(e.suffix));
    if (e.text != nullptr)
        vask::copyToField(r.description, sizeof r.description, e.text);
    else
        std::memcpy(r.description, property.description, sizeof r.description);
    if (e.formatOut == 0) {
        r.formatOut = property.formatOut;
        r.formatIn = property.formatIn;
        r.sizeOut = property.sizeOut;
        r.sizeIn = property.sizeIn;
    } else {
        // Rows hold the format as a byte, the entry table as a full DataFormat; the offset
        // converts between them.
        r.formatOut = static_cast<std::uint8_t>(e.formatOut - fmt::byte_offset);
        r.formatIn = static_cast<std::uint8_t>(e.formatIn - fmt::byte_offset);
        r.sizeOut = e.sizeOut;
        r.sizeIn = e.sizeIn;
    }
    r.rowSize = static_cast<std::int16_t>(r.sizeOut);
    r.access = static_cast<std::uint8_t>(e.access);
    r.numRows = 1;
    return r;
}

// Where the entries go, in the requested form, while the capacity lasts.
class EntryWriter {
public:
    EntryWriter(const ContractHeader& header, unsigned char* out, int requested, int capacity)
        : format_(header.outputFormat), out_(out), requested_(requested), capacity_(capacity)
    {
    }
    // write does not check the capacity itself, so callers ask here before each entry.
    bool full() const { return written_ >= capacity_; }
    void write(const PrpQueryRow& r)
    {
        if (format_ == fmt::base(fmt::struct_)) {
            writeRecord(r, prpqsSize, out_ + static_cast<std::size_t>(written_) * prpqsSize);
        } else if (format_ == fmt::base(fmt::ustring)) {
            writeUstring(r, 0, out_ + static_cast<std::size_t>(written_) * ustringSize);
        } else if (format_ == fmt::base(fmt::string)) {
            // A name that does not fit is not counted, and a shorter one later may still be packed
            // into the remaining room.
            if (!packName(r, reinterpret_cast<char*>(out_), requested_, &used_))
                return;
        } else {
            // The width cannot be 0 here, because capacityOf has already refused formats without
            // one.
            const auto width = static_cast<std::size_t>(nameFormatWidth(format_));
            std::memcpy(out_ + static_cast<std::size_t>(written_) * width, r.property, width);
        }
        ++written_;
    }
    int capacity() const { return capacity_; }
    int written() const { return written_; }
    // The returned size: entries, their bytes, or the characters used.
    int size() const
    {
        if (format_ == fmt::base(fmt::struct_))
            return written_ * prpqsSize;
        return format_ == fmt::base(fmt::string) ? used_ : written_;
    }

private:
    int format_;
    unsigned char* out_;
    int requested_, capacity_;
    int written_ = 0, used_ = 0;
};

void writeEntries(const ExportListItem* item, const PrpQueryRow& p, const bool (&enabled)[kinds], EntryWriter& w)
{
    const auto add = [&](bool wanted, const Entry& e) {
        if (wanted && !w.full())
            w.write(entryRow(p, e));
    };
    // Each entry depends on the property having the data behind it: a description, a history
    // depth, units or a positive maximum. The order of these lines is the order of the answer.
    add(enabled[description] && p.description[0] != '\0', descriptionEntry);
    add(enabled[history] && p.historyShort != 0, historyEntry);
    add(enabled[online] && (p.arrayType & channelArray) != 0 && item->hasDevicePropertyLists == 0, onlineEntry);
    add(enabled[units] && p.units[0] != '\0', unitsEntry);
    add(enabled[xUnits] && p.rangeUnits[0] != '\0', xUnitsEntry);
    add(enabled[maximum] && p.max > 0, maxEntry);
    add(enabled[maximum] && p.max > 0, minEntry);
    add(enabled[xMaximum] && p.rangeMax > 0, xMaxEntry);
    add(enabled[xMaximum] && p.rangeMax > 0, xMinEntry);
}

// The entries' capacity of the output: 0 with the code in cc when the output cannot take them.
int capacityOf(const ContractHeader& header, int requested, int* cc)
{
    *cc = 0;
    switch (header.outputFormat) {
    case fmt::base(fmt::struct_):
        if (std::strncmp(header.outputTag, "PRPQSr4", sizeof header.outputTag) != 0)
            *cc = cc_invalid_structure_tag;
        // The structure form is requested in bytes: 1000 bytes hold two whole records of 432, and
        // the rest stays unused.
        return requested / prpqsSize;
    case fmt::base(fmt::string):
        if (stringCapacity(header.outputTag) == 0)
            *cc = cc_illegal_format;
        // Two limits apply to strings: the tag bounds the number of names, the requested size the
        // characters they take.
        return stringCapacity(header.outputTag);
    case fmt::base(fmt::ustring):
        return requested;
    default:
        if (nameFormatWidth(header.outputFormat) == 0)
            *cc = cc_illegal_format;
        return requested;
    }
}

} // namespace

int metapropsQuery(Contract* contract, void* dataIn, void* dataOut)
{
    touchStkMetaData(contract);
    if (gIgnoreMetaPropertyQueries) {
        // The query still succeeds here, but with an answer of size 0.
        assignStkMetaData(contract, 0, 0, 0, 0);
        return 0;
    }
    const ContractHeader& h = contract->header;
    ExportListItem* item = headerModule(h);
    if (item == nullptr)
        return cc_nonexistent_element;
    ListRequest request;
    if (const int cc = readListRequest(*contract, dataIn, dataOut, &request); cc != 0)
        return cc;
    const char(&text)[nameWidth + 1] = request.text;
    const int requested = static_cast<int>(contract->sizeElements);
    bool enabled[kinds];
    std::fill(std::begin(enabled), std::end(enabled), true);
    AskedName asked;
    // A list of suffixes leaves asked empty, so filterRows narrows by the routed pattern alone, if
    // there is one.
    if (text[0] == '.')
        enableListed(text, enabled);
    else
        asked = askedName(text);
    int cc = 0;
    const int capacity = capacityOf(h, requested, &cc);
    if (cc != 0)
        return cc;
    // Twice the registered properties, and room for two rows even when the module has none.
    const int room = 2 * std::max<int>(item->numProperties, 1);
    PrpQueryRow* rows = cacheRows(metaCache, room);
    if (rows == nullptr)
        return cc_out_of_server_memory;
    const vask::FieldText<nameWidth> device(h.device);
    int count = lclPrpQueryFcn(item, device.c_str(), rows, room, 0, asked.alias[0] != '\0' ? -1 : 0);
    // No rows at all is an empty success; rows that the filter then all drops are reported as a
    // nonexistent property.
    if (count == 0)
        return 0;
    count = filterRows(rows, count, request.pattern, asked);
    if (count == 0)
        return cc_nonexistent_property;
    EntryWriter writer(h, static_cast<unsigned char*>(dataOut), requested, capacity);
    const char* last = nullptr;
    for (int k = 0; k < count && !writer.full(); ++k) {
        // Rows of the same name in succession, such as overloads, give one set of entries, taken
        // from the first. Rows renamed to an alias all share that name.
        if (last != nullptr && strncasecmp(last, rows[k].property, nameWidth) == 0)
            continue;
        last = rows[k].property;
        writeEntries(item, rows[k], enabled, writer);
    }
    // The size is reported only when the output was not filled; a full answer leaves it as
    // requested.
    if (writer.written() < writer.capacity())
        assignStkMetaData(contract, 0, 0, 0, writer.size());
    return 0;
}
