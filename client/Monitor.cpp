/*
 * Runs the stored callback, then stamps last_use; without a callback neither happens.
 */
#include "kavro/Monitor.h"

namespace kavro {

void Monitor::run_callback(EqData* value, const std::function<Timestamp()>& clock)
{
    if (callback == nullptr)
        return;
    callback(value, user_data);
    last_use = clock();
}

} // namespace kavro
