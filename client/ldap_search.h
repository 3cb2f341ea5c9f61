#ifndef KAVRO_CLIENT_LDAP_SEARCH_H
#define KAVRO_CLIENT_LDAP_SEARCH_H

#include <ldap.h>

#include <memory>
#include <string>

#include "tovel/optional.h"
#include "tovel/string_view.h"

// Synchronous anonymous searches of the name service and reading of their entries.
namespace kavro::ens_ldap {

struct MessageFree {
    void operator()(LDAPMessage* message) const noexcept
    {
        if (message != nullptr)
            ldap_msgfree(message);
    }
};
using Result = std::unique_ptr<LDAPMessage, MessageFree>;

struct SearchOutcome {
    int code;      // LDAP result code of the search
    int entries;   // number of entries, -1 when it cannot be read
    Result result; // released on destruction, also after a failure

    bool found() const { return code == LDAP_SUCCESS && entries > 0; }
    bool failed() const { return code != LDAP_SUCCESS || entries < 0; }
};

// How long the directory may take to accept a connection, and to answer each search: a
// directory that accepts and never answers must not hold every name-service call for ever.
constexpr int directory_wait_seconds = 3;

// One search with attribute values, no controls and no size limit, waiting at most
// directory_wait_seconds for the answer (then LDAP_TIMEOUT). attributes ends with a null
// pointer.
SearchOutcome search(LDAP* ld, const std::string& base, int scope, const std::string& filter,
                     const char* const* attributes);

// The first value of an attribute of an entry, or none when the entry has no value of it.
tovel::optional<std::string> first_value(LDAP* ld, LDAPMessage* entry, const char* attribute);

// Calls visit(attribute name, value) for every value of every attribute of the entry, in the
// order received.
template <class Visit>
void for_each_value(LDAP* ld, LDAPMessage* entry, Visit&& visit);

// A number as strtol reads it in base 10: leading blanks skipped, reading stops at the first
// non-digit, no digit gives 0.
long read_decimal(tovel::string_view text);

// ---------------------------------------------------------------------------------------

template <class Visit>
void for_each_value(LDAP* ld, LDAPMessage* entry, Visit&& visit)
{
    BerElement* position = nullptr;
    for (char* attribute = ldap_first_attribute(ld, entry, &position); attribute != nullptr;
         attribute = ldap_next_attribute(ld, entry, position)) {
        struct berval** values = ldap_get_values_len(ld, entry, attribute);
        if (values != nullptr) {
            for (struct berval** value = values; *value != nullptr; ++value)
                visit(tovel::string_view(attribute),
                      tovel::string_view((*value)->bv_val, (*value)->bv_len));
            ldap_value_free_len(values);
        }
        ldap_memfree(attribute);
    }
    if (position != nullptr)
        ber_free(position, 0);
}

} // namespace kavro::ens_ldap

#endif
