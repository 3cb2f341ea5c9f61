#include "engine/srveng_contract_counts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "runtime/syslib_contract_counts.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srveng_tables.h"

static_assert(maxContractCapacity <= publishedContractSlots, "the words keep every slot of the table");

namespace {

// The slots marked since the last publishing, each once; the table it published and its used
// slots. Under the kernel mutex, as the tables.
std::array<bool, maxContractCapacity> isMarked{};
std::vector<int> marked;
const Contract* const* publishedTable = nullptr;
int publishedUsed = 0;
std::atomic<long> slotsRead{0};

void markSlot(int index)
{
    if (index < 0 || index >= maxContractCapacity || isMarked[static_cast<std::size_t>(index)])
        return;
    isMarked[static_cast<std::size_t>(index)] = true;
    marked.push_back(index);
}

int usedSlots()
{
    return ContractList != nullptr ? std::min(ncontracts, maxContractCapacity) : 0;
}

void publishSlot(int index, int used)
{
    slotsRead.fetch_add(1, std::memory_order_relaxed);
    const Contract* contract = index < used ? ContractList[index] : nullptr;
    CountedContract counted;
    if (contract != nullptr) {
        // A record left available after a refused request still holds the name that request
        // gave: it counts for no module and takes none of the published names' places.
        if (contract->state != contractAvailable) {
            counted.module = contract->header.eqm;
            counted.active = contract->state == contractActive;
            counted.clients = contract->nClients;
        }
        counted.id = contract->id;
        counted.rate = contract->pollingInterval;
    }
    publishContractSlot(index, counted);
}

} // namespace

void markContractChanged(const Contract* contract)
{
    if (contract != nullptr && ContractList != nullptr && contract->index >= 0 && contract->index < ncontracts &&
        ContractList[contract->index] == contract)
        markSlot(contract->index);
}

void publishContractChanges()
{
    const int used = usedSlots();
    // Slots the table gained or lost since the last publishing; every slot of a table put in
    // place of the one published.
    const int from = ContractList == publishedTable ? std::min(used, publishedUsed) : 0;
    for (int i = from; i < std::max(used, publishedUsed); ++i)
        markSlot(i);
    for (const int index : marked) {
        isMarked[static_cast<std::size_t>(index)] = false;
        publishSlot(index, used);
    }
    marked.clear();
    publishedTable = ContractList;
    publishedUsed = used;
    publishContractTotals(used, ncontracts - nExpiredContracts, nconsumers);
}

void publishContractCounts()
{
    for (int i = 0; i < std::max(usedSlots(), publishedUsed); ++i)
        markSlot(i);
    publishContractChanges();
}

long contractSlotsPublished()
{
    return slotsRead.load(std::memory_order_relaxed);
}
