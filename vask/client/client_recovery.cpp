// The black list, the redirection table and the forced re-resolution of front ends.

#include "vask/client_recovery.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "runtime/fixed_text.h"
#include "runtime/fork_held.h"
#include "vask/addrtbl.h"
#include "client_coerce_hooks.h"
#include "vask/client_cycle.h"
#include "transport/dblib_lock.h"
#include "runtime/syslib_neighbours.h"
#include "vask/dblib_addr.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_strings.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

// Both tables are arrays of chained lists, so the bucket counts limit the speed of a search, not
// the number of records.
constexpr int blackListBuckets = 211;
constexpr int redirectionBuckets = 509;
using namespace vask::codes;
constexpr int blackKeySize = 1160;
constexpr int forcedSlots = 10;
// The count must exceed this, so the eleventh counted failure is the one that forces a resolution.
constexpr int forcedAfter = 10;

struct BlackLnkLstItem {
    char key[blackKeySize];
    int code;
    BlackLnkLstItem* next;
};

// The black list and the redirection table are written by the attach, the reception and the
// cycle threads.
std::mutex blackListMutex;
BlackLnkLstItem* blackList[blackListBuckets] = {};
// Guards the buckets, the next and prev links of the records and redirectionCount. It is not
// recursive: a function that takes it must not be called by a thread that holds it.
std::mutex redirectionMutex;
// Doubly linked, with a null prev at the head of a bucket; removeRedirectedLink relies on that to
// tell a head from a later record.
RedirectionItem* redirections[redirectionBuckets] = {};
// Every attach asks the table; with none recorded it answers without making the four keys.
std::size_t redirectionCount = 0;

// A free slot holds 0; the front end is kept as its index + 1, so that a front end in slot 0
// of the table (a stand-alone client's first) is counted as well.
struct ForcedSlot {
    int fecMark;
    int count;
};
std::mutex forcedMutex;
ForcedSlot forced[forcedSlots] = {};

// Held over a fork: every attach of the parent's other threads asks the black list and the
// redirection table, every answer counts at its front end, and a forked child's calls do too.
[[maybe_unused]] const int heldOverForks[] = {vask::holdOverForks<blackListMutex>(),
                                              vask::holdOverForks<redirectionMutex>(),
                                              vask::holdOverForks<forcedMutex>()};

// A null name is filed as an empty one, so both give the same key.
void linkKey(char* key, const char* context, const char* server, const char* device, const char* property)
{
    makeLinkKey(key, context != nullptr ? context : "", server != nullptr ? server : "",
                device != nullptr ? device : "", property != nullptr ? property : "");
}

BlackLnkLstItem** blackBucket(const char* key)
{
    return &blackList[ElfHash(key) % blackListBuckets];
}

// The caller holds blackListMutex, and must keep it for as long as it uses the item, since a flush
// frees the items.
BlackLnkLstItem* findBlack(const char* key)
{
    for (BlackLnkLstItem* i = *blackBucket(key); i != nullptr; i = i->next)
        if (strncasecmp(i->key, key, blackKeySize) == 0)
            return i;
    return nullptr;
}

// The bucket follows from the original address, not the target. A "*" is hashed as it stands, so a
// record filed under it is reached only by asking with "*" too.
RedirectionItem** redirectionBucket(const char* context, const char* server, const char* device, const char* property)
{
    char key[linkKeySize];
    linkKey(key, context, server, device, property);
    return &redirections[ElfHash(key) % redirectionBuckets];
}

bool isAny(const char* field, std::size_t size)
{
    // Only a lone "*" stands for any name; text such as "*A" is an ordinary name.
    return size > 1 && field[0] == '*' && field[1] == '\0';
}

bool sameOrAny(const char* recorded, const char* name, std::size_t size)
{
    return isAny(recorded, size) || strncasecmp(recorded, name, size) == 0;
}

