// Option reads and writes that a server client answers for the resolver. They run in the
// calling thread under the call mutex and touch a record's words only under the connection
// mutex.

#include <mutex>

#include "kavro/SyncClient.h"
#include "kavro/eq_errors.h"

namespace kavro {

namespace {

// Keeps bits 0 to 29, which removes the bit 31 that config adds to the stored word.
constexpr uint64_t cycle_mask_bits = (uint64_t(1) << 30) - 1;
constexpr int shortest_call_timeout = 3;   // seconds that option 31 must exceed

// Returns 0 so that callers can fill in the error and leave in one statement.
int refuse(EqData* output, int code)
{
    output->error(code, get_error_string(code));
    return 0;
}

// The index of the channel's record, found and remembered in the channel when needed; the
// monitor lock is never taken while the connection mutex is held.
int channel_index(Monitor* monitor, int channel)
{
    if (monitor == nullptr || channel < 0)
        return -1;
    // The index is read under the monitor lock and returned by value; the caller has to check it
    // against connections_ under the other mutex.
    std::lock_guard<Monitor> lock(*monitor);
    if (static_cast<size_t>(channel) >= monitor->channels.size() || !monitor->channels[channel])
        return -1;
    return monitor->channels[static_cast<size_t>(channel)]->connection_index;
}

void remember_index(Monitor* monitor, int channel, int index)
{
    if (monitor == nullptr || channel < 0)
        return;
    // The channel is tested again because the monitor was unlocked since channel_index looked at
    // it and may have changed.
    std::lock_guard<Monitor> lock(*monitor);
    if (static_cast<size_t>(channel) < monitor->channels.size() && monitor->channels[channel])
        monitor->channels[static_cast<size_t>(channel)]->connection_index = index;
}

} // namespace

// Returns 0 only when no record can be found for options 5, 12 and 15; otherwise 1. The call mutex
// comes first, then the monitor lock for a moment, then the connection mutex.
int SyncClient::get_option(EqAdr* address, EqData*, EqData* output, EqOption option,
                           Monitor* monitor, int channel)
{
    output->init();
    std::lock_guard<std::mutex> call(call_mutex_);

    // These three describe a single record, so they need the channel's index; the rest are
    // answered from the client's own fields or its first record.
    if (option == 5 || option == 12 || option == 15) {
        const int known = channel_index(monitor, channel);
        std::unique_lock<std::mutex> lock(connection_mutex_);
        int index = known;
        // A remembered index can be out of date, for instance after clear_conn, so it is checked
        // before use and searched for again if it fails.
        if (index < 0 || static_cast<size_t>(index) >= connections_.size() || !connections_[index])
            index = find_entry(address, monitor);
        if (index < 0)
            return refuse(output, illegal_service);
        const svr_con& record = *connections_[static_cast<size_t>(index)];
        if (option == 5)
            output->set(record.state == ConnectionState::OFFLINE ? 1 : 0);
        else if (option == 12)
            output->set(static_cast<int>(record.state));
        else
            output->set(static_cast<int>(record.retry_interval));
        // Released early because remember_index takes the monitor lock, which must not be
        // requested while this mutex is held.
        lock.unlock();
        if (index != known)
            remember_index(monitor, channel, index);
        return 1;
    }

    std::lock_guard<std::mutex> lock(connection_mutex_);
    switch (option) {
    case 1: output->set(host_); break;
    case 2: output->set(to_string(protocol_)); break;
    case 3: output->set(static_cast<int>(protocol_)); break;
    // Answered with the output just as init left it.
    case 8: break;
    case 9: output->set(static_cast<int>(cycle_mask_word_ & cycle_mask_bits)); break;
    case 10: output->set(server_name_); break;
    case 11: output->set(static_cast<int>(server_mask_)); break;
    case 13: output->set(static_cast<int>(epics_word_)); break;
    case 22: output->set(last_call_duration_); break;
    case 24: {
        // Only a kavro client with a first record has a program number; others read 0.
        const bool rpc = protocol_ == Protocol::kavro && !connections_.empty() && connections_.front();
        output->set(rpc ? static_cast<int>(connections_.front()->rpc_program) : 0);
        break;
    }
    // Seconds and microseconds come first, in the order set_option reads them; the last two
    // integers are filler.
    case 31:
        output->set(static_cast<int>(call_timeout_.seconds),
                    static_cast<int>(call_timeout_.microseconds), 0, 0);
        break;
    default:
        // An unknown number read is answered, not refused.
        output->error(illegal_parameter, get_error_string(illegal_parameter));
        break;
    }
    return 1;
}

// The record is found before the option is examined, so an address without one gets
// illegal_service even for an unknown option. Returns 1 when the option was accepted and 0 when
// refused.
int SyncClient::set_option(EqAdr* address, EqData* input, EqData* output, EqOption option,
                           Monitor* monitor, int channel)
{
    output->init();
    std::lock_guard<std::mutex> call(call_mutex_);

    const int known = channel_index(monitor, channel);
    svr_con* record = nullptr;
    int index = known;
    Protocol protocol = Protocol::invalid;
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        // Copied under the lock because the protocol is needed further down, after the lock is
        // gone.
        protocol = protocol_;
        if (index < 0 || static_cast<size_t>(index) >= connections_.size() || !connections_[index])
            index = find_entry(address, monitor);
        if (index >= 0)
            record = connections_[static_cast<size_t>(index)].get();
    }
    if (record == nullptr)
        return refuse(output, illegal_service);
    if (index != known)
        remember_index(monitor, channel, index);

