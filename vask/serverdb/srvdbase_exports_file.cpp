/*
 * Reads the table of exported modules and their properties, from the fec.xml list if there is one
 * and otherwise from a CSV file, and enters it row by row in the module list. getRegisteredExports
 * drives the read: readExports fetches the rows, registerRow finds or makes the module of a row,
 * and addProperty builds and publishes the property. Devices are loaded after the last row, when
 * the counts are final. One ExportsRead goes through the whole pass and collects the modules
 * concerned and the largest transport size, which decides whether the work area is adjusted.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "srvdbase_devregistry.h"
#include "runtime/fixed_text.h"
#include "srvdbase_exports_load.h"
#include "srvdbase_neighbours.h"
#include "srvdbase_prpnames.h"
#include "srvdbase_text.h"
#include "runtime/syslib_neighbours.h"
#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_aliases.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_deadband.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_saverestore.h"
#include "vask/srvdbase_redirection.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_thread.h"
#include "runtime/formats.h"

// Becomes -1 when a read of the exports ends with an error; a later good read does not set it
// back.
int seekAlternateExportsFile = 0;

using vask::FieldText;
using vask::setField;

namespace {

constexpr std::size_t localNameLength = 6;
namespace fmt = vask::fmt;
constexpr int nameWidth = 32;
constexpr int accessRead = 0x1;
constexpr int accessWrite = 0x2;
constexpr int workAreaMargin = 65536;

// One read of the exports: the rows, what the outcome line names, and the modules it enters
// rows in. The start's read enters every row, also into modules the program registered before
// it. A module registered later by its local name has the file read again while the modules
// registered before it serve: they keep what they have and what they set since (property
// buffers, handlers, own-thread flags, renamed or removed devices), and only the modules the
// read makes or names take its rows and have their device files read.
struct ExportsRead {
    // Allocated by the reader and released with std::free at the end of getRegisteredExports; the
    // null start makes that harmless when nothing was read.
    ExportInfoRecord* rows = nullptr;
    int count = 0;
    const char* label = nullptr;
    // The largest output of a property entered in this read, header included; compared with the
    // system's limit once all rows are in.
    long long largestTransport = 0;
    bool everyModule = true;
    std::vector<ExportListItem*> own;  // the modules the read made or named

    // For a start's read the list is not consulted; otherwise a module outside it is left as it
    // is.
    bool takes(const ExportListItem* item) const
    {
        return everyModule || std::find(own.begin(), own.end(), item) != own.end();
    }
};

// Finds the word anywhere in the field and in either case, also as part of a longer word.
bool holds(const char* field, const char* word)
{
    return strcasestr(field, word) != nullptr;
}

// The row's format words: its tag (STRUCT or BITFIELD) and the structure's size multiplier.
int formatWithTag(const char* text, char (&tag)[16], int* multiplier)
{
    // "STRUCT.PUMP" gives the tag "PUMP" and, if asked for, the size of that structure. Without a
    // dot, or with another format, tag and multiplier are left untouched, so callers set the
    // multiplier to 1 beforehand.
    const char* dot = std::strchr(text, '.');
    const bool isStruct = strncasecmp(text, "STRUCT.", 7) == 0;
    if (dot != nullptr && (isStruct || strncasecmp(text, "BITFIELD", 8) == 0)) {
        setField(tag, sizeof tag, dot + 1);
        if (isStruct && multiplier != nullptr) {
            const FieldText<16> name(tag);
            // A structure whose size is not positive counts as 1, which keeps the transport size
            // from falling to zero or below.
            const int size = GetStructSize(name.c_str());
            *multiplier = size > 0 ? size : 1;
        }
    }
    return ftoi(text);
}

ExportListItem* findModule(const ExportInfoRecord& row, const char* context)
{
    // A row belongs to a module if the local name matches, or the export name together with the
    // context. The first such entry in the list wins, even if a later one matches on both.
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        const bool byLocalName = std::strncmp(item->localName, row.localName, localNameLength) == 0;
        const bool sameExport = strncasecmp(item->exportName, row.exportName, nameWidth) == 0 &&
                                strncasecmp(item->context, context, nameWidth) == 0;
        if (!byLocalName && !sameExport)
            continue;
        // A conflict is logged but does not reject the row: its property still goes to the module
        // found. A module with no export name yet is no conflict, as registerRow names it from the
        // row.
        if (byLocalName && !sameExport && item->exportName[0] != '\0')
            feclogEx(2, "configuration error: module %.6s exported as /%.32s/%.32s is attempting to export as /%.32s/%.32s",
                     item->localName, item->context, item->exportName, context, row.exportName);
        else if (!byLocalName)
            feclogEx(2, "configuration error: module %.6s exported as /%.32s/%.32s is attempting to assign module name /%.6s",
                     item->localName, item->context, item->exportName, row.localName);
        return item;
    }
    return nullptr;
}

void copyNames(ExportListItem* item, const ExportInfoRecord& row)
{
    // Whole fixed-width fields are copied, so a name that fills its field has no closing zero;
    // readers limit the length or make a FieldText first.
    std::memcpy(item->exportName, row.exportName, sizeof item->exportName);
    std::memcpy(item->localName, row.localName, sizeof item->localName);
    std::memcpy(item->region, row.region, sizeof item->region);
}

// The region rules and the default region, which look the module up by its local name.
void takeRegion(ExportListItem* item, const ExportInfoRecord& row)
{
    // The module must be linked and named by now for that look-up to find it. The rules are read
    // before the row's region is checked.
    getRegionRules(item);
    const FieldText<16> region(row.region);
    item->defaultRegion = static_cast<std::int16_t>(GetValidDeviceRegion(FieldText<8>(item->localName).c_str(), region.c_str()));
}

ExportListItem* createModule(const ExportInfoRecord& row, const char* context)
{
    // Device count and capacity start at 0 here; raiseDevices sets them from the same row, to at
    // least 1.
    auto* item = static_cast<ExportListItem*>(std::calloc(1, sizeof(ExportListItem)));
    if (item == nullptr)
        return nullptr;
    setField(item->context, sizeof item->context, context);
    const FieldText<16> subSystem(row.subsystem);
    // A row without a subsystem takes the server's own.
    setField(item->subSystem, sizeof item->subSystem, subSystem.c_str()[0] != '\0' ? subSystem.c_str() : gDeviceSubSystem);
    // Named before it is linked: other threads find modules by their names meanwhile (a module
    // registered later has the file read beside the modules served).
    copyNames(item, row);
    item->moduleIndex = gEqmListSize++;
    linkExportEntry(item);
    takeRegion(item, row);
    return item;
}

// A module that has no export name yet takes the row's names.
void nameModule(ExportListItem* item, const ExportInfoRecord& row)
{
    // Hash and tables made under the old names are dropped, first the hash and then the table.
    // loadModuleDevices makes new ones after the last row, since a module that gets here is among
    // those the read takes.
    freeEqpDevicesHashTable(item);
    freeEqmDevLst(vask::deviceTableOf(item), vask::deviceCapacityOf(item));
    item->deviceTable = nullptr;
    freeReplacedDeviceTables(item);
    copyNames(item, row);
    takeRegion(item, row);
    // Numbering starts again, so the first property entered after this gets index 0.
    item->numProperties = 0;
}

// A row raising the module's device count grows an existing table with it, so that no slot
// lies beyond the table.
void raiseDevices(ExportListItem* item, const ExportInfoRecord& row)
{
    // The device column comes first, then the module column, then 1: a row with 0 and 12 asks for
    // 12 devices.
    int wanted = row.numDevices != 0 ? row.numDevices : row.numModules;
    if (wanted == 0)
        wanted = 1;
    if (wanted > mostModuleDevices)
        wanted = mostModuleDevices;
    // Counts only go up: the rows of one module may ask for 5, 20 and 10 devices, and 20 remains.
    // A row with a different export name, matched by its local name, does not change the count.
    if (strncasecmp(item->exportName, row.exportName, nameWidth) != 0 || item->numDevices >= wanted)
        return;
    // The table grows before the count is raised; if that fails, the module keeps its old count
    // and the row's property is still entered.
    if (vask::deviceTableOf(item) != nullptr && vask::deviceCapacityOf(item) < wanted) {
        const int cc = growDeviceTable(item, wanted);
        if (cc != 0) {
            feclogEx(2, "could not increase device capacity: %.32s", cc2str(cc));
            return;
        }
    }
    // Reached with a smaller capacity when there is no table yet; the table is then made in this
    // size when the devices are loaded.
    if (vask::deviceCapacityOf(item) < wanted)
        item->deviceCapacity = static_cast<std::int16_t>(wanted);
    item->numDevices = static_cast<std::int16_t>(wanted);
}

void takeOutput(PropertyListStruct* entry, const ExportInfoRecord& row, ExportsRead* read)
{
    const FieldText<64> format(row.format);
    entry->sizeOut = row.propertySize > 0 ? static_cast<std::uint32_t>(row.propertySize) : 0;
    // Stays 1 for formats other than STRUCT, which leave it untouched.
    int multiplier = 1;
    entry->formatOut = static_cast<std::int16_t>(formatWithTag(format.c_str(), entry->tagOut, &multiplier));
    // For 100 elements of a 4-byte format this is the header plus 400; for structures the size of
    // the structure multiplies it too. The cast makes the product 64 bits wide, so large sizes do
    // not overflow.
    const long long transport = GetFormatHeaderSize(entry->formatOut) +
                                static_cast<long long>(entry->sizeOut) * multiplier * GetFormatSize(entry->formatOut);
    if (transport > read->largestTransport)
        read->largestTransport = transport;
    int arrayType = getArrayType(format.c_str());
    // Double arrays keep their type as read. For the others the size decides: 0 or 1 element is a
    // scalar, and more adds the single-array flag. A channel array also notes its size as the
    // number of device entries, before a size of 1 turns it into a scalar.
    if ((arrayType & vask::array::double_) == 0) {
        if (arrayType & vask::array::channel)
            entry->numDeviceListEntries = static_cast<std::int32_t>(entry->sizeOut);
        arrayType = entry->sizeOut < 2 ? vask::array::scalar : arrayType | vask::array::single;
    }
    entry->arrayType = static_cast<std::int16_t>(arrayType);
    entry->rowSize = static_cast<std::int16_t>(getArrayRowLength(format.c_str()));
    // A size of 1000 with rows of 100 gives 10 rows; a remainder is dropped. Without a row length
    // the whole output counts as one row and numRows stays 0.
    if (entry->rowSize != 0)
        entry->numRows = static_cast<std::int16_t>(entry->sizeOut / static_cast<std::uint32_t>(entry->rowSize));
    else
        entry->rowSize = static_cast<std::int16_t>(entry->sizeOut);
}

void takeAccess(PropertyListStruct* entry, const char* access)
{
    // Exclusive reading and strict output get fields of their own, and their bits are taken out of
    // the word, so that access keeps the remaining bits.
    int word = mtoi(access);
    if (holds(access, "XREAD")) {
        // 1 when the word has the read bit as well, 2 when it does not.
        entry->exclusive = (word & accessRead) ? 1 : 2;
        word &= ~accessExclusive;
    }
    if (holds(access, "FORCEOUTPUT")) {
        entry->strictOutput = -1;
        word &= ~accessStrictOutput;
    }
    if (holds(access, "MT")) {
        entry->separateThread = -1;
        // This switch is shared by the whole server: one such property turns it on, and nothing in
        // this read turns it off.
        useMultiThreadedEquipmentFunctions = -1;
    }
    entry->access = static_cast<std::int16_t>(word);
}

void takeInput(PropertyListStruct* entry, const ExportInfoRecord& row)
{
    // Runs after takeOutput and takeAccess, because the defaults below come from the output fields
    // and the access word.
    entry->sizeIn = row.propertyInSize;
    entry->formatIn = fmt::null;
    const FieldText<64> inFormat(row.inFormat);
    if (inFormat.c_str()[0] != '\0') {
        entry->formatIn = static_cast<std::int16_t>(formatWithTag(inFormat.c_str(), entry->tagIn, nullptr));
    } else if (entry->access & accessWrite) {
        // A writable property without an input format takes the format and tag of its output. A
        // size given in the row is kept; with an input size of 0 and 20 elements of output, the
        // input becomes 20. A property that is not writable keeps the null format.
        entry->formatIn = entry->formatOut;
        std::memcpy(entry->tagIn, entry->tagOut, sizeof entry->tagIn);
        if (entry->sizeIn == 0 && entry->formatOut != fmt::null)
            entry->sizeIn = static_cast<std::int32_t>(entry->sizeOut);
    }
}

void takeDescription(PropertyListStruct* entry, const ExportInfoRecord& row)
{
    // The field may be full and without a closing zero, so the precision bounds the copy and the
    // buffer has one byte more.
    char description[sizeof row.description + 1];
    std::snprintf(description, sizeof description, "%.*s", static_cast<int>(sizeof row.description), row.description);
    // Parsed first, so that units and limits from the row's own columns replace those found in the
    // text.
    ParsePropertyDescription(description, entry);
    if (row.units[0] != '\0')
        setField(entry->range.units, sizeof entry->range.units, FieldText<16>(row.units).c_str());
    if (row.xUnits[0] != '\0')
        setField(entry->xRange.units, sizeof entry->xRange.units, FieldText<16>(row.xUnits).c_str());
    // Two zeros mean that no range was given, so 0 to 0 cannot be set through these columns, while
    // -10 to 0 can.
    if (row.maxValue != 0 || row.minValue != 0) {
        entry->range.maximum = row.maxValue;
        entry->range.minimum = row.minValue;
    }
    if (row.xMaxValue != 0 || row.xMinValue != 0) {
        entry->xRange.maximum = row.xMaxValue;
        entry->xRange.minimum = row.xMinValue;
    }
}

void joinGroup(ExportListItem* item, const ExportInfoRecord& row)
{
    // A row without a group leaves the membership alone; among rows that name one, the last wins.
    if (row.group[0] == '\0')
        return;
    std::memcpy(item->group, row.group, sizeof item->group);
    item->groupIndex = row.groupIndex;
    std::memcpy(item->groupDevicePrefix, row.groupDevicePrefix, sizeof item->groupDevicePrefix);
    std::memcpy(item->groupDevicePostfix, row.groupDevicePostfix, sizeof item->groupDevicePostfix);
}

// The row's property, entered in the module's table: 0 or 74.
int addProperty(ExportListItem* item, const ExportInfoRecord& row, ExportsRead* read)
{
    int usersIndex = -1;
    int netsIndex = -1;
    setAclFileInfo(FieldText<8>(item->localName).c_str(), &usersIndex, &netsIndex);
    auto* entry = static_cast<PropertyListStruct*>(std::calloc(1, sizeof(PropertyListStruct)));
    // Nothing has been linked or counted so far, so the module is unchanged when memory runs out.
    if (entry == nullptr)
        return 74;
    const FieldText<64> name(row.property);
    const FieldText<64> access(row.access);
    const FieldText<8> localName(item->localName);
    std::memcpy(entry->name, row.property, sizeof entry->name);
    setField(entry->alias, sizeof entry->alias, getAliasFromTable(name.c_str()));
    // These steps keep their order: access is read by takeInput, and so are the output format, tag
    // and size.
    takeOutput(entry, row, read);
    takeAccess(entry, access.c_str());
    takeInput(entry, row);
    takeDescription(entry, row);
    joinGroup(item, row);
    if (row.redirection[0] != '\0')
        applyRedirectionInfoToProperty(localName.c_str(), entry, FieldText<192>(row.redirection).c_str());
    const int head = vask::propertyHead(name.c_str());
    // The module may be serving (a module registered later reads the file again): the entry is
    // made whole, then published; what looks it up by its name comes after.
    const int index = __atomic_fetch_add(&item->numProperties, static_cast<std::int16_t>(1), __ATOMIC_RELAXED);
    // A negative number in the row means none was given, and the index is used.
    const int publicId = row.propertyId < 0 ? index : row.propertyId;
    // The number sits above the low eight bits, which hold the chain: number 5 in chain 18 gives 5
    // * 256 + 18 = 1298. The shift is done unsigned because a large number would overflow a signed
    // one.
    entry->id = static_cast<std::int32_t>(static_cast<std::uint32_t>(publicId) << 8 | static_cast<std::uint32_t>(head));
    vask::noteNamesCompanion(item, name.c_str());
    vask::takePropertyDevices(item, entry);
    if (row.accessDeadband > 0)
        entry->accessDeadband = static_cast<std::int16_t>(row.accessDeadband);
    entry->next = vask::propertyChain(item, head);  // the overloads whose access list it shares
    readPropertyAccessLists(item, entry, usersIndex, netsIndex);
    // From here on the entry belongs to the module's chain and other threads may read it.
    vask::publishPropertyEntry(item, head, entry);
    if (row.accessDeadband > 0)
        addPrpDbaItem(localName.c_str(), name.c_str(), entry->access, row.accessDeadband);
    if (holds(access.c_str(), "SAVERESTORE"))
        registerSaveRestoreProperty(item, entry);
    if (holds(access.c_str(), "HIST"))
        registerPropertyHistory(localName.c_str(), entry);
    return 0;
}

// 0, or 74 when memory ran out (what was registered stays).
int registerRow(const ExportInfoRecord& row, int index, const char* label, ExportsRead* read)
{
    // A row without names is logged and passed over with 0, so that one incomplete row does not
    // end the read.
    if (row.exportName[0] == '\0' || row.localName[0] == '\0') {
        feclogEx(2, "%.128s : entry %d (property %.64s) was not assigned an export or local equipment name", label,
                 index, FieldText<64>(row.property).c_str());
        return 0;
    }
    const FieldText<32> rowContext(row.context);
    const char* context = rowContext.c_str()[0] != '\0' ? rowContext.c_str() : gDeviceContext;
    ExportListItem* item = findModule(row, context);
    if (item == nullptr) {
        if ((item = createModule(row, context)) == nullptr)
            return 74;
        // A new module joins the list of this read, so its later rows are accepted and its devices
        // are loaded at the end.
        read->own.push_back(item);
    } else if (item->exportName[0] == '\0' && !read->takes(item)) {
        // A module registered earlier but still without an export name is claimed by the first row
        // that matches it.
        read->own.push_back(item);
    }
    // Rows of modules that are already serving are dropped without a message when a single module
    // is being registered.
    if (!read->takes(item))
        return 0;
    // The first row with a failover name settles it; a name that is already set is kept.
    if (item->failoverName[0] == '\0')
        setFailoverConfigInExportList(item, FieldText<32>(row.master).c_str(), FieldText<32>(row.slaveMaster).c_str());
    if (item->exportName[0] == '\0')
        nameModule(item, row);
    // Follows nameModule, which frees the old table and sets the export name that raiseDevices
    // compares.
    raiseDevices(item, row);
    return addProperty(item, row, read);
}

// The rows from "fec.xml" or the CSV file: 0 or a completion code.
int readExports(const char* fileName, const char* localName, ExportsRead* read)
{
    // With an XML list present the CSV files are not tried, even if the list gives no rows.
    if (XMLList* list = getFecInfoList()) {
        // Fills gFecName for the selection below; it is called here when the read is for the whole
        // server.
        if (localName == nullptr)
            getFecName();
        read->label = "fec.xml";
        read->count = populateXIS(gFecName, localName, list, &read->rows);
        // A negative count carries a completion code: -42 becomes 42. A count of 0 is a success
        // without rows.
        return read->count < 1 ? -read->count : 0;
    }
    read->label = fileName;
    if (localName != nullptr) {
        char moduleFile[128 + 1];
        // The module's own folder is tried first, as in "PUMPS/exports.csv"; if that cannot be
        // read, the common file follows.
        std::snprintf(moduleFile, sizeof moduleFile, "%.6s%c%.120s", localName, '/', fileName);
        if (csvReadFile(fecDbPath, moduleFile, &csvExportsInfoDb, &read->rows) == 0) {
            read->count = csvExportsInfoDb.numRecords;
            return 0;
        }
    }
    if (ignoreCommonDbFiles)
        return 42;
    const int cc = csvReadFile(fecDbPath, fileName, &csvExportsInfoDb, &read->rows);
    read->count = cc == 0 ? csvExportsInfoDb.numRecords : 0;
    return cc;
}

} // namespace

int getRegisteredExports(const char* fileName, const char* localName)
{
    // A configuration made in the program's code excludes the files, so nothing is read.
    if (gVaskConfigurationCoded)
        return 38;
    if (fileName == nullptr)
        fileName = "exports.csv";
    const char* moduleLabel = localName != nullptr ? localName : "FEC";
    ExportsRead read;
    // No local name means the start's read, which covers every module.
    read.everyModule = localName == nullptr;
    int result = readExports(fileName, localName, &read);
    if (result == 0 && read.count > 0) {
        feclog("get registered exports from file (%d entries)", read.count);
        // Stops at the first row that fails. Modules entered before it stay and still have their
        // devices loaded below.
        for (int i = 0; i < read.count && result == 0; ++i)
            result = registerRow(read.rows[i], i, read.label, &read);
        if (read.everyModule)
            for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
                loadModuleDevices(item);
        else
            for (ExportListItem* item : read.own)
                loadModuleDevices(item);
        // The margin is added on top of the largest transport, so the work area is asked for with
        // 65536 to spare.
        if (gAutoAdjustWorkAreaSize && read.largestTransport > MaxSystemTransportSize)
            adjustWorkAreaSize(static_cast<unsigned>(read.largestTransport + workAreaMargin));
    }
    // Runs after a failed read too.
    std::free(read.rows);
    feclog("exports file %s (%.6s): %.32s", read.label, moduleLabel, result == 0 ? "found" : cc2str(result));
    if (result != 0)
        seekAlternateExportsFile = -1;
    return result;
}
