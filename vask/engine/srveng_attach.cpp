/*
 * Puts a client's request on the contract that serves it and decides whether the contract's last
 * result goes out at once. attachClient finds or adds the client's entry in the contract's chain
 * under hClientTableMutex, then, with the mutex released, refreshes its identity, packet layout,
 * link counter and mode. The outcome goes back through dueNow and single in the AttachRequest and
 * through the return code. Link counters are measured against 60 times the renewal multiplier, a
 * ceiling resetLinkCounters applies to every contract in use, while findpoll folds each new
 * subscription interval into the contract's own.
 */
#include "vask/srveng_attach.h"

#include <cmath>
#include <cstring>
#include <new>

#include "runtime/word_access.h"
#include "srveng_contract_counts.h"
#include "vask/iplib_bucket.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_server.h"
#include "vask/srvdbase_users.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_removal.h"
#include "srveng_transport.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

// A delivery made at once carries the last result: a short one needs its sizes recomputed.
void renegotiateShort(Contract* contract)
{
    if (static_cast<int>(contract->sizeElements) < contract->header.outputSize)
        renegotiateContract(contract, contract->lastReturnCode);
}

// A caller retrying tells the property's and the server's signal functions.
void retrySignal(const Contract* contract)
{
    constexpr int retrying = 2;
    sendPrpSignal(contract->prpEntry, retrying, contract->id, contract->lastReturnCode);
    // The header's names may fill their fields with no terminator, so each copy has one more byte,
    // left zero.
    char device[64 + 1] = {}, property[64 + 1] = {}, module[6 + 1] = {};
    std::memcpy(device, contract->header.device, 64);
    std::memcpy(property, contract->header.property, 64);
    std::memcpy(module, contract->header.eqm, 6);
    sendContractSignal(module, device, property, retrying, contract->lastReturnCode);
}

using namespace vask::codes;
constexpr int lastCallBit = 0x80, firstCallBit = 0x40;
constexpr int immediateReason = 0x80, retryReason = 0x100;
constexpr int awaitingAck = 0x7fff;

bool isDataChangeLike(int mode)
{
    return mode == modeDataChange || mode == modeEvent;
}

long nowSeconds()
{
    return static_cast<long>(vask::cycleTime());
}

long nowMicroseconds()
{
    const double now = vask::cycleTime();
    return static_cast<long>((now - std::floor(now)) * 1e6);
}

// ms since the contract last ran, 65535 beyond 65535 s.
long sinceLastCall(const Contract* contract)
{
    const double then = static_cast<double>(contract->lastCallSeconds) + contract->lastCallMicroseconds / 1e6;
    const double elapsed = vask::cycleTime() - then;
    return elapsed >= 65536.0 ? 65535 : static_cast<long>(elapsed * 1000.0);
}

// A single call that has not had its answer yet.
bool owedSingle(const ContractClient* e)
{
    // The low three bits hold the plain mode; flags such as retry sit above them and must not
    // spoil the comparison.
    return (e->mode & 7) == modeSingle && e->renewalCounter != 0;
}

// The caller's entry that the request updates: the one of its link id, else one the caller
// holds (rather not a call still owed its answer). A single call with another link id leaves
// a live entry alone (a subscription, or another call) and is served on an entry of its own.
ContractClient* findInChain(Contract* contract, const ClnTblEntry* client, bool untold, const SubReqHdr* h)
{
    ContractClient* held = nullptr;
    for (ContractClient* e = contract->clients; e != nullptr; e = e->next) {
        // Another process at the client's address and port has entries of its own.
        if (e->client != client || ofAnotherProcess(e, client, untold))
            continue;
        if (e->subId == h->id)
            return e;
        // The first entry found is kept, unless it is a call still owed its answer and a later one
        // is not.
        if (held == nullptr || (owedSingle(held) && !owedSingle(e)))
            held = e;
    }
    // Returning null makes attachClient append a new entry. For other modes the held entry is
    // reused and takes over the request's link id.
    if (held != nullptr && (h->mode & 7) == modeSingle && held->renewalCounter != 0)
        return nullptr;
    return held;
}

