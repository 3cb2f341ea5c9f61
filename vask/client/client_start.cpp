/*
 * Brings the client up once per process start and fills the entry used for name-server requests.
 * initClient takes the client mutex and hands over to startLocked, which reads the environment,
 * creates the connection table if there is none, and sets up the error table, work area and IP
 * transport before it publishes gInitClientDone. A step that returns an error leaves that flag
 * unset, so the next initClient tries again. prepNameServerEntry needs connNameServer to exist and
 * reuses that one entry for each request, overwriting what the previous one left.
 */
#include "vask/client_start.h"

#include <strings.h>
#include <sys/socket.h>

#include <csignal>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "runtime/fixed_text.h"
#include "runtime/syslib_client_mutex.h"
#include "client_inherited.h"
#include "client_attach_hooks.h"
#include "client_links_process.h"
#include "client_sync_callers.h"
#include "vask/client_contbl.h"
#include "vask/clnip.h"
#include "vask/csvlib_text.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"
#include "vask/syslib_cycle_wake.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace {

using namespace vask::codes;
constexpr int nameServerMtu = 1212;

// Returns -1 when the variable is set and 0 when it is not, in which case the target keeps its
// value. Negative numbers and text that is no number both store 0 and still count as set.
int nonNegativeEnv(const char* name, int* target)
{
    const char* text = std::getenv(name);
    if (text == nullptr)
        return 0;
    const int value = std::atoi(text);
    *target = value < 0 ? 0 : value;
    return -1;
}

void readStartEnvironment()
{
    if (const char* console = std::getenv("VASK_CONSOLE"))
        foregroundTTY = strtobool(console) ? -1 : 0;
    // Only the first three letters count, in either case, so "tcp6" selects connected sockets as
    // well.
    if (const char* transport = std::getenv("VASK_TRANSPORT"); transport != nullptr && strncasecmp(transport, "TCP", 3) == 0)
        useConnectedSockets = -1;
    // Read after VASK_CONSOLE on purpose of order: a positive debug level turns the console on
    // even where that variable turned it off.
    if (nonNegativeEnv("VASK_DEBUG", &vaskDebug) && vaskDebug > 0)
        foregroundTTY = -1;
}

void catchBreaks()
{
    feclog("catch interrupt and terminate signals");
    // Made before a handler can need it: a handler cannot make it.
    vask::cycleWakeDescriptor();
    if (std::signal(SIGINT, sig_break) == SIG_ERR)
        feclog("cannot catch SIGINT");
    if (std::signal(SIGTERM, sig_break) == SIG_ERR)
        feclog("cannot catch SIGTERM");
}

// Runs with the client mutex held by initClient. Repeating it after a failure is expected, so a
// table or startup time that already exists is kept.
int startLocked()
{
    gClientIsClosing = 0;
    // The table a stop left to its synchronous calls is this start's now: a later stop decides
    // its free again.
    syncCallsForgetTableFree();
    noteLinksOfThisProcess();
    feclog("initializing client resources");
    readStartEnvironment();
    getSrvIPAddr();
    if (gSystemStartupTime == 0)
        gSystemStartupTime = static_cast<std::uint32_t>(vask::wallNow().tv_sec);
    whoami(nullptr);
    if (conTbl.load() == nullptr) {
        if (createConnectionTable() != 0)
            return cc_out_of_client_memory;
        feclog("Client Connection Table has allocated space for %d entries", gConTblCapacity);
    }
    // Read during the start, so the variable replaces a depth the program set earlier through
    // SetClnRecvQueueDepth.
    nonNegativeEnv("VASK_QUEUEDEPTH", &gClnRecvQueueDepth);
    int cc = initFecTable();
    if (cc == 0)
        cc = initClientTransport(0);
    if (cc != 0)
        return cc;
    if (gClnWorkAreaBytes <= 0) {
        feclogEx(2, "Client Work Space not allocated !!");
        return cc_not_allocated;
    }
    if (gCatchConsoleBreak)
        catchBreaks();
    // Stored last, with release order: a thread whose acquire load in initClient sees -1 also sees
    // everything set up above, without taking the mutex.
    gInitClientDone.store(-1, std::memory_order_release);
    return 0;
}

// The bytes of a name-server request's input; a request carries one block at most.
std::uint64_t nameServerInputBytes(const DTYPE* input)
{
    if (input == nullptr || input->data == nullptr)
        return 0;
    // Multiplied in 64 bits, so a huge element count cannot wrap round to a small size and slip
    // past the limit check in prepNameServerEntry.
    return std::uint64_t{input->elemCount} * static_cast<std::uint64_t>(GetFormatSize(input->format));
}

