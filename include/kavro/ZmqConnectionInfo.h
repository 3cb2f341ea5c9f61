#ifndef KAVRO_ZMQ_CONNECTION_INFO_H
#define KAVRO_ZMQ_CONNECTION_INFO_H

#include <cstdint>
#include <string>

namespace kavro {

// Where the publisher of a ZeroMQ server is: it listens on port + 1 of host.
struct ZmqConnectionInfo {
    std::string host;
    bool is_alias = false;
    std::string alias;
    int32_t port = 0;
};

} // namespace kavro

#endif
