#ifndef KAVRO_EQ_ADR_H
#define KAVRO_EQ_ADR_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavro/eq_types.h"

namespace kavro {
class Monitor;
}

// The address of one property: an optional protocol and host, then facility, device,
// location and property, plus a cycle number read from a ":^N" suffix of the property.
// Texts such as "kavro://host/FAC/DEV/LOC/PROP" or "vask:/CTX/SRV/DEV/PROP" are parsed
// without failing: over-long parts are cut, missing parts stay empty.
//
// The address also carries the client core's cached lookup result (a Monitor and the
// resolver stamp of that moment). The address never uses it; the setters, adr and merge
// forget the monitor when they change the address (clear keeps it), and copies start
// without it.
class EqAdr {
public:
    static constexpr std::size_t max_protocol_length = 8;
    static constexpr std::size_t max_name_length = 64;  // host, facility, device, location, property

    EqAdr();
    explicit EqAdr(const std::string& text);
    // Names as the RPC record carries them; a null pointer gives an empty address.
    explicit EqAdr(const EqNameString* names);
    EqAdr(const EqAdr& other);
    ~EqAdr();

    EqAdr& operator=(const EqAdr& other);
    EqAdr& operator=(const std::string& text);

    // Replaces protocol, host and names with those of text; the cycle changes only when
    // the text reaches the property.
    void adr(const std::string& text);
    // Applies a relative address: empty parts keep the current name, a part starting
    // with "." is appended to it, and "$f", "$d", "$l", "$p" stand for the current names.
    void merge(const std::string& text);
    // Takes protocol and host from a "word://host/" or "word:/" prefix and returns the
    // part of text that holds the names.
    std::string get_domain(const std::string& text);
    // Moves a ":^N" suffix of the property into the cycle (0 when there is none).
    void parse_cycle();
    // Empties protocol, host and names; the cycle and the cached monitor stay.
    void clear();

    void set_protocol(const std::string& text);
    void set_host(const std::string& text);
    void set_facility(const std::string& text);
    void set_device(const std::string& text);
    void set_location(const std::string& text);
    void set_property(const std::string& text);
    // Argument order of the RPC record, not of the address text.
    void set(const std::string& facility, const std::string& location, const std::string& device,
             const std::string& property);

    // Zero-terminated names, valid until that name changes.
    const char* facility() const noexcept { return names_[facility_part].c_str(); }
    const char* device() const noexcept { return names_[device_part].c_str(); }
    const char* location() const noexcept { return names_[location_part].c_str(); }
    const char* property() const noexcept { return names_[property_part].c_str(); }

    const std::string& protocol() const noexcept { return protocol_; }
    const std::string& host() const noexcept { return host_; }
    int32_t cycle() const noexcept { return cycle_; }

    // The names as the RPC record (counts include the terminating zero), owned by the
    // address and valid until a name changes. A 64-character name gives the count 65,
    // which the record's encoder refuses.
    EqNameString* name_string();

    // The address text with the prefix of its protocol; the cycle is not shown.
    std::string show_adr() const;

    // The client core's cached lookup result.
    kavro::Monitor* cached_monitor() const noexcept { return monitor_; }
    uint64_t cached_stamp() const noexcept { return monitor_stamp_; }
    void set_cached_monitor(kavro::Monitor* monitor, uint64_t stamp) noexcept
    {
        monitor_ = monitor;
        monitor_stamp_ = stamp;
    }

private:
    // Name slots in the order of the address text.
    enum NamePart { facility_part, device_part, location_part, property_part, name_part_count };

    void set_name(NamePart part, const std::string& text);
    // Stores protocol and host of a prefix of text; returns where the names start.
    std::size_t take_domain(const std::string& text);
    NamePart first_name_part() const;

    EqNameString name_record_{};
    std::string protocol_;
    std::string host_;
    std::string names_[name_part_count];
    kavro::Monitor* monitor_ = nullptr;
    uint64_t monitor_stamp_ = 0;
    int32_t cycle_ = 0;
};

#endif
