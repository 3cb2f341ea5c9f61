#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "runtime/syslib_client_mutex.h"
#include "runtime/syslib_neighbours.h"
#include "runtime/word_access.h"
#include "vask/addrtbl.h"
#include "vask/clnip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"

namespace {

constexpr int poll_set_size = 256;
constexpr int error_retries = 2;
constexpr int failed_pass_sleep_ms = 10;
constexpr int console_line = 256;
constexpr short failure_events = POLLERR | POLLHUP | POLLNVAL;
constexpr int datagram_transports = transportUDP | transportUDP6;
constexpr int connection_transports = transportTCP | transportSTREAM | transportTCP6 | transportSTREAM6;

int consumerTransport()
{
    return gAfInet == AF_INET6 ? transportUDP6 : transportUDP;
}

// The first descriptor whose last poll reported a failure, or -1.
int failedDescriptor(const pollfd* set, int count)
{
    for (int i = 0; i < count; ++i)
        if (set[i].fd >= 0 && (set[i].revents & failure_events))
            return set[i].fd;
    return -1;
}

// The server's sockets at the head of a pass's set: they only end the first poll's wait (a
// request came, which the server cycle takes in). The server may close them at any time: they
// stay open until that poll has returned, and then leave the set, so that nothing of this
// pass touches a number the stop has closed or given to another descriptor since.
class ServerSocketsInSet {
public:
    explicit ServerSocketsInSet(pollfd* set) : set_(set)
    {
        // A server pass changes the server's sockets under the server mutex; one running in
        // another thread now serves them itself.
        if (gRunServerCycleInSeparateThread || WaitForMutex(hSystemServerMutex, 0) != 0)
            return;
        watched_ = true;
        count_ = vask::transportHooks.watchServerSockets(set, 0, poll_set_size);
        ReleaseSystemMutex(hSystemServerMutex);
    }
    ~ServerSocketsInSet() { letGo(); }
    ServerSocketsInSet(const ServerSocketsInSet&) = delete;
    ServerSocketsInSet& operator=(const ServerSocketsInSet&) = delete;

    int count() const { return count_; }

    // After the first poll: the server's entries leave the set (their events are the server
    // cycle's to judge; a stop's shutdown reports a hang-up there).
    void letGo()
    {
        if (!watched_)
            return;
        watched_ = false;
        for (int i = 0; i < count_; ++i)
            set_[i].fd = -1;
        vask::transportHooks.unwatchServerSockets();
    }

private:
    pollfd* set_;
    int count_ = 0;
    bool watched_ = false;
};

// Reads what the last poll found ready: the consumer socket, the console, the sessions.
void readReady(pollfd* set, int count)
{
    recvIpData(getFds(set, count, udpClnSck), &udpClnSck, consumerTransport());
    const int stdinIdx = getFdsIdx(set, count, 0);
    if (foregroundTTY && vask::loadWord(ipcCmdSck) <= 0 && stdinIdx >= 0 && (set[stdinIdx].revents & POLLIN)) {
        char line[console_line + 1];
        if (GetCommandEx(0, line, sizeof line) > 0)
            InterpretCommand(line);
    }
    if (!gIsRunningAsServer && vask::loadWord(ipcCmdSck) > 0)
        vask::transportHooks.serveConsoleSessions(set, count);
}

bool isLocalTransport(int transport)
{
    return transport == transportLCL || transport == transportLCL2;
}

} // namespace

int getFdsIdx(const pollfd* set, int count, int fd)
{
    for (int i = 0; set != nullptr && i < count; ++i)
        if (set[i].fd == fd)
            return i;
    return -1;
}

pollfd* getFds(pollfd* set, int count, int fd)
{
    if (fd == 0)
        return nullptr;
    const int idx = getFdsIdx(set, count, fd);
    return idx < 0 ? nullptr : &set[idx];
}

int fdsContains(const pollfd* set, int count, int fd)
{
    return fd == 0 || getFdsIdx(set, count, fd) >= 0 ? -1 : 0;
}

int isBadSocket(int sck)
{
    if (sck == 0)
        return -1;
    pollfd entry{sck, POLLIN, 0};
    const int ready = poll(&entry, 1, 0);
    if (ready < 0 && errno != EAGAIN)
        return -1;
    return ready > 0 && (entry.revents & failure_events) ? -1 : 0;
}

int addClientSocketsToSet(pollfd* set, int start, int end)
{
    int next = start;
    auto add = [&](int fd) {
        if (next < end)
            set[next++] = pollfd{fd, POLLIN, 0};
    };
    if (const int fd = consumerWatchFd(); fd > 0)
        add(fd);
    if (!gIsRunningAsServer && vask::loadWord(ipcCmdSck) > 0) {
        add(vask::loadWord(ipcCmdSck));
        for (int fd : IPCfds)
            if (fd > 0)
                add(fd);
    }
    if (!gIsRunningAsServer && foregroundTTY)
        add(0);
    return next;
}

