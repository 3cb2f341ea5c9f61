#include "vask/client_coerce_hooks.h"

#include "vask/client_close.h"
#include "vask/client_recovery.h"
#include "vask/client_sync.h"

// interim: the defaults stand in for the owners until they are built; each is safe to reach.
namespace {

// interim: no multi-channel arrays yet; a join fails and its delivery is read as a status.
McaLinkItem* noArray(const char*, const char*, const char*, const char*)
{
    return nullptr;
}

McaLinkItem* noNewArray(const char*, const char*, const char*, const char*, int, int)
{
    return nullptr;
}

void noArrayParent(McaLinkItem*, int)
{
}

int noChannelValue(ConTblEntry*, ConTblEntry*)
{
    return -1;
}

int noArrayMember(McaLinkItem*, int)
{
    return 0;
}

void noDependentsMoved(ConTblEntry*, McaLinkItem*)
{
}

void noArrayCallback(int, int)
{
}

void clearLinkErrorAlarm(ConTblEntry* link)
{
    clearFecLinkErrorAlarm(link->linkId);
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
    appendRedirectedLinkList, noArray, noNewArray, noArrayParent, noChannelValue, noArrayMember, noDependentsMoved,
    noArrayCallback, _cbLnkLsn, _cbExecLink, clearLinkErrorAlarm, notMeta, sameFormat,
};

} // namespace vask
