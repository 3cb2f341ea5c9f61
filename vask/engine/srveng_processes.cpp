#include "vask/srveng_processes.h"

#include "vask/iplib.h"
#include "vask/srveng_attach.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_removal.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

constexpr int immediateReason = 0x80;

bool ofProcess(const ContractClient* e, std::int32_t pid, std::uint16_t word)
{
    return !otherProcesses(e->pid, e->processWord, pid, word);
}

// A subscription, not a call (which ends with its answer) nor a cancel.
bool subscribed(const ContractClient* e)
{
    const int mode = e->mode & 7;
    return mode != modeSingle && mode != modeCancel && e->renewalCounter > 0;
}

// Marks the entry for a delivery of the contract's last result: its counter asks its link to
// renew. The pass that finds the mark counts it (endEntriesNotRenewed).
void askNow(const Contract* contract, ContractClient* e, double now)
{
    if (e->xferReason != 0 || e->blkNum > 1 || contract->state != contractActive ||
        contract->lastReturnCode == vask::codes::cc_result_not_posted)
        return;
    e->xferReason = immediateReason;
    e->lastDeliverySeconds = static_cast<long>(now);
    e->lastDeliveryMicroseconds = static_cast<long>((now - static_cast<double>(static_cast<long>(now))) * 1e6);
    gServerCycleNeedsScheduler = -1;
}

template <typename Visit>
void forEachEntryOf(const ClnTblEntry* client, Visit visit)
{
    for (int i = 0; ContractList != nullptr && i < ncontracts; ++i) {
        Contract* contract = ContractList[i];
        if (contract == nullptr || contract->state == contractAvailable)
            continue;
        for (ContractClient* e = contract->clients; e != nullptr; e = e->next != e ? e->next : nullptr)
            if (e->client == client && !visit(contract, e))
                return;
    }
}

bool hasEntries(const ClnTblEntry* client, std::int32_t pid, std::uint16_t word)
{
    bool found = false;
    forEachEntryOf(client, [&](const Contract*, const ContractClient* e) {
        found = ofProcess(e, pid, word);
        return !found;
    });
    return found;
}

// Asks the entry's process to renew it within its time.
void askToRenew(const Contract* contract, ContractClient* e, double now)
{
    e->renewalAskAt = 0;
    e->renewBy = now + otherProcessRenewalSeconds;
    askNow(contract, e, now);
}

// The subscriptions of the processes other than the one named: renewed by a process that
// lives, they end at their time otherwise. A time asked already stands. Asked at once, or when
// the window of the last round ends (askAt).
int askOthersToRenew(const ClnTblEntry* client, std::int32_t pid, std::uint16_t word, double now, double askAt)
{
    int asked = 0;
    forEachEntryOf(client, [&](const Contract* contract, ContractClient* e) {
        if (ofProcess(e, pid, word) || !subscribed(e) || e->renewBy != 0)
            return true;
        if (askAt == 0)
            askToRenew(contract, e, now);
        else if (e->renewalAskAt == 0)
            e->renewalAskAt = askAt;
        ++asked;
        return true;
    });
    return asked;
}

} // namespace

void noteRequestingProcess(ClnTblEntry* client, std::int32_t pid, std::uint16_t word, double now)
{
    if (client == nullptr)
        return;
    if (pid <= 0) {
        // A process that tells no id beside one that does: its links may take over the other's.
        if (client->pid > 0)
            client->otherProcessLinks = -1;
        return;
    }
    const bool other = otherProcesses(client->pid, client->processWord, pid, word);
    const std::int32_t was = client->pid;
    // A word of 0 tells none: the one kept stays the process's, unless the id is another's.
    if (word != 0 || pid != was)
        client->processWord = word;
    client->pid = pid;
    // The same process as the last packet's, or one whose entries are here already (a second
    // live process behind the port, asked before): nothing new.
    if (!other || client->numContracts <= 0 || hasEntries(client, pid, word))
        return;
    client->otherProcessLinks = -1;
    // A live process renews at once and is back without a wait, so each one-time call of a
    // second process (or of a sender of the address) would ask all its subscriptions again: one
    // round a window. One that comes within it is the pass's at its end, so that the
    // subscriptions of a process that ended meanwhile still end; a clock set back ends it.
    const double since = now - client->renewalsAskedAt;
    if (client->renewalsAskedAt != 0 && since >= 0 && since < otherProcessRenewalSeconds) {
        askOthersToRenew(client, pid, word, now, client->renewalsAskedAt + otherProcessRenewalSeconds);
        return;
    }
    if (const int asked = askOthersToRenew(client, pid, word, now, 0); asked > 0) {
        client->renewalsAskedAt = now;
        char address[40 + 8] = "";
        inetStrAdr(&client->address, address, 1);
        feclog("client %.16s at %.40s is process %d now, was %d: the other process's %d subscriptions end unless "
               "it renews them",
               client->username, address, static_cast<int>(pid), static_cast<int>(was), asked);
    }
}

void endEntriesNotRenewed(Contract* contract, double now)
{
    if (contract == nullptr)
        return;
    // A removal may repair the chain and free other entries: the walk starts over after each.
    for (bool again = true; again;) {
        again = false;
        for (ContractClient* e = contract->clients; e != nullptr; e = e->next != e ? e->next : nullptr) {
            if (e->renewBy == 0 && e->renewalAskAt != 0 && now >= e->renewalAskAt) {
                askToRenew(contract, e, now);
                if (e->client != nullptr)
                    e->client->renewalsAskedAt = now;
                if (vaskDebug)
                    dbglog("link %d of process %d at %.16s asked to renew: another process came there",
                           static_cast<int>(e->subId), static_cast<int>(e->pid),
                           e->client != nullptr ? e->client->username : "");
            }
            if (e->renewBy == 0)
                continue;
            if (now < e->renewBy) {
                const double since = now - (static_cast<double>(e->lastDeliverySeconds) +
                                            static_cast<double>(e->lastDeliveryMicroseconds) / 1e6);
                if (since >= 1.0)
                    askNow(contract, e, now);
                // The ask goes with this pass's deliveries, whatever the contract's interval: a
                // count made where the intake marked it may have been spent by the pass of a
                // call, which delivers that call's contract alone.
                if (e->xferReason == immediateReason)
                    ++StaleData;
                continue;
            }
            if (vaskDebug)
                dbglog("link %d of process %d at %.16s not renewed: its entry ends", static_cast<int>(e->subId),
                       static_cast<int>(e->pid), e->client != nullptr ? e->client->username : "");
            if (removeClientFromContract(e, contract->index) != 0)
                return;
            again = true;
            break;
        }
    }
}
