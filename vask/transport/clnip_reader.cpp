// Who reads the consumer socket: the receive loop, or a synchronous caller that waits there for
// its own answer. The receive loop watches the socket through an epoll instance, so a caller
// turns the socket's events in that watch off without waking it, and an answer then wakes the
// caller alone: a wake-up of a sleeping thread costs as much as the round trip on a loaded host.

#include <linux/net_tstamp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "runtime/fork_held.h"
#include "vask/clnip.h"
#include "vask/syslib_log.h"
#include "vask/transport_hooks.h"

namespace {

// The receive loop's watch (the consumer socket unless a caller has it, and the loop's wake),
// and the wake of the caller that has the socket; -1 while closed. The watch is a whole word: a
// server pass of this process puts it into its poll set without the readers' mutex, beside a
// client stop that closes it.
std::atomic<int> watchFd{-1};
int loopWakeFd = -1, callerWakeFd = -1;
// Guards callerReads, every read of the consumer socket (one reader at a time), the close of
// the descriptors above and the wakes written to them from other threads.
std::mutex readerMutex;
// Held over a fork: the readers of the parent's other threads hold it for each read, and a
// forked child's stop and start take it.
[[maybe_unused]] const int heldOverForks = vask::holdOverForks<readerMutex>();
bool callerReads = false;
// The sender of the last datagram, made the text of gFecAddrBuffer only when that is asked
// for: every answer has a sender, and hardly any reader wants it.
SckAddr lastSender{};
bool senderUnwritten = false;
std::atomic<bool> callerPolling{false};
// The kernel's receive time of the datagram this thread read last from the consumer socket.
thread_local timespec arrivalInHand{};

// The kernel's software receive stamp: it is given only when the kernel stamped the datagram as
// it came (the stamps of the whole host are switched on a little after the first socket asks
// for them), never the time of the read in its place, as SO_TIMESTAMPNS would.
struct ReceiveStamps {
    timespec stamps[3];  // software, (deprecated), hardware
};

timespec receiveStamp(msghdr& message)
{
    if (message.msg_flags & MSG_CTRUNC)
        return timespec{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
            c->cmsg_len >= CMSG_LEN(sizeof(ReceiveStamps))) {
            ReceiveStamps stamps;
            std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
            return stamps.stamps[0];
        }
    }
    return timespec{};
}

int consumerTransport()
{
    return gAfInet == AF_INET6 ? transportUDP6 : transportUDP;
}

bool watch(int fd)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return epoll_ctl(watchFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

// The consumer socket stays registered with the watch while a caller has it, with no events:
// a change of its events costs the kernel less than taking it out and putting it back.
bool watchConsumerSocket(bool on)
{
    epoll_event event{};
    event.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    event.data.fd = udpClnSck;
    if (epoll_ctl(watchFd, EPOLL_CTL_MOD, udpClnSck, &event) == 0)
        return true;
    // A socket opened anew since the watch was made is registered once more.
    return on && errno == ENOENT && watch(udpClnSck);
}

void signal(int fd)
{
    const std::uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0 && errno != EAGAIN)
        feclog("cannot wake a reader of the consumer socket");
}

void drain(int fd)
{
    std::uint64_t count = 0;
    while (read(fd, &count, sizeof count) > 0) {
    }
}

void closeFd(int* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// The caller holds readerMutex.
void closeWatchFds()
{
    if (const int watch = watchFd.exchange(-1); watch >= 0)
        close(watch);
    closeFd(&loopWakeFd);
    closeFd(&callerWakeFd);
    callerReads = false;
}

} // namespace

void openConsumerWatch()
{
    // A receive thread's wake reads the descriptors under the mutex.
    std::lock_guard<std::mutex> lock(readerMutex);
    if (watchFd >= 0 || udpClnSck <= 0)
        return;
    watchFd = epoll_create1(EPOLL_CLOEXEC);
    loopWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    callerWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (watchFd >= 0 && loopWakeFd >= 0 && callerWakeFd >= 0 && watch(udpClnSck) && watch(loopWakeFd))
        return;
    // The receive loop then polls the socket itself and callers wait for it as they always did.
    feclog("consumer socket: no watch (%d)", errno);
    closeWatchFds();
}

// Under the readers' mutex: a reader under it (a caller that takes the socket or reads it)
// meets the socket open or its number 0, never a number closed and maybe given to another file.
void closeConsumerSocket()
{
    std::lock_guard<std::mutex> lock(readerMutex);
    closeWatchFds();
    if (const int sck = __atomic_exchange_n(&udpClnSck, 0, __ATOMIC_ACQ_REL); sck > 0)
        close(sck);
}

int consumerWatchFd()
{
    // Read beside a stop's close (a server pass of this process that polls the client's
    // sockets, when the stop could not have the server mutex): whole words, the watch or the
    // socket as it stands.
    const int watch = watchFd.load();
    return watch >= 0 ? watch : __atomic_load_n(&udpClnSck, __ATOMIC_ACQUIRE);
}

