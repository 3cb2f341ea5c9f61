#ifndef KAVRO_ZMQ_CONTEXT_H
#define KAVRO_ZMQ_CONTEXT_H

#include <memory>

#include <zmq.hpp>

namespace kavro {

// The process's one ZeroMQ context. Every socket holds a share, so the context outlives
// the last socket even during process exit.
std::shared_ptr<zmq::context_t> get_zmq_context();

} // namespace kavro

#endif
