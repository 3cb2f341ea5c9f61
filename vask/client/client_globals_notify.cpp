#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_globals_internal.h"
#include "runtime/fixed_text.h"
#include "vask/client_attach.h"
#include "client_callback.h"
#include "vask/client_globals.h"
#include "vask/client_groups.h"
#include "vask/client_notify.h"
#include "vask/clnip.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::globals;

namespace {

using namespace vask::codes;
constexpr int relookupAfterTimeouts = 30;
constexpr int globalXferReason = 8;

bool oneTime(const ConTblEntry* link)
{
    const int mode = link->mode & vask::transfer::modeMask;
    return mode == vask::transfer::cancel || mode == vask::transfer::single;
}

// The connection-table link that shows the global takes its value and is notified.
void notifyMirrorLink(GlbTblEntry* e, int status)
{
    ConTblEntry* link = conTblEntry(e->linkId - 1);
    if (link == nullptr)
        return;
    if (link->formatOut == fmt::default_) {
        link->formatOut = e->format;
        link->sizeOut = static_cast<std::uint32_t>(std::max<int>(e->size, 0));
    }
    link->isPending = 1;
    link->linkStatus = static_cast<std::int16_t>(status);
    std::snprintf(link->statusText, 32, "%s", cc2str(status));
    link->receivedSize = link->sizeOut;
    link->dtimestamp = static_cast<std::uint32_t>(e->timeStamp);
    link->dtimestampUsec = static_cast<std::uint32_t>(e->timeStampUSec);
    link->sysStamp = static_cast<std::uint32_t>(e->sysStamp);
    link->dataStamp = static_cast<std::uint32_t>(e->dataStamp);
    NotifyClient(e->linkId - 1, status);
    if (oneTime(link)) {
        link->mode = vask::transfer::cancel;
        link->globalsLink = 0;
        e->linkId = 0;
    }
}

// The round of a grouped global: false while other members are still to report.
bool groupRoundComplete(GlbTblEntry* e, int* status)
{
    CallbackGroup* g = GetCallbackGroup(e->cbFcn);
    if (g == nullptr) {
        e->grouped = 0;
        e->group = nullptr;
        return true;
    }
    g->groupStatus = static_cast<std::int16_t>(g->groupStatus | *status);
    if (--g->numPending > 0)
        return false;
    g->numPending = g->numInGroup;
    *status = g->groupStatus;
    g->groupStatus = 0;
    return true;
}

// A silent global's server may have moved: its group is looked up anew.
void relocate(int index)
{
    GlbTblEntry* e = glbTbl[index];
    if (gEqmListSize > 0)
        feclogEx(1, "missing global keyword %.64s (%d consecutive timeouts)", vask::FieldText<64>(e->keyword).c_str(),
                 e->timeouts);
    e->timeouts = 0;
    detachPortFromMulticastGroup(glbClnSck, gtGCastPort, e->mcastGroup, "globals specific");
    std::memset(e->mcastGroup, 0, sizeof e->mcastGroup);
    e->timeStamp = 0;
    FecTblEntry fec{};
    if (GetServerAddr(vask::FieldText<32>(e->context).c_str(), vask::FieldText<32>(e->server).c_str(), nullptr,
                      &fec) != 0)
        return;
    const McastGroup group = fixMcastHaddr(fec.inAddr, (fec.flags & 1) ? 0 : 1);
    attachPortToMulticastGroup(glbClnSck, gtGCastPort, group.bytes, "globals specific");
    unsigned char oldAddress[16];
    std::memcpy(oldAddress, e->srcAddr, sizeof oldAddress);
    const bool moved = !sameAddress(oldAddress, fec.inAddr);
    for (int i = 0; moved && i < nglobals; ++i) {
        GlbTblEntry* other = glbTbl[i];
        if (other == nullptr || i == index || other->status != cc_link_timeout ||
            !sameAddress(other->srcAddr, oldAddress))
            continue;
        std::memcpy(other->mcastGroup, group.bytes, sizeof other->mcastGroup);
        std::memcpy(other->srcAddr, fec.inAddr, static_cast<std::size_t>(gInAdrLen));
        other->timeouts = 0;
        feclog("multicast group for global %.32s keyword %.64s changed to %.40s",
               vask::FieldText<32>(other->context).c_str(), vask::FieldText<64>(other->keyword).c_str(), fec.ipAddr);
    }
    std::memcpy(e->mcastGroup, group.bytes, sizeof e->mcastGroup);
    if (moved) {
        std::memcpy(e->srcAddr, fec.inAddr, static_cast<std::size_t>(gInAdrLen));
        feclog("multicast group for global %.32s keyword %.64s changed to %.40s",
               vask::FieldText<32>(e->context).c_str(), vask::FieldText<64>(e->keyword).c_str(), fec.ipAddr);
    }
}

// The second part of "/CONTEXT/GLOBALS[/...]": the context when it is the globals server.
bool globalsServerName(const char* name, char* context)
{
    if (name[0] != '/')
        return false;
    const char* second = std::strchr(name + 1, '/');
    if (second == nullptr || second - name - 1 > 32)
        return false;
    if (strncasecmp(second + 1, "GLOBALS", 7) != 0 || (second[8] != '\0' && second[8] != '/'))
        return false;
    std::snprintf(context, 33, "%.*s", static_cast<int>(second - name - 1), name + 1);
    return true;
}

} // namespace

