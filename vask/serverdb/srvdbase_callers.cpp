#include "vask/srvdbase_callers.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <optional>

#include "srvdbase_text.h"
#include "runtime/syslib_contract_counts.h"
#include "vask/iplib.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_eqm.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_thread.h"
#include "runtime/codes.h"

namespace {

// The copy of a run in a thread of its own that the calling thread serves, or null. Such a run
// is asked about itself only: its copy holds its callers, and the contract table is the cycle's,
// which a stop or warm restart replaces while the run may still be out.
Contract* callingRun()
{
    Contract* calling = callingContract();
    return calling != nullptr && calling->ownRun != nullptr ? calling : nullptr;
}

bool servesNow(const Contract* contract, bool callUnderWay)
{
    return contract->state != contractAvailable && (!callUnderWay || contract->busy != 0);
}

// The contract the calling thread serves for the module of that name: a run matches by its own
// module's name, which after a stop finds the next start's entry (or none) instead.
const Contract* servedContractOf(const char* module, bool callUnderWay)
{
    if (const Contract* run = callingRun()) {
        const bool same = module != nullptr && run->eqmEntry != nullptr &&
                          std::strncmp(run->eqmEntry->localName, module, 6) == 0;
        return same && servesNow(run, callUnderWay) ? run : nullptr;
    }
    return servedContract(getExportListItem(module), callUnderWay);
}

} // namespace

Contract* servedContract(const ExportListItem* item, bool callUnderWay)
{
    if (Contract* run = callingRun())
        return run->eqmEntry == item && servesNow(run, callUnderWay) ? run : nullptr;
    if (Contract* calling = callingContract())
        if (calling->eqmEntry == item && servesNow(calling, callUnderWay))
            return calling;
    const ContractTablesHold tables;
    if (!tables.held() || ContractList == nullptr)
        return nullptr;
    const pthread_t self = GetThreadHandle();
    for (int i = 0; i < ncontracts; ++i) {
        Contract* contract = ContractList[i];
        if (contract == nullptr || contract->state == contractAvailable)
            continue;
        if (callUnderWay && contract->busy == 0)
            continue;
        if (pthread_equal(contract->thread, self) && contract->eqmEntry == item)
            return contract;
    }
    return nullptr;
}

int servedContractId(const ExportListItem* item)
{
    // A run's copy stays while its call goes on; a record of the table may go once the tables'
    // hold that found it ends, so its id is read within that hold.
    if (const Contract* run = callingRun())
        return run->eqmEntry == item && servesNow(run, false) ? run->id : -1;
    const ContractTablesHold tables;
    if (!tables.held())
        return -1;
    const Contract* contract = servedContract(item, false);
    return contract != nullptr ? contract->id : -1;
}

namespace {

using namespace vask::codes;
constexpr int unknownModule = 86;
constexpr int callerRecords = 10;
constexpr int userNameWidth = 16;


void fillCaller(ClnInfo& info, const ContractClient& entry)
{
    const ClnTblEntry& client = *entry.client;
    info = ClnInfo{};
    info.mode = static_cast<std::uint16_t>(entry.mode);
    info.pollingInterval = static_cast<std::uint32_t>(entry.pollingInterval);
    info.stamp = entry.startTime;
    info.counter = static_cast<std::uint16_t>(entry.renewalCounter);
    std::memcpy(info.userName, client.username, userNameWidth);
    info.address = client.address;
    info.contracts = static_cast<std::uint16_t>(client.numContracts);
    info.protocolLevel = static_cast<std::uint16_t>(client.vaskProtocol);
    info.transport = client.inetProtocol;
}

void fillLocalCaller(ClnInfo& info)
{
    info = ClnInfo{};
    info.mode = 1;
    info.stamp = static_cast<std::uint32_t>(std::time(nullptr));
    info.counter = 1;
    vask::setField(info.userName, userNameWidth, "LOCAL");
    info.contracts = 1;
}

} // namespace

