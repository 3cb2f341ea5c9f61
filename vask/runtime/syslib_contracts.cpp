// What an equipment function may ask of the server about the contract it serves, and how
// scheduled properties reach the scheduler.
#include "syslib_neighbours.h"
#include "vask/srvdbase_exports.h"
#include "vask/srveng_records.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_system.h"
#include "runtime/codes.h"

namespace {

// What fn reads of the contract at the index, under the tables' hold; none (or busy) otherwise.
// A flush deletes the records and a stop frees the table while a module's background task or a
// run in its own thread asks.
template <class Fn>
int readContractAt(int index, int none, Fn fn)
{
    const ContractTablesHold tables;
    if (!tables.held())
        return -vask::codes::cc_operation_busy;
    if (ContractList == nullptr || index < 0 || index >= ncontracts || ContractList[index] == nullptr)
        return none;
    return fn(*ContractList[index]);
}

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
    return readContractAt(lastContractIndex(), -1, [](const Contract& contract) { return contract.id; });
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
    return readContractAt(tableId < 0 ? lastContractIndex() : tableId, 0,
                          [](const Contract& contract) { return static_cast<int>(contract.pollingInterval); });
}
