#include "kavro/zmq_context.h"

namespace kavro {

// Made on first use, which is the resolver's construction while the library loads; the
// resolver and every socket hold a share, so it outlives them all during process exit.
std::shared_ptr<zmq::context_t> get_zmq_context()
{
    static const std::shared_ptr<zmq::context_t> context = std::make_shared<zmq::context_t>();
    return context;
}

} // namespace kavro
