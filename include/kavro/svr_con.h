#ifndef KAVRO_SVR_CON_H
#define KAVRO_SVR_CON_H

#include <cstdint>
#include <memory>
#include <string>

#include "kavro/Monitor.h"
#include "kavro/eq_adr.h"

struct __rpc_client;   // libtirpc's CLIENT

namespace kavro {

class ZmqSyncClient;

enum class ConnectionState : int32_t {
    CONNECTED = 0,
    DISCONNECTED = 1,
    FAILED = 2,
    OFFLINE = 3,
};

// "CONNECTED", "DISCONNECTED", "FAILED", "OFFLINE"; any other value "UNKNOWN (<value>)".
std::string to_string(ConnectionState state);

// One connection of a server client: one per RPC or ZeroMQ server, one per address (and
// selector) for vask and EPICS. State words are guarded by the client's connection mutex;
// handles are used by the client's worker only.
struct svr_con {
    svr_con() = default;
    svr_con(const svr_con&) = delete;
    svr_con& operator=(const svr_con&) = delete;

    ConnectionState state = ConnectionState::DISCONNECTED;
    int32_t retry_count = 0;          // failed-connection retries since the last reset
    int32_t retry_interval = 5;       // seconds
    int64_t state_time = 0;           // seconds since 1970 of the last state change
    int32_t reconnect_request = 0;    // the next connect drops and rebuilds the connection
    int32_t resolve_request = 0;      // the next connect looks the server up again
    std::unique_ptr<EqAdr> address;   // vask and EPICS: the record's own names

    // RPC.
    int32_t rpc_version2 = 0;         // 1: version 2 records, 0: version 1
    int32_t rpc_program = 0;
    __rpc_client* rpc_client = nullptr;   // owned; released by SyncClient::rpc_destroy

    // ZeroMQ.
    int32_t zmq_port = 0;
    ZmqSyncClient* zmq_client = nullptr;  // owned; released by SyncClient::delete_zmq_client

    // EPICS (the stub keeps them zero).
    int32_t epics_link = 0;
    int32_t epics_program = 0;
    void* epics_handle = nullptr;

    // Vask, kept by the bridge.
    int32_t vask_format = 0;          // -1 not yet learned, -2 unusable
    int32_t vask_count = 0;
    int32_t vask_type = 0;
    int32_t link_id = 0;              // monitor link id, -1 none
    int32_t link_active = 0;
    int32_t poll_ms = 0;              // monitor link interval
    char vask_tag[16] = {};
    std::unique_ptr<unsigned char[]> link_buffer;   // receive buffer of the monitor link

    // Copy of the selector of the monitor a vask record was made for; zero otherwise.
    Selector selector{};
};

} // namespace kavro

#endif
