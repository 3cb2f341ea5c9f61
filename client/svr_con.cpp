/*
 * Turns a connection state into text; a value outside the four named ones leaves the switch and is
 * shown as its number.
 */
#include "kavro/svr_con.h"

#include "tovel/cat.h"

namespace kavro {

std::string to_string(ConnectionState state)
{
    switch (state) {
    case ConnectionState::CONNECTED: return "CONNECTED";
    case ConnectionState::DISCONNECTED: return "DISCONNECTED";
    case ConnectionState::FAILED: return "FAILED";
    case ConnectionState::OFFLINE: return "OFFLINE";
    }
    return tovel::cat("UNKNOWN (", static_cast<int32_t>(state), ")");
}

} // namespace kavro
