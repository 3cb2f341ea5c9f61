// Shared link watchdogs: one TIMER link to "SRVSTARTTIME" per server, used by every event-driven
// link to that server.

#include "vask/client_watchdogs.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/fixed_text.h"
#include "vask/client_attach.h"
#include "client_attach_hooks.h"
#include "client_cb_lock.h"
#include "vask/client_close.h"
#include "vask/client_recovery.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace {

namespace transfer = vask::transfer;

using namespace vask::codes;
namespace fmt = vask::fmt;
constexpr const char* watchdogTag = "WDOG";
constexpr const char* startTimeProperty = "SRVSTARTTIME";

LinkWatchdogNode* wdLinks = nullptr;  // newest first, under hLwdLinkMutex

int usersOf(const LinkWatchdogNode* node)
{
    return __atomic_load_n(&node->users, __ATOMIC_ACQUIRE);
}

// A node without users is being closed (maybe by its link's next callback): never taken up again.
bool watchesServer(const LinkWatchdogNode* node, const char* context, const char* server)
{
    if (usersOf(node) <= 0)
        return false;
    const ConTblEntry* w = node->linkId >= 0 ? conTblEntry(node->linkId) : nullptr;
    return w != nullptr && w->mode != 0 && std::strncmp(w->strTagOut, watchdogTag, sizeof w->strTagOut) == 0 &&
           strncasecmp(w->context, context, 32) == 0 && strncasecmp(w->expName, server, 32) == 0 &&
           strncasecmp(w->prpName, startTimeProperty, sizeof w->prpName) == 0;
}

bool applicable(const ConTblEntry* e)
{
    const int mode = e->mode & transfer::modeMask;
    if (e->mcaElement > 0 || e->dependents != nullptr || (e->mcaLink != nullptr && e->lwdNode != nullptr))
        return false;
    if (vask::clientAttachHooks.isStockProperty(vask::FieldText<64>(e->prpName).c_str()))
        return false;
    return mode == transfer::dataChange || mode == transfer::event;
}

void watchdogCallback(int linkId, int code, void* node)
{
    lwdCallback(linkId, code, node);
}

// The watchdog link's buffer and user reference are its record, the node, freed after this:
// true once the link is closed, false while it still runs (busy: the node must stay). Under the
// callbacks' mutex, which its callers hold already (the notification attaches the watchdogs,
// a link's close releases them under it), else had within a bound: a close under the link table
// never waits for it without one.
bool closeWatchdogLink(int id, const LinkWatchdogNode* node)
{
    const LinkCallbackHold notification(3 * gSystemTick);
    if (!notification.held() || closeOwnLink(id) != 0)
        return false;
    // A link kept for its dependents runs on without its callback: it keeps no reference either.
    if (ConTblEntry* w = conTblEntry(id); w != nullptr && w->userRef == node) {
        w->userRef = nullptr;
        w->hasUserRef = 0;
    }
    return true;
}

} // namespace

int lwdPollingInterval = 1000;

int SetLinkWatchdogPollingInterval(int ms)
{
    if (ms < 50 || ms > 10000)
        return cc_out_of_range;
    feclog("set link watchdog polling interval to %d", ms);
    lwdPollingInterval = ms;
    return 0;
}

int GetLinkWatchdogPollingInterval()
{
    return lwdPollingInterval;
}

