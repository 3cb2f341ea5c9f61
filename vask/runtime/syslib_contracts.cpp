// What an equipment function may ask of the server about the contract it serves, and how
// scheduled properties reach the scheduler.
#include "syslib_neighbours.h"
#include "engine/srveng_contract_counts.h"
#include "vask/srvdbase_exports.h"
#include "vask/srveng_records.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_system.h"

namespace {

int lastContractIndex()
{
    return __atomic_load_n(&gEqmFcnContractTableId, __ATOMIC_RELAXED);
}

} // namespace

void SetSystemSchedulePropertyLazy(int flag)
{
    gSchedulePropertyLazy = flag != 0 ? -1 : 0;
}

int GetSystemSchedulePropertyLazy()
{
    return gSchedulePropertyLazy;
}

int GetLastContractId()
{
    return contractIdAt(lastContractIndex());
}

int GetContractId(const char* eqm)
{
    const ExportListItem* module = eqm != nullptr ? getExportListItem(eqm) : nullptr;
    const Contract* contract = module != nullptr ? servedContract(module, false) : nullptr;
    return contract != nullptr ? contract->id : -1;
}

int GetLastContractTableId()
{
    return lastContractIndex();
}

int GetContractAccessRate(int tableId)
{
    return accessRateAt(tableId < 0 ? lastContractIndex() : tableId);
}
