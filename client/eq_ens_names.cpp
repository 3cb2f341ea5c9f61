#include "kavro/eq_ens.h"

#include <ldap.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_vask.h"
#include "kavro/ens_settings.h"
#include "kavro/ldap_escape.h"
#include "ldap_search.h"
#include "tovel/cat.h"

namespace {

using kavro::escape_ldap_dn_value;
using kavro::escape_ldap_filter_value;
namespace directory = kavro::ens_ldap;

enum class Listing { none, facilities, devices, locations, properties };

const char* const facility_attributes[] = {"facility", nullptr};
const char* const device_attributes[] = {"device", "protocol", nullptr};
const char* const location_attributes[] = {"location", "status", "index", nullptr};
const char* const property_attributes[] = {"property", "rectype", nullptr};
const char* const record_attributes[] = {"name", "description", "type", "monitor", nullptr};

constexpr int name_element_kind = 3;
constexpr int protocol_vask = 2;
constexpr int listing_failed = 1;  // error code of a listing without result
constexpr int code_no_ens_entry = no_ens_entry;
constexpr int code_ens_error = ens_error;  // the member function of that name hides it below

// A location held back until all are read, so that they can be put in index order.
struct LocationName {
    float status_flag;
    std::string name;
    bool has_index;
    long index;
};

bool has_wildcard(const std::string& part)
{
    return part.find('*') != std::string::npos;
}

void set_name(EqData* out, int position, float f1, const std::string& name)
{
    out->set(name_element_kind, f1, 0.0f, 0L, name, position);
}

void mark_listing_failed(EqData* out)
{
    set_name(out, 0, 0.0f, "null");
    out->time(0);
    out->error(listing_failed);
}

// Locations with an index come first, ordered by it; the others follow. Equal keys keep the
// order in which the directory sent them.
void order_by_index(std::vector<LocationName>& locations)
{
    std::stable_sort(locations.begin(), locations.end(),
                     [](const LocationName& a, const LocationName& b) {
                         if (a.has_index != b.has_index)
                             return a.has_index;
                         return a.has_index && a.index < b.index;
                     });
}

std::string record_field_text(const std::string& property, const std::string& field_name,
                              const std::string& description)
{
    if (field_name.compare(0, 3, "GEN") == 0)
        return tovel::cat(property, ' ', description);
    return tovel::cat(property, field_name, ' ', description);
}

} // namespace

int eq_ens::ens_names(EqAdr* adr, EqData* out)
{
    if (*adr->facility() == '\0') {
        out->error(code_no_ens_entry, get_error_string(code_no_ens_entry));
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex);
    out->init();
    if (ldap_res_names(adr, out) != 0) {
        update_stamp();
        return 1;
    }
    if (out->error() != code_no_ens_entry) {
        ldap_disconnect();
        out->error(code_ens_error, get_error_string(code_ens_error));
    }
    return 0;
}

int eq_ens::ldap_res_names(EqAdr* adr, EqData* out)
{
    if (*adr->facility() == '\0') {
        out->error(code_no_ens_entry, get_error_string(code_no_ens_entry));
        return 0;
    }
    out->init();
    if (ldap_connect() != 0)
        return 0;
    if (ldap_names(adr, out) == 0)
        return 0;
    if (out->error() != 0) {
        out->error(code_no_ens_entry, get_error_string(code_no_ens_entry));
        return 0;
    }
    const USTR* first = out->get_ustr(0);
    if (first == nullptr)
        return 1;
    if (first->text.data != nullptr && std::string(first->text.data) == "@") {
        // The facility is a vask context: its devices come from the vask name service.
        if (static_cast<int>(first->f1) == protocol_vask) {
            add_context(adr);
            if (ens_vask_names(adr, out, get_vask_timeout_ms()) != 0)
                return 1;
        }
        out->error(code_no_ens_entry, get_error_string(code_no_ens_entry));
        return 0;
    }
    return 1;
}

