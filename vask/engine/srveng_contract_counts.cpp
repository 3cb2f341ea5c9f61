#include "engine/srveng_contract_counts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srveng_tables.h"
#include "runtime/codes.h"

namespace {

constexpr int moduleNameWidth = 6;
constexpr int moduleSlots = publishedModuleNames;

struct ModuleWords {
    char name[moduleNameWidth + 1] = {};
    std::atomic<int> contracts{0};  // active contracts
    std::atomic<int> consumers{0};  // the most clients one of its contracts has
};

// The ids and polling intervals of the table's slots, asked for by index.
struct SlotWords {
    std::atomic<int> id{0};
    std::atomic<int> rate{0};
};

std::array<ModuleWords, moduleSlots> modules;
std::atomic<int> namedModules{0};  // names are written before this counts them (release)
std::atomic<bool> modulesLeftOut{false};
std::atomic<int> allContracts{0}, allConsumers{0};
std::array<SlotWords, maxContractCapacity> slots;
std::atomic<int> slotsInUse{0};

constexpr auto relaxed = std::memory_order_relaxed;

bool noModuleName(const char* module)
{
    return module == nullptr || module[0] == '\0';
}

bool sameModuleName(const char* name, const char* module)
{
    return std::strncmp(name, module, moduleNameWidth) == 0;
}

// What a contract adds to its module's counts: whether it is active, and its clients.
void countInto(const Contract& contract, int& active, int& consumers)
{
    if (contract.state == contractActive)
        ++active;
    consumers = std::max(consumers, static_cast<int>(contract.nClients));
}

const Contract* contractAt(int index)
{
    if (ContractList == nullptr || index < 0 || index >= ncontracts)
        return nullptr;
    return ContractList[index];
}

// The module's slot, named now when it has none; -1 when every slot is named otherwise. The
// slot found last is tried first: a module's contracts often follow one another.
int moduleSlotFor(const char* eqm, int last)
{
    if (last >= 0 && sameModuleName(modules[last].name, eqm))
        return last;
    const int named = namedModules.load(relaxed);
    for (int s = 0; s < named; ++s)
        if (sameModuleName(modules[s].name, eqm))
            return s;
    if (named == moduleSlots)
        return -1;
    // A contract's module name fills its field without a terminator; the slot's has one.
    std::memcpy(modules[named].name, eqm, strnlen(eqm, moduleNameWidth));
    namedModules.store(named + 1, std::memory_order_release);
    return named;
}

// The published word of the module's counts, or busy for a name the words may not hold.
int publishedFor(const char* module, std::atomic<int> ModuleWords::*word)
{
    const int named = namedModules.load(std::memory_order_acquire);
    for (int s = 0; s < named; ++s)
        if (sameModuleName(modules[s].name, module))
            return (modules[s].*word).load(relaxed);
    return modulesLeftOut.load(relaxed) ? -vask::codes::cc_operation_busy : 0;
}

// The module's counts from the table, under its hold.
void tableCounts(const char* module, int& active, int& consumers)
{
    active = consumers = 0;
    for (int i = 0; ContractList != nullptr && i < ncontracts; ++i)
        if (const Contract* contract = ContractList[i])
            if (sameModuleName(contract->header.eqm, module))
                countInto(*contract, active, consumers);
}

template <class Fn>
int slotWord(int index, int none, std::atomic<int> SlotWords::*word, Fn fromTable)
{
    const ContractTablesHold tables;
    if (tables.held()) {
        const Contract* contract = contractAt(index);
        return contract != nullptr ? fromTable(*contract) : none;
    }
    if (index < 0 || index >= slotsInUse.load(relaxed))
        return none;
    return (slots[static_cast<std::size_t>(index)].*word).load(relaxed);
}

} // namespace

void publishContractCounts()
{
    std::array<int, moduleSlots> active{}, consumers{};
    bool leftOut = false;
    int last = -1;
    const int used = ContractList != nullptr ? std::min(ncontracts, maxContractCapacity) : 0;
    for (int i = 0; i < used; ++i) {
        const Contract* contract = ContractList[i];
        SlotWords& words = slots[static_cast<std::size_t>(i)];
        words.id.store(contract != nullptr ? contract->id : -1, relaxed);
        words.rate.store(contract != nullptr ? contract->pollingInterval : 0, relaxed);
        if (contract == nullptr)
            continue;
        const int slot = moduleSlotFor(contract->header.eqm, last);
        if (slot < 0) {
            leftOut = true;
            continue;
        }
        last = slot;
        countInto(*contract, active[slot], consumers[slot]);
    }
    slotsInUse.store(used, relaxed);
    const int named = namedModules.load(relaxed);
    for (int m = 0; m < named; ++m) {
        modules[m].contracts.store(active[m], relaxed);
        modules[m].consumers.store(consumers[m], relaxed);
    }
    modulesLeftOut.store(leftOut, relaxed);
    allContracts.store(ncontracts - nExpiredContracts, relaxed);
    allConsumers.store(nconsumers, relaxed);
}

int countContracts(const char* module)
{
    const ContractTablesHold tables;
    if (!tables.held())
        return noModuleName(module) ? allContracts.load(relaxed) : publishedFor(module, &ModuleWords::contracts);
    if (noModuleName(module))
        return ncontracts - nExpiredContracts;
    int active, consumers;
    tableCounts(module, active, consumers);
    return active;
}

int countConsumers(const char* module)
{
    const ContractTablesHold tables;
    if (!tables.held())
        return noModuleName(module) ? allConsumers.load(relaxed) : publishedFor(module, &ModuleWords::consumers);
    if (noModuleName(module))
        return nconsumers;
    int active, consumers;
    tableCounts(module, active, consumers);
    return consumers;
}

int contractIdAt(int index)
{
    return slotWord(index, -1, &SlotWords::id, [](const Contract& contract) { return static_cast<int>(contract.id); });
}

int accessRateAt(int index)
{
    return slotWord(index, 0, &SlotWords::rate,
                    [](const Contract& contract) { return static_cast<int>(contract.pollingInterval); });
}
