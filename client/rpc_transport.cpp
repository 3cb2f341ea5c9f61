/*
 * Connects a server record over ONC RPC on TCP, runs calls on it and reports their failures.
 * rpc_connect resolves the host, asks its portmapper for the program's port and stores a client
 * handle in the record; rpc_call uses that handle. The record's rpc_version2 flag, set by
 * rpc_connect, selects the matching encoder and decoder. rpc_reconnect and the version fallback in
 * rpc_call both go back through rpc_connect. connection_mutex_ is held for short field accesses,
 * not during network work.
 */
#include "kavro/rpc_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "kavro/SyncClient.h"
#include "kavro/eq_auth.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_rpc_xdr.h"
#include "rpc_reply.h"

namespace kavro {

namespace {

// rpcbind listens on the same port, so the probe in rpc_connect serves IPv6 hosts too.
constexpr uint16_t portmapper_port = 111;
constexpr size_t max_status_text = 63;

// The first address of host of one family. Without AI_ADDRCONFIG: it hides the loopback
// addresses on a host whose only interface is lo.
bool resolve_family(const std::string& host, int family, sockaddr_storage& address)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    const socklen_t wanted = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // The length test keeps the copy below from reading past the address that getaddrinfo
    // returned.
    const bool usable = found->ai_addr != nullptr && found->ai_addrlen >= wanted;
    if (usable)
        std::memcpy(&address, found->ai_addr, wanted);
    freeaddrinfo(found);
    return usable;
}

// IPv4 first, as servers register with the portmapper; IPv6 for a host that has no IPv4
// address, such as "::1".
bool resolve_host(const std::string& host, sockaddr_storage& address)
{
    return resolve_family(host, AF_INET, address) || resolve_family(host, AF_INET6, address);
}

// resolve_host asks for no other family than these two, so whatever is not AF_INET is IPv6 here
// and in set_port.
socklen_t address_length(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

void set_port(sockaddr_storage& address, unsigned short port)
{
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
}

// The TCP port of program version on host, 0 when it is not registered: through the
// portmapper for IPv4, through rpcbind's "tcp6" entries for IPv6.
unsigned short registered_port(const std::string& host, sockaddr_storage& address,
                               unsigned long program, unsigned long version)
{
    if (address.ss_family == AF_INET)
        return pmap_getport(reinterpret_cast<sockaddr_in*>(&address), program, version,
                            IPPROTO_TCP);
    netconfig* tcp6 = getnetconfigent("tcp6");
    if (tcp6 == nullptr)
        return 0;
    sockaddr_in6 found{};
    netbuf reply{sizeof found, sizeof found, &found};
    // The port is read only when the reply filled a whole sockaddr_in6 of the right family;
    // otherwise the program counts as unregistered.
    const bool known = rpcb_getaddr(program, version, tcp6, &reply, host.c_str()) != 0 &&
                       reply.len >= sizeof found && found.sin6_family == AF_INET6;
    freenetconfigent(tcp6);
    return known ? ntohs(found.sin6_port) : 0;
}

xdrproc_t request_encoder(const svr_con& record)
{
    return record.rpc_version2 != 0 ? reinterpret_cast<xdrproc_t>(xdr_param_block)
                                    : reinterpret_cast<xdrproc_t>(xdr_param_block_old);
}

// rpc_free picks its routine here as well, so rpc_version2 must not change between decoding a
// reply and freeing it.
xdrproc_t reply_decoder(const svr_con& record)
{
    return record.rpc_version2 != 0 ? reinterpret_cast<xdrproc_t>(xdr_res_block)
                                    : reinterpret_cast<xdrproc_t>(xdr_res_block_old);
}

} // namespace

// Tells whether the address reacts within timeout_ms. After a connect in progress any poll event
// counts, an error included; a timeout gives false.
bool rpc_touch(const sockaddr* address, socklen_t length, int timeout_ms)
{
    const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    (void)bindresvport(fd, nullptr);   // without privileges any source port serves
    int non_blocking = 1;
    // A non-blocking connect returns at once with EINPROGRESS, which leaves the waiting to poll
    // and its timeout.
    ioctl(fd, FIONBIO, &non_blocking);

    if (connect(fd, address, length) != 0 && errno != EINPROGRESS) {
        close(fd);
        return false;
    }
    pollfd watch{fd, POLLIN | POLLOUT | POLLERR, 0};
    int n;
    // An interrupted poll starts again with the full timeout.
    do {
        n = poll(&watch, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n > 0;
}

bool rpc_touch(const sockaddr_in& address, int timeout_ms)
{
    return rpc_touch(reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout_ms);
}

// The value 0 makes mark_reply_byte_order set bit 0 of the image flags; any other value would
// clear it.
int get_endian() { return 0; }

// Returns 1 with a new handle in the record, or 0 with rpc_client null, because the previous
// handle is destroyed before the first step that can fail. The connection state is not touched.
int SyncClient::rpc_connect(svr_con* record, bool old)
{
    std::string host;
    unsigned long program = 0;
    {
        // Host and program are copied under the lock, so the slow network steps below run without
        // it.
        std::lock_guard<std::mutex> lock(connection_mutex_);
        host = host_;
        program = static_cast<uint32_t>(record->rpc_program);
        record->rpc_version2 = old ? 0 : 1;
    }
    rpc_destroy(record);

    sockaddr_storage address{};
    if (!resolve_host(host, address))
        return 0;
    // This points at address itself, so each set_port below also changes what is probed.
    const auto* probed = reinterpret_cast<const sockaddr*>(&address);

    set_port(address, portmapper_port);
    // Probing first bounds the wait for a silent host, before library calls that have timeouts of
    // their own.
    if (!rpc_touch(probed, address_length(address), rpc_probe_timeout_ms))
        return 0;
    const unsigned long version = old ? 1 : 2;
    const unsigned short port = registered_port(host, address, program, version);
    if (port == 0)
        return 0;
    set_port(address, port);
    if (!rpc_touch(probed, address_length(address), rpc_probe_timeout_ms))
        return 0;

    CLIENT* client = clnt_create(host.c_str(), program, version, "tcp");
    if (client == nullptr)
        return 0;
    // Makes clnt_destroy close the socket along with the handle.
    CLNT_CONTROL(client, CLSET_FD_CLOSE, nullptr);
    // Without a credential of its own the client must not call at all.
    AUTH* credential = authkavro_create_default();
    if (credential == nullptr) {
        clnt_destroy(client);
        return 0;
    }
    // clnt_create installs a default credential, which would leak if its pointer were simply
    // overwritten.
    if (client->cl_auth != nullptr)
        auth_destroy(client->cl_auth);
    client->cl_auth = credential;
    record->rpc_client = client;
    return 1;
}

int SyncClient::rpc_destroy(svr_con* record)
{
    CLIENT* client = record->rpc_client;
    if (client != nullptr) {
        // clnt_destroy does not release the credential, so it goes first, while the handle is
        // still readable. The pointer nulled afterwards makes a repeated call do nothing.
        if (client->cl_auth != nullptr) {
            auth_destroy(client->cl_auth);
            client->cl_auth = nullptr;
        }
        clnt_destroy(client);
        record->rpc_client = nullptr;
    }
    return 1;
}

// Returns 1 with the decoded reply, or 0 with the reason in status. Only a program version
// mismatch leads to a second attempt, made over a version 1 connection.
int SyncClient::rpc_call(svr_con* record, param_block* request, res_block* reply, int* status,
                         int procedure)
{
    *status = RPC_SUCCESS;
    // Zeroed before anything can fail, so that rpc_free finds null pointers even when no reply was
    // decoded.
    std::memset(reply, 0, sizeof *reply);
    if (record->rpc_client == nullptr) {
        *status = RPC_FAILED;
        return 0;
    }
    const CallTimeout timeout = get_call_timeout();
    timeval wait{static_cast<time_t>(timeout.seconds), static_cast<suseconds_t>(timeout.microseconds)};

    clnt_stat result = clnt_call(record->rpc_client, static_cast<rpcproc_t>(procedure),
                                 request_encoder(*record), reinterpret_cast<caddr_t>(request),
                                 reply_decoder(*record), reinterpret_cast<caddr_t>(reply), wait);
    if (result == RPC_PROGVERSMISMATCH) {
        // The server knows only the version 1 records; the record keeps them until it is
        // connected again.
        if (rpc_connect(record, true) == 0) {
            *status = RPC_FAILED;
            return 0;
        }
        // Clears what the first attempt may have left, since a different decoder fills the record
        // now.
        std::memset(reply, 0, sizeof *reply);
        result = clnt_call(record->rpc_client, static_cast<rpcproc_t>(procedure),
                           request_encoder(*record), reinterpret_cast<caddr_t>(request),
                           reply_decoder(*record), reinterpret_cast<caddr_t>(reply), wait);
    }
    if (result != RPC_SUCCESS) {
        *status = result;
        return 0;
    }
    mark_reply_byte_order(reply, procedure);
    return 1;
}

int SyncClient::rpc_free(svr_con* record, res_block* reply)
{
    // Freed also without a handle: the decoder's allocations do not depend on it.
    xdr_free(reply_decoder(*record), reinterpret_cast<char*>(reply));
    // The result says whether a handle exists, not whether anything was freed.
    return record->rpc_client != nullptr ? 1 : 0;
}

// Statuses 0, 2, 7, 21, 22 and those outside 1 to 28 are not hard. RPC_FAILED, which rpc_call
// gives for a missing handle, is 16 and so falls in the range 8 to 20.
bool SyncClient::rpc_hard_error(int status)
{
    return status == 1 || (status >= 3 && status <= 6) || (status >= 8 && status <= 20) ||
           (status >= 23 && status <= 28);
}

// Returns 1 at once for a connected record without a pending request. Otherwise it tries version 2
// again, even if the record had fallen back to version 1.
int SyncClient::rpc_reconnect(svr_con* record)
{
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        if (record->state == ConnectionState::CONNECTED && record->reconnect_request == 0)
            return 1;
        record->state = ConnectionState::DISCONNECTED;
        record->retry_count = 0;
        record->reconnect_request = 0;
    }
    // The lock has to be released by now: rpc_connect takes the same non-recursive mutex.
    return rpc_connect(record, false);
}

// Fills reply with the error and frees the reply record. Returns 0 after a hard error, which marks
// the record FAILED, and 1 after any other, which leaves it CONNECTED.
int SyncClient::rpc_report_failure(svr_con* record, EqData* reply, res_block* reply_record,
                                   int status, long request_time)
{
    const std::string text(clnt_sperrno(static_cast<clnt_stat>(status)));
    reply->xerror(rpc_error, status, text.substr(0, max_status_text));
    reply->time(request_time);
    rpc_free(record, reply_record);
    {
        // This comes before the hard-error test, so with a nonzero alias_kind_ a soft failure
        // requests a new resolution too.
        std::lock_guard<std::mutex> lock(connection_mutex_);
        if (alias_kind_ != 0)
            record->resolve_request = 1;
    }
    if (rpc_hard_error(status)) {
        set_state(record, ConnectionState::FAILED, request_time);
        return 0;
    }
    set_state(record, ConnectionState::CONNECTED, request_time);
    return 1;
}

} // namespace kavro
