/*
 * Writes a module's properties and devices to CSV manifests and reads such manifests back into
 * record arrays. Writers build the whole text in memory and hand it to replaceMfFile, which tries
 * the module's cache directory and then the server home; readers use the column tables and look in
 * the cache directory alone. A property with its own device list gets a separate members file,
 * whose name in the DEVICE_LIST column leads GetDevicesFromManifest to it. Record arrays handed
 * out belong to the caller, who releases them with free.
 */
#include "vask/srvdbase_manifests.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/syslib_replace_file.h"
#include "srvdbase_prpnames.h"
#include "srvdbase_devregistry.h"
#include "vask/dbtools.h"
#include "vask/syslib_log.h"
#include "vask/load_order.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_paths.h"
#include "vask/toolkit.h"
#include "vask/ttycmd.h"
#include "runtime/formats.h"

namespace {

namespace fmt = vask::fmt;

// offsetof ties each CSV column to a record field, so the record's fields can be moved without
// changes here; the count must fit the field it names.
#define MF_COLUMN(record, column, format, count, field) \
    {column, "", -1, format, count, offsetof(record, field), nullptr, 0}
VASK_LOAD_FIRST CsvColumn devMfColumns[] = {
    MF_COLUMN(DeviceManifestRecord, "NAME", fmt::char_, 64, name),
    MF_COLUMN(DeviceManifestRecord, "NUMBER", fmt::int32, 1, number),
    MF_COLUMN(DeviceManifestRecord, "MASK", fmt::int32, 1, mask),
    MF_COLUMN(DeviceManifestRecord, "REGION", fmt::int32, 1, region),
    MF_COLUMN(DeviceManifestRecord, "ZPOS", fmt::float_, 1, zPosition),
    MF_COLUMN(DeviceManifestRecord, "DESCRIPTION", fmt::char_, 64, description),
    MF_COLUMN(DeviceManifestRecord, "LOCATION", fmt::char_, 64, location),
};
// ALIAS is written by dumpPropertiesManifest but has no column here, so no alias is loaded into
// the records.
VASK_LOAD_FIRST CsvColumn prpMfColumns[] = {
    MF_COLUMN(PropertyManifestRecord, "NAME", fmt::char_, 64, name),
    MF_COLUMN(PropertyManifestRecord, "ID", fmt::int32, 1, id),
    MF_COLUMN(PropertyManifestRecord, "DESCRIPTION", fmt::char_, 64, description),
    MF_COLUMN(PropertyManifestRecord, "DEVICE_LIST", fmt::char_, 64, deviceList),
};
#undef MF_COLUMN
// The 7 here and the 4 in the next table are the lengths of the column arrays and must change with
// them.
VASK_LOAD_FIRST CsvDb csvDevMfDb = {devMfColumns, 7, 0, csvStdInit, csvStdIterator, csvStdExit,
                                    0,            nullptr, sizeof(DeviceManifestRecord), 0};
VASK_LOAD_FIRST CsvDb csvPrpMfDb = {prpMfColumns, 4, 0, csvStdInit, csvStdIterator, csvStdExit,
                                    0,            nullptr, sizeof(PropertyManifestRecord), 0};

// strnlen keeps the read within width, so a field filled to its last byte without a terminator is
// copied whole; null gives an empty string.
std::string text(const char* field, std::size_t width)
{
    return std::string(field != nullptr ? field : "", field != nullptr ? strnlen(field, width) : 0);
}

// No separator goes between the home path and the module, so fecDbPath has to end in one: "/fec/"
// and "ABCEQM" give "/fec/ABCEQM/cache/".
std::string cacheDirectory(const char* module)
{
    char directory[128 + 6 + 8 + 1];
    std::snprintf(directory, sizeof directory, "%.128s%.6s%ccache%c", fecDbPath, module, '/', '/');
    return directory;
}

std::string csvCell(const char* value)
{
    char cell[64 + 3];
    getValidCsvString(cell, value != nullptr ? value : "", sizeof cell, 64);
    return cell;
}

std::string membersFileName(const PropertyListStruct& entry)
{
    return text(entry.name, 64) + "-members.csv";
}

bool hasOwnDevices(const PropertyListStruct& entry)
{
    return entry.deviceList != nullptr && entry.numDeviceListEntries > 0;
}

// Offers the manifest's places in turn, the module's cache directory first, then the server
// home, until use accepts one; whether one was accepted.
template <typename Use>
bool atMfPath(const char* module, const char* fileName, Use use)
{
    char path[dbFileNameSize];
    // fixDbFileName must succeed before path is used; a null module, a failed name or a refusal by
    // use all lead on to the server home.
    if (module != nullptr && fixDbFileName(path, module, fileName, -1) == 0 && use(path))
        return true;
    const std::string home = std::string(fecDbPath) + fileName;
    return use(home.c_str());
}

// A name as a manifest's cell; false, logged, for one no cell keeps whole (its row is left
// out). The name itself is not logged: it may hold a line break.
bool nameCell(const char* name, const char* module, int number, const std::string& file, std::string& cell)
{
    if (csvRowCell(name, 64, cell))
        return true;
    feclogEx(1, "(%.6s) name %d cannot be kept in %.96s : row skipped", module, number, file.c_str());
    return false;
}

// The number written is the position in the device list, so a skipped name leaves a gap: with
// entry 1 left out, the rows are numbered 0, 2, 3.
void writeMembers(const char* module, const PropertyListStruct& entry)
{
    std::string text = "NAME, NUMBER\n";
    const std::string file = membersFileName(entry);
    for (int i = 0; i < entry.numDeviceListEntries; ++i) {
        std::string name;
        if (!nameCell(entry.deviceList[i], module, i, file, name))
            continue;
        // Room for the longest row: 66 for the name, 2 for the separator, 11 for an int, the line
        // break and the terminator make 81 of 82 bytes.
        char line[66 + 16];
        std::snprintf(line, sizeof line, "%.66s, %d\n", name.c_str(), i);
        text += line;
    }
    replaceMfFile(module, membersFileName(entry).c_str(), text);
}

// rows and count are set on success alone. Whatever a failed read has left behind is freed here,
// so callers have nothing to release after an error.
template <typename Row>
int readRows(const std::string& directory, const char* fileName, CsvDb* db, Row** rows, int* count)
{
    void* read = nullptr;
    const int cc = csvReadFile(directory.c_str(), fileName, db, &read);
    if (cc != 0) {
        std::free(read);
        return cc;
    }
    *rows = static_cast<Row*>(read);
    *count = db->numRecords;
    return 0;
}

} // namespace

