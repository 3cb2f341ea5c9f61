// The bridge's monitors: the vask link that keeps a monitored address up to date, the link
// callback that hands each update to the monitor, and a float array re-packed as spectrum.

#include <cstring>
#include <mutex>
#include <string>

#include "eq_vask_closing.h"
#include "eq_vask_convert.h"
#include "eq_vask_delivery.h"
#include "eq_vask_formats.h"
#include "eq_vask_library.h"
#include "eq_vask_lock.h"
#include "kavro/EqCall.h"
#include "kavro/Monitor.h"
#include "kavro/Resolver.h"
#include "kavro/SyncClient.h"
#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_types.h"
#include "kavro/eq_vask.h"
#include "kavro/svr_con.h"
#include "vask/errlist.h"

namespace {

using namespace vask_formats;

constexpr int access_read = 1;
constexpr int mode_datachange = 2;
constexpr int mode_timer = 3;
// Error number for a failed attach or modify; failures that reach the callback go out as
// vask_error instead.
constexpr int link_error_code = 104;
// Bit of a status that says data came with it, even if the low byte holds a code.
constexpr int data_arrived = 0x4000;
constexpr int swallowed_timeouts = 6;
// Low byte of a link status that ends the link after its first delivery.
constexpr int code_static = 170;
constexpr std::size_t link_error_room = 80;

std::string last_link_error(int code)
{
    // The zeroed array and strnlen bound the text to 80 characters, even when the library fills
    // the array without a terminator.
    char text[link_error_room] = {};
    vask_library().last_link_error(code, text);
    return std::string(text, strnlen(text, sizeof text));
}

void set_illegal_type(EqData& out)
{
    out.error(illegal_type, get_error_string(illegal_type));
}

void link_failure(EqData& data, int code)
{
    data.xerror(vask_error, code, cc2str(code));
}

// Bytes of a link's buffer as the library describes its data: never more than the buffer
// attached for the link, whose count the delivery does not exceed.
std::size_t delivered_bytes(const DTYPE& object)
{
    // Describes the delivered object as a connection record, so that vask_buf_len, which also
    // sized the link's buffer, works out its length by the same rules.
    kavro::svr_con shape;
    // Brings the code into the range from 512 to 767 whether or not the base is already in it: 517
    // and 5 both give 517.
    shape.vask_format = 512 + object.format % 256;
    shape.vask_count = static_cast<int32_t>(std::min<uint32_t>(object.elemCount, INT32_MAX));
    std::memcpy(shape.vask_tag, object.tag, sizeof shape.vask_tag);
    // For f_mda the element type is told by the tag: "FLOAT" means floats, anything else doubles.
    if (shape.vask_format == f_mda)
        shape.vask_type = std::strncmp(object.tag, "FLOAT", sizeof object.tag) == 0 ? DATA_MDA_FLOAT : DATA_MDA_DOUBLE;
    return static_cast<std::size_t>(vask_buf_len(shape));
}

} // namespace


// Returns 2 when a link was newly attached, 1 when none could be set up, and 0 when one was
// already active, even if changing its interval failed; reply then holds the error. The monitor's
// lock and the bridge mutex are taken one after the other here, not nested.
int vask_refresh(EqAdr* address, EqData* input, EqData* reply, kavro::Monitor* monitor, kavro::svr_con* record,
                 int channel, float interval)
{
    vask_retry_closing_links(vask_library().close_link);
    int mode = mode_timer;
    int callback_id = -1;
    {
        std::lock_guard<kavro::Monitor> lock(*monitor);
        if ((monitor->flags & kavro::Monitor::update_fast) != 0)
            mode = mode_datachange;
        // The index becomes the callback id, by which vask_events finds the monitor again. A
        // channel out of range or empty leaves it at -1.
        if (channel >= 0 && static_cast<std::size_t>(channel) < monitor->channels.size() &&
            monitor->channels[static_cast<std::size_t>(channel)])
            callback_id = monitor->channels[static_cast<std::size_t>(channel)]->monitor_index;
    }
    // Seconds to whole milliseconds, cut towards zero: 0.5 gives 500.
    const int ms = static_cast<int>(static_cast<double>(interval) * 1000.0);

    if (record->link_active != 0) {
        // An active link is touched only when its interval changes. poll_ms is updated after
        // success alone, so a failed change is tried again on the next refresh.
        if (ms != record->poll_ms) {
            const auto lock = vask_bridge_lock();
            const int code = vask_library().modify_link(record->link_id, access_read, ms, vask_events, mode, callback_id);
            if (code != 0) {
                reply->error(link_error_code, last_link_error(code));
                return 0;
            }
            record->poll_ms = ms;
        }
        reply->error(0, "");
        return 0;
    }

    const auto bytes = static_cast<std::size_t>(vask_buf_len(*record));
    if (bytes == 0) {
        set_illegal_type(*reply);
        return 1;
    }
    // The record owns the buffer because the link goes on writing into it after this function
    // returns. It must stay allocated as long as the link is open.
    if (!record->link_buffer)
        record->link_buffer.reset(new unsigned char[bytes]());
    DTYPE output{};
    vask_output_object(output, *record, record->link_buffer.get(), bytes);

    VaskBuffer sent;
    DTYPE request{};
    // A null input is converted as an empty EqData. If the conversion fails, no link has been
    // attached yet, so the buffer can be released at once.
    if (kavro2vask(input != nullptr ? *input : EqData(), request, sent) != 0) {
        record->link_buffer.reset();
        set_illegal_type(*reply);
        return 1;
    }
    const std::string device = vask_device_name(*address);
    int link;
    {
        const auto lock = vask_bridge_lock();
        const auto attach = [&] {
            return vask_library().attach_link(device.c_str(), address->property(), &output, &request, access_read,
                                              ms, vask_events, mode, callback_id);
        };
        link = attach();
        // attach_link gives errors as negative codes, so a blocked library shows as -85; it gets
        // one more attempt.
        if (link == -vask_semaphore_blocked)
            link = attach();
        // Zero is a valid link id. On failure nothing writes into the buffer, so the record goes
        // back to its unlinked state and a later refresh starts afresh.
        if (link < 0) {
            record->link_id = -1;
            record->link_active = 0;
            record->link_buffer.reset();
            reply->error(link_error_code, last_link_error(link));
            return 1;
        }
        record->link_active = 1;
        record->link_id = link;
        record->poll_ms = ms;
    }
    // The callback changes the same counter under the monitor's lock, so the reset takes that lock
    // too.
    std::lock_guard<kavro::Monitor> lock(*monitor);
    monitor->timeouts = 0;
    return 2;
}

