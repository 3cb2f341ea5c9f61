/*
 * Keeps the linked list of equipment modules that the server exports, and the calls that register,
 * find, hold and count them. RegisterExport leads to createExport, which builds one entry, links
 * it and then loads its devices; without an export name it reads the alias table and leaves the
 * rest to getRegisteredExports. Walks of the list take listLinks, which covers the links and not
 * the other fields of an entry. New entries go to the head, so the list runs from the newest
 * module to the oldest.
 */
#include "srvdbase_devregistry.h"
#include "vask/srvdbase_exports.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "srvdbase_exports_load.h"
#include "srvdbase_neighbours.h"
#include "srvdbase_text.h"
#include "runtime/syslib_neighbours.h"
#include "vask/client_triggers.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_aliases.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_identity.h"
#include "srvdbase_names.h"
#include "vask/srvdbase_registration.h"
#include "vask/srvdbase_removal.h"
#include "vask/syslib_log.h"

ExportListItem* ExportList = nullptr;
int gEqmListSize = 0;

using vask::setField;

namespace {

// Local names are compared over at most six characters and with case, so two names that differ
// from the seventh character on find the same module.
constexpr std::size_t local_name_length = 6;
constexpr int exportNameLength = 32;
constexpr int longestExportText = 128;

// One creation at a time: a call while another runs is refused at once.
std::atomic_flag creating = ATOMIC_FLAG_INIT;

// Guards the links of ExportList (srvdbase_neighbours.h). Neither the server mutex nor the
// kernel mutex will do for the walks: the cycle holds them while it calls modules, and a module
// thread that looks a module up may hold the module's data-protection mutex or a lock of its
// application that such a call waits for.
std::mutex listLinks;

// exportName has room for 128 characters, more than an entry may use, so the length check in
// createExport sees more than the first 32.
struct ExportAddress {
    char context[exportNameLength + 1];
    char subSystem[16 + 1];
    char exportName[longestExportText + 1];
};

// A bare export name, or "/context[subsystem]/export" (the ']' may be missing): 0 or 20.
int splitExportAddress(const char* text, ExportAddress* address)
{
    // The split writes zeros into the text, so it works on a copy and leaves the caller's string
    // alone.
    char work[longestExportText + 1];
    vask::setText(work, text);
    char context[longestExportText + 1] = "";
    char* exportPart = work;
    // "/TEST[LAB]/PUMP" is cut at its second slash into the context "TEST[LAB]" and the export
    // "PUMP"; the bracket then splits the context into "TEST" and the subsystem "LAB".
    if (work[0] == '/') {
        char* slash = std::strchr(work + 1, '/');
        if (slash == nullptr)
            return 20;
        *slash = '\0';
        vask::setText(context, work + 1);
        exportPart = slash + 1;
        char* open = std::strchr(context, '[');
        if (open != nullptr) {
            *open = '\0';
            char* close = std::strchr(open + 1, ']');
            if (close != nullptr)
                *close = '\0';
            vask::setText(address->subSystem, open + 1);
        }
    }
    // An empty text ends here, and so does "/TEST/", which has nothing after its second slash.
    if (exportPart[0] == '\0')
        return 20;
    vask::setText(address->exportName, exportPart);
    // A bare name, or "//PUMP" with its empty context, takes the server's own context.
    vask::setText(address->context, context[0] != '\0' ? context : gDeviceContext);
    // This test needs the caller to pass a zeroed address, since the subsystem is written above
    // only when a bracket was found.
    if (address->subSystem[0] == '\0')
        vask::setText(address->subSystem, gDeviceSubSystem);
    return 0;
}

// The caller has already limited the count to 32767, which the 16-bit fields need. Linking comes
// last, because the entry can be found by other threads from then on.
void pushEntry(ExportListItem* item, int numDevices)
{
    item->deviceCapacity = static_cast<std::int16_t>(numDevices);
    item->numDevices = static_cast<std::int16_t>(numDevices);
    item->moduleIndex = gEqmListSize++;
    linkExportEntry(item);
}

void loadDevices(ExportListItem* item)
{
    const vask::FieldText<8> localName(item->localName);
    getRegionRules(item);
    int found = 0;
    // The module is in the list already, and the server's start reads the device files of every
    // module again (also of one registered before it): its table is put in force under the
    // attributes' lock.
    const int capacity = vask::deviceCapacityOf(item);
    EqmDeviceEntry* table = GetEqpDeviceNames(localName.c_str(), nullptr, capacity, &found);
    // A result other than 0 means that the table was not taken over, so it still belongs to this
    // function and is freed here.
    if (table != nullptr && vask::installDeviceTable(item, table, capacity) != 0)
        freeEqmDevLst(table, capacity);
    vask::DeviceNameCopy first{};
    // The first slot alone decides: with an empty first name the flag stays as it was and the
    // device access lists are not read.
    if (vask::copyDeviceName(item, 0, &first) && first.name[0] != '\0') {
        __atomic_store_n(&item->hasDeviceNames, static_cast<std::int16_t>(-1), __ATOMIC_RELAXED);
        GetDeviceAclInfo(localName.c_str(), -1);
    }
    // The hash is made after the new table is in force, so that it follows the names just read.
    makeEqpDevicesHashTable(item);
    getAlarmInfoTable(item);
    vask::ensureDeviceTable(item);
}

int createExport(const char* exportName, const char* localName, int numDevices)
{
    if (ServerExitCondition > 0)
        return 90;
    if (localName == nullptr || localName[0] == '\0') {
        feclogEx(2, "RegisterExport: missing local equipment module name");
        return 20;
    }
    if (!assertLocalNameIsValid(localName))
        return 141;
    if (numDevices <= 0) {
        feclogEx(2, "RegisterExport: invalid number of devices %d corrected to 1 device", numDevices);
        numDevices = 1;
    }
    // Must come before the casts in pushEntry: 40000 would turn into -25536 in 16 bits.
    if (numDevices > mostModuleDevices)
        numDevices = mostModuleDevices;
    feclog("RegisterExport : server (export) name -> %.32s, eqm (local) name -> %.6s, num devices -> %d",
           exportName != nullptr ? exportName : "(null)", localName, numDevices);
    // Registering a module twice succeeds without changing it; a new export name or device count
    // in the second call has no effect.
    if (getExportListItem(localName) != nullptr)
        return 0;
    if (exportName == nullptr || exportName[0] == '\0') {
        feclog("looking for exports for local name %.6s", localName);
        // The aliases are read before the rows, because each property entered from the file looks
        // up its alias in that table. The device count of the call is not passed on; the rows
        // supply it.
        GetAliasTable(localName);
        return getRegisteredExports("exports.csv", localName);
    }
    ExportAddress address{};
    if (splitExportAddress(exportName, &address) != 0)
        return 20;
    if (!assertNameIsValid(address.exportName, serverNameForbidden, exportNameLength) ||
        !assertNameIsValid(address.context, serverNameForbidden, exportNameLength))
        return 141;
    // Zeroed memory matters: later code takes an empty group or failover name to mean that none
    // was set.
    auto* item = static_cast<ExportListItem*>(std::calloc(1, sizeof(ExportListItem)));
    if (item == nullptr)
        return 74;
    setField(item->localName, local_name_length, localName);
    setField(item->exportName, sizeof item->exportName, address.exportName);
    setField(item->context, sizeof item->context, address.context);
    setField(item->subSystem, sizeof item->subSystem, address.subSystem);
    setField(item->localAlias, local_name_length, getAliasFromTable(localName));
    // The names are complete before the entry is linked, and the devices are loaded after it.
    pushEntry(item, numDevices);
    loadDevices(item);
    return 0;
}

} // namespace

