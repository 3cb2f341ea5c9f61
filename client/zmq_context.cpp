#include "kavro/zmq_context.h"

// Interim owner of the context until the process-wide client state holds it.

namespace kavro {

std::shared_ptr<zmq::context_t> get_zmq_context()
{
    static const std::shared_ptr<zmq::context_t> context = std::make_shared<zmq::context_t>();
    return context;
}

} // namespace kavro
