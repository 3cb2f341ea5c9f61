/*
 * Walks the contract table, calls the contracts that are due, and sends what their clients are
 * owed. For each contract a pass ends stale entries, decides whether it is due, runs it, compares
 * the new output with the last and marks a transfer reason on each client entry. Delivery starts
 * only after the walk and goes on while StaleData is not zero; result signals follow it. The
 * kernel mutex guards all of this: a pass takes it itself except in mode 1, whose caller must
 * already hold it.
 */
#include <sys/time.h>

#include <cmath>
#include <cstring>

#include "runtime/word_access.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/iplib_bucket.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_server.h"
#include "srveng_answers.h"
#include "vask/srveng_attach.h"
#include "vask/srveng_contract.h"
#include "srveng_delivery.h"
#include "vask/srveng_processes.h"
#include "vask/srveng_hooks.h"
#include "vask/almlib_watch.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_records.h"
#include "vask/srveng_removal.h"
#include "vask/srveng_stock.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace vask {
// Describes the latest pass and counts them all; written under the kernel mutex.
SchedulerRecord schedulerRecord;
}

namespace {

// The passes this thread runs, one inside another when a module's call schedules.
thread_local int passDepth = 0;

// Ties the depth count to a scope so that it is right again on every way out; a copy would count
// down twice for one count up, so copying is barred.
class InPass {
public:
    InPass() { ++passDepth; }
    ~InPass() { --passDepth; }
    InPass(const InPass&) = delete;
    InPass& operator=(const InPass&) = delete;
};

} // namespace

// Answers for the calling thread alone. _SystemSchedulePropertyEx asks it so that a module
// scheduling inside its own call does not start a pass that would call it again.
bool inSchedulerPass()
{
    return passDepth > 0;
}

// Rounds down, so a stamp even a fraction of a millisecond ahead of now gives -1 and not 0;
// serveContract relies on the sign to notice a clock set back. From 10 s 500000 us to 12.0 it
// gives 1500.
long msSince(long seconds, long microseconds, double now)
{
    return static_cast<long>(std::floor((now - (static_cast<double>(seconds) + microseconds / 1e6)) * 1000.0));
}