bool matches(const RedirectionItem* r, const char* context, const char* server, const char* property,
             const char* device)
{
    // Context and server must match themselves; only property and device may be recorded as "*".
    // The comparisons are bounded because a full field has no terminator.
    return strncasecmp(r->context, context, 32) == 0 && strncasecmp(r->server, server, 32) == 0 &&
           sameOrAny(r->property, property, 64) && sameOrAny(r->device, device, 64);
}

void copyName(char* field, std::size_t size, const char* text)
{
    // The rest of the field is zeroed, but a text as long as the field leaves no terminator.
    // Readers have to limit the length, as the "%.32s" and "%.64s" formats do.
    std::memset(field, 0, size);
    if (text != nullptr)
        std::memcpy(field, text, strnlen(text, size));
}

} // namespace

// Changed only under blackListMutex, together with the list itself.
int gBlackLnkTblSize = 0;

int getBlackLnkCode(const char* context, const char* server, const char* device, const char* property)
{
    // Every attach asks: with the list empty, no key is made.
    std::lock_guard<std::mutex> lock(blackListMutex);
    if (gBlackLnkTblSize == 0)
        return 0;
    char key[linkKeySize];
    linkKey(key, context, server, device, property);
    const BlackLnkLstItem* item = findBlack(key);
    // 0 means not listed; otherwise the code is the one the link was listed with.
    return item != nullptr ? item->code : 0;
}

void appendBlackLnkLst(const char* context, const char* server, const char* device, const char* property, int code)
{
    char key[linkKeySize];
    linkKey(key, context, server, device, property);
    {
        std::lock_guard<std::mutex> lock(blackListMutex);
        // An address already listed keeps its first code. The search and the insertion share one
        // lock, so two threads cannot both add the same key.
        if (findBlack(key) != nullptr)
            return;
        auto* item = static_cast<BlackLnkLstItem*>(std::calloc(1, sizeof(BlackLnkLstItem)));
        if (item == nullptr) {
            msglog(60, "appendBlackLnkLst: out of memory");
            return;
        }
        std::snprintf(item->key, sizeof item->key, "%s", key);
        item->code = code;
        BlackLnkLstItem** bucket = blackBucket(key);
        item->next = *bucket;
        *bucket = item;
        ++gBlackLnkTblSize;
    }
    // The key is a local copy, so this can be logged after the lock is gone.
    if (gIsRunningAsServer)
        feclog("append %.192s to the link black list", key);
    else
        dbglog("append %.192s to the link black list", key);
}

// Empties the list, then lifts its effect from the link table. The error repeats start again for
// every link, while the status changes only for those marked as black-listed.
void flushBlackLnkLst()
{
    int entries = 0;
    {
        std::lock_guard<std::mutex> lock(blackListMutex);
        entries = gBlackLnkTblSize;
        for (BlackLnkLstItem*& head : blackList) {
            while (head != nullptr) {
                // The successor is read first because the item is gone after the free.
                BlackLnkLstItem* next = head->next;
                std::free(head);
                head = next;
            }
        }
        gBlackLnkTblSize = 0;
    }
    if (vaskDebug > 0)
        dbglog("flush the link black list (%d entries)", entries);
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        ConTblEntry* e = conTblEntry(i);
        if (e == nullptr)
            continue;
        e->errorRepeats = 0;
        if (e->linkStatus == cc_blacklisted)
            e->linkStatus = cc_link_timeout;
    }
}

void forEachRedirection(void (*visit)(const RedirectionItem& record))
{
    // The lock is held during the visits, so visit must not append, remove or redirect, which
    // would lock the same mutex again. The reference should not be kept beyond the call, as the
    // record may be removed afterwards.
    std::lock_guard<std::mutex> lock(redirectionMutex);
    for (const RedirectionItem* bucket : redirections)
        for (const RedirectionItem* r = bucket; r != nullptr; r = r->next)
            visit(*r);
}