// Null comes back for a missing mode or file name, or when neither place can be opened. An absent
// file passes the stat check, since modes that create it must still reach fopen. The caller closes
// the stream.
FILE* getMfFile(const char* module, const char* mode, const char* fileName)
{
    if (mode == nullptr || fileName == nullptr)
        return nullptr;
    FILE* file = nullptr;
    atMfPath(module, fileName, [&](const char* path) {
        // Only a file is opened: a FIFO in its place would hold the caller up for good.
        struct stat info{};
        if (::stat(path, &info) == 0 && !S_ISREG(info.st_mode))
            return false;
        return (file = std::fopen(path, mode)) != nullptr;
    });
    return file;
}

// Gives 0 as soon as one place takes the text, and 21 when there is no file name or both places
// fail.
int replaceMfFile(const char* module, const char* fileName, const std::string& text)
{
    if (fileName == nullptr)
        return 21;
    return atMfPath(module, fileName, [&](const char* path) { return replaceFileContents(path, text) == 0; }) ? 0 : 21;
}

int dumpPropertiesManifest(const char* module, int logFlag)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return 86;
    // Such a module gets one line of text in place of the header and rows, and logFlag has no
    // effect on this path.
    if (item->propertyQueryFunction != nullptr || item->xPropertyQueryFunction != nullptr)
        return replaceMfFile(module, "prpmf.csv", "Uses a property query function\n");
    std::string manifest = "NAME, ID, DESCRIPTION, ALIAS, DEVICE_LIST\n";
    for (int head = 0; head < propertyTableHeads; ++head)
        for (const PropertyListStruct* entry = vask::propertyChain(item, head); entry != nullptr; entry = entry->next) {
            std::string name, alias, members;
            if (!nameCell(entry->name, module, entry->id, "prpmf.csv", name) ||
                !nameCell(entry->alias, module, entry->id, "prpmf.csv", alias))
                continue;
            // The members file is written before the manifest that names it. A property without
            // its own devices keeps an empty last cell, for which GetDevicesFromManifest stays
            // with devmf.csv. The cell limit is 64 for the name plus 12 for "-members.csv".
            if (hasOwnDevices(*entry)) {
                writeMembers(module, *entry);
                csvRowCell(membersFileName(*entry).c_str(), 64 + 12, members);
            }
            char line[66 + 16 + (64 + 3) + 66 + 128 + 16];
            std::snprintf(line, sizeof line, "%.66s, %d, %s, %.66s, %.128s\n", name.c_str(), entry->id,
                          csvCell(text(entry->description, 64).c_str()).c_str(), alias.c_str(), members.c_str());
            manifest += line;
        }
    const int cc = replaceMfFile(module, "prpmf.csv", manifest);
    if (cc == 0 && logFlag)
        dbglog("local property info written");
    return cc;
}

