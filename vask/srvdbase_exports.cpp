#include "vask/srvdbase_exports.h"

#include <cstring>

ExportListItem* ExportList = nullptr;
int gEqmListSize = 0;

namespace {

constexpr std::size_t local_name_length = 6;

} // namespace

ExportListItem* getExportListItem(const char* module)
{
    if (module == nullptr)
        module = "INTEQM";
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (std::strncmp(item->localName, module, local_name_length) == 0)
            return item;
    return nullptr;
}