RedirectionItem* appendRedirectedLinkList(const char* context, const char* server, const char* property,
                                          const char* device, const char* newContext, const char* newServer,
                                          const char* newDevice, const char* newProperty, int groupMember)
{
    // The zeroed memory also gives the null prev that a new bucket head needs.
    auto* r = static_cast<RedirectionItem*>(std::calloc(1, sizeof(RedirectionItem)));
    if (r == nullptr)
        return nullptr;
    copyName(r->context, sizeof r->context, context);
    copyName(r->server, sizeof r->server, server);
    copyName(r->property, sizeof r->property, property);
    copyName(r->device, sizeof r->device, device);
    copyName(r->newContext, sizeof r->newContext, newContext);
    copyName(r->newServer, sizeof r->newServer, newServer);
    copyName(r->newDevice, sizeof r->newDevice, newDevice);
    // Without a new property the original name is kept as the target's.
    const bool targetGiven = newProperty != nullptr && newProperty[0] != '\0';
    copyName(r->newProperty, sizeof r->newProperty, targetGiven ? newProperty : property);
    char base[64 + 1], suffix[64 + 1];
    // A meta property's suffix is carried over to a plain target: a suffix UNIT turns the target
    // TEMP into TEMP.UNIT. The call on the original property comes second so that suffix holds its
    // part and not the target's. With at most 32 characters, a dot and 15 of the suffix, the
    // result has no more than 48.
    if (targetGiven && std::strlen(newProperty) <= 32 && property != nullptr &&
        vask::coercionHooks.isMetaProperty(newProperty, base, suffix, -1) == 0 &&
        vask::coercionHooks.isMetaProperty(property, base, suffix, -1) != 0 &&
        !IsMetaToHistory(newProperty, suffix)) {
        const std::size_t used = std::strlen(r->newProperty);
        std::snprintf(r->newProperty + used, sizeof r->newProperty - used, ".%.15s", suffix);
    }
    r->groupMember = groupMember;
    {
        std::lock_guard<std::mutex> lock(redirectionMutex);
        // Filed by the record's own stored fields, the same ones removeRedirectedLink hashes;
        // changing them while the record is in the table would make it search the wrong bucket.
        RedirectionItem** bucket = redirectionBucket(r->context, r->server, r->device, r->property);
        // New records go to the head and duplicates are not looked for, so of two for the same
        // address the later one is found first.
        r->next = *bucket;
        if (*bucket != nullptr)
            (*bucket)->prev = r;
        *bucket = r;
        ++redirectionCount;
    }
    feclog("append /%.32s/%.32s/%.64s[%.64s] -> /%.32s/%.32s/%.64s[%.64s] to redirection table", r->context,
           r->server, r->device, r->property, r->newContext, r->newServer, r->newDevice, r->newProperty);
    return r;
}

// Rewrites the four names in place and answers -1, or answers 0 and leaves them alone. The context
// and server buffers need 33 bytes, property and device 65. Only one redirection is applied; the
// new address is not looked up again.
int redirectLink(char* context, char* server, char* property, char* device)
{
    if (context == nullptr || server == nullptr || property == nullptr || device == nullptr)
        return 0;
    // Records of the address itself first, then those filed under "*" for device and/or
    // property (group redirections name any property).
    const char* devices[] = {device, "*", device, "*"};
    const char* properties[] = {property, property, "*", "*"};
    // The record is copied under the lock, since another thread may free the original as soon as
    // the lock is released.
    RedirectionItem found;
    bool hit = false;
    {
        std::lock_guard<std::mutex> lock(redirectionMutex);
        if (redirectionCount == 0)
            return 0;
        // For device D1 and property P the buckets are asked in the order D1 with P, "*" with P,
        // D1 with "*", and "*" with "*". The first hit ends the search.
        for (int k = 0; k < 4 && !hit; ++k) {
            for (RedirectionItem* r = *redirectionBucket(context, server, devices[k], properties[k]); r != nullptr;
                 r = r->next) {
                if (matches(r, context, server, property, device)) {
                    found = *r;
                    hit = true;
                    break;
                }
            }
        }
    }
    if (!hit)
        return 0;
    // The old address is saved for the log before the names are overwritten.
    char before[linkKeySize];
    makeLinkKey(before, context, server, device, property);
    std::snprintf(context, 32 + 1, "%.32s", found.newContext);
    std::snprintf(server, 32 + 1, "%.32s", found.newServer);
    // A "*" in the target keeps the name the caller asked for, so one record can redirect a whole
    // server's devices.
    if (!isAny(found.newDevice, sizeof found.newDevice))
        std::snprintf(device, 64 + 1, "%.64s", found.newDevice);
    if (!isAny(found.newProperty, sizeof found.newProperty))
        std::snprintf(property, 64 + 1, "%.64s", found.newProperty);
    feclog("redirecting %.192s -> /%.32s/%.32s/%.64s[%.64s] from redirection table", before, context, server, device,
           property);
    return -1;
}

