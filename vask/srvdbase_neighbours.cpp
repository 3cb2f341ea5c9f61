#include "srvdbase_neighbours.h"

#include <cstdio>
#include <strings.h>
#include <vector>

#include "srvdbase_text.h"
#include "vask/client_wirehdr.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_formats.h"

// interim: every definition here stands in for its owner until that is built; each answers
// as a server with no configuration files, aliases, save and restore, alarm watch table
// or history would.

int gExportListEmptyInitialization = 0;  // interim: the server engine sets it
int gLastMinuteInitializationDone = 0;   // interim: the server engine sets it
// interim: the server engine allocates its work area at start.
void* tmpWorkArea = nullptr;
int tmpWorkAreaSize = 0;

// interim: the local history server takes its home directory.
int validateHistoryHomePath(const char*)
{
    return 0;
}

// interim: the server engine's transport ceiling.
void SetServerTransportCeiling(int) {}

// interim: history and the alarm watch table are the server engine's.
void historyInit(const char*, const char*) {}
void GetAlarmWatchTable(const char*) {}
void AppendHistoryInformation(const char*, const PropertyListStruct*) {}

// interim: the server engine's call: the property handler, else the equipment function.
int callEqm(ExportListItem* item, const char* device, PropertyListStruct* entry, DTYPE* out, DTYPE* in, int access)
{
    const auto accessWord = static_cast<short>(access);
    // Modules that keep BOOLEAN arrays as bytes get them so and give them back widened; the
    // stored values of save and restore are kept as the module keeps them already.
    const bool byBytes = gMarshallBooleanAsByte && !(access & 0x4000);
    DTYPE narrowed{};
    std::vector<char> bytes;
    if (byBytes && in != nullptr && in->format == 545 && in->data != nullptr) {
        bytes.assign(static_cast<const char*>(in->data), static_cast<const char*>(in->data) + 4 * in->elemCount);
        marshallBoolean(bytes.data(), static_cast<int>(in->elemCount), 0);
        narrowed = *in;
        narrowed.data = bytes.data();
        in = &narrowed;
    }
    int result;
    if (entry->handler != nullptr)
        result = entry->handler(device, entry->name, out, in, accessWord, entry->handlerReference);
    else if (item->equipmentFunction == nullptr)
        return 86;
    else if (item->hasReference)
        result = reinterpret_cast<EqmRefFcn>(item->equipmentFunction)(device, entry->name, out, in, accessWord,
                                                                      item->reference);
    else
        result = reinterpret_cast<EqmFcn>(item->equipmentFunction)(device, entry->name, out, in, accessWord);
    if (byBytes && out != nullptr && out->format == 545 && out->data != nullptr)
        marshallBoolean(out->data, static_cast<int>(out->elemCount), 1);
    return result;
}
