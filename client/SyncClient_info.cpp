/*
 * Gives other parts of the program locked access to a client's reference count, settings and
 * connection records, and prints a summary of them. The calls hold connection_mutex_ while they
 * read or change shared fields, and the getters for plain settings return copies that later
 * changes do not affect. That mutex is not recursive, so code holding it must not call these
 * methods. Where the call mutex is needed too, it is taken first, the same order as in the option
 * calls.
 */
#include <cstdio>
#include <cstring>

#include "kavro/Error.h"
#include "kavro/SyncClient.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_vask.h"

namespace kavro {

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares without regard to ASCII case; the length test first keeps both indexes in range.
bool same_name(const char* text, const std::string& name)
{
    const size_t length = std::strlen(text);
    if (length != name.size())
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (ascii_upper(text[i]) != ascii_upper(name[i]))
            return false;
    }
    return true;
}

constexpr int64_t alias_entry = int64_t(1) << 31;

} // namespace

int SyncClient::ref()
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    return ++reference_count_;
}

// Deletes nothing itself: the returned count is what tells the caller whether references remain.
int SyncClient::unref()
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    return --reference_count_;
}

Protocol SyncClient::get_protocol()
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    return protocol_;
}

std::string SyncClient::get_server_name()
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    return server_name_;
}

// True only if the answer came from this client's own name service, is not an alias entry and
// carries this server's name. A missing or empty name never matches.
bool SyncClient::check_name(ENSinfo* answer, eq_ens* ens)
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    if (answer == nullptr || ens != ens_ || (answer->dir_status & alias_entry) != 0)
        return false;
    if (answer->server.text == nullptr || answer->server.text[0] == '\0')
        return false;
    return same_name(answer->server.text, server_name_);
}

AsyncReceiver* SyncClient::get_async_receiver()
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    return receiver_;
}

void SyncClient::set_async_receiver(AsyncReceiver* receiver)
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    // The first receiver stays; later calls are ignored without notice.
    if (receiver_ == nullptr)
        receiver_ = receiver;
}

// Reports failure by throwing ErrorCode. The record is tested before the protocol, so a client
// without a first record gives no_connection whatever its protocol.
ZmqConnectionInfo SyncClient::get_zmq_connection_info()
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    if (connections_.empty() || !connections_.front())
        throw ErrorCode(no_connection, "No ZeroMQ connection");
    if (protocol_ != Protocol::kavrozmq)
        throw ErrorCode(illegal_protocol, "Not a ZeroMQ connection");
    ZmqConnectionInfo info;
    info.host = host_;
    info.is_alias = alias_kind_ != 0;
    info.alias = alias_channel_;
    info.port = connections_.front()->zmq_port;
    return info;
}

int SyncClient::print()
{
    // Waits for an option call in progress, because those hold this mutex from start to end.
    std::lock_guard<std::mutex> call(call_mutex_);
    std::lock_guard<std::mutex> lock(connection_mutex_);
    for (const auto& record : connections_) {
        if (!record)
            continue;
        // Stays 0 for vask and epics, which have no program number or port to show here.
        unsigned number = 0;
        if (protocol_ == Protocol::kavro)
            number = static_cast<unsigned>(record->rpc_program);
        else if (protocol_ == Protocol::kavrozmq)
            number = static_cast<unsigned>(record->zmq_port);
        std::printf("<%s> [%s] %s,  %s,  %s,  %u,  %s,  %i,  %f sec.\n",
                    ens_ != nullptr ? "log" : "phy", alias_kind_ != 0 ? "alias" : "svr",
                    server_name_.c_str(), host_.c_str(), to_string(protocol_).c_str(), number,
                    to_string(record->state).c_str(), reference_count_,
                    static_cast<double>(last_call_duration_));
    }
    std::fflush(stdout);
    return 1;
}

// Returns 1 if the index names no record and 0 once the record is marked disconnected. The record
// itself stays in the vector, so other indexes keep their meaning.
int SyncClient::close_con(int index)
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    if (index < 0 || static_cast<size_t>(index) >= connections_.size() || !connections_[index])
        return 1;
    svr_con& record = *connections_[static_cast<size_t>(index)];
    // Called from inside the vask library's link callback: the bridge mutex is not taken.
    if (protocol_ == Protocol::vask)
        vask_disconnect(&record, 1);
    record.state = ConnectionState::DISCONNECTED;
    return 0;
}

CallTimeout SyncClient::get_call_timeout()
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    return call_timeout_;
}

void SyncClient::set_call_timeout(CallTimeout timeout)
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    call_timeout_ = timeout;
}

float SyncClient::get_last_call_duration()
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    return last_call_duration_;
}

// The pointer outlives the lock but is still owned by connections_, so it must not be deleted or
// used after clear_conn. An index out of range gives null.
svr_con* SyncClient::connection_record(int index)
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    if (index < 0 || static_cast<size_t>(index) >= connections_.size())
        return nullptr;
    return connections_[static_cast<size_t>(index)].get();
}

} // namespace kavro
