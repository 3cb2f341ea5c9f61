// A field of a stock property's structure asked for as a property of its own.
#include <cstdio>
#include <cstring>

#include "vask/srvdbase_exports.h"
#include "vask/srveng_stock.h"
#include "vask/toolkit_bitfields.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
constexpr std::size_t tagWidth = 16;

} // namespace

int stockFieldResult(ExportListItem* item, const char* name, const char* field)
{
    const int row = getStockPropertyIndex(name);
    if (row < 0 || field == nullptr || gStockProperty[row].tag[0] == '\0')
        return cc_illegal_property;
    char tag[tagWidth + 1] = "";
    std::memcpy(tag, gStockProperty[row].tag, tagWidth);
    // The structure test wants the member behind a dot and cuts the text there.
    char text[2 + 64 + 1];
    std::snprintf(text, sizeof text, "S.%.64s", field);
    if (isStructProperty(tag, text, nullptr) == 0)
        return cc_illegal_property;
    if (item != nullptr) {
        std::memset(item->callInfo, 0, sizeof item->callInfo);
        std::memcpy(item->callInfo, gStockProperty[row].tag, tagWidth);
    }
    return cc_has_structure_tag;
}
