// The list of the stock properties every server answers ("STOCKPROPS") and their number
// ("NSTOCKPROPS").
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "srvquery_props_internal.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/srvquery.h"
#include "vask/syslib_formats.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::props;
namespace fmt = vask::fmt;

namespace {

// Working buffer for the rows of one query, kept per thread so that handlers on different threads
// do not share it. matchingRows fills it again on each call, so rows from an earlier call on the
// same thread must not be used after the next.
thread_local std::vector<PrpQueryRow> stockCache;

// Bounds the comparison of a whole name: two names that agree in their first 32 characters count
// as equal.
constexpr int stockNameWidth = 32;

// The input's choice of rows: a name (32 characters), a prefix before '*', the FEC-wide rows
// or the module rows; all without input.
struct StockFilter {
    enum Kind { all, name, prefix, fecOnly, eqmOnly } kind = all;
    // For a prefix this holds only the part before the star. The extra byte keeps a name of full
    // width terminated.
    char text[nameWidth + 1] = {};
    bool caseKept = false;

    // With kind prefix, only as many characters as the text has are compared, so "LOG*" tests
    // three. A lone "*" leaves an empty text, compares nothing and accepts the whole table.
    bool matches(const StockPropertyRecord& row) const
    {
        switch (kind) {
        case name: return compare(row.name, text, stockNameWidth) == 0;
        case prefix: return compare(row.name, text, std::strlen(text)) == 0;
        case fecOnly: return row.fecWide != 0;
        case eqmOnly: return row.fecWide == 0;
        default: return true;
        }
    }
    // Tells answerStructure whether to report the number of matches in the records; the keyword
    // filters and the empty input leave that field as makeStockPrpQueryRow set it.
    bool byName() const { return kind == name || kind == prefix; }

private:
    int compare(const char* a, const char* b, std::size_t n) const
    {
        return caseKept ? std::strncmp(a, b, n) : strncasecmp(a, b, n);
    }
};

// The two keywords are tested before the text is taken as a name, and in either case of letters
// whatever caseKept says, so "feconly" selects by scope and cannot be looked up as a name. Empty
// text keeps the default kind, which accepts all rows.
StockFilter filterOf(const char (&text)[nameWidth + 1], bool caseKept)
{
    StockFilter filter;
    filter.caseKept = caseKept;
    if (text[0] == '\0')
        return filter;
    if (strcasecmp(text, "FECONLY") == 0) {
        filter.kind = StockFilter::fecOnly;
        return filter;
    }
    if (strcasecmp(text, "EQMONLY") == 0) {
        filter.kind = StockFilter::eqmOnly;
        return filter;
    }
    std::memcpy(filter.text, text, sizeof filter.text);
    // The first star ends the prefix and what follows it is ignored: "AB*CD" selects the same rows
    // as "AB*".
    if (char* star = std::strchr(filter.text, '*')) {
        *star = '\0';
        filter.kind = StockFilter::prefix;
    } else {
        filter.kind = StockFilter::name;
    }
    return filter;
}

// The matching rows among the first `examined` of the table as records: their number, or -1
// when out of memory.
int matchingRows(const StockFilter& filter, int examined, PrpQueryRow** rows)
{
    *rows = cacheRows(stockCache, gNrStockProperties);
    if (*rows == nullptr)
        return -1;
    int n = 0;
    // The buffer was requested for gNrStockProperties rows, so examined must not be larger than
    // that. Matches are packed without gaps because n advances only on a match.
    for (int k = 0; k < examined; ++k)
        if (filter.matches(gStockProperty[k]))
            makeStockPrpQueryRow(gStockProperty[k], &(*rows)[n++]);
    return n;
}

// The element count is taken as bytes here and divided by the record size. With 250 bytes asked
// and records of 100, two are written and the last 50 bytes stay untouched; if only one row
// matches, the output size is set to 100.
int answerStructure(Contract* contract, const StockFilter& filter, unsigned char* out)
{
    const ContractHeader& h = contract->header;
    const int requested = static_cast<int>(contract->sizeElements);
    // A positive result is the size of one record in bytes; a negative one is an error code with
    // its sign turned.
    const int layout = recordLayout(h.outputTag, requested, h.outputSize);
    if (layout < 0)
        return -layout;
    PrpQueryRow* rows = nullptr;
    const int count = matchingRows(filter, gNrStockProperties, &rows);
    if (count < 0)
        return cc_out_of_server_memory;
    const int written = std::min(count, requested / layout);
    for (int k = 0; k < written; ++k) {
        // The count covers all matches, also those that find no room in the output, so a client
        // can see that a pattern selected more than it received.
        if (filter.byName())
            rows[k].overloads = count;
        writeRecord(rows[k], layout, out + static_cast<std::size_t>(k) * static_cast<std::size_t>(layout));
    }
    if (written < requested / layout)
        assignStkMetaData(contract, 0, 0, 0, written * layout);
    return 0;
}

// Serves two kinds of output: a string format, into which names are packed one after another, and
// lists with one name per element. Their sizes differ accordingly, as characters used in the first
// and as names listed in the second.
int answerNames(Contract* contract, const StockFilter& filter, unsigned char* out)
{
    const ContractHeader& h = contract->header;
    const int requested = static_cast<int>(contract->sizeElements);
    PrpQueryRow* rows = nullptr;
    if (h.outputFormat == fmt::base(fmt::string)) {
        const int n = stringCapacity(h.outputTag);
        if (n == 0)
            return cc_illegal_format;
        const int count = matchingRows(filter, gNrStockProperties, &rows);
        if (count < 0)
            return cc_out_of_server_memory;
        int used = 0;
        // Stops at the string capacity or at the first name packName turns down. The value left in
        // used becomes the output size, so no match at all gives a size of 0 and still succeeds.
        for (int k = 0; k < std::min(count, n); ++k)
            if (!packName(rows[k], reinterpret_cast<char*>(out), requested, &used))
                break;
        assignStkMetaData(contract, 0, 0, 0, used);
        return 0;
    }
    if (requested == 0)
        return cc_illegal_read_write;
    // No more table rows are examined than elements were asked for, so the matches cannot
    // outnumber the places in the output.
    const int count = matchingRows(filter, std::min(requested, gNrStockProperties), &rows);
    if (count < 0)
        return cc_out_of_server_memory;
    const int listed = h.outputFormat == fmt::base(fmt::ustring) ? listUstrings(rows, count, 1, fmt::byte_offset, out)
                                                  : listNames(rows, count, nameFormatWidth(h.outputFormat), 1, out);
    // A full list keeps the size the client asked for; only a shorter one needs the size
    // corrected.
    if (listed < requested)
        assignStkMetaData(contract, 0, 0, 0, listed);
    return 0;
}

} // namespace

