#include "srveng_delivery.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/word_access.h"
#include "srveng_contract_counts.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/iplib_bucket.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_server.h"
#include "srveng_answers.h"
#include "vask/srveng_attach.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_processes.h"
#include "vask/srveng_removal.h"
#include "vask/srveng_send.h"
#include "srveng_transport.h"
#include "vask/srvip.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

std::atomic<int> StaleData{0};

namespace {

constexpr int fullStatus = 192, shortStatus = 32;
using namespace vask::codes;
constexpr int signalResult = 0x10;
constexpr unsigned consistencyEvery = 10;

std::atomic<unsigned> deliveryPasses{0};

int levelOf(const ClnTblEntry* client, const ContractClient* entry)
{
    return client->vaskProtocol != 0 ? client->vaskProtocol : entry->vaskProtocol;
}

// The client's next entry in the contract's chain after `after` (from the start: null). A
// client holds more than one while a single call of another link is served beside its
// subscription.
ContractClient* nextEntry(Contract* c, const ClnTblEntry* client, const ContractClient* after)
{
    ContractClient* e = after == nullptr ? c->clients : (after->next != after ? after->next : nullptr);
    for (; e != nullptr; e = e->next != e ? e->next : nullptr)
        if (e->client == client)
            return e;
    return nullptr;
}

// The packet being filled for one client: its response header's room first.
struct Packet {
    ClnTblEntry* client = nullptr;
    int level = 0;
    int capacity = 0;  // 0: no bound (a jumbo client)
    int segments = 0;
    bool send = true;
    bool firstOfMany = false;
    bool jumbo = false;
    std::vector<unsigned char> bytes;  // the header's room is made with the first item

