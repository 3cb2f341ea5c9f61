#ifndef KAVRO_LDAP_ESCAPE_H
#define KAVRO_LDAP_ESCAPE_H

#include <string>

#include "tovel/string_view.h"

namespace kavro {

// An assertion value for an LDAP search filter (RFC 4515): '(', ')', '\', NUL and control
// characters become "\xx"; '*' too unless it is meant as the substring wildcard.
std::string escape_ldap_filter_value(tovel::string_view value, bool keep_wildcards);

// An attribute value for a DN (RFC 4514): the special characters get a backslash, a
// leading '#' or blank and a trailing blank are escaped, NUL and control characters become
// "\xx".
std::string escape_ldap_dn_value(tovel::string_view value);

} // namespace kavro

#endif
