/*
 * Runs the socket side of the server cycle, one pass for one call of AcceptIP. A pass gathers
 * listeners, connections, consoles and outside descriptors into a poll set on its stack, waits at
 * most the time getNextCycleTimeout grants, then accepts connections, reads requests and serves
 * consoles, or takes the error branch instead. The connection tables can change under other
 * threads, so they are read through copies, and a hold keeps the polled numbers open until the
 * pass ends. networkErrorCount carries failures from one pass to the next and decides when the
 * process gives up.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "srvip_internal.h"
#include "runtime/syslib_neighbours.h"
#include "runtime/ttycmd_neighbours.h"
#include "runtime/word_access.h"
#include "vask/clnip.h"
#include "vask/srveng_hooks.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

// Set to -1 after a poll and to 0 once a poll found something ready; getNextCycleTimeout deducts
// elapsed time from the next wait only when it is 0.
std::atomic<int> gSelectOnSysPoll{-1};
std::atomic<int> gTimeFdIdle{0};
std::atomic<long long> gTimeFdIdleUs{0};
std::atomic<int> gServerCycleNeedsScheduler{0};
std::atomic<unsigned> ReturnToServerCycle{0};
std::atomic<int> hasServerEvents{0}, hasClientEvents{0};
void (*socketAcceptEntryFcn)() = nullptr;
int gSystemCycleIdleTime = 0;

namespace {

constexpr int poll_set_size = vask::srvip::pollSetSize;
constexpr int external_capacity = 100;
constexpr int interrupted_poll_retries = 2;
constexpr int error_pass_sleep_ms = 10;
constexpr int abort_error_count = 100;
constexpr unsigned longest_elapsed_ms = 65535;

// Allocated by the first PollExternalDescriptor call with room for external_capacity entries; the
// first nExternalFds of them are in use.
pollfd* externalFds = nullptr;
int nExternalFds = 0;
// Consecutive passes whose poll failed or reported a broken descriptor.
int networkErrorCount = 0;

long long milliseconds(const timeval& tv)
{
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

timeval wallTimeval()
{
    const timespec now = vask::wallNow();
    return timeval{now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
}

// The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s gives 1000000 -
// 800000 = 200000.
long long microsecondsBetween(const timespec& from, const timespec& to)
{
    const long long us = (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1000000 + (to.tv_nsec - from.tv_nsec) / 1000;
    return us > 0 ? us : 0;
}

// A wall clock set back between the two readings counts as no time elapsed.
unsigned elapsedSince(const timeval& from, const timeval& to)
{
    const long long ms = milliseconds(to) - milliseconds(from);
    if (ms < 0)
        return 0;
    return ms > static_cast<long long>(longest_elapsed_ms) * 1000 ? longest_elapsed_ms : static_cast<unsigned>(ms);
}

// ReturnToClientCycle counts only when the client cycle shares this thread, since a wait here
// would then hold it up too.
bool hasPendingWork()
{
    return StaleData != 0 || ReturnToServerCycle != 0 || hasClientEvents != 0 || hasServerEvents != 0 ||
           (!gRunServerCycleInSeparateThread && ReturnToClientCycle != 0);
}

// A number of 0 stands for a socket that is not open, but descriptor 0 may be in the set as the
// console's input, so it must not pass for a listener.
bool readable(const pollfd* set, int count, int fd)
{
    const int at = getFdsIdx(set, count, fd);
    return fd > 0 && at >= 0 && (set[at].revents & POLLIN);
}

// Unlike readable, this accepts descriptor 0, which serveConsoles asks about; a descriptor outside
// the set reports no events.
short reventsOf(const pollfd* set, int count, int fd)
{
    const int at = getFdsIdx(set, count, fd);
    return at >= 0 ? set[at].revents : 0;
}

// POLLERR outranks POLLHUP, so an entry with both gives EIO. The EINTR of a hang-up is not taken
// for an interrupted poll, because AcceptIP tests for that only when poll itself returned -1.
int errnoOfEvents(short events)
{
    if (events & POLLERR)
        return EIO;
    return events & POLLHUP ? EINTR : EBADF;
}

// Polls, repeating an interrupted poll with no wait: the ready count or -1.
int pollServerSet(pollfd* set, int count, int waitMs, const timeval& passStart, timeval* now)
{
    const bool shared = !gRunServerCycleInSeparateThread;
    int ready = -1;
    long long waitedUs = 0;
    // At most three polls, and only the first may wait, so a signal cuts the wait short instead of
    // starting it again. If all three are interrupted the caller gets -1 with EINTR.
    for (int attempt = 0; attempt <= interrupted_poll_retries; ++attempt) {
        if (shared)
            gWaitingOnSelect = -1;
        const timespec pollStart = vask::monotonicNow();
        ready = poll(set, static_cast<nfds_t>(count), attempt == 0 ? waitMs : 0);
        // Kept because the clock readings and the accept hook may overwrite errno, which the
        // loop's test and the caller still need.
        const int error = errno;
        // Summed over the attempts: 4000 us until a signal and 15 us in the repeat give 4015.
        // gTimeFdIdle, by contrast, runs on the wall clock from the start of the pass.
        waitedUs += microsecondsBetween(pollStart, vask::monotonicNow());
        gTimeFdIdleUs = waitedUs;
        if (shared)
            gWaitingOnSelect = 0;
        gSelectOnSysPoll = -1;
        *now = wallTimeval();
        gTimeFdIdle = static_cast<int>(elapsedSince(passStart, *now));
        if (socketAcceptEntryFcn != nullptr)
            socketAcceptEntryFcn();
        errno = error;
        if (ready >= 0 || errno != EINTR)
            break;
    }
    return ready;
}

// The entries of a connection table, at most the poll set's size of them.
int copyTable(const vask::srvip::ConnectionTable& table, SrvSckEntry* into)
{
    return vask::srvip::copyEntries(table, into, poll_set_size);
}

void appendDaughter(pollfd* set, int* count, int sck)
{
    if (sck > 0 && *count < poll_set_size)
        set[(*count)++] = pollfd{sck, POLLIN, 0};
}

// Takes one connection from each readable listener; others still queued make the listener readable
// again at the next poll. A new connection joins the set with no events, so readRequests passes it
// over until a later pass finds it readable.
void acceptConnections(pollfd* set, int* count)
{
    using namespace vask::srvip;
    // A listener number of 0 switches a row off, as for the remote console when remote debugging
    // is not allowed.
    const struct {
        int listener;
        int kind;
        bool remoteConsole;
    } listeners[] = {{vask::loadWord(tcpSrvSck), transportTCP, false},
                     {vask::loadWord(tcpStrmSck), transportSTREAM, false},
                     {gAllowRemoteDebugging ? vask::loadWord(dbgSrvSck) : 0, transportDBGPIPE, true}};
    for (const auto& l : listeners) {
        if (!readable(set, *count, l.listener))
            continue;
        const int at = l.remoteConsole
                           ? AssignConnectionSocket(l.listener, familyTransport(l.kind), &nDBGsck, &dbgSckTbl, &dbgTableCapacity)
                           : AssignConnectionSocket(l.listener, familyTransport(l.kind), &nTCPsck, &tcpSckTbl, &tcpTableCapacity);
        if (at < 0)
            continue;
        SrvSckEntry entries[poll_set_size];
        const int n = l.remoteConsole ? copyTable(vask::srvip::remoteConsoles, entries) : copyTable(vask::srvip::tcpConnections, entries);
        // Another thread may have closed connections since the index was given, so it is checked
        // against the fresh copy.
        if (at < n)
            appendDaughter(set, count, entries[at].sck);
    }
}

void readRequests(pollfd* set, int count)
{
    using namespace vask::srvip;
    if (usedEntries(&nTCPsck) > 0)
        removeFlaggedBuckets();
    // A read may close its connection and move the later entries up: read from a copy.
    SrvSckEntry entries[poll_set_size];
    const int n = copyTable(vask::srvip::tcpConnections, entries);
    SrvSckEntry ready[poll_set_size];
    int nReady = 0;
    for (int i = 0; i < n; ++i)
        if (readable(set, count, entries[i].sck))
            ready[nReady++] = entries[i];
    // The result is not needed here: getConsumerIPAddress hands requests on and closes a failed
    // connection itself.
    for (int i = 0; i < nReady; ++i)
        getConsumerIPAddress(ready[i].sck, ready[i].transport);
    for (int sck : {vask::loadWord(udpSrvSck), vask::loadWord(netSrvSck)})
        if (readable(set, count, sck))
            getConsumerIPAddress(sck, familyTransport(transportUDP));
}

// Closes the connections of a table whose poll entries report a failure, and, while errors
// are being counted, the readable ones too. Each entry is judged once, from a copy: closing
// moves the later entries up.
void closeBrokenConnections(const vask::srvip::ConnectionTable& table, const pollfd* set, int count, bool remoteConsole)
{
    SrvSckEntry entries[poll_set_size];
    const int n = copyTable(table, entries);
    for (int i = 0; i < n; ++i) {
        const SrvSckEntry entry = entries[i];
        const short events = reventsOf(set, count, entry.sck);
        const bool broken = (events & vask::srvip::failureEvents) != 0;
        // The first broken entry sets the error count to 0, so entries after it are closed only
        // for their own failure. With a count of 1 and entries A readable, B hung up, C readable,
        // A and B are closed and C stays.
        if (!broken && !(networkErrorCount != 0 && (events & POLLIN)))
            continue;
        if (broken)
            networkErrorCount = 0;
        if (!remoteConsole && (vaskDebug >= 1 || errorDebug))
            dbglog("closing TCP socket %d due to error", entry.sck);
        if (remoteConsole)
            CloseConnectionSocket(entry.sck, transportDBGPIPE, 0);
        else
            CloseConnectionSocket(entry.sck, entry.transport, -1);
    }
}

void dumpPollSet(const pollfd* set, int count)
{
    feclogEx(3, "serious networking problem with the current socket descriptor set");
    feclogEx(3, "please check your networking environment, including your ethernet card!");
    feclogEx(3, "nfds = %d, dump of fds array:", count);
    for (int i = 0; i < count; ++i)
        if (set[i].fd > 0)
            feclogEx(3, "[%d] fd = %d, events = %d, revents = %d", i, set[i].fd, set[i].events, set[i].revents);
}

// The error branch of a pass: false when the pass must end at once.
bool handleNetworkErrors(const pollfd* set, int count, int failedFd)
{
    // Reported before the connections are closed, since closing a broken one clears the count. The
    // count therefore builds up only while the failure lies elsewhere, as with a listener or poll
    // itself.
    if (networkErrorCount != 0)
        rprtSckErr("AcceptIP", networkErrorCount > abort_error_count ? "abort" : "select",
                   failedFd > 0 ? failedFd : 0, 0, nullptr);
    closeBrokenConnections(vask::srvip::tcpConnections, set, count, false);
    closeBrokenConnections(vask::srvip::remoteConsoles, set, count, true);
    // With a limit of 100 this is reached when the count gets to 101, and not while the server is
    // already exiting.
    if (!ServerExitCondition && networkErrorCount > abort_error_count) {
        dumpPollSet(set, count);
        if (gDieOnSocketErrors) {
            if (dieFunction != nullptr)
                dieFunction("Serious Socket errors! Aborting the server process.");
            // Tested after dieFunction ran, so the hook can set it to call the exit off. The count
            // is not cleared then, and the next failing pass comes here again.
            if (gDieAnotherDay) {
                gDieAnotherDay = 0;
                return false;
            }
            dieFunction = nullptr;
            feclogEx(3, "aborting the server process ...");
            ExitEQPModules();
            std::exit(1);
        }
        // When the process is not to die, counting starts over, so the dump comes again only after
        // another 101 counted failures.
        networkErrorCount = 0;
    }
    // A lasting failure makes poll return at once; without this pause the passes would spin.
    millisleep(error_pass_sleep_ms);
    return true;
}

// The first entry that reports a failure: its descriptor, with errno set for it; or -1.
int firstFailedDescriptor(const pollfd* set, int count)
{
    // Set order decides when several entries fail. Descriptor 0 can be the answer, so callers
    // compare with 0 inclusively.
    for (int i = 0; i < count; ++i)
        if (set[i].revents & vask::srvip::failureEvents) {
            errno = errnoOfEvents(set[i].revents);
            return set[i].fd;
        }
    return -1;
}

// Runs before the pass looks for failures, so the local consoles are served even when a socket is
// broken.
void serveConsoles(pollfd* set, int count)
{
    if (foregroundTTY && (reventsOf(set, count, 0) & POLLIN)) {
        char line[vask::srvip::consoleLine + 1];
        if (GetCommandEx(0, line, sizeof line) > 0)
            InterpretCommand(line);
    }
    chkIpcClnLst(set, count);
}

void serveRemoteConsoles(pollfd* set, int count)
{
    SrvSckEntry consoles[poll_set_size];
    const int n = copyTable(vask::srvip::remoteConsoles, consoles);
    for (int i = 0; i < n; ++i)
        if (reventsOf(set, count, consoles[i].sck) != 0) {
            // The call gets the whole set, so one is made however many consoles have events.
            chkDbgClnLst(set, count);
            return;
        }
}

// The client's sockets follow the server's and get only the room those leave.
int buildPollSet(pollfd* set)
{
    int count = addServerSocketsToSet(set, 0, poll_set_size);
    if (!gRunServerCycleInSeparateThread)
        count = addClientSocketsToSet(set, count, poll_set_size);
    return count;
}

} // namespace

namespace vask::srvip {

int addExternalDescriptors(pollfd* set, int start, int end)
{
    int next = start;
    for (int i = 0; i < nExternalFds && next < end; ++i)
        set[next++] = pollfd{externalFds[i].fd, externalFds[i].events, 0};
    return next;
}

} // namespace vask::srvip

// Gives the time left of the cycle's deadband, or zero when work is waiting. The first call only
// starts the clock, so nothing is deducted from it.
timeval getNextCycleTimeout(const timeval* now)
{
    static bool started = false;
    static timeval lastCycle{};
    if (!started) {
        lastCycle = *now;
        started = true;
    }
    if (hasPendingWork()) {
        // Only this request is used up here; the other flags stay set for the code that acts on
        // them, and lastCycle is left as it was.
        ReturnToServerCycle = 0;
        return timeval{0, 0};
    }
    // Counted from the previous call that got this far. With a deadband of 100 ms and 30 ms gone
    // since then, the wait is 70 ms; after a poll that found nothing it is the full 100 ms.
    unsigned elapsed = gSelectOnSysPoll ? 0 : elapsedSince(lastCycle, *now);
    lastCycle = *now;
    const unsigned deadband = static_cast<unsigned>(gSystemCycleDeadband);
    if (elapsed > deadband)
        elapsed = deadband;
    const int idleMs = gSystemCycleDeadband - static_cast<int>(elapsed);
    vask::storeWord(gSystemCycleIdleTime, idleMs, std::memory_order_relaxed);
    // A negative deadband would otherwise reach poll as a negative timeout, which waits without
    // end.
    const int waitMs = idleMs < 0 ? 1 : idleMs;
    return timeval{waitMs / 1000, static_cast<suseconds_t>((waitMs % 1000) * 1000)};
}

// Returns the next free index. Sockets that are not open are skipped, and whatever does not fit
// before end is left out, so earlier entries win when room is short. An idle server cycle keeps
// only its consoles and local command sockets in the set.
int addServerSocketsToSet(pollfd* set, int start, int end)
{
    if (set == nullptr || start >= end)
        return start;
    int next = start;
    auto add = [&](int fd) {
        if (fd > 0 && next < end)
            set[next++] = pollfd{fd, POLLIN, 0};
    };
    if (!__atomic_load_n(&gServerCycleIdle, __ATOMIC_ACQUIRE)) {
        add(vask::loadWord(tcpSrvSck));
        add(vask::loadWord(tcpStrmSck));
        SrvSckEntry entries[poll_set_size];
        const int n = copyTable(vask::srvip::tcpConnections, entries);
        for (int i = 0; i < n; ++i)
            add(entries[i].sck);
        add(vask::loadWord(udpSrvSck));
        add(vask::loadWord(netSrvSck));
    }
    add(vask::loadWord(dbgSrvSck));
    {
        // Another thread's watch (the client cycle) reads it beside a start that makes it anew.
        SrvSckEntry consoles[poll_set_size];
        const int n = copyTable(vask::srvip::remoteConsoles, consoles);
        for (int i = 0; i < n; ++i)
            add(consoles[i].sck);
    }
    if (foregroundTTY) {
        if (next >= end)
            return next;
        // Written directly because add refuses descriptor 0.
        set[next++] = pollfd{0, POLLIN, 0};
    }
    add(vask::loadWord(ipcCmdSck));
    for (int i = 0; i < ipcClnLstSize; ++i)
        add(IPCfds[i]);
    if (!__atomic_load_n(&gServerCycleIdle, __ATOMIC_ACQUIRE))
        next = vask::srvip::addExternalDescriptors(set, next, end);
    return next;
}

// Answers -1 for a listener, datagram socket, connection or remote console of the server,
// otherwise 0.
int isServerSocket(int sck)
{
    if (sck <= 0)
        return 0;
    for (int s : {vask::loadWord(tcpSrvSck), vask::loadWord(tcpStrmSck), vask::loadWord(dbgSrvSck),
                  vask::loadWord(udpSrvSck), vask::loadWord(netSrvSck)})
        if (s == sck)
            return -1;
    SrvSckEntry entries[poll_set_size];
    const int n = copyTable(vask::srvip::tcpConnections, entries);
    for (int i = 0; i < n; ++i)
        if (entries[i].sck == sck)
            return -1;
    const int consoles = copyTable(vask::srvip::remoteConsoles, entries);
    for (int i = 0; i < consoles; ++i)
        if (entries[i].sck == sck)
            return -1;
    return 0;
}

int PollExternalDescriptor(int sck, short events)
{
    if (externalFds == nullptr) {
        externalFds = static_cast<pollfd*>(std::calloc(external_capacity, sizeof(pollfd)));
        if (externalFds == nullptr)
            return 60;
    }
    // A descriptor already listed just gets its new events, even when the list is full, since this
    // comes before the capacity check.
    for (int i = 0; i < nExternalFds; ++i)
        if (externalFds[i].fd == sck) {
            externalFds[i].events = events;
            return 0;
        }
    if (isServerSocket(sck))
        return 92;
    if (nExternalFds >= external_capacity)
        return 77;
    externalFds[nExternalFds++] = pollfd{sck, events, 0};
    return 0;
}

int IsInForeground()
{
    if (gIsCyclePollingMode)
        return -1;
    if (!foregroundTTY)
        return 0;
    pollfd entry{0, POLLIN, 0};
    // Polled without waiting, and only for failures: a terminal that has hung up no longer counts
    // as foreground, while one with no input does.
    if (poll(&entry, 1, 0) < 0 || (entry.revents & vask::srvip::failureEvents))
        return 0;
    return -1;
}

void AcceptIP(timeval* now)
{
    if (!vask::loadWord(ipLoaded) || now == nullptr)
        return;
    vask::srvip::closeStalledConsoles();
    // The pass runs beside a stop of another thread (the server cycle's own thread goes on
    // through the stop): every number it polls, reads and answers on stays open until it ends.
    const vask::srvip::ServerSocketsHeld held;
    pollfd set[poll_set_size];
    int count = buildPollSet(set);
    if (gIsCyclePollingMode) {
        // Nothing is polled in this mode: every entry is taken as readable, and a read of an empty
        // socket simply reports nothing to read. Sockets taken out are made inert afterwards, or
        // this loop would mark them again.
        for (int i = 0; i < count; ++i)
            set[i].revents = POLLIN;
        vask::srvip::skipSocketsTakenOut(set, count);
    } else {
        const timeval passStart = *now;
        const timeval wait = getNextCycleTimeout(now);
        if (count == 0) {
            millisleep(error_pass_sleep_ms);
            return;
        }
        const int ready = pollServerSet(set, count, static_cast<int>(milliseconds(wait)), passStart, now);
        // A stop may have shut sockets down during the wait, and their events must not be counted
        // as network failures below.
        if (ready > 0)
            vask::srvip::skipSocketsTakenOut(set, count);
        if (ready < 0) {
            // An interrupted wait ends the pass without counting as an error.
            if (errno == EINTR)
                return;
            ++networkErrorCount;
            if (handleNetworkErrors(set, count, -1))
                *now = wallTimeval();
            return;
        }
        // A timeout asks for the scheduler and leaves networkErrorCount as it stands; it is
        // cleared further down, by a pass with ready descriptors and no failure.
        if (ready == 0) {
            gServerCycleNeedsScheduler = -1;
            if (vaskDebug >= 6)
                dbglog("null request -> call scheduler");
            *now = wallTimeval();
            return;
        }
        gSelectOnSysPoll = 0;
        serveConsoles(set, count);
        const int failedFd = firstFailedDescriptor(set, count);
        if (failedFd >= 0) {
            ++networkErrorCount;
            if (handleNetworkErrors(set, count, failedFd))
                *now = wallTimeval();
            // A pass that saw a failure accepts and reads nothing; data on the connections that
            // remain is reported again by the next poll.
            return;
        }
        networkErrorCount = 0;
    }
    acceptConnections(set, &count);
    readRequests(set, count);
    serveRemoteConsoles(set, count);
    *now = wallTimeval();
}

void CleanupIP(timeval*)
{
}
