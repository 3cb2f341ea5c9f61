/*
 * Saves and restores five device attributes (Z position, mask, region, location and description)
 * as CSV settings files, and checks single values against a property's registered range. Both file
 * directions resolve the property through checkStock, hold hDbMutex for the file work, and convert
 * values with the format from stockAttributes. Device slots are reached through readDeviceSlot and
 * changeDeviceSlot, because module threads may change the device table meanwhile; values are
 * therefore copied out before printing and prepared before storing. The range check at the end
 * works on its own, on the caller's data in place.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <limits>
#include <mutex>
#include <type_traits>

#include "runtime/codes.h"
#include "serverdb/srvdbase_devregistry.h"
#include "toolkit_settings_internal.h"
#include "vask/dbtools.h"
#include "vask/errlist.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_stock.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/toolkit.h"
#include "vask/toolkit_settings.h"

namespace {

using namespace vask::settings;

// Characters in a text attribute, not counting a NUL; buffers that must end with one are declared
// one larger.
constexpr int textWidth = 64;

// none is the value of no row in stockAttributes.
enum class Attribute { none, zPosition, mask, region, location, description };

// format has to match the variable the attribute is converted through: 517 goes with the float,
// 515 with the 4-byte mask and region, 548 with the 64-character text.
struct StockAttribute {
    const char* name;
    Attribute attribute;
    int format;
};

constexpr StockAttribute stockAttributes[] = {
    {"ZPOSITION", Attribute::zPosition, 517},     {"DEVMASK", Attribute::mask, 515},
    {"DEVREGION", Attribute::region, 515},        {"DEVLOCATION", Attribute::location, 548},
    {"DEVDESCRIPTION", Attribute::description, 548},
};

bool inStockTable(const char* property)
{
    // The comparison is bounded by the size of the table's name field, so an entry that fills it
    // without a NUL is still compared correctly.
    for (int k = 0; k < gNrStockProperties; ++k)
        if (std::strncmp(gStockProperty[k].name, property, sizeof gStockProperty[k].name) == 0)
            return true;
    return false;
}

const StockAttribute* stockAttribute(const char* property)
{
    for (const StockAttribute& row : stockAttributes)
        if (std::strcmp(row.name, property) == 0)
            return &row;
    return nullptr;
}

// The slot's text attribute, or its address for a number.
char** textOf(EqmDeviceEntry* slot, Attribute attribute)
{
    // Whatever is not location yields description, so callers test isText first.
    return attribute == Attribute::location ? &slot->location : &slot->description;
}

// One attribute of a slot as it is now, or null for a text the slot has not got.
struct ValueCopy {
    // Holds exactly 64 characters, so a text of full length has no NUL here.
    char text[textWidth];
    float z;
    std::uint32_t mask;
    std::int32_t region;
};

// The caller holds the attributes' lock (saveStock).
const void* valueCopy(const EqmDeviceEntry& slot, Attribute attribute, ValueCopy* copy)
{
    switch (attribute) {
    case Attribute::zPosition:
        copy->z = vask::loadDeviceZPosition(slot);
        return &copy->z;
    case Attribute::mask:
        copy->mask = vask::loadDeviceMask(slot);
        return &copy->mask;
    case Attribute::region:
        copy->region = vask::loadDeviceRegion(slot);
        return &copy->region;
    default: {
        const char* text = attribute == Attribute::location ? slot.location : slot.description;
        if (text == nullptr)
            return nullptr;
        // Copies a fixed 64 bytes whatever the text's length, so a slot's text must be allocated
        // at least that large, as restoreStock does with textWidth + 1.
        std::memcpy(copy->text, text, textWidth);
        return copy->text;
    }
    }
}

bool isText(Attribute attribute)
{
    return attribute == Attribute::location || attribute == Attribute::description;
}

// Returns 152 when the module has no device table, 50 when the header is missing or lacks a
// column, 35 for a device number out of range and 74 when memory runs out. Rows stored before an
// error keep their new values.
int restoreStock(ExportListItem* item, const StockAttribute& stock, std::FILE* file)
{
    if (vask::deviceTableOf(item) == nullptr)
        return 152;
    char line[lineSize];
    if (!nextLine(file, line))
        return 50;
    const Columns columns = readHeader(line);
    // Both columns are required because rows are matched by device name here, never by their order
    // in the file.
    if (columns.values < 0 || columns.devices < 0)
        return 50;
    while (nextLine(file, line)) {
        char name[textWidth + 1] = "";
        getColumnStr(columns.devices, line, name, sizeof name - 1);
        const int number = GetDeviceNumber(item->localName, name);
        // A row for a device the module no longer knows is skipped, so the remaining rows are
        // still restored.
        if (number < 0)
            continue;
        if (number >= item->numDevices)
            return 35;
        char value[lineSize + 1] = "";
        getColumnStr(columns.values, line, value, sizeof value - 1);
        // A module's threads read and set the same attributes and may grow the table: the
        // value is made aside and stored in the slot of the table in force.
        if (isText(stock.attribute)) {
            // Starts as zeros because all 64 bytes are later compared and copied, not just the
            // text.
            char made[textWidth] = {};
            stringToDataValue(made, value, 0, stock.format, nullptr, 1, vask::true_flag);
            const int cc = vask::changeDeviceSlot(item, number, [&stock, &made](EqmDeviceEntry& slot) {
                char** field = textOf(&slot, stock.attribute);
                if (*field == nullptr) {
                    // As the setters make it: 64 characters and their end.
                    *field = static_cast<char*>(std::calloc(1, textWidth + 1));
                    if (*field == nullptr)
                        return 74;
                }
                // A saved location may have been written by a client: its variables are never
                // expanded.
                if (stock.attribute == Attribute::location && std::strncmp(made, *field, textWidth) != 0)
                    slot.locationFromFile = 0;
                // This must follow the comparison, which needs the old text to tell whether the
                // location changes; an unchanged location keeps its locationFromFile mark.
                std::memcpy(*field, made, textWidth);
                return 0;
            });
            if (cc != 0)
                return cc;
            continue;
        }
        // One 4-byte space serves the three numeric attributes: format 517 fills it as z, format
        // 515 as mask or region.
        union {
            float z;
            std::uint32_t mask;
            std::int32_t region;
        } made{};
        stringToDataValue(&made, value, 0, stock.format, nullptr, 1, vask::true_flag);
        // The conversion was done beforehand, so the callback only stores the finished number
        // through the matching store function.
        vask::changeDeviceSlot(item, number, [&stock, &made](EqmDeviceEntry& slot) {
            if (stock.attribute == Attribute::zPosition)
                vask::storeDeviceZPosition(slot, made.z);
            else if (stock.attribute == Attribute::mask)
                vask::storeDeviceMask(slot, made.mask);
            else if (stock.attribute == Attribute::region)
                vask::storeDeviceRegion(slot, made.region);
        });
    }
    return 0;
}

int saveStock(ExportListItem* item, const StockAttribute& stock, std::FILE* file)
{
    std::fprintf(file, "DEVICES, VALUES\n");
    ValueCopy copy;
    // The limits are asked for again on each pass because the device count and the table can
    // change while the file is being written.
    for (int i = 0; i < item->numDevices && i < vask::deviceCapacityOf(item) && vask::deviceTableOf(item) != nullptr;
         ++i) {
        // A module renames, sets and removes its devices and grows its table from its own
        // threads: the slot is read under the attributes' lock, in the table in force (a slot
        // loaded before it may be of a replaced table, whose texts a removal freed since).
        char name[textWidth + 1] = "";
        // Name and value are taken in the same callback so that they belong to the same state of
        // the slot. The returned pointer leads into copy or is null, never into the slot, and so
        // stays usable afterwards.
        const void* value = vask::readDeviceSlot(item, i, [&](const EqmDeviceEntry& slot) {
            std::strncat(name, slot.name, textWidth);
            return valueCopy(slot, stock.attribute, &copy);
        });
        char text[lineSize + 1] = "";
        // A text the slot has not got is written as an empty value, so the device still has its
        // row.
        if (value != nullptr && dataValueToString(text, value, 0, stock.format, nullptr, 255, vask::true_flag) == nullptr)
            return 2;
        // Slot 3 without a name becomes "#3", followed by a comma in the row; nextLine recognises
        // that form as data and not as a comment.
        if (name[0] == '\0')
            std::snprintf(name, sizeof name, "#%d", i);
        std::fprintf(file, "%.64s, %.255s\n", name, text);
    }
    return 0;
}

// A null return with result 0 means that the property is in gStockProperty but is not one of the
// five attributes handled here; the callers turn that into 38. Null arguments give 20 and an
// unknown property 54.
const StockAttribute* checkStock(ExportListItem* item, const char* property, int* result)
{
    *result = 0;
    if (item == nullptr || property == nullptr)
        *result = 20;
    else if (!inStockTable(property))
        *result = 54;
    return *result == 0 ? stockAttribute(property) : nullptr;
}

} // namespace

int RestoreStockPropertyValues(ExportListItem* item, const char* property)
{
    int result = 0;
    const StockAttribute* stock = checkStock(item, property, &result);
    if (result != 0)
        return result;
    // Declared at function level, so the mutex is held until the file is closed and the result
    // logged.
    DbLock lock;
    if (!lock.held)
        return 81;
    if (stock == nullptr) {
        result = 38;
    } else if (std::FILE* file = openSettingsFile(item->localName, property, "r", nullptr)) {
        result = restoreStock(item, *stock, file);
        std::fclose(file);
    } else {
        result = 42;
    }
    // A missing settings file is returned as 42 but not logged, since a property that was never
    // saved has none.
    if (result != 0 && result != 42)
        feclogEx(2, "cannot restore property settings for %.6s %.64s : %.32s", item->localName, property,
                 cc2str(result));
    return result;
}

int SaveStockPropertyValues(ExportListItem* item, const char* property)
{
    int result = 0;
    const StockAttribute* stock = checkStock(item, property, &result);
    if (result != 0)
        return result;
    DbLock lock;
    if (!lock.held)
        return 81;
    if (stock == nullptr) {
        result = 38;
    } else {
        SettingsWriter writer(item->localName, property);
        // If the writer did not open, 42 is kept: finish then returns 21, which is ignored because
        // result is already set.
        result = writer.opened() ? saveStock(item, *stock, writer.file()) : 42;
        const int closed = writer.finish(result == 0);
        if (result == 0)
            result = closed;
    }
    if (result != 0)
        feclogEx(2, "cannot save property settings for %.6s %.64s : %.32s", item->localName, property,
                 cc2str(result));
    return result;
}

namespace {

// A range limit in T, truncated toward zero and held within T's range.
template <typename T>
T limitOf(float limit)
{
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(limit);
    } else {
        // A double holds a float limit exactly, so the comparisons below happen before any
        // conversion to T that could go out of range.
        const double value = std::trunc(static_cast<double>(limit));
        // Written as a negated greater-than so that a NaN limit is caught here too and never
        // reaches the cast. For uint8, a limit of -5.7 becomes 0.
        if (!(value > static_cast<double>(std::numeric_limits<T>::lowest())))
            return std::numeric_limits<T>::lowest();
        // The test needs >= because the largest 64-bit values round up when converted to double:
        // the int64 maximum becomes 2 to the 63rd, which no longer fits in T. For uint8, a limit
        // of 300 becomes 255.
        if (value >= static_cast<double>(std::numeric_limits<T>::max()))
            return std::numeric_limits<T>::max();
        return static_cast<T>(value);
    }
}

// FALSE when value lies outside [minimum, maximum] and clamp is off; clamped otherwise.
template <typename T>
int checkRange(void* data, float minimum, float maximum, int clamp)
{
    T value;
    // Copying in and out with memcpy puts no alignment demand on data.
    std::memcpy(&value, data, sizeof value);
    // The limits are converted to T so that the comparison is between equal types. For int16 and a
    // range of 0 to 100.5, high is 100: a value of 101 becomes 100 with clamp and is refused
    // without it.
    const T low = limitOf<T>(minimum);
    const T high = limitOf<T>(maximum);
    if (value < low) {
        if (!clamp)
            return 0;
        value = low;
    }
    if (value > high) {
        if (!clamp)
            return 0;
        value = high;
    }
    std::memcpy(data, &value, sizeof value);
    return vask::true_flag;
}

} // namespace

// Only a single value of a registered property is checked; missing arguments, an unregistered
// property or an elemCount other than 1 count as valid. With clamp set, the caller's data may be
// changed in place.
int AssertRangeValid(const char* module, const char* property, DTYPE* data, int clamp)
{
    PropertyListStruct entry{};
    if (module == nullptr || property == nullptr || data == nullptr || data->data == nullptr ||
        GetRegisteredPropertyListStruct(module, property, &entry) != 0 || data->elemCount != 1)
        return vask::true_flag;
    const float low = entry.range.minimum;
    const float high = entry.range.maximum;
    // Brings the format into the range 512 to 767 by its low byte, so 5 and 517 both select the
    // float case. Formats not listed have no range check and pass.
    switch (data->format % 256 + 512) {
    case 512: return checkRange<double>(data->data, low, high, clamp);
    case 513: return checkRange<std::int16_t>(data->data, low, high, clamp);
    case 514: return checkRange<std::uint8_t>(data->data, low, high, clamp);
    case 515: return checkRange<std::int32_t>(data->data, low, high, clamp);
    case 517: return checkRange<float>(data->data, low, high, clamp);
    case 518: return checkRange<std::int64_t>(data->data, low, high, clamp);
    case 576: return checkRange<std::uint16_t>(data->data, low, high, clamp);
    case 577: return checkRange<std::uint32_t>(data->data, low, high, clamp);
    case 578: return checkRange<std::uint64_t>(data->data, low, high, clamp);
    default: return vask::true_flag;
    }
}
