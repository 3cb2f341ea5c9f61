#include "kavro/eq_adr.h"

#include <algorithm>

#include "kavro/c_strings.h"
#include "tovel/cat.h"
#include "tovel/string_view.h"

namespace {

constexpr std::size_t npos = std::string::npos;

// Names end at "/" or at any byte that is at most 0x20 as a signed char: the controls,
// the blank and every byte from 0x80 to 0xFF.
bool is_separator(char c)
{
    return c == '/' || static_cast<signed char>(c) <= 0x20;
}

std::size_t find_separator(tovel::string_view text, std::size_t from)
{
    while (from < text.size() && !is_separator(text[from]))
        ++from;
    return from;
}

// The white space of the "C" locale, fixed so that the host program's locale cannot change
// how a property is cut.
bool is_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An optional "-" and then only decimal digits, within the range of a signed 32-bit int.
// Stops at the first non-digit, so scanning every ":^" of a property stays linear.
bool parse_cycle_number(tovel::string_view text, int32_t& out)
{
    const bool negative = !text.empty() && text.front() == '-';
    const tovel::string_view digits = text.substr(negative ? 1 : 0);
    if (digits.empty())
        return false;
    constexpr uint64_t most_negative_magnitude = 2147483648u;
    uint64_t magnitude = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
        if (magnitude > most_negative_magnitude)
            return false;
    }
    if (!negative && magnitude == most_negative_magnitude)
        return false;
    out = static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude)
                                        : static_cast<int64_t>(magnitude));
    return true;
}

void assign_capped(std::string& target, tovel::string_view text, std::size_t cap)
{
    target.assign(text.data(), std::min(text.size(), cap));
}

// Appends name with "$f", "$d", "$l" and "$p" replaced by the saved names (text order);
// a "$" before any other character is dropped and that character taken as it is.
void append_expanded(std::string& target, tovel::string_view name, const std::string* saved)
{
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '$') {
            target += name[i];
            continue;
        }
        if (i + 1 == name.size())
            break;
        switch (name[i + 1]) {
        case 'f': target += saved[0]; ++i; break;
        case 'd': target += saved[1]; ++i; break;
        case 'l': target += saved[2]; ++i; break;
        case 'p': target += saved[3]; ++i; break;
        default: break;
        }
    }
}

} // namespace

EqAdr::EqAdr() = default;

EqAdr::EqAdr(const std::string& text)
{
    adr(text);
}

EqAdr::EqAdr(const EqNameString* names)
{
    if (names == nullptr)
        return;
    auto text = [](const Counted<char>& part) { return kavro::safe_string(part.data, part.count); };
    set(text(names->facility), text(names->location), text(names->device), text(names->property));
}

EqAdr::EqAdr(const EqAdr& other)
{
    set_protocol(other.protocol_);
    set_host(other.host_);
    set(other.names_[facility_part], other.names_[location_part], other.names_[device_part],
        other.names_[property_part]);
    cycle_ = other.cycle_;
    // The cache belongs to the other address's resolution; a copy resolves on its own.
    set_cached_monitor(nullptr, 0);
}

EqAdr::~EqAdr() = default;

EqAdr& EqAdr::operator=(const EqAdr& other)
{
    if (this == &other)
        return *this;
    set_host(other.host_);
    set_protocol(other.protocol_);
    set(other.names_[facility_part], other.names_[location_part], other.names_[device_part],
        other.names_[property_part]);
    cycle_ = other.cycle_;
    set_cached_monitor(nullptr, 0);
    return *this;
}

EqAdr& EqAdr::operator=(const std::string& text)
{
    adr(text);
    return *this;
}

EqAdr::NamePart EqAdr::first_name_part() const
{
    // An EPICS address names only a process variable.
    return protocol_ == "epics" ? property_part : facility_part;
}

std::size_t EqAdr::take_domain(const std::string& text)
{
    const std::size_t mark = text.find(":/");
    if (mark == npos)
        return 0;
    if (mark == 0) {
        const std::size_t names = text.find_first_not_of('/', 2);
        return names == npos ? text.size() : names;
    }
    const tovel::string_view word(text.data(), mark);
    // Going through the setter rule: another protocol or host makes the cached lookup stale.
    assign_capped(protocol_, word, max_protocol_length);
    monitor_ = nullptr;
    if (word == "vask")
        return mark + 2;
    if (mark + 2 < text.size() && text[mark + 2] == '/') {
        const std::size_t host_start = mark + 3;
        const std::size_t slash = text.find('/', host_start);
        if (slash == npos)
            return host_start;
        assign_capped(host_, tovel::string_view(text.data() + host_start, slash - host_start),
                      max_name_length);
        return slash + 1;
    }
    return mark + 2;
}

std::string EqAdr::get_domain(const std::string& text)
{
    return text.substr(take_domain(text));
}

