/*
 * Holds what hangs on a property or device beyond its registration: output buffers, renewal
 * lengths, the device names of a property and the property names of a device. A property's device
 * list is either handed in or fetched by calling the module for the companion property with ".NAM"
 * at its end. Entries of one name share one device list, and device slots can share one property
 * list, so a block may be freed only once no holder is left. Device slots are read and changed
 * under the attributes' lock. Property lists can also be read from the XML database or from a csv
 * file.
 */
#include "srvdbase_devregistry.h"
#include "vask/srvdbase_properties.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "runtime/fixed_text.h"
#include "srvdbase_neighbours.h"
#include "vask/srveng_local_caller.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_mutex.h"
#include "srvdbase_prpnames.h"
#include "vask/csvlib_text.h"
#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/dbtools_xml.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_saverestore.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "runtime/syslib_neighbours.h"
#include "runtime/formats.h"

using vask::propertyNameWidth;
using NameSlot = char[64];

namespace {

namespace fmt = vask::fmt;
constexpr int readNamesAccess = 1025;  // READ + 0x400
// With ".NAM" behind it such a name is 64 characters long, the width the companion's name is cut
// to.
constexpr int longestListedProperty = 60;
constexpr int shortestRenewal = 20;
constexpr int mostAcquiredNames = 1024;
constexpr int listLineLength = 255;

// Looks at no more than length + 1 characters, so a name without a terminator within that reach
// counts as too long and is not read further.
bool longerThan(const char* name, int length)
{
    return strnlen(name, static_cast<std::size_t>(length) + 1) > static_cast<std::size_t>(length);
}

// The list of the name's first entry goes to every entry of the name.
void shareList(const ExportListItem* item, const char* property, NameSlot* list, int count)
{
    // The entries get the same pointer, not copies. Whoever frees the list must free it once and
    // then call this again, or the other overloads keep a dangling pointer.
    vask::forEachOfName(item, property, [list, count](PropertyListStruct* entry) {
        entry->deviceList = list;
        entry->numDeviceListEntries = count;
    });
}

// The block comes from calloc, so its owner lets it go with std::free. Null means no memory.
NameSlot* copyNames(const NameSlot* names, int count)
{
    auto* list = static_cast<NameSlot*>(std::calloc(static_cast<std::size_t>(count), sizeof(NameSlot)));
    if (list != nullptr)
        std::memcpy(list, names, static_cast<std::size_t>(count) * sizeof(NameSlot));
    return list;
}

// Held while one thread fetches a device list from a module. It is a flag and not a lock, so a
// second caller, even the module's own code during the fetch, is turned away and does not wait for
// itself.
std::atomic_flag acquiring = ATOMIC_FLAG_INIT;

} // namespace

// One per thread: queries run in the threads of own-thread contracts as well.
thread_local LocalCaller gLocalQueryCaller;

int setContractListBuffers(const char* module, const char* property, void* buffer)
{
    // A module calls this from any of its threads, while the server cycle may hold the kernel
    // mutex and wait for that very module: the wait is bounded, and the module told busy.
    constexpr int kernelWaitTicks = 3;
    if (WaitForMutex(hSystemKernelMutex, kernelWaitTicks * gSystemTick) != 0)
        return 97;
    int result = 0;
    for (int i = 0; i < ncontracts && ContractList != nullptr; ++i) {
        Contract* c = ContractList[i];
        // The fields are compared over their full width of 6 and 64 characters, as they may lack a
        // terminator.
        if (c == nullptr || c->state == contractAvailable || std::strncmp(c->header.eqm, module, 6) != 0 ||
            std::strncmp(c->header.property, property, 64) != 0)
            continue;
        // A run of the contract's own thread writes into the contract's block until it is
        // collected.
        if (c->nPending > 0 || c->ownRun != nullptr) {
            // Contracts earlier in the list already have the new buffer. A repeated call after 97
            // sets them again without freeing anything, since noCompare is set by then.
            result = 97;
            break;
        }
        // The old block is freed only while the contract still owns it. Once noCompare is set,
        // deliveryBuf is the module's own memory, which must not be freed here.
        if (!c->noCompare)
            std::free(c->deliveryBuf);
        c->deliveryBuf = c->outBuf = static_cast<unsigned char*>(buffer);
        c->outInWorkArea = 0;
        c->noCompare = -1;
    }
    ReleaseSystemMutex(hSystemKernelMutex);
    return result;
}

