/*
 * Lists the names that match a wildcard in one part of an address by searching an LDAP directory.
 * Control runs from ens_names(), which takes the lock and settles the final error, through
 * ldap_res_names(), which connects and hands vask contexts to another name service, down to
 * ldap_names(), which builds the search and fills the result. The connection, search base and
 * filter are not local to a call, so the two inner steps rely on the mutex that ens_names() holds.
 */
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
#include "ens_listing.h"
#include "ldap_entries.h"
#include "ldap_search.h"
#include "tovel/cat.h"

namespace {

using kavro::escape_ldap_dn_value;
using kavro::escape_ldap_filter_value;
namespace directory = kavro::ens_ldap;
namespace entries = kavro::ldap_entries;
using kavro::ens_listing::Listing;
using kavro::ens_listing::mark_listing_failed;

// ldap_names() reads the listed name from attributes[0], so the name attribute has to stay first
// in each of these lists. The closing nullptr marks the end of the list for the LDAP library.
const char* const facility_attributes[] = {"facility", nullptr};
const char* const device_attributes[] = {"device", "protocol", nullptr};
const char* const location_attributes[] = {"location", "status", "index", nullptr};
const char* const property_attributes[] = {"property", "rectype", nullptr};
const char* const record_attributes[] = {"name", "description", "type", "monitor", nullptr};

constexpr int protocol_vask = 2;
constexpr int code_no_ens_entry = no_ens_entry;
constexpr int code_ens_error = ens_error;  // the member function of that name hides it below

bool has_wildcard(const std::string& part)
{
    return part.find('*') != std::string::npos;
}

} // namespace

// Returns 1 when the lookup succeeds. On 0, out carries either no_ens_entry or ens_error,
// whichever step failed.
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
    // no_ens_entry means the query ran and found nothing, so the connection is kept. Any other
    // error is treated as a directory failure: the connection is dropped and the caller sees
    // ens_error.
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
    // ldap_names() also returns 1 for a listing that failed on a working connection, so the error
    // in out has to be tested separately. Whatever code it holds is replaced by no_ens_entry,
    // which keeps ens_names() from disconnecting.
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

// Returns 0 only when the connection was found bad and closed. Every other outcome returns 1, with
// failures marked in out.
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

    // One level is enough: the wanted entries are the direct children of the base built above.
    directory::SearchOutcome outcome =
        directory::search(ld, search_base, LDAP_SCOPE_ONELEVEL, filter, attributes);
    if (outcome.failed()) {
        // The result is released before a possible ldap_disconnect(), so it does not outlive the
        // connection it came from.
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

    const std::vector<entries::Entry> found = entries::read_entries(ld, outcome.result.get());
    // The entries in found are used after this release, and the loop below may start new searches,
    // so they must not refer back to the result.
    outcome.result.reset();
    kavro::ens_listing::NameList names(listing, out);
    for (const entries::Entry& entry : found) {
        const auto name = entries::first_value(entry, attributes[0]);
        if (!name)
            continue;
        // Facilities, devices and locations need just the one search. A property needs a second
        // search for its record fields.
        if (listing != Listing::properties) {
            if (names.add_entry(entry, *name))
                return 1;
            continue;
        }
        // The record is looked up under the value of rectype, or under the property name itself
        // when that attribute is absent.
        const auto record_type = entries::first_value(entry, "rectype");
        search_base = tovel::cat("recname=", escape_ldap_dn_value(record_type ? *record_type : *name), ", o=Epics");
        filter = "name=*";
        directory::SearchOutcome records =
            directory::search(ld, search_base, LDAP_SCOPE_ONELEVEL, filter, record_attributes);
        if (records.failed()) {
            mark_listing_failed(out);
            if (ldap_bad_state(records.code)) {
                records.result.reset();
                ldap_disconnect();
                return 0;
            }
            continue;
        }
        if (records.entries == 0) {
            mark_listing_failed(out);
            return 1;
        }
        names.add_record_fields(entries::read_entries(ld, records.result.get()), *name);
    }
    names.finish();
    return 1;
}
