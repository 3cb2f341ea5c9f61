/*
 * Resolves an address to its server through up to three directory searches, from the device to the
 * location to the EPICS property. ens_resolve holds the mutex while ldap_resolve connects, runs
 * ldap_get and, for a facility-wide entry, lets vask_get fill the answer from the address itself.
 * The searches share ld, search_base and filter, so they must not run without that lock. The
 * return code tells whether the connection is kept; whether a server was found is told by
 * ens_status in info, where ens_error sets 1.
 */
#include "kavro/eq_ens.h"

#include <ldap.h>

#include <algorithm>
#include <cstring>

#include "ens_entries.h"
#include "ens_text.h"
#include "kavro/eq_adr.h"
#include "kavro/ens_settings.h"
#include "kavro/ldap_escape.h"
#include "ldap_search.h"
#include "tovel/cat.h"

namespace {

namespace text = kavro::ens_text;
using kavro::escape_ldap_dn_value;
using kavro::escape_ldap_filter_value;

// Any non-zero result of ldap_get keeps the connection, while 0 makes ldap_resolve drop it. It
// does not mean that an entry was found.
constexpr int lookup_finished = 1;
// The EPICS stage leaves the verdict to the end check of the lookup.
constexpr int continue_to_end_check = -1;

// The search asks for these attributes only, so a field that fill_info is to read must be named
// here. The null ends the list for the LDAP library.
const char* const entry_attributes[] = {"facility", "device",   "location",    "property",
                                        "channel",  "host",     "protocol",    "lib-prog",
                                        "server",   "server-mask", "rectype",  "status",
                                        nullptr};
const char* const epics_attributes[] = {"name", "description", "type", "monitor", nullptr};

constexpr int protocol_vask = 2;

// Escaping keeps a comma or other special character in the name from being read as DN syntax.
std::string base_dn_of_facility(const std::string& facility)
{
    return tovel::cat("facility=", escape_ldap_dn_value(facility), ", ", FIND_DN);
}

// "T1.VAL" gives "T1". Without a dot find returns npos and the whole property is kept.
tovel::string_view before_first_dot(tovel::string_view property)
{
    return property.substr(0, property.find('.'));
}

} // namespace

// A result of 1 says that the connection is still good, not that the address was resolved, so
// callers must look at ens_status. With an empty facility, or when no connection can be made, the
// result is 0 and info is left as it came in.
int eq_ens::ens_resolve(EqAdr* adr, ENSinfo* info)
{
    if (*adr->facility() == '\0')
        return 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (ldap_resolve(adr, info) != 0) {
        // Restarts the idle interval that check_close measures.
        update_stamp();
        return 1;
    }
    ldap_disconnect();
    return 0;
}

int eq_ens::ldap_resolve(EqAdr* adr, ENSinfo* info)
{
    if (*adr->facility() == '\0')
        return 0;
    if (ldap_connect() != 0)
        return 0;
    if (ldap_get(adr, info) == 0) {
        ldap_disconnect();
        return 0;
    }
    if (info->ens_status == 0)
        return 1;
    // Status 2 comes from the "@" entry in ldap_get. The facility must be registered by
    // add_context first, because vask_get refuses one that is not in the list. If vask_get still
    // declines, the lookup ends in ens_error below.
    if (info->ens_status == 2 && info->protocol == protocol_vask) {
        add_context(adr);
        if (vask_get(adr, info))
            return 1;
    }
    ens_error(info);
    return 1;
}

int eq_ens::ldap_get(EqAdr* adr, ENSinfo* info)
{
    const std::string facility = adr->facility();
    const std::string device = adr->device();
    const std::string location = adr->location();
    const std::string property = adr->property();

    if (facility.empty()) {
        ens_error(info);
        return lookup_finished;
    }

    // Stage 1: the device's own server, or the facility-wide "@" entry. Its result code is
    // deliberately not judged: stage 2 meets a broken connection again.
    search_base = base_dn_of_facility(facility);
    int scope = LDAP_SCOPE_ONELEVEL;
    // Without a device the facility entry itself is read. Otherwise the level below it is
    // searched: device "MAG" gives "(&(server-mask=2)(|(device=MAG)(device=@)))".
    if (device.empty()) {
        filter = "facility=*";
        scope = LDAP_SCOPE_BASE;
    } else {
        filter = tovel::cat("(&(server-mask=2)(|(device=", escape_ldap_filter_value(device, false),
                            ")(device=@)))");
    }
    {
        const auto outcome = kavro::ens_ldap::search(ld, search_base, scope, filter, entry_attributes);
        if (outcome.found()) {
            fill_info(outcome.result.get(), info);
            // Has to follow fill_info, which would otherwise be free to overwrite the status. The
            // 2 tells ldap_resolve that the entry serves the whole facility and not this device by
            // name.
            if (text::view(info->device) == "@")
                info->ens_status = 2;
            return lookup_finished;
        }
    }

    if (!device.empty() && !location.empty()) {
        // Stage 2: a server of the location.
        filter = "server-mask=4";
        search_base = tovel::cat("location=", escape_ldap_dn_value(location),
                                 ", device=", escape_ldap_dn_value(device), ", ",
                                 base_dn_of_facility(facility));
        const auto outcome =
            kavro::ens_ldap::search(ld, search_base, LDAP_SCOPE_BASE, filter, entry_attributes);
        if (outcome.found()) {
            fill_info(outcome.result.get(), info);
            return lookup_finished;
        }
        // Only a broken connection ends the lookup here, and the 0 gets it dropped. A location
        // that merely has no entry goes on to the property stage.
        if (ldap_bad_state(outcome.code)) {
            ens_error(info);
            return 0;
        }
        if (!property.empty()) {
            const int epics = ldap_get_epics(facility, device, location, property, info);
            if (epics != continue_to_end_check)
                return epics;
        }
    }

    // A mask of 0 is taken to mean that no stage found an entry, so info must come in with
    // server_mask 0 for this test to work.
    if (info->server_mask == 0)
        ens_error(info);
    return lookup_finished;
}

