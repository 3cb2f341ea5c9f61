/*
 * Turns device rows from CSV files or the XML configuration into a newly allocated table of device
 * slots. GetEqpDeviceNames picks the path: without a property the rows fill whole slots of a
 * module's table, with one they supply names alone. Both paths read the rows first, make the table
 * only if that succeeded, and end in finish, which frees the rows and then hands the table over or
 * frees it too. The CSV reads share one descriptor, csvDevicesDb, whose record count is picked up
 * straight after a read.
 */
#include "vask/srvdbase_devfiles.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "srvdbase_devregistry.h"
#include "runtime/syslib_neighbours.h"
#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/dbtools_xml.h"
#include "vask/errlist.h"
#include "vask/load_order.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_redirection.h"
#include "vask/srvdbase_regions.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"

// Zero turns off the CSV search for a module's devices, which then gives 42; the XML source is
// tested earlier and does not depend on it.
int gScanForDeviceLists = -1;
int gScanForNameLists = -1;

namespace {

// Ties a column to its field by the offset in DeviceFileRecord. The count given for a text column
// is the width fillSlot passes to text() for the same field, so the two change together.
#define DEVICE_COLUMN(column, fallback, format, count, field) \
    {column, fallback, -1, format, count, offsetof(DeviceFileRecord, field), nullptr, 0}
VASK_LOAD_FIRST CsvColumn deviceColumns[] = {
    DEVICE_COLUMN("DEVICE_NUMBER", "0", 515, 1, deviceNumber),
    DEVICE_COLUMN("DEVICE_MASK", "0", 515, 1, deviceMask),
    DEVICE_COLUMN("DEVICE_OFFLINE", "0", 515, 1, deviceOffline),
    DEVICE_COLUMN("DEVICE_REGION", "", 516, 16, deviceRegion),
    DEVICE_COLUMN("DEVICE_ZPOS", "0", 517, 1, deviceZpos),
    DEVICE_COLUMN("DEVICE_NAME", "", 516, 64, deviceName),
    DEVICE_COLUMN("DEVICE_DESCRIPTION", "", 516, 64, deviceDescription),
    DEVICE_COLUMN("DEVICE_LOCATION", "", 516, 64, deviceLocation),
    DEVICE_COLUMN("REDIRECTION", "", 516, 192, redirection),
    DEVICE_COLUMN("PROPERTY_LIST", "", 516, 32, propertyList),
};
#undef DEVICE_COLUMN
// The 10 is the number of entries in deviceColumns and has to change with them.
VASK_LOAD_FIRST CsvDb csvDevicesDb = {deviceColumns, 10, 0, csvStdInit, csvStdIterator, csvStdExit,
                                      0,             nullptr, sizeof(DeviceFileRecord), 0};

constexpr int nameWidth = 64;

std::string text(const char* field, std::size_t width)
{
    // A field filled to its full width need not have a terminator, so the scan stops at width: 16
    // characters in the 16 wide region field come back as 16.
    return std::string(field, strnlen(field, width));
}

std::string lowerCase(const char* module)
{
    // Six characters at most take part, so MAGNETS and MAGNETIC both give magnet.
    std::string name = text(module, 6);
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// The rows of the first device file of the module that exists: 0, 38, 42, 66, or the
// reader's or the XML reader's code.
int moduleRows(const char* module, DeviceFileRecord** rows, int* count)
{
    if (gVaskConfigurationCoded)
        return 38;
    if (isUsingXMLFecDatabase) {
        const int n = populateDEVIS(gFecName, module, gFecInfoList, rows);
        // A negative result is a code with its sign turned: -74 comes back as 74.
        if (n < 1)
            return -n;
        *count = n;
        return 0;
    }
    if (!gScanForDeviceLists)
        return 42;
    // Each pair is inModule and perModule: plain devices.csv is tried before the module's own file
    // name, first with inModule set and then again without it.
    const int places[][2] = {{-1, 0}, {-1, -1}, {0, 0}, {0, -1}};
    int cc = 42;
    for (const auto& place : places) {
        cc = getDevicesFromFile(makeDeviceFileName(module, place[0], place[1]), rows, count);
        // Only 42 moves on to the next place. A file that was read but holds no rows ends the
        // search as well, and becomes 66 below.
        if (cc != 42)
            break;
    }
    return cc == 0 && *count == 0 ? 66 : cc;
}

int propertyRows(const char* module, const char* property, DeviceFileRecord** rows, int* count)
{
    if (gVaskConfigurationCoded)
        return 38;
    if (isUsingXMLFecDatabase) {
        const int n = populatePRPDEVIS(gFecName, module, property, gFecInfoList, rows);
        if (n < 1)
            return -n;
        *count = n;
        return 0;
    }
    if (!gScanForNameLists)
        return 42;
    const std::string file = text(property, nameWidth) + "-names.csv";
    int cc = getDevicesFromFile(makeDbFileName(module, file.c_str(), -1), rows, count);
    // The bare file name is a second choice after 42 alone; another failure of the first file is
    // returned as it is.
    if (cc == 42)
        cc = getDevicesFromFile(file.c_str(), rows, count);
    return cc == 0 && *count == 0 ? 66 : cc;
}

// The property list a slot of the table already has under that name, else a new one.
int takePropertyList(const char* module, EqmDeviceEntry* table, int slots, EqmDeviceEntry& slot, const char* name)
{
    // Slots naming the same list share one object, whatever the case of the name: after a row with
    // LISTA, a row with lista gets the same pointer. Whoever frees a slot's list must therefore
    // look for other holders first, as freeEqmDevLst does.
    for (int i = 0; i < slots; ++i)
        if (table[i].propertyList != nullptr && &table[i] != &slot &&
            strncasecmp(table[i].propertyList->name, name, nameWidth) == 0) {
            slot.propertyList = table[i].propertyList;
            return 0;
        }
    auto* list = static_cast<DevicePropertyList*>(std::calloc(1, sizeof(DevicePropertyList)));
    if (list == nullptr)
        return 74;
    // A list that can't be read or is empty is no error: the slot stays without one and the load
    // goes on. Only a failed allocation gives 74.
    if (getEqpPropertyList(module, name, list) != 0 || list->count == 0) {
        std::free(list->names);
        std::free(list);
        return 0;
    }
    std::snprintf(list->name, sizeof list->name, "%.63s", name);
    slot.propertyList = list;
    return 0;
}

int fillSlot(const char* module, ExportListItem* item, EqmDeviceEntry* table, int capacity,
             const DeviceFileRecord& row)
{
    // Used as an index unchecked; moduleDevices has already dropped the rows outside the table.
    const int n = row.deviceNumber;
    EqmDeviceEntry& slot = table[n];
    const std::string name = text(row.deviceName, nameWidth);
    // The name is zero padded to its 64 bytes, so a second row with the same number leaves no tail
    // of a longer earlier name. A name of all 64 characters has no terminator.
    std::memset(slot.name, 0, nameWidth);
    std::memcpy(slot.name, name.data(), name.size());
    slot.number = n;
    // A device file read again meets a module's threads, which read and set the same attributes.
    vask::storeDeviceMask(slot, static_cast<std::uint32_t>(row.deviceMask) | (row.deviceOffline != 0 ? deviceOffline : 0u));
    vask::storeDeviceZPosition(slot, row.deviceZpos);
    vask::storeDeviceRegion(slot, GetRegionForDevice(module, text(row.deviceRegion, 16).c_str(), name.c_str()));
    const std::string description = text(row.deviceDescription, 64);
    const std::string location = text(row.deviceLocation, 64);
    {
        const std::lock_guard<std::mutex> attributes(vask::deviceAttributeMutex());
        if (!description.empty() && vask::setOwnedText(&slot.description, description.c_str()) != 0)
            return 74;
        if (!location.empty()) {
            if (vask::setOwnedText(&slot.location, location.c_str()) != 0)
                return 74;
            // Set only when the file gave a location; an empty column leaves both the text and
            // this mark alone.
            slot.locationFromFile = -1;
        }
    }
    const std::string redirection = text(row.redirection, 192);
    if (!redirection.empty()) {
        RedirectionInfo target{};
        ParseRedirector(redirection.c_str(), &target);
        // A redirection that is not valid is dropped without a code, and the rest of the row still
        // counts.
        if (assertRedirectionValid(module, &target)) {
            // A repeated device number finds the block of the earlier row and overwrites it
            // instead of allocating another.
            if (slot.redirection == nullptr)
                slot.redirection = static_cast<DeviceRedirection*>(std::calloc(1, sizeof(DeviceRedirection)));
            if (slot.redirection == nullptr)
                return 74;
            std::memcpy(slot.redirection->context, target.context, sizeof target.context);
            std::memcpy(slot.redirection->server, target.server, sizeof target.server);
            std::memcpy(slot.redirection->device, target.device, sizeof target.device);
        }
    }
    const std::string listName = text(row.propertyList, 32);
    // Unlike the name and mask, where the last row for a number wins, the first property list
    // loaded stays.
    if (!listName.empty() && slot.propertyList == nullptr) {
        if (takePropertyList(module, table, capacity, slot, listName.c_str()) != 0)
            return 74;
        // The list may still be null after a return of 0, and the item is null when the module has
        // no export entry.
        if (slot.propertyList != nullptr && item != nullptr)
            item->hasDevicePropertyLists = -1;
    }
    return 0;
}

void logResult(const char* name, int cc, bool read)
{
    // 42 and 38 are left out of the log, being the ordinary outcomes of having no file or a coded
    // configuration.
    if (cc != 42 && cc != 38)
        feclog("device file for %.64s : %.32s", read ? name : "[unknown]", cc == 0 ? "found" : cc2str(cc));
}

// Frees the rows, logs the outcome and hands out the table, or frees it on failure.
EqmDeviceEntry* finish(const char* name, int cc, DeviceFileRecord* rows, int numRows, EqmDeviceEntry* table,
                       int count, int* found)
{
    std::free(rows);
    logResult(name, cc, numRows > 0);
    // The table may still be null here, if the rows failed; freeEqmDevLst accepts that. A table
    // filled in part goes with the texts and lists its slots already own.
    if (cc != 0) {
        freeEqmDevLst(table, count);
        return nullptr;
    }
    // This is the number of slots in the table, not of rows read.
    if (found != nullptr)
        *found = count;
    return table;
}

EqmDeviceEntry* moduleDevices(const char* module, int count, int* found)
{
    DeviceFileRecord* rows = nullptr;
    int numRows = 0;
    int cc = moduleRows(module, &rows, &numRows);
    EqmDeviceEntry* table = nullptr;
    if (cc == 0)
        cc = makeEqmDevLst(&table, count);
    ExportListItem* item = getExportListItem(module);
    // Rows numbered outside the table are skipped without a code: with count 8, device 7 is stored
    // and device 8 is not. Slots no row mentions keep their empty names. The first failing row
    // ends the loop.
    for (int i = 0; cc == 0 && i < numRows; ++i)
        if (rows[i].deviceNumber >= 0 && rows[i].deviceNumber < count)
            cc = fillSlot(module, item, table, count, rows[i]);
    return finish(module, cc, rows, numRows, table, count, found);
}

EqmDeviceEntry* propertyNames(const char* module, const char* property, int count, int* found)
{
    DeviceFileRecord* rows = nullptr;
    int numRows = 0;
    int cc = propertyRows(module, property, &rows, &numRows);
    EqmDeviceEntry* table = nullptr;
    if (cc == 0) {
        // The rows set the table's size here, not the caller's count. Three rows make slots 0 to
        // 2, and a row numbered 3 finds no place.
        count = numRows;
        cc = makeEqmDevLst(&table, count);
    }
    for (int i = 0; cc == 0 && i < numRows; ++i) {
        const int n = rows[i].deviceNumber;
        if (n >= 0 && n < count)
            std::memcpy(table[n].name, rows[i].deviceName, nameWidth);
    }
    return finish(property, cc, rows, numRows, table, count, found);
}

} // namespace

const char* makeDeviceFileName(const char* module, int inModule, int perModule)
{
    // Without a module there is no prefix to build, so perModule is then ignored.
    if (!perModule || module == nullptr)
        return makeDbFileName(module, "devices.csv", inModule);
    const std::string file = lowerCase(module) + "-devices.csv";
    return makeDbFileName(module, file.c_str(), inModule);
}

int getDevicesFromFile(const char* fileName, DeviceFileRecord** rows, int* count)
{
    void* read = nullptr;
    const int cc = csvReadFile(fecDbPath, fileName, &csvDevicesDb, &read);
    // On failure the caller's rows and count stay untouched and whatever the reader allocated is
    // freed here. On success the rows belong to the caller, who frees them with std::free.
    if (cc != 0) {
        std::free(read);
        return cc;
    }
    *rows = static_cast<DeviceFileRecord*>(read);
    *count = csvDevicesDb.numRecords;
    feclog("file %s found", fileName);
    return 0;
}

EqmDeviceEntry* GetEqpDeviceNames(const char* module, const char* property, int count, int* found)
{
    // Cleared before the checks, so each failing path leaves 0; finish writes it only on success.
    if (found != nullptr)
        *found = 0;
    if (module == nullptr || count < 1)
        return nullptr;
    // The caller owns the returned table and releases it with freeEqmDevLst, passing the count
    // from found.
    return property == nullptr ? moduleDevices(module, count, found) : propertyNames(module, property, count, found);
}
