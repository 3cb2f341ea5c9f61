// Reads of TCP and STREAM connections through the server's intake, in this process over
// socket pairs, the engine's intake replaced by a recorder. Besides memory errors it checks
// that every request handed on is the next piece of its connection's byte stream, whole:
// nothing skipped, nothing doubled, no bytes of another connection or of an earlier one.

#include "request_reassembly_fuzz.h"
#include "fuzz_check.h"
#include "fuzz_datagrams.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/server_tables.h"
#include "vask/iplib_bucket.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srvip.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/srvdbase.h"

namespace {

constexpr int transports[2] = {transportTCP, transportSTREAM};
constexpr int bucketBytes = 16384;  // as the server's daughter sockets have

struct Connection {
    int server = -1;  // the server's end, the bucket's socket
    int peer = -1;
    std::vector<unsigned char> stream;  // every byte the peer sent
    std::size_t handed = 0;             // the bytes handed on as requests
};
Connection connections[2];
Connection* reading = nullptr;  // the connection whose read is being taken in
int requests = 0;

int record(ClnTblEntry*, unsigned char* packet, int length, int)
{
    FUZZ_CHECK(reading != nullptr && length > 0 && length <= bucketBytes);
    Connection& c = *reading;
    FUZZ_CHECK(c.handed + static_cast<std::size_t>(length) <= c.stream.size());
    FUZZ_CHECK(std::memcmp(packet, c.stream.data() + c.handed, static_cast<std::size_t>(length)) == 0);
    c.handed += static_cast<std::size_t>(length);
    ++requests;
    return 0;
}

void setUp()
{
    static const bool done = [] {
        if (InitSystemMutexSet() != 0)
            std::abort();
        SetRunAsServer();
        gSystemRunningStandAlone = -1;
        gRunTransportInSeparateThread = 0;  // the buckets get no send threads
        if (tcpSckTbl == nullptr) {
            tcpConTblSize = 32;
            tcpSckTbl = static_cast<SrvSckEntry*>(std::calloc(static_cast<std::size_t>(tcpConTblSize), sizeof *tcpSckTbl));
        }
        vask::serverEngineHooks.getConsumerRequest = record;
        return true;
    }();
    (void)done;
}

void open(Connection& c, int transport)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        std::abort();
    c = Connection{};
    c.server = pair[0];
    c.peer = pair[1];
    TcpBucket* bucket = getBucket(c.server, bucketBytes, 0, transport, 0, 2);
    if (bucket == nullptr || nTCPsck >= tcpConTblSize)
        std::abort();
    bucket->fecIdx = -1;
    tcpSckTbl[nTCPsck++] = SrvSckEntry{c.server, transport};
}

bool isOpen(const Connection& c)
{
    return c.server >= 0 && findBucket(c.server, 0) != nullptr;
}

// The server's end is closed by the server (or here); the peer's end here.
void close(Connection& c, int transport)
{
    if (isOpen(c))
        CloseConnectionSocket(c.server, transport, -1);
    if (c.peer >= 0)
        ::close(c.peer);
    c = Connection{};
}

} // namespace

int request_reassembly::feed(const std::uint8_t* data, std::size_t size)
{
    setUp();
    if (allocServerTables() != 0)
        std::abort();
    requests = 0;
    for (const fuzz_datagrams::Datagram& d : fuzz_datagrams::split(data, size)) {
        const int which = d.tag & 1;
        Connection& c = connections[which];
        if (!isOpen(c)) {
            close(c, transports[which]);
            open(c, transports[which]);
        }
        const bool closing = d.bytes.empty();
        if (closing) {
            shutdown(c.peer, SHUT_WR);
        } else {
            // What the socket takes without waiting is what the server can read.
            const ssize_t sent = send(c.peer, d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0)
                c.stream.insert(c.stream.end(), d.bytes.begin(), d.bytes.begin() + sent);
        }
        // Reads until the socket is empty, the connection closed or the intake reads nothing.
        reading = &c;
        int waiting = 0;
        for (int reads = 0; reads < 4 && (closing || (ioctl(c.server, FIONREAD, &waiting) == 0 && waiting > 0));
             ++reads) {
            getConsumerIPAddress(c.server, transports[which]);
            if (closing || !isOpen(c))
                break;
        }
        reading = nullptr;
        if (closing)
            close(c, transports[which]);
    }
    for (int which = 0; which < 2; ++which)
        close(connections[which], transports[which]);
    vasktest::clearServerTables();
    return requests;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    request_reassembly::feed(data, size);
    return 0;
}
