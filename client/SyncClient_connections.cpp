#include <cstring>
#include <ctime>

#include "kavro/SyncClient.h"
#include "kavro/eq_epics.h"

namespace kavro {

namespace {

constexpr int64_t alias_entry = int64_t(1) << 31;

std::string text_of(const EnsText& text) { return text.text != nullptr ? text.text : ""; }

} // namespace

int SyncClient::config(ENSinfo& answer)
{
    protocol_ = static_cast<Protocol>(answer.protocol);
    server_name_ = text_of(answer.server);
    host_ = text_of(answer.host);
    server_mask_ = answer.server_mask;
    cycle_mask_word_ = static_cast<uint64_t>(answer.cycle_mask) | (uint64_t(1) << 31);
    epics_word_ = static_cast<uint64_t>(answer.epics_mode);

    if ((answer.dir_status & alias_entry) != 0) {
        alias_kind_ = 1;
        const std::string location = text_of(answer.location);
        if (location != "null") {
            alias_kind_ = 2;
            alias_location_ = location;
            alias_channel_ = text_of(answer.channel);
        }
    } else {
        alias_kind_ = 0;
    }

    if (protocol_ != Protocol::kavro && protocol_ != Protocol::kavrozmq)
        return -1;

    bool existed = !connections_.empty() && connections_.front();
    if (connections_.empty())
        connections_.push_back(std::make_unique<svr_con>());
    else if (!connections_.front())
        connections_.front() = std::make_unique<svr_con>();
    svr_con& record = *connections_.front();

    if (protocol_ == Protocol::kavro) {
        if (existed)
            rpc_destroy(&record);
        record.rpc_client = nullptr;
        record.rpc_version2 = 0;
        record.rpc_program = static_cast<int32_t>(answer.lib_prog);
    } else {
        // The ZeroMQ request client itself is made by the ZeroMQ connection code.
        record.zmq_port = static_cast<int32_t>(answer.zmq_port);
    }
    return 0;
}

void SyncClient::clear_conn()
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    for (auto& record : connections_) {
        if (!record)
            continue;
        switch (protocol_) {
        case Protocol::kavro:
            rpc_destroy(record.get());
            break;
        case Protocol::epics:
            epics_disconnect(record.get());
            break;
        default:
            break;
        }
    }
    connections_.clear();
}

void SyncClient::set_state(svr_con* record, ConnectionState state, int64_t time)
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    record->state = state;
    record->state_time = state == ConnectionState::FAILED ? static_cast<int64_t>(std::time(nullptr)) : time;
}

} // namespace kavro
