// Callback groups and the suspension of callbacks.

#include "vask/client_groups.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/fixed_text.h"
#include "vask/client_close.h"
#include "client_notify_hooks.h"
#include "vask/client_recv.h"
#include "vask/client_sync.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_time.h"
#include "runtime/codes.h"

namespace transfer = vask::transfer;

// Gathers the reports of links that share one callback into rounds, so that the callback runs once
// per round, and switches callbacks off and on as a whole. A link joins the group of its callback
// through addLinkToGroup, and groupCanNotify then counts each report down and answers -1 when the
// round is complete. Higher sync levels also line the members up by cycle stamp against a head
// link. The steps share the group's counters and stamps and rely on the order in groupCanNotify:
// head report, measurement, level change, re-arming. The suspension state is separate and holds
// for the whole process.
std::atomic<CallbackGroup*> grpTbl{nullptr};
const char* const grpSyncLevelStr[6] = {"not synchronized",
                                        "sychronization startup",
                                        "synchronize event notification",
                                        "synchronize cycle offset",
                                        "synchronize effective update interval",
                                        "is synchronized"};

std::atomic<int> _gSuspendCallbacks{0};
// Counts nested suspensions; _gSuspendCallbacks stays non-zero until this is back at zero.
std::atomic<int> _gSuspendCallbacksCounter{0};