void NotifyGlobalClient(int globalIndex, int status)
{
    GlbTblEntry* e = glbTbl[globalIndex];
    if (!e->notifyReady)
        return;
    e->notifyReady = 0;
    gDataTimeStamp = makeDataTimeStamp();
    if (e->linkId > 0)
        notifyMirrorLink(e, status);
    e->received = -1;
    if (e->grouped && !groupRoundComplete(e, &status))
        return;
    if (e->cbFcn != nullptr) {
        e->inCallback = -1;
        const unsigned flushes = tableFlushes();
        vask::runLinkCallback(e->cbFcn, e->cbId, status, e->hasUserRef != 0, e->userRef);
        // A client stop called from the callback took the table and this entry with it.
        if (tableFlushes() != flushes)
            return;
        e->inCallback = 0;
    }
    e->notifyReady = -1;
    for (int i = 0; e->grouped && i < nglobals; ++i)
        if (glbTbl[i] != nullptr && glbTbl[i]->cbFcn == e->cbFcn)
            glbTbl[i]->notifyReady = -1;
}

void checkGlobalsHeartbeats()
{
    // A stop in another thread flushes the table under the mutex: it is read under it only.
    if (WaitForMutex(hSystemGlobalsUpdateMutex, 0) != 0)
        return;
    if (glbTbl == nullptr) {
        ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
        return;
    }
    const Arrival now = arrivalNow();
    bool relookedUp = false;
    for (int i = 0; i < nglobals; ++i) {
        GlbTblEntry* e = glbTbl[i];
        if (e == nullptr || e->closed != 0 || e->heartbeat < 0 || e->lastUpdateSec + 3LL * e->heartbeat >= now.sec)
            continue;
        if (e->cbFcn != nullptr || e->linkId > 0) {
            const unsigned flushes = tableFlushes();
            NotifyGlobalClient(i, cc_link_timeout);
            // The callback stopped the client: the table and its entries are gone.
            if (tableFlushes() != flushes)
                break;
        }
        e->received = -1;
        e->lastUpdateSec = now.sec;
        e->lastUpdateUSec = now.usec;
        e->status = cc_link_timeout;
        if (e->timeouts++ > relookupAfterTimeouts && !relookedUp) {
            relookedUp = true;
            relocate(i);
        }
    }
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
}

// Link and group hand-overs of the attach, the synchronous call, the close and the groups.
int recvGlobalForLink(const char* keyword, DTYPE* output)
{
    return _recvGlobal(keyword, output, nullptr, 0, nullptr);
}

void holdGlobalForLink(int index, int linkId, int dependent, std::uint32_t attachTime)
{
    GlbTblEntry* e = entryAt(index);
    if (e == nullptr)
        return;
    if (dependent) {
        e->lastUpdateSec = attachTime;
        e->lastUpdateUSec = 0;
        ++e->users;
    } else {
        e->linkId = linkId + 1;
    }
}

int readGlobalForCall(const char* name, const char* property, DTYPE* output, int access, int* result)
{
    char context[32 + 1];
    if (!globalsServerName(name, context) || !isGlobalsParameter(context, "GLOBALS", property))
        return 0;
    if (access & vask::access::write) {
        *result = cc_illegal_read_write;
        return -1;
    }
    if (vaskDebug >= 3)
        dbglog("%s[%.64s] re-assigned to globals link", name, property);
    char keyword[140];
    std::snprintf(keyword, sizeof keyword, "/%.32s/%.32s/%.64s", context, "GLOBALS", property);
    void* caller = output->data;
    output->data = nullptr;
    const int index = _recvGlobal(keyword, output, nullptr, 0, nullptr);
    output->data = caller;
    if (index < 0) {
        *result = -index;
        return -1;
    }
    // The subscription marked the buffer as the library's when it made one; an entry that
    // served the call keeps its subscriber's buffer.
    GlbTblEntry* e = glbTbl[index];
    if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) != 0) {
        *result = cc_semaphore_blocked;
        return -1;
    }
    if (caller != nullptr)
        glbcpy(output, e);
    *result = e->status;
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    return -1;
}

void closeGlobalOfLink(int index)
{
    CloseGlobalLink(index);
}

int addGlobalGroupMembers(CallbackGroup* group, GrpMemberItem** head)
{
    for (int i = 0; i < nglobals; ++i) {
        const GlbTblEntry* e = glbTbl[i];
        if (e == nullptr || e->group != group)
            continue;
        auto* item = static_cast<GrpMemberItem*>(std::calloc(1, sizeof(GrpMemberItem)));
        if (item == nullptr)
            return cc_out_of_client_memory;
        item->linkId = -1;
        item->globalIndex = i;
        std::snprintf(item->name, sizeof item->name, "/%.32s/%.32s/keyword[%.64s]",
                      vask::FieldText<32>(e->context).c_str(), vask::FieldText<32>(e->server).c_str(),
                      vask::FieldText<64>(e->keyword).c_str());
        item->format = e->format;
        item->elemCount = static_cast<std::uint32_t>(std::max<int>(e->size, 0));
        item->xferReason = globalXferReason;
        item->data = e->data;
        item->timeStamp = GetGlobalsTimeStamp(i);
        item->sysStamp = static_cast<std::uint32_t>(e->sysStamp);
        item->dataStamp = static_cast<std::uint32_t>(e->dataStamp);
        item->next = *head;
        *head = item;
    }
    return 0;
}

void refreshGlobalGroupMember(GrpMemberItem* item)
{
    if (const GlbTblEntry* e = entryAt(item->globalIndex)) {
        item->timeStamp = GetGlobalsTimeStamp(item->globalIndex);
        item->sysStamp = static_cast<std::uint32_t>(e->sysStamp);
        item->dataStamp = static_cast<std::uint32_t>(e->dataStamp);
    }
}

