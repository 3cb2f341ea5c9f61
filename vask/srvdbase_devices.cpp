/*
 * Creates, frees and enlarges a table of device slots whose names live in one shared block, 64
 * bytes per slot. Slot 0's name is the start of that block and is what freeEqmDevLst releases, so
 * it must not be pointed elsewhere.
 */
#include "vask/srvdbase_devices.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int deviceNameWidth = 64;

} // namespace

int makeEqmDevLst(EqmDeviceEntry** table, int capacity)
{
    if (table == nullptr || capacity < 1)
        return 20;
    auto* slots = static_cast<EqmDeviceEntry*>(std::calloc(static_cast<std::size_t>(capacity), sizeof(EqmDeviceEntry)));
    auto* names = static_cast<char*>(std::calloc(static_cast<std::size_t>(capacity), deviceNameWidth));
    // Either allocation may have failed; free accepts the null one.
    if (slots == nullptr || names == nullptr) {
        std::free(slots);
        std::free(names);
        return 74;
    }
    for (int i = 0; i < capacity; ++i) {
        slots[i].name = names + static_cast<std::size_t>(i) * deviceNameWidth;
        slots[i].number = i;
    }
    *table = slots;
    return 0;
}

void freeEqmDevLst(EqmDeviceEntry* table)
{
    if (table == nullptr)
        return;
    std::free(table[0].name);
    std::free(table);
}

int growEqmDevLst(EqmDeviceEntry** table, int capacity, int newCapacity)
{
    if (table == nullptr || *table == nullptr || capacity < 1 || newCapacity <= capacity)
        return 20;
    EqmDeviceEntry* grown = nullptr;
    if (makeEqmDevLst(&grown, newCapacity) != 0)
        return 74;
    // The slots keep what they own; their names move to the new block.
    char* names = grown[0].name;
    for (int i = 0; i < capacity; ++i) {
        std::memcpy(names + static_cast<std::size_t>(i) * deviceNameWidth, (*table)[i].name, deviceNameWidth);
        // The whole slot is copied first and its name redirected afterwards, or it would still
        // point into the old block. Slots past the old capacity keep their own index as number.
        grown[i] = (*table)[i];
        grown[i].name = names + static_cast<std::size_t>(i) * deviceNameWidth;
    }
    // Releases only the old slots and name block. Pointers into the old table end here; on failure
    // above it stays valid.
    freeEqmDevLst(*table);
    *table = grown;
    return 0;
}