namespace {

// The device manifest's rows. A module changes the slots' texts and numbers from any of its
// threads (and the cycle's stock writes too) under the attributes' lock: each row's texts are
// read under it, and the file is written after it is let go.
std::string deviceRows(const ExportListItem* item, const char* module)
{
    std::string rows;
    // Both bounds are read anew for every slot, as the table may be replaced between rows.
    for (int i = 0; i < item->numDevices && i < vask::deviceCapacityOf(item); ++i) {
        // Each row is read under the lock from the table in force: a slot loaded before it may be
        // of a replaced table, whose texts a removal freed since.
        struct Row {
            char name[vask::deviceNameWidth + 1];
            std::string description, location;
            std::uint32_t mask;
            std::int32_t region;
            float z;
        } row{};
        {
            const std::lock_guard<std::mutex> attributes(vask::deviceAttributeMutex());
            const EqmDeviceEntry* table = vask::deviceTableOf(item);
            if (table == nullptr)
                break;
            const EqmDeviceEntry& slot = table[i];
            // row is zeroed by its braces, so strncat starts from an empty name and leaves it
            // terminated.
            std::strncat(row.name, slot.name, vask::deviceNameWidth);
            row.description = csvCell(slot.description);
            row.location = csvCell(slot.location);
            row.mask = vask::loadDeviceMask(slot);
            row.region = vask::loadDeviceRegion(slot);
            row.z = vask::loadDeviceZPosition(slot);
        }
        // A nameless slot gets no row, yet the rows after it keep their slot index as NUMBER.
        if (row.name[0] == '\0')
            continue;
        std::string name;
        if (!nameCell(row.name, module, i, "devmf.csv", name))
            continue;
        char line[66 + 3 * 16 + 32 + 2 * (64 + 3) + 16];
        std::snprintf(line, sizeof line, "%.66s, %d, 0x%x, %d, %g, %s, %s\n", name.c_str(), i, row.mask, row.region,
                      static_cast<double>(row.z), row.description.c_str(), row.location.c_str());
        rows += line;
    }
    return rows;
}

} // namespace

int dumpDevicesManifest(const char* module, int logFlag)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return 86;
    const std::string manifest = "NAME, NUMBER, MASK, REGION, ZPOS, DESCRIPTION, LOCATION\n" + deviceRows(item, module);
    const int cc = replaceMfFile(module, "devmf.csv", manifest);
    if (cc == 0 && logFlag)
        dbglog("local device info written");
    return cc;
}

int GetPropertiesFromManifest(const char* module, PropertyManifestRecord** rows, int* count)
{
    if (module == nullptr || rows == nullptr || count == nullptr)
        return 20;
    return readRows(cacheDirectory(module), "prpmf.csv", &csvPrpMfDb, rows, count);
}

int GetDevicesFromManifest(const char* module, const char* property, DeviceManifestRecord** rows, int* count)
{
    if (module == nullptr || rows == nullptr || count == nullptr)
        return 20;
    std::string fileName = "devmf.csv";
    // For a property with its own devices the file name is looked up in the properties manifest: a
    // property CURRENT leads to "CURRENT-members.csv". If it has no such list, or its row cannot
    // be found, the module's devmf.csv is read.
    const PropertyListStruct* entry = property != nullptr ? GetPropertyListStruct(module, property, nullptr) : nullptr;
    if (entry != nullptr && hasOwnDevices(*entry)) {
        PropertyManifestRecord* properties = nullptr;
        int n = 0;
        if (GetPropertiesFromManifest(module, &properties, &n) == 0)
            for (int i = 0; i < n; ++i)
                if (std::strncmp(properties[i].name, property, 64) == 0 && properties[i].deviceList[0] != '\0') {
                    fileName = text(properties[i].deviceList, 64);
                    break;
                }
        // Still null when the read failed, which free accepts.
        std::free(properties);
    }
    return readRows(cacheDirectory(module), fileName.c_str(), &csvDevMfDb, rows, count);
}
