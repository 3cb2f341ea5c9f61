#include "kavro/eq_vask.h"

#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"

// The vask bridge's place. Until the bridge is built, its entry points answer
// 123 "vask error".

namespace {

int vask_unavailable(EqData* reply)
{
    if (reply != nullptr)
        reply->error(vask_error, get_error_string(vask_error));
    return 0;
}

} // namespace

// No vask client to start or stop before the bridge exists.
void vask_init() {}
void vask_fini() {}

int ens_vask_names(EqAdr*, EqData* out, int) { return vask_unavailable(out); }

int vask_connect(EqAdr*, EqData* reply, kavro::Monitor*, int, kavro::svr_con*, int)
{
    return vask_unavailable(reply);
}

int vask_get(EqAdr*, EqData*, EqData* reply, kavro::Monitor*, kavro::svr_con*, int, int)
{
    return vask_unavailable(reply);
}

int vask_set(EqAdr*, EqData*, EqData* reply, kavro::Monitor*, kavro::svr_con*, int)
{
    return vask_unavailable(reply);
}

int vask_names(EqAdr*, EqData* reply, int64_t, int) { return vask_unavailable(reply); }

int vask_refresh(EqAdr*, EqData*, EqData* reply, kavro::Monitor*, kavro::svr_con*, int, float)
{
    vask_unavailable(reply);
    return 1;
}

int vask_disconnect(kavro::svr_con*, int) { return 0; }

int vask_conv(kavro::Monitor*, EqData*) { return 0; }

// No library, so no version: an empty text.
int vask_vers(char* buffer, int size)
{
    if (buffer == nullptr)
        return 0;
    if (size > 0)
        buffer[0] = '\0';
    return 0;
}

// No connection table.
int vask_maxcons() { return 0; }
void vask_maxcons(int) {}

// No pipe can be opened or closed without the library.
int vask_debug(int) { return -1; }

void vask_cycle_stop() {}
