#include "kavro/Monitor.h"

namespace kavro {

void Monitor::run_callback(EqData* value)
{
    if (callback == nullptr)
        return;
    callback(value, user_data);
    last_use = Timestamp::now();
}

} // namespace kavro
