/*
 * Keeps the linked list of exported modules, finds a module by its local name and attaches a state
 * change callback to it.
 */
#include "vask/srvdbase_exports.h"

#include <cstdio>
#include <cstring>

#include "vask/client_triggers.h"

ExportListItem* ExportList = nullptr;
int gEqmListSize = 0;

namespace {

constexpr std::size_t local_name_length = 6;

} // namespace

// interim: the least form until the server database's registration brings its own.
int RegisterStateChangeCallback(StateChangeFcn fn, const char* module, const char* keyword, void* reference)
{
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return 86;
    // One callback per module: a new one replaces the last, and it stays in place whatever
    // SystemStartStateTrigger returns.
    item->stateChangeFunction = fn;
    item->stateChangeReference = reference;
    char context[32 + 1];
    std::snprintf(context, sizeof context, "%.32s", item->context);
    return SystemStartStateTrigger(context, keyword);
}

ExportListItem* getExportListItem(const char* module)
{
    if (module == nullptr)
        module = "INTEQM";
    // Only six characters count, with case: "ABCDEFGH" finds ABCDEF.
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (std::strncmp(item->localName, module, local_name_length) == 0)
            return item;
    return nullptr;
}
