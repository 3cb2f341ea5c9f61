/*
 * Joins a request to a contract, the table entry that requests with equal header and input share.
 * takeContract looks for a match. Without one, createContract takes a slot, applies the property's
 * rules and builds the buffers; a match goes through checkExisting, so that the joining caller is
 * checked as well. An expired match may be revived before the client is attached. The steps return
 * 0 to go on or a code that ends the request, in some cases with details for the caller in
 * s.status.
 */
#include <algorithm>
#include <new>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "srveng_contract_counts.h"
#include "srveng_intake_internal.h"
#include "vask/iplib.h"
#include "vask/iplib_bucket.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_deadband.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_attach.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_legality.h"
#include "vask/srveng_records.h"
#include "vask/srveng_removal.h"
#include "vask/srveng_stock.h"
#include "srveng_transport.h"
#include "vask/srvip.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/tcycler.h"
#include "vask/ttycmd.h"

#include "serverdb/srvdbase_neighbours.h"
#include "runtime/codes.h"

// Counts the output areas allocated per contract. With two or more, outBuf and deliveryBuf are
// separate parts of one block; with one or fewer, output is produced in the shared tmpWorkArea.
int nDataOutBuffers = 2;

namespace vask::intake {

namespace {

constexpr int modeNetwork = 0x200;
constexpr int connectKinds = transportTCP | transportTCP6 | transportLCL2 | transportSTREAM | transportSTREAM6;
constexpr int accessWrite = 0x2, accessSync = 0x8, accessNetwork = 0x200, accessAsync = 0x1000,
              accessConnect = 0x2000;
using namespace vask::codes;

ContractHeader* identity(SubReqHdr& h)
{
    // The request header from property onwards is read as a ContractHeader, so both layouts must
    // agree from that field on. The result points into the request and lives no longer than it
    // does.
    return reinterpret_cast<ContractHeader*>(h.property);
}

bool sameInput(const Contract* contract, const Sub& s)
{
    if (s.extSize != 0 && (contract->ext == nullptr || contract->extSize < s.extSize ||
                           std::memcmp(contract->ext, s.ext, static_cast<std::size_t>(s.extSize)) != 0))
        return false;
    // Input must be present on both sides or absent on both; bytes are compared only when both
    // have some.
    const bool withInput = s.inBytes > 0 && s.input != nullptr;
    const bool contractInput = contract->inBuf != nullptr;
    if (!withInput || !contractInput)
        return withInput == contractInput;
    // A plain memcmp would not do for record arrays: inBuf holds them in the module's form, with
    // data pointers in place of wire offsets.
    return cmpArrayInput(contract, s.input, static_cast<int>(s.inBytes)) == 0;
}

// The contract equal to the request, or -1; free gets the first reusable slot.
int findContract(Sub& s, int* free)
{
    *free = -1;
    for (int i = 0; i < ncontracts; ++i) {
        const Contract* contract = ContractList[i];
        if (contract == nullptr || contract->state == contractAvailable) {
            // Null entries are not offered as free, because slotFor writes through the pointer of
            // the slot it is given.
            if (*free < 0 && contract != nullptr)
                *free = i;
            continue;
        }
        // Expired contracts match as well, which is how a repeated call gets back to its old one.
        if (concmp(&contract->header, identity(s.h)) == 0 && sameInput(contract, s))
            return i;
    }
    return -1;
}

// The element caller of a channel array is sent to the array.
int mcaRedirect(const Packet& p, Sub& s, const Contract* contract, const PropertyListStruct* entry)
{
    int index = 0, count = 0;
    char parent[64 + 1] = "";
    if ((s.h.mode & 7) <= modeSingle || s.meta || !IsMcaElement(&contract->header, entry, &index, &count, parent))
        return 0;
    if (vaskDebug)
        dbglog("mca element %d from %d is being accessed", index, count);
    if (!chkMcaHandshake(&s.h, p.level))
        return 0;
    if (vaskDebug)
        dbglog("renegotiate contract with caller");
    // The status area tells the caller where to go: element index at 0, element count at 4, the
    // array's name in the 64 bytes from 8.
    std::memcpy(s.status, &index, 4);
    std::memcpy(s.status + 4, &count, 4);
    std::memcpy(s.status + 8, parent, 64);
    return getMcaPrpCc(&contract->header);
}

int mcaReset(const Sub& s, const Contract* contract, const PropertyListStruct* entry, const char* text)
{
    // The caller is told to start over only if the property was reset later than the request's
    // start time. That time is widened as unsigned, so a value with the top bit set does not turn
    // negative and look older than the reset.
    if (entry == nullptr || !(entry->arrayType & 0x10) || s.h.sizeOut < 2 ||
        __atomic_load_n(&entry->resetTime, __ATOMIC_RELAXED) <=
            static_cast<std::int64_t>(static_cast<std::uint32_t>(s.h.startTime)))
        return 0;
    msglog(0, text, contract->header.eqm, contract->header.property);
    return 171;
}

// An image or spectrum whose body lies apart is answered by the module as its native record
// (header, body length, body pointer), which is longer than the wire form of a short one.
long long outputBufferBytes(const Sub& s)
{
    const int format = 512 + s.h.formatOut;
    if (format != fmt::image && format != fmt::gspectrum)
        return s.outBytes;
    return std::max<long long>(s.outBytes, GetFormatTypeSize(format));
}

int makeBuffers(Contract* contract, const Sub& s, PropertyListStruct* entry)
{
    contract->inBytes = static_cast<std::int32_t>(s.inBytes);
    if (s.inBytes > 0 && s.input != nullptr) {
        // Rounding leaves at least one zeroed byte past the input, which ends a last string sent
        // without terminator: 13 bytes get 16, and 16 bytes get 24.
        contract->inBuf = static_cast<unsigned char*>(std::calloc(1, static_cast<std::size_t>((s.inBytes & ~7LL) + 8)));
        if (contract->inBuf == nullptr)
            return 74;
    }
    if (s.outBytes > 0) {
        void* buffer = entry != nullptr ? __atomic_load_n(&entry->buffer, __ATOMIC_ACQUIRE) : nullptr;
        if (buffer != nullptr) {
            // The property brings its own buffer, so both pointers name the same memory. There is
            // no second copy to compare with, and the memory belongs to the property, not to the
            // contract.
            contract->outBuf = contract->deliveryBuf = static_cast<unsigned char*>(buffer);
            contract->noCompare = -1;
            contract->outCapacity = static_cast<std::int32_t>(s.outBytes);
        } else {
            const long long bytes = outputBufferBytes(s);
            const int buffers = nDataOutBuffers > 0 ? nDataOutBuffers : 1;
            // One allocation holds all the areas, and deliveryBuf is its start. With two buffers
            // of 100 bytes, 200 are allocated and outBuf begins at byte 100, so outBuf must not be
            // freed by itself.
            contract->deliveryBuf =
                static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(buffers), static_cast<std::size_t>(bytes)));
            if (contract->deliveryBuf == nullptr) {
                std::free(contract->inBuf);
                contract->inBuf = nullptr;
                return 74;
            }
            contract->outBuf = buffers > 1 ? contract->deliveryBuf + bytes : static_cast<unsigned char*>(tmpWorkArea);
            contract->outInWorkArea = buffers > 1 ? 0 : -1;
            contract->outCapacity = static_cast<std::int32_t>(bytes);
        }
    }
    // prepArrayInput checks against inBytes and writes to inBuf, so both have to be set before
    // this call.
    if (contract->inBuf != nullptr)
        return prepArrayInput(contract, s.input, static_cast<int>(s.inBytes));
    return 0;
}

