// The worker's protocol procedures for reads, writes and name listings.

#include <exception>
#include <mutex>

#include "kavro/Error.h"
#include "kavro/SyncClient.h"
#include "kavro/eq_ens.h"
#include "kavro/eq_epics.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_rpc_xdr.h"
#include "kavro/eq_vask.h"
#include "kavro/zmq_frames.h"
#include "rpc_input.h"
#include "rpc_reply.h"

namespace kavro {

namespace {

// Procedure number passed to rpc_call. The refresh procedures define rpc_get with the same value
// of their own, so the two must change together.
constexpr int rpc_get = 1;
constexpr int rpc_set = 2;
constexpr int rpc_names = 3;

// Puts the code, its standard text and the time into the reply; returning 0 is left to the caller.
void fail(EqData* reply, int code, int64_t now)
{
    reply->error(code, get_error_string(code));
    reply->time(static_cast<long>(now));
}

} // namespace

// Finds the connection record for a monitor's channel, using the index remembered in the channel
// where there is one. Without a monitor, or with a channel outside its list, nothing can be
// remembered and each call searches with find_entry. The result is null when no entry is found;
// otherwise it is a plain pointer that the caller must not delete, since connections_ keeps the
// ownership.
svr_con* SyncClient::channel_record(EqAdr* address, Monitor* monitor, int channel)
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    Channel* slot = nullptr;
    if (monitor != nullptr && channel >= 0 && static_cast<size_t>(channel) < monitor->channels.size())
        slot = monitor->channels[static_cast<size_t>(channel)].get();
    int index = slot != nullptr ? slot->connection_index : -1;
    // A remembered index is only a hint: -1, an index past the end of connections_ or one whose
    // entry has been emptied leads to a new search. A failed search stores its negative index too,
    // so the next call simply searches again.
    if (index < 0 || static_cast<size_t>(index) >= connections_.size() || !connections_[index]) {
        index = find_entry(address, monitor);
        if (slot != nullptr)
            slot->connection_index = index;
    }
    if (index < 0)
        return nullptr;
    return connections_[static_cast<size_t>(index)].get();
}

// Turns a reply into the procedure's result. The value -1 means that the server answered
// alias_disabled while alias_kind_ is set, and the record is then marked for a new resolve. All
// other replies give 1, even those carrying an error, so a caller that cares must look at
// reply.error() itself. The caller must not hold connection_mutex_, which is locked here.
int SyncClient::alias_outcome(svr_con* record, const EqData& reply)
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    if (reply.error() == alias_disabled && alias_kind_ != 0) {
        record->resolve_request = 1;
        return -1;
    }
    return 1;
}

int SyncClient::rpc_transfer(int procedure, EqAdr* address, EqData* in, EqData* reply,
                             svr_con* record, int64_t now)
{
    // A result of 1 ends the request as a success with error 0 and the current time, before any
    // call to the server is made.
    if (replace_alias(address) == 1) {
        reply->error(0);
        reply->time(static_cast<long>(now));
        return 1;
    }
    RpcInput input(in);
    param_block request{address->name_string(), &input.block};
    res_block answer{};
    int status = 0;
    if (rpc_call(record, &request, &answer, &status, procedure) == 0)
        return rpc_report_failure(record, reply, &answer, status, static_cast<long>(now));
    // The reply has to be taken before rpc_free gets the answer. From here on the record counts as
    // connected, even if the reply itself reports an error.
    take_rpc_reply(&answer, reply);
    rpc_free(record, &answer);
    set_state(record, ConnectionState::CONNECTED, now);
    return alias_outcome(record, *reply);
}