int SetPropertyBuffer(const char* module, const char* property, void* buffer)
{
    const ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return 86;
    if (property == nullptr)
        return 20;
    PropertyListStruct* entry = firstPropertyEntry(item, property, true);
    if (entry == nullptr)
        return 36;
    // A whole word: the module's other threads and the intake read it without a lock.
    __atomic_store_n(&entry->buffer, buffer, __ATOMIC_RELEASE);
    // The entry has its new buffer before the contracts are touched, so after a 97 the property
    // already uses it while some contracts may not.
    return setContractListBuffers(module, property, buffer);
}

void* GetPropertyBuffer(const char* module, const char* property)
{
    const PropertyListStruct* entry = firstPropertyEntry(getExportListItem(module), property, true);
    // The acquire load pairs with the release store in SetPropertyBuffer, so a reader sees what
    // was written before the pointer was set.
    return entry != nullptr ? __atomic_load_n(&entry->buffer, __ATOMIC_ACQUIRE) : nullptr;
}

int SetPropertySubscriptionRenewalLength(const char* module, const char* property, int length)
{
    if (module == nullptr || property == nullptr)
        return 20;
    PropertyListStruct* entry = firstPropertyEntry(getExportListItem(module), property, false);
    if (entry == nullptr)
        return 54;
    // A length below 20 is refused with 37 and the old one stays.
    if (length < shortestRenewal)
        return 37;
    entry->renewalLength = static_cast<std::uint32_t>(length);
    feclog("renewal length for contracts to %.6s %.64s set to %d", module, property, length);
    return 0;
}

int GetPropertySubscriptionRenewalLength(const char* module, const char* property, int* length)
{
    if (module == nullptr || property == nullptr || length == nullptr)
        return 20;
    const PropertyListStruct* entry = firstPropertyEntry(getExportListItem(module), property, false);
    if (entry == nullptr)
        return 54;
    *length = static_cast<int>(entry->renewalLength);
    return 0;
}

