#include "kavro/SyncClient.h"
#include "kavro/eq_errors.h"

// Interim procedures: every request is answered "not implemented" until the protocol
// procedures take their place.

namespace kavro {

namespace {

int not_yet(EqData* reply)
{
    if (reply != nullptr)
        reply->error(not_implemented, get_error_string(not_implemented));
    return 0;
}

} // namespace

int SyncClient::proc_get(EqAdr*, EqData*, EqData* reply, Monitor*, int) { return not_yet(reply); }

int SyncClient::proc_set(EqAdr*, EqData*, EqData* reply, Monitor*, int) { return not_yet(reply); }

int SyncClient::proc_names(EqAdr*, EqData* reply) { return not_yet(reply); }

int SyncClient::proc_refresh(EqAdr*, EqData* reply, Monitor*, int) { return not_yet(reply); }

int SyncClient::proc_disconnect(EqAdr*, EqData* reply, Monitor*, int) { return not_yet(reply); }

} // namespace kavro