    void reset(int lvl)
    {
        level = lvl;
        segments = 0;
        send = true;
        firstOfMany = false;
        bytes.clear();
    }
    // Room for itemBytes more, the header's first in an empty packet: a pass that finds
    // nothing due allocates nothing, and a packet of one item allocates once.
    unsigned char* grow(int itemBytes)
    {
        if (bytes.empty()) {
            const std::size_t header = static_cast<std::size_t>(responseHeaderSize(level));
            bytes.reserve(header + static_cast<std::size_t>(itemBytes));
            bytes.assign(header, 0);
        }
        const std::size_t at = bytes.size();
        bytes.resize(at + static_cast<std::size_t>(itemBytes), 0);
        return bytes.data() + at;
    }
    bool empty() const { return segments == 0; }
    // 0 when nothing was sent.
    bool flush()
    {
        if (empty())
            return false;
        prepOutgoingResponseHdr(level, static_cast<int>(bytes.size()), segments, bytes.data());
        // A whole result may pass 64 KB: the short header's length then takes 32 bits.
        if (jumbo && level <= 6) {
            const auto total = static_cast<std::uint32_t>(bytes.size());
            std::memcpy(bytes.data(), &total, sizeof total);
        }
        if (send)
            sendToPeer(client, bytes.data(), static_cast<int>(bytes.size()), sendReply, firstOfMany ? 1 : 0);
        reset(level);
        return true;
    }
};

int statusBytes(int level)
{
    return level <= 5 ? shortStatus : fullStatus;
}

// Redirections and the codes naming a needed tag go to the caller in a packet of their own.
bool needsSingleDelivery(int code)
{
    const int low = code & 0xfff;
    return low == 121 || low == 130 || low == 157 || low == 167;
}

// The status block of an error as the caller reads it: a redirection's target (its short
// form at level 5, and the caller is served it once), the tag a member needs, a system
// code's short text (the module's words explain an access denial alone), or the words of the
// module for a code an application registered, else that code's own text; zeros without a
// module entry. A denial without words and data not held here end the subscription.
void putStatus(const Contract* c, ContractClient* e, int level, int code, unsigned char* out, int length)
{
    std::memset(out, 0, static_cast<std::size_t>(std::max(0, length)));
    if (c->eqmEntry == nullptr || length <= 0)
        return;
    const int low = code & 0xfff;
    if (low == 121 || low == 130) {
        unsigned char block[fullStatus];
        const int n = putRedirectionStatus(level, c->statusText, static_cast<int>(sizeof c->statusText), block);
        std::memcpy(out, block, static_cast<std::size_t>(std::min(n, length)));
        e->renewalCounter = 1;
        return;
    }
    constexpr std::size_t tagBytes = 16, codeTextBytes = 32;
    const char* text = c->statusText;
    std::size_t width = sizeof c->statusText;
    char registered[codeTextBytes + 1] = {};
    if (low == 157 || low == 167) {
        width = tagBytes;
    } else if (low < GetErrorListSize()) {
        if (low != cc_access_denied || c->statusText[0] == '\0') {
            if (low == cc_access_denied || low == cc_data_not_local)
                e->renewalCounter = 1;
            text = cc2str(low);
            width = codeTextBytes;
        }
    } else if (c->statusText[0] == '\0') {
        text = GetErrorText(low, registered, static_cast<int>(codeTextBytes));
        width = codeTextBytes;
    }
    std::memcpy(out, text, std::min(strnlen(text, width), static_cast<std::size_t>(length)));
}

// A result that reaches its client well after it fell due counts as a miss of that client.
void countLateData(const Contract* c, ContractClient* e, double now)
{
    if (now <= 0 || e->lastDeliverySeconds == 0)
        return;
    const int mode = e->mode & 7;
    const long allowed = mode == modeDataChange || mode == modeEvent ? e->pollingInterval + 60L : 2L * e->pollingInterval;
    const long late = msSince(e->lastDeliverySeconds, e->lastDeliveryMicroseconds, now);
    if (late <= allowed)
        return;
    if (vaskDebug > 1)
        dbglog("[%d] %.256s -> returning late data (%d > %d ms)", c->index, contractKeyOf(nullptr, c),
               static_cast<int>(late), static_cast<int>(allowed));
    ++e->misses;
    vask::addWord(gClientMisses, 1u);
}

void completeTransfer(Contract* c, ContractClient* e, double now)
{
    countLateData(c, e, now);
    e->xferReason = 0;
    if (e->renewalCounter > 0)
        --e->renewalCounter;
    if ((e->mode & 7) == modeCancel)
        e->renewalCounter = 0;
    e->blkNum = 1;
    e->dataOffset = 0;
    e->bytesLeft = e->bytesTotal;
    ReturnToServerCycle = 0;
    c->nPending = 0;
}

void continueTransfer(ContractClient* e)
{
    ReturnToServerCycle = static_cast<unsigned>(e->numBlks - e->blkNum);
    ++e->blkNum;
    e->dataOffset += e->blkSize;
    e->bytesLeft = e->bytesTotal - e->dataOffset;
    e->blkSize = e->mtu > 0 ? std::min(e->bytesLeft, e->mtu) : e->bytesLeft;
    ++StaleData;
}

// While a contract's run is out in a thread of its own, its record holds no result of that run:
// the module may be writing a buffer of its own (a property buffer) in the run's thread, and
// the record's code reads "not ready" since the launch. A delivery that carries data waits,
// still owed, for the collection, whose pass delivers it with the run's result, as a caller of
// a contract run in the cycle waits for the cycle. A status block reads only the record and
// goes at once.
bool waitsForOwnThreadRun(const Contract* c, const ContractClient* e)
{
    const int code = e->compCode;
    const bool statusOnly = code != 0 && !(code & contractWithData);
    return c->ownRun != nullptr && !statusOnly;
}

// One block of the entry's pending transfer into the packet: false when it can never fit.
// status tells whether it went as a status block (the transfer is then complete).
bool addItem(Packet& p, Contract* c, ContractClient* e, bool jumbo, bool& status)
{
    const int level = levelOf(p.client, e);
    if (level != p.level) {
        p.flush();
        p.reset(level);
    }
    const int code = e->compCode;
    status = code != 0 && !(code & contractWithData);
    const int statusSize = statusBytes(level);
    const unsigned char* data = c->noCompare ? c->outBuf : (c->deliveryBuf != nullptr ? c->deliveryBuf : c->outBuf);
    int offset = 0, block = statusSize;
    if (!status) {
        offset = jumbo ? 0 : std::max(0, e->dataOffset);
        block = jumbo ? e->bytesTotal : std::min(e->blkSize, e->bytesTotal - offset);
        block = std::max(0, block);
    }
    const int subHeader = subResponseHeaderSize(level);
    const int itemBytes = subHeader + block;
    if (p.capacity > 0 && responseHeaderSize(level) + itemBytes > p.capacity)
        return false;
    if (!p.empty() && (needsSingleDelivery(code) || (p.capacity > 0 && static_cast<int>(p.bytes.size()) + itemBytes > p.capacity)))
        p.flush();
    SubResponse s{};
    s.msgSize = static_cast<std::uint32_t>(itemBytes);
    s.subId = e->subId;
    s.compCode = static_cast<std::int16_t>(code);
    s.numBlks = jumbo || status ? 1 : e->numBlks;
    s.blkNum = jumbo || status ? 1 : e->blkNum;
    s.mtu = e->mtu;
    s.dataFormat = c->header.outputFormat;
    // While another process's coming asks the entry's own to renew it, its link reads a
    // counter that makes it ask at once.
    s.counter = static_cast<std::uint16_t>(e->renewBy != 0 ? std::min(e->renewalCounter, renewalAskedCounter)
                                                            : e->renewalCounter);
    s.vaskProtocol = static_cast<std::int16_t>(level);
    s.xferReason = e->xferReason;
    s.starttime = e->startTime;
    s.statusSize = static_cast<std::uint16_t>(code != 0 ? statusSize : 0);
    s.statusCode = static_cast<std::uint16_t>(c->lastReturnCode);
    s.tvSec = c->tv_sec;
    s.tvUsec = c->tv_usec;
    s.userStamp = c->userStamp;
    s.sysStamp = c->sysStamp;
    // What was asked beside what is valid now: a client with a DEFAULT output learns its size.
    s.dataSize = c->header.outputSize;
    s.sizeElements = static_cast<std::int32_t>(c->sizeElements);
    unsigned char* item = p.grow(itemBytes);
    if (prepOutgoingSubResponseHdr(level, s, item) != 0) {
        p.bytes.resize(p.bytes.size() - static_cast<std::size_t>(itemBytes));
        return true;
    }
    unsigned char* body = item + subHeader;
    if (status) {
        putStatus(c, e, level, code, body, block);
    } else {
        // The data end where the output's elements end; an error's status fills the rest.
        const int format = c->header.outputFormat + 512;
        const int dataEnd = (code & 0xfff) != 0 ? c->header.outputSize * std::max(0, GetFormatSize(format)) : e->bytesTotal;
        const int dataPart = std::clamp(std::min(dataEnd, c->outCapacity) - offset, 0, block);
        if (dataPart > 0 && data != nullptr)
            std::memcpy(body, data + offset, static_cast<std::size_t>(dataPart));
        if (dataPart < block && (code & 0xfff) != 0)
            putStatus(c, e, level, code, body + dataPart, block - dataPart);
    }
    ++p.segments;
    // The local service module's error answers are built but stay here.
    if (std::strncmp(c->header.eqm, "_SRV__", 6) == 0 && code != 0)
        p.send = false;
    if (!jumbo && !status && e->numBlks > 1 && e->blkNum == 1)
        p.firstOfMany = true;
    if (vaskDebug > 2)
        dbglog("[%d] %.256s <%d> %d bytes %d elems (blk %d of %d) to %.16s (+%d)", c->index,
               contractKeyOf(nullptr, c), code, itemBytes, static_cast<int>(c->sizeElements), s.blkNum,
               s.numBlks, p.client->username, e->renewalCounter);
    if (needsSingleDelivery(code))
        p.flush();
    return true;
}

// After a contract in which the client was found: a spent entry leaves, an empty contract is
// expired (a SINGLE caller's, when removal is retarded) or freed.
void settleContract(Contract* c, ContractClient* e)
{
    if (e->renewalCounter != 0)
        return;
    const int mode = e->mode & 7;
    removeClientFromContract(e, c->index);
    if (c->nClients > 0 || c->state == contractAvailable)
        return;
    if (c->sigDue) {
        if (c->eqmEntry != nullptr)
            sendContractSignal(c->eqmEntry->localName, c->header.device, c->header.property, signalResult,
                               c->lastReturnCode);
        sendPrpSignal(c->prpEntry, signalResult, c->id, c->lastReturnCode);
        c->sigDue = 0;
    }
    if (gRetardSingleContractRemoval && mode == modeSingle) {
        markContractChanged(c);
        if (c->state != contractExpired)
            ++nExpiredContracts;
        c->state = contractExpired;
        c->header.access &= static_cast<std::uint8_t>(~0xC0);
        c->pollingInterval = 1000;
        c->clients = nullptr;
        c->nClients = 0;
    } else if (removeContractTableEntry(c->index) == 0) {
        ++nExpiredContracts;
    }
}

// Step of a consistency pass: a client's count of contracts follows the tables, and one in
// none is taken out of every contract.
void checkContractCount(ClnTblEntry* client, int found)
{
    if (client->numContracts != found) {
        if (vaskDebug) {
            char address[64] = "";
            inetStrAdr(&client->address, address, 1);
            dbglog("adjust number of contracts for client %.16s @ %.40s from %d to %d", client->username, address,
                   client->numContracts, found);
        }
        client->numContracts = static_cast<std::int16_t>(found);
    }
    if (found == 0)
        removePhantomClientFromContracts(client, "not found in contract tables", -1);
}

// The contract slots a pass walks: all, or only the given contract's (the express path),
// whose record stays in the slot it was made in.
std::pair<int, int> contractSlots(const Contract* only)
{
    if (only != nullptr && ContractList != nullptr && only->index >= 0 && only->index < ncontracts &&
        ContractList[only->index] == only)
        return {only->index, only->index + 1};
    return {0, ncontracts};
}

} // namespace

