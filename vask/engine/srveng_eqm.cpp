/*
 * Runs a module's code on behalf of a contract and schedules the modules' background tasks. Calls
 * pass through callEqm, which takes the locks, lets the wildcard helpers or direct reach the
 * handler, sends the signals and gives the locks back. Callers without a contract of their own get
 * one aimed at the module first, then take the same path. Calls and background tasks share each
 * module's data protection mutex when protection is switched on.
 */
#include "vask/srveng_eqm.h"

#include <sys/time.h>

#include <cstring>
#include <vector>

#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_server.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_local_caller.h"
#include "vask/srveng_records.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"
#include "srveng_wildcard.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_tasks.h"
#include "vask/ttycmd.h"
#include "runtime/formats.h"

namespace {

constexpr int writeAccess = 0x2;
// Any one of these bits makes callEqm signal 96 in place of 32.
constexpr int internalCallers = 0x10 | 0x20 | 0x400;
namespace fmt = vask::fmt;

// The contract path reads these of another thread's write call.
std::int16_t loadFlag(const std::int16_t& flag)
{
    // Pairs with the release in storeFlag: a thread that sees the new flag also sees what was
    // written before it.
    return __atomic_load_n(&flag, __ATOMIC_ACQUIRE);
}

void storeFlag(std::int16_t& flag, std::int16_t value)
{
    __atomic_store_n(&flag, value, __ATOMIC_RELEASE);
}

// Takes the module for a write: 0, or 29 / 97 as the module stays busy.
int holdForWrite(ExportListItem* item, bool* held)
{
    // Tested before the mutex, so a write that meets a running one is refused at once, without
    // waiting a tick or counting as a retry.
    if (loadFlag(item->writeBusy))
        return 29;
    if (WaitForMutex(item->busyMutex, gSystemTick) != 0) {
        // The value is the count before this attempt: timeouts 1 to 11 answer 29, and the twelfth
        // reads 11 and answers 97. callEqm zeroes the count when a write ends.
        const unsigned retries = __atomic_fetch_add(&item->busyRetries, 1, __ATOMIC_ACQ_REL);
        if (vaskDebug > 2)
            dbglog("can't get busy mutex (count : %u)", retries);
        return retries > 10 ? 97 : 29;
    }
    *held = true;
    storeFlag(item->writeBusy, -1);
    if (vaskDebug > 2)
        dbglog("got eqm busy mutex");
    return 0;
}

int direct(Contract* contract, const char* device, const char* property, DTYPE* out, DTYPE* in, short access)
{
    ExportListItem* item = contract->eqmEntry;
    const PropertyListStruct* entry = contract->prpEntry;
    // Handler and reference are chosen as a pair: a property handler without a reference is not
    // given the module's.
    void* function = entry != nullptr && entry->handler != nullptr ? reinterpret_cast<void*>(entry->handler)
                                                                    : item->equipmentFunction;
    void* reference = entry != nullptr && entry->handler != nullptr ? entry->handlerReference
                                                                     : (item->hasReference ? item->reference : nullptr);
    if (function == nullptr)
        return 139;
    // Modules that keep BOOLEAN arrays as bytes get them so and give them back widened; the
    // stored values of save and restore are kept as the module keeps them already.
    // The caller's input stays as it is: the module gets a narrowed copy.
    const bool byBytes = gMarshallBooleanAsByte && !(access & 0x4000);
    // Both must outlive the module call, since the input pointer is turned to them.
    DTYPE narrowed{};
    std::vector<char> bytes;
    if (byBytes && in != nullptr && in->format == fmt::boolean && in->data != nullptr) {
        // A BOOLEAN takes 4 bytes here, so 10 elements copy 40 bytes, which are then narrowed in
        // place.
        bytes.assign(static_cast<const char*>(in->data), static_cast<const char*>(in->data) + 4 * in->elemCount);
        marshallBoolean(bytes.data(), static_cast<int>(in->elemCount), 0);
        narrowed = *in;
        narrowed.data = bytes.data();
        in = &narrowed;
    }
    // The reference alone picks the signature. A null one means the five-argument form, even for a
    // module marked as having a reference, so the registered function must match.
    const int result =
        reference != nullptr
            ? reinterpret_cast<EqmRefFcn>(function)(device, property, out, in, access, reference)
            : reinterpret_cast<EqmFcn>(function)(device, property, out, in, access);
    // Done whatever the module returned, as the output may have been narrowed before an error.
    if (byBytes && out != nullptr && out->format == fmt::boolean && out->data != nullptr)
        marshallBoolean(out->data, static_cast<int>(out->elemCount), 1);
    return result;
}

// The contract whose module call runs in this thread: internal callers' contracts stand in no
// table, and their modules still ask who calls.
thread_local Contract* contractInCall = nullptr;

// Keeps the outer contract and restores it on every way out, so a handler that itself calls
// another module finds its own contract again afterwards.
class ContractInCall {
public:
    explicit ContractInCall(Contract* contract) : previous_(contractInCall) { contractInCall = contract; }
    ~ContractInCall() { contractInCall = previous_; }
    ContractInCall(const ContractInCall&) = delete;
    ContractInCall& operator=(const ContractInCall&) = delete;

private:
    Contract* previous_;
};

} // namespace

