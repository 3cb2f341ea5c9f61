#include "vask/srveng_records.h"

#include <cstddef>
#include <cstring>

#include "vask/iplib_udpcall.h"
#include "vask/syslib_time.h"

AssemblyEntry conprg[assemblySlots] = {};
WriteAccessEntry wrAccTbl[writeAccessRecords] = {};
int wrAccTblPtr = -1;
int gEqmFcnContractTableId = -1;

namespace {

// Property, device, module name and both sizes, then formats and tags.
constexpr std::size_t identityHead = offsetof(ContractHeader, hEqm);
constexpr std::size_t formatsAndTags = sizeof(ContractHeader) - offsetof(ContractHeader, inputFormat);
static_assert(identityHead == 144 && formatsAndTags == 34, "the identity's parts as the wire has them");
constexpr unsigned readWrite = 0x3;
constexpr std::size_t leadingName = 8;
constexpr std::size_t tagWidth = 16;

std::uint16_t contractIdCounter = 0;

bool idTaken(std::uint16_t id)
{
    for (int i = 0; ContractList != nullptr && i < ncontracts; ++i) {
        const Contract* c = ContractList[i];
        if (c != nullptr && c->state != contractAvailable && c->id == id)
            return true;
    }
    return false;
}

template <std::size_t N>
void copyField(char (&to)[N], const char* from, std::size_t width)
{
    std::memset(to, 0, N);
    if (from != nullptr)
        std::strncpy(to, from, width < N ? width : N);
}

} // namespace

int concmp(const ContractHeader* a, const ContractHeader* b)
{
    if (a == nullptr || b == nullptr)
        return -1;
    // Request intake compares a request with every contract of the table, among them the
    // expired single calls kept for revival: the names' first characters, where contracts
    // mostly differ, go first.
    if (std::memcmp(a->device, b->device, leadingName) != 0 || std::memcmp(a->property, b->property, leadingName) != 0)
        return -1;
    if (std::memcmp(a, b, identityHead) != 0)
        return -1;
    if (std::memcmp(&a->inputFormat, &b->inputFormat, formatsAndTags) != 0)
        return -1;
    return ((a->access ^ b->access) & readWrite) == 0 ? 0 : -1;
}

int contractsEqual(const ContractHeader* a, const ContractHeader* b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    const bool equal = std::memcmp(a, b, identityHead) == 0 && ((a->access ^ b->access) & readWrite) == 0 &&
                       a->inputFormat == b->inputFormat && a->outputFormat == b->outputFormat &&
                       std::strncmp(a->inputTag, b->inputTag, tagWidth) == 0 &&
                       std::strncmp(a->outputTag, b->outputTag, tagWidth) == 0;
    return equal ? -1 : 0;
}

std::uint16_t getNextFreeContractID()
{
    // Wraps from 65535 to 0 like the 16-bit id it is. Tables hold fewer contracts than there
    // are ids (allocServerTables), so one lap finds a free one; it never goes round for ever.
    for (long step = 0; step <= 0xFFFF; ++step)
        if (!idTaken(++contractIdCounter))
            break;
    return contractIdCounter;
}

void appendWriteAccessTable(const Contract* contract)
{
    if (contract == nullptr)
        return;
    wrAccTblPtr = (wrAccTblPtr + 1) % writeAccessRecords;
    WriteAccessEntry& record = wrAccTbl[wrAccTblPtr];
    const ClnTblEntry* client = contract->clients != nullptr ? contract->clients->client : nullptr;
    std::memset(record.addr, 0, sizeof record.addr);
    if (client != nullptr) {
        copyField(record.user, client->username, sizeof client->username);
        char text[sizeof record.addr + 1] = "";
        if (inetStrAdr(&client->address, text, 0) == 0)
            std::memcpy(record.addr, text, sizeof record.addr);
        record.port = inetPort(&client->address);
    } else {
        std::memset(record.user, 0, sizeof record.user);
        record.port = 0;
    }
    copyField(record.prp, contract->header.property, sizeof contract->header.property);
    copyField(record.dev, contract->header.device, sizeof contract->header.device);
    copyField(record.eqm, contract->header.eqm, sizeof contract->header.eqm);
    record.timestamp = gServerDataTimeStamp;
}
