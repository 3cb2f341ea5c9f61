// The bridge's name listings: servers, devices and properties of a vask address for the
// server client (under the bridge mutex), and tags, devices and properties for the
// name-service client (without it).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "eq_vask_convert.h"
#include "eq_vask_formats.h"
#include "eq_vask_library.h"
#include "eq_vask_lock.h"
#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "kavro/eq_types.h"
#include "kavro/eq_vask.h"
#include "resolver_nodes.h"

namespace {

using namespace vask_formats;

constexpr int access_independent = -16383;   // 0xc001 as the library's 16-bit word
// The server list is read without a count query, so this fixes its room: 800 names of 32 bytes,
// 25600 bytes in all.
constexpr int most_servers = 800;
// Longest list a count answer may ask for: larger answers are cut, negative ones list nothing.
constexpr int most_names = 4000;
constexpr std::size_t name32 = 32;
constexpr std::size_t name64 = 64;
constexpr std::size_t prpqs_bytes = 432;
constexpr std::size_t xpqs_bytes = 224;
// Room for 256 characters and a terminator; the name-service line below it holds 95.
constexpr std::size_t listing_line = 257;
constexpr std::size_t ens_listing_line = 96;

// Byte offsets and widths of the fields in a raw property record, so that property_line can read
// both record layouts. The property name starts at offset 0 in each.
struct PropertyRecord {
    std::size_t bytes, property_width, description_at, tag_at, tag_width, size_at, format_at;
};
constexpr PropertyRecord prpqs_record{prpqs_bytes, 64, 64, 320, 16, 376, 392};
// The values follow the member order: name in bytes 0 to 31, description from 32, tag in 128 to
// 135, size at 168, format at 184.
constexpr PropertyRecord xpqs_record{xpqs_bytes, 32, 32, 128, 8, 168, 184};
constexpr std::size_t description_width = 64;

// A name that fills its whole field has no terminator, so the width has to bound the search.
std::string field(const unsigned char* at, std::size_t width)
{
    const char* text = reinterpret_cast<const char*>(at);
    return std::string(text, strnlen(text, width));
}

// The result sizes the caller's allocation: -3 becomes 0, 12 stays 12 and 5000 becomes 4000.
int listed_count(long answered)
{
    return static_cast<int>(std::clamp<long>(answered, 0, most_names));
}

// Writes one row of the listing: the text, with i1 carrying the property's type or 0 for servers,
// tags and devices.
void add_name(EqData& out, const std::string& text, int i1, int index)
{
    out.set(i1, 0.0f, 0.0f, 0L, text, index);
}

// "property description" of record i, cut to line - 1 characters.
std::string property_line(const unsigned char* record, const PropertyRecord& at, std::size_t line)
{
    std::string text = field(record, at.property_width) + " " + field(record + at.description_at, description_width);
    // An XPQS line can reach 32 + 1 + 64 = 97 characters and is cut to 95 for the name service. A
    // PRPQS line has at most 129 and fits its 256.
    if (text.size() > line - 1)
        text.resize(line - 1);
    return text;
}

// Calls of one listing: the bridge's (retried on a blocked library) or the name service's.
struct Lister {
    // Borrowed, not copied: the caller's string must outlive the Lister, which is why the listings
    // keep the device name in a local of their own.
    const char* device;
    int access;
    int timeout;
    bool retry;

