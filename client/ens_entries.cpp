/*
 * Translates directory entries into the fields of an ENSinfo record. One function copies texts and
 * numbers by attribute name, the other combines EPICS record data with the property and channel
 * already in the record. The second therefore needs those texts filled in beforehand. Both replace
 * texts through the ens_text writers, which also set the lengths tested here.
 */
#include "ens_entries.h"

#include <algorithm>
#include <string>

#include "ens_text.h"
#include "ldap_search.h"
#include "tovel/cat.h"
#include "tovel/trim.h"

namespace kavro::ens_entries {

namespace {

namespace text = ens_text;

// The texts fill_info writes, with their attribute names and capacities.
struct TextField {
    const char* attribute;
    EnsText ENSinfo::*member;
    size_t capacity;
};
const TextField text_fields[] = {
    {"facility", &ENSinfo::facility, text::name_capacity},
    {"device", &ENSinfo::device, text::name_capacity},
    {"location", &ENSinfo::location, text::name_capacity},
    {"property", &ENSinfo::property, text::name_capacity},
    {"server", &ENSinfo::server, text::server_capacity},
    {"host", &ENSinfo::host, text::long_capacity},
    {"channel", &ENSinfo::channel, text::long_capacity},
};

} // namespace

void fill_info(const std::vector<ldap_entries::Entry>& entries, ENSinfo* info)
{
    // Only these four numbers are reset; the others keep the caller's values unless an entry
    // supplies them.
    info->zmq_port = 0;
    info->epics_mode = 0;
    info->dir_status = 0;
    info->cycle_mask = 15;

    for (const ldap_entries::Entry& entry : entries) {
        ldap_entries::for_each_value(entry, [info](tovel::string_view name, tovel::string_view value) {
            for (const TextField& field : text_fields) {
                if (name == field.attribute) {
                    text::store_directory_value(info->*field.member, tovel::trim_sv(value),
                                                field.capacity);
                    // Leaves the lambda for this value only; the entry's remaining values are
                    // still visited.
                    return;
                }
            }
            if (name == "protocol")
                info->protocol = ens_ldap::read_decimal(value);
            else if (name == "lib-prog")
                info->lib_prog = ens_ldap::read_decimal(value);
            else if (name == "status")
                info->dir_status = ens_ldap::read_decimal(value);
            else if (name == "server-mask")
                info->server_mask = static_cast<int32_t>(ens_ldap::read_decimal(value));
        });
        for (const TextField& field : text_fields) {
            // Runs after all values of the entry, so an attribute that is missing or blank becomes
            // "null". A text set by an earlier entry has a length and stays.
            if ((info->*field.member).length == 0)
                text::store_directory_value(info->*field.member, "null", field.capacity);
        }
    }
}

void fill_info_epics(const std::vector<ldap_entries::Entry>& entries, ENSinfo* info)
{
    // These defaults hold when no entry carries the attribute; together they give an epics_mode of
    // 2 * 256 + 1 = 513.
    long record_type = 2;
    long monitor = 1;
    std::string record_name;

    for (const ldap_entries::Entry& entry : entries) {
        if (const auto name = ldap_entries::first_value(entry, "name"))
            record_name = name->substr(0, 63);
        // The mask keeps the low byte, so the type and the monitor flag cannot run into each other
        // when packed: 258 becomes 2.
        if (const auto type = ldap_entries::first_value(entry, "type"))
            record_type = ens_ldap::read_decimal(*type) & 0xff;
        if (const auto flag = ldap_entries::first_value(entry, "monitor"))
            monitor = ens_ldap::read_decimal(*flag) & 0xff;
    }
    info->epics_mode = record_type * 256 + monitor;

    if (record_name.find("GEN") == std::string::npos) {
        // Property "P" and field name ".VAL" become "P.VAL", stored with length 6 because the
        // terminator counts.
        const std::string joined = tovel::cat(text::view(info->property), record_name);
        text::store_rewritten_value(info->property, joined, text::name_capacity);
    }

    // Viewed only now, because the rewrite above may have released the array the property had
    // before.
    const tovel::string_view property = text::view(info->property);
    const size_t dot = property.find('.');
    if (info->channel.length != 0 && dot != tovel::string_view::npos) {
        const tovel::string_view channel = text::view(info->channel);
        std::string rewritten = tovel::cat(channel.substr(0, 255), property.substr(dot));
        rewritten.resize(std::min<size_t>(rewritten.size(), 255));
        // Trimming follows the cut to 255 characters, so blanks that the cut leaves at the end go
        // too.
        rewritten = tovel::trim_right(rewritten, " ");
        text::store_rewritten_value(info->channel, rewritten, text::long_capacity);
    }
}

} // namespace kavro::ens_entries
