// What the alarm and history filter properties share: the checks of a written record, the
// choice between keeping and replacing an item's filter, and the answer.

#include "srvquery_filters.h"

#include <algorithm>
#include <cstring>

#include "srvquery_alarms_common.h"
#include "srvquery_access_bits.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace srvquery {

namespace {

constexpr int filtBytes = 260;
using vask::cc_not_allocated;

int writeFilter(const ContractHeader& h, const void* dataIn, FilterItems& items)
{
    if (const int cc = writtenRecord(h, dataIn, "Filt", filtBytes); cc != 0)
        return cc;
    char text[256 + 1] = "";
    if (const int cc = items.select(dataIn, text); cc != 0)
        return cc;
    char current[323] = "";
    items.currentText(current);
    // Equal texts share one link: writing the text back keeps the link the item has.
    if (std::strcmp(current, text) != 0)
        if (const int cc = items.replace(text); cc != 0)
            return cc;
    items.dumpManifest();
    return 0;
}

} // namespace

int filterQuery(Contract* contract, const void* dataIn, void* dataOut, FilterItems& items)
{
    const ContractHeader& h = contract->header;
    const int count = items.count();
    if (count < 0)
        return -count;
    if (count == 0)
        return cc_not_allocated;
    touchStkMetaData(contract);
    if (h.access & accessWrite)
        if (const int cc = writeFilter(h, dataIn, items); cc != 0)
            return cc;
    if (h.outputSize == 0)
        return 0;
    const int bytes = std::min(h.outputSize, count * filtBytes);
    if (h.outputFormat != fmt::base(fmt::struct_))
        return 2;
    if (!tagIs(h.outputTag, "Filt"))
        return 62;
    const int n = bytes / filtBytes;
    items.records(dataOut, n);
    assignStkMetaData(contract, 0, 0, 0, n * filtBytes);
    return 0;
}

} // namespace srvquery