int attachLwdLink(int linkId)
{
    ConTblEntry* e = linkId >= 0 && linkId < nConnectionTableEntries ? conTblEntry(linkId) : nullptr;
    if (e == nullptr || e->mode == 0)
        return -cc_invalid_link;
    // Asked again at every notification until good data arrived: one watchdog per link.
    if (e->lwdNode != nullptr)
        return e->lwdNode->linkId;
    if (!applicable(e))
        return -cc_not_applicable;
    char context[32 + 1], server[32 + 1];
    const RedirectionItem* r = e->rdrItem;
    std::snprintf(context, sizeof context, "%.32s", r != nullptr ? r->newContext : e->context);
    std::snprintf(server, sizeof server, "%.32s", r != nullptr ? r->newServer : e->expName);

    if (WaitForMutex(hLwdLinkMutex, 3 * gSystemTick) != 0)
        return -cc_mutex_error;
    for (LinkWatchdogNode* node = wdLinks; node != nullptr; node = node->next) {
        if (watchesServer(node, context, server)) {
            e->lwdNode = node;
            __atomic_add_fetch(&node->users, 1, __ATOMIC_ACQ_REL);
            const int id = node->linkId;
            ReleaseSystemMutex(hLwdLinkMutex);
            return id;
        }
    }
    ReleaseSystemMutex(hLwdLinkMutex);

    auto* node = static_cast<LinkWatchdogNode*>(std::calloc(1, sizeof(LinkWatchdogNode)));
    if (node == nullptr)
        return -cc_out_of_client_memory;
    node->linkId = -1;
    char name[66 + 1];
    std::snprintf(name, sizeof name, "/%.32s/%.32s", context, server);
    DTYPE output{};
    output.elemCount = 1;
    output.format = fmt::int32;
    output.data = &node->startTime;
    std::memcpy(output.tag, watchdogTag, 4);
    const int id = AttachLinkEx2(name, startTimeProperty, &output, nullptr, vask::access::read, lwdPollingInterval,
                                 watchdogCallback, transfer::timer, noCallbackId, node);
    if (id < 0) {
        std::free(node);
        return id;
    }
    node->linkId = id;
    if (WaitForMutex(hLwdLinkMutex, 3 * gSystemTick) != 0) {
        // Unlisted and without users: a close that cannot be had now is left to the link's
        // next callback, which frees the node after it.
        if (closeWatchdogLink(id, node))
            std::free(node);
        return -cc_mutex_error;
    }
    __atomic_store_n(&node->users, 1, __ATOMIC_RELEASE);
    node->next = wdLinks;
    wdLinks = node;
    ReleaseSystemMutex(hLwdLinkMutex);
    e = conTblEntry(linkId);
    if (e != nullptr)
        e->lwdNode = node;
    if (vaskDebug > 0)
        dbglog("add link watchdog for server %.128s", name);
    return id;
}

void lwdCallback(int linkId, int code, void* reference)
{
    auto* node = static_cast<LinkWatchdogNode*>(reference);
    if (node == nullptr) {
        msglog(0, "watchdog link without list reference (code error!)");
        return;
    }
    if (usersOf(node) <= 0) {
        // Its last user went, and the close it asked for was busy (or is this one).
        lwdCloseLink(node);
        return;  // the record is gone, or left to the next callback
    }
    if (code == node->lastStatus)
        return;
    node->lastStatus = code;
    if (code != cc_link_timeout && code != cc_connection_timeout)
        return;
    // The server went silent: its links time out within about a second and subscribe again.
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        ConTblEntry* e = conTblEntry(i);
        if (e == nullptr || e->lwdNode != node || i == linkId)
            continue;
        e->heartbeat = 1;
        e->timeouts = 1;
        e->isUnchanged = 0;
    }
}

void lwdCloseLink(LinkWatchdogNode* node)
{
    if (node == nullptr)
        return;
    const int id = node->linkId;
    if (vaskDebug > 0) {
        const ConTblEntry* w = id >= 0 ? conTblEntry(id) : nullptr;
        dbglog("close link watchdog for server /%.32s/%.32s", w != nullptr ? w->context : "",
               w != nullptr ? w->expName : "");
    }
    if (id >= 0 && !closeWatchdogLink(id, node)) {
        msglog(0, "link watchdog [%d] : link callbacks or table busy, closed at its next callback", id);
        return;
    }
    if (WaitForMutex(hLwdLinkMutex, gSystemTick) != 0)
        return;
    node->linkId = -1;
    for (LinkWatchdogNode** p = &wdLinks; *p != nullptr; p = &(*p)->next) {
        if (*p == node) {
            *p = node->next;
            break;
        }
    }
    ReleaseSystemMutex(hLwdLinkMutex);
    std::free(node);
}

void releaseLwdLink(ConTblEntry* link)
{
    LinkWatchdogNode* node = link->lwdNode;
    link->lwdNode = nullptr;
    if (node == nullptr)
        return;
    // The caller holds the link table: the callbacks' mutex, held here already or had within a
    // bound, is taken before the count goes down, since the watchdog link's callback, which
    // closes a node without users, frees it under that mutex too. Not had, the node is not
    // touched after the count: that callback closes it.
    const LinkCallbackHold notification(3 * gSystemTick);
    if (WaitForMutex(hLwdLinkMutex, 3 * gSystemTick) != 0)
        return;
    const bool last = __atomic_sub_fetch(&node->users, 1, __ATOMIC_ACQ_REL) <= 0;
    ReleaseSystemMutex(hLwdLinkMutex);
    if (!last)
        return;
    if (notification.held())
        lwdCloseLink(node);
    else
        msglog(0, "link watchdog : link callbacks busy, closed at its next callback");
}