// Takes the record out of the table and frees it, so no link may still point to it; rmvRdrInfo
// clears those pointers first. The answer is 0, or 20 for a null record.
int removeRedirectedLink(RedirectionItem* r, int)
{
    if (r == nullptr)
        return 20;
    feclog("removing /%.32s/%.32s/%.64s/%.64s from redirection table", r->newContext, r->newServer, r->newProperty,
           r->newDevice);
    {
        std::lock_guard<std::mutex> lock(redirectionMutex);
        RedirectionItem** bucket = redirectionBucket(r->context, r->server, r->device, r->property);
        // The count falls only for a record that is really linked: one with a predecessor, or the
        // head of its bucket.
        if (redirectionCount > 0 && (r->prev != nullptr || *bucket == r))
            --redirectionCount;
        if (r->prev != nullptr)
            r->prev->next = r->next;
        else if (*bucket == r)
            *bucket = r->next;
        if (r->next != nullptr)
            r->next->prev = r->prev;
    }
    std::free(r);
    return 0;
}

// Gives each link that uses the record its original address back, then removes the record. The
// removal has to come last because the names are read from the record throughout the walk.
void rmvRdrInfo(RedirectionItem* r, int code)
{
    if (r == nullptr)
        return;
    msglog(code, "Redirected Link /%.32s/%.32s/%.64s[%.64s] to /%.32s/%.32s/%.64s[%.64s] has gone down : revert to "
                 "original conditions",
           r->context, r->server, r->device, r->property, r->newContext, r->newServer, r->newDevice, r->newProperty);
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        ConTblEntry* e = conTblEntry(i);
        if (e == nullptr || e->rdrItem != r)
            continue;
        e->rdrItem = nullptr;
        e->rdrIndex = 0;
        std::memcpy(e->context, r->context, sizeof e->context);
        std::memcpy(e->expName, r->server, sizeof e->expName);
        setLinkDeviceName(e, vask::FieldText<64>(r->device).c_str());
        std::memcpy(e->prpName, r->property, sizeof e->prpName);
        // The key is rebuilt from the restored names; otherwise it would still name the
        // redirection's target.
        makeLinkKey(e->linkKey, vask::FieldText<32>(e->context).c_str(), vask::FieldText<32>(e->expName).c_str(),
                    vask::FieldText<64>(r->device).c_str(), vask::FieldText<64>(e->prpName).c_str());
        int srvIdx = -1;
        const int fecIdx = locateExport(vask::FieldText<32>(e->expName).c_str(), vask::FieldText<32>(e->context).c_str(),
                                        vask::FieldText<64>(r->device).c_str(), &srvIdx);
        // When the look-up fails, the link keeps the front end and server indexes it had.
        if (fecIdx >= 0) {
            e->fecIdx = fecIdx;
            e->srvIdx = srvIdx;
        }
    }
    removeRedirectedLink(r, code);
}

