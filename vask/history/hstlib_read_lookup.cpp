// Which record a history read addresses: the record of the device itself, or the element of a
// multi-channel record that the device stands for.

#include <strings.h>

#include <cstring>

#include "hstlib_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/hstlib_read.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_log.h"
#include "runtime/codes.h"

namespace {

constexpr int noRecord = -12, exiting = -90, notRegistered = -36;
using namespace vask::codes;
constexpr int channelArray = 0x10;

bool sameModuleAndProperty(const HistoryRecord& r, const char* module, const char* property)
{
    return std::strncmp(r.eqm, module, 6) == 0 && strncasecmp(r.property, property, 64) == 0;
}

} // namespace

int IsLiteralDevice(const char* module, const char* property, const char* device)
{
    if (hstTbl == nullptr || module == nullptr || property == nullptr || device == nullptr)
        return 0;
    for (int i = 0; i < nHistoryRecords; ++i)
        if (sameModuleAndProperty(hstTbl[i], module, property) && strncasecmp(hstTbl[i].device, device, 64) == 0)
            return -1;
    return 0;
}

int getHstRecIdx(const char* module, const char* property, const char* device, int* index, int* code)
{
    if (hstTbl == nullptr)
        return noRecord;
    if (ServerExitCondition != 0)
        return exiting;
    if (module == nullptr || property == nullptr || device == nullptr || index == nullptr)
        return noRecord;
    const bool literal = IsLiteralDevice(module, property, device) != 0;
    int first = -1;
    for (int i = 0; i < nHistoryRecords; ++i) {
        if (!sameModuleAndProperty(hstTbl[i], module, property))
            continue;
        if (strncasecmp(hstTbl[i].device, device, 64) == 0)
            return i;
        if (first < 0)
            first = i;
    }
    if (first < 0 || *index != 0 || literal)
        return noRecord;
    if (code != nullptr)
        *code = cc_device_not_connected;
    const HistoryRecord& r = hstTbl[first];
    const int number = GetDeviceNumber(hstlib::Name(module, 6), device);
    if (device[0] != '#') {
        const PropertyListStruct* entry = GetPropertyListStruct(hstlib::Name(module, 6), property, nullptr);
        if (entry == nullptr)
            return notRegistered;
        if (r.mcaDeviceIndex != nullptr) {
            for (int e = 0; e < r.dataSize; ++e)
                if (number >= 0 && r.mcaDeviceIndex[e] == number) {
                    *index = e;
                    return first;
                }
            msglog(32, "did not find %.64s in in members list", device);
        }
        if (r.device[0] != '#' && !(entry->arrayType & channelArray))
            return noRecord;
    }
    *index = number;
    return first;
}