// Asks the module itself for the device names of a property, by calling it for the companion
// property. On entry *count is the number of slots in names, on return the number filled. It is
// left unchanged when the call fails before any name arrives, so a caller must look at the result
// first.
int GetDeviceListFromProperty(const char* module, const char* property, NameSlot* names, int* count)
{
    prepareLocalCaller(&gLocalQueryCaller, "LOCAL_QUERY");
    if (names == nullptr || count == nullptr)
        return 20;
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr || !item->callable)
        return 86;
    if (property == nullptr || longerThan(property, longestListedProperty))
        return 26;
    char companionName[propertyNameWidth + 1];
    std::snprintf(companionName, sizeof companionName, "%.60s.NAM", property);
    const vask::FieldText<8> localName(item->localName);
    if (GetPrpId(localName.c_str(), companionName) == -1)
        return 36;
    PropertyListStruct* companion = firstPropertyEntry(item, companionName, false);
    if (companion == nullptr)
        return 66;
    // The smaller of the caller's room and the companion's registered size: room for 1024 names
    // and a companion of 40 asks for 40.
    const int wanted = *count < static_cast<int>(companion->sizeOut) ? *count : static_cast<int>(companion->sizeOut);
    DTYPE out{};
    out.elemCount = static_cast<std::uint32_t>(wanted < 0 ? 0 : wanted);
    out.format = fmt::name64;
    out.data = names;
    int result = callEqmAs(&gLocalQueryCaller, item, companion, "#0", &out, nullptr, readNamesAccess);
    if (result == 2) {
        // The module knows only the short names: they are widened into the caller's slots.
        std::unique_ptr<char[]> shortNames(new (std::nothrow) char[static_cast<std::size_t>(wanted) * 16 + 1]());
        if (shortNames == nullptr)
            return 74;
        // Type, size and target are set afresh, because the module may have altered the size
        // during the first call.
        out.elemCount = static_cast<std::uint32_t>(wanted);
        out.format = fmt::name16;
        out.data = shortNames.get();
        result = callEqmAs(&gLocalQueryCaller, item, companion, "#0", &out, nullptr, readNamesAccess);
        const int delivered = static_cast<int>(out.elemCount) < wanted ? static_cast<int>(out.elemCount) : wanted;
        for (int i = delivered - 1; i >= 0; --i) {
            // The slot is cleared over its 64 bytes first, so a name that fills all 16 characters
            // is still terminated and nothing of the first call remains. Name 2 comes from bytes
            // 32 to 47.
            std::memset(names[i], 0, sizeof names[i]);
            std::memcpy(names[i], shortNames.get() + static_cast<std::size_t>(i) * 16, 16);
        }
    }
    // The module may lower the element count to what it delivered, but a larger count is not
    // believed, as the buffer has room for just wanted names.
    const int delivered = static_cast<int>(out.elemCount) < wanted ? static_cast<int>(out.elemCount) : wanted;
    // Without a single name the answer is 14, whatever code the module gave.
    if (delivered <= 0)
        return 14;
    *count = delivered;
    return result;
}

// Makes sure the property has a device list, fetching it on first use, and returns its entry. Null
// can mean that the module has no property lists, that the fetch failed, or that another fetch is
// under way, in which case a later call may succeed.
PropertyListStruct* AssignDeviceListFromProperty(const char* module, const char* property)
{
    const ExportListItem* item = getExportListItem(module);
    if (item == nullptr || !item->callable || !item->hasPropertyDeviceLists || property == nullptr ||
        longerThan(property, longestListedProperty))
        return nullptr;
    PropertyListStruct* entry = firstPropertyEntry(item, property, false);
    // Covers two cases: an unknown property gives null, and one that already has its list is
    // returned without calling the module.
    if (entry == nullptr || entry->deviceList != nullptr)
        return entry;
    if (acquiring.test_and_set())
        return nullptr;
    // 1024 slots of 64 bytes make 64 KiB, too much to put on the stack of a small thread.
    std::unique_ptr<NameSlot[]> names(new (std::nothrow) NameSlot[mostAcquiredNames]());
    int count = mostAcquiredNames;
    const int result = names != nullptr ? GetDeviceListFromProperty(module, property, names.get(), &count) : 74;
    // Only the names received are kept: 40 names take 2560 bytes, and the large block goes at the
    // end of the function.
    NameSlot* list = result == 0 ? copyNames(names.get(), count) : nullptr;
    if (list != nullptr)
        shareList(item, entry->name, list, count);
    // There must be no return between taking the flag and this line, or no list could be fetched
    // again until the server restarts.
    acquiring.clear();
    return list != nullptr ? entry : nullptr;
}

