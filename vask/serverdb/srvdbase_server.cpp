/*
 * Makes calls to a module within the same process, and keeps the contract and client limits, the
 * contract signal callback and the baseline reset. ExecLocalLink builds a Contract from a link
 * name, has the property checked, lets the module write into a private work area and copies the
 * result to the caller. Failures come back as numbers, here 20 for an unusable argument and 86 for
 * a module that is not found.
 */
#include "vask/srvdbase_server.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "vask/srveng_contract.h"
#include "vask/srveng_legality.h"
#include "runtime/ttycmd_neighbours.h"  // flushContractTable
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_tables.h"
#include "vask/swaplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_time.h"

int MaxNumContracts = 1000;
int MaxNumClients = 100;

namespace {

// One callback serves the whole process: a later SetContractSignalFunction replaces function, mask
// and reference together, and a null function turns signals off.
ContractSignalFcn gConSigfcn = nullptr;
int gConSigMask = 0;
void* gConSigRef = nullptr;

constexpr int coercionBits = 0xf000;

// Bytes of count elements of format, records of the tagged structure for STRUCT.
long long outputLength(const DTYPE* output)
{
    long long length = static_cast<long long>(output->elemCount) * GetFormatSize(output->format) +
                       GetFormatHeaderSize(output->format);
    if (output->format % 256 + 512 == 519) {
        // The extra byte terminates a tag that fills all 16 characters.
        char tag[16 + 1] = "";
        std::memcpy(tag, output->tag, 16);
        length *= GetStructSize(tag);
    }
    return length;
}

} // namespace

int GetContractListCapacity()
{
    return ContractListCapacity;
}

int GetClientListCapacity()
{
    return ClientListCapacity;
}

void SetContractListCapacity(int capacity)
{
    // Values up to 9 are ignored without a log line. An accepted value goes to MaxNumContracts,
    // while GetContractListCapacity reads ContractListCapacity.
    if (capacity <= 9)
        return;
    MaxNumContracts = capacity;
    feclog("Set contract list capacity to %d", capacity);
}

void SetClientListCapacity(int capacity)
{
    if (capacity <= 4)
        return;
    MaxNumClients = capacity;
    feclog("Set client list capacity to %d", capacity);
}

int FlushContractTable()
{
    return flushContractTable();
}

int hasContractSignalFunction()
{
    return gConSigfcn != nullptr ? -1 : 0;
}

void SetContractSignalFunction(ContractSignalFcn fn, int mask, void* reference)
{
    gConSigfcn = fn;
    gConSigMask = mask;
    gConSigRef = reference;
}

void sendContractSignal(const char* module, const char* device, const char* property, int signal, int value)
{
    // The signal must share a bit with the mask: mask 0x6 passes signal 0x2 and drops 0x1. The
    // callback takes value before signal, unlike this function.
    if (gConSigfcn != nullptr && (signal & gConSigMask) != 0)
        gConSigfcn(module, device, property, value, signal, gConSigRef);
}

int ResetServerBaseline(const char* module)
{
    // Tested here because getExportListItem takes null as INTEQM, and that module's baseline would
    // be reset instead.
    if (module == nullptr)
        return 20;
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return 86;
    item->baselineTime = std::time(nullptr);
    return 0;
}

