/*
 * Runs one synchronous directory search and returns its code, entry count and message together,
 * and reads decimal numbers from text.
 */
#include "ldap_search.h"

#include <cstdlib>

namespace kavro::ens_ldap {

SearchOutcome search(LDAP* ld, const std::string& base, int scope, const std::string& filter,
                     const char* const* attributes)
{
    LDAPMessage* message = nullptr;
    timeval wait{directory_wait_seconds, 0};
    const int code = ldap_search_ext_s(ld, base.c_str(), scope, filter.c_str(),
                                       const_cast<char**>(attributes), 0, nullptr, nullptr,
                                       &wait, LDAP_NO_LIMIT, &message);
    // Result owns the message from here on, whatever the code; without a message the count stays
    // -1.
    SearchOutcome outcome{code, -1, Result(message)};
    if (message != nullptr)
        outcome.entries = ldap_count_entries(ld, message);
    return outcome;
}

long read_decimal(tovel::string_view text)
{
    // strtol needs a terminating zero, which a view does not promise.
    const std::string copy(text);
    return std::strtol(copy.c_str(), nullptr, 10);
}

} // namespace kavro::ens_ldap