void linkExportEntry(ExportListItem* item)
{
    // The caller fills in the names first, as a walk may meet the entry as soon as the lock is
    // released.
    const std::lock_guard<std::mutex> held(listLinks);
    item->next = ExportList;
    ExportList = item;
}

ExportListItem* unlinkExportEntry(const char* localName)
{
    // The entry is taken off the list but not freed, so the caller has to deal with it. A null
    // name stops the loop at once and takes the head; an unknown name gives null.
    const std::lock_guard<std::mutex> held(listLinks);
    ExportListItem* previous = nullptr;
    ExportListItem* item = ExportList;
    while (item != nullptr && localName != nullptr && std::strncmp(item->localName, localName, local_name_length) != 0) {
        previous = item;
        item = item->next;
    }
    if (item != nullptr)
        (previous != nullptr ? previous->next : ExportList) = item->next;
    return item;
}

void loadModuleDevices(ExportListItem* item)
{
    loadDevices(item);
}

int RegisterExport(const char* exportName, const char* localName, int numDevices)
{
    // Does not wait: a second caller gets -1 and may try again. The flag is used instead of
    // listLinks because createExport takes that mutex itself, and it cannot be locked twice by one
    // thread.
    if (creating.test_and_set())
        return -1;
    const int result = createExport(exportName, localName, numDevices);
    if (!FecNameRegistered)
        getFecName();
    // Has to be reached on every path, or all later registrations would be refused; hence the
    // result is kept in a variable.
    creating.clear();
    return result;
}

