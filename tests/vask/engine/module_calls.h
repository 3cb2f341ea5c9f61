#ifndef TESTS_VASK_ENGINE_MODULE_CALLS_H
#define TESTS_VASK_ENGINE_MODULE_CALLS_H

// What a module of the locks tests calls in every round from each of its contexts: the
// functions of the server's interface that read or change what the cycle, the intake, a flush
// and a stop change or free (its device attributes, its contracts and their callers, its
// properties and the module list). The answers are not checked here (a busy answer is one of
// them): what counts is that no call waits for good, reads freed memory or races a table.

#include <cstdint>
#include <cstring>
#include <string>

#include "vask/almlib.h"
#include "vask/almlib_query.h"
#include "vask/srvdbase_callers.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_system.h"

namespace vasktest {

// The module's device attributes: each setter takes the attributes' lock, each getter reads
// whole words or takes it.
inline void deviceAttributeCalls(const char* module, long turn)
{
    const char* device = turn % 2 ? "DEV1" : "DEV2";
    const std::string text = "text " + std::to_string(turn % 7);
    SetDeviceDescription(module, device, text.c_str());
    SetDeviceLocation(module, device, text.c_str());
    SetDeviceMask(module, device, static_cast<std::uint32_t>(turn & 0xff));
    SetDeviceOfflineStatus(module, device, static_cast<int>(turn % 2));
    SetDeviceZPosition(module, device, static_cast<float>(turn));
    SetDeviceRegion(module, device, "NONE");
    volatile std::size_t seen = std::strlen(GetDeviceDescription(module, 1)) +
                                std::strlen(GetDeviceLocation(module, 2)) + std::strlen(GetDeviceName(module, 1));
    (void)seen;
    volatile std::uint32_t mask = GetDeviceMask(module, 1) | GetDeviceOfflineStatus(module, 2);
    (void)mask;
    volatile float z = GetDeviceZPosition(module, 1);
    (void)z;
}

// What the module asks about the contracts it serves and their callers: the contract and client
// tables, whose records a flush deletes and whose arrays a stop frees. The data reference is
// the served contract's, handed out only inside its call, and written as a module writes it.
inline void contractCalls(const char* module, long turn)
{
    volatile long counts = GetNumContracts(module) + GetNumContracts(nullptr) + GetNumConsumers(module) +
                           GetNumConsumers("") + GetNumCallers(module) + GetNumCalls(module) +
                           GetLastContractId() + GetLastContractTableId() + GetContractId(module) +
                           GetContractAccessRate(-1) + GetContractAccessRate(static_cast<int>(turn % 4));
    (void)counts;
    ClnInfo callers[4];
    int count = 4;
    GetCallerInformation(module, callers, &count);
    char names[4 * 16];
    unsigned char addresses[4 * 4];
    short levels[4];
    count = 4;
    GetCallerInfo(module, names, nullptr, addresses, levels, &count);
    if (const char* caller = GetCaller(module)) {
        volatile std::size_t length = std::strlen(caller);
        (void)length;
    }
    if (void** reference = GetContractDataReferenceByEqmName(module))
        *reference = reinterpret_cast<void*>(turn);
}

// The module's properties and the server's module list and identity.
inline void propertyAndModuleCalls(const char* module, const char* property)
{
    volatile long ids = GetPropertyId(module, property) + GetPrpId(module, property) +
                        RegisteredPropertyIsWritable(module, property) + GetNumberEquipmentModules();
    (void)ids;
    unsigned char definition[adsRecordBytes];
    GetAlarmDefinition(module, 1, definition);
    volatile const void* buffer = GetPropertyBuffer(module, property);
    (void)buffer;
    int length = 0;
    GetPropertySubscriptionRenewalLength(module, property, &length);
    volatile std::size_t names = std::strlen(GetExportedFecName());
    if (const char* context = GetExportedContext(module))
        names = names + std::strlen(context);
    (void)names;
}

inline void everyModuleCall(const char* module, const char* property, long turn)
{
    deviceAttributeCalls(module, turn);
    contractCalls(module, turn);
    propertyAndModuleCalls(module, property);
}

} // namespace vasktest

#endif