int ExecLocalLink(const char* name, const char* property, DTYPE* output, DTYPE* input, short access)
{
    if (name == nullptr)
        return 20;
    char link[128 + 1];
    std::snprintf(link, sizeof link, "%s", name);
    const std::size_t moduleLength = std::strcspn(link, "/\\");
    if (moduleLength == 0)
        return 20;
    char device[64 + 1];
    // "ABC/DEV1/X" gives module ABC and device DEV1. The device is copied before the separator is
    // overwritten below, since the separator tells whether a device was given.
    std::snprintf(device, sizeof device, "%.64s", link[moduleLength] != '\0' ? link + moduleLength + 1 : "");
    device[std::strcspn(device, "/\\")] = '\0';
    link[moduleLength] = '\0';
    Contract contract{};
    contract.index = -1;
    contract.sigStatus = 129;
    contract.eqmEntry = GetExportListItem(link);
    if (contract.eqmEntry == nullptr)
        return 86;
    ContractHeader& h = contract.header;
    std::memcpy(h.eqm, contract.eqmEntry->localName, strnlen(contract.eqmEntry->localName, 6));
    std::memcpy(h.device, device, strnlen(device, sizeof h.device));
    if (property != nullptr)
        std::memcpy(h.property, property, strnlen(property, sizeof h.property));
    if (h.property[0] == '\0')
        return 20;
    h.access = static_cast<std::uint8_t>(access);
    long long length = output != nullptr ? outputLength(output) : 0;
    if (output != nullptr) {
        // The header counts a structure in bytes and other formats in elements.
        h.outputSize = static_cast<std::int32_t>(output->format % 256 + 512 == 519 ? length : output->elemCount);
        h.outputFormat = static_cast<std::uint8_t>(output->format);
        std::memcpy(h.outputTag, output->tag, sizeof h.outputTag);
    }
    if (input != nullptr) {
        h.inputSize = static_cast<std::int32_t>(input->format % 256 + 512 == 519 ? outputLength(input) : input->elemCount);
        h.inputFormat = static_cast<std::uint8_t>(input->format);
        std::memcpy(h.inputTag, input->tag, sizeof h.inputTag);
        contract.inBuf = static_cast<unsigned char*>(input->data);
        contract.inBytes = contract.inBuf != nullptr ? static_cast<std::int32_t>(outputLength(input)) : 0;
    }
    char status[192];
    char propertyName[64 + 1] = {};
    std::memcpy(propertyName, h.property, 64);
    // The check gets the property name in a writable buffer, and the header takes back whatever it
    // leaves there.
    if (const int illegal = IsIllegalProperty(contract.eqmEntry->localName, propertyName, device, nullptr,
                                              static_cast<std::uint16_t>(access), nullptr, &contract.prpEntry, status))
        return illegal;
    std::memcpy(h.property, propertyName, sizeof h.property);
    // A local call reaches registered properties only; a write the entry that takes it.
    if (access & 2)
        contract.prpEntry = GetPropertyListStructEx(contract.eqmEntry->localName, propertyName, device, lookupWritable);
    if (contract.prpEntry == nullptr)
        return 36;
    SetDataTimeStamp(makeDataTimeStamp());
    // A call that is to run in a separate thread is refused with 38 instead of being made here.
    if (callEqmInSeparateThread(contract.eqmEntry->localName, propertyName, static_cast<std::uint16_t>(access)))
        return 38;
    // The module writes into a work area of the output's length; the caller's buffer gets a
    // copy of what fits it.
    const long long capacity = output != nullptr && output->data != nullptr ? length : 0;
    std::vector<unsigned char> work(static_cast<std::size_t>(length > 0 ? length : 0));
    contract.outBuf = work.empty() ? nullptr : work.data();
    contract.outCapacity = static_cast<std::int32_t>(work.size());
    contract.sizeElements = static_cast<std::uint32_t>(h.outputSize);
    int result = doContract(&contract, -1);
    // The low twelve bits go to the renegotiation as a code, the bits above are flags: 0x4010
    // passes on 0x010. A length of zero clears 0x4000 again.
    if (result & coercionBits) {
        length = renegotiateContract(&contract, result & 0xfff);
        if (length == 0)
            result &= ~0x4000;
        // A caller with 0x4000 in access learns the new element count: 40 bytes of a 4-byte format
        // give 10. The max keeps a format size of 0 from dividing.
        if ((access & 0x4000) && output != nullptr)
            output->elemCount = static_cast<std::uint32_t>(length / std::max(1, GetFormatSize(output->format)));
    }
    result &= ~0x2000;
    // Renegotiation may have changed length: for a 100-byte output, 40 copies 40 bytes and 200
    // copies only 100. Without a data buffer capacity is 0 and nothing is copied.
    const long long copied = std::min({length, capacity, static_cast<long long>(work.size())});
    if (copied > 0)
        std::memcpy(output->data, contract.outBuf, static_cast<std::size_t>(copied));
    // Freed only after outBuf has been read; free accepts a null adjBuf.
    std::free(contract.adjBuf);
    return result;
}
