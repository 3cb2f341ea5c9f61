#include "client_dependents.h"

#include <new>

#include "client_attach_hooks.h"
#include "transport/dblib_lock.h"
#include "vask/client_contbl.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;

int listLockTicks() { return 3 * gSystemTick; }

// The parent of a dependent link, or none.
ConTblEntry* parentOf(const ConTblEntry* link)
{
    if (link == nullptr || parentLinkOf(link) < 0)
        return nullptr;
    return conTblEntry(parentLinkOf(link));
}

// The parent itself, or the parent link of its multi-channel record, notifies next and so
// hands the current data to a new dependent.
void markNextNotification(ConTblEntry* parent)
{
    ConTblEntry* notifier = parent;
    if (parent->mcaLink != nullptr) {
        if (ConTblEntry* mca = conTblEntry(vask::clientAttachHooks.mcaParentLink(parent->mcaLink)))
            notifier = mca;
    }
    notifier->needsNotification = -1;
    notifier->isUnchanged = 0;
}

} // namespace

int addDependentLink(int linkId)
{
    ConTblEntry* link = conTblEntry(linkId);
    ConTblEntry* parent = parentOf(link);
    if (parent == nullptr)
        return cc_argument_list_error;
    if (parent->waiting)
        return cc_link_waiting;
    if (WaitForMutex(hDpdLinkMutex, listLockTicks()) != 0)
        return cc_mutex_error;
    int cc = 0;
    if (auto* node = new (std::nothrow) DependentLink{linkId, nullptr, parent->dependents}) {
        if (node->next != nullptr)
            node->next->prev = node;
        parent->dependents = node;
        if (parent->hasData)
            markNextNotification(parent);
    } else {
        cc = cc_out_of_client_memory;
    }
    ReleaseSystemMutex(hDpdLinkMutex);
    msglog(cc, "add dependent link %d to parent (%d) %.192s", linkId, parentLinkOf(link), parent->linkKey);
    return cc;
}

void removeDependentLink(int linkId)
{
    ConTblEntry* link = conTblEntry(linkId);
    ConTblEntry* parent = parentOf(link);
    if (parent == nullptr || parent->dependents == nullptr)
        return;
    const int parentId = parentLinkOf(link);
    {
        // The request pass reads a link's mode and parent under the table mutex.
        const vask::ScopedSystemMutex table(hLinkTblMutex);
        link->mode = 0;
        link->parentLink = 0;
    }
    // Waited for as long as it takes (its holders only walk the list, no callback runs under
    // it): a removal given up would leave the node listed while the link names its parent no
    // more, and the parent would serve the slot's next link with its own values.
    if (WaitForMutex(hDpdLinkMutex, -1) != 0)
        return;
    for (DependentLink* node = parent->dependents; node != nullptr; node = node->next) {
        if (node->linkId != linkId)
            continue;
        if (node->prev != nullptr)
            node->prev->next = node->next;
        else
            parent->dependents = node->next;
        if (node->next != nullptr)
            node->next->prev = node->prev;
        delete node;
        break;
    }
    ReleaseSystemMutex(hDpdLinkMutex);
    msglog(0, "remove dependent link %d from parent (%d) %.192s", linkId, parentId, parent->linkKey);
}

void clearDependentLinks(int linkId)
{
    freeDependentList(conTblEntry(linkId));
}

void freeDependentList(ConTblEntry* parent)
{
    if (parent == nullptr || parent->dependents == nullptr || WaitForMutex(hDpdLinkMutex, -1) != 0)
        return;
    for (DependentLink* node = parent->dependents; node != nullptr;) {
        DependentLink* next = node->next;
        delete node;
        node = next;
    }
    parent->dependents = nullptr;
    ReleaseSystemMutex(hDpdLinkMutex);
}
