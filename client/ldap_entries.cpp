/*
 * Copies the entries of a search result into plain vectors and strings, and looks up values in
 * those copies. read_entries walks the entries, and read_entry walks the attributes of one entry,
 * releasing what the library allocated once it is copied. The lookups need only an Entry and
 * compare names without regard to case.
 */
#include "ldap_entries.h"

#include <cctype>

namespace kavro::ldap_entries {

namespace {

bool same_name(tovel::string_view a, tovel::string_view b)
{
    if (a.size() != b.size())
        return false;
    // tolower is undefined for negative values other than EOF, hence the casts to unsigned char.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

Entry read_entry(LDAP* ld, LDAPMessage* message)
{
    Entry entry;
    BerElement* position = nullptr;
    for (char* name = ldap_first_attribute(ld, message, &position); name != nullptr;
         name = ldap_next_attribute(ld, message, position)) {
        Attribute attribute{name, {}};
        // The values the library finds for the name, as every reader of entries took them.
        if (berval** values = ldap_get_values_len(ld, message, name)) {
            // A null pointer ends the array. Each value is copied by its length, since it may
            // contain zero bytes.
            for (berval** value = values; *value != nullptr; ++value)
                attribute.values.emplace_back((*value)->bv_val, (*value)->bv_len);
            ldap_value_free_len(values);
        }
        ldap_memfree(name);
        entry.push_back(std::move(attribute));
    }
    // The 0 makes ber_free release only the cursor and not the buffer, which belongs to the
    // message.
    if (position != nullptr)
        ber_free(position, 0);
    return entry;
}

} // namespace

std::vector<Entry> read_entries(LDAP* ld, LDAPMessage* result)
{
    std::vector<Entry> entries;
    for (LDAPMessage* message = ldap_first_entry(ld, result); message != nullptr;
         message = ldap_next_entry(ld, message))
        entries.push_back(read_entry(ld, message));
    return entries;
}

// The result points into the entry, so it is valid only while the entry exists and is not changed.
const std::vector<std::string>* values_of(const Entry& entry, tovel::string_view name)
{
    for (const Attribute& attribute : entry)
        if (same_name(attribute.name, name))
            return &attribute.values;
    return nullptr;
}

tovel::optional<std::string> first_value(const Entry& entry, tovel::string_view name)
{
    const std::vector<std::string>* values = values_of(entry, name);
    // An attribute can be present without values, so a found name does not yet allow front().
    if (values == nullptr || values->empty())
        return tovel::nullopt;
    return values->front();
}

} // namespace kavro::ldap_entries