// The expired single call whose last run lies furthest back, or -1.
int oldestExpiredSingle()
{
    int oldest = -1;
    for (int i = 0; i < ncontracts; ++i) {
        const Contract* c = ContractList[i];
        // A contract that still has clients is passed over even when expired, since they depend on
        // it.
        if (c == nullptr || c->state != contractExpired || c->nClients != 0)
            continue;
        const Contract* o = oldest < 0 ? nullptr : ContractList[oldest];
        // Microseconds decide only between equal seconds: of 10 s 500 and 10 s 200, the second is
        // older.
        if (o == nullptr || c->lastCallSeconds < o->lastCallSeconds ||
            (c->lastCallSeconds == o->lastCallSeconds && c->lastCallMicroseconds < o->lastCallMicroseconds))
            oldest = i;
    }
    return oldest;
}

int slotFor(int free, Contract** out)
{
    // A full table gives way to the single calls it only keeps for a repeat: the oldest of
    // them leaves first.
    if (free < 0 && ncontracts >= ContractListCapacity) {
        const int oldest = oldestExpiredSingle();
        if (oldest >= 0 && removeContractTableEntry(oldest) == 0)
            free = oldest;
    }
    // A reusable slot is preferred to growing the table. Expired contracts are evicted only when
    // there is neither a free slot nor room at the end.
    if (free >= 0) {
        Contract* contract = ContractList[free];
        *contract = Contract{};
        if (nExpiredContracts > 0)
            --nExpiredContracts;
        // The assignment above wiped the index too, so it has to be set again to the slot's
        // position.
        contract->index = free;
        markContractChanged(contract);
        *out = contract;
        return 0;
    }
    if (ncontracts >= ContractListCapacity) {
        if (vaskDebug)
            dbglog("contract table has reached capacity (%d)", ContractListCapacity);
        return 77;
    }
    auto* contract = new (std::nothrow) Contract{};
    if (contract == nullptr)
        return 74;
    // The index is taken before ncontracts grows, so it equals the position the pointer is stored
    // at.
    contract->index = ncontracts;
    ContractList[ncontracts++] = contract;
    *out = contract;
    return 0;
}