namespace {

using namespace vask::codes;
// After members were once waited for again, measureRound does not ask for another such wait until
// a complete round finds more than this many seconds gone.
constexpr int shuffleMemorySeconds = 1200;

// Arrival second of the last member re-ordering of a synchronised group, 0 none.
std::int64_t lastShuffle = 0;

struct Moment {
    std::int64_t sec;
    std::int64_t usec;
};

Moment nowMoment()
{
    const timespec now = vask::wallNow();
    return {now.tv_sec, now.tv_nsec / 1000};
}

Moment arrivalOf(const ConTblEntry* link)
{
    return {link->requestTime, static_cast<std::int64_t>(link->requestTimeMsec) * 1000};
}

// Milliseconds from one moment to a later one; 65535 once the seconds differ by 65536 or more.
int msBetween(const Moment& from, const Moment& to)
{
    // The microsecond part may be negative and corrects the seconds: from 10.9 s to 12.1 s gives 2
    // * 1000 - 800 = 1200. The bound on the seconds keeps the product inside an int, and an
    // earlier second moment gives a negative result.
    const std::int64_t seconds = to.sec - from.sec;
    if (seconds >= 65536 || seconds <= -65536)
        return 65535;
    return static_cast<int>(seconds * 1000 + (to.usec - from.usec) / 1000);
}

bool newer(std::uint32_t stamp, std::int32_t than)
{
    // The signed difference survives a wrap of the counter: stamp 2 against 0xFFFFFFFF differs by
    // 3 and counts as newer. Equal stamps are not newer.
    return static_cast<std::int32_t>(stamp - static_cast<std::uint32_t>(than)) > 0;
}

bool validId(int linkId)
{
    return linkId >= 0 && linkId < nConnectionTableEntries;
}

bool oneTime(const ConTblEntry* link)
{
    const int mode = link->mode & transfer::modeMask;
    return mode == transfer::cancel || mode == transfer::single;
}

// Scans the whole connection table for links whose group pointer matches. The visitor cannot stop
// the scan, and globals in the group are not visited.
template <class Visit>
void forEachMember(const CallbackGroup* group, Visit visit)
{
    for (int i = 0; i < nConnectionTableEntries; ++i)
        if (ConTblEntry* e = conTblEntry(i); e != nullptr && e->group == group)
            visit(e);
}

// Fills the part of an item that stays fixed; the stamps come from refreshLinkItem. The item
// points at the link's own output buffer and copies no data. Null when memory runs out.
GrpMemberItem* newLinkItem(const ConTblEntry* e)
{
    auto* item = static_cast<GrpMemberItem*>(std::calloc(1, sizeof(GrpMemberItem)));
    if (item == nullptr)
        return nullptr;
    item->linkId = e->linkId;
    // The -1 tells a link item from a global's item, which carries -1 in linkId instead.
    item->globalIndex = -1;
    std::memcpy(item->name, e->linkKey, sizeof item->name);
    item->name[sizeof item->name - 1] = '\0';
    item->format = e->formatOut;
    item->elemCount = e->sizeOut;
    std::memcpy(item->tag, e->strTagOut, sizeof item->tag);
    item->data = e->dataOut;
    return item;
}

void refreshLinkItem(GrpMemberItem* item, const ConTblEntry* e)
{
    item->timeStamp = e->dtimestamp + e->dtimestampUsec / 1e6;
    item->sysStamp = e->sysStamp;
    item->dataStamp = e->dataStamp;
    item->xferReason = e->xferReason;
}

void dropMemberItem(CallbackGroup* group, int linkId)
{
    // Walking the address of each next pointer lets the first item be unlinked like the others.
    // Items of globals have linkId -1 and so never match a valid link.
    for (GrpMemberItem** at = &group->members; *at != nullptr; at = &(*at)->next) {
        if ((*at)->linkId != linkId)
            continue;
        GrpMemberItem* gone = *at;
        *at = gone->next;
        std::free(gone);
        return;
    }
}

// The head's last report becomes the round's reference.
void takeHeadReport(CallbackGroup* g)
{
    if (ConTblEntry* head = conTblEntry(g->headLink)) {
        g->cycleStamp = static_cast<std::int32_t>(head->sysStamp);
        const Moment arrival = arrivalOf(head);
        g->lastUpdateSec = arrival.sec;
        g->lastUpdateUsec = arrival.usec;
    }
}

void becomeHead(CallbackGroup* g, ConTblEntry* link, const Moment& now)
{
    // The old values must be saved before they are overwritten: advanceSynchronisation measures
    // the interval from prevUpdate, and the monotonic test compares cycleStamp with
    // lastCycleStamp.
    g->prevUpdateSec = g->lastUpdateSec;
    g->prevUpdateUsec = g->lastUpdateUsec;
    g->lastUpdateSec = now.sec;
    g->lastUpdateUsec = now.usec;
    g->lastCycleStamp = g->cycleStamp;
    g->cycleStamp = static_cast<std::int32_t>(link->sysStamp);
}

// At the higher levels a member waits for the head of its round: false when it must wait.
bool headAllowsMember(CallbackGroup* g, ConTblEntry* link, const Moment& now, int* latency)
{
    ConTblEntry* head = conTblEntry(g->headLink);
    // Below level 4, for the head itself, or with no head in the table, nobody has to wait.
    if (g->syncLevel < 4 || g->headLink == link->linkId || head == nullptr)
        return true;
    if (!head->isPending) {
        // The head may have reported since the reference was taken, so a newer stamp moves the
        // reference forward first.
        if (newer(head->sysStamp, g->cycleStamp)) {
            g->cycleStamp = static_cast<std::int32_t>(head->sysStamp);
            const Moment arrival = arrivalOf(head);
            g->lastUpdateSec = arrival.sec;
            g->lastUpdateUsec = arrival.usec;
        }
        return true;
    }
    if (!g->monotonic) {
        // Without a steady cycle count only time can decide: with an interval of 1000 ms, a member
        // 950 ms after the reference is let through and its latency starts again at 0.
        if (*latency >= g->updateInterval - 50) {
            *latency = 0;
            return true;
        }
    } else if (newer(link->sysStamp, g->cycleStamp)) {
        // A member already in a newer cycle takes over as head. Reference and stamp become its
        // own, so its latency and offset both come out as 0.
        g->headLink = link->linkId;
        becomeHead(g, link, now);
        *latency = msBetween({g->lastUpdateSec, g->lastUpdateUsec}, now);
        link->syncOffset = static_cast<std::int32_t>(link->sysStamp) - g->cycleStamp;
        return true;
    }
    // The caller returns before counting this report, so the round still expects the member.
    link->isPending = 1;
    return false;
}

void redefineOrder(CallbackGroup* g, ConTblEntry* link, const Moment& now)
{
    msglog(0, "group synchronization: redefine group order");
    g->headLink = link->linkId;
    g->updateInterval = link->pollRate;
    // The round starts over with everyone expected; the caller's countdown then takes this link
    // off, and the others are marked pending below.
    g->numPending = g->numInGroup;
    g->lastUpdateSec = now.sec;
    g->lastUpdateUsec = now.usec;
    g->cycleStamp = static_cast<std::int32_t>(link->sysStamp);
    link->groupLatency = 0;
    // Leaving level 2 ends the search for an order, as groupCanNotify calls this at that level
    // only.
    g->syncLevel = 3;
    forEachMember(g, [link](ConTblEntry* member) {
        if (member != link)
            member->isPending = 1;
    });
}

// The other members' offsets and latencies; members lagging a cycle are waited for.
void measureRound(CallbackGroup* g, const Moment& now)
{
    // Starting at 0 counts the head itself in the spread: member latencies of 30 and 80 ms give a
    // dispersion of 80, not 50.
    int minLatency = 0, maxLatency = 0, minOffset = 0, maxOffset = 0;
    std::int64_t lastArrival = 0;
    const Moment reference{g->lastUpdateSec, g->lastUpdateUsec};
    forEachMember(g, [&](ConTblEntry* member) {
        if (member->linkId == g->headLink)
            return;
        const int offset = static_cast<std::int32_t>(member->sysStamp) - g->cycleStamp;
        member->syncOffset = offset;
        // A negative offset means the member still shows an earlier cycle than the head. Counting
        // it as pending again holds the callback back until it reports once more.
        if (g->monotonic && offset < 0 && lastShuffle == 0) {
            member->isPending = 1;
            ++g->numPending;
        }
        const Moment arrival = arrivalOf(member);
        const int latency = msBetween(reference, arrival);
        member->groupLatency = latency;
        minLatency = std::min(minLatency, latency);
        maxLatency = std::max(maxLatency, latency);
        minOffset = std::min(minOffset, offset);
        maxOffset = std::max(maxOffset, offset);
        lastArrival = arrival.sec;
    });
    if (g->numPending > 0) {
        // A non-zero lastShuffle stops the next rounds from waiting again, so a member that always
        // lags cannot hold the callback back each time. The variable is shared by all groups.
        lastShuffle = lastArrival;
        return;
    }
    if (lastShuffle != 0 && now.sec - lastShuffle > shuffleMemorySeconds)
        lastShuffle = 0;
    g->timeDispersion = maxLatency - minLatency;
    g->cycleDispersion = maxOffset - minOffset;
}

// Runs once per completed round and moves at most one level up; level 0 stays as it is. From level
// 4 on, each round may also shorten the update interval.
void advanceSynchronisation(CallbackGroup* g)
{
    switch (g->syncLevel) {
    case 0:
        return;
    case 1:
        g->syncLevel = 2;
        msglog(0, "group synchronization: find most effective group order");
        return;
    case 2:
    case 3:
        ++g->syncLevel;
        return;
    case 4:
        g->syncLevel = 5;
        msglog(0, "group synchronization: mark as synchronized");
        break;
    default:
        break;
    }
    ConTblEntry* head = conTblEntry(g->headLink);
    if (head == nullptr)
        return;
    // Rounds up to the next multiple of 50 ms: 1010 gives 1059 / 50 * 50 = 1050, while 1000 stays
    // 1000. The result is taken only when it is smaller than the present interval.
    const int interval = (msBetween({g->prevUpdateSec, g->prevUpdateUsec}, arrivalOf(head)) + 49) / 50 * 50;
    if (interval < g->updateInterval) {
        g->updateInterval = interval;
        msglog(0, "group synchronization: fix effective interval to %d msec", interval);
    }
}

} // namespace

