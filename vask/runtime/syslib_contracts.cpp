// What an equipment function may ask of the server about the contract it serves, and how
// scheduled properties reach the scheduler.
#include "syslib_contract_counts.h"
#include "syslib_neighbours.h"

#include "vask/srvdbase_exports.h"
#include "vask/srveng_records.h"
#include "vask/syslib_system.h"

namespace {

int lastContractIndex()
{
    return __atomic_load_n(&gEqmFcnContractTableId, __ATOMIC_RELAXED);
}

const Contract* contractAt(int index)
{
    if (ContractList == nullptr || index < 0 || index >= ncontracts)
        return nullptr;
    return ContractList[index];
}

// With the tables' hold from the table, else from the words the engine published.
template <class Fn>
int slotWord(int index, int none, Fn fromTable, int (*published)(int))
{
    const ContractTablesHold tables;
    if (tables.held()) {
        const Contract* contract = contractAt(index);
        return contract != nullptr ? fromTable(*contract) : none;
    }
    return published(index);
}

int contractIdAt(int index)
{
    return slotWord(
        index, -1, [](const Contract& contract) { return static_cast<int>(contract.id); }, publishedContractId);
}

int accessRateAt(int index)
{
    return slotWord(
        index, 0, [](const Contract& contract) { return static_cast<int>(contract.pollingInterval); },
        publishedAccessRate);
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
    return module != nullptr ? servedContractId(module) : -1;
}

int GetLastContractTableId()
{
    return lastContractIndex();
}

int GetContractAccessRate(int tableId)
{
    return accessRateAt(tableId < 0 ? lastContractIndex() : tableId);
}