int createContract(Packet& p, Sub& s, int free, Contract** out)
{
    s.made = true;
    Contract* contract = nullptr;
    if (const int cc = slotFor(free, &contract))
        return cc;
    // Recorded before the checks below, so the request knows its slot even when one of them
    // returns early.
    s.contractIndex = contract->index;
    *out = contract;
    std::memcpy(&contract->header, identity(s.h), sizeof contract->header);
    if (s.extSize > 0) {
        // The allocation has a fixed size whatever the request sent, and the copy relies on
        // extSize not exceeding it.
        contract->ext = static_cast<unsigned char*>(std::calloc(1, extensionBytes + 2));
        if (contract->ext == nullptr)
            return 74;
        std::memcpy(contract->ext, s.ext, static_cast<std::size_t>(s.extSize));
        contract->extSize = s.extSize;
    }
    // The bits added here describe how the call arrives. They lie above the byte kept in
    // header.access and serve only the legality check.
    int flags = contract->header.access;
    if (s.h.mode & modeNetwork)
        flags |= 0x200;
    if (isTcpKind(p.caller->inetProtocol))
        flags |= 0x2000;
    if ((s.h.mode & 7) == modeSingle && !(contract->header.access & accessSync))
        flags |= 0x400;
    char property[64 + 1] = "";
    std::memcpy(property, contract->header.property, 64);
    char device[64 + 1] = "";
    std::memcpy(device, contract->header.device, 64);
    char eqm[6 + 1] = "";
    std::memcpy(eqm, contract->header.eqm, 6);
    ExportListItem* module = nullptr;
    PropertyListStruct* entry = nullptr;
    if (const int cc = IsIllegalProperty(eqm, property, device, p.caller, flags, &module, &entry, s.status))
        return cc;
    // The check works on the local copy of the name, and what it leaves there becomes the
    // contract's property name.
    std::memcpy(contract->header.property, property, 64);
    contract->eqmEntry = module;
    // Only write access is logged, once the legality check has passed but before a channel
    // redirect can end the request.
    if (putCommandsInCmdlog && (contract->header.access & accessWrite) && strcasecmp(property, "ACCESSLOCK") != 0 &&
        strcasecmp(property, "MESSAGE") != 0)
        logCommand(p, s, contract);
    if (const int cc = mcaRedirect(p, s, contract, entry))
        return cc;
    if (entry != nullptr && (entry->access & 0x80))
        contract->flags |= 0x80;
    if (const int cc = mcaReset(s, contract, entry, "send reset mca property (%.6s) %.64s reset signal to caller"))
        return cc;
    // An entry with a negative id counts from here on as no entry: no strict output check, no
    // buffer of its own. The access flag and reset checks above still needed it.
    if (entry != nullptr && entry->id < 0)
        entry = nullptr;
    // Strict output binds readers to the registered size and format. On a mismatch the status area
    // carries the right size at 0, output format at 4 and input format at 6, so the caller can ask
    // again.
    if (entry != nullptr && entry->strictOutput && !(contract->header.access & accessWrite) &&
        (static_cast<std::uint32_t>(s.h.sizeOut) != entry->sizeOut || 512 + s.h.formatOut != entry->formatOut)) {
        const std::int32_t size = static_cast<std::int32_t>(entry->sizeOut);
        std::memcpy(s.status, &size, 4);
        std::memcpy(s.status + 4, &entry->formatOut, 2);
        std::memcpy(s.status + 6, &entry->formatIn, 2);
        return 179;
    }
    contract->prpEntry = entry;
    contract->sigStatus = cc_not_signalled;
    contract->lastReturnCode = cc_result_not_posted;
    contract->separateThread = static_cast<std::int16_t>(IsPropertyCalledInSeparateThread(contract));
    if (const int cc = makeBuffers(contract, s, entry))
        return cc;
    // Bit 0x4 is dropped and 0x40 set, so an access of 0x05 becomes 0x41. Reviving an expired
    // contract sets 0x40 again.
    contract->header.access = static_cast<std::uint8_t>((contract->header.access & ~0x4) | 0x40);
    contract->id = getNextFreeContractID();
    // The contract becomes active only after the steps that can fail, with header, entry and
    // buffers in place.
    contract->state = contractActive;
    contract->pollingInterval = s.h.interval;
    contract->lastCallSeconds = contract->lastCallMicroseconds = 0;
    if (vaskDebug > 1)
        dbglog("contract [%d] (%.6s)/%.64s[%.64s] created", contract->index, contract->header.eqm,
               contract->header.device, contract->header.property);
    return 0;
}

