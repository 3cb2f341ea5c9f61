/*
 * Saves property values to CSV settings files and restores them into a caller's buffer, both while
 * holding hDbMutex. A save writes rows through a SettingsWriter, whose temporary file replaces the
 * settings file when finish(true) succeeds; values that fileMode picks go into numbered companion
 * files, and their rows hold just the marker <$FILE. A restore finds the columns from the header
 * line, then converts each row into its device's place in the buffer, turning the marker back into
 * the companion's path. The path, header and line helpers in vask::settings keep both directions
 * agreed on names and layout.
 */
#include "vask/toolkit_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/formats.h"
#include "vask/csvlib_files.h"
#include "vask/csvlib_text.h"
#include "vask/dbtools.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_saverestore.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_rewrite.h"
#include "vask/syslib_strings.h"
#include "vask/toolkit.h"
#include "toolkit_settings_internal.h"

// Modification time of the settings file last restored; a file without data rows leaves it as it
// was, and a failed fstat sets it to 0.
std::int64_t lastSaveRestoreFileTime = 0;

namespace vask::settings {

std::string modulePath(const char* module, const char* property, std::string* directory)
{
    char dir[pathSize];
    // No separator is put between fecDbPath and module, so fecDbPath has to end with its own. The
    // precisions cap the result at 128 + 6 + 1 = 135 characters, well inside dir.
    std::snprintf(dir, sizeof dir, "%.128s%.6s%c", fecDbPath, module, '/');
    char path[pathSize + 80];
    std::snprintf(path, sizeof path, "%.192s%.64s-settings.csv", dir, property);
    *directory = dir;
    // The result is held to 255 characters so that it fits a pathSize buffer with its NUL.
    return std::string(path).substr(0, pathSize - 1);
}

std::string companionPath(const char* settingsPath, int slot)
{
    std::string stem(settingsPath);
    // Only a final ".csv" is cut, so other dots in the path survive: "X/P-settings.csv" with slot
    // 3 becomes "X/P-settings.3".
    const std::size_t dot = stem.rfind('.');
    if (dot != std::string::npos && stem.compare(dot, std::string::npos, ".csv") == 0)
        stem.erase(dot);
    char path[pathSize + 16];
    std::snprintf(path, sizeof path, "%.240s.%d", stem.c_str(), slot);
    return path;
}

SettingsWriter::SettingsWriter(const char* module, const char* property)
{
    std::string directory;
    std::snprintf(path_, sizeof path_, "%s", modulePath(module, property, &directory).c_str());
    temporary_ = std::string(path_) + ".tmp";
    // The first attempt assumes that the directory exists. If it fails, the directory is made and
    // the open is tried once more; after a second failure file_ stays null and opened() tells the
    // caller.
    file_ = openOwnStream(temporary_.c_str(), "w");
    if (file_ == nullptr) {
        makeDirectoryPath(directory.c_str(), 0);
        file_ = openOwnStream(temporary_.c_str(), "w");
    }
}

int SettingsWriter::finish(bool keep)
{
    // A null file_ means never opened or already finished. This lets the destructor call
    // finish(false) after an explicit finish without touching the renamed file.
    if (file_ == nullptr)
        return 21;
    // The error flag must be read before fclose ends the stream. fclose writes out what is still
    // buffered, so its own result counts as well.
    const bool written = std::ferror(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    // The rename comes last, after a clean write and close. If any condition fails, the temporary
    // file is removed and the previous settings file remains in place.
    if (keep && written && closed && std::rename(temporary_.c_str(), path_) == 0)
        return 0;
    std::remove(temporary_.c_str());
    return 21;
}

Columns readHeader(const char* line)
{
    char header[lineSize];
    std::snprintf(header, sizeof header, "%s", line);
    Columns columns;
    columns.values = findcol(header, "VALUES");
    // findcol gets a writable buffer, so the line is copied afresh for the second search and
    // nothing done to the first copy can affect it.
    std::snprintf(header, sizeof header, "%s", line);
    columns.devices = findcol(header, "DEVICES");
    return columns;
}

namespace {

// A slot without a name is saved under '#' and its number ("#3, value"): such a row is data,
// every other line beginning with '#' a comment.
bool isUnnamedSlotRow(const char* line)
{
    // The cast keeps isdigit defined for characters with the high bit set. "#12, 5" passes the
    // whole test, while "# 12, 5" fails here and "#12 5" fails at the final comma check.
    if (line[0] != '#' || std::isdigit(static_cast<unsigned char>(line[1])) == 0)
        return false;
    const char* end = line + 1;
    while (std::isdigit(static_cast<unsigned char>(*end)) != 0)
        ++end;
    return *end == ',';
}

} // namespace

bool nextLine(std::FILE* file, char* line)
{
    // Trimming comes before the tests, which look at the first character alone. Lines starting
    // with '%' or ';' are skipped along with '#' comments.
    while (csvGetLine(line, lineSize, file) != nullptr) {
        strtrm(line);
        if (line[0] != '\0' && line[0] != '%' && line[0] != ';' && line[0] != '\n' &&
            (line[0] != '#' || isUnnamedSlotRow(line)))
            return true;
    }
    return false;
}

} // namespace vask::settings

namespace {

using namespace vask::settings;

namespace fmt = vask::fmt;
// Bit of arrayType that stops fileMode from choosing companion files merely because the property
// is an array.
constexpr int channelArray = 0x10;

// Elements one device takes in a restored buffer of format.
int elementsPerDevice(const PropertyListStruct* entry, int format, int elementSize)
{
    // The result is the step between devices in the buffer, so restoreRows multiplies it by the
    // device number to find where a value starts.
    switch (vask::fmt::reduced(format)) {
    case vask::fmt::char_:
        return entry->sizeIn;
    case vask::fmt::struct_:
        return GetStructSize(entry->tagOut);
    case vask::fmt::spectrum:
    case vask::fmt::image:
    case vask::fmt::gspectrum:
        // The header size is in bytes and is converted to elements: sizeIn 1024 with a 64-byte
        // header and 4-byte elements gives 1024 + 16 = 1040. The caller has already refused an
        // elementSize below 1.
        return entry->sizeIn + GetFormatHeaderSize(format) / elementSize;
    default:
        return isAllowedSaveRestoreTraceArray(format) ? entry->sizeIn : 1;
    }
}

std::int64_t modificationTime(std::FILE* file)
{
    struct stat status;
    return fstat(fileno(file), &status) == 0 ? static_cast<std::int64_t>(status.st_mtime) : 0;
}

// Fills buffer from the rows after the header line, one device per row. It returns 59 if there is
// no header or no data row, and 35 if a device lies beyond rowLimit; rows converted before that
// stay in the buffer.
int restoreRows(const char* module, const char* property, std::FILE* file, const char* path, char* buffer,
                int format, int perDevice, int rowLimit, int flag)
{
    char line[lineSize];
    if (!nextLine(file, line))
        return 59;
    const Columns columns = readHeader(line);
    int row = 0;
    int rowsRead = 0;
    int result = 0;
    while (row < rowLimit && nextLine(file, line)) {
        // Without a DEVICES column the rows belong to devices 0, 1, 2 and so on, in file order.
        int device = row;
        if (columns.devices >= 0) {
            char name[64 + 1] = "";
            getColumnStr(columns.devices, line, name, sizeof name - 1);
            // A known name also moves row, so counting goes on from there: if a name resolves to
            // 5, a following row with an unknown name is taken as device 6.
            const int number = GetDeviceNumberEx(module, name, property);
            if (number >= 0)
                device = row = number;
        }
        // The loop condition checked row before the name was looked up, and the number found may
        // be larger, so the limit is tested again before anything is written to buffer.
        if (device >= rowLimit)
            return 35;
        // A file without a VALUES column is restored as zeros because the text starts as "0".
        char value[lineSize + 1] = "0";
        if (columns.values >= 0)
            getColumnStr(columns.values, line, value, sizeof value - 1);
        std::string text = value;
        // The marker holds no path itself. The companion's name is rebuilt from the settings path
        // and the device number, so the set of files can move to another directory together.
        if (strcasecmp(value, "<$FILE") == 0)
            text = "<" + companionPath(path, device);
        // The index counts elements, not bytes or rows: device 3 with 1040 elements per device
        // starts at element 3120.
        const int converted = stringToDataValue(buffer, text.c_str(), device * perDevice, format, nullptr,
                                                perDevice, flag);
        // A value that does not convert is handed to acqDefPrpValsFromEqm for this device, and its
        // return code becomes the row's result.
        result = converted == 0 ? 0 : acqDefPrpValsFromEqm(module, property, buffer, rowLimit * perDevice, device);
        ++row;
        ++rowsRead;
    }
    return rowsRead == 0 ? 59 : result;
}

} // namespace

std::FILE* openSettingsFile(const char* module, const char* property, const char* mode, char* path)
{
    // A null module selects the common file directly under fecDbPath, unless ignoreCommonDbFiles
    // forbids it. The caller owns the returned stream and must close it.
    if (property == nullptr || mode == nullptr)
        return nullptr;
    std::string directory;
    std::string file;
    if (module != nullptr) {
        file = modulePath(module, property, &directory);
    } else {
        if (ignoreCommonDbFiles)
            return nullptr;
        char common[pathSize];
        std::snprintf(common, sizeof common, "%.128s%.64s-settings.csv", fecDbPath, property);
        file = common;
    }
    std::FILE* opened = std::fopen(file.c_str(), mode);
    // The directory is made only for a module's file opened with 'w' in the mode; trying to read a
    // missing file leaves the disk unchanged.
    if (opened == nullptr && module != nullptr && std::strchr(mode, 'w') != nullptr) {
        makeDirectoryPath(directory.c_str(), 0);
        opened = std::fopen(file.c_str(), mode);
    }
    // path is written only after a successful open, and the caller's buffer must have pathSize
    // bytes.
    if (opened != nullptr && path != nullptr)
        std::snprintf(path, pathSize, "%s", file.c_str());
    return opened;
}

int dataValuesToFile(const char* path, const void* data, int length)
{
    if (path == nullptr || data == nullptr || length <= 0)
        return 21;
    std::FILE* file = openOwnStream(path, "wb");
    if (file == nullptr)
        return 21;
    const auto bytes = static_cast<std::size_t>(length);
    const bool written = std::fwrite(data, 1, bytes, file) == bytes;
    // fclose stands first in the condition so that the file is closed after a short write too, and
    // a failure while flushing is reported as 21.
    return std::fclose(file) == 0 && written ? 0 : 21;
}

// Returns 86 for an unknown module, 81 without the mutex, 20 for bad arguments, 42 when no
// settings file opens and 36 when the property has no save and restore entry. In each of these
// cases the buffer has not been touched.
int _RestorePropertyValues(const char* module, const char* property, void* buffer, short format, int count, int flag)
{
    const int elementSize = GetFormatSize(format);
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return 86;
    DbLock lock;
    if (!lock.held)
        return 81;
    if (property == nullptr || buffer == nullptr || count < 1 || elementSize < 1)
        return 20;
    char path[pathSize] = "";
    std::FILE* file = openSettingsFile(item->localName, property, "r", path);
    if (file == nullptr)
        return 42;
    int result = 36;
    const PropertyListStruct* entry = GetPropertyListStructEx(module, property, nullptr, lookupSaveRestore);
    if (entry != nullptr) {
        // The lower bound of 1 protects the division that follows from a sizeIn or structure size
        // of 0.
        const int perDevice = std::max(1, elementsPerDevice(entry, format, elementSize));
        // The buffer holds count elements: no row may reach past it.
        int rowLimit = count / perDevice;
        // Char values are also limited by the number of devices: count 1000 with sizeIn 80 leaves
        // room for 12 rows, but a module with 10 devices gets 10.
        if (vask::fmt::reduced(format) == vask::fmt::char_)
            rowLimit = std::min<int>(rowLimit, item->numDevices);
        // Clearing first means that devices without a row in the file read as zero. Buffers of the
        // string format keep their previous contents.
        if (vask::fmt::reduced(format) != vask::fmt::string)
            std::memset(buffer, 0, static_cast<std::size_t>(count) * static_cast<std::size_t>(elementSize));
        result = restoreRows(item->localName, property, file, path, static_cast<char*>(buffer), format, perDevice,
                             rowLimit, flag);
        if (result != 59)
            lastSaveRestoreFileTime = modificationTime(file);
    }
    std::fclose(file);
    if (result != 0 && result != 42)
        feclogEx(2, "cannot restore property settings for %.6s %.64s : %.32s", item->localName, property,
                 cc2str(result));
    return result;
}

int RestorePropertyValues(const char* module, const char* property, void* buffer, short format, int count)
{
    return _RestorePropertyValues(module, property, buffer, format, count, 0);
}

namespace {

// Values in companion files; char values always have text rows.
bool fileMode(const PropertyListStruct* entry)
{
    // This test comes first because a char property with sizeIn above 1 would otherwise have to be
    // judged as an array.
    if (vask::fmt::reduced(entry->formatOut) == vask::fmt::char_)
        return false;
    if (entry->sizeIn > 1 && (entry->arrayType & channelArray) == 0 && isAllowedSaveRestoreTraceArray(entry->formatIn))
        return true;
    // Structures and formats with a header go to companion files whatever their sizeIn or
    // arrayType is.
    return vask::fmt::reduced(entry->formatOut) == vask::fmt::struct_ || GetFormatHeaderSize(entry->formatOut) > 0;
}

// Elements of one slot's companion file.
int elementsPerSlot(const PropertyListStruct* entry)
{
    // Unlike elementsPerDevice, this goes by the property's own output format, and plain arrays
    // count in full with sizeIn.
    const int format = entry->formatOut;
    switch (vask::fmt::reduced(format)) {
    case vask::fmt::struct_:
        return GetStructSize(entry->tagOut);
    case vask::fmt::spectrum:
    case vask::fmt::image:
    case vask::fmt::gspectrum:
        return entry->sizeIn + GetFormatHeaderSize(format) / std::max(1, GetFormatSize(format));
    default:
        return entry->sizeIn;
    }
}

// Slot's companion file. BOOLEAN values held as bytes are widened in a copy: the file holds
// 32-bit values and the caller's buffer stays as it was.
int writeCompanion(const PropertyListStruct* entry, const char* settingsPath, const char* data, int slot, int flag)
{
    const int elements = elementsPerSlot(entry);
    const int elementSize = GetFormatSize(entry->formatIn);
    const std::string path = companionPath(settingsPath, slot);
    if (vask::fmt::reduced(entry->formatOut) == fmt::boolean && flag == 0 && gMarshallBooleanAsByte) {
        std::vector<char> wide(static_cast<std::size_t>(elements) * 4);
        // The source holds one byte per BOOLEAN, so the slot offset is slot times elements,
        // without the factor 4. With 100 elements, slot 2 is read from bytes 200 to 299 and
        // becomes a file of 400 bytes.
        std::memcpy(wide.data(), data + static_cast<std::size_t>(slot) * static_cast<std::size_t>(elements),
                    static_cast<std::size_t>(elements));
        marshallBoolean(wide.data(), elements, 1);
        return dataValuesToFile(path.c_str(), wide.data(), static_cast<int>(wide.size()));
    }
    const std::size_t bytes = static_cast<std::size_t>(elements) * static_cast<std::size_t>(elementSize);
    return dataValuesToFile(path.c_str(), data + static_cast<std::size_t>(slot) * bytes, static_cast<int>(bytes));
}

// Writes the header and the rows to the writer's open stream and leaves finishing to the caller.
// It returns 35 when data is too short for a companion, 21 when a companion cannot be written and
// 2 when a value has no text form.
int saveRows(ExportListItem* item, PropertyListStruct* entry, SaveRestoreItem* srItem, SettingsWriter* writer,
             const void* data, long long dataBytes, int format, int count, int device, bool addDevices, int flag)
{
    const bool files = fileMode(entry);
    const bool bufferRows = entry->savedValues != nullptr;
    bool deviceRows = bufferRows;
    // Without a savedValues buffer, rows carry device names if companions are used, or if the
    // caller asked for them and count equals sizeOut.
    if (!bufferRows)
        deviceRows = files || (count == static_cast<int>(entry->sizeOut) && addDevices);
    int rows = count;
    // Device rows follow the property's own device list if it has one, otherwise the module's
    // devices; count no longer decides their number.
    if (deviceRows || files)
        rows = entry->numDeviceListEntries > 0 ? entry->numDeviceListEntries : item->numDevices;
    std::FILE* file = writer->file();
    std::fprintf(file, deviceRows ? "DEVICES, VALUES\n" : "VALUES\n");
    const bool isChar = vask::fmt::reduced(format) == vask::fmt::char_;
    const int perRow = isChar ? entry->sizeIn : 1;
    // The text width is held to 255 because the rows are printed with %.255s.
    const int width = isChar ? std::min(entry->sizeIn, 255) : 255;
    // A row never reads past the data.
    if (!files)
        rows = static_cast<int>(std::min<long long>(rows, dataBytes / (std::max(1, perRow) * std::max(1, GetFormatSize(format)))));
    for (int i = 0; i < rows; ++i) {
        const char* name = deviceRows ? getDevNameAtIndex(item, entry, i) : "";
        if (files && deviceRows) {
            // Only the device being saved gets a new companion, unless restorePoint asks for all
            // slots. The other rows still need their marker, as the settings file is rewritten
            // whole and a missing row would drop the device.
            if (i == device || (srItem != nullptr && srItem->restorePoint)) {
                const int bytes = elementsPerSlot(entry) * GetFormatSize(entry->formatIn);
                // data is indexed by slot even when one device is saved: slot 3 with 400 bytes per
                // slot needs at least 1600 bytes. The long long product keeps a large slot number
                // from overflowing.
                if (static_cast<long long>(i + 1) * bytes > dataBytes)
                    return 35;
                if (writeCompanion(entry, writer->path(), static_cast<const char*>(data), i, flag) != 0)
                    return 21;
            }
            std::fprintf(file, "%.64s, <$FILE\n", name);
            continue;
        }
        char text[lineSize + 1];
        if (dataValueToString(text, data, i * perRow, format, nullptr, width, flag) == nullptr)
            return 2;
        if (deviceRows)
            std::fprintf(file, "%.64s, %.255s\n", name, text);
        else
            std::fprintf(file, "%.255s\n", text);
    }
    return 0;
}

} // namespace

int _SavePropertyValuesEx(const char* module, const char* device, const char* property, void* data, short format,
                          int count, int flag)
{
    ExportListItem* item = getExportListItem(module);
    PropertyListStruct* entry =
        item != nullptr && property != nullptr ? GetPropertyListStructEx(module, property, device, lookupSaveRestore)
                                               : nullptr;
    SaveRestoreItem* srItem = entry != nullptr ? getSaveRestoreItem(item, entry) : nullptr;
    DbLock lock;
    if (!lock.held)
        return 81;
    int result = 0;
    // 73 tells that the property exists but has no save and restore entry; 20 covers a missing
    // module or property and unusable data.
    if (entry == nullptr)
        result = item != nullptr && property != nullptr && GetPrpId(module, property) >= 0 ? 73 : 20;
    else if (data == nullptr || count < 1)
        result = 20;
    if (result == 0) {
        SettingsWriter writer(item->localName, entry->name);
        if (!writer.opened()) {
            result = 42;
        } else {
            int number = GetDeviceNumberEx(module, device, property);
            // A device that cannot be resolved, such as a null one, is treated as slot 0.
            if (number < 0)
                number = 0;
            void* rows = data;
            int rowCount = count;
            // A char value takes sizeIn characters.
            const int perValue = vask::fmt::reduced(format) == vask::fmt::char_ ? entry->sizeIn : 1;
            // Size of the caller's data in bytes, which saveRows uses as its reading limit: 5 char
            // values with sizeIn 80 and one byte per character make 400.
            long long rowBytes = static_cast<long long>(count) * perValue * GetFormatSize(format);
            // The file is written whole, so a save for one device first merges its data into
            // savedValues and then writes that buffer. With savedSize 10 and one value for device
            // 3, element 3 changes and the other nine are written as they stand. Data that already
            // is savedValues needs no merging.
            if (entry->savedValues != nullptr && !fileMode(entry) && data != entry->savedValues) {
                // The written device's slot of the buffer takes the data; the buffer is saved.
                void* slot = getDataPtrAtIndex(entry, nullptr, static_cast<int>(entry->savedSize), number);
                const long long bytes = static_cast<long long>(count) * GetFormatSize(entry->formatOut);
                // Bytes left from the slot to the end of savedValues: 10 elements of 4 bytes with
                // the slot at element 3 leave 28, so at most 7 values fit.
                const long long room = static_cast<long long>(entry->savedSize) * GetFormatSize(entry->formatOut) -
                                       (static_cast<char*>(slot) - static_cast<char*>(entry->savedValues));
                if (slot == nullptr || bytes > room)
                    result = 35;
                else
                    std::memcpy(slot, data, static_cast<std::size_t>(bytes));
                rows = entry->savedValues;
                rowCount = static_cast<int>(entry->savedSize);
            }
            // The limit must describe the buffer actually written. This covers both the merged
            // case and a caller who passed savedValues directly.
            if (rows == entry->savedValues)
                rowBytes = static_cast<long long>(entry->savedSize) * GetFormatSize(entry->formatOut);
            // The device name _SR_ADD_DEVICES_ is a request rather than a device: it asks saveRows
            // for a DEVICES column on a property without savedValues.
            if (result == 0)
                result = saveRows(item, entry, srItem, &writer, rows, rowBytes, format, rowCount,
                                  number, device != nullptr && strcasecmp(device, "_SR_ADD_DEVICES_") == 0, flag);
            if (result == 0 && srItem != nullptr)
                srItem->restorePoint = 0;
            // An error from the rows makes finish drop the temporary file, and that first error is
            // the one returned; the code from finish counts only if the rows went well.
            const int closed = writer.finish(result == 0);
            if (result == 0)
                result = closed;
        }
    }
    if (result != 0)
        feclogEx(2, "cannot save property settings for %.6s %.64s : %.32s", module != nullptr ? module : "",
                 property != nullptr ? property : "", cc2str(result));
    return result;
}

int SavePropertyValuesEx(const char* module, const char* device, const char* property, void* data, short format,
                         int count)
{
    return _SavePropertyValuesEx(module, device, property, data, format, count, 0);
}

int SavePropertyValues(const char* module, const char* property, void* data, short format, int count)
{
    return _SavePropertyValuesEx(module, nullptr, property, data, format, count, 0);
}
