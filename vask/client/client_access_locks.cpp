// Access locks held on servers, set through their "ACCESSLOCK" property and renewed by the
// client cycle.

#include "vask/client_access_locks.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vask/client_attach.h"
#include "vask/client_cycle.h"
#include "vask/client_sync.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace {

using namespace vask::codes;
// This bit lies above the low byte that holds the lock type, so one argument carries both: 0x0202
// is type 2 written synchronously.
constexpr int synchronousBit = 0x0200;
namespace fmt = vask::fmt;
// Only this type is renewed by checkAccessLockItems; locks of other types run out unless the
// caller sets them again.
constexpr int persistentLock = 2;
constexpr int longestDuration = 60;
// With a duration of 60 s a renewal falls due 55 s after the last request, which leaves time for
// the write before the lock ends.
constexpr int renewAhead = 5;
constexpr int retryAccess = 0x0100;
constexpr int syncTimeoutMs = 200, asyncTimeoutMs = 500;
constexpr int asyncDeadlineMs = 1500;  // two tries of 500 ms and a margin

// Items belong to the list: getAccessLockItem makes them, and rmvAccessLock unlinks and deletes
// them.
struct AccessLockItem {
    char context[32 + 1] = "";
    char server[32 + 1] = "";
    int lockType = 0;
    int duration = 0;
    // Stays -1 until an asynchronous write has attached its link; _cbAccessLock finds the item by
    // this id.
    std::atomic<int> linkId{-1};
    std::atomic<int> status{cc_call_not_ready};  // the answer may come in the cycle thread
    long lastRequest = 0;  // s since 1970
    // Set by rmvAccessLock under hLinkLstMutex; from then on renewals and further release calls
    // pass over the item.
    bool releasing = false;
    short request[2] = {};  // the written type and duration, read by the asynchronous link
    AccessLockItem* next = nullptr;
};

// Newest first; changed under hLinkLstMutex, read unlocked by the client cycle's test.
std::atomic<AccessLockItem*> accessLockLst{nullptr};

int ticks(int n)
{
    return n * gSystemTick;
}

bool badNames(const char* context, const char* server)
{
    return context == nullptr || server == nullptr || context[0] == '\0' || server[0] == '\0';
}

// Compares without regard to case and over 32 characters, the length the item stores, so a longer
// name still finds the item made from it.
bool sameServer(const AccessLockItem* item, const char* context, const char* server)
{
    return strncasecmp(item->context, context, 32) == 0 && strncasecmp(item->server, server, 32) == 0;
}

// The longest result is 1 + 32 + 1 + 32 = 66 characters, hence the callers' buffers of 66 + 1.
void serverName(char* name, std::size_t size, const char* context, const char* server)
{
    std::snprintf(name, size, "/%.32s/%.32s", context, server);
}

// The item of a server, made when missing; null when the list is busy or memory short.
AccessLockItem* getAccessLockItem(const char* context, const char* server)
{
    // The search and the insertion share one hold, so two callers cannot both add an item for the
    // same server.
    if (WaitForMutex(hLinkLstMutex, ticks(3)) != 0)
        return nullptr;
    AccessLockItem* item = accessLockLst;
    while (item != nullptr && !sameServer(item, context, server))
        item = item->next;
    if (item == nullptr) {
        item = new (std::nothrow) AccessLockItem;
        if (item != nullptr) {
            std::snprintf(item->context, sizeof item->context, "%.32s", context);
            std::snprintf(item->server, sizeof item->server, "%.32s", server);
            item->next = accessLockLst;
            accessLockLst = item;
        } else {
            msglog(cc_out_of_client_memory, "cannot get access lock : %.32s", cc2str(cc_out_of_client_memory));
        }
    }
    ReleaseSystemMutex(hLinkLstMutex);
    return item;
}

long nowSeconds()
{
    return static_cast<long>(vask::wallNow().tv_sec);
}