int eq_ens::ldap_names(EqAdr* adr, EqData* out)
{
    out->init();
    search_base = FIND_DN;

    const std::string facility = adr->facility();
    const std::string device = adr->device();
    const std::string location = adr->location();
    const std::string property = adr->property();

    // Only the part being listed keeps its '*' as a wildcard; every other character of the
    // address is taken literally.
    Listing listing = Listing::none;
    const char* const* attributes = nullptr;
    if (has_wildcard(facility)) {
        listing = Listing::facilities;
        attributes = facility_attributes;
        filter = tovel::cat("facility=", escape_ldap_filter_value(facility, true));
        search_base = FIND_DN;
    } else if (has_wildcard(device) && !facility.empty()) {
        listing = Listing::devices;
        attributes = device_attributes;
        filter = tovel::cat("device=", escape_ldap_filter_value(device, true));
        search_base = tovel::cat("facility=", escape_ldap_dn_value(facility), ", ", FIND_DN);
    } else if (has_wildcard(location) && !facility.empty() && !device.empty()) {
        listing = Listing::locations;
        attributes = location_attributes;
        filter = tovel::cat("location=", escape_ldap_filter_value(location, true));
        search_base = tovel::cat("device=", escape_ldap_dn_value(device), ", facility=",
                                 escape_ldap_dn_value(facility), ", ", FIND_DN);
    } else if (has_wildcard(property) && !facility.empty() && !device.empty() &&
               !location.empty()) {
        listing = Listing::properties;
        attributes = property_attributes;
        filter = tovel::cat("property=", escape_ldap_filter_value(property, true));
        search_base = tovel::cat("location=", escape_ldap_dn_value(location), ", device=",
                                 escape_ldap_dn_value(device), ", facility=",
                                 escape_ldap_dn_value(facility), ", ", FIND_DN);
    }
    if (listing == Listing::none) {
        // Not a listing: nothing to ask the directory.
        mark_listing_failed(out);
        return 1;
    }

    directory::SearchOutcome outcome =
        directory::search(ld, search_base, LDAP_SCOPE_ONELEVEL, filter, attributes);
    if (outcome.failed()) {
        outcome.result.reset();
        mark_listing_failed(out);
        if (ldap_bad_state(outcome.code)) {
            ldap_disconnect();
            return 0;
        }
        return 1;
    }
    if (outcome.entries == 0) {
        outcome.result.reset();
        mark_listing_failed(out);
        return 1;
    }

    int count = 0;
    std::vector<LocationName> locations;
    for (LDAPMessage* entry = ldap_first_entry(ld, outcome.result.get()); entry != nullptr;
         entry = ldap_next_entry(ld, entry)) {
        const auto name = directory::first_value(ld, entry, attributes[0]);
        if (!name)
            continue;

        switch (listing) {
        case Listing::facilities:
            set_name(out, count++, 0.0f, *name);
            break;

        case Listing::devices:
            if (*name == "@") {
                const auto protocol = directory::first_value(ld, entry, "protocol");
                const long number = protocol ? directory::read_decimal(*protocol) : 0;
                set_name(out, 0, static_cast<float>(number), "@");
                out->time(0);
                return 1;
            }
            set_name(out, count++, 0.0f, *name);
            break;

        case Listing::locations: {
            const auto status = directory::first_value(ld, entry, "status");
            const auto index = directory::first_value(ld, entry, "index");
            const bool indexed = index && !index->empty();
            locations.push_back({status && directory::read_decimal(*status) != 0 ? 1.0f : 0.0f,
                                 *name, indexed, indexed ? directory::read_decimal(*index) : 0});
            ++count;
            break;
        }

        case Listing::properties: {
            const auto record_type = directory::first_value(ld, entry, "rectype");
            search_base = tovel::cat("recname=", escape_ldap_dn_value(record_type ? *record_type : *name),
                                     ", o=Epics");
            filter = "name=*";
            directory::SearchOutcome records =
                directory::search(ld, search_base, LDAP_SCOPE_ONELEVEL, filter, record_attributes);
            if (records.failed()) {
                mark_listing_failed(out);
                if (ldap_bad_state(records.code)) {
                    records.result.reset();
                    outcome.result.reset();
                    ldap_disconnect();
                    return 0;
                }
                continue;
            }
            if (records.entries == 0) {
                mark_listing_failed(out);
                return 1;
            }
            for (LDAPMessage* record = ldap_first_entry(ld, records.result.get()); record != nullptr;
                 record = ldap_next_entry(ld, record)) {
                const auto field_name = directory::first_value(ld, record, "name");
                if (!field_name)
                    continue;
                const auto type = directory::first_value(ld, record, "type");
                const auto description = directory::first_value(ld, record, "description");
                const long type_number = type ? directory::read_decimal(*type) : 2;
                set_name(out, count++, static_cast<float>(type_number),
                         record_field_text(*name, *field_name,
                                           description ? description->substr(0, 63) : std::string()));
            }
            break;
        }

        case Listing::none:
            break;
        }
    }

    if (listing == Listing::locations) {
        order_by_index(locations);
        for (size_t k = 0; k < locations.size(); ++k)
            set_name(out, static_cast<int>(k), locations[k].status_flag, locations[k].name);
    }

    outcome.result.reset();
    out->time(0);
    if (count == 0)
        mark_listing_failed(out);
    return 1;
}