int GetCallerInformation(const char* module, ClnInfo* callers, int* count)
{
    if (count == nullptr || *count < 1)
        return cc_buffer_too_small;
    if (callers == nullptr)
        return cc_argument_list_error;
    // A run's copy holds its own callers; a contract of the tables has them in the client table,
    // which a flush or a stop empties: both are read under the tables' hold.
    std::optional<ContractTablesHold> tables;
    if (callingRun() == nullptr && !tables.emplace().held())
        return cc_operation_busy;
    int counted = 0;
    if (const Contract* contract = servedContractOf(module, true))
        for (const ContractClient* entry = contract->clients; entry != nullptr && entry->client != nullptr;
             entry = entry->next, ++counted)
            if (counted < *count)
                fillCaller(callers[counted], *entry);
    if (counted == 0) {
        fillLocalCaller(callers[0]);
        counted = 1;
    }
    *count = counted;
    return 0;
}

int GetCallerInfo(const char* module, char* names, void*, unsigned char* addresses, short* levels, int* count)
{
    if (count == nullptr || *count < 1)
        return cc_buffer_too_small;
    // Per thread: modules served in several threads ask at the same time.
    thread_local ClnInfo callers[callerRecords];
    int found = callerRecords;
    if (const int code = GetCallerInformation(module, callers, &found))
        return code;
    const int filled = std::min({*count, found, callerRecords});
    for (int i = 0; i < filled; ++i) {
        ClnInfo& caller = callers[i];
        if (names != nullptr)
            std::memcpy(names + i * userNameWidth, caller.userName, userNameWidth);
        if (addresses != nullptr) {
            if (caller.address.ss_family != AF_INET)
                continue;
            std::memcpy(addresses + i * 4, getInAddr(&caller.address), 4);
        }
        if (levels != nullptr)
            levels[i] = static_cast<short>(caller.protocolLevel);
    }
    *count = found;
    return 0;
}

const char* GetCaller(const char* module)
{
    thread_local char name[userNameWidth + 1];
    char first[userNameWidth];
    int count = 1;
    if (GetCallerInfo(module, first, nullptr, nullptr, nullptr, &count) != 0)
        return nullptr;
    std::memcpy(name, first, userNameWidth);
    name[userNameWidth] = '\0';
    return name;
}

void** GetContractDataReference(ExportListItem* item)
{
    if (item == nullptr || __atomic_load_n(&item->busy, __ATOMIC_RELAXED) == 0)
        return nullptr;
    Contract* contract = servedContract(item, false);
    return contract != nullptr ? &contract->dataReference : nullptr;
}

void** GetContractDataReferenceByEqmName(const char* module)
{
    return GetContractDataReference(getExportListItem(module));
}

namespace {

bool noModuleName(const char* module)
{
    return module == nullptr || module[0] == '\0';
}

// The module's counts from the table, under its hold: its active contracts, and the most clients
// one of its contracts has.
void tableCounts(const char* module, int& active, int& consumers)
{
    active = consumers = 0;
    for (int i = 0; ContractList != nullptr && i < ncontracts; ++i)
        if (const Contract* contract = ContractList[i])
            if (std::strncmp(contract->header.eqm, module, 6) == 0) {
                if (contract->state == contractActive)
                    ++active;
                consumers = std::max(consumers, static_cast<int>(contract->nClients));
            }
}

} // namespace

// A flush deletes the records, and a stop frees the table, while a module's background task or a
// run in its own thread asks: the counts are read under the tables' hold, or from the words the
// engine publishes when it is not had (syslib_contract_counts.h).
int GetNumContracts(const char* module)
{
    const ContractTablesHold tables;
    if (!tables.held())
        return publishedContracts(module);
    if (noModuleName(module))
        return ncontracts - nExpiredContracts;
    int active, consumers;
    tableCounts(module, active, consumers);
    return active;
}

int GetNumConsumers(const char* module)
{
    const ContractTablesHold tables;
    if (!tables.held())
        return publishedConsumers(module);
    if (noModuleName(module))
        return nconsumers;
    int active, consumers;
    tableCounts(module, active, consumers);
    return consumers;
}

int GetNumCallers(const char* module)
{
    return GetNumConsumers(module);
}

int GetNumCalls(const char* module)
{
    const ExportListItem* item = getExportListItem(module);
    return item != nullptr ? static_cast<int>(__atomic_load_n(&item->numCalls, __ATOMIC_RELAXED)) : -unknownModule;
}

int GetPropertyId(const char* module, const char* property)
{
    const int id = GetPrpId(module, property);
    return id < 0 ? -1 : (id >> 8) & 0xffff;
}