// Copies the caller's names into the property's list, so the caller keeps its own array. A list
// that is long enough is refilled in place, a shorter one replaced.
int AssignDeviceListToProperty(const char* module, const char* property, const NameSlot* names, int count)
{
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr || !item->callable || names == nullptr || count < 1 || property == nullptr)
        return 20;
    PropertyListStruct* entry = firstPropertyEntry(item, property, false);
    if (entry == nullptr)
        return 36;
    if (longerThan(property, longestListedProperty))
        return 26;
    NameSlot* list = entry->deviceList;
    // Compared with the count in use, not with the size first allocated: a list of 10 refilled
    // with 4 counts as 4, and 8 names then get a new block.
    if (list == nullptr || entry->numDeviceListEntries < count) {
        list = static_cast<NameSlot*>(std::calloc(static_cast<std::size_t>(count), sizeof(NameSlot)));
        if (list == nullptr)
            return 74;
        // Freed only after the new block is there, so that 74 leaves the old list in force.
        // shareList then replaces the old pointer in the other overloads.
        std::free(entry->deviceList);
    }
    std::memmove(list, names, static_cast<std::size_t>(count) * sizeof(NameSlot));
    shareList(item, property, list, count);
    // Opens the way for AssignDeviceListFromProperty and resetPropertyDeviceList, which refuse the
    // module while this is 0.
    item->hasPropertyDeviceLists = -1;
    // Stored values follow the property's devices: a buffer of the new size, read again.
    for (PropertyListStruct* e = entry; e != nullptr; e = vask::nextOfName(e->next, property)) {
        if (!e->saveRestore)
            continue;
        std::free(e->savedValues);
        // Pointer and size are cleared together before the entry is registered again, so the freed
        // block cannot be taken for a valid one.
        e->savedValues = nullptr;
        e->savedSize = 0;
        registerSaveRestoreProperty(item, e);
    }
    return 0;
}

int resetPropertyDeviceList(const char* module, const char* property)
{
    const ExportListItem* item = getExportListItem(module);
    if (item == nullptr || !item->callable)
        return 86;
    if (!item->hasPropertyDeviceLists)
        return 164;
    PropertyListStruct* entry = firstPropertyEntry(item, property, false);
    if (entry == nullptr)
        return 36;
    if (longerThan(property, longestListedProperty))
        return 54;
    // One free is enough, as the overloads share the block; the next line clears the pointer in
    // all of them. hasPropertyDeviceLists stays set, so the list can be fetched from the module
    // again.
    std::free(entry->deviceList);
    shareList(item, property, nullptr, 0);
    return 0;
}

int hasPropertyDeviceList(const char* module, const char* property)
{
    const PropertyListStruct* entry = firstPropertyEntry(getExportListItem(module), property, false);
    return entry != nullptr && entry->deviceList != nullptr ? -1 : 0;
}

namespace {

DevicePropertyList* makePropertyList(const char* listName, int count, const NameSlot* names)
{
    auto* list = static_cast<DevicePropertyList*>(std::calloc(1, sizeof(DevicePropertyList)));
    NameSlot* copy = count > 0 ? copyNames(names, count) : nullptr;
    // Either allocation may have failed. Freeing a null pointer does nothing, so both are let go
    // without asking which.
    if (list == nullptr || (count > 0 && copy == nullptr)) {
        std::free(list);
        std::free(copy);
        return nullptr;
    }
    list->names = copy;
    list->count = count;
    vask::copyToField(list->name, sizeof list->name, listName);
    return list;
}

// The names are a block of their own and have to go before the list that points to them.
void freeMadePropertyList(DevicePropertyList* list)
{
    std::free(list->names);
    std::free(list);
}

// Under the attributes' lock: a removal takes a slot's list out and frees it after the lock, so
// a list found here and set in another slot after the lock could be one freed.
DevicePropertyList* knownPropertyList(const ExportListItem* item, const char* listName)
{
    int slots = 0;
    const EqmDeviceEntry* table = vask::deviceTableOf(item, &slots);
    for (int i = 0; i < slots; ++i) {
        DevicePropertyList* list = table[i].propertyList;
        if (list != nullptr && std::strncmp(list->name, listName, sizeof list->name) == 0)
            return list;
    }
    return nullptr;
}

// Under the attributes' lock: whether a slot other than number's holds list.
bool heldElsewhere(const ExportListItem* item, int number, const DevicePropertyList* list)
{
    // Compares addresses, not names: a shared list is one block that several slots point to.
    int slots = 0;
    const EqmDeviceEntry* table = vask::deviceTableOf(item, &slots);
    for (int i = 0; i < slots; ++i)
        if (i != number && table[i].propertyList == list)
            return true;
    return false;
}

} // namespace