// Common path of proc_get and proc_set: pick the record, connect it, then hand over to the code of
// the current protocol. A result of 0 means failure with the details in reply, and -1 can come
// through from alias_outcome.
int SyncClient::transfer(bool write, EqAdr* address, EqData* in, EqData* reply,
                         Monitor* monitor, int channel)
{
    const int64_t now = now_seconds();
    // A write through a negative channel goes through the first channel, reconnecting a
    // failed RPC record at once.
    const bool immediate = write && channel < 0;
    // Must follow the computation of immediate, because it wipes out the negative value. With
    // channel -1 a write gets immediate true and a read gets false, and both then use channel 0.
    if (channel < 0)
        channel = 0;

    svr_con* record = channel_record(address, monitor, channel);
    if (record == nullptr) {
        fail(reply, illegal_service, now);
        return 0;
    }
    const bool direct = protocol_ == Protocol::kavro || protocol_ == Protocol::kavrozmq;
    // The last argument can be true only for kavro and kavrozmq; a vask or epics write through
    // channel -1 still passes false.
    if (connect(address, *reply, monitor, channel, record, now, immediate && direct) == 0)
        return 0;

    switch (protocol_) {
    case Protocol::kavro:
        return rpc_transfer(write ? rpc_set : rpc_get, address, in, reply, record, now);
    case Protocol::vask: {
        const int done = write ? vask_set(address, in, reply, monitor, record, vask_timeout(1))
                               : vask_get(address, in, reply, monitor, record, vask_timeout(0),
                                          vask_timeout(-1));
        if (done == 0) {
            set_state(record, ConnectionState::FAILED, now);
            return 0;
        }
        set_state(record, ConnectionState::CONNECTED, now);
        if (write && monitor != nullptr) {
            // A monitored value shows the write at once.
            std::lock_guard<Monitor> lock(*monitor);
            // An error in the reply, flags of 0 or a first channel without data leaves the stored
            // value as it was.
            if (reply->error() == 0 && monitor->flags != 0 && !monitor->channels.empty() &&
                monitor->channels.front() && monitor->channels.front()->data)
                monitor->channels.front()->data->copy_from(reply);
        }
        return 1;
    }
    case Protocol::epics: {
        const int done = write ? epics_set(in, reply, record)
                               : epics_get(reply, record, static_cast<long>(now));
        set_state(record, done != 0 ? ConnectionState::CONNECTED : ConnectionState::FAILED, now);
        return done != 0 ? 1 : 0;
    }
    case Protocol::kavrozmq: {
        if (replace_alias(address) == 1) {
            reply->error(0);
            reply->time(static_cast<long>(now));
            return 1;
        }
        int code = 0;
        std::string text;
        const auto type = write ? ZmqTransactionType::set : ZmqTransactionType::get;
        // On failure zmq_exchange has already closed the connection and set the record to
        // DISCONNECTED, so only the code and text remain to be put into the reply.
        if (zmq_exchange(record, address, in, reply, type, now, code, text) == 0) {
            reply->error(code, text);
            reply->time(static_cast<long>(now));
            return 0;
        }
        set_state(record, ConnectionState::CONNECTED, now);
        return alias_outcome(record, *reply);
    }
    default:
        fail(reply, illegal_protocol, now);
        return 0;
    }
}

int SyncClient::proc_get(EqAdr* address, EqData* in, EqData* reply, Monitor* monitor, int channel)
{
    return transfer(false, address, in, reply, monitor, channel);
}

int SyncClient::proc_set(EqAdr* address, EqData* in, EqData* reply, Monitor* monitor, int channel)
{
    return transfer(true, address, in, reply, monitor, channel);
}