void setNameServerInput(ConTblEntry* e, const DTYPE* input)
{
    e->blkNum = 1;
    e->numBlks = 1;
    e->blockOffset = 0;
    e->mtu = nameServerMtu;
    const std::uint64_t bytes = nameServerInputBytes(input);
    // Null input, null data and a zero count all end here and travel as a request without input.
    if (bytes == 0) {
        e->sizeIn = 0;
        e->formatIn = vask::fmt::null;
        e->dataIn = nullptr;
        e->bytesTotal = e->bytesRemaining = e->blockSize = 0;
        return;
    }
    e->sizeIn = input->elemCount;
    e->formatIn = input->format;
    // The caller's pointer is stored, not a copy, so the data must stay valid until the request
    // has used it.
    e->dataIn = input->data;
    // The narrowing loses nothing, since prepNameServerEntry has already refused sizes of
    // nameServerMtu and above. One block carries it all, so the three counts are equal.
    e->bytesTotal = e->bytesRemaining = e->blockSize = static_cast<std::uint32_t>(bytes);
}

} // namespace

std::atomic<int> gInitClientDone{0};
std::uint32_t gSystemStartupTime = 0;
int gClnWorkAreaBytes = 0;

int initClient()
{
    letGoOfAnInheritedClient();
    // The quick way out for calls after a finished start; no mutex is needed.
    if (gInitClientDone.load(std::memory_order_acquire))
        return 0;
    if (InitSystemMutexSet() != 0) {
        feclogEx(2, "cannot initialize client resources : wait for client mutex failed!");
        return cc_semaphore_error;
    }
    // Claimed: a client cycle looping in another thread would keep the mutex from this wait.
    const vask::ClientMutexClaim starting(-1);
    if (!starting.held()) {
        feclogEx(2, "cannot initialize client resources : wait for client mutex failed!");
        return cc_semaphore_error;
    }
    int cc = 0;
    // Checked again under the mutex: another thread may have finished the start while this one
    // waited, and a second run would redo it.
    if (!gInitClientDone) {
        cc = startLocked();
        if (cc != 0)
            feclogEx(2, "initializing client resources failed : %.32s", cc2str(cc));
    }
    return cc;
}

int initClientTransport(int mode)
{
    if (const char* standAlone = std::getenv("VASK_STANDALONE")) {
        // Look-ups of calls beside a start again read it: written only when it changes.
        const int alone = strcasecmp(standAlone, "TRUE") == 0 ? -1 : 0;
        if (gSystemRunningStandAlone != alone)
            gSystemRunningStandAlone = alone;
    }
    if (const int cc = initControlStructs(); cc != 0)
        feclogEx(2, "cannot initialize control structs : %.32s", cc2str(cc));
    if (const int cc = initClnWorkArea(clnWorkAreaSize); cc != 0)
        return cc;
    return initIPClient(mode);
}

// Allocates nothing, only records how many bytes are usable. A refused size leaves the earlier
// count as it was.
int initClnWorkArea(int size)
{
    // Both areas are fixed buffers of the transport: a larger size cannot be had.
    if (size <= 0 || size > clnWorkAreaSize)
        return cc_out_of_client_memory;
    gClnWorkAreaBytes = size;
    return 0;
}

// Both refusals come before the first write, so a failed call leaves the entry unchanged. Input of
// 1211 bytes is accepted, 1212 is not.
int prepNameServerEntry(DTYPE* output, DTYPE* input, const char*, const char*, const char* device,
                        const char* property)
{
    ConTblEntry* e = connNameServer;
    if (e == nullptr)
        return cc_not_allocated;
    // Input that does not fit one block cannot travel: refused, not sent without it.
    if (nameServerInputBytes(input) >= nameServerMtu)
        return cc_invalid_transport_size;
    e->protocolLevel = gVaskProtocol;
    e->transport = gAfInet == AF_INET6 ? 512 : 8;
    std::memset(e->devName, 0, sizeof e->devName);
    std::memset(e->prpName, 0, sizeof e->prpName);
    vask::copyToField(e->devName, sizeof e->devName, device);
    vask::copyToField(e->prpName, sizeof e->prpName, property);
    std::snprintf(e->linkKey, sizeof e->linkKey, "ENS");
    e->sizeOut = output != nullptr ? output->elemCount : 0;
    e->formatOut = output != nullptr ? output->format : vask::fmt::null;
    e->dataOut = output != nullptr ? output->data : nullptr;
    setNameServerInput(e, input);
    e->isPending = 1;
    e->hasData = e->needsNotification = e->waiting = e->noQueue = 0;
    e->isClosing = 0;
    // Buffers left from the entry's previous use are freed here. The pointers must be cleared too,
    // or the next request would free them a second time.
    for (void** owned : {&e->blockBuffer, &e->lastData, &e->adjustableBuffer}) {
        std::free(*owned);
        *owned = nullptr;
    }
    std::free(e->blockMap);
    e->blockMap = nullptr;
    std::free(e->tolerance);
    e->tolerance = nullptr;
    return 0;
}
