#ifndef KAVRO_CLIENT_LDAP_GROUP_IDS_H
#define KAVRO_CLIENT_LDAP_GROUP_IDS_H

#include <vector>

#include "ldap_entries.h"

namespace kavro::ldap_group_ids {

// The group ids of the "gidNumber" values of the group entries, at most max of them, into
// groups: their count. A value that is no decimal group id is skipped.
int collect_group_ids(const std::vector<ldap_entries::Entry>& entries, unsigned* groups, int max);

} // namespace kavro::ldap_group_ids

#endif
