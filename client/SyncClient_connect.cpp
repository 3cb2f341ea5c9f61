// Making a connection record usable before a request: retry windows, offline holds,
// re-resolution through the name service, and the connect by protocol.

#include <cstring>
#include <exception>

#include "kavro/Error.h"
#include "kavro/SyncClient.h"
#include "kavro/eq_ens.h"
#include "kavro/eq_epics.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_vask.h"

namespace kavro {

namespace {

// How long a record that a lookup or option 5 marked offline refuses requests.
constexpr int64_t offline_hold = 180;
// Retries beyond this count look the server up again first.
constexpr int32_t retries_without_lookup = 3;

void fail(EqData& reply, int code, int64_t now)
{
    reply.error(code, get_error_string(code));
    reply.time(static_cast<long>(now));
}

} // namespace

// Returns 1 when the record can carry a request, and 0 with the reason in the reply. The state is
// judged under connection_mutex_, but the lookup and the connect run after it is released, because
// resolve_address and set_state lock the same non-recursive mutex.
int SyncClient::connect(EqAdr* address, EqData& reply, Monitor* monitor, int channel,
                        svr_con* record, int64_t now, bool immediate)
{
    bool lookup_due = false;
    bool reconnect_at_once = false;
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        // Only reconnect_request is cleared here. resolve_request has to survive until the
        // DISCONNECTED case below reads it; resolve_address clears it once an answer has been
        // applied.
        if (record->reconnect_request != 0 || record->resolve_request != 0) {
            record->reconnect_request = 0;
            drop_connection(record);
            record->state = ConnectionState::DISCONNECTED;
        }
        switch (record->state) {
        case ConnectionState::CONNECTED:
            record->retry_count = 0;
            return 1;
        case ConnectionState::DISCONNECTED:
            record->retry_count = 0;
            lookup_due = record->resolve_request != 0 && ens_ != nullptr;
            break;
        case ConnectionState::FAILED:
            // The wait grows with each failure. With an interval of 5, count 0 waits 10 seconds,
            // count 1 waits 15 and count 3 waits 25. At count 4, after 30 seconds, the count
            // returns to 0 and the server is looked up again.
            if (now < record->state_time +
                          int64_t(record->retry_count + 2) * record->retry_interval) {
                // Inside the wait, only a kavro client called with immediate may still try; the
                // others are refused without touching the network.
                if (protocol_ == Protocol::kavro && immediate) {
                    reconnect_at_once = true;
                } else {
                    fail(reply, unavailable_server, now);
                    return 0;
                }
            } else if (record->retry_count > retries_without_lookup) {
                record->retry_count = 0;
                lookup_due = ens_ != nullptr;
            } else {
                ++record->retry_count;
            }
            break;
        case ConnectionState::OFFLINE:
            // The bound is inclusive: a request exactly 180 seconds after state_time is still
            // refused, one at 181 goes on to a new lookup.
            if (now <= record->state_time + offline_hold) {
                fail(reply, no_connection, now);
                return 0;
            }
            lookup_due = ens_ != nullptr;
            break;
        }
    }

    if (protocol_ == Protocol::epics) {
        if (epics_available() == 0) {
            reply.error(no_epics, get_error_string(no_epics));
            return 0;
        }
        if (record->epics_link == 0 && record->epics_program == 0)
            lookup_due = false;
    }
    // find_entry gives new vask records the format -1, so a record still holding that value goes
    // to vask_connect without a lookup.
    if (protocol_ == Protocol::vask && record->vask_format == -1)
        lookup_due = false;

    // A failure here leaves state, state_time and retry_count as they were, so extra attempts do
    // not lengthen the running wait.
    if (reconnect_at_once) {
        if (rpc_connect(record, false) == 0) {
            fail(reply, unavailable_server, now);
            return 0;
        }
        {
            std::lock_guard<std::mutex> lock(connection_mutex_);
            record->retry_count = 0;
        }
        set_state(record, ConnectionState::CONNECTED, now);
        return 1;
    }

