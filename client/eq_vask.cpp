#include "kavro/eq_vask.h"

#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"

// The bridge's calls for an address. Until they are built they answer 123 "vask error".

namespace {

// interim
int vask_unavailable(EqData* reply)
{
    if (reply != nullptr)
        reply->error(vask_error, get_error_string(vask_error));
    return 0;
}

} // namespace

int vask_refresh(EqAdr*, EqData*, EqData* reply, kavro::Monitor*, kavro::svr_con*, int, float)
{
    vask_unavailable(reply);
    return 1;
}

int vask_conv(kavro::Monitor*, EqData*) { return 0; }