    int call(const char* property, DTYPE* output) const
    {
        if (retry)
            return vask_exec(device, property, output, nullptr, access, timeout);
        // The time-out keeps its 16 bits through the signed parameter: 40000 is passed as -25536,
        // which the library reads as 40000 again.
        return vask_library().exec_link(device, property, output, nullptr, static_cast<short>(access),
                                        static_cast<short>(static_cast<uint16_t>(timeout)));
    }
};

// Describes a caller's buffer to the library without owning it. The tag is copied without a
// terminator when it fills the field; otherwise the zeroed object ends it.
DTYPE object(int format, int count, void* data, const char* tag = "")
{
    DTYPE d{};
    d.elemCount = static_cast<uint32_t>(std::max(count, 0));
    d.format = static_cast<int16_t>(format);
    std::memcpy(d.tag, tag, strnlen(tag, sizeof d.tag));
    d.data = data;
    return d;
}

// A count query: 0 with the count cut to a list's size, else the code.
template <class T>
int count_query(const Lister& lister, const char* property, int format, bool query_function_ok, int* count)
{
    // T must have the size of format, as the library writes one such element here. Starting from 0
    // makes the count 0 when a failed call delivers nothing.
    T answered = 0;
    DTYPE output = object(format, 1, &answered);
    const int code = lister.call(property, &output);
    // With query_function_ok, only the low seven bits decide, so code 128 passes as success;
    // without it, any nonzero code is a failure.
    const bool done = query_function_ok ? (code & 0x7f) == 0 : code == 0;
    *count = listed_count(answered);
    return done ? 0 : code;
}

// Gives the listings their result: 0 when the code means the connection is lost, such as 36, and 1
// for other errors, such as 45, which are then found in out.
int list_failed(EqData& out, int code, const char* call)
{
    return vask_link_error(out, code, call) ? 0 : 1;
}

int list_servers(const EqAdr&, EqData& out, int timeout)
{
    const Lister lister{"NAMEQRY", vask_access_read_counted, timeout, true};
    std::unique_ptr<unsigned char[]> names(new unsigned char[most_servers * name32]());
    DTYPE output = object(f_name32, most_servers, names.get());
    const int code = lister.call("TAGS", &output);
    if (code != 0)
        return list_failed(out, code, "tags");
    // The buffer starts zeroed, so the first slot the library did not fill reads as an empty name
    // and ends the list.
    for (int i = 0; i < most_servers && names[std::size_t(i) * name32] != 0; ++i)
        add_name(out, field(names.get() + std::size_t(i) * name32, name32), 0, i);
    return 1;
}

int list_devices(const EqAdr& address, EqData& out, int timeout)
{
    const std::string device = vask_device_name(address);
    const Lister lister{device.c_str(), vask_access_read_counted, timeout, true};
    int n = 0;
    int code = count_query<int16_t>(lister, "NDEVICES", f_int16, true, &n);
    if (code != 0)
        return list_failed(out, code, "ndevs");
    // No devices is a success with an empty list, so out gets error 0 rather than being left as it
    // was.
    if (n == 0) {
        out.error(0, "");
        return 1;
    }
    std::unique_ptr<unsigned char[]> names(new unsigned char[std::size_t(n) * name64]());
    DTYPE output = object(f_name64, n, names.get());
    code = lister.call("DEVICES", &output);
    // Accepts the same codes as the count query above, where only the low seven bits tell of an
    // error.
    if ((code & 0x7f) != 0)
        return list_failed(out, code, "devs");
    for (int i = 0; i < n && names[std::size_t(i) * name64] != 0; ++i)
        add_name(out, field(names.get() + std::size_t(i) * name64, name64), 0, i);
    return 1;
}

int list_properties(const EqAdr& address, EqData& out, int timeout)
{
    const std::string device = vask_device_name(address);
    const Lister lister{device.c_str(), vask_access_read_counted, timeout, true};
    int n = 0;
    int code = count_query<int16_t>(lister, "NPROPERTIES", f_int16, false, &n);
    if (code != 0)
        return list_failed(out, code, "nprops");
    if (n == 0) {
        out.error(0, "");
        return 1;
    }
    std::unique_ptr<unsigned char[]> records(new unsigned char[std::size_t(n) * prpqs_bytes]());
    // The format says only that the elements are structures; the tag names which one, and its
    // records must match prpqs_bytes.
    DTYPE output = object(f_struct, n, records.get(), "PRPQSr4");
    code = lister.call("PROPERTIES", &output);
    if (code != 0)
        return list_failed(out, code, "props");
    // The access counts the delivered elements, so elemCount now holds the library's number. With
    // room for 50 and 30 delivered, 30 are read; a larger answer is held to the 50 allocated.
    const int delivered = static_cast<int>(std::min<uint32_t>(output.elemCount, uint32_t(n)));
    for (int i = 0; i < delivered; ++i) {
        const unsigned char* record = records.get() + std::size_t(i) * prpqs_bytes;
        if (record[0] == 0)
            break;
        int format = 0;
        int count = 0;
        const char* tag = nullptr;
        const int type = vask_get_type(record, vask_record_prpqs, &format, &count, &tag);
        // A record whose type cannot be told gives a negative type and is listed with 0.
        add_name(out, property_line(record, prpqs_record, listing_line), std::max(type, 0), i);
    }
    return 1;
}

// The EqData type a name-service listing gives a property of formatOut and sizeOut.
int listed_type(const unsigned char* record)
{
    // The record's byte holds the format without its base of 512: 5 gives 517, f_float, which is
    // DATA_FLOAT for size 1 and DATA_A_FLOAT for other sizes.
    const int format = 512 + record[xpqs_record.format_at];
    int32_t size = 0;
    std::memcpy(&size, record + xpqs_record.size_at, sizeof size);
    const bool one = size == 1;
    switch (format) {
    case f_double: return DATA_A_DOUBLE;
    case f_int16: return DATA_A_SHORT;
    case f_byte: case f_int32: return one ? DATA_INT : DATA_A_INT;
    case f_char: return DATA_TEXT;
    case f_float: return one ? DATA_FLOAT : DATA_A_FLOAT;
    case f_name8: case f_name16: case f_name32: case f_name48: case f_name64: return DATA_STRING;
    case f_intfltint: return DATA_A_TDS;
    case f_ustring: return DATA_A_USTR;
    case f_filter: return DATA_IFFF;
    case f_spectrum: return DATA_SPECTRUM;
    case f_address: return DATA_IIII;
    case f_window: return DATA_TTII;
    case f_boolean: return one ? DATA_BOOL : DATA_A_BOOL;
    case f_uname: return DATA_A_XYZS;
    case f_xml: return DATA_XML;
    case f_history: {
        // A tag may fill all 8 bytes, while the format lookup needs terminated text; the string
        // copy supplies the terminator.
        const std::string tag = field(record + xpqs_record.tag_at, xpqs_record.tag_width);
        return std::max(history_element_type(history_element_format(tag.c_str())), 0);
    }
    case f_gspectrum: return DATA_GSPECTRUM;
    default: return 0;
    }
}

} // namespace