void EqAdr::adr(const std::string& text)
{
    clear();
    // Every name was just emptied, so the lookup cached for the old names is void even when
    // the text names nothing.
    monitor_ = nullptr;
    const tovel::string_view rest = tovel::string_view(text).substr(take_domain(text));
    NamePart part = first_name_part();
    for (std::size_t pos = 0; pos < rest.size();) {
        const std::size_t end = find_separator(rest, pos);
        assign_capped(names_[part], rest.substr(pos, end - pos), max_name_length);
        monitor_ = nullptr;
        if (part == property_part) {
            parse_cycle();
            break;
        }
        part = static_cast<NamePart>(part + 1);
        pos = end + 1;
    }
}

void EqAdr::merge(const std::string& text)
{
    const std::string saved[name_part_count] = {names_[facility_part], names_[device_part],
                                                names_[location_part], names_[property_part]};
    const tovel::string_view rest = tovel::string_view(text).substr(take_domain(text));
    NamePart part = first_name_part();
    for (std::size_t pos = 0; pos < rest.size();) {
        const std::size_t end = find_separator(rest, pos);
        const tovel::string_view name = rest.substr(pos, end - pos);
        // An empty part keeps the name; "." extends it; anything else replaces it.
        if (!name.empty()) {
            if (name.front() != '.')
                names_[part].clear();
            append_expanded(names_[part], name, saved);
        }
        monitor_ = nullptr;
        if (part == property_part) {
            parse_cycle();
            break;
        }
        part = static_cast<NamePart>(part + 1);
        pos = end + 1;
    }
    for (std::string& name : names_)
        if (name.size() > max_name_length)
            name.resize(max_name_length);
}

void EqAdr::parse_cycle()
{
    cycle_ = 0;
    std::string& property = names_[property_part];
    if (property.empty())
        return;
    std::size_t cut = npos;
    for (std::size_t colon = property.find(':'); colon != npos && colon + 1 < property.size();
         colon = property.find(':', colon + 1)) {
        const char marker = property[colon + 1];
        const bool caret = marker == '^';
        if (cut == npos && (caret || is_white_space(marker)))
            cut = colon;
        if (!caret)
            continue;
        if (colon + 2 == property.size())
            break;
        int32_t value = 0;
        if (parse_cycle_number(tovel::string_view(property).substr(colon + 2), value))
            cycle_ = value;
    }
    if (cut != npos)
        property.resize(cut);
}

void EqAdr::clear()
{
    protocol_.clear();
    host_.clear();
    for (std::string& name : names_)
        name.clear();
}

void EqAdr::set_protocol(const std::string& text)
{
    assign_capped(protocol_, text, max_protocol_length);
    monitor_ = nullptr;
}

void EqAdr::set_host(const std::string& text)
{
    assign_capped(host_, text, max_name_length);
    monitor_ = nullptr;
}

void EqAdr::set_name(NamePart part, const std::string& text)
{
    assign_capped(names_[part], text, max_name_length);
    monitor_ = nullptr;
}

void EqAdr::set_facility(const std::string& text)
{
    set_name(facility_part, text);
}

void EqAdr::set_device(const std::string& text)
{
    set_name(device_part, text);
}

void EqAdr::set_location(const std::string& text)
{
    set_name(location_part, text);
}

void EqAdr::set_property(const std::string& text)
{
    set_name(property_part, text);
    parse_cycle();
}

void EqAdr::set(const std::string& facility, const std::string& location, const std::string& device,
                const std::string& property)
{
    set_facility(facility);
    set_device(device);
    set_location(location);
    set_property(property);
}

EqNameString* EqAdr::name_string()
{
    // Counts include the terminating zero that std::string keeps behind the characters.
    auto fill = [](Counted<char>& part, std::string& name) {
        part.count = static_cast<uint32_t>(name.size() + 1);
        part.data = name.data();
    };
    fill(name_record_.facility, names_[facility_part]);
    fill(name_record_.location, names_[location_part]);
    fill(name_record_.device, names_[device_part]);
    fill(name_record_.property, names_[property_part]);
    return &name_record_;
}

std::string EqAdr::show_adr() const
{
    const std::string& facility = names_[facility_part];
    const std::string& device = names_[device_part];
    const std::string& location = names_[location_part];
    const std::string& property = names_[property_part];
    if (protocol_ == "kavro" || protocol_ == "kavrozmq")
        return tovel::cat(protocol_, "://", host_, '/', facility, '/', device, '/', location, '/',
                          property);
    if (protocol_ == "epics")
        return tovel::cat("epics://", host_, '/', property);
    if (protocol_ == "vask")
        return tovel::cat("vask:/", facility, '/', device, '/', location, '/', property);
    return tovel::cat(facility, '/', device, '/', location, '/', property);
}
