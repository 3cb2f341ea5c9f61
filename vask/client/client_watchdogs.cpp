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

bool watchesServer(const LinkWatchdogNode* node, const char* context, const char* server)
{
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

// The watchdog link's buffer and user reference are its record, freed after this: the close
// must not come back busy. The notification holds the callbacks' mutex already (it attaches
// the watchdogs and releases them as their links close); others wait for it here. The table's
// mutex, taken after it, is held only briefly: the close is tried until it has it.
void closeWatchdogLink(int id)
{
    const LinkCallbackHold notification(-1);
    if (ConTblEntry* w = conTblEntry(id)) {
        w->userRef = nullptr;
        w->hasUserRef = 0;
    }
    closeOwnLink(id);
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
            ++node->users;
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
    if (WaitForMutex(hLwdLinkMutex, 3 * gSystemTick) != 0) {
        closeWatchdogLink(id);
        std::free(node);
        return -cc_mutex_error;
    }
    node->linkId = id;
    node->users = 1;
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
    if (node->users <= 0) {
        lwdCloseLink(node);
        return;  // the record is gone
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
    if (id >= 0)
        closeWatchdogLink(id);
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
    if (node == nullptr || WaitForMutex(hLwdLinkMutex, 3 * gSystemTick) != 0)
        return;
    const bool last = --node->users <= 0;
    ReleaseSystemMutex(hLwdLinkMutex);
    if (last)
        lwdCloseLink(node);
}
