// What an equipment function may ask of the server about the contract it serves, and how
// scheduled properties reach the scheduler.
#include "syslib_neighbours.h"
#include "vask/srvdbase_exports.h"
#include "vask/srveng_records.h"
#include "vask/syslib_system.h"

namespace {

const Contract* contractAt(int index)
{
    if (ContractList == nullptr || index < 0 || index >= ncontracts)
        return nullptr;
    return ContractList[index];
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
    const Contract* contract = contractAt(gEqmFcnContractTableId);
    return contract != nullptr ? contract->id : -1;
}

int GetContractId(const char* eqm)
{
    const ExportListItem* module = eqm != nullptr ? getExportListItem(eqm) : nullptr;
    const Contract* contract = module != nullptr ? servedContract(module, false) : nullptr;
    return contract != nullptr ? contract->id : -1;
}

int GetLastContractTableId()
{
    return gEqmFcnContractTableId;
}

int GetContractAccessRate(int tableId)
{
    const Contract* contract = contractAt(tableId < 0 ? gEqmFcnContractTableId : tableId);
    return contract != nullptr ? contract->pollingInterval : 0;
}
