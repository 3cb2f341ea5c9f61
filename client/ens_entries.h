#ifndef KAVRO_CLIENT_ENS_ENTRIES_H
#define KAVRO_CLIENT_ENS_ENTRIES_H

#include <vector>

#include "kavro/ens_info.h"
#include "ldap_entries.h"

// What a name-service lookup takes from the directory's entries.
namespace kavro::ens_entries {

// The server entries of an address: their texts and numbers into info, "null" for a text
// an entry lacks; the texts and numbers of later entries replace those of earlier ones.
void fill_info(const std::vector<ldap_entries::Entry>& entries, ENSinfo* info);

// The record field entries of an EPICS channel: the record's type and monitor flag into
// info, its field name into the property and the channel behind the property's field.
void fill_info_epics(const std::vector<ldap_entries::Entry>& entries, ENSinfo* info);

} // namespace kavro::ens_entries

#endif
