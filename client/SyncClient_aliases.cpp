// Addresses of alias clients: "@" in front of a location tells the server that the rest
// names the alias target.

#include <cstring>
#include <mutex>

#include "kavro/SyncClient.h"
#include "kavro/eq_regexp.h"

namespace kavro {

// Puts "@" plus the target into the address only for kind 2; other kinds return 0 with the address
// unchanged. A location containing "*" is also left as it is, and the result is then 1.
int SyncClient::replace_alias(EqAdr* address)
{
    std::string target;
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        if (alias_kind_ != 2)
            return 0;
        target = alias_channel_;
    }
    if (std::strchr(address->location(), '*') != nullptr)
        return 1;
    address->set_location("@" + target);
    return 0;
}

int SyncClient::check_alias(EqAdr* address, EqData* reply)
{
    int kind = 0;
    std::string location;
    std::string target;
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        kind = alias_kind_;
        location = alias_location_;
        target = alias_channel_;
    }
    // Kind 1 keeps the caller's own location and only marks it: "DEV1" becomes "@DEV1", while a
    // bare "*" stays unmarked.
    if (kind == 1) {
        if (std::strcmp(address->location(), "*") != 0)
            address->set_location(std::string("@") + address->location());
        return 0;
    }
    if (kind != 2)
        return 0;

    const KAVROregexp pattern(address->location());
    if (pattern.find(location.c_str()) == 0)
        return 1;
    if (std::strcmp(address->property(), "*") == 0) {
        address->set_location("@" + target);
        return 0;
    }
    // A property other than "*" is answered here, with the alias location as the reply and 1 as
    // the result.
    reply->set(0, 0.0f, 0.0f, 0L, location, 0);
    return 1;
}

} // namespace kavro
