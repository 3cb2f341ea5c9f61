// Address parsing on arbitrary bytes: the input is an address text, a zero byte and a
// relative address to merge into it. Besides memory errors it checks the limits of every
// part and that the text of each known protocol parses back into the same address.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kavro/eq_adr.h"
#include "fuzz_check.h"

namespace {

bool has_separator(const std::string& name)
{
    for (char c : name)
        if (c == '/' || static_cast<signed char>(c) <= 0x20)
            return true;
    return false;
}

bool has_cycle_marker(const std::string& property)
{
    for (std::size_t i = 0; i + 1 < property.size(); ++i)
        if (property[i] == ':' && property[i + 1] == '^')
            return true;
    return false;
}

void check_limits(const EqAdr& a)
{
    FUZZ_CHECK(a.protocol().size() <= EqAdr::max_protocol_length);
    FUZZ_CHECK(a.host().size() <= EqAdr::max_name_length);
    for (const char* name : {a.facility(), a.device(), a.location(), a.property()}) {
        FUZZ_CHECK(std::strlen(name) <= EqAdr::max_name_length);
        // Separators end names, so a parsed name never holds one.
        FUZZ_CHECK(!has_separator(name));
    }
    FUZZ_CHECK(!has_cycle_marker(a.property()));
}

bool same_names(const EqAdr& a, const EqAdr& b)
{
    return std::strcmp(a.facility(), b.facility()) == 0 && std::strcmp(a.device(), b.device()) == 0 &&
           std::strcmp(a.location(), b.location()) == 0 && std::strcmp(a.property(), b.property()) == 0;
}

void check_print_back(const EqAdr& a)
{
    const std::string& protocol = a.protocol();
    const bool known = protocol == "kavro" || protocol == "kavrozmq" || protocol == "vask" ||
                       protocol == "epics";
    if (!known)
        return;  // other texts print without their prefix and may read differently
    const EqAdr back(a.show_adr());
    FUZZ_CHECK(back.protocol() == protocol);
    FUZZ_CHECK(back.host() == a.host());
    if (protocol == "epics")
        FUZZ_CHECK(std::strcmp(back.property(), a.property()) == 0);
    else
        FUZZ_CHECK(same_names(back, a));
}

void check_name_record(EqAdr& a)
{
    const EqNameString* record = a.name_string();
    const char* names[] = {a.facility(), a.location(), a.device(), a.property()};
    const Counted<char>* parts[] = {&record->facility, &record->location, &record->device,
                                    &record->property};
    for (int i = 0; i < 4; ++i) {
        FUZZ_CHECK(parts[i]->count == std::strlen(names[i]) + 1);
        FUZZ_CHECK(parts[i]->data[parts[i]->count - 1] == '\0');
    }
    const EqAdr rebuilt(record);
    FUZZ_CHECK(same_names(rebuilt, a));
}

// Four counted texts cut from the input, in heap arrays without terminating zeros.
void check_foreign_record(const uint8_t* data, std::size_t size)
{
    const std::size_t part_size = size / 4;
    std::unique_ptr<char[]> parts[4];
    EqNameString record{};
    Counted<char>* fields[] = {&record.facility, &record.location, &record.device, &record.property};
    for (int i = 0; i < 4; ++i) {
        fields[i]->count = static_cast<uint32_t>(part_size);
        if (part_size == 0)
            continue;  // null data with count 0
        parts[i].reset(new char[part_size]);
        std::memcpy(parts[i].get(), data + i * part_size, part_size);
        fields[i]->data = parts[i].get();
    }
    const EqAdr a(&record);
    FUZZ_CHECK(std::strlen(a.facility()) <= EqAdr::max_name_length);
    FUZZ_CHECK(std::strlen(a.property()) <= EqAdr::max_name_length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* zero = size == 0 ? nullptr : std::memchr(bytes, 0, size);
    const std::size_t text_size = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : size;
    const std::string text(bytes, text_size);
    const std::string relative = zero ? std::string(bytes + text_size + 1, size - text_size - 1) : "";

    EqAdr a(text);
    check_limits(a);
    check_print_back(a);
    check_name_record(a);

    const EqAdr copy(a);
    FUZZ_CHECK(copy.protocol() == a.protocol() && copy.host() == a.host() && same_names(copy, a) &&
               copy.cycle() == a.cycle());

    a.merge(relative);
    check_limits(a);
    check_name_record(a);

    check_foreign_record(data, size);
    return 0;
}