int doDelivery(double* now, ClnTblEntry* only, Contract* onlyContract, int flush)
{
    int limit = gBurstLimit;
    bool sent = false, flushSent = false;
    // Every tenth pass over all clients also checks each one's count of contracts.
    const bool consistency = only == nullptr && ++deliveryPasses % consistencyEvery == 0;
    Packet p;
    for (int ci = 0; ClnTbl != nullptr && ci < nconsumers; ++ci) {
        ClnTblEntry* client = ClnTbl[ci];
        if (client == nullptr || (only != nullptr && client != only))
            continue;
        // A pass for one client leaves it in place: its caller still holds it.
        if (only == nullptr && isDisposableClient(client) && removeClientTableEntry(ci) == 0) {
            --ci;
            continue;
        }
        const bool tcp = isTcpKind(client->inetProtocol) != 0;
        if (flush && !tcp)
            continue;
        const bool jumbo = isJumboDelivery(client) != 0;
        p.client = client;
        p.capacity = 0;
        p.jumbo = jumbo;
        p.reset(client->vaskProtocol != 0 ? client->vaskProtocol : 7);
        // Every contract is looked at, in a consistency pass too: a count of contracts that is
        // too low is found only by walking past it.
        int found = 0;
        bool cut = false;  // the walk ended at a block of a longer transfer or a jumbo item
        const auto [first, end] = contractSlots(onlyContract);
        for (int k = first; ContractList != nullptr && k < end && !cut; ++k) {
            Contract* c = ContractList[k];
            if (c == nullptr || (onlyContract != nullptr && c != onlyContract))
                continue;
            if (c->state == contractAvailable) {
                c->nPending = 0;
                continue;
            }
            for (ContractClient* e = nextEntry(c, client, nullptr); e != nullptr && !cut;) {
                // Taken before the entry may leave the chain.
                ContractClient* next = nextEntry(c, client, e);
                ++found;
                if (tcp && client->socket == 0) {
                    e->renewalCounter = 0;
                } else if (e->xferReason != 0 && e->renewalCounter != 0 && !waitsForOwnThreadRun(c, e)) {
                    if (tcp)
                        limit = gTcpBurstLimit;
                    const int level = levelOf(client, e);
                    p.capacity = jumbo ? 0
                                       : clientPacketPayload(client, level, 0) + subResponseHeaderSize(level) +
                                             responseHeaderSize(level);
                    bool status = false;
                    if (!addItem(p, c, e, jumbo, status)) {
                        e->renewalCounter = 0;
                    } else {
                        cut = jumbo || (!status && e->numBlks > 1);
                        if (status || jumbo || e->blkNum >= e->numBlks)
                            completeTransfer(c, e, now != nullptr ? *now : 0);
                        else
                            continueTransfer(e);
                    }
                }
                settleContract(c, e);
                // The chain is gone with its last entry.
                if (c->nClients == 0 || c->state == contractAvailable)
                    break;
                e = next;
            }
        }
        if (consistency && !cut)
            checkContractCount(client, found);
        if (p.flush()) {
            sent = true;
            flushSent = flushSent || flush || jumbo;
        }
    }
    if (!sent && !flush)
        StaleData = 0;
    if (flushSent)
        return -1;
    if (!flush && StaleData > 0)
        --StaleData;
    return limit;
}
