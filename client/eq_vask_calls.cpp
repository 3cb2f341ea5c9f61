// The bridge's synchronous calls of a server client: learning a property's format, reading
// it and dropping the connection's monitor link.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "eq_vask_closing.h"
#include "eq_vask_convert.h"
#include "eq_vask_formats.h"
#include "eq_vask_library.h"
#include "eq_vask_lock.h"
#include "kavro/Monitor.h"
#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_types.h"
#include "kavro/eq_vask.h"
#include "kavro/svr_con.h"
#include "resolver_nodes.h"
#include "vask/client_accessors.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"
#include "vask/client_settings.h"
#include "vask/client_sync.h"

namespace {

using namespace vask_formats;

constexpr int access_read_forced = 0x101;
constexpr int code_illegal_format = 2;
constexpr int code_buffer_too_small = 25;
constexpr int code_illegal_property = 36;
constexpr int code_nonexistent_property = 161;
// Holds the largest default value of the server's own properties ("ALARMS": 256 records).
constexpr uint32_t large_probe_bytes = 65536;
constexpr int code_connection_timeout = 98;
constexpr int large_read_elements = 0x300000;
constexpr std::size_t name_room = 257;

// Property-query records: the property field's width and the bytes cleared before a query.
constexpr std::size_t prpqs_property_width = 64;
constexpr std::size_t xpqs_property_width = 32;

// Element records of the formats with a body elsewhere: record size, body size and body
// pointer offsets.
struct BodyRecord {
    int format;
    std::size_t record, size_at, pointer_at;
};
constexpr BodyRecord body_records[] = {
    {f_image, 200, 188, 192},
    {f_gspectrum, 256, 244, 248},
    {f_mda, 384, 0, 376},
};

void put_tag(char (&field)[16], const char* text)
{
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text, strnlen(text, sizeof field));
}

kavro::Channel* channel_of(kavro::Monitor* monitor, int channel)
{
    if (monitor == nullptr || channel < 0 || static_cast<std::size_t>(channel) >= monitor->channels.size())
        return nullptr;
    return monitor->channels[static_cast<std::size_t>(channel)].get();
}

// The channel's value takes the property's type and count, under the monitor's lock.
void shape_channel_data(kavro::Monitor* monitor, kavro::Channel* channel, int type, int count)
{
    if (channel == nullptr)
        return;
    std::lock_guard<kavro::Monitor> lock(*monitor);
    if (!channel->data)
        return;
    channel->data->set_type(type);
    if (count >= 0)
        channel->data->length(count);
}

// Formats known without asking the server; false when the property must be asked.
bool fixed_format(const EqAdr& address, kavro::svr_con& con, int* type)
{
    const char* property = address.property();
    if (kavro::is_loc_multi(address)) {
        con.vask_format = f_ustring;
        con.vask_count = 4000;
        *type = DATA_USTR;
    } else if (std::strstr(property, ".EGU") != nullptr || std::strstr(property, ".DESC") != nullptr) {
        con.vask_format = f_ustring;
        con.vask_count = 1;
        *type = DATA_USTR;
    } else if (std::strstr(property, ".FILT") != nullptr) {
        con.vask_format = f_filter;
        con.vask_count = 1;
        *type = DATA_IFFF;
    } else {
        return false;
    }
    return true;
}

// Asks the server for the property's query record, the long form first and the short one
// when the server does not know it. 0 with the record in query and its form in form, else
// the call's completion code.
int query_property(const std::string& device, const char* property, unsigned char* query, int32_t* form,
                   int timeout)
{
    DTYPE input{};
    input.elemCount = static_cast<uint32_t>(std::strlen(property));
    input.format = f_char;
    input.data = const_cast<char*>(property);
    DTYPE output{};
    output.elemCount = 1;
    output.format = f_struct;
    put_tag(output.tag, "PRPQSr4");
    output.data = query;
    *form = vask_record_prpqs;
    std::memset(query, 0, prpqs_property_width);
    int code = vask_exec(device.c_str(), "PROPERTIES", &output, &input, access_read_forced, timeout);
    if (code == code_illegal_format) {
        std::memset(query, 0, xpqs_property_width);
        put_tag(output.tag, "XPQS");
        code = vask_exec(device.c_str(), "PROPERTIES", &output, &input, access_read_forced, timeout);
        if (code == 0)
            *form = vask_record_xpqs;
    }
    return code;
}

bool record_names(const unsigned char* query, int32_t form, const char* property)
{
    const std::size_t width = form == vask_record_prpqs ? prpqs_property_width : xpqs_property_width;
    const char* field = reinterpret_cast<const char*>(query);
    return std::string(field, strnlen(field, width)) == property;
}

