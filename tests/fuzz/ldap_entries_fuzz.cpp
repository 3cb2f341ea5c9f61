// The readers of directory entries with arbitrary attribute names and values. Besides memory
// errors it checks that no more group ids are read than there is room for, and that every
// name of a listing and every text of a lookup's answer can be read whole.

#include "ldap_entries_fuzz.h"
#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ens_entries.h"
#include "ens_listing.h"
#include "kavro/eq_data.h"
#include "ldap_entries.h"
#include "ldap_group_ids.h"

namespace {

using kavro::ldap_entries::Entry;
using kavro::ens_listing::Listing;

// Turns the text into entries; the last one in the vector is the one being filled. The lines
// "cn:a", "cn:b", an empty line and "ou" give two entries: cn with the values a and b, then ou
// with none.
std::vector<Entry> parse(const char* text, std::size_t size)
{
    std::vector<Entry> entries(1);
    const char* end = text + size;
    while (text < end) {
        // The input has no terminating zero, so the search is bounded by the bytes left; a last
        // line without a line break ends at the end of the input.
        const char* line_end = static_cast<const char*>(std::memchr(text, '\n', static_cast<std::size_t>(end - text)));
        if (line_end == nullptr)
            line_end = end;
        const std::string line(text, line_end);
        text = line_end + (line_end < end ? 1 : 0);
        if (line.empty()) {
            // Several empty lines in a row, or one at the start, open no further entry.
            if (!entries.back().empty())
                entries.emplace_back();
            continue;
        }
        const std::size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        Entry& entry = entries.back();
        // Only neighbouring lines are joined: an attribute that comes back after another one is
        // added a second time under the same name.
        if (entry.empty() || entry.back().name != name)
            entry.push_back({name, {}});
        // The first colon divides the line, so "x:1:2" has the value "1:2".
        if (colon != std::string::npos)
            entry.back().values.push_back(line.substr(colon + 1));
    }
    if (entries.back().empty())
        entries.pop_back();
    return entries;
}

void readWhole(const EnsText& text)
{
    if (text.text != nullptr)
        (void)std::strlen(text.text);
}

// Both fills work on the same info without a reset between them, so the second also meets the
// texts the first has set.
void lookUp(const std::vector<Entry>& entries)
{
    ENSinfo info;
    init_ens_info(&info);
    kavro::ens_entries::fill_info(entries, &info);
    kavro::ens_entries::fill_info_epics(entries, &info);
    for (const EnsText* text : {&info.facility, &info.device, &info.location, &info.property, &info.server,
                                &info.host, &info.channel})
        readWhole(*text);
    free_ens_info(&info);
}

// A name need not end in a zero: the read stops at its count at the latest. A null data pointer is
// accepted, a null name is not.
int namesOf(const EqData& out)
{
    const int count = out.array_length();
    FUZZ_CHECK(count >= 0);
    for (int i = 0; i < count; ++i) {
        const USTR* name = out.get_ustr(i);
        FUZZ_CHECK(name != nullptr);
        if (name->text.data != nullptr)
            (void)std::string(name->text.data, strnlen(name->text.data, name->text.count));
    }
    return count;
}

// The caller's value is used again for each listing, as the name service's caller does: it is
// cleared first, keeping its storage.
int list(const std::vector<Entry>& entries, Listing listing, const char* nameAttribute)
{
    static EqData values[5];
    EqData& out = values[static_cast<int>(listing)];
    out.init();
    kavro::ens_listing::NameList names(listing, &out);
    for (const Entry& entry : entries) {
        const auto name = kavro::ldap_entries::first_value(entry, nameAttribute);
        if (!name)
            continue;
        // Properties are built from the whole result under the first name found, so one call is
        // enough; finish still runs after the break.
        if (listing == Listing::properties) {
            names.add_record_fields(entries, *name);
            break;
        }
        // A true result ends the listing at once, and finish is not called on this path.
        if (names.add_entry(entry, *name))
            return namesOf(out);
    }
    names.finish();
    return namesOf(out);
}

} // namespace

namespace ldap_entries_fuzz {

int feed(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The remainder gives 0 to 15, so a buffer without any room is tried too.
    const int room = data[0] % 16;
    const std::vector<Entry> entries = parse(reinterpret_cast<const char*>(data + 1), size - 1);

    lookUp(entries);
    int taken = list(entries, Listing::facilities, "facility") + list(entries, Listing::devices, "device") +
                list(entries, Listing::locations, "location") + list(entries, Listing::properties, "property");

    std::vector<unsigned> groups(static_cast<std::size_t>(room));
    groups.shrink_to_fit();
    const int ids = kavro::ldap_group_ids::collect_group_ids(entries, groups.data(), room);
    FUZZ_CHECK(ids >= 0 && ids <= room);
    return taken + ids;
}

} // namespace ldap_entries_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ldap_entries_fuzz::feed(data, size);
    return 0;
}