int eq_ens::ldap_get_epics(const std::string& facility, const std::string& device,
                           const std::string& location, const std::string& property,
                           ENSinfo* info)
{
    // Stage 3: the EPICS property entry ...
    filter = "server-mask=8";
    search_base = tovel::cat("property=", escape_ldap_dn_value(before_first_dot(property)),
                             ",location=", escape_ldap_dn_value(location),
                             ",device=", escape_ldap_dn_value(device),
                             ",facility=", escape_ldap_dn_value(facility), ",", FIND_DN);
    {
        const auto outcome =
            kavro::ens_ldap::search(ld, search_base, LDAP_SCOPE_BASE, filter, entry_attributes);
        // A missing entry also arrives as an error code; it ends the lookup but keeps the
        // connection, unlike the codes in ldap_bad_state.
        if (outcome.code != LDAP_SUCCESS) {
            ens_error(info);
            return ldap_bad_state(outcome.code) ? 0 : lookup_finished;
        }
        if (outcome.entries <= 0)
            return continue_to_end_check;
        fill_info(outcome.result.get(), info);
    }
    if (text::view(info->property) == "null") {
        ens_error(info);
        return 0;
    }

    // ... then the record field, in the part of the directory for the record's type, which
    // the channel names behind its last '_'.
    const size_t dot = property.find('.');
    // The field keeps its dot: "T1.VAL" searches for "name=.VAL", and "T1" without a field for
    // "name=GEN".
    const std::string field = dot == std::string::npos ? "GEN" : property.substr(dot);
    filter = tovel::cat("name=", escape_ldap_filter_value(field, false));

    // This is a view into info->channel, so it is used up for search_base before fill_info_epics
    // writes to info again.
    const tovel::string_view channel = text::view(info->channel);
    const size_t underscore = channel.rfind('_');
    // A channel "x_y_ai" leads to "recname=ai". With no '_' or nothing behind the last one there
    // is no record type to search under.
    if (underscore == tovel::string_view::npos || underscore + 1 == channel.size()) {
        ens_error(info);
        return 0;
    }
    search_base = tovel::cat("recname=", escape_ldap_dn_value(channel.substr(underscore + 1)),
                             ", o=Epics");
    const auto outcome =
        kavro::ens_ldap::search(ld, search_base, LDAP_SCOPE_ONELEVEL, filter, epics_attributes);
    if (outcome.code != LDAP_SUCCESS) {
        ens_error(info);
        return ldap_bad_state(outcome.code) ? 0 : lookup_finished;
    }
    if (outcome.entries <= 0) {
        ens_error(info);
        return lookup_finished;
    }
    fill_info_epics(outcome.result.get(), info);
    // Sends ldap_get to its test of server_mask, which the property entry may have set through
    // fill_info.
    return continue_to_end_check;
}

int eq_ens::fill_info(ldapmsg* result, ENSinfo* info)
{
    kavro::ens_entries::fill_info(kavro::ldap_entries::read_entries(ld, result), info);
    return 0;
}

void eq_ens::fill_info_epics(ldapmsg* result, ENSinfo* info)
{
    kavro::ens_entries::fill_info_epics(kavro::ldap_entries::read_entries(ld, result), info);
}

// Resets the numbers and the host only. Other texts, such as server and device, keep what an
// earlier stage wrote, so they mean nothing once ens_status is 1.
void eq_ens::ens_error(ENSinfo* info)
{
    info->ens_status = 1;
    info->server_mask = 0;
    info->protocol = 0;
    info->lib_prog = 0;
    info->zmq_port = 0;
    info->epics_mode = 0;
    info->dir_status = 0;
    info->cycle_mask = 0;
    text::store_failure_host(info->host);
}

bool eq_ens::check_context(EqAdr* adr)
{
    const std::string facility = adr->facility();
    return std::find(vask_contexts.begin(), vask_contexts.end(), facility) != vask_contexts.end();
}

void eq_ens::add_context(EqAdr* adr)
{
    // The test keeps each facility in the list once, however often it is looked up.
    if (!check_context(adr))
        vask_contexts.emplace_back(adr->facility());
}

// Answers from the address alone, without a search. A '*' in facility or device, or an
// unregistered facility, gives false and leaves info untouched.
bool eq_ens::vask_get(EqAdr* adr, ENSinfo* info)
{
    const std::string facility = adr->facility();
    const std::string device = adr->device();
    if (facility.find('*') != std::string::npos || device.find('*') != std::string::npos ||
        !check_context(adr))
        return false;

    // From here on the fields that the "@" entry had filled are replaced, so that none of its
    // values remain beside the new ones.
    info->ens_status = 0;
    info->server_mask = 2;
    info->protocol = protocol_vask;
    info->lib_prog = 0;
    info->zmq_port = 0;
    info->epics_mode = 0;
    info->dir_status = 0;
    info->cycle_mask = 0;
    // Facility "F" and device "D" give the server name "F/D".
    text::store_context_value(info->server, tovel::cat(facility, '/', device));
    text::store_context_value(info->facility, facility);
    text::store_context_value(info->device, device);
    text::store_context_value(info->location, "");
    text::store_context_value(info->property, "");
    text::store_context_value(info->host, "");
    text::store_context_value(info->channel, "");
    return true;
}