// Gives a device a named property list. If a slot of the module already has a list of that name,
// the device shares it and the names passed in are dropped, so assigning a known name again does
// not change its contents. Otherwise the copy made here goes into the slot, which then owns it
// together with later sharers.
int AssignPropertyList(const char* module, const char* device, const char* listName, int count,
                       const NameSlot* names)
{
    if (module == nullptr || device == nullptr || listName == nullptr || names == nullptr)
        return 20;
    if (count < 1)
        return 14;
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return 86;
    if (vask::deviceTableOf(item) == nullptr)
        return 66;
    const int number = GetDeviceNumberEx(module, device, nullptr);
    // The number is used as a slot index, so it is checked against the table's capacity, below
    // which slots exist.
    if (number < 0 || number >= vask::deviceCapacityOf(item))
        return 32;
    // Another of the module's threads may grow the table, or remove a device: the list is
    // looked for among the slots, and set in the slot of the table in force, under the
    // attributes' lock; one made aside is let go when a known list serves.
    DevicePropertyList* made = makePropertyList(listName, count, names);
    if (made == nullptr)
        return 74;
    // The list the slot had before goes when no other slot holds it (its readers copy it under
    // the lock, as a removal's).
    DevicePropertyList* former = nullptr;
    int knownCount = count;
    const DevicePropertyList* list =
        vask::changeDeviceSlot(item, number, [item, number, listName, made, &former, &knownCount](EqmDeviceEntry& slot) {
            DevicePropertyList* known = knownPropertyList(item, listName);
            DevicePropertyList* set = known != nullptr ? known : made;
            // The old list is let go when it is really replaced and this slot was its last holder.
            // Must come before the assignment, which overwrites the only pointer to it.
            if (slot.propertyList != nullptr && slot.propertyList != set && !heldElsewhere(item, number, slot.propertyList))
                former = slot.propertyList;
            slot.propertyList = set;
            // Taken while the lock is held: afterwards another thread may free the known list, so
            // it must not be read for the message below.
            knownCount = set->count;
            return set;
        });
    if (former != nullptr)
        freeMadePropertyList(former);
    // A comparison of pointers alone, for the reason above. If they differ, the copy was never put
    // in a slot and is still owned here.
    if (list != made) {
        freeMadePropertyList(made);
        if (knownCount != count)
            feclogEx(2, "attempt to assign known property list %.64s to %.64s with inconsistent list size (%d vs. %d)",
                     listName, device, count, knownCount);
    }
    item->hasDevicePropertyLists = -1;
    return 0;
}

int hasDevicePropertyList(const char* module, const char* device)
{
    const ExportListItem* item = getExportListItem(module);
    if (item == nullptr || vask::deviceTableOf(item) == nullptr)
        return 0;
    // Without a device the question is about the module: whether a list was ever assigned to one
    // of its devices.
    if (device == nullptr)
        return item->hasDevicePropertyLists;
    const int number = GetDeviceNumberEx(module, device, nullptr);
    if (number < 0 || number >= vask::deviceCapacityOf(item))
        return 0;
    return vask::readDeviceSlot(item, number, [](const EqmDeviceEntry& slot) { return slot.propertyList != nullptr; })
               ? -1
               : 0;
}

