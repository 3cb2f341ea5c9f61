/*
 * Binds the reception's hook table to client functions, adding two local adapters: a tolerance
 * check over a link's whole output and a name-server test.
 */
#include <strings.h>

#include <cstring>

#include "client_coerce.h"
#include "vask/client_cycle.h"
#include "client_mca.h"
#include "vask/client_notify.h"
#include "vask/client_recv.h"
#include "vask/client_recovery.h"
#include "vask/client_sync.h"
#include "vask/client_wildcards.h"

namespace {

int changedBeyondTolerance(ConTblEntry* link)
{
    return isOOT(link, link->outputBytes);
}


bool startsWith(const char* name, const char* prefix)
{
    return strncasecmp(name, prefix, std::strlen(prefix)) == 0;
}

int nameServerCall(const char* name)
{
    if (name == nullptr)
        return 0;
    // ENSEQM matches anywhere but only in capitals; the other forms ignore case, so "/site/ens/x"
    // gives -1 and "ens2" gives 0.
    if (std::strstr(name, "ENSEQM") != nullptr || strcasecmp(name, "ENS") == 0 || startsWith(name, "/SITE/ENS/") ||
        startsWith(name, "/SERVICE/ENS/"))
        return -1;
    return 0;
}

} // namespace

namespace vask {

// Initialised by position: entries must keep the order of the struct's members.
ClientRecvHooks clientRecvHooks = {requestIsCoerced,        changedBeyondTolerance, isMcaLinkCallback,
                                   isWildcardLinkCallback,  _cbExecLink,            checkAddressAcquisition,
                                   clearFecLinkErrorAlarm,  mayReacquireAddress,    nameServerCall};

} // namespace vask
