// Connection records of a server client: configuration from the name service, finding a
// record for an address, and releasing them.

#include <algorithm>
#include <cstring>
#include <ctime>

#include "kavro/Resolver.h"
#include "kavro/SyncClient.h"
#include "kavro/ZmqSyncClient.h"
#include "kavro/eq_epics.h"
#include "kavro/eq_vask.h"

namespace kavro {

namespace {

// Widened to 64 bits before the shift, so that bit 31 is a plain positive value and not the sign
// bit of an int.
constexpr int64_t alias_entry = int64_t(1) << 31;

// Building a std::string from a null pointer is undefined, so a missing text becomes an empty one.
std::string text_of(const EnsText& text) { return text.text != nullptr ? text.text : ""; }

// Ignores case for ASCII letters only, independent of the locale. Equal lengths are checked first,
// which keeps b[i] in range in the loop.
bool same_text(const char* a, const char* b)
{
    const size_t length = std::strlen(a);
    if (length != std::strlen(b))
        return false;
    for (size_t i = 0; i < length; ++i) {
        const char x = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
        const char y = (b[i] >= 'a' && b[i] <= 'z') ? static_cast<char>(b[i] - 'a' + 'A') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

bool same_names(const EqAdr& a, const EqAdr& b)
{
    return same_text(a.facility(), b.facility()) && same_text(a.device(), b.device()) &&
           same_text(a.location(), b.location()) && same_text(a.property(), b.property());
}

// The monitor's first selector element gives the number of bytes compared, itself included and
// capped at selector_size: 4 compares bytes 0 to 3. With 0 nothing is compared and the selectors
// count as equal. A null monitor matches no record.
bool same_selector(const Selector& record, const Monitor* monitor)
{
    if (monitor == nullptr)
        return false;
    const size_t length = std::min<size_t>(monitor->selector[0], selector_size);
    return std::memcmp(record.data(), monitor->selector.data(), length) == 0;
}

// With an interval of 5 and a retry count of 0, connect waits 10 seconds after the first failure.
std::unique_ptr<svr_con> new_record()
{
    auto record = std::make_unique<svr_con>();
    record->state = ConnectionState::DISCONNECTED;
    record->retry_interval = 5;
    return record;
}

} // namespace

int64_t SyncClient::now_seconds()
{
    return seam_.now ? seam_.now() : static_cast<int64_t>(std::time(nullptr));
}

int SyncClient::vask_timeout(int kind)
{
    // Without a resolver (tests of the client alone) the resolver's settings at start.
    if (resolver_ == nullptr)
        return kind < 0 ? 2000 : 400;
    return resolver_->get_timeout(kind);
}

// The caller must hold connection_mutex_. Returns 0 after preparing the single record of a kavro
// or kavrozmq client, and -1 for other protocols, whose records find_entry creates per address.
int SyncClient::config(ENSinfo& answer)
{
    protocol_ = static_cast<Protocol>(answer.protocol);
    server_name_ = text_of(answer.server);
    host_ = text_of(answer.host);
    server_mask_ = answer.server_mask;
    // Bit 31 is added to the stored word; get_option masks it off again when it reports the value.
    cycle_mask_word_ = static_cast<uint64_t>(answer.cycle_mask) | (uint64_t(1) << 31);
    epics_word_ = static_cast<uint64_t>(answer.epics_mode);

    // The kind ends as 0 without the alias bit, 1 when the location reads "null", and 2 when the
    // entry names a location and channel of its own. Kind 1 leaves the earlier alias texts in
    // place, so they have meaning only together with the kind.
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

    // Noted before a record is created, so that rpc_destroy below runs only on one that was there
    // already.
    const bool existed = !connections_.empty() && connections_.front();
    if (connections_.empty())
        connections_.push_back(new_record());
    else if (!connections_.front())
        connections_.front() = new_record();
    svr_con& record = *connections_.front();

    if (protocol_ == Protocol::kavro) {
        // The old handle must be released before rpc_client is cleared, or nothing would refer to
        // it any more.
        if (existed)
            rpc_destroy(&record);
        record.rpc_client = nullptr;
        record.rpc_version2 = 0;
        record.rpc_program = static_cast<int32_t>(answer.lib_prog);
    } else {
        // A directory record of a ZeroMQ server carries no port of its own: its program
        // number ("lib-prog") is the request port, and the publisher listens one above.
        const int64_t port = answer.zmq_port != 0 ? answer.zmq_port : answer.lib_prog;
        create_zmq_client(&record, host_, static_cast<int>(port));
    }
    return 0;
}

// Returns the index of the matching record, appending a new one if there is none, or -1 for a
// protocol without records. Callers hold connection_mutex_. Appending may move the vector's
// elements, but each record is allocated separately, so svr_con pointers stay valid.
int SyncClient::find_entry(EqAdr* address, Monitor* monitor)
{
    switch (protocol_) {
    case Protocol::kavro:
    case Protocol::kavrozmq:
        return 0;
    case Protocol::vask:
    case Protocol::epics:
        break;
    default:
        return -1;
    }

    for (size_t i = 0; i < connections_.size(); ++i) {
        const svr_con* record = connections_[i].get();
        if (record == nullptr || !record->address)
            continue;
        // Without a name service an epics record is identified by its property alone; the other
        // names and the selector are not compared.
        if (protocol_ == Protocol::epics && ens_ == nullptr &&
            same_text(record->address->property(), address->property()))
            return static_cast<int>(i);
        if (same_names(*record->address, *address) && same_selector(record->selector, monitor))
            return static_cast<int>(i);
    }

    auto record = new_record();
    record->address = std::make_unique<EqAdr>();
    record->address->set_facility(address->facility());
    record->address->set_device(address->device());
    record->address->set_location(address->location());
    record->address->set_property(address->property());
    if (protocol_ == Protocol::vask) {
        // Marks the record as having no format yet; connect skips the name lookup while this value
        // stands.
        record->vask_format = -1;
        if (monitor != nullptr && monitor->selector[0] != 0)
            record->selector = monitor->selector;
    }
    connections_.push_back(std::move(record));
    return static_cast<int>(connections_.size() - 1);
}

// Releases the link but keeps the record and its state; callers set the state or discard the
// record themselves.
void SyncClient::drop_connection(svr_con* record)
{
    switch (protocol_) {
    case Protocol::kavro: rpc_destroy(record); break;
    case Protocol::vask: vask_disconnect(record, 0); break;
    case Protocol::epics: epics_disconnect(record); break;
    case Protocol::kavrozmq: disconnect_zmq(record); break;
    default: break;
    }
}

// Links are released while the records still exist, then the records are destroyed. Pointers and
// indexes obtained earlier refer to nothing afterwards.
void SyncClient::clear_conn()
{
    std::lock_guard<std::mutex> lock(connection_mutex_);
    for (auto& record : connections_) {
        if (!record)
            continue;
        drop_connection(record.get());
        // Handles of an earlier protocol, should a lookup have changed it.
        rpc_destroy(record.get());
        delete_zmq_client(record.get());
    }
    connections_.clear();
}

void SyncClient::set_state(svr_con* record, ConnectionState state, int64_t time)
{
    // An attempt may block for a while, so a failure is stamped with the time it ended. If a
    // request at 100 fails at 108, a wait of 10 seconds runs to 118, not 110.
    const int64_t now = state == ConnectionState::FAILED ? now_seconds() : time;
    // Locks the mutex itself, so a caller already holding it would deadlock.
    std::lock_guard<std::mutex> lock(connection_mutex_);
    record->state = state;
    record->state_time = now;
}

} // namespace kavro