CallbackGroup* GetCallbackGroup(LinkCallback callback)
{
    // The walk takes no lock. The acquire load pairs with the release in getGrpTblEntry, so a
    // group that is found has its callback and next pointer set.
    for (CallbackGroup* g = grpTbl.load(std::memory_order_acquire); g != nullptr; g = g->next)
        if (g->callback == callback)
            return g;
    return nullptr;
}

CallbackGroup* getGrpTblEntry(LinkCallback callback)
{
    if (callback == nullptr)
        return nullptr;
    if (CallbackGroup* g = GetCallbackGroup(callback))
        return g;
    auto* g = static_cast<CallbackGroup*>(std::calloc(1, sizeof(CallbackGroup)));
    if (g == nullptr)
        return nullptr;
    g->callback = callback;
    g->next = grpTbl.load(std::memory_order_relaxed);
    // A failed exchange writes the current head into g->next, so the empty loop body simply tries
    // again with the right successor.
    while (!grpTbl.compare_exchange_weak(g->next, g, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return g;
}

// The list belongs to the group and is built at the first request; callers must not free it. Later
// calls refresh only the stamps, while name, format, size and data pointer stay as they were when
// the item was made.
GrpMemberItem* GetGroupMemberList(CallbackGroup* group)
{
    if (group == nullptr)
        return nullptr;
    if (group->members != nullptr) {
        for (GrpMemberItem* item = group->members; item != nullptr; item = item->next) {
            if (item->linkId < 0)
                vask::clientNotifyHooks.refreshGlobalMember(item);
            else if (const ConTblEntry* e = conTblEntry(item->linkId))
                refreshLinkItem(item, e);
        }
        return group->members;
    }
    GrpMemberItem* head = nullptr;
    bool failed = false;
    forEachMember(group, [&](ConTblEntry* e) {
        GrpMemberItem* item = failed ? nullptr : newLinkItem(e);
        if (item == nullptr) {
            // The scan cannot be left early, so the flag makes the remaining visits do nothing.
            failed = true;
            return;
        }
        refreshLinkItem(item, e);
        item->next = head;
        head = item;
    });
    // All or nothing: a partial list is freed and not cached, so a later call builds it afresh.
    if (failed || vask::clientNotifyHooks.addGlobalMembers(group, &head) != 0) {
        while (head != nullptr) {
            GrpMemberItem* next = head->next;
            std::free(head);
            head = next;
        }
        feclog("GetGroupMemberList: %.32s", cc2str(cc_out_of_local_memory));
        return nullptr;
    }
    group->members = head;
    return head;
}

int addLinkToGroup(int linkId)
{
    if (!validId(linkId))
        return cc_invalid_index;
    ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr || e->mode == 0)
        return cc_not_allocated;
    if (e->isGrouped)
        return cc_already_assigned;
    CallbackGroup* g = getGrpTblEntry(e->callback);
    if (g == nullptr)
        return cc_code_failure;
    // Raising both counters makes the new member count in the round now running, and keeps them
    // equal when nobody has reported yet.
    ++g->numPending;
    ++g->numInGroup;
    msglog(0, "%.192s : add link [%d] to grouped callback", e->linkKey, linkId);
    e->isGrouped = 1;
    // Only a list already built needs the item now; otherwise the first request finds the link
    // through its group pointer. The new item's stamps stay zero until the list is next requested.
    if (g->members != nullptr) {
        if (GrpMemberItem* item = newLinkItem(e)) {
            item->next = g->members;
            g->members = item;
        }
    }
    e->group = g;
    return 0;
}

int AddLinkToGroup(int linkId)
{
    return addLinkToGroup(linkId);
}

int removeLinkFromGroup(int linkId)
{
    if (!validId(linkId))
        return cc_invalid_index;
    ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr || e->mode == 0)
        return cc_not_allocated;
    if (!e->isGrouped)
        return 0;
    if (CallbackGroup* g = e->group != nullptr ? e->group : GetCallbackGroup(e->callback)) {
        --g->numPending;
        --g->numInGroup;
        // This frees the item, so a member pointer taken from the list earlier is no longer valid
        // for this link.
        dropMemberItem(g, linkId);
    }
    msglog(0, "/%.32s/%.32s/%.64s[%.64s] : removing link [%d] from grouped callback",
           vask::FieldText<32>(e->context).c_str(), vask::FieldText<32>(e->expName).c_str(),
           vask::FieldText<64>(e->devName).c_str(), vask::FieldText<64>(e->prpName).c_str(), linkId);
    e->isGrouped = 0;
    e->group = nullptr;
    return 0;
}