// Lays out a delivery of the given bytes from its first block. With a payload of 1400, 3000 bytes
// become 3 blocks of at most 1400; an empty output still takes one block, so there is something to
// send.
void packetise(ContractClient* entry, const ClnTblEntry* client, int level, int bytes, int elementSize)
{
    const int payload = clientPacketPayload(client, level, elementSize);
    entry->blkNum = 1;
    entry->dataOffset = 0;
    entry->bytesLeft = entry->bytesTotal = bytes;
    entry->mtu = payload;
    // A jumbo delivery is not split: its one block holds all the bytes, whatever the payload.
    if (isJumboDelivery(client)) {
        entry->blkSize = bytes;
        entry->numBlks = 1;
    } else {
        entry->blkSize = bytes < payload ? bytes : payload;
        entry->numBlks = static_cast<std::uint16_t>(bytes == 0 || payload <= 0 ? 1 : (bytes + payload - 1) / payload);
    }
}

// Whether the attaching client gets its delivery now rather than at the next run.
bool deliveryDue(const AttachRequest& r, const ContractClient* entry, int fullMode)
{
    const int mode = fullMode & 7;
    // A new entry starts with counter 1, so a plain timer or single request on it stops here and
    // waits for a run; a new data-change or event link passes.
    if (!(fullMode == modeRetry || entry->renewalCounter == 0 || isDataChangeLike(mode)))
        return false;
    // The count already includes the attaching client, so 1 means it is alone and the age of the
    // result does not matter.
    if (r.contract->nClients <= 1)
        return true;
    const long since = sinceLastCall(r.contract);
    // A single call accepts the last result if it is no older than its own interval: at 1000 ms, a
    // run 400 ms ago will do.
    if (mode == modeSingle)
        return since <= r.header->interval;
    // Within 50 ms of the interval's end the client waits for the run instead: at 1000 ms, a
    // result aged 949 ms is sent and one aged 950 ms is not.
    if (mode == modeTimer)
        return since < r.header->interval - 50;
    return true;
}

} // namespace

// Returns a polling interval that suits both the new request and the contract's present one, never
// below MinPollingRate. A request below the minimum leaves a valid current interval alone.
int findpoll(int requested, int current)
{
    const int min = MinPollingRate;
    if (requested < min)
        return current < min ? min : current;
    if (current < min || requested == current || requested <= 1)
        return requested;
    if (current <= 1)
        return current;
    int big = requested > current ? requested : current;
    int small = requested > current ? current : requested;
    // Euclid's algorithm for the greatest common divisor, stopped before the result falls under
    // the minimum. With a minimum of 20, 1000 and 400 give 200, while 1000 and 990 leave a rest of
    // 10 and so give 990.
    while (small >= min) {
        const int rest = big % small;
        if (rest < min)
            break;
        big = small;
        small = rest;
    }
    return small;
}

// Gives the factor by which 60 is multiplied for a full link counter. A property's renewalLength
// of 300 gives 5, so a full counter of 300; without a length the global multiplier counts.
int getThisSubscriptionRenewalMultiplier(const Contract* contract, const ContractClient* client)
{
    const int length = contract->prpEntry != nullptr ? static_cast<int>(contract->prpEntry->renewalLength) : 0;
    int m = length != 0 ? length / 60 : gSubRenewalMultiplier;
    if (m <= 1) {
        // A factor of 1 or less is replaced by one drawn from the client's rate: 100 ms gives 10,
        // and a rate of 1000 ms or more, or below 1, gives 1.
        const int rate = client->pollingInterval;
        m = rate >= 1 && rate <= 999 ? 1000 / rate : 1;
    }
    if (m < 1)
        m = 1;
    // Clients of protocol 5 and below get at most 4, a full counter of 240, even where the
    // property asks for more.
    if (client->client != nullptr && client->client->vaskProtocol <= 5 && m > 4)
        m = 4;
    return m;
}

void resetLinkCounters()
{
    for (int i = 0; ContractList != nullptr && i < ncontracts; ++i) {
        Contract* contract = ContractList[i];
        if (contract == nullptr || contract->state == contractAvailable)
            continue;
        for (ContractClient* e = contract->clients; e != nullptr; e = e->next) {
            // Counters are only lowered to the present ceiling, never raised, so no link gains
            // time here.
            const int full = 60 * getThisSubscriptionRenewalMultiplier(contract, e);
            if (e->renewalCounter > full)
                e->renewalCounter = full;
        }
    }
}