    // Stands in for a null input, so that the cases below can read value without testing the
    // pointer.
    EqData none;
    const EqData& value = input != nullptr ? *input : none;

    switch (option) {
    case 4:
    case 5: {
        // Option 4 always asks for a rebuild. Option 5 with a nonzero value on a record that is
        // already CONNECTED changes nothing and asks for none.
        bool rebuild = true;
        {
            std::lock_guard<std::mutex> lock(connection_mutex_);
            if (option == 5) {
                if (option_integer(value) == 0)
                    record->state = ConnectionState::OFFLINE;
                else if (record->state == ConnectionState::OFFLINE)
                    record->state = ConnectionState::DISCONNECTED;
                else if (record->state == ConnectionState::CONNECTED)
                    rebuild = false;
                // Offline holds count from now, like a lookup's offline answer.
                if (record->state == ConnectionState::OFFLINE)
                    record->state_time = now_seconds();
            }
            // Nothing is closed here: the flag makes the next connect drop the old link before it
            // judges the state.
            if (rebuild)
                record->reconnect_request = 1;
        }
        // Runs after the connection mutex is released, to keep the lock order. Only vask and epics
        // monitors with nonzero flags are marked.
        if (rebuild && monitor != nullptr &&
            (protocol == Protocol::vask || protocol == Protocol::epics)) {
            std::lock_guard<Monitor> lock(*monitor);
            if (monitor->flags != 0)
                monitor->update_mark = 1;
        }
        return 1;
    }
    case 15: {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        // connect multiplies this by the retry count plus 2, so a value of 10 makes the first wait
        // 20 seconds.
        record->retry_interval = option_integer(value);
        return 1;
    }
    // The type is checked before the value, and the last two integers are read but ignored. 3
    // seconds is refused and 4 accepted. No lock is held here, because set_call_timeout takes the
    // connection mutex itself.
    case 31: {
        int seconds = 0;
        int microseconds = 0;
        int unused = 0;
        if (value.type() != DATA_IIII || value.get_iiii(&seconds, &microseconds, &unused, &unused) == 0)
            return refuse(output, illegal_type);
        if (seconds <= shortest_call_timeout)
            return refuse(output, illegal_value);
        // A ZeroMQ client learns the new time-out with its next request.
        set_call_timeout({seconds, microseconds});
        return 1;
    }
    // Unlike a read, writing an unknown number is refused with 0.
    default:
        return refuse(output, illegal_parameter);
    }
}

} // namespace kavro