// Lists names without going through connect: it reconnects the record itself and repeats a failed
// call once. Unlike rpc_transfer, it returns 0 when the server's reply carries an error.
int SyncClient::names_rpc(EqAdr* address, EqData* reply, int64_t now)
{
    svr_con* record = channel_record(address, nullptr, 0);
    if (record == nullptr) {
        fail(reply, illegal_service, now);
        return 0;
    }
    if (check_alias(address, reply) == 1)
        return 1;

    RpcInput empty(nullptr);
    param_block request{address->name_string(), &empty.block};
    res_block answer{};
    int status = 0;
    // At most two calls are made. If attempt 0 fails, its answer is freed and a reconnect is
    // requested; if attempt 1 fails as well, the failure is reported. A failing rpc_reconnect ends
    // the loop in either pass.
    for (int attempt = 0;; ++attempt) {
        if (rpc_reconnect(record) == 0) {
            set_state(record, ConnectionState::DISCONNECTED, now);
            fail(reply, unavailable_server, now);
            return 0;
        }
        if (rpc_call(record, &request, &answer, &status, rpc_names) != 0)
            break;
        if (attempt == 1)
            return rpc_report_failure(record, reply, &answer, status, static_cast<long>(now));
        rpc_free(record, &answer);
        // The lock lasts only to the end of this pass, so it is released before rpc_reconnect runs
        // again.
        std::lock_guard<std::mutex> lock(connection_mutex_);
        record->reconnect_request = 1;
    }
    take_rpc_reply(&answer, reply);
    rpc_free(record, &answer);
    set_state(record, ConnectionState::CONNECTED, now);
    const int outcome = alias_outcome(record, *reply);
    // An outcome of 1 still includes replies with an error, which become 0 here; -1 is passed on
    // unchanged.
    if (outcome == 1 && reply->error() != 0) {
        reply->time(static_cast<long>(now));
        return 0;
    }
    return outcome;
}

int SyncClient::names_zmq(EqAdr* address, EqData* reply, int64_t now)
{
    svr_con* record = channel_record(address, nullptr, 0);
    if (record == nullptr) {
        fail(reply, illegal_service, now);
        return 0;
    }
    if (check_alias(address, reply) == 1)
        return 1;
    int failure = 0;
    std::string why;
    try {
        reconnect_zmq(record);
    } catch (const ErrorCode& e) {
        // The thrown code is replaced but its text is kept: a record with port 0 makes the ZeroMQ
        // client throw illegal_parameter, and the reply then holds unavailable_server with
        // "Invalid port number 0".
        failure = unavailable_server;
        why = e.what();
    } catch (const std::exception& e) {
        failure = zmq_error;
        why = e.what();
    }
    if (failure != 0) {
        set_state(record, ConnectionState::DISCONNECTED, now);
        reply->error(failure, why);
        reply->time(static_cast<long>(now));
        return 0;
    }
    int code = 0;
    std::string text;
    EqData empty;
    if (zmq_exchange(record, address, &empty, reply, ZmqTransactionType::names, now, code, text) == 0) {
        reply->error(code, text);
        reply->time(static_cast<long>(now));
        return 0;
    }
    set_state(record, ConnectionState::CONNECTED, now);
    const int outcome = alias_outcome(record, *reply);
    if (outcome == 1 && reply->error() != 0) {
        reply->time(static_cast<long>(now));
        return 0;
    }
    return outcome;
}

int SyncClient::proc_names(EqAdr* address, EqData* reply)
{
    const int64_t now = now_seconds();
    switch (protocol_) {
    case Protocol::kavro:
        return names_rpc(address, reply, now);
    case Protocol::vask:
        // There are two ways to fail, a zero result or an error left in the reply, and both return
        // 0 with the time set.
        if (vask_names(address, reply, server_mask_, vask_timeout(-1)) == 0 || reply->error() != 0) {
            reply->time(static_cast<long>(now));
            return 0;
        }
        return 1;
    case Protocol::epics:
        // A server named by the EPICS prefix has no directory to list its names, and no
        // EPICS transport to ask either.
        if (ens_ == nullptr) {
            fail(reply, no_epics, now);
            return 0;
        }
        if (ens_->ens_names(address, reply) != 0)
            return 1;
        reply->time(static_cast<long>(now));
        return 0;
    case Protocol::kavrozmq:
        return names_zmq(address, reply, now);
    default:
        fail(reply, illegal_protocol, now);
        return 0;
    }
}

} // namespace kavro
