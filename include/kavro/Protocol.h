#ifndef KAVRO_PROTOCOL_H
#define KAVRO_PROTOCOL_H

#include <cstdint>
#include <string>

namespace kavro {

// The protocol a server speaks, as the name service records it.
enum class Protocol : int32_t {
    invalid = 0,
    kavro = 1,      // ONC RPC
    vask = 2,       // through the vask bridge
    epics = 3,      // answered by the EPICS stub
    tango = 4,      // no transport
    kavrozmq = 5,   // ZeroMQ request/reply and publish/subscribe
};

// "invalid protocol", "KAVRO", "VASK", "EPICS", "TANGO", "KAVROZMQ"; any other value as its
// decimal number.
std::string to_string(Protocol protocol);

} // namespace kavro

#endif