// Writes type and duration to the server's "ACCESSLOCK"; the item keeps the outcome.
int writeLock(AccessLockItem* item, int lockType, int duration)
{
    char name[66 + 1];
    serverName(name, sizeof name, item->context, item->server);
    // Only the low byte goes to the server: for 0x0202 the type written is 2, and the synchronous
    // bit merely chooses the branch below.
    item->request[0] = static_cast<short>(lockType & 0xFF);
    item->request[1] = static_cast<short>(duration);
    DTYPE input{2, fmt::int16, 0, 0, 0, 0.0, "", item->request};
    // Stamped first as well: the cycles run below must not find the lock due again.
    item->lastRequest = nowSeconds();
    if (lockType & synchronousBit) {
        item->status = cc_call_not_ready;
        item->status = ExecLinkEx(name, "ACCESSLOCK", nullptr, &input, vask::access::write | accessSuspendCallbacks,
                                  syncTimeoutMs);
    } else {
        item->status = cc_call_not_ready;
        // With noCallbackId the attach uses the link id as callback id, so the id that
        // _cbAccessLock receives is the one kept in linkId.
        const int id = AttachLinkEx(name, "ACCESSLOCK", nullptr, &input, vask::access::write | retryAccess,
                                    asyncTimeoutMs, _cbAccessLock, vask::transfer::single, noCallbackId);
        // A failed attach returns the negated code, while the item keeps codes positive. No answer
        // will come, so there is nothing to wait for.
        if (id < 0) {
            item->status = -id;
        } else {
            item->linkId = id;
            // The answer comes through the client cycle, which this caller runs itself; the
            // deadline holds when the cycle is idled or the answer never comes.
            const timespec start = vask::monotonicNow();
            while (item->status == cc_call_not_ready) {
                if (vask::elapsedMilliseconds(start, vask::monotonicNow()) >= asyncDeadlineMs) {
                    item->status = cc_link_timeout;
                    break;
                }
                clientCycle();
            }
        }
    }
    // Stamped again because the wait may have taken up to the deadline: renewal and expiry count
    // the duration from here.
    item->lastRequest = nowSeconds();
    return item->status;
}

} // namespace

// Finds or makes the server's item, records the wanted type and duration in it and writes them.
// The item stays listed whatever the write returns, so GetAccessLockStatus can report a failure
// afterwards.
int _setAccessLock(const char* context, const char* server, int lockType, int duration)
{
    // Only the low byte is checked, as higher bits are options: types 0 to 3 pass, and so does
    // 0x0202.
    if (badNames(context, server) || (lockType & 0xFF) >= 4)
        return cc_argument_list_error;
    if (duration < 0)
        duration = 0;
    // A persistent lock gets the full 60 s whatever was asked, since renewal keeps it alive. For
    // other types 90 becomes 60, and -5 has already become 0.
    if (duration > longestDuration || (lockType & 0xFF) == persistentLock)
        duration = longestDuration;
    AccessLockItem* item = getAccessLockItem(context, server);
    if (item == nullptr)
        return cc_code_failure;
    item->duration = duration;
    item->lockType = lockType;
    return writeLock(item, lockType, duration);
}

// Writes the type with a duration of 1 and returns the server's answer. No list item is made or
// changed, so nothing is renewed or reported for this request.
int _tryAccessLock(const char* context, const char* server, int lockType)
{
    if (badNames(context, server) || (lockType & 0xFF) >= 4)
        return cc_argument_list_error;
    char name[66 + 1];
    serverName(name, sizeof name, context, server);
    short request[2] = {static_cast<short>(lockType & 0xFF), 1};
    DTYPE input{2, fmt::int16, 0, 0, 0, 0.0, "", request};
    return ExecLinkEx(name, "ACCESSLOCK", nullptr, &input, vask::access::write | accessSuspendCallbacks,
                      syncTimeoutMs);
}

int SetAccessLock(const char* context, const char* server, int lockType, int duration)
{
    // The trial goes first so that a refusal returns before any item is made or an existing one is
    // altered.
    const int tried = _tryAccessLock(context, server, lockType);
    return tried != 0 ? tried : _setAccessLock(context, server, lockType, duration);
}

// Runs when an asynchronous write is answered. Storing the code in the item's status is what ends
// the waiting loop in writeLock.
void _cbAccessLock(int linkId, int code)
{
    // The wait is bounded; when the list stays busy the answer is not recorded, and writeLock ends
    // by its deadline.
    if (WaitForMutex(hLinkLstMutex, ticks(3)) != 0)
        return;
    AccessLockItem* item = accessLockLst;
    while (item != nullptr && item->linkId != linkId)
        item = item->next;
    if (item != nullptr) {
        item->status = code;
        if (code != 0)
            msglog(0, "access lock /%.32s/%.32s : %.32s", item->context, item->server, cc2str(code));
    } else if (vaskDebug > 0) {
        dbglog("_cbAccessLock: cannot find access lock list item from link id %d !", linkId);
    }
    ReleaseSystemMutex(hLinkLstMutex);
}