// Handles one update: it finds the monitor by id, sorts out errors, then fetches the data,
// converts it into the first channel's EqData and runs the monitor's callback. Apart from
// swallowed time-outs, failures reach the callback as well, as an error in the same EqData.
void vask_events(int id, int status)
{
    // Runs under the library's callbacks' mutex: a link whose close came back busy closes now.
    vask_retry_closing_links(vask_library().close_link);
    kavro::Resolver* resolver = client_get();
    if (resolver == nullptr)
        return;
    kavro::Monitor* monitor = resolver->lock_monitor(id);
    if (monitor == nullptr)
        return;
    // lock_monitor hands the monitor over already locked; adopting the lock releases it on every
    // return path.
    std::unique_lock<kavro::Monitor> lock(*monitor, std::adopt_lock);
    kavro::Channel* channel = monitor->channels.empty() ? nullptr : monitor->channels[0].get();
    EqData* data = channel != nullptr ? channel->data.get() : nullptr;
    if (data == nullptr)
        return;

    // A code without the data bit is a plain error: 45 stops here, while 0x402d, the same code
    // with data, goes on to be read.
    if (status != 0 && (status & data_arrived) == 0) {
        const int code = status & 0xff;
        // Six time-outs in a row pass without a callback and leave the last data in place. The
        // seventh is reported and resets the count, so a link that stays silent reports every
        // seventh.
        if (code == vask_link_timeout && monitor->timeouts < swallowed_timeouts) {
            ++monitor->timeouts;
            return;
        }
        monitor->timeouts = 0;
        link_failure(*data, code);
        monitor->run_callback(data);
        return;
    }

    monitor->timeouts = 0;
    DTYPE object{};
    int link_status = 0;
    const int code = vask_library().data_from_callback_id(id, &object, &link_status);
    if (code != 0) {
        link_failure(*data, code);
        monitor->run_callback(data);
        return;
    }
    // The link's own status gets the same test as the callback's, since the fetch can succeed
    // while the link reports an error.
    if (link_status != 0 && (link_status & data_arrived) == 0) {
        link_failure(*data, link_status & 0xff);
        monitor->run_callback(data);
        return;
    }
    const int count = static_cast<int>(std::min<uint32_t>(object.elemCount, INT32_MAX));
    vask2kavro(*data, &object, 512 + object.format % 256, count, monitor, delivered_bytes(object));
    monitor->run_callback(data);
    // Copied while the monitor is still locked, because the lock is released before close_con
    // runs.
    kavro::SyncClient* client = channel->client;
    const int connection = channel->connection_index;
    lock.unlock();
    // Static information: delivered once, then the link is closed.
    if ((link_status & 0xff) == code_static && client != nullptr)
        client->close_con(connection);
}

// Returns 1 when output was filled and 0 when it was left alone. It applies only to a vask channel
// that holds a float array, with an output that already has the spectrum type; start, increment
// and units come from the channel's property range.
int vask_conv(kavro::Monitor* monitor, EqData* output)
{
    if (monitor == nullptr || output == nullptr || monitor->channels.empty() || !monitor->channels[0])
        return 0;
    const kavro::Channel& channel = *monitor->channels[0];
    if (channel.client == nullptr || channel.client->get_protocol() != kavro::Protocol::vask || !channel.data ||
        channel.data->type() != DATA_A_FLOAT || output->type() != DATA_SPECTRUM)
        return 0;
    vask_delivery::SpectrumRange range;
    if (!vask_delivery::channel_range(channel, range))
        return 0;
    const EqData& values = *channel.data;
    output->set(range.units.c_str(), values.time(), range.start, range.increment, 0, values.get_float_array(),
                values.length());
    return 1;
}