namespace {

using namespace vask::codes;
constexpr int lastCallBit = 0x80, writeAccess = 0x2;
constexpr int signalMissed = 4, signalDelayed = 8, signalResult = 0x10;
constexpr int stateServing = 6, stateCalling = 7;
constexpr int timerDriven = 0x7fff, ackedCounter = 10;

double wallClock()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

// The caller's clock when it hands one in (tests step it), else the system's.
double clockOf(const double* now)
{
    return now != nullptr && *now > 0 ? *now : wallClock();
}

// Rounding can reach a full million microseconds: 5.9999997 gives 5 s and 1000000 us, which is
// carried over to 6 s and 0 us.
void splitTime(double t, long& seconds, long& microseconds)
{
    seconds = static_cast<long>(t);
    microseconds = static_cast<long>(std::lround((t - static_cast<double>(seconds)) * 1e6));
    if (microseconds >= 1000000) {
        ++seconds;
        microseconds -= 1000000;
    }
}

void signalContract(Contract* c, int signal, int value)
{
    sendPrpSignal(c->prpEntry, signal, c->id, value);
    if (c->eqmEntry != nullptr)
        sendContractSignal(c->eqmEntry->localName, c->header.device, c->header.property, signal, value);
}

// The number of bytes compared and copied for a contract's output. Ten elements of 4 bytes with an
// 8-byte format header give 48; a format without an element size gives 0, which turns the
// comparison off.
int outputLength(const Contract* c)
{
    const int format = c->header.outputFormat + 512;
    const int element = GetFormatSize(format);
    if (element <= 0)
        return 0;
    if (isAdjustableLengthFormat(format) || format == 519)
        return c->outCapacity;
    return c->header.outputSize * element + GetFormatHeaderSize(format);
}

// Compares addresses only and never looks into the client, so it can be asked about a pointer
// whose client has left the table.
bool clientInTable(const ClnTblEntry* client)
{
    for (int i = 0; ClnTbl != nullptr && i < nconsumers; ++i)
        if (ClnTbl[i] == client)
            return true;
    return false;
}

// Clients still owed the last result: the contract waits for them.
bool stillPending(Contract* c)
{
    if (c->nPending <= 0)
        return false;
    int pending = 0;
    // Counts the entries afresh, as nPending alone may still include clients that are gone. An
    // entry linked to itself ends the walk, here and in the other client loops.
    for (ContractClient* e = c->clients; e != nullptr;) {
        ContractClient* next = e->next != e ? e->next : nullptr;
        if (!clientInTable(e->client)) {
            // Every entry of that client leaves, the next one maybe too: the walk starts over.
            removePhantomClientFromContracts(e->client, "not found in client table", -1);
            // The walk restarts from the head, so the entries counted so far must not count twice.
            pending = 0;
            next = c->clients;
        } else if (e->xferReason != 0) {
            ++pending;
        }
        e = next;
    }
    if (pending == 0) {
        c->nPending = 0;
        return false;
    }
    return true;
}

// What one pass keeps between its contracts.
struct Pass {
    // 0 is the server cycle, which also keeps gServerCycleState; 1 runs under the caller's mutex
    // and may serve one client only; 2 passes over contracts that have a thread of their own.
    int mode = 0;
    double now = 0;
    // The stamp for last calls and deliveries: now, or its whole second for synchronized
    // contracts.
    double aligned = 0;
    // Stays set for the rest of the pass, so contracts served later have their clients' delivery
    // stamps reset too.
    bool clockStepped = false;
    bool offsetCorrected = false;
    bool propertySignals = false;
    int active = 0;
    // A module's schedule's own pass: the only module it calls (null: every module).
    const ExportListItem* onlyModule = nullptr;
};

// Steps 4 to 13 of one contract; false when the walk goes on to the next one at once.
void serveContract(Pass& pass, int index, ClnTblEntry* only)
{
    Contract* c = ContractList[index];
    // Before its clients are counted: a contract whose last entry ends here goes in this pass.
    endEntriesNotRenewed(c, pass.now);
    // Counted ahead of the mode and module filters, since the end of the pass derives the expired
    // count for the whole table from it.
    if (c->state == contractActive)
        ++pass.active;
    if (pass.mode == 2 && c->separateThread)
        return;
    if (pass.onlyModule != nullptr && c->eqmEntry != pass.onlyModule)
        return;
    char key[512];  // read as text only: the first byte ends it unless a debug level fills it
    key[0] = '\0';
    if (vaskDebug)
        getContractKey(key, index);
    // The closing call has to run before the removal, while the contract still has its table
    // entry.
    if (c->state == contractActive && c->nClients == 0) {
        if (c->header.access & lastCallBit) {
            if (vaskDebug > 1)
                dbglog("[%d] %.256s going out of scope with no clients", index, key);
            lastContractCall(c);
        }
        if (removeContractTableEntry(index) == 0)
            ++nExpiredContracts;
        return;
    }
    if (c->prpEntry != nullptr && c->prpEntry->signalFunction != nullptr)
        pass.propertySignals = true;
    const int length = outputLength(c);

    long elapsed = msSince(c->lastCallSeconds, c->lastCallMicroseconds, pass.now);
    // A last call in the future means the clock was set back. The contract is stamped anew and
    // treated as exactly due, so it neither stalls nor counts as missed. With the clock 5 s back,
    // elapsed is -5000 and the data offset grows by 5, which keeps data timestamps continuous;
    // this is done once a pass, or each contract would add its own 5 s.
    if (elapsed < 0) {
        splitTime(pass.now, c->lastCallSeconds, c->lastCallMicroseconds);
        pass.clockStepped = true;
        if (!pass.offsetCorrected && static_cast<long>(gDataTimeStampOffset) != 0) {
            pass.offsetCorrected = true;
            gDataTimeStampOffset -= elapsed / 1000.0;
            msglog(0,
                   "synchronization correction (applied): system clock set back %d msec -> adjust data timestamp "
                   "offset to %g",
                   static_cast<int>(-elapsed), gDataTimeStampOffset);
        }
        elapsed = c->pollingInterval;
    }
    // Not due yet. Mode 1 still repeats a renegotiation whose flag was left in the last return
    // code.
    if (elapsed < c->pollingInterval) {
        if (pass.mode == 1 && (c->lastReturnCode & contractWithData))
            renegotiateContract(c, c->lastReturnCode);
        return;
    }
    // An expired contract lingers for three intervals: at 1000 ms it goes in the first pass that
    // finds more than 3000 ms elapsed.
    if (c->state == contractExpired && c->nClients == 0) {
        if (elapsed > 3L * c->pollingInterval && removeContractTableEntry(index) == 0)
            --nExpiredContracts;
        return;
    }
    // At an interval of 1000 ms, 2000 elapsed is a miss and 1999 is not. The upper bound leaves
    // out contracts never called and those a schedule set to second 1, whose elapsed time is huge
    // without any delay.
    if (elapsed <= 65534 && elapsed >= 2L * c->pollingInterval) {
        msglog(0, "[%d] %.256s missed last schedule (%d vs %d)", index, key, static_cast<int>(elapsed),
               2 * c->pollingInterval);
        ++c->misses;
        vask::addWord(gContractMisses, 1u);
        signalContract(c, signalMissed, c->sigStatus);
    }
    // A contract is not run again while a client is still owed its last result. Raising StaleData
    // makes this pass try the delivery, and the untouched last call keeps the contract due.
    if (stillPending(c)) {
        if (vaskDebug > 1)
            dbglog("[%d] %.256s still pending", index, key);
        ++StaleData;
        ++c->delays;
        vask::addWord(gContractDelays, 1u);
        signalContract(c, signalDelayed, c->sigStatus);
        return;
    }

    // Kept over repeated not-ready answers and cleared once a result is in, so the wait is
    // measured from the first attempt.
    if (c->callStartSeconds == 0)
        splitTime(pass.now, c->callStartSeconds, c->callStartMicroseconds);
    pass.aligned = pass.now;
    const double fraction = pass.now - std::floor(pass.now);
    // Stamping the whole second stops the schedule from drifting: a 1000 ms contract called at
    // 20.013 is stamped 20.000 and is due again at 21.000, not at 21.013.
    if (c->pollingInterval % 1000 == 0 && static_cast<int>(c->sizeElements) < gPacketMtu - 56 &&
        gSynchronizeContracts && fraction * 1000.0 < 2.0 * (1000 - gSystemTick))
        pass.aligned = std::floor(pass.now);
    gServerDataTimeStamp = pass.now + gDataTimeStampOffset;

    // The only client is on its last renewal, so the module is told that this is the last call.
    // Clients not in single mode get a reason in advance, so the final result goes out even if
    // unchanged. Flag 0x4, set below after a not-ready answer, keeps the bit from being set again.
    if (c->clients != nullptr && c->nClients == 1 && c->clients->renewalCounter == 1 && !(c->flags & 0x4)) {
        c->header.access |= lastCallBit;
        if ((c->clients->mode & 7) != modeSingle) {
            c->clients->xferReason = 0x10;
            ++StaleData;
        }
    }

    if (pass.mode == 0)
        gServerCycleState = stateCalling;
    int result = doContract(c, -1);
    bool changed = false, send = false;
    // This branch returns before the last call is stamped, so the contract stays due and the next
    // pass tries again; the last-call bit is withdrawn because that call has not been completed.
    if (result == cc_call_not_ready) {
        c->header.access &= static_cast<std::uint8_t>(~lastCallBit);
        // A module not ready cancels what its callers are owed, and the mark tells its next run
        // so. A run of the contract's own thread that is still out has not answered yet: the
        // deliveries owed meanwhile go with the run's result once it is collected. None of them
        // holds the collection back.
        c->nPending = 0;
        if (c->ownRun == nullptr) {
            c->flags |= 0x4;
            for (ContractClient* e = c->clients; e != nullptr; e = e->next != e ? e->next : nullptr)
                e->xferReason = 0;
        }
        const long waited = msSince(c->callStartSeconds, c->callStartMicroseconds, pass.now);
        if (vaskDebug > 2 && waited > c->pollingInterval + 500)
            dbglog("%.256s not ready for %d msecs", key, static_cast<int>(waited));
        // A single caller that has given up holds no place in the client table meanwhile.
        releaseSingleCallersPastTheirWait(c, pass.now);
        return;
    }
    bool success = result == 0;
    // The code sits in the low 12 bits and the flags above it: 0x104a splits into code 74 and flag
    // 0x1000.
    const int low = result & 0xfff;
    const bool redirected = low == 121 || low == 130;
    // The module's words on a code its application registered go out with this contract's
    // result: the module's next call, of any contract, clears them.
    if (low >= GetErrorListSize() && c->eqmEntry != nullptr)
        std::memcpy(c->statusText, c->eqmEntry->callInfo, sizeof c->statusText);
    // Must come first: the next branch reads callInfo through eqmEntry, which is known not to be
    // null only once this test has failed.
    if ((low == 157 || low == 167 || redirected) && c->eqmEntry == nullptr) {
        result = cc_nonexistent_element;
    } else if (redirected && !redirectionUsable(c->eqmEntry->callInfo, sizeof c->eqmEntry->callInfo)) {
        // A target naming this very process would send the caller round in a circle.
        result = cc_configuration_error;
    } else if (low == cc_access_denied || low == 157 || low == 167 || redirected) {
        if (c->eqmEntry != nullptr)
            std::memcpy(c->statusText, c->eqmEntry->callInfo, sizeof c->statusText);
    } else if (result != 0) {
        // Without buffers there is nothing to renegotiate, so only the plain code is kept.
        // Otherwise a flagged result counts as a success and its output is compared below, while a
        // code without flags stays a failure.
        if (length != 0 && (c->deliveryBuf == nullptr || c->outBuf == nullptr)) {
            result = low;
        } else if (result & 0xf000) {
            const int renegotiated = renegotiateContract(c, low);
            // If renegotiation fails, the flag stays in lastReturnCode, where a later mode 1 pass
            // finds it and tries again.
            if (renegotiated == 0)
                result &= ~contractWithData;
            result &= ~contractSizeChanged;
            success = true;
        }
    }
    if (success) {
        if (pass.mode == 0)
            gServerCycleState = stateServing;
        if (c->header.access & writeAccess)
            appendWriteAccessTable(c);
        // deliveryBuf holds the output last taken as changed and is the reference for the next
        // run. With noCompare every successful run of an active contract with output counts as
        // changed, and nothing is copied.
        if (length != 0 && c->state == contractActive &&
            (c->noCompare || (c->outBuf != c->deliveryBuf && c->deliveryBuf != nullptr &&
                              std::memcmp(c->outBuf, c->deliveryBuf, static_cast<std::size_t>(length)) != 0))) {
            if (!c->noCompare)
                std::memcpy(c->deliveryBuf, c->outBuf, static_cast<std::size_t>(length));
            changed = send = true;
        } else {
            // Unchanged data is still sent once more than 59 seconds have gone by since the last
            // send.
            send = msSince(c->lastSentSeconds, c->lastSentMicroseconds, pass.now) > 59000;
        }
    }

    if (result != 0)
        send = true;
    // Has to be read before the last call is stamped below. A schedule sets second 1 and not 0, so
    // a contract it makes due is not taken for a new one.
    const bool firstCall = c->lastCallSeconds == 0;
    const double stamp = firstCall ? pass.now : pass.aligned;
    if (send)
        splitTime(stamp, c->lastSentSeconds, c->lastSentMicroseconds);
    // Reached when stripping the flags has left the bare not-ready code. Clients see a time-out,
    // and the last call stays unstamped, so the contract remains due.
    if (result == cc_call_not_ready) {
        if (vaskDebug)
            dbglog("return code not_ready changed to operation_timeout");
        result = cc_operation_timeout;
    } else {
        splitTime(stamp, c->lastCallSeconds, c->lastCallMicroseconds);
        c->sigStatus = cc_not_signalled;
    }
    c->callStartSeconds = c->callStartMicroseconds = 0;
    c->lastReturnCode = result;

    for (ContractClient* e = c->clients; e != nullptr; e = e->next != e ? e->next : nullptr) {
        if (only != nullptr && e->client != only)
            continue;
        // An entry with no renewals left gets no new result, but StaleData is still raised so that
        // a delivery pass runs.
        if (e->renewalCounter == 0) {
            ++StaleData;
            continue;
        }
        e->compCode = static_cast<std::int16_t>(result);
        if (firstCall) {
            e->lastDeliverySeconds = e->lastDeliveryMicroseconds = 0;
            e->xferReason |= 0x08;
        }
        // The old delivery stamps may lie in the future and would hold timed clients back until
        // the clock caught up.
        if (pass.clockStepped) {
            e->lastDeliverySeconds = c->lastCallSeconds;
            e->lastDeliveryMicroseconds = c->lastCallMicroseconds;
        }
        if (result != 0)
            e->xferReason |= 0x40;
        const int mode = e->mode & 7;
        // Data-change and event clients are served when there is something to send, the others
        // when their own interval is up. Since 0x7fff & 7 is 7, the whole mode is compared as well
        // to keep timer-driven entries out of the first branch. With an interval of 1000 and a
        // tick of 10, more than 990 ms is enough, so arriving a tick early does not cost a whole
        // cycle.
        if ((mode == modeDataChange || mode == modeEvent) && e->mode != timerDriven) {
            if (send && !(mode == modeEvent && firstCall))
                e->xferReason |= changed ? 0x02 : 0x04;
            // The counter value set here is picked up at the end of the loop, which makes the
            // client timer-driven at the contract's interval; later passes then send to it whether
            // or not the data changes.
            if (changed && gRequireAcknowledgments && e->client != nullptr &&
                (e->client->inetProtocol & (transportUDP | transportUDP6)))
                e->renewalCounter = ackedCounter;
        } else if (msSince(e->lastDeliverySeconds, e->lastDeliveryMicroseconds, pass.now) >
                   e->pollingInterval - gSystemTick) {
            e->xferReason |= changed ? 0x02 : 0x10;
        }
        // nPending holds back the contract's next call until these deliveries are done, and
        // StaleData starts the delivery loop.
        if (e->xferReason != 0) {
            c->sigDue = -1;
            ++c->nPending;
            splitTime(stamp, e->lastDeliverySeconds, e->lastDeliveryMicroseconds);
            ++StaleData;
        }
        if (e->renewalCounter == ackedCounter) {
            e->mode = timerDriven;
            e->pollingInterval = c->pollingInterval;
        }
    }
}

// Step 15: delivery passes while results are owed, paced by the burst limit.
void deliver(double* now, ClnTblEntry* client, Contract* contract)
{
    int passes = 0;
    // The guard ends the loop should StaleData never reach zero. With a limit of 10, passes stands
    // at 11 in the twelfth round, which is the first to pause.
    for (int guard = 0; StaleData != 0 && guard < 100000; ++guard) {
        const int before = StaleData;
        const int limit = doDelivery(now, client, contract, 0);
        if (limit <= 0) {
            // A round that returns no limit must not lose what is owed, so the count from before
            // it is put back and the burst starts over.
            StaleData = before;
            passes = 0;
        } else if (limit < passes) {
            while (doDelivery(now, client, contract, 1) < 0) {
            }
            if (gCycleMicroDelay > 0)
                usleep(static_cast<useconds_t>(gCycleMicroDelay));
            else if (gCycleDelay != 0)
                millisleep(gCycleDelay);
            vask::addWord(gBurstLimitReachedCount, 1u);
            if (vaskDebug)
                dbglog("server burst limit %d reached", limit);
            passes = 0;
        }
        ++passes;
    }
}

// Runs after delivery and sends one result signal per contract, however many clients marked it
// due. With no listener at all the walk is skipped.
void sendDueSignals(Contract* only, bool propertySignals)
{
    if (!hasContractSignalFunction() && !propertySignals)
        return;
    for (int i = 0; ContractList != nullptr && i < ncontracts; ++i) {
        Contract* c = ContractList[i];
        if (c == nullptr || (only != nullptr && c != only) || c->state == contractAvailable || !c->sigDue)
            continue;
        if (c->eqmEntry != nullptr)
            sendContractSignal(c->eqmEntry->localName, c->header.device, c->header.property, signalResult,
                               c->lastReturnCode);
        sendPrpSignal(c->prpEntry, signalResult, c->id, c->lastReturnCode);
        c->sigDue = 0;
    }
}

} // namespace