// Null when no module call runs in this thread. The pointer must not be kept beyond the call:
// callEqmFor's contract lives on its stack.
Contract* callingContract()
{
    return contractInCall;
}

int validateReturnCode(int code)
{
    // These codes are replaced by 164 before a caller sees them; others pass unchanged. callEqm
    // applies this last, so the signals still carry the module's own code.
    switch (code) {
    case 52:
    case 94:
    case 119:
    case 140:
    case 146:
    case 179:
    case 180:
    case 185:
        return 164;
    default:
        return code;
    }
}

int isIndependentWriteProperty(const ExportListItem* item, const char* property)
{
    if (item == nullptr || property == nullptr)
        return 0;
    const PropertyListStruct* entry = firstPropertyEntry(item, property, false);
    // Both bits are needed: 0x8002 qualifies, 0x8000 or 0x2 alone does not. The first entry of
    // that name decides.
    return entry != nullptr && (entry->access & 0x8002) == 0x8002 ? -1 : 0;
}

int callEqm(Contract* contract, const char* device, const char* property, DTYPE* out, DTYPE* in, int access)
{
    if (contract == nullptr)
        return 66;
    ExportListItem* item = contract->eqmEntry;
    if (item == nullptr)
        return 86;
    const int signal = (access & internalCallers) ? 96 : 32;
    // An independent write skips the busy mutex and is not refused while another write runs.
    const bool write = (access & writeAccess) && !isIndependentWriteProperty(item, property);
    bool heldBusy = false;
    // A refused write leaves here before any signal is sent or the module is marked busy.
    if (write)
        if (const int refused = holdForWrite(item, &heldBusy))
            return refused;
    if (vaskDebug > 2)
        dbglog("%.256s called on thread: %lu", contractKeyOf(nullptr, contract),
               static_cast<unsigned long>(contract->thread));
    // Remembers whether the mutex was really obtained, so that it is released only then.
    const bool protect = gSystemUseDataProtection && WaitForMutex(item->dataProtectionMutex, -1) == 0;
    __atomic_store_n(&gEqmFcnContractTableId, contract->index, __ATOMIC_RELAXED);
    __atomic_store_n(&item->busy, 255, __ATOMIC_RELAXED);

    const ContractInCall inCall(contract);
    const int outFormat = out != nullptr ? out->format : 767;
    const short word = static_cast<short>(access);
    int result;
    // The device is tested first, so '*' in both names goes to the device helper. Where
    // fwdWildCardCall agrees, the module receives the '*' itself; a meta property also skips the
    // device helper.
    if (device != nullptr && std::strchr(device, '*') != nullptr && !fwdWildCardCall(2, outFormat) &&
        !IsMetaProperty(property, nullptr, nullptr, 0))
        result = EqmFcnWithWildcardDevice(contract, device, property, out, in, word);
    else if (property == nullptr || std::strchr(property, '*') == nullptr || fwdWildCardCall(1, outFormat))
        result = direct(contract, device, property, out, in, word);
    else
        result = EqmFcnWithWildcardProperty(contract, device, property, out, in, word);

    __atomic_store_n(&item->busy, 0, __ATOMIC_RELAXED);
    // The extra zero byte ends names that fill all 64 characters of the header.
    char signalDevice[64 + 1] = {}, signalProperty[64 + 1] = {};
    std::memcpy(signalDevice, contract->header.device, 64);
    std::memcpy(signalProperty, contract->header.property, 64);
    sendContractSignal(item->localName, signalDevice, signalProperty, signal, result);
    sendPrpSignal(contract->prpEntry, signal, contract->id, result);
    // Changed after the signals: their receivers get 129, the caller 112.
    if (result == 129)
        result = 112;
    if (protect)
        ReleaseSystemMutex(item->dataProtectionMutex);
    if (access & writeAccess) {
        storeFlag(item->writeBusy, 0);
        __atomic_store_n(&item->busyRetries, 0, __ATOMIC_RELEASE);
        if (heldBusy) {
            // The flag is cleared before this release; the other way round, it could wipe the mark
            // of the next writer.
            ReleaseSystemMutex(item->busyMutex);
            if (vaskDebug > 2)
                dbglog("release eqm busy mutex");
        }
    }
    contract->sysStamp = gSystemDataStamp;
    return validateReturnCode(result);
}

