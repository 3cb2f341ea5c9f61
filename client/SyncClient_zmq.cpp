// The ZeroMQ request/reply connection of a server client's record.

#include <chrono>
#include <exception>

#include "kavro/Error.h"
#include "kavro/SyncClient.h"
#include "kavro/ZmqSyncClient.h"
#include "kavro/eq_errors.h"

namespace kavro {

namespace {

std::chrono::milliseconds in_milliseconds(const CallTimeout& timeout)
{
    return std::chrono::milliseconds(timeout.seconds * 1000 + timeout.microseconds / 1000);
}

// The data frame of a request without input; read only, so every worker may share it.
const EqData& no_input()
{
    static const EqData empty;
    return empty;
}

} // namespace

void SyncClient::create_zmq_client(svr_con* record, const std::string& host, int port)
{
    record->zmq_port = port;
    if (record->zmq_client == nullptr) {
        try {
            record->zmq_client = new ZmqSyncClient();
        } catch (const std::exception&) {
            // connect_zmq tries again and reports the failure with the request.
        }
        return;
    }
    ZmqSyncClient& client = *record->zmq_client;
    if (client.get_host() == host && client.get_port() == port)
        return;
    try {
        client.disconnect();
    } catch (const std::exception&) {
        // The next connect replaces the connection anyway.
    }
}

void SyncClient::connect_zmq(svr_con* record)
{
    std::string host;
    int port = 0;
    CallTimeout timeout{};
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        host = host_;
        port = record->zmq_port;
        timeout = call_timeout_;
    }
    if (record->zmq_client == nullptr)
        record->zmq_client = new ZmqSyncClient();
    record->zmq_client->set_timeout(in_milliseconds(timeout));
    record->zmq_client->connect(host, port);
}

void SyncClient::reconnect_zmq(svr_con* record)
{
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        if (record->state == ConnectionState::CONNECTED && record->reconnect_request == 0)
            return;
        record->state = ConnectionState::DISCONNECTED;
        record->retry_count = 0;
        record->reconnect_request = 0;
    }
    connect_zmq(record);
}

void SyncClient::disconnect_zmq(svr_con* record)
{
    if (record->zmq_client == nullptr)
        return;
    try {
        record->zmq_client->disconnect();
    } catch (const std::exception&) {
        // Without a fresh socket the next connect tries again.
    }
}

void SyncClient::delete_zmq_client(svr_con* record)
{
    delete record->zmq_client;
    record->zmq_client = nullptr;
}

void SyncClient::zmq_call(svr_con* record, EqAdr* address, EqData* input, EqData* output,
                          ZmqTransactionType type)
{
    output->init();
    if (record->zmq_client == nullptr)
        throw ErrorCode(zmq_error, "ZeroMQ: Socket is closed");
    std::string server;
    CallTimeout timeout{};
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        server = server_name_;
        timeout = call_timeout_;
    }
    // The call time-out may have changed since the connect (option 31); the ZeroMQ client
    // is touched only by the thread running the request, so it learns the change here.
    record->zmq_client->set_timeout(in_milliseconds(timeout));
    record->zmq_client->send_request(type, *address, input != nullptr ? *input : no_input(), server);
    EqData reply = record->zmq_client->receive_reply();
    output->move_from(&reply);
}

int SyncClient::zmq_exchange(svr_con* record, EqAdr* address, EqData* input, EqData* output,
                             ZmqTransactionType type, int64_t now, int& code, std::string& text)
{
    try {
        zmq_call(record, address, input, output, type);
        return 1;
    } catch (const ErrorCode& e) {
        code = e.get_error_code();
        text = e.what();
    } catch (const std::exception& e) {
        // A malformed reply or a failing poll must not end the worker either.
        code = zmq_error;
        text = e.what();
    } catch (...) {
        code = zmq_error;
        text = get_error_string(zmq_error);
    }
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        if (alias_kind_ != 0)
            record->resolve_request = 1;
    }
    disconnect_zmq(record);
    set_state(record, ConnectionState::DISCONNECTED, now);
    return 0;
}

} // namespace kavro
