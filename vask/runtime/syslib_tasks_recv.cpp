#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "transport/clnip_internal.h"
#include "transport/iplib_bucket_internal.h"
#include "transport/iplib_read_sockets.h"
#include "syslib_neighbours.h"
#include "vask/addrtbl.h"
#include "vask/clnip.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/srveng_hooks.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"
#include "codes.h"

namespace {

using namespace vask::codes;
constexpr int connection_poll_ms = 1000;
constexpr int datagram_poll_ms = 10;
constexpr int globals_datagram = 1466;
constexpr short failure_events = POLLERR | POLLHUP | POLLNVAL;
// The bucket's thread states this thread sets; 3, a stop asked for, is set by its stopper.
constexpr int running = 2;
constexpr int ended = 4;

// Whether this thread is a receiver counted among the transport threads: of the count, a forked
// child has only that (the send threads, which run no callbacks, never fork). The parent's other
// transport threads are not there, and the child's stops would wait for them to their bound.
thread_local int countedHere = 0;

[[maybe_unused]] const int forkHandlerRegistered =
    pthread_atfork(nullptr, nullptr, [] { gTransportThreads.store(countedHere); });

// Counts the thread among the running transport threads for its lifetime.
struct TransportThreadCount {
    TransportThreadCount()
    {
        ++gTransportThreads;
        countedHere = 1;
    }
    ~TransportThreadCount()
    {
        countedHere = 0;
        --gTransportThreads;
    }
    TransportThreadCount(const TransportThreadCount&) = delete;
    TransportThreadCount& operator=(const TransportThreadCount&) = delete;
};

// Counts the thread down at its end: its starter counted it.
struct CountedByStarter {
    CountedByStarter() { countedHere = 1; }
    ~CountedByStarter()
    {
        countedHere = 0;
        --gTransportThreads;
    }
    CountedByStarter(const CountedByStarter&) = delete;
    CountedByStarter& operator=(const CountedByStarter&) = delete;
};

enum class Wait { data, nothing, failure, interrupted, shutDown };

// What a poll found on a socket.
Wait outcome(short revents)
{
    if (revents == 0)
        return Wait::nothing;
    return revents & failure_events && !(revents & POLLIN) ? Wait::failure : Wait::data;
}

Wait waitReadable(int sck, int ms)
{
    pollfd entry{sck, POLLIN, 0};
    if (poll(&entry, 1, ms) < 0)
        return errno == EINTR ? Wait::interrupted : Wait::failure;
    return outcome(entry.revents);
}

// A datagram receiver sleeps until a datagram comes or the client closes; only without the
// closing flag's descriptor does it look at the flag every few milliseconds. Its socket shut
// down (by a client stop) ends it too, also when a start cleared the flag again meanwhile: a
// shut-down socket would be readable for ever.
Wait waitForDatagram(int sck)
{
    const int closing = gClientIsClosing.descriptor();
    pollfd set[2] = {{sck, POLLIN | POLLRDHUP, 0}, {closing, POLLIN, 0}};
    if (poll(set, closing < 0 ? 1 : 2, closing < 0 ? datagram_poll_ms : -1) < 0)
        return errno == EINTR ? Wait::interrupted : Wait::failure;
    if (set[1].revents & POLLIN)
        gClientIsClosing.settle();
    if (set[0].revents & POLLRDHUP)
        return Wait::shutDown;
    return outcome(set[0].revents);
}

// Marks the bucket's thread as running, unless a stop was asked for before it ran or the
// bucket was unlinked meanwhile (its socket given up, perhaps already another connection's).
bool startRunning(TcpBucket* bucket)
{
    if (WaitForMutex(hTcpBucketMutex, -1) != 0)
        return false;
    bucket->rcvThread = pthread_self();
    if (!vask::isLinkedBucket(bucket)) {
        ReleaseSystemMutex(hTcpBucketMutex);
        return false;
    }
    int starting = 1;
    const bool started = bucket->threadState.compare_exchange_strong(starting, running) || starting == ended;
    if (starting == ended)
        bucket->threadState = running;
    // Adopted under the bucket mutex: a stop asked after this finds the socket read here.
    if (started)
        vask::adoptSocket(bucket->sck, vask::thisThread());
    ReleaseSystemMutex(hTcpBucketMutex);
    return started;
}

// A connection of the client's socket list: its links are told, then it is closed.
void closeFecConnection(int sck)
{
    if (const int fecIdx = getTcpClnSckFec(sck); fecIdx >= 0)
        closeIPConnectionToFec(fecIdx, sck);
}

// The thread is done with its bucket: unlinked first (so that no lookup finds it while its
// socket number may be taken again), then freed.
void releaseBucket(TcpBucket* bucket)
{
    removeBucketFromList(bucket);
    bucket->threadState = ended;
    freeBucketThreadMemory(bucket);
}

void markLinksLost(int sck)
{
    if (WaitForMutex(hLinkTblMutex, -1) != 0)
        return;
    clnip::forEachLink([&](ConTblEntry& link) {
        if (link.socket != sck)
            return;
        link.linkStatus = cc_net_read_error;
        if ((link.mode & vask::transfer::modeMask) == vask::transfer::single) {
            link.needsNotification = -1;
            link.mode = vask::transfer::cancel;
        }
    });
    ReleaseSystemMutex(hLinkTblMutex);
}

// Reads the socket into the bucket's collector until a stop, a failure or the peer's close;
// true when the connection failed. onData(count) takes each read; false from it is a failure.
template <class OnData>
bool receiveLoop(TcpBucket* bucket, const char* task, OnData onData)
{
    const int sck = bucket->sck;
    while (bucket->threadState == running) {
        const Wait wait = waitReadable(sck, connection_poll_ms);
        if (wait == Wait::nothing || wait == Wait::interrupted)
            continue;
        if (wait == Wait::failure) {
            rprtSckErr(task, "poll", sck, 0, nullptr);
            return bucket->threadState == running;
        }
        const ssize_t n = recv(sck, bucket->col, static_cast<std::size_t>(bucket->colSize), 0);
        if (n > 0) {
            if (!onData(static_cast<int>(n)))
                return bucket->threadState == running;
            ++TCPcount;
            continue;
        }
        rprtSckErr(task, "recv", sck, 1, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        // A stop asked for meanwhile belongs to whoever asked: its socket is theirs.
        return bucket->threadState == running;
    }
    return false;
}

} // namespace

void* recvStreamThreadTask(void* argument)
{
    const CountedByStarter counted;
    auto* record = static_cast<StreamThreadRecord*>(argument);
    if (record == nullptr)
        return nullptr;
    const int sck = record->sck;
    TcpBucket* bucket = record->bucket;
    std::free(record);
    if (bucket == nullptr) {
        feclogEx(2, "cannot start recvStreamThreadTask : socket %d no has no buffer space", sck);
        return nullptr;
    }
    int cc = 0;
    if (startRunning(bucket) &&
        receiveLoop(bucket, "recvStreamThreadTask", [&](int n) { return processTCPDataStream(bucket, n), true; })) {
        if (!ServerExitCondition)
            markLinksLost(sck);
        cc = cc_tcp_socket_error;
    }
    releaseBucket(bucket);
    if (cc != 0) {
        closeFecConnection(sck);
        if (!ServerExitCondition)
            feclogEx(1, "recvStreamThreadTask: %.32s", cc2str(cc));
    }
    vask::releaseSocket(sck, vask::thisThread());
    return nullptr;
}

void* sckRecvThreadTask(void* argument)
{
    const CountedByStarter counted;
    auto* record = static_cast<SckThreadRecord*>(argument);
    if (record == nullptr) {
        feclogEx(0, "invalid information passed to socket send thread");
        return nullptr;
    }
    const int sck = record->sck;
    const int transport = record->transport;
    TcpBucket* bucket = record->bucket;
    std::free(record);
    if (bucket == nullptr) {
        feclogEx(2, "cannot start sckRecvThreadTask : socket %d no has no buffer space", sck);
        return nullptr;
    }
    if (vaskDebug > 0)
        dbglog("start %s sck recv thread ", transportName(transport));
    const socklen_t peerLength = static_cast<socklen_t>(getInAddrLen(getInetFamily(transport)));
    auto deliver = [&](int n) {
        SckAddr peer{};
        socklen_t length = peerLength;
        if (getpeername(sck, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
            rprtSckErr("sckRecvThreadTask", "getpeername", sck, 0, nullptr);
            return false;
        }
        processTCPDataPacket(sck, bucket->col, n, transport, &peer);
        return true;
    };
    const bool failed = startRunning(bucket) && receiveLoop(bucket, "sckRecvThreadTask", deliver);
    releaseBucket(bucket);
    if (failed) {
        closeFecConnection(sck);
        feclogEx(2, "recv thread error on socket %d : %.32s", sck, cc2str(cc_tcp_socket_error));
    }
    vask::releaseSocket(sck, vask::thisThread());
    return nullptr;
}

namespace {

struct DatagramReceiver {
    const char* task;
    const char* name;  // "RcvGlb", "RcvMcast"
    std::atomic<int>* activeFlag;
    const char* blockingFailure;
    unsigned char* workArea;
    int workAreaSize;
    void (*hand)(SckAddr* from, unsigned char* datagram, int received);
};

void receiveDatagrams(int sck, const DatagramReceiver& receiver)
{
    TransportThreadCount counted;
    const int flags = fcntl(sck, F_GETFL);
    if (flags < 0 || fcntl(sck, F_SETFL, flags & ~O_NONBLOCK) != 0)
        dbglog("%s", receiver.blockingFailure);
    bool failed = false;
    while (!gClientIsClosing && !failed) {
        const Wait wait = waitForDatagram(sck);
        if (wait == Wait::nothing || wait == Wait::interrupted)
            continue;
        if (wait == Wait::shutDown)
            break;
        failed = wait == Wait::failure;
        if (failed)
            break;
        SckAddr from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(sck, receiver.workArea, static_cast<std::size_t>(receiver.workAreaSize), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            failed = errno != EINTR;
            continue;
        }
        if (n == 1 && receiver.workArea[0] == 0) {
            if (vaskDebug > 0)
                dbglog("%s: received stop signal", receiver.name);
            continue;
        }
        if (n > 0)
            receiver.hand(&from, receiver.workArea, static_cast<int>(n));
    }
    if (failed && !ServerExitCondition && !gClientIsClosing)
        rprtSckErr(receiver.task, "recvfrom", sck, 0, nullptr);
    // Its starter made the socket this receiver's (setupGlobalsSocket): closed here when the
    // client closed it meanwhile, before the flag lets another receiver of the kind start.
    vask::releaseSocket(sck, receiver.activeFlag);
    *receiver.activeFlag = 0;
    if (vaskDebug > 0)
        dbglog("%s: stopping thread task", receiver.name);
}

void handGlobals(SckAddr* from, unsigned char* datagram, int received)
{
    vask::transportHooks.globalUpdate(from, datagram, received);
}

void handMulticast(SckAddr* from, unsigned char* datagram, int received)
{
    const int transport = gAfInet == AF_INET6 ? transportUDP6 : transportUDP;
    vask::transportHooks.processData(0, datagram, from, transport, "MCAST", received);
}

} // namespace

namespace {

// The receivers' argument is their socket (setupGlobalsSocket).
int socketOf(void* argument)
{
    return static_cast<int>(reinterpret_cast<std::intptr_t>(argument));
}

} // namespace

void* glbRecvThreadTask(void* argument)
{
    static unsigned char globalsWorkArea[globals_datagram];
    receiveDatagrams(socketOf(argument), {"glbRecvThreadTask", "RcvGlb", &glbRecvThreadActive,
                                 "could not reset globals socket to blocking mode", globalsWorkArea,
                                 globals_datagram, handGlobals});
    return nullptr;
}

void* mcstRecvThreadTask(void* argument)
{
    receiveDatagrams(socketOf(argument), {"mcstRecvThreadTask", "RcvMcast", &mcstRecvThreadActive,
                                   "could not reset mcast socket to blocking mode", mcstWorkArea, clnWorkAreaSize,
                                   handMulticast});
    return nullptr;
}

void stopGlobalsThread(int sck)
{
    SckAddr destination{};
    if (sck == 0)
        return;
    if (sck == glbClnSck)
        destination = tGCastSckAddr;
    else if (sck == mcastClnSck)
        sckadr_in(&destination, tMCastAddr, gtMCastPort, gAfInet);
    else
        return;
    const unsigned char stop = 0;
    sendto(sck, &stop, 1, 0, reinterpret_cast<const sockaddr*>(&destination),
           static_cast<socklen_t>(getInAddrLen(destination.ss_family)));
}