namespace {

bool isSkippedLine(const char* line)
{
    return line[0] == '\0' || line[0] == '%' || line[0] == ';' || line[0] == '#' || line[0] == '\n';
}

// The PROPERTY_NAME column of the list file's rows into list: 0, 42, 50, 74 or the file's
// size code.
int readPropertyListFile(const char* path, const char* listName, DevicePropertyList* list)
{
    // The size is an upper limit for the rows and sets the capacity below; a negative value is an
    // error code, returned with its sign turned.
    const int size = GetDataBaseSize(path);
    if (size < 0)
        return -size;
    FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return 42;
    // At least one slot is asked for, since calloc may return null for size 0, which would look
    // like a lack of memory.
    auto* names = static_cast<NameSlot*>(std::calloc(static_cast<std::size_t>(size > 0 ? size : 1), sizeof(NameSlot)));
    if (names == nullptr) {
        std::fclose(file);
        return 74;
    }
    char line[listLineLength + 1];
    int column = -1;
    int count = 0;
    while (count < size && csvGetLine(line, sizeof line, file) != nullptr) {
        strtrm(line);
        if (isSkippedLine(line))
            continue;
        // The first line that is not skipped is the heading. It gives the column of the names and
        // is not counted as a row.
        if (column < 0) {
            column = findcol(line, "PROPERTY_NAME");
            if (column < 0)
                break;
            continue;
        }
        getColumnStr(column, line, names[count], sizeof names[count]);
        ++count;
    }
    std::fclose(file);
    // Reached when the heading lacks the column and also when the file has no heading or a size of
    // 0, as the loop then never sets column.
    if (column < 0) {
        std::free(names);
        return 50;
    }
    // The block passes to list, and the caller has to free it. A pointer list had before is
    // overwritten, not freed.
    list->names = names;
    list->count = count;
    std::memset(list->name, 0, sizeof list->name);
    vask::copyToField(list->name, sizeof list->name, listName);
    return 0;
}

int propertyListFromXml(const char* module, const char* listName, DevicePropertyList* list)
{
    NameListEntry* names = nullptr;
    const int count = populateDEVPRPIS(gFecName, module, listName, gFecInfoList, &names);
    if (count <= 0) {
        std::free(names);
        // Turns a negative count into the positive code that the other ways of reading a list use.
        return -count;
    }
    *list = DevicePropertyList{};
    // The block is taken over without copying, so a NameListEntry has to be laid out exactly like
    // a 64-character name slot.
    list->names = reinterpret_cast<NameSlot*>(names);
    list->count = count;
    vask::copyToField(list->name, sizeof list->name, listName);
    return 0;
}

} // namespace

// Finds a property list by name, in the XML database if that is in use, otherwise in a csv file in
// the module's directory and then in the common one. On success list->names is a heap block that
// the caller has to free.
int getEqpPropertyList(const char* module, const char* listName, DevicePropertyList* list)
{
    if (module == nullptr || listName == nullptr || list == nullptr)
        return 20;
    if (isUsingXMLFecDatabase)
        return propertyListFromXml(module, listName, list);
    char fileName[32 + 4 + 1];
    const std::size_t length = std::strlen(listName);
    // The suffix is added when missing: "pumps" becomes "pumps.csv", while "pumps.CSV" is used as
    // it is.
    const bool hasSuffix = length >= 4 && strcasecmp(listName + length - 4, ".csv") == 0;
    std::snprintf(fileName, sizeof fileName, hasSuffix ? "%.32s" : "%.32s.csv", listName);
    char path[128 + 6 + 1 + 36 + 1];
    // No separator is put after fecDbPath, so that path has to end with one.
    std::snprintf(path, sizeof path, "%.128s%.6s%c%.32s", fecDbPath, module, '/', fileName);
    int result = readPropertyListFile(path, listName, list);
    // Only a file that cannot be opened or found (42) leads on to the common directory. One that
    // exists but lacks the column gives its own code and hides the common file.
    if (result == 42) {
        if (ignoreCommonDbFiles)
            return 42;
        std::snprintf(path, sizeof path, "%.128s%.32s", fecDbPath, fileName);
        result = readPropertyListFile(path, listName, list);
    }
    if (result == 0)
        feclog("property list %s : found with %d entries", fileName, list->count);
    else if (result != 42)
        feclog("property list %s : %.32s", fileName, cc2str(result));
    return result;
}
