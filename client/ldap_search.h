#ifndef KAVRO_CLIENT_LDAP_SEARCH_H
#define KAVRO_CLIENT_LDAP_SEARCH_H

#include <ldap.h>

#include <memory>
#include <string>

#include "tovel/string_view.h"

// Synchronous anonymous searches of the name service (ldap_entries.h reads their entries).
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

// A number as strtol reads it in base 10: leading blanks skipped, reading stops at the first
// non-digit, no digit gives 0.
long read_decimal(tovel::string_view text);

} // namespace kavro::ens_ldap

#endif
