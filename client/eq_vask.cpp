#include "kavro/eq_vask.h"

#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"

// The vask bridge's place. Until the bridge is built, its entry points answer
// 123 "vask error".

int ens_vask_names(EqAdr*, EqData* out, int)
{
    out->error(vask_error, get_error_string(vask_error));
    return 0;
}