void resolveConsumerWatch(pollfd* set, int count)
{
    if (watchFd < 0)
        return;
    pollfd* entry = getFds(set, count, watchFd);
    if (entry == nullptr)
        return;
    const bool ready = (entry->revents & POLLIN) != 0;
    *entry = pollfd{udpClnSck, POLLIN, 0};
    if (!ready)
        return;
    epoll_event events[2];
    const int n = epoll_wait(watchFd, events, 2, 0);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == loopWakeFd)
            drain(loopWakeFd);
        else if (events[i].data.fd == udpClnSck)
            entry->revents = static_cast<short>(events[i].events & (POLLIN | POLLERR | POLLHUP));
    }
}

int readConsumerSocket(unsigned char* buffer, int size, SckAddr* from, bool asCaller)
{
    std::lock_guard<std::mutex> lock(readerMutex);
    if (callerReads != asCaller) {
        errno = EAGAIN;
        return -1;
    }
    if (udpClnSck <= 0) {
        errno = EBADF;
        return -1;
    }
    iovec bytes{buffer, static_cast<std::size_t>(size)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ReceiveStamps))];
    msghdr message{};
    message.msg_name = from;
    message.msg_namelen = sizeof *from;
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Never waits: another reader may have taken what the last poll saw.
    const ssize_t n = recvmsg(udpClnSck, &message, MSG_DONTWAIT);
    arrivalInHand = n >= 0 ? receiveStamp(message) : timespec{};
    if (n > 0) {
        lastSender = *from;
        senderUnwritten = true;
    }
    return static_cast<int>(n);
}

timespec datagramArrival()
{
    return arrivalInHand;
}

void forgetDatagramArrival()
{
    arrivalInHand = timespec{};
}

void stampConsumerDatagrams(int socket)
{
    const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    if (setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0)
        feclog("consumer socket: no receive time stamps (%d)", errno);
}

void noteSenderAddress(const SckAddr* from)
{
    std::lock_guard<std::mutex> lock(readerMutex);
    lastSender = *from;
    senderUnwritten = true;
}

void noteSenderText(const char* text)
{
    std::lock_guard<std::mutex> lock(readerMutex);
    std::snprintf(gFecAddrBuffer, sizeof gFecAddrBuffer, "%s", text);
    senderUnwritten = false;
}

void copySenderAddress(char* out, std::size_t size)
{
    if (out == nullptr || size == 0)
        return;
    std::lock_guard<std::mutex> lock(readerMutex);
    if (senderUnwritten)
        inetStrAdr(&lastSender, gFecAddrBuffer, 0);
    senderUnwritten = false;
    std::snprintf(out, size, "%.*s", static_cast<int>(sizeof gFecAddrBuffer), gFecAddrBuffer);
}

bool takeConsumerSocket()
{
    std::lock_guard<std::mutex> lock(readerMutex);
    if (callerReads || watchFd < 0 || udpClnSck <= 0)
        return false;
    if (!watchConsumerSocket(false))
        return false;
    callerReads = true;
    return true;
}

void returnConsumerSocket()
{
    std::lock_guard<std::mutex> lock(readerMutex);
    if (!callerReads)
        return;
    callerReads = false;
    // A datagram already waiting wakes the receive loop at once.
    if (!watchConsumerSocket(true))
        feclog("consumer socket: watch lost (%d)", errno);
}

void markCallerPolling(bool polling)
{
    callerPolling.store(polling);
}

int pollConsumerSocket(int ms)
{
    pollfd set[2];
    {
        // A stop meanwhile closed them: the caller's wait is over.
        std::lock_guard<std::mutex> lock(readerMutex);
        if (!callerReads)
            return 0;
        set[0] = pollfd{udpClnSck, POLLIN, 0};
        set[1] = pollfd{callerWakeFd, POLLIN, 0};
    }
    const int ready = poll(set, 2, ms);
    if (ready > 0 && (set[1].revents & POLLIN)) {
        std::lock_guard<std::mutex> lock(readerMutex);
        if (callerReads)
            drain(callerWakeFd);
    }
    return ready > 0 && (set[0].revents & (POLLIN | POLLERR)) ? 1 : 0;
}

// A wake may come from a connection's receive thread while the client closes: the descriptor
// is read and written under the lock that its close takes, never after it closed (when its
// number may already name another file).
void wakeConsumerSocketCaller()
{
    if (!callerPolling.load())
        return;
    std::lock_guard<std::mutex> lock(readerMutex);
    signal(callerWakeFd);
}

void wakeReceiveLoop()
{
    std::lock_guard<std::mutex> lock(readerMutex);
    signal(loopWakeFd);
}

int takeInAsCaller(unsigned char* buffer, int size)
{
    SckAddr from{};
    const int bytes = readConsumerSocket(buffer, size, &from, true);
    // Given back before the reception runs: a callback it runs may call synchronously itself.
    returnConsumerSocket();
    int taken = -1;
    if (bytes > 0)
        taken = vask::transportHooks.processData(0, buffer, &from, consumerTransport(), nullptr, bytes);
    forgetDatagramArrival();
    return taken;
}