// Works in two steps: due items are collected under the mutex and written after its release,
// because writeLock may run client cycles and wait for a callback that needs the same mutex.
void checkAccessLockItems()
{
    const long now = nowSeconds();
    // One pass takes at most 16 items. Further due items keep their status and time stamp, so a
    // later pass finds them still due.
    AccessLockItem* due[16];
    int count = 0;
    if (WaitForMutex(hLinkLstMutex, ticks(3)) != 0)
        return;
    for (AccessLockItem* item = accessLockLst; item != nullptr && count < 16; item = item->next) {
        // A status of cc_call_not_ready means a request is under way. A failed status does not
        // exclude an item, so a persistent lock is tried again after an error. With lastRequest
        // 1000 and duration 60 it is due from 1055.
        if (item->status != cc_call_not_ready && !item->releasing && (item->lockType & 0xFF) == persistentLock &&
            now >= item->lastRequest + item->duration - renewAhead) {
            item->status = cc_call_not_ready;  // keeps a nested pass from renewing it twice
            due[count++] = item;
        }
    }
    ReleaseSystemMutex(hLinkLstMutex);
    for (int i = 0; i < count; ++i) {
        due[i]->duration = longestDuration;
        writeLock(due[i], due[i]->lockType, longestDuration);
    }
}

// Releases a lock by writing type 0 with duration 0, keeping only the synchronous bit of the
// item's type, then removes the item. The write runs without the mutex, since its answer is
// recorded under it.
int rmvAccessLock(const char* context, const char* server)
{
    if (WaitForMutex(hLinkLstMutex, ticks(3)) != 0)
        return cc_mutex_error;
    AccessLockItem* item = accessLockLst;
    // Without a full name the newest item not yet being released is taken, so repeated calls work
    // through the list until cc_not_locked.
    const bool first = context == nullptr || server == nullptr;
    while (item != nullptr && (item->releasing || (!first && !sameServer(item, context, server))))
        item = item->next;
    if (item != nullptr) {
        item->releasing = true;
        item->status = cc_call_not_ready;
    }
    ReleaseSystemMutex(hLinkLstMutex);
    if (item == nullptr)
        return cc_not_locked;
    // The release is written while the item stays listed, so that its answer finds it.
    const int result = writeLock(item, item->lockType & synchronousBit, 0);
    // Unlike the other waits this one is not limited to a few ticks: giving up would leave the
    // item listed with releasing set, and no later call would pick it.
    if (WaitForMutex(hLinkLstMutex, -1) == 0) {
        if (accessLockLst == item) {
            accessLockLst = item->next;
        } else {
            // The predecessor is searched afresh, as newer items may have been put in front while
            // the release was being written.
            for (AccessLockItem* p = accessLockLst; p != nullptr; p = p->next) {
                if (p->next == item) {
                    p->next = item->next;
                    break;
                }
            }
        }
        ReleaseSystemMutex(hLinkLstMutex);
        // The item goes even when the server did not confirm the release; the caller learns of
        // that only from the result.
        delete item;
    }
    return result;
}

int FreeAccessLock(const char* context, const char* server)
{
    return rmvAccessLock(context, server);
}

// Reports the outcome of the last write without asking the server; a server with no item gives
// cc_not_locked.
int GetAccessLockStatus(const char* context, const char* server)
{
    if (context == nullptr || server == nullptr)
        return cc_argument_list_error;
    if (WaitForMutex(hLinkLstMutex, ticks(3)) != 0)
        return cc_mutex_error;
    int status = cc_not_locked;
    for (const AccessLockItem* item = accessLockLst; item != nullptr; item = item->next) {
        if (!sameServer(item, context, server))
            continue;
        status = item->status;
        // Only a granted lock can expire; an error or a pending request is reported as it is. With
        // lastRequest 1000 and duration 30 the lock holds through 1030 and is expired from 1031.
        if (status == 0 && item->lastRequest + item->duration < nowSeconds())
            status = cc_lock_expired;
        break;
    }
    ReleaseSystemMutex(hLinkLstMutex);
    return status;
}

// Reads three 32-character texts from the server itself, whether or not this client has an item
// for it. Only the first target is required, and on an error the targets are left untouched.
int GetAccessLockInformation(const char* context, const char* server, char* first, char* second, char* third)
{
    if (badNames(context, server) || first == nullptr)
        return cc_argument_list_error;
    char name[66 + 1];
    serverName(name, sizeof name, context, server);
    char texts[3][32] = {};
    DTYPE output{3, fmt::name32, 0, 0, 0, 0.0, "", texts};
    const int cc = ExecLinkEx(name, "ACCESSLOCK", &output, nullptr, vask::access::read | accessSuspendCallbacks,
                              asyncTimeoutMs);
    if (cc != 0)
        return cc;
    char* targets[3] = {first, second, third};
    // A text may fill its 32 bytes with no terminator, so the copy is bounded, and each target
    // given must have room for 33 bytes.
    for (int i = 0; i < 3; ++i)
        if (targets[i] != nullptr)
            std::snprintf(targets[i], 32 + 1, "%.32s", texts[i]);
    return 0;
}

// Tests the head alone, so it needs no mutex. Items whose write failed or whose release is under
// way count as well.
int accessLocksHeld()
{
    return accessLockLst != nullptr ? -1 : 0;
}