void recvIncomingIPDataErr(int sck, int transport, int bytes)
{
    rprtSckErr("recvIncomingIPDataErr", "read", sck, 0, nullptr);
    if (bytes == 0)
        feclog("%s read 0 bytes", transportName(transport));
    close(sck);
    freeBucket(sck, 0);
    feclogEx(2, "%s error", transportName(transport));
}

void recvIpData(pollfd* entry, int* socketVariable, int transport)
{
    if (entry == nullptr || !(entry->revents & POLLIN))
        return;
    const int sck = *socketVariable;
    SckAddr from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = isLocalTransport(transport) ? read(sck, clnWorkArea, clnWorkAreaSize)
                      : sck == udpClnSck
                          ? readConsumerSocket(clnWorkArea, clnWorkAreaSize, &from, false)
                          : recvfrom(sck, clnWorkArea, clnWorkAreaSize, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    const char* tag = sck == mcastClnSck ? "MCAST" : nullptr;
    const int bytes = static_cast<int>(n);
    bool failed = n <= 0;
    int result = 0;
    if (!failed && (transport & datagram_transports)) {
        if (sck != udpClnSck)
            noteSenderAddress(&from);
        result = vask::transportHooks.processData(0, clnWorkArea, &from, transport, tag, bytes);
    } else if (!failed && (transport & connection_transports)) {
        fromLength = sizeof from;
        failed = getpeername(sck, reinterpret_cast<sockaddr*>(&from), &fromLength) != 0;
        if (!failed) {
            noteSenderAddress(&from);
            result = processTCPDataPacket(sck, clnWorkArea, bytes, transport, &from);
        }
    } else if (!failed && transport == transportLCL) {
        noteSenderText("local pipe");
        from = SckAddr{};
        result = processTCPDataPacket(sck, clnWorkArea, bytes, transport, &from);
    }
    forgetDatagramArrival();
    if (failed && errno != EAGAIN && !(transport & datagram_transports) &&
        (isLocalTransport(transport) || (transport & connection_transports))) {
        recvIncomingIPDataErr(sck, transport, bytes);
        *socketVariable = 0;
    }
    if (vaskDebug >= 4) {
        const char* what = tag != nullptr ? tag : transportName(transport);
        if (failed)
            dbglog("%s: read error", what);
        else
            dbglog("%s: %d bytes read from %d", what, bytes, result);
    }
}

void doIPConsumer()
{
    if (!vask::loadWord(ipLoaded))
        return;
    // Flagged connections close on every pass, also in a process without server sockets.
    removeFlaggedBuckets();
    pollfd set[poll_set_size];
    ServerSocketsInSet server(set);
    int count = addClientSocketsToSet(set, server.count(), poll_set_size);
    if (count == 0) {
        millisleep(failed_pass_sleep_ms);
        return;
    }
    // A stop or start that waits for the client mutex has it once this pass ends.
    int wait = ReturnToClientCycle || vask::clientMutexClaimed() ? 0 : clientTimeout * 1000 + clientTimeoutMsec;
    gWaitingOnSelect = -1;
    int retries = error_retries;
    int iterations = 0;
    static bool readErrorLogged = false;
    for (;;) {
        iterations = 0;
        int failedFd = -1;
        bool failed = false;
        for (;;) {
            const int ready = poll(set, static_cast<nfds_t>(count), wait);
            server.letGo();
            resolveConsumerWatch(set, count);
            if (ready < 0) {
                failed = true;
                break;
            }
            if (ready == 0 || iterations >= gClientBurstLimit)
                break;
            gWaitingOnSelect = 0;
            wait = 0;
            readReady(set, count);
            ++iterations;
            // A descriptor in error ends the loop at once rather than spinning on it.
            if ((failedFd = failedDescriptor(set, count)) >= 0) {
                errno = 0;
                failed = true;
                break;
            }
            count = addClientSocketsToSet(set, 0, poll_set_size);
        }
        gWaitingOnSelect = 0;
        if (iterations == gClientBurstLimit && vaskDebug)
            dbglog("client burst limit reached");
        if (!failed || ServerExitCondition)
            break;
        if (errno != EAGAIN) {
            rprtSckErr("doIPConsumer", "select", failedFd, 3, nullptr);
            if (retries > 0) {
                --retries;
                count = addClientSocketsToSet(set, 0, poll_set_size);
                continue;
            }
            if (!readErrorLogged) {
                readErrorLogged = true;
                feclog("doIPConsumer : read error on socket <%d>", failedFd);
            }
        }
        millisleep(failed_pass_sleep_ms);
        break;
    }
    ReturnToClientCycle = iterations > 0 ? 1 : 0;
}

void closeIPClientsBetweenPasses(int waitMs)
{
    // A pass polls and reads the client's sockets under the client mutex: the claim ends its
    // poll, and no pass begins until the stop has the mutex.
    const vask::ClientMutexClaim passes(waitMs);
    if (!passes.held())
        feclogEx(2, "client stop: client mutex not had within %d ms, sockets closed without it", waitMs);
    closeIPClients();
}
