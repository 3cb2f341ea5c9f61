// The worker's procedures for monitor refreshes and channel disconnects.

#include <mutex>

#include "kavro/SyncClient.h"
#include "kavro/eq_epics.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_rpc_xdr.h"
#include "kavro/eq_vask.h"
#include "kavro/zmq_frames.h"
#include "rpc_input.h"
#include "rpc_reply.h"

namespace kavro {

namespace {

constexpr int rpc_get = 1;

// The channel's value, or null when it has none; the caller holds the monitor's lock.
EqData* channel_data(Monitor* monitor, int channel)
{
    if (monitor == nullptr || channel < 0 || static_cast<size_t>(channel) >= monitor->channels.size())
        return nullptr;
    Channel* slot = monitor->channels[static_cast<size_t>(channel)].get();
    return slot != nullptr ? slot->data.get() : nullptr;
}

// Writes only the error and time of the channel's data, leaving the rest of it alone. Code 0
// clears the error and ignores the text. A null monitor or a channel without data makes this a
// no-op. The lock that channel_data relies on is taken here.
void store_error(Monitor* monitor, int channel, int code, const std::string& text, int64_t now)
{
    if (monitor == nullptr)
        return;
    std::lock_guard<Monitor> lock(*monitor);
    if (EqData* data = channel_data(monitor, channel)) {
        if (code == 0)
            data->error(0);
        else
            data->error(code, text);
        data->time(static_cast<long>(now));
    }
}

// Does nothing for a null monitor or a channel without data, so a reply that arrives for a channel
// no longer there is dropped.
void store_copy(Monitor* monitor, int channel, const EqData& value)
{
    if (monitor == nullptr)
        return;
    std::lock_guard<Monitor> lock(*monitor);
    if (EqData* data = channel_data(monitor, channel))
        data->copy_from(&value);
}

// The request's input: the monitor's latest input with the cycle of its address.
void prepare_input(Monitor* monitor, EqData* input)
{
    std::lock_guard<Monitor> lock(*monitor);
    if (monitor->input)
        input->copy_from(monitor->input.get());
    else
        input->init();
    // Set last, so that the cycle of the address wins over whatever the copied input carried.
    input->cycle_mask(monitor->address.cycle());
}

} // namespace

// Fetches a new value and stores it in the monitor's channel, where store_copy or store_error
// takes the lock just for the update. The monitor must not be null, which proc_refresh checks
// beforehand. For kavro and kavrozmq, reply serves as the request's input, and the answer arrives
// in a separate object.
int SyncClient::refresh_channel(EqAdr* address, EqData* reply, Monitor* monitor, int channel,
                                svr_con* record, int64_t now)
{
    if (connect(address, *reply, monitor, channel, record, now, false) == 0) {
        store_copy(monitor, channel, *reply);
        return 0;
    }

    switch (protocol_) {
    case Protocol::kavro: {
        prepare_input(monitor, reply);
        if (replace_alias(address) == 1) {
            // No new value is fetched in this case; the channel keeps its data and only gets error
            // 0 and a new time.
            store_error(monitor, channel, 0, "", now);
            return 1;
        }
        RpcInput input(reply);
        param_block request{address->name_string(), &input.block};
        res_block answer{};
        int status = 0;
        if (rpc_call(record, &request, &answer, &status, rpc_get) == 0) {
            EqData failure;
            const int kept = rpc_report_failure(record, &failure, &answer, status, static_cast<long>(now));
            store_copy(monitor, channel, failure);
            return kept;
        }
        EqData received;
        take_rpc_reply(&answer, &received);
        rpc_free(record, &answer);
        store_copy(monitor, channel, received);
        set_state(record, ConnectionState::CONNECTED, now);
        return alias_outcome(record, received);
    }
    case Protocol::vask: {
        float interval = 0;
        EqData input;
        {
            // The interval and input are copied under the lock so that vask_refresh runs without
            // this function holding it.
            std::lock_guard<Monitor> lock(*monitor);
            interval = monitor->interval;
            if (monitor->input)
                input.copy_from(monitor->input.get());
        }
        // Result 1 is a failure, and the reply describing it goes to the channel. Result 2 stores
        // no_data there but still counts as connected and returns 1. For other results nothing is
        // stored here.
        const int done = vask_refresh(address, &input, reply, monitor, record, channel, interval);
        if (done == 1) {
            set_state(record, ConnectionState::FAILED, now);
            store_copy(monitor, channel, *reply);
            return 0;
        }
        if (done == 2)
            store_error(monitor, channel, no_data, get_error_string(no_data), now);
        set_state(record, ConnectionState::CONNECTED, now);
        return 1;
    }
    case Protocol::epics: {
        const int done = epics_refresh(reply, monitor, record);
        set_state(record, done != 0 ? ConnectionState::CONNECTED : ConnectionState::FAILED, now);
        return done != 0 ? 1 : 0;
    }
    case Protocol::kavrozmq: {
        prepare_input(monitor, reply);
        if (replace_alias(address) == 1) {
            store_error(monitor, channel, 0, "", now);
            return 1;
        }
        EqData received;
        int code = 0;
        std::string text;
        // Input and output must be different objects, because zmq_call clears the output before it
        // sends the input.
        if (zmq_exchange(record, address, reply, &received, ZmqTransactionType::get, now, code,
                         text) == 0) {
            store_error(monitor, channel, code, text, now);
            return 0;
        }
        store_copy(monitor, channel, received);
        set_state(record, ConnectionState::CONNECTED, now);
        return alias_outcome(record, received);
    }
    default:
        store_error(monitor, channel, illegal_protocol, get_error_string(illegal_protocol), now);
        return 0;
    }
}

// A missing record is reported in the channel before flags are looked at. A null monitor or flags
// of 0 then means there is nothing to refresh, which counts as success.
int SyncClient::proc_refresh(EqAdr* address, EqData* reply, Monitor* monitor, int channel)
{
    const int64_t now = now_seconds();
    svr_con* record = channel_record(address, monitor, channel);
    if (record == nullptr) {
        store_error(monitor, channel, illegal_service, get_error_string(illegal_service), now);
        return 0;
    }
    if (monitor == nullptr)
        return 1;
    {
        // This lock ends before refresh_channel is called, since the helpers there lock the
        // monitor themselves.
        std::lock_guard<Monitor> lock(*monitor);
        if (monitor->flags == 0)
            return 1;
    }
    return refresh_channel(address, reply, monitor, channel, record, now);
}

// Closes the record's connection unless the monitor still has nonzero flags, in which case the
// connection stays and the result is 1. An unknown protocol returns 0 and leaves the record's
// state untouched.
int SyncClient::proc_disconnect(EqAdr* address, EqData*, Monitor* monitor, int channel)
{
    svr_con* record = channel_record(address, monitor, channel);
    if (record == nullptr)
        return 0;
    if (monitor != nullptr) {
        std::lock_guard<Monitor> lock(*monitor);
        if (monitor->flags != 0)
            return 1;
    }
    switch (protocol_) {
    case Protocol::kavro: rpc_destroy(record); break;
    case Protocol::vask: vask_disconnect(record, 0); break;
    case Protocol::epics: epics_disconnect(record); break;
    // A failure to close is swallowed inside disconnect_zmq, so the record becomes DISCONNECTED
    // regardless.
    case Protocol::kavrozmq: disconnect_zmq(record); break;
    default: return 0;
    }
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        // The count is shared under connection_mutex_ and starts again from zero after a
        // deliberate disconnect.
        record->retry_count = 0;
    }
    set_state(record, ConnectionState::DISCONNECTED, now_seconds());
    return 1;
}

} // namespace kavro