namespace {

// Returns cc_call_not_ready, with no contract touched, when the mutex is not had within wait; mode
// 1 does not use wait.
int schedulerPass(double* now, int wait, int mode, ClnTblEntry* client, Contract* contract,
                  const ExportListItem* onlyModule)
{
    const bool locked = mode != 1;
    if (mode == 0)
        gServerCycleState = stateServing;
    if (locked && WaitForMutex(hSystemKernelMutex, wait) != 0)
        return cc_call_not_ready;
    // Under the kernel mutex (mode 1's caller holds it): a module's schedule runs passes in
    // its own thread beside the cycle's.
    ++vask::schedulerRecord.calls;
    vask::schedulerRecord.mode = mode;
    vask::schedulerRecord.client = client;
    vask::schedulerRecord.contract = contract;
    const InPass inPass;
    // A module's own pass (in that module's thread, perhaps under its protection or in a link
    // callback) leaves the deferred schedules and their watch reads, which call other modules,
    // to the next full pass.
    const bool watchedRead = locked && onlyModule == nullptr && markDeferredSchedules();
    Pass pass;
    pass.mode = mode;
    pass.now = clockOf(now);
    pass.onlyModule = onlyModule;
    if (ContractList != nullptr) {
        int first = 0, last = ncontracts;
        if (contract != nullptr) {
            first = contract->index;
            last = first + 1;
        }
        // ncontracts is read again on each turn because calls made during the walk can change the
        // table; a negative index serves nothing.
        for (int i = first; i >= 0 && i < last && i < ncontracts; ++i) {
            Contract* c = ContractList[i];
            if (c == nullptr || c->state == contractAvailable)
                continue;
            serveContract(pass, i, mode == 1 ? client : nullptr);
        }
        // Only a walk over the whole table has counted every active contract, so a pass for one
        // contract must not correct the total.
        if (locked && contract == nullptr && ncontracts - pass.active != nExpiredContracts) {
            if (vaskDebug)
                dbglog("adjust number expired contracts from %d to %d", nExpiredContracts, ncontracts - pass.active);
            nExpiredContracts = ncontracts - pass.active;
        }
    }
    deliver(now, mode == 1 ? client : nullptr, mode == 1 ? contract : nullptr);
    sendDueSignals(mode == 1 ? contract : nullptr, pass.propertySignals);
    publishContractChanges();
    if (locked)
        ReleaseSystemMutex(hSystemKernelMutex);
    // Comes after this pass has given up its hold on the kernel mutex, but still counts as inside
    // the pass: a module that schedules from here starts no further one.
    if (watchedRead && almWatchList != nullptr)
        checkAlarmsInWatchTable();
    return 0;
}

} // namespace

// A contract given here limits the walk in any mode, while client has an effect only in mode 1.
int doScheduler(double* now, int wait, int mode, ClnTblEntry* client, Contract* contract)
{
    return schedulerPass(now, wait, mode, client, contract, nullptr);
}

// Only the calls are limited to the module: delivery and signals still cover all contracts. Mode 2
// leaves gServerCycleState to the server cycle, which may be running beside this thread.
int doSchedulerOfModule(double* now, int wait, const ExportListItem* module)
{
    return schedulerPass(now, wait, 2, nullptr, nullptr, module);
}