void makeStockPrpQueryRow(const StockPropertyRecord& s, PrpQueryRow* row)
{
    PrpQueryRow& r = *row;
    // The row comes from a reused buffer, so everything is cleared first. Fields not set below,
    // such as a tag for a format that takes none, would otherwise show an earlier query's values.
    r = PrpQueryRow{};
    copyField(r.property, sizeof r.property, s.name, sizeof s.name);
    copyField(r.description, sizeof r.description, s.description, sizeof s.description);
    r.sizeOut = s.sizeOut;
    r.sizeIn = s.sizeIn;
    r.formatOut = static_cast<std::uint8_t>(s.formatOut);
    r.formatIn = static_cast<std::uint8_t>(s.formatIn);
    r.access = static_cast<std::uint8_t>(s.access);
    r.arrayType = s.arrayType;
    // A stock record has a single tag for both directions; it is copied to a side only if that
    // side's format can carry one.
    if (isTaggableFormat(s.formatOut))
        copyField(r.tagOut, sizeof r.tagOut, s.tag, sizeof s.tag);
    if (isTaggableFormat(s.formatIn))
        copyField(r.tagIn, sizeof r.tagIn, s.tag, sizeof s.tag);
}

int stockpropsQuery(Contract* contract, void* dataIn, void* dataOut)
{
    touchStkMetaData(contract);
    const ContractHeader& h = contract->header;
    if (dataOut == nullptr)
        return cc_argument_list_error;
    char text[nameWidth + 1];
    if (const int cc = inputText(h, dataIn, text); cc != 0)
        return cc;
    auto* out = static_cast<unsigned char*>(dataOut);
    // The output format decides how letters are compared: a structure query for "abc*" does not
    // find "ABCD", a name query does.
    if (h.outputFormat == fmt::base(fmt::struct_))
        return answerStructure(contract, filterOf(text, true), out);
    // Refuses formats that answerNames cannot write, before any row is built.
    if (nameFormatWidth(h.outputFormat) == 0 && h.outputFormat != fmt::base(fmt::ustring) && h.outputFormat != fmt::base(fmt::string))
        return cc_illegal_format;
    return answerNames(contract, filterOf(text, false), out);
}

// Reports the size of the whole table; an input filter has no effect on the number.
int nstockpropsQuery(Contract* contract, void*, void* dataOut)
{
    touchStkMetaData(contract);
    return T_numQuery(&contract->header, dataOut, gNrStockProperties);
}
