#include "syslib_contract_counts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>

#include "runtime/codes.h"

namespace {

constexpr int moduleNameWidth = 6;
constexpr int moduleSlots = publishedModuleNames;
constexpr auto relaxed = std::memory_order_relaxed;

struct ModuleWords {
    char name[moduleNameWidth + 1] = {};
    std::atomic<int> contracts{0};  // active contracts
    std::atomic<int> consumers{0};  // the most clients one of its contracts has
};

// The ids and polling intervals of the table's slots, asked for by index.
struct SlotWords {
    std::atomic<int> id{-1};
    std::atomic<int> rate{0};
};

std::array<ModuleWords, moduleSlots> modules;
std::atomic<int> namedModules{0};  // names are written before this counts them (release)
std::atomic<bool> modulesLeftOut{false};
std::atomic<int> allContracts{0}, allConsumers{0};
std::array<SlotWords, publishedContractSlots> slots;
std::atomic<int> slotsInUse{0};

// The writer's own record, under the kernel mutex: what each slot adds to its module's counts,
// and each module's sums, so that a slot's change is counted without the others.
constexpr int noContract = -1, moduleLeftOut = -2;
struct SlotCount {
    int module = noContract;  // its module's slot, or one of the two above
    bool active = false;
    int clients = 0;
};
std::array<SlotCount, publishedContractSlots> counted;
struct ModuleSums {
    int active = 0;
    std::map<int, int> clients;  // how many of its contracts have each number of clients
};
std::array<ModuleSums, moduleSlots> sums;
int slotsLeftOut = 0;

bool noModuleName(const char* module)
{
    return module == nullptr || module[0] == '\0';
}

bool sameModuleName(const char* name, const char* module)
{
    return std::strncmp(name, module, moduleNameWidth) == 0;
}

// The module's slot, named now when it has none; -1 when every slot is named otherwise.
int moduleSlotFor(const char* eqm)
{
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

// A slot's part of its module's sums, added (by 1) or taken out (by -1).
void addTo(const SlotCount& slot, int by)
{
    if (slot.module == moduleLeftOut)
        slotsLeftOut += by;
    if (slot.module < 0)
        return;
    ModuleSums& sum = sums[static_cast<std::size_t>(slot.module)];
    if (slot.active)
        sum.active += by;
    const auto at = sum.clients.emplace(slot.clients, 0).first;
    if ((at->second += by) == 0)
        sum.clients.erase(at);
}

void publishModule(int module)
{
    if (module < 0)
        return;
    const ModuleSums& sum = sums[static_cast<std::size_t>(module)];
    modules[static_cast<std::size_t>(module)].contracts.store(sum.active, relaxed);
    modules[static_cast<std::size_t>(module)].consumers.store(
        sum.clients.empty() ? 0 : std::max(0, sum.clients.rbegin()->first), relaxed);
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

int slotWord(int index, int none, std::atomic<int> SlotWords::*word)
{
    if (index < 0 || index >= slotsInUse.load(relaxed))
        return none;
    return (slots[static_cast<std::size_t>(index)].*word).load(relaxed);
}

} // namespace

void publishContractSlot(int index, const CountedContract& contract)
{
    if (index < 0 || index >= publishedContractSlots)
        return;
    SlotCount& slot = counted[static_cast<std::size_t>(index)];
    const int before = slot.module;
    addTo(slot, -1);
    slot = SlotCount{};
    if (contract.module != nullptr) {
        const int module = moduleSlotFor(contract.module);
        slot.module = module < 0 ? moduleLeftOut : module;
        slot.active = contract.active;
        slot.clients = contract.clients;
    }
    addTo(slot, 1);
    publishModule(before);
    if (slot.module != before)
        publishModule(slot.module);
    modulesLeftOut.store(slotsLeftOut > 0, relaxed);
    SlotWords& words = slots[static_cast<std::size_t>(index)];
    words.id.store(contract.id, relaxed);
    words.rate.store(contract.rate, relaxed);
}

void publishContractTotals(int slotsUsed, int contracts, int consumers)
{
    slotsInUse.store(std::clamp(slotsUsed, 0, publishedContractSlots), relaxed);
    allContracts.store(contracts, relaxed);
    allConsumers.store(consumers, relaxed);
}

int publishedContracts(const char* module)
{
    return noModuleName(module) ? allContracts.load(relaxed) : publishedFor(module, &ModuleWords::contracts);
}

int publishedConsumers(const char* module)
{
    return noModuleName(module) ? allConsumers.load(relaxed) : publishedFor(module, &ModuleWords::consumers);
}

int publishedContractId(int index)
{
    return slotWord(index, -1, &SlotWords::id);
}

int publishedAccessRate(int index)
{
    return slotWord(index, 0, &SlotWords::rate);
}
