/*
 * Keeps the first failover names it is given and stamps them on export entries. A call without an
 * entry only stores the names, so a later call with an entry can pass null names and still apply
 * what was stored.
 */
#include <cstring>

#include "srvdbase_text.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_exports.h"

namespace {

// The first non-empty names ever given; later ones never replace them.
char keptMaster[32 + 1] = "";
char keptSlaveMaster[32 + 1] = "";

void keep(char (&kept)[32 + 1], const char* name)
{
    if (kept[0] == '\0' && name != nullptr && name[0] != '\0')
        vask::setText(kept, name);
}

} // namespace

void setFailoverConfigInExportList(ExportListItem* item, const char* master, const char* slaveMaster)
{
    keep(keptMaster, master);
    keep(keptSlaveMaster, slaveMaster);
    // A slave name alone changes nothing in the entry: role and state 1 need a kept master name,
    // and role and state 2 need both.
    if (item == nullptr || keptMaster[0] == '\0')
        return;
    vask::setField(item->failoverName, sizeof item->failoverName, keptMaster);
    item->failoverRole = 1;
    item->failoverState = 1;
    if (keptSlaveMaster[0] == '\0')
        return;
    vask::setField(item->failoverMasterServer, sizeof item->failoverMasterServer, keptSlaveMaster);
    item->failoverRole = 2;
    item->failoverState = 2;
    item->nameServerFlags = static_cast<std::int16_t>(item->nameServerFlags | 4);
}
