#ifndef KAVRO_CLIENT_ENS_LISTING_H
#define KAVRO_CLIENT_ENS_LISTING_H

#include <string>
#include <vector>

#include "kavro/eq_data.h"
#include "ldap_entries.h"

// What a name-service listing takes from the directory's entries: an A_USTR list of names.
namespace kavro::ens_listing {

enum class Listing { none, facilities, devices, locations, properties };

// The listing's value when it has no result: one name "null", time 0, error 1.
void mark_listing_failed(EqData* out);

// Collects the names of one listing into out.
class NameList {
public:
    NameList(Listing listing, EqData* out) : listing_(listing), out_(out) {}

    // One entry of a facility, device or location listing and its name: true when the
    // listing ends with it (the "@" device of a vask context, the protocol as its number).
    bool add_entry(const ldap_entries::Entry& entry, const std::string& name);

    // The record field entries of a property listing's property.
    void add_record_fields(const std::vector<ldap_entries::Entry>& records, const std::string& property);

    // Puts the locations in order, stamps the list and marks an empty one failed.
    void finish();

private:
    // A location held back until all are read, so that they can be put in index order.
    struct LocationName {
        float status_flag;
        std::string name;
        bool has_index;
        long index;
    };

    Listing listing_;
    EqData* out_;
    int count_ = 0;
    std::vector<LocationName> locations_;
};

} // namespace kavro::ens_listing

#endif
