// Which record a history read addresses: the record of the device itself, or the element of a
// multi-channel record that the device stands for.

#include <strings.h>

#include <cstring>

#include "hstlib_internal.h"
#include "hstlib_read_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/hstlib_read.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "runtime/codes.h"

namespace {

constexpr int noRecord = -12, exiting = -90, notRegistered = -36;
// Not a code: the look-up needs the module's answer, which is asked outside the table mutex.
constexpr int askTheModule = -1000;
using namespace vask::codes;
constexpr int channelArray = 0x10;

bool sameModuleAndProperty(const HistoryRecord& r, const char* module, const char* property)
{
    return std::strncmp(r.eqm, module, 6) == 0 && strncasecmp(r.property, property, 64) == 0;
}

// What the module says of the device and the property.
struct ModuleAnswer {
    int number = -1;  // the device's number
    bool registered = false;
    bool channelArray = false;
};

// Asked without the table mutex: a module's property query function may wait for a lock of the
// module that another thread of the module holds while it reads history.
ModuleAnswer askModule(const char* module, const char* property, const char* device)
{
    ModuleAnswer a;
    a.number = GetDeviceNumber(hstlib::Name(module, 6), device);
    if (device[0] != '#') {
        const PropertyListStruct* entry = GetPropertyListStruct(hstlib::Name(module, 6), property, nullptr);
        a.registered = entry != nullptr;
        a.channelArray = entry != nullptr && (entry->arrayType & channelArray) != 0;
    }
    return a;
}

// The record's slot, a negated code, or askTheModule when answer is null and the device is no
// record's own. The caller holds the table mutex.
int recordSlot(const char* module, const char* property, const char* device, int* index, int* code,
               const ModuleAnswer* answer)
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
    if (answer == nullptr)
        return askTheModule;
    if (code != nullptr)
        *code = cc_device_not_connected;
    const HistoryRecord& r = hstTbl[first];
    const int number = answer->number;
    if (device[0] != '#') {
        if (!answer->registered)
            return notRegistered;
        if (r.mcaDeviceIndex != nullptr) {
            for (int e = 0; e < r.dataSize; ++e)
                if (number >= 0 && r.mcaDeviceIndex[e] == number) {
                    *index = e;
                    return first;
                }
            msglog(32, "did not find %.64s in in members list", device);
        }
        if (r.device[0] != '#' && !answer->channelArray)
            return noRecord;
    }
    *index = number;
    return first;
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
    const int slot = recordSlot(module, property, device, index, code, nullptr);
    if (slot != askTheModule)
        return slot;
    const ModuleAnswer answer = askModule(module, property, device);
    return recordSlot(module, property, device, index, code, &answer);
}

namespace hstlib {

RecordLookup::RecordLookup(int timeout, const char* module, const char* property, const char* device, int* index,
                           int* code)
{
    held_ = WaitForMutex(hHistoryTableMutex, timeout) == 0;
    if (!held_)
        return;
    slot_ = recordSlot(module, property, device, index, code, nullptr);
    if (slot_ != askTheModule)
        return;
    // The table may change while the module is asked: it is looked up anew.
    ReleaseSystemMutex(hHistoryTableMutex);
    const ModuleAnswer answer = askModule(module, property, device);
    held_ = WaitForMutex(hHistoryTableMutex, timeout) == 0;
    slot_ = held_ ? recordSlot(module, property, device, index, code, &answer) : noRecord;
}

RecordLookup::~RecordLookup()
{
    if (held_)
        ReleaseSystemMutex(hHistoryTableMutex);
}

} // namespace hstlib
