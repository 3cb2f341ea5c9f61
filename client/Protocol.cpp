/*
 * Gives a protocol its display name; a value that matches no case falls past the switch and is
 * returned as its number.
 */
#include "kavro/Protocol.h"

namespace kavro {

std::string to_string(Protocol protocol)
{
    switch (protocol) {
    case Protocol::invalid: return "invalid protocol";
    case Protocol::kavro: return "KAVRO";
    case Protocol::vask: return "VASK";
    case Protocol::epics: return "EPICS";
    case Protocol::tango: return "TANGO";
    case Protocol::kavrozmq: return "KAVROZMQ";
    }
    return std::to_string(static_cast<int32_t>(protocol));
}

} // namespace kavro
