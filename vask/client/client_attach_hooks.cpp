/*
 * Fills the table of function pointers through which the attach code reaches notification,
 * relinking, network globals, wildcards and bitfields. Owner functions whose signatures already
 * fit are entered directly, while small adapters reshape the others, for instance by supplying a
 * fixed argument or reducing a record to its link id. The table is a writable global, so replacing
 * an entry affects later calls made through it.
 */
#include "client_attach_hooks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vask/client_globals.h"
#include "vask/client_groups.h"
#include "vask/client_link_utils.h"
#include "client_mca.h"
#include "vask/client_notify.h"
#include "vask/client_recovery.h"
#include "vask/client_relink.h"
#include "vask/client_sync.h"
#include "vask/client_wildcards.h"
#include "vask/clnip.h"
#include "vask/srveng_stock.h"
#include "vask/toolkit_bitfields.h"
#include "vask/toolkit_client.h"

namespace {

// SYNCGROUP links start their group's synchronisation.
int joinCallbackGroup(ConTblEntry* link, int synchronise)
{
    // The group's syncLevel is set only once the link has joined. A member that joins later
    // without synchronise does not reset it here.
    const int cc = addLinkToGroup(link->linkId);
    if (cc == 0 && synchronise && link->group != nullptr)
        link->group->syncLevel = 1;
    return cc;
}

int isSynchronousCallback(LinkCallback callback)
{
    return callback == _cbExecLink ? -1 : 0;
}

void putErrorValue(int linkId, const void* value, std::uint32_t bytes)
{
    putLinkErrorValue(linkId, value, bytes);
}

int mcaParentLink(const McaLinkItem* record)
{
    return record != nullptr ? record->linkId : -1;
}

DTYPE* remapAdjustableInput(DTYPE* input)
{
    return remapAdjustableInputData(input);
}

int deviceCount(const char* name)
{
    return GetNumberOf(name, "DEVICES");
}

// The bitfield is learnt from its server first; the property keeps its name unless it names
// one of the bitfield's fields.
int bitfieldProperty(const char* fullName, const char* context, const char* server, char* property, DTYPE* output)
{
    // At most 16 characters are read, so a tag that fills its field without a terminator still
    // gives a proper string.
    char tag[16 + 1];
    std::snprintf(tag, sizeof tag, "%.16s", output->tag);
    acquireAndRegisterBitfield(fullName, tag);
    char address[1 + 32 + 1 + 32 + 1];
    std::snprintf(address, sizeof address, "/%.32s/%.32s", context, server);
    char member[16 + 1];
    return isBitfieldProperty(address, tag, property, member);
}

const char* kavroUserFromEnvironment()
{
    return GetKavroUserName();
}

} // namespace

namespace vask {

// Entries are matched to the members of ClientAttachHooks by position. Swapping two with the same
// signature would still compile and call the wrong owner.
ClientAttachHooks clientAttachHooks = {
    NotifyClient,       copyDpdData,          joinCallbackGroup, isSynchronousCallback, mcaParentLink,  putErrorValue,
    WaitForSyncLink,    getBlackLnkCode,      appendBlackLnkLst, redirectLink,         ConTblRdrCmp,
    relinkLink,         relinkKeyDiffers,     appendReLnkLst,   takeRelinkCallback, isGlobalsLink,
    recvGlobalForLink,  holdGlobalForLink,    dropUnclaimedGlobal, ListenForMulticasts, IsStockProperty,       deviceCount,
    assignWildcardLink, bitfieldProperty, remapAdjustableInput, attachWithCbXRef, kavroUserFromEnvironment,
};

} // namespace vask