int RegisterStateChangeCallback(StateChangeFcn fn, const char* module, const char* keyword, void* reference)
{
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return 86;
    // Function and reference are stored before the trigger starts, so they are in place for its
    // first call. They stay set if the start fails.
    item->stateChangeFunction = fn;
    item->stateChangeReference = reference;
    const vask::FieldText<16> subSystem(item->subSystem);
    const vask::FieldText<32> context(item->context);
    return SystemStartStateTrigger(getPrimaryContext(context.c_str(), subSystem.c_str()), keyword);
}

ExportListItem* getExportListItem(const char* module)
{
    // A null name stands for the module INTEQM. The pointer is returned without a hold;
    // holdExportListItem is the variant that takes one.
    if (module == nullptr)
        module = "INTEQM";
    const std::lock_guard<std::mutex> held(listLinks);
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (std::strncmp(item->localName, module, local_name_length) == 0)
            return item;
    return nullptr;
}

ExportListItem* GetExportListItem(const char* module)
{
    return getExportListItem(module);
}

ExportListItem* holdExportListItem(const char* module)
{
    if (module == nullptr)
        module = "INTEQM";
    const std::lock_guard<std::mutex> held(listLinks);
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (std::strncmp(item->localName, module, local_name_length) == 0) {
            // The hold is taken while the links are locked, so unlinkExportEntry cannot take the
            // entry away between the find and the hold.
            holdModuleForRun(item);
            return item;
        }
    return nullptr;
}

std::vector<ExportListItem*> holdEveryModule()
{
    // The modules come back in list order, newest first, each one held under the same lock as the
    // walk.
    std::vector<ExportListItem*> modules;
    const std::lock_guard<std::mutex> held(listLinks);
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        holdModuleForRun(item);
        modules.push_back(item);
    }
    return modules;
}

ExportListItem* getExportListItemFromId(int moduleIndex)
{
    const std::lock_guard<std::mutex> held(listLinks);
    // Searches for the number given at registration, which is not the position that
    // getExportedModuleName counts.
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (item->moduleIndex == moduleIndex)
            return item;
    return nullptr;
}

const char* getExportedModuleName(int index)
{
    if (index < 0)
        return nullptr;
    const std::lock_guard<std::mutex> held(listLinks);
    // Counts positions from the head: after registering A, B and C, index 0 gives C. The result
    // points into the entry and is not a copy.
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (index-- == 0)
            return item->localName;
    return nullptr;
}

int GetEquipmentModuleList(char (*names)[8], int* count)
{
    if (names == nullptr || count == nullptr)
        return 20;
    const std::lock_guard<std::mutex> held(listLinks);
    int copied = 0;
    // On entry count is the room in names, on return the number filled; modules beyond the room
    // are left out and the result is still 0.
    for (const ExportListItem* item = ExportList; item != nullptr && copied < *count; item = item->next, ++copied) {
        // Clearing all eight bytes leaves at least two zeros behind a name of six characters.
        std::memset(names[copied], 0, sizeof names[copied]);
        std::memcpy(names[copied], item->localName, local_name_length);
    }
    *count = copied;
    return 0;
}

int GetNumberEquipmentModules()
{
    const std::lock_guard<std::mutex> held(listLinks);
    int count = 0;
    for (const ExportListItem* item = ExportList; item != nullptr; item = item->next)
        ++count;
    return count;
}

int AssignNumDevices(const char* module, int numDevices)
{
    // Null is refused with 86 here and does not fall back to INTEQM.
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return 86;
    if (numDevices < 0 || numDevices >= vask::deviceCapacityOf(item))
        return 37;
    item->numDevices = static_cast<std::int16_t>(numDevices);
    // The hash and the group membership are renewed after the new count is stored.
    makeEqpDevicesHashTable(item);
    if (item->group[0] != '\0')
        joinEnsGroup(item);
    return 0;
}

const char* GetLocalName(const char* exportName)
{
    if (exportName == nullptr || exportName[0] == '\0')
        return nullptr;
    const std::lock_guard<std::mutex> held(listLinks);
    // The context is not compared: if two contexts export the same name, the module registered
    // last is found.
    for (const ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (strncasecmp(item->exportName, exportName, exportNameLength) == 0)
            return item->localName;
    return nullptr;
}
