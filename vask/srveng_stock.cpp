/*
 * Holds the table of stock properties and answers whether a name belongs to it. A property may
 * have several rows, one for each form of its data, told apart by format and tag. IsStockProperty
 * looks at the name alone, so it does not matter to it which of those rows matches.
 */
#include "vask/srveng_stock.h"

#include <cstring>

namespace {

// Codes as in the format table of the system library: 519 is a structure, whose row carries its
// tag, and 767 has size 0 and stands for no data.
constexpr std::int16_t name64 = 548, int16 = 513, structure = 519, none = 767, name32 = 525, int32 = 515,
                       float32 = 517;

} // namespace

// interim: the rows of the device and property lists; the server engine's table of every
// stock property replaces this one.
const StockPropertyRecord gStockProperty[] = {
    {"PROPS", 512, 0, name64, none, 1, 2, "", "Exported Properties", 0, 0},
    {"PROPS", 100, 1, structure, name32, 1, 2, "PQS", "", 0, 0},
    {"PROPS", 20, 1, structure, name32, 1, 2, "PQSX", "", 0, 0},
    {"PROPS", 10, 1, structure, name32, 1, 2, "XPQS", "", 0, 0},
    {"PROPS", 12, 1, structure, name64, 1, 2, "PRPQSr4", "", 0, 0},
    {"NPROPS", 1, 0, int16, none, 1, 1, "", "Number of Exported Properties", 0, 0},
    {"PROPERTIES", 512, 0, name64, none, 1, 2, "", "Exported Properties", 0, 0},
    {"PROPERTIES", 100, 1, structure, name32, 1, 2, "PQS", "", 0, 0},
    {"PROPERTIES", 20, 1, structure, name32, 1, 2, "PQSX", "", 0, 0},
    {"PROPERTIES", 10, 1, structure, name32, 1, 2, "XPQS", "", 0, 0},
    {"PROPERTIES", 12, 1, structure, name64, 1, 2, "PRPQSr4", "", 0, 0},
    {"NPROPERTIES", 1, 0, int16, none, 1, 1, "", "Number of Exported Properties", 0, 0},
    {"DEVICES", 512, 0, name64, none, 1, 2, "", "Device Names", 0, 0},
    {"DEVICES", 1, 0, structure, none, 1, 2, "DEVQSr5", "Device Name Information", 0, 0},
    {"NDEVICES", 1, 0, int16, none, 1, 1, "", "Number of Devices", 0, 0},
    // The device attributes kept in settings files.
    {"ZPOSITION", 1, 1, float32, float32, 3, 1, "", "Device Z Position", 0, 0},
    {"DEVMASK", 1, 1, int32, int32, 3, 1, "", "Device Mask", 0, 0},
    {"DEVREGION", 1, 1, name64, name64, 3, 1, "", "Device Region", 0, 0},
    {"DEVREGION", 1, 1, int32, int32, 3, 1, "", "", 0, 0},
    {"DEVLOCATION", 1, 1, name64, name64, 3, 1, "", "Device Location", 0, 0},
    {"DEVDESCRIPTION", 1, 1, name64, name64, 3, 1, "", "Device Description", 0, 0},
};
// Derived from the array, so an added row is counted without a change here.
const int gNrStockProperties = static_cast<int>(sizeof gStockProperty / sizeof gStockProperty[0]);

// interim: a linear scan until the server engine indexes its table.
int IsStockProperty(const char* name)
{
    if (name == nullptr)
        return 0;
    // A name with a '*' anywhere counts as stock without a look at the table.
    if (std::strchr(name, '*') != nullptr)
        return 3;
    // Case is ignored and the names must agree to their end within the field's width: "props"
    // matches PROPS, "PROPSX" does not.
    for (int k = 0; k < gNrStockProperties; ++k)
        if (strncasecmp(gStockProperty[k].name, name, sizeof gStockProperty[k].name) == 0)
            return 3;
    return 0;
}
