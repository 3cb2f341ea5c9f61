#include "vask/client_coerce_hooks.h"

#include "vask/client_close.h"
#include "vask/client_mca.h"
#include "vask/client_sync.h"

namespace {

// interim: the defaults below stand in for the owners until they are built; each is safe to
// reach.

// interim: no redirection list yet, so no record to keep.
RedirectionItem* noRedirectionRecord(const char*, const char*, const char*, const char*, const char*, const char*,
                                     const char*, const char*, int)
{
    return nullptr;
}

void setArrayParent(McaLinkItem* record, int linkId)
{
    if (record != nullptr)
        record->linkId = linkId;
}

// The parent's user reference is the array's record. 0 when the channel takes the parent's
// status.
int takeChannel(ConTblEntry* link, ConTblEntry* parent)
{
    return putMcaValues(static_cast<McaLinkItem*>(parent->userRef), parent, link) == -1 ? 0 : 1;
}

// interim: no link-error alarms yet.
void noLinkErrorAlarm(ConTblEntry*)
{
}

// interim: no stock meta properties yet.
int notMeta(const char*, char*, char*, int)
{
    return 0;
}

// interim: the format as given until the toolkit's bitfield formats exist.
int sameFormat(int format)
{
    return format;
}

} // namespace

namespace vask {

CoercionHooks coercionHooks = {
    noRedirectionRecord, getMcaLinkEntry, addMcaLinkEntry, setArrayParent, takeChannel, addDependentLinkToMca,
    movDpdToMca, reinterpret_cast<LinkCallback>(reinterpret_cast<void (*)()>(_cbMcaXRef)), _cbLnkLsn, _cbExecLink, noLinkErrorAlarm, notMeta, sameFormat,
};

} // namespace vask