namespace {

// Points the contract at the module's property entry and the device, as a server's own calls do.
void aimContract(Contract* contract, ExportListItem* item, PropertyListStruct* entry, const char* device)
{
    contract->eqmEntry = item;
    contract->prpEntry = entry;
    ContractHeader& h = contract->header;
    // callEqmAs aims the same contract again and again, so the old names are wiped before shorter
    // ones are copied in.
    std::memset(h.property, 0, sizeof h.property);
    std::memset(h.device, 0, sizeof h.device);
    std::memset(h.eqm, 0, sizeof h.eqm);
    if (entry != nullptr)
        std::memcpy(h.property, entry->name, sizeof h.property);
    if (device != nullptr)
        std::memcpy(h.device, device, strnlen(device, sizeof h.device));
    if (item != nullptr)
        std::memcpy(h.eqm, item->localName, 6);
}

} // namespace

int callEqmFor(ExportListItem* item, PropertyListStruct* entry, const char* device, DTYPE* out, DTYPE* in, int access)
{
    Contract own{};
    // Marks a contract that stands in no table; callEqm publishes this index during the call.
    own.index = -1;
    own.sigStatus = 129;
    aimContract(&own, item, entry, device);
    return callEqm(&own, device, entry != nullptr ? entry->name : nullptr, out, in, access);
}

int callEqmAs(LocalCaller* caller, ExportListItem* item, PropertyListStruct* entry, const char* device, DTYPE* out,
              DTYPE* in, int access)
{
    // The caller's contract is kept between calls and rewritten here, so two threads must not use
    // one LocalCaller at once.
    aimContract(&caller->contract, item, entry, device);
    return callEqm(&caller->contract, device, entry != nullptr ? entry->name : nullptr, out, in, access);
}

void checkTasklist()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        if (item->backgroundFunction == nullptr || __atomic_load_n(&item->idle, __ATOMIC_ACQUIRE))
            continue;
        const long seconds = now.tv_sec - item->backgroundLastSeconds;
        // The microsecond difference may be negative: from 10.9 s to 12.1 s gives 2000 - 800 =
        // 1200 ms. Beyond 65535 seconds the sum is skipped and 65535 is used.
        const long elapsed = seconds > 65535 ? 65535
                                             : seconds * 1000 + (now.tv_usec - item->backgroundLastMicroseconds) / 1000;
        if (elapsed < item->backgroundInterval || (elapsed == 0 && item->backgroundInterval != 0))
            continue;
        // The module's own background thread takes the same flag.
        std::int16_t idle = 0;
        // With reentrancy allowed the flag is set regardless. Otherwise it must go from 0 to -1; a
        // module found running is skipped with its last time unchanged, so the next pass tries it
        // again.
        if (gAllowBkgTaskReentrancy)
            __atomic_store_n(&item->backgroundRunning, -1, __ATOMIC_SEQ_CST);
        else if (!__atomic_compare_exchange_n(&item->backgroundRunning, &idle, -1, false, __ATOMIC_ACQ_REL,
                                              __ATOMIC_ACQUIRE))
            continue;
        // The time is the start of the pass, so intervals count from there and not from the end of
        // the task.
        item->backgroundLastSeconds = now.tv_sec;
        item->backgroundLastMicroseconds = now.tv_usec;
        const bool protect = gSystemUseDataProtection && WaitForMutex(item->dataProtectionMutex, -1) == 0;
        if (item->hasReference)
            reinterpret_cast<BkgTaskArgFcn>(item->backgroundFunction)(item->reference);
        else
            reinterpret_cast<BkgTaskFcn>(item->backgroundFunction)();
        if (protect)
            ReleaseSystemMutex(item->dataProtectionMutex);
        __atomic_store_n(&item->backgroundRunning, 0, __ATOMIC_RELEASE);
        // Reached only after a task that ran, with another module to follow. The flag and mutex
        // are already given back, so they are not held during this call.
        if (item->next != nullptr)
            _SystemEngine();
    }
}