// Reads the property as the server keeps it into buffer (bytes long): the call's completion
// code, with the format, count and tag learned in output.
int probe_format(const std::string& device, const char* property, unsigned char* buffer, uint32_t bytes,
                 DTYPE& output, int timeout)
{
    output = DTYPE{};
    output.elemCount = bytes;
    output.format = f_default;
    output.data = buffer;
    const auto lock = vask_bridge_lock();
    return vask_exec(device.c_str(), property, &output, nullptr, access_read_forced, timeout);
}

// Reads the server's answer into con; the bridge's result.
int learn_format(const EqAdr& address, EqData& out, kavro::Monitor* monitor, kavro::Channel* channel,
                 kavro::svr_con& con, int timeout)
{
    const std::string device = vask_device_name(address);
    const char* property = address.property();
    if (channel != nullptr)
        channel->query_form = -1;

    unsigned char probe[16] = {};
    DTYPE output{};
    int code = probe_format(device, property, probe, sizeof probe, output, timeout);
    // A value larger than the probe (the server's own properties: "NALARMS", "HISTORIES", ...)
    // is answered "data buffer too small": such a property exists, and a larger probe learns it.
    std::unique_ptr<unsigned char[]> large_probe;
    if (code == code_buffer_too_small) {
        large_probe.reset(new unsigned char[large_probe_bytes]());
        code = probe_format(device, property, large_probe.get(), large_probe_bytes, output, timeout);
    }
    if (code == code_connection_timeout) {
        vask_link_error(out, code, "connect");
        return 0;
    }

    int format = 0;
    int count = 0;
    const char* tag = output.tag;
    int type = code == 0 ? vask_get_type(&output, vask_record_dtype, &format, &count, &tag) : -1;
    char history_tag[16] = {};
    if (type >= 0 && type != DATA_A_FLOAT) {
        std::memcpy(history_tag, output.tag, sizeof history_tag);
    } else {
        // Another answer, or a float array that may be read as a spectrum: its range is needed.
        unsigned char local_query[kavro::channel_query_size];
        unsigned char* query = local_query;
        int32_t local_form = -1;
        int32_t* form = &local_form;
        if (channel != nullptr) {
            if (!channel->query)
                channel->query.reset(new unsigned char[kavro::channel_query_size]());
            query = channel->query.get();
            form = &channel->query_form;
        }
        {
            const auto lock = vask_bridge_lock();
            const int probe_code = code;
            code = query_property(device, property, query, form, timeout);
            // The server's own properties are in no property query: what the server answered
            // for the property itself is the reason then; an answer the bridge cannot carry (a
            // structure) is of an illegal type.
            if (code == code_nonexistent_property && probe_code == 0 && type < 0) {
                out.error(illegal_type, get_error_string(illegal_type));
                return 0;
            }
            if (code == code_nonexistent_property && probe_code != 0 && probe_code != code_illegal_property)
                code = probe_code;
            if (code != 0)
                return vask_link_error(out, code, "connect") ? 0 : 1;
            if (!record_names(query, *form, property)) {
                out.error(illegal_property, get_error_string(illegal_property));
                return 0;
            }
        }
        type = vask_get_type(query, *form, &format, &count, &tag);
        if (type < 0) {
            out.error(illegal_type, get_error_string(illegal_type));
            return 0;
        }
        std::memcpy(history_tag, tag, sizeof history_tag);
    }
    con.vask_format = format;
    con.vask_count = count;
    con.vask_type = type;
    if (format == f_mda) {
        out.error(0, "");
        return 1;
    }
    if (format == f_history)
        std::memcpy(con.vask_tag, history_tag, sizeof con.vask_tag);
    shape_channel_data(monitor, channel, type, count);
    out.error(0, "");
    return 1;
}

int call_timeout(const EqAdr& address, const kavro::svr_con& con, int timeout, int cap)
{
    if (con.vask_count > large_read_elements || kavro::is_loc_multi(address))
        return std::min(2 * timeout, cap);
    return timeout;
}

} // namespace

VaskLibrary vask_library_defaults()
{
    return VaskLibrary{ExecLinkEx, AttachLinkEx, ModifyLinkAttributes, CloseLink, GetDataFromCallbackId,
                       GetLastLinkError};
}

VaskLibrary& vask_library()
{
    static VaskLibrary library = vask_library_defaults();
    return library;
}

