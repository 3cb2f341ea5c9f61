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
    SearchOutcome outcome{code, -1, Result(message)};
    if (message != nullptr)
        outcome.entries = ldap_count_entries(ld, message);
    return outcome;
}

tovel::optional<std::string> first_value(LDAP* ld, LDAPMessage* entry, const char* attribute)
{
    struct berval** values = ldap_get_values_len(ld, entry, attribute);
    if (values == nullptr)
        return tovel::nullopt;
    tovel::optional<std::string> value;
    if (values[0] != nullptr)
        value = std::string(values[0]->bv_val, values[0]->bv_len);
    ldap_value_free_len(values);
    return value;
}

long read_decimal(tovel::string_view text)
{
    const std::string copy(text);
    return std::strtol(copy.c_str(), nullptr, 10);
}

} // namespace kavro::ens_ldap