int checkExisting(Packet& p, Sub& s, Contract* contract)
{
    char eqm[6 + 1] = "", property[64 + 1] = "", device[64 + 1] = "";
    std::memcpy(eqm, contract->header.eqm, 6);
    std::memcpy(property, contract->header.property, 64);
    std::memcpy(device, contract->header.device, 64);
    // The entry is looked up afresh and replaces the stored pointer, so the checks below use the
    // property's present registration.
    PropertyListStruct* entry = GetPropertyListStruct(eqm, property, device);
    contract->prpEntry = entry;
    // Whoever made the contract was admitted on their own: a joining caller is checked as
    // if it made it, whatever kind of name it asks for.
    char base[64 + 1] = "", modifier[64 + 1] = "";
    // For a meta property, access is judged by the base name the call fills in; an ordinary name
    // is its own base.
    if (IsMetaProperty(property, base, modifier, 0) == 0)
        std::memcpy(base, property, sizeof base);
    if (const int cc = clientMayAccess(p.caller, contract->eqmEntry, entry, base, device, contract->header.access))
        return cc;
    // Without an entry there are no further property rules to apply, and the access check above
    // was the whole test.
    if (entry == nullptr)
        return 0;
    if (entry->accessDeadband)
        if (const int cc = isPastDeadband(eqm, property, contract->header.access, p.caller))
            return cc;
    if ((entry->access & accessConnect) && !(p.caller->inetProtocol & connectKinds))
        return 185;
    // These two rules, network mode required and no asynchronous single calls, are suspended
    // during a one-time synchronous pass.
    if (!gOneTimeSyncPass) {
        if ((entry->access & accessNetwork) && !(s.h.mode & modeNetwork))
            return 52;
        if ((entry->access & accessAsync) && (s.h.mode & 7) == modeSingle && !(contract->header.access & accessSync))
            return 84;
    }
    if (const int cc = mcaReset(s, contract, entry, "send reset mca property %.6s %.64s reset signal to caller"))
        return cc;
    if (vaskDebug > 1)
        dbglog("contract [%d] (%.6s)/%.64s[%.64s] (%s) attached", contract->index, eqm, device, property,
               contract->state == contractActive ? "active" : "expired");
    return 0;
}

} // namespace

int takeContract(Packet& p, Sub& s, bool* noAnswer)
{
    *noAnswer = false;
    int free = -1;
    const int found = findContract(s, &free);
    Contract* contract = nullptr;
    if (found < 0) {
        if (const int cc = createContract(p, s, free, &contract))
            return cc;
    } else {
        s.contractIndex = found;
        contract = ContractList[found];
        if (const int cc = checkExisting(p, s, contract))
            return cc;
    }
    // What follows may revive it, attach the caller and change its interval.
    markContractChanged(contract);
    // A retry leaves an expired contract as it is; any other request starts it again, with the
    // last call time cleared as for a new one.
    if (contract->state == contractExpired && !(s.h.mode & modeRetry)) {
        contract->state = contractActive;
        contract->header.access |= 0x40;
        contract->lastCallSeconds = contract->lastCallMicroseconds = 0;
        if (nExpiredContracts > 0)
            --nExpiredContracts;
        if (vaskDebug)
            dbglog("re-activating contract");
        // createContract has already tried the redirect for a new contract; a revived one needs it
        // here. The mask lets low mode values 0 and 1 skip the call.
        if (s.h.mode & 0x6)
            if (const int cc = mcaRedirect(p, s, contract, contract->prpEntry))
                return cc;
    }
    if (s.h.mode & modeNetwork) {
        bool done = false;
        if (const int cc = networkClient(p, s, contract, &done))
            return cc;
        // When networkClient reports done, the request ends with success and no client is attached
        // here.
        if (done)
            return 0;
    }
    AttachRequest attach{contract, s.client, &s.h, p.level, static_cast<int>(s.outBytes), s.outElement, s.made,
                         s.stock || s.meta};
    // The network client is no caller's process.
    attach.untold = p.untold && s.client == p.caller;
    const int cc = attachClient(attach);
    // Copied back before the code is looked at, so the request has it on failure too.
    s.single = attach.single;
    // Code 58 is still returned; the flag additionally tells the caller of this function to send
    // no answer.
    if (cc == 58)
        *noAnswer = true;
    return cc == attachGoesOn ? 0 : cc;
}

} // namespace vask::intake