int vask_exec(const char* device, const char* property, DTYPE* output, DTYPE* input, int access, int timeout_ms)
{
    const auto wire_timeout = static_cast<short>(static_cast<uint16_t>(timeout_ms));
    int code = vask_library().exec_link(device, property, output, input, static_cast<short>(access), wire_timeout);
    if (code == vask_semaphore_blocked)
        code = vask_library().exec_link(device, property, output, input, static_cast<short>(access), wire_timeout);
    // The client cycle times the call's link out as a link time-out when it passes the call's
    // time-out before the waiting caller does: for the caller both are the same silence.
    if (code == vask_link_timeout)
        code = code_connection_timeout;
    return code;
}

std::string vask_device_name(const EqAdr& address)
{
    char name[name_room];
    std::snprintf(name, sizeof name, "/%s/%s/%s", address.facility(), address.device(), address.location());
    return name;
}

void vask_output_object(DTYPE& object, const kavro::svr_con& con, unsigned char* buffer, std::size_t bytes)
{
    object = DTYPE{};
    object.elemCount = static_cast<uint32_t>(std::max(con.vask_count, 0));
    object.format = static_cast<int16_t>(con.vask_format);
    object.data = buffer;
    if (con.vask_format == f_history) {
        std::memcpy(object.tag, con.vask_tag, sizeof object.tag - 1);
        return;
    }
    for (const BodyRecord& body : body_records) {
        if (body.format != con.vask_format || bytes < body.record)
            continue;
        unsigned char* start = buffer + body.record;
        std::memcpy(buffer + body.pointer_at, &start, sizeof start);
        if (body.size_at != 0) {
            const auto size = static_cast<int32_t>(std::min<std::size_t>(bytes - body.record, INT32_MAX));
            std::memcpy(buffer + body.size_at, &size, sizeof size);
        }
        if (body.format == f_mda && con.vask_type == DATA_MDA_FLOAT)
            put_tag(object.tag, "FLOAT");
        else if (body.format == f_mda && con.vask_type == DATA_MDA_DOUBLE)
            put_tag(object.tag, "DOUBLE");
    }
}

int vask_connect(EqAdr* address, EqData* reply, kavro::Monitor* monitor, int channel, kavro::svr_con* record,
                 int read_timeout)
{
    if (record->vask_format == -2) {
        reply->error(unavailable_server, get_error_string(unavailable_server));
        return 0;
    }
    if (record->vask_format != -1)
        return 1;
    kavro::Channel* served = channel_of(monitor, channel);
    int type = 0;
    if (fixed_format(*address, *record, &type)) {
        shape_channel_data(monitor, served, type, -1);
        reply->error(0, "");
        return 1;
    }
    return learn_format(*address, *reply, monitor, served, *record, read_timeout);
}

int vask_get(EqAdr* address, EqData* input, EqData* reply, kavro::Monitor* monitor, kavro::svr_con* record,
             int read_timeout, int long_timeout)
{
    const std::string device = vask_device_name(*address);
    VaskBuffer buffer;
    unsigned char* data = buffer.room(static_cast<std::size_t>(vask_buf_len(*record)));
    DTYPE output{};
    vask_output_object(output, *record, data, buffer.size());

    VaskBuffer sent;
    DTYPE request{};
    DTYPE* request_object = nullptr;
    if (input != nullptr && input->type() != DATA_NULL) {
        // An input that cannot be sent as it is is not sent at all.
        if (kavro2vask(*input, request, sent) != 0) {
            reply->error(illegal_type, get_error_string(illegal_type));
            return 1;
        }
        request_object = &request;
    }
    const int timeout = call_timeout(*address, *record, read_timeout, long_timeout);

    const auto lock = vask_bridge_lock();
    const int code = vask_exec(device.c_str(), address->property(), &output, request_object, vask_access_read_counted,
                               timeout);
    if (code != 0)
        return vask_link_error(*reply, code, "get") ? 0 : 1;
    const int delivered = static_cast<int>(std::min<uint32_t>(output.elemCount, INT32_MAX));
    return vask2kavro(*reply, &output, record->vask_format, delivered, monitor, buffer.size()) == 0 ? 1 : 0;
}

int vask_disconnect(kavro::svr_con* record, int caller_in_library)
{
    if (record->link_active != 0 && record->link_id >= 0) {
        // The buffer goes with the link: freed once the library has closed it.
        if (caller_in_library != 0) {
            vask_close_link(record->link_id, std::move(record->link_buffer), vask_library().close_link);
        } else {
            const auto lock = vask_bridge_lock();
            vask_close_link(record->link_id, std::move(record->link_buffer), vask_library().close_link);
        }
    }
    record->link_id = -1;
    record->link_active = 0;
    record->poll_ms = 0;
    record->link_buffer.reset();
    return 0;
}
