/*
 * Fills the hook table through which the response coercion reaches the redirection list, the
 * multi-channel arrays and the callbacks, with small adapters where an owner's signature or result
 * differs from the hook's.
 */
#include "client_coerce_hooks.h"

#include "vask/client_close.h"
#include "client_mca.h"
#include "vask/client_recovery.h"
#include "vask/client_sync.h"
#include "vask/srveng_stock.h"
#include "vask/toolkit_bitfields.h"

namespace {

void setArrayParent(McaLinkItem* record, int linkId)
{
    if (record != nullptr)
        record->linkId = linkId;
}

// The parent's user reference is the array's record. 0 when the channel takes the parent's
// status.
int takeChannel(ConTblEntry* link, ConTblEntry* parent)
{
    // putMcaValues answers -1 for a channel taken, while the hook promises 0 for that, so the
    // result is translated here.
    return putMcaValues(static_cast<McaLinkItem*>(parent->userRef), parent, link) == -1 ? 0 : 1;
}

void clearLinkErrorAlarm(ConTblEntry* link)
{
    clearFecLinkErrorAlarm(link->linkId);
}

int bitfieldFormat(int format)
{
    return GetBitfieldFormat(format);
}

} // namespace

namespace vask {

CoercionHooks coercionHooks = {
    appendRedirectedLinkList, getMcaLinkEntry, addMcaLinkEntry, setArrayParent, takeChannel, addDependentLinkToMca,
    movDpdToMca, reinterpret_cast<LinkCallback>(reinterpret_cast<void (*)()>(_cbMcaXRef)), _cbLnkLsn, _cbExecLink,
    clearLinkErrorAlarm, IsMetaProperty, bitfieldFormat,
};

} // namespace vask