// Works on the head of a bucket until the bucket is empty. A server that is exiting only unlinks
// and frees the records; otherwise the links are put back first.
void flushRedirectedLinkList()
{
    const bool exiting = gIsRunningAsServer && ServerExitCondition != 0;
    for (int b = 0; b < redirectionBuckets; ++b) {
        for (;;) {
            RedirectionItem* r = nullptr;
            {
                std::lock_guard<std::mutex> lock(redirectionMutex);
                r = redirections[b];
                if (r != nullptr && exiting) {
                    --redirectionCount;
                    redirections[b] = r->next;
                    if (r->next != nullptr)
                        r->next->prev = nullptr;
                }
            }
            // The mutex is free again here, as it must be: rmvRdrInfo leads to
            // removeRedirectedLink, which locks it and unlinks the head, so the loop moves on.
            if (r == nullptr)
                break;
            if (exiting)
                std::free(r);
            else
                rmvRdrInfo(r, 0);
        }
    }
}

// Compares a link's address from before its redirection with the given names. 0 is a match, as
// with strcmp; a link that is not redirected, or has mode 0, never matches.
int ConTblRdrCmp(const ConTblEntry* e, const char* context, const char* server, const char* device,
                 const char* property)
{
    if (e == nullptr || e->rdrItem == nullptr || e->mode == 0 || e->rdrIndex == 0)
        return -1;
    const RedirectionItem* r = e->rdrItem;
    const bool same = strncasecmp(r->context, context != nullptr ? context : "", 32) == 0 &&
                      strncasecmp(r->server, server != nullptr ? server : "", 32) == 0 &&
                      strncasecmp(r->property, property != nullptr ? property : "", 64) == 0 &&
                      strncasecmp(r->device, device != nullptr ? device : "", 64) == 0;
    return same ? 0 : -1;
}

// Counts the failures reported for a front end and, after too many, marks it for a new address
// resolution. A success in between clears the count.
void checkAddressAcquisition(int fecIdx, int code)
{
    std::unique_lock<std::mutex> lock(forcedMutex);
    ForcedSlot* slot = nullptr;
    ForcedSlot* freeSlot = nullptr;
    if (fecIdx < 0)
        return;
    // The whole table is searched, because the front end's own slot may lie behind a free one.
    for (ForcedSlot& s : forced) {
        if (s.fecMark == fecIdx + 1)
            slot = &s;
        else if (s.fecMark == 0 && freeSlot == nullptr)
            freeSlot = &s;
    }
    if (code == 0) {
        if (slot != nullptr)
            *slot = ForcedSlot{};
        return;
    }
    if (slot == nullptr) {
        // With all ten slots taken, failures of a further front end go uncounted until a slot is
        // released.
        if (freeSlot == nullptr)
            return;
        slot = freeSlot;
        *slot = ForcedSlot{fecIdx + 1, 0};
    }
    const int counted = ++slot->count;
    // While a re-acquisition is running the count is kept, so the next failure tries again at once
    // instead of starting from zero.
    if (counted <= forcedAfter || vask::clientCycleHooks.reacquisitionRunning())
        return;
    *slot = ForcedSlot{};
    // Released before the wait for the address tables, so that other threads can go on reporting
    // their answers meanwhile.
    lock.unlock();
    char fecName[16 + 1] = "";
    {
        vask::ScopedSystemMutex table(hSrvTblMutex);
        // The index is checked again under the tables' own lock. The count is already cleared, so
        // a return here means counting from the start.
        if (!table.held() || FecTbl == nullptr || fecIdx < 0 || fecIdx >= numFecTblEntries)
            return;
        std::snprintf(fecName, sizeof fecName, "%.16s", FecTbl[fecIdx].fecName);
        // A transport of 0 marks the front end as unresolved, as beginReacquisition does.
        FecTbl[fecIdx].transport = 0;
    }
    // Logged once the tables are let go: a log write may wait on its file.
    feclog("FEC %.16s : force address resolution due to %d timeouts (%s)", fecName, counted,
           code == cc_connection_timeout ? "synchronous" : "asynchronous");
}
