#ifndef KAVRO_CLIENT_LDAP_ENTRIES_H
#define KAVRO_CLIENT_LDAP_ENTRIES_H

#include <ldap.h>

#include <string>
#include <utility>
#include <vector>

#include "tovel/optional.h"
#include "tovel/string_view.h"

// The entries of a directory search result, taken out of the result so that what reads them
// needs neither the connection nor the result any more.
namespace kavro::ldap_entries {

struct Attribute {
    std::string name;                 // as received
    std::vector<std::string> values;  // in the order received
};

// The attributes of one entry in the order received; a name may come more than once.
using Entry = std::vector<Attribute>;

// Every entry of the result, in the order received.
std::vector<Entry> read_entries(LDAP* ld, LDAPMessage* result);

// The values of an attribute as the directory library finds them: those of the first
// attribute whose name matches regardless of case; null when there is none.
const std::vector<std::string>* values_of(const Entry& entry, tovel::string_view name);

// The first value of an attribute of an entry, or none when the entry has no value of it.
tovel::optional<std::string> first_value(const Entry& entry, tovel::string_view name);

// Calls visit(attribute name, value) for every attribute of the entry in the order received,
// with the values values_of finds for its name.
template <class Visit>
void for_each_value(const Entry& entry, Visit&& visit)
{
    for (const Attribute& attribute : entry) {
        if (const std::vector<std::string>* values = values_of(entry, attribute.name))
            for (const std::string& value : *values)
                visit(tovel::string_view(attribute.name), tovel::string_view(value));
    }
}

} // namespace kavro::ldap_entries

#endif
