#include "ldap_group_ids.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace kavro::ldap_group_ids {

namespace {

constexpr size_t max_value_digits = 15;

// At most the first 15 characters, trailing blanks removed, as a decimal group id. A value
// that is not such a number is skipped rather than read as group 0.
bool read_group_id(const std::string& value, unsigned& id)
{
    std::string text(value, 0, std::min<size_t>(value.size(), max_value_digits));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || number < 0 || number > UINT_MAX - 1)
        return false;
    id = static_cast<unsigned>(number);
    return true;
}

} // namespace

int collect_group_ids(const std::vector<ldap_entries::Entry>& entries, unsigned* groups, int max)
{
    int count = 0;
    for (auto entry = entries.begin(); entry != entries.end() && count < max; ++entry) {
        for (const ldap_entries::Attribute& attribute : *entry) {
            if (attribute.name != "gidNumber")
                continue;
            const std::vector<std::string>* values = ldap_entries::values_of(*entry, attribute.name);
            for (auto v = values->begin(); v != values->end() && count < max; ++v) {
                unsigned id = 0;
                if (read_group_id(*v, id))
                    groups[count++] = id;
            }
        }
    }
    return count;
}

} // namespace kavro::ldap_group_ids