int attachClient(AttachRequest& r)
{
    Contract* contract = r.contract;
    const SubReqHdr* h = r.header;
    bool appended = false, attached = false;
    // Its clients and interval change below.
    markContractChanged(contract);
    // A link that takes over another process's link id and start time ends that one's entry.
    endLinksTakenOver(r.client, r.untold, h->id, static_cast<std::uint32_t>(h->startTime));
    if (WaitForMutex(hClientTableMutex, -1) != 0)
        return 132;
    ContractClient* entry = findInChain(contract, r.client, r.untold, h);
    if (entry == nullptr) {
        if (!r.stock)
            addFollower(contract->header.eqm, r.client->username, 16);
        entry = new (std::nothrow) ContractClient{};
        if (entry == nullptr) {
            ReleaseSystemMutex(hClientTableMutex);
            return 74;
        }
        entry->client = r.client;
        // The entry goes in at the head of the chain, and both the contract's and the client's
        // counts rise with it while the mutex is held.
        entry->next = contract->clients;
        contract->clients = entry;
        ++contract->nClients;
        ++r.client->numContracts;
        entry->vaskProtocol = static_cast<std::int16_t>(r.level);
        entry->compCode = static_cast<std::int16_t>(contract->lastReturnCode);
        entry->renewalCounter = 1;
        appended = attached = true;
        if (vaskDebug)
            dbglog("append client %.16s to contract %d", r.client->username, contract->index);
    } else if (contract->nPending == 0) {
        // While nPending is not zero, attached stays false and the entry keeps its present block
        // numbers and offset. A chain entry with no counted client is revived, and the last-call
        // mark is taken off the contract.
        if (contract->nClients == 0) {
            contract->nClients = 1;
            contract->header.access &= static_cast<std::uint8_t>(~lastCallBit);
            if (vaskDebug)
                dbglog("re-activate contract (%.6s)/%.64s[%.64s]", contract->header.eqm, contract->header.device,
                       contract->header.property);
        }
        attached = true;
    }
    ReleaseSystemMutex(hClientTableMutex);

    // Must be worked out before startTime is overwritten below; it tells a repeated request of the
    // same link from a newly started one.
    const bool sameStart = entry->startTime == static_cast<std::uint32_t>(h->startTime);
    entry->pid = r.untold ? 0 : r.client->pid;
    entry->processWord = r.untold ? 0 : r.client->processWord;
    // Its own process asks for it: it lives (a renewal asked of it is had).
    entry->renewBy = 0;
    entry->renewalAskAt = 0;
    entry->pollingInterval = h->interval;
    entry->subId = h->id;
    entry->startTime = static_cast<std::uint32_t>(h->startTime);
    if (attached)
        packetise(entry, r.client, r.level, r.outputBytes, r.elementSize);
    const int m = getThisSubscriptionRenewalMultiplier(contract, entry);
    const int full = 60 * m;
    const int mode = h->mode & 7;

    // entry->mode is still the mode of the previous request here; the new one is stored only after
    // these decisions.
    if (entry->mode != awaitingAck) {
        if (mode != modeCancel) {
            gServerCycleNeedsScheduler = -1;
            if (vaskDebug > 3)
                dbglog("incoming request -> call scheduler");
        }
        if (h->startTime == networkStartTime) {
            if (!(contract->header.access & firstCallBit)) {
                if (vaskDebug)
                    dbglog("additional network client to contract");
                // Moves the last delivery back by the contract's interval, so 5000 ms takes off 5
                // seconds. Intervals up to 1000 ms are left alone.
                if (contract->pollingInterval > 1000)
                    entry->lastDeliverySeconds -= contract->pollingInterval / 1000;
            } else if (vaskDebug) {
                dbglog("initial network client for contract");
            }
        } else if (deliveryDue(r, entry, h->mode) && contract->lastReturnCode != cc_result_not_posted) {
            const bool udp = (r.client->inetProtocol & (transportUDP | transportUDP6)) != 0;
            // A known link whose counter is full gets data now only if its start time changed.
            // Below that, only a UDP data-change or event link with a new start time does: with
            // full at 60, a counter of 58 qualifies and 59 does not.
            const bool now = appended || h->mode == (modeRetry | modeSingle) ||
                             (entry->renewalCounter == full ? !sameStart
                                                            : isDataChangeLike(mode) && udp && !sameStart &&
                                                                  entry->renewalCounter < full - 1);
            if (now) {
                renegotiateShort(contract);
                r.dueNow = true;
                entry->xferReason = immediateReason;
                entry->lastDeliverySeconds = nowSeconds();
                entry->lastDeliveryMicroseconds = nowMicroseconds();
            }
        }
        // A timer or single request that arrives while the link is well alive counts as a
        // reconnect: with a multiplier of 1, counters 11 to 59. A new entry, at 1, never does.
        if (mode != modeCancel && !isDataChangeLike(mode) && entry->renewalCounter > 10 * m &&
            entry->renewalCounter < full) {
            msglog(0, "reconnecting to (%.6s)/%.64s[%.64s] from %.16s (+%d)", contract->header.eqm,
                   contract->header.device, contract->header.property, r.client->username, entry->renewalCounter);
            ++entry->reconnects;
            vask::addWord(gClientReconnects, 1u);
        }
        ++StaleData;
    }
    int requestMode = h->mode;
    if (requestMode & modeRetry) {
        msglog(0, "retrying (%.6s)/%.64s[%.64s] by %.16s", contract->header.eqm, contract->header.device,
               contract->header.property, r.client->username);
        // Replaces the immediate reason if one was set above.
        entry->xferReason = retryReason;
        ++StaleData;
        vask::addWord(gClientRetries, 1u);
        entry->retrying = -1;
        requestMode &= 7;
        // A contract that has not run has nothing to resize to: its clients keep the whole
        // output packetised above (a client retrying at a restarted server makes it anew).
        if (contract->lastReturnCode != cc_result_not_posted)
            renegotiateContract(contract, contract->lastReturnCode);
        retrySignal(contract);
    }
    entry->mode = static_cast<std::int16_t>(requestMode);
    switch (mode) {
    case modeDataChange:
    case modeTimer:
    case modeEvent:
        // A counter already at full - 1 or more is not refilled.
        if (entry->renewalCounter < full - 1)
            entry->renewalCounter = full;
        contract->pollingInterval = findpoll(h->interval, contract->pollingInterval);
        break;
    case modeSingle:
        vask::addWord(gSingleLinkCount, 1u);
        entry->renewalCounter = 1;
        // Asked again: its wait starts anew.
        entry->waitStart = 0;
        // A known client asking again while an own-thread contract is active stops here, before
        // the last-call time is touched and with single not set.
        if (contract->state == contractActive && contract->separateThread && !appended)
            return 0;
        // An expired contract under retry is marked as both first and last call.
        if (contract->state == contractExpired && entry->retrying) {
            contract->lastCallSeconds = nowSeconds();
            contract->header.access |= 0xC0;
            renegotiateShort(contract);
        } else if (!r.dueNow) {
            // Puts the last run far in the past so that the contract counts as overdue. This is
            // skipped when dueNow is set, as the last result is then what gets delivered.
            contract->lastCallSeconds = 1;
            contract->lastCallMicroseconds = 0;
        }
        if (contract->pollingInterval == 0)
            contract->pollingInterval = entry->pollingInterval;
        if (contract->nClients == 1)
            contract->header.access |= lastCallBit;
        r.single = true;
        break;
    default:
        if (r.client != getNetworkClientFromList()) {
            // Only the last remaining client winds the contract down. A contract made by this very
            // request has nothing to end and gives 58.
            if (contract->nClients == 1) {
                if (r.made)
                    return 58;
                // The counter is read before it is cleared below, so a link already ended does not
                // ask for a last call again.
                if (entry->renewalCounter != 0)
                    contract->header.access |= lastCallBit;
                contract->lastCallSeconds = 2;
                contract->lastCallMicroseconds = 0;
                contract->nPending = 0;
            }
            entry->renewalCounter = 0;
        }
        break;
    }
    if (vaskDebug > 2)
        dbglog("link counter set to %d for %.16s (mode %d)", entry->renewalCounter, r.client->username, h->mode);
    return attachGoesOn;
}