int RemoveLinkFromGroup(int linkId)
{
    return removeLinkFromGroup(linkId);
}

// Answers -1 when the callback may run now, with the status of the whole round in *status, and 0
// when this report is only counted or must wait.
int groupCanNotify(ConTblEntry* link, int* status)
{
    CallbackGroup* g = link->group;
    if (g == nullptr) {
        link->isGrouped = 0;
        return -1;
    }
    const Moment now = nowMoment();
    // Equal counters mean that this is the first report of a round. Below level 2 whoever reports
    // first becomes the head.
    if (g->numPending == g->numInGroup) {
        g->cycleDispersion = 0;
        g->groupStatus = static_cast<std::int16_t>(*status);
        if (g->syncLevel < 2) {
            g->headLink = link->linkId;
            g->updateInterval = link->pollRate;
        }
    } else {
        // Statuses are joined bit by bit, so one member's error survives the others' success, but
        // two different codes mix: 4 and 2 give 6.
        g->groupStatus = static_cast<std::int16_t>(g->groupStatus | *status);
    }
    if (g->headLink == link->linkId)
        becomeHead(g, link, now);
    int latency = msBetween({g->lastUpdateSec, g->lastUpdateUsec}, now);
    link->syncOffset = static_cast<std::int32_t>(link->sysStamp) - g->cycleStamp;
    if (!headAllowsMember(g, link, now, &latency))
        return 0;
    link->groupLatency = latency;
    // A newer cycle arriving more than half a poll interval late belongs to the next round. With a
    // poll rate of 1000 ms, stamp 43 against 42 after 600 ms makes this link the new head.
    if (g->syncLevel == 2 && newer(link->sysStamp, g->cycleStamp) && latency > link->pollRate / 2)
        redefineOrder(g, link, now);
    if (--g->numPending > 0)
        return 0;

    // The head's own arrival time replaces the time of processing, so measureRound compares
    // arrivals with an arrival.
    takeHeadReport(g);
    measureRound(g, now);
    // measureRound may have put lagging members back on the count.
    if (g->numPending > 0)
        return 0;
    advanceSynchronisation(g);
    // Set only when the head's stamp rose by exactly one, as from 41 to 42; equal or skipped
    // cycles clear it, and the next round then judges by time.
    g->monotonic = g->cycleStamp - g->lastCycleStamp == 1 ? -1 : 0;
    if (oneTime(link))
        g->numInGroup = 0;
    g->numPending = g->numInGroup;
    *status = g->groupStatus;
    g->groupStatus = 0;
    return -1;
}