    if (lookup_due) {
        EqAdr lookup;
        // A wildcard location names no single entry to look up, so the server's own name is used
        // instead.
        if (std::strchr(address->location(), '*') != nullptr) {
            std::lock_guard<std::mutex> lock(connection_mutex_);
            lookup.adr(server_name_);
        } else {
            lookup.set_facility(address->facility());
            lookup.set_device(address->device());
            lookup.set_location(address->location());
        }
        const int code = resolve_address(&lookup, record);
        if (code != 0) {
            fail(reply, code, now);
            // Only no_connection starts an offline hold. Other lookup errors refuse this request
            // and leave the state alone.
            if (code == no_connection)
                set_state(record, ConnectionState::OFFLINE, now);
            return 0;
        }
    }

    // protocol_ is read again here because the lookup may have replaced it through config.
    switch (protocol_) {
    case Protocol::kavro:
        if (rpc_connect(record, false) != 0) {
            set_state(record, ConnectionState::CONNECTED, now);
            return 1;
        }
        fail(reply, unavailable_server, now);
        {
            // For an alias, the request flag makes the next call drop the connection and enter the
            // DISCONNECTED case, so it does not sit out the retry wait and asks for a lookup when
            // ens_ is set.
            std::lock_guard<std::mutex> lock(connection_mutex_);
            if (alias_kind_ != 0)
                record->resolve_request = 1;
        }
        set_state(record, ConnectionState::FAILED, now);
        return 0;
    case Protocol::vask:
        if (vask_connect(address, &reply, monitor, channel, record, vask_timeout(0)) != 0) {
            set_state(record, ConnectionState::CONNECTED, now);
            // The link can be up while the reply already holds an error; the record then stays
            // CONNECTED although this request is refused.
            if (reply.error() != 0) {
                reply.time(static_cast<long>(now));
                return 0;
            }
            return 1;
        }
        set_state(record, ConnectionState::FAILED, now);
        reply.time(static_cast<long>(now));
        return 0;
    case Protocol::epics:
        if (epics_connect(&reply, channel, record) != 0) {
            set_state(record, ConnectionState::CONNECTED, now);
            return 1;
        }
        set_state(record, ConnectionState::FAILED, now);
        reply.time(static_cast<long>(now));
        return 0;
    case Protocol::kavrozmq: {
        int code = 0;
        std::string text;
        // connect_zmq reports failure by throwing, so both handlers turn the exception into a
        // reply and no exception of these types leaves connect.
        try {
            connect_zmq(record);
            set_state(record, ConnectionState::CONNECTED, now);
            return 1;
        } catch (const ErrorCode& e) {
            code = unavailable_server;
            text = e.what();
        } catch (const std::exception& e) {
            code = zmq_error;
            text = e.what();
        }
        reply.error(code, text);
        reply.time(static_cast<long>(now));
        {
            std::lock_guard<std::mutex> lock(connection_mutex_);
            if (alias_kind_ != 0)
                record->resolve_request = 1;
        }
        // DISCONNECTED, not FAILED as in the other protocols, means no retry wait applies: the
        // next request tries again at once.
        set_state(record, ConnectionState::DISCONNECTED, now);
        return 0;
    }
    default:
        fail(reply, illegal_protocol, now);
        return 0;
    }
}

// Returns 0 or an error code. seam_.lookup, when set, takes precedence over ens_; with neither,
// found stays 0 and the result is an error.
int SyncClient::resolve_address(EqAdr* address, svr_con* record)
{
    ENSinfo answer;
    init_ens_info(&answer);
    int found = 0;
    if (seam_.lookup)
        found = seam_.lookup(address, &answer);
    else if (ens_ != nullptr)
        found = ens_->ens_resolve(address, &answer);

    int code = 0;
    if (found == 0 || answer.ens_status != 0) {
        code = answer.ens_status == 1 ? no_ens_entry : ens_error;
    } else {
        {
            // config expects its caller to hold this mutex, since it rewrites the client's shared
            // fields and the first record.
            std::lock_guard<std::mutex> lock(connection_mutex_);
            config(answer);
            record->resolve_request = 0;
        }
        // Bit 0 of dir_status refuses the connection even though the answer has just been applied:
        // a status of 2 gives 0, a status of 3 gives no_connection.
        code = (answer.dir_status & 1) != 0 ? no_connection : 0;
    }
    // Freed on both paths, and only after config has taken its own string copies of the texts.
    free_ens_info(&answer);
    return code;
}

} // namespace kavro
