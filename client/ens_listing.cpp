/*
 * Builds the name list of a listing in an EqData, one name per position. Facilities, devices and
 * record fields are written as they arrive, while locations are collected and written by the
 * finishing step once their order is known. A shared counter gives the next position and tells at
 * the end whether anything was found.
 */
#include "ens_listing.h"

#include <algorithm>

#include "ldap_search.h"
#include "tovel/cat.h"

namespace kavro::ens_listing {

namespace {

constexpr int name_element_kind = 3;
constexpr int listing_failed = 1;  // error code of a listing without result

// The float beside each name carries the protocol number, location status or field type, and 0
// where the listing has none.
void set_name(EqData* out, int position, float f1, const std::string& name)
{
    out->set(name_element_kind, f1, 0.0f, 0L, name, position);
}

// With property "P" and description "value", the field ".VAL" gives "P.VAL value", while a field
// starting with "GEN" gives "P value".
std::string record_field_text(const std::string& property, const std::string& field_name,
                              const std::string& description)
{
    if (field_name.compare(0, 3, "GEN") == 0)
        return tovel::cat(property, ' ', description);
    return tovel::cat(property, field_name, ' ', description);
}

} // namespace

void mark_listing_failed(EqData* out)
{
    set_name(out, 0, 0.0f, "null");
    out->time(0);
    out->error(listing_failed);
}

bool NameList::add_entry(const ldap_entries::Entry& entry, const std::string& name)
{
    switch (listing_) {
    case Listing::facilities:
        set_name(out_, count_++, 0.0f, name);
        break;

    case Listing::devices:
        if (name == "@") {
            const auto protocol = ldap_entries::first_value(entry, "protocol");
            const long number = protocol ? ens_ldap::read_decimal(*protocol) : 0;
            // Written at position 0 without counting. The caller should stop at the true result:
            // finishing with a count of 0 would replace this name with the failure value.
            set_name(out_, 0, static_cast<float>(number), "@");
            out_->time(0);
            return true;
        }
        set_name(out_, count_++, 0.0f, name);
        break;

    case Listing::locations: {
        const auto status = ldap_entries::first_value(entry, "status");
        const auto index = ldap_entries::first_value(entry, "index");
        const bool indexed = index && !index->empty();
        locations_.push_back({status && ens_ldap::read_decimal(*status) != 0 ? 1.0f : 0.0f, name, indexed,
                              indexed ? ens_ldap::read_decimal(*index) : 0});
        // Counted although nothing is written yet, so that finishing does not take the list for
        // empty.
        ++count_;
        break;
    }

    case Listing::properties:
    case Listing::none:
        break;
    }
    return false;
}

void NameList::add_record_fields(const std::vector<ldap_entries::Entry>& records, const std::string& property)
{
    for (const ldap_entries::Entry& record : records) {
        const auto field_name = ldap_entries::first_value(record, "name");
        // Skipped before the counter moves, so a record without a name leaves no gap in the
        // positions.
        if (!field_name)
            continue;
        const auto type = ldap_entries::first_value(record, "type");
        const auto description = ldap_entries::first_value(record, "description");
        const long type_number = type ? ens_ldap::read_decimal(*type) : 2;
        set_name(out_, count_++, static_cast<float>(type_number),
                 record_field_text(property, *field_name, description ? description->substr(0, 63) : std::string()));
    }
}

void NameList::finish()
{
    if (listing_ == Listing::locations) {
        // Locations with an index come first, ordered by it; the others follow. Equal keys
        // keep the order in which the directory sent them.
        std::stable_sort(locations_.begin(), locations_.end(), [](const LocationName& a, const LocationName& b) {
            // Indexes 5, none and 2 come out as 2, 5, none. Two locations without an index compare
            // as equal.
            if (a.has_index != b.has_index)
                return a.has_index;
            return a.has_index && a.index < b.index;
        });
        for (size_t k = 0; k < locations_.size(); ++k)
            set_name(out_, static_cast<int>(k), locations_[k].status_flag, locations_[k].name);
    }
    out_->time(0);
    if (count_ == 0)
        mark_listing_failed(out_);
}

} // namespace kavro::ens_listing