int SetSuspendCallbacks(int on)
{
    // The mutex keeps counter and flag in step. If it is not obtained, both stay unchanged and the
    // code is returned.
    if (const int cc = WaitForMutex(hAttrMutex, -1); cc != 0)
        return cc;
    if (on != 0) {
        ++_gSuspendCallbacksCounter;
        _gSuspendCallbacks = on;
    } else {
        // An off without a matching on leaves the counter at zero. After on, on, off the counter
        // is 1 and the flag -1, so callbacks stay suspended.
        if (_gSuspendCallbacksCounter > 0)
            --_gSuspendCallbacksCounter;
        _gSuspendCallbacks = _gSuspendCallbacksCounter > 0 ? -1 : 0;
    }
    return ReleaseSystemMutex(hAttrMutex);
}

int GetSuspendCallbacks()
{
    return _gSuspendCallbacks;
}

void ResetSuspendCallbacks()
{
    // Ends every nested suspension at once, where SetSuspendCallbacks(0) takes back a single one.
    _gSuspendCallbacksCounter = 0;
    _gSuspendCallbacks = 0;
}

int hasSuppressedCallback(LinkCallback callback)
{
    if (!_gSuspendCallbacks)
        return 0;
    // These callbacks run even during a suspension; for others the answer is -1, held back.
    if (callback == _cbExecLink || callback == _cbLnkLsn || vask::clientRecvHooks.isWildcardCallback(callback))
        return 0;
    return -1;
}
