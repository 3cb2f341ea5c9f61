/*
 * Maps a property name to one chain of its module's table, and adds or finds entries there without
 * taking a lock. Registration and lookup must both choose the chain through propertyHead, or an
 * entry would not be found.
 */
#include "srvdbase_prpnames.h"

#include <cstdlib>
#include <cstring>

#include "runtime/fixed_text.h"
#include "srvdbase_neighbours.h"
#include "vask/srvdbase_devices.h"
#include "vask/syslib_strings.h"

namespace vask {

int propertyHead(const char* name)
{
    // strnlen bounds the scan, so a name that fills all 64 characters needs no terminator.
    if (std::memchr(name, '*', strnlen(name, propertyNameWidth)) != nullptr)
        return wildcardHead;
    // Names that isPropertyName treats as equal must land on one head, so the hash has to ignore
    // case too.
    return static_cast<int>(ElfHashN(name, propertyNameWidth) % propertyHashHeads);
}

void noteNamesCompanion(ExportListItem* item, const char* name)
{
    const std::size_t length = strnlen(name, propertyNameWidth);
    // A bare ".NAM" is too short to count, while "X.NAM" with 5 characters passes.
    if (length <= 4 || strncasecmp(name + length - 4, ".NAM", 4) != 0 || strcasestr(name, ".NAM.NAM") != nullptr)
        return;
    item->hasPropertyDeviceLists = -1;
    if (queryDeviceNamesFromProperties)
        acquireDeviceNamesFromProperties = -1;
}

void takePropertyDevices(ExportListItem* item, PropertyListStruct* entry)
{
    int found = 0;
    const FieldText<64> name(entry->name);
    EqmDeviceEntry* devices = GetEqpDeviceNames(item->localName, name.c_str(), static_cast<int>(entry->sizeOut), &found);
    if (devices == nullptr || found < 1)
        return;
    // The name block passes to the entry here, so it must be read before the slots are freed and
    // must not be freed with them.
    entry->deviceList = reinterpret_cast<char(*)[64]>(devices[0].name);
    std::free(devices);  // the slots are unused; the name block is the list
    entry->numDeviceListEntries = found;
    item->hasPropertyDeviceLists = -1;
}

void publishPropertyEntry(ExportListItem* item, int head, PropertyListStruct* entry)
{
    PropertyListStruct* front = __atomic_load_n(&item->propertyTable[head], __ATOMIC_RELAXED);
    do
        entry->next = front;
    // The release order makes the filled entry visible before its pointer, so it must be complete
    // by now. If another thread has pushed B meanwhile, the exchange fails, front becomes B and
    // next is set again.
    while (!__atomic_compare_exchange_n(&item->propertyTable[head], &front, entry, true, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED));
}

PropertyListStruct* nextOfName(PropertyListStruct* from, const char* name)
{
    for (PropertyListStruct* entry = from; entry != nullptr; entry = entry->next)
        if (isPropertyName(entry, name))
            return entry;
    return nullptr;
}

} // namespace vask

// New entries go to the front, so this yields the latest one that qualifies. A null item gives
// null, which lets callers pass on a failed module lookup unchecked.
PropertyListStruct* firstPropertyEntry(const ExportListItem* item, const char* property, bool withRemoved)
{
    if (item == nullptr || property == nullptr)
        return nullptr;
    for (PropertyListStruct* entry = vask::nextOfName(vask::propertyChain(item, vask::propertyHead(property)), property);
         entry != nullptr; entry = vask::nextOfName(entry->next, property))
        if (withRemoved || !entry->removed)
            return entry;
    return nullptr;
}