// Lists one level per call, tried in the order servers, devices, properties. An address that asks
// for none of them returns 1 with reply untouched. A result of 0 means the connection is lost.
int vask_names(EqAdr* address, EqData* reply, int64_t server_mask, int long_timeout)
{
    const bool servers = server_mask == 1 && kavro::is_dev_multi(*address);
    const bool devices = !servers && kavro::is_loc_multi(*address);
    const bool properties = !servers && !devices && kavro::is_prop_multi(*address);
    if (!servers && !devices && !properties)
        return 1;
    // Held over both the count query and the list query, so no other call under the bridge mutex
    // comes between them.
    const auto lock = vask_bridge_lock();
    if (servers)
        return list_servers(*address, *reply, long_timeout);
    if (devices)
        return list_devices(*address, *reply, long_timeout);
    return list_properties(*address, *reply, long_timeout);
}

// Returns 1 when the listing worked, even if it is empty, and 0 on any failure, without putting an
// error in out.
int ens_vask_names(EqAdr* address, EqData* out, int timeout_ms)
{
    char device[listing_line];
    // A "*" as device asks for the tags of the facility, and one as location for the devices of a
    // server; anything else lists the properties of the full device name.
    const bool tags = std::strcmp(address->device(), "*") == 0;
    const bool devices = !tags && std::strcmp(address->location(), "*") == 0;
    if (tags)
        std::snprintf(device, sizeof device, "ENSEQM/%s", address->facility());
    else if (devices)
        std::snprintf(device, sizeof device, "/%s/%s", address->facility(), address->device());
    else
        std::snprintf(device, sizeof device, "%s", vask_device_name(*address).c_str());
    const Lister lister{device, access_independent, timeout_ms, false};

    int n = 0;
    // This service's counts are read as 32-bit integers, unlike the 16-bit ones of the server
    // listings, and only code 0 is accepted.
    if (count_query<int32_t>(lister, tags ? "NTAGS" : devices ? "NDEVICES" : "NPROPERTIES", f_int32, false, &n) != 0)
        return 0;
    if (n == 0)
        return 1;
    if (tags || devices) {
        std::unique_ptr<unsigned char[]> names(new unsigned char[std::size_t(n) * name32]());
        DTYPE output = object(f_name32, n, names.get());
        if (lister.call(tags ? "TAGS" : "DEVICES", &output) != 0)
            return 0;
        for (int i = 0; i < n; ++i)
            add_name(*out, field(names.get() + std::size_t(i) * name32, name32), 0, i);
        return 1;
    }
    std::unique_ptr<unsigned char[]> records(new unsigned char[std::size_t(n) * xpqs_bytes]());
    DTYPE output = object(f_struct, n, records.get(), "XPQS");
    if (lister.call("PROPERTIES", &output) != 0)
        return 0;
    // The delivered count is not consulted here: records beyond the answer are still zero, and the
    // first empty name ends the loop.
    for (int i = 0; i < n; ++i) {
        const unsigned char* record = records.get() + std::size_t(i) * xpqs_bytes;
        if (record[0] == 0)
            break;
        add_name(*out, property_line(record, xpqs_record, ens_listing_line), listed_type(record), i);
    }
    return 1;
}
