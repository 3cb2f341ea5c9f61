// Request datagrams through a server's intake and its scheduler, in this process so that a
// sanitizer sees every byte they read and write. After each datagram the clock steps as the
// datagram's tag asks and the scheduler makes a pass: subscriptions are served, delivered to
// the callers and, once the input ends and the clock runs on, expire. The server's transport
// runs as in a server (its sockets open on a free port offset, on loopback only: the process
// must run in a private network namespace), so that what a request makes the server send goes
// out from its datagram socket and arrives at the callers' sockets. The module's properties
// are of every kind a contract treats apart: plain numbers and a wave, an adjustable string
// list, a headed image and spectrum, a structure, one served in a thread of its own and one
// with a local history record (whose meta properties read it). Besides memory errors (each
// datagram is copied to a buffer of exactly its size) it checks that no reassembly slot counts
// more blocks than its transfer has or holds more than the server admits, that no contract
// keeps a larger input, and that the cycle's clean-up frees every slot of senders that went
// quiet. Its module trusts the count it is given: it reads every string of a string input.
// With own threads beside the passes, the runs the input holds meet the cycle's removals and
// flushes: a leak or a read of freed memory by a run that outlived what it points at is a
// finding too.
#include "request_intake_harness.h"
#include "fuzz_check.h"
#include "fuzz_clock.h"
#include "fuzz_datagrams.h"
#include "fuzz_server_transport.h"
#include "held_contract_threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/server_tables.h"
#include "vask/hstlib.h"
#include "vask/hstlib_read.h"
#include "vask/hstlib_tables.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_callers.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_flush.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_records.h"
#include "vask/srveng_startup.h"
#include "vask/srveng_removal.h"
#include "vask/srvip.h"
#include "vask/swaplib.h"
#include "vask/syslib_contract_thread.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_time.h"
#include "vask/tcycler.h"
#include "runtime/syslib_neighbours.h"
#include "vask/transport_hooks.h"

namespace {

constexpr long long admitted = 65535;
// The clock of every input starts here (13 December 2026, noon, universal time): the history
// record's points lie just before it.
constexpr double start = 1797163200.0;
// The steps the tag's bits 1-3 choose, in seconds: within a pass, a pass, a second, beyond
// twice an interval, a renewal's worth and more.
constexpr double steps[8] = {0, 0.01, 0.1, 0.25, 1, 2.5, 15, 120};

request_intake::OwnThreads mode = request_intake::OwnThreads::inPlace;
held_threads::ContractThreads& threads = held_threads::ContractThreads::instance();
pthread_t inputThread{};  // the thread that takes the inputs in

// A sleep takes its time on the clock at once: waits that sleep end as they would. A last call
// that waits for its own thread's run sleeps on the input's thread: that run comes back first.
int sleepOn(const timespec& d)
{
    if (mode == request_intake::OwnThreads::beside && pthread_equal(pthread_self(), inputThread))
        threads.letStepsRunsEnd();
    fuzz_clock::advance(d);
    return 0;
}

// An own thread's work is done in the scheduler's thread before the start returns: the
// scheduler finds its result at once, runs are the same for the same input, and no thread
// outlives the pass.
pthread_t runInPlace(Contract* contract)
{
    clThreadTask(contract);
    return pthread_self();
}
const vask::ContractThreadSeam inPlaceSeam{runInPlace};

std::atomic<int> calls{0};  // the module's answers change from call to call: data changes reach callers

// A run in a thread of its own asks who calls, as modules that log their callers do: the
// callers it learns are the run's, whatever the cycle did with them meanwhile.
void askWhoCalls()
{
    char names[10 * 16];
    unsigned char addresses[10 * 4];
    short levels[10];
    int count = 10;
    if (GetCallerInfo("TSTEQM", names, nullptr, addresses, levels, &count) == 0)
        FUZZ_CHECK(count >= 0);
}

int module(const char*, const char*, DTYPE* out, DTYPE* in, short)
{
    held_threads::ContractThreads::holdInModule();
    const int call = ++calls;
    if (mode == request_intake::OwnThreads::beside && !pthread_equal(pthread_self(), inputThread))
        askWhoCalls();
    if (in != nullptr && in->data != nullptr && (in->format == 569 || in->format == 572)) {
        const auto* strings = static_cast<char* const*>(in->data);
        std::size_t length = 0;
        for (std::uint32_t i = 0; i < in->elemCount; ++i)
            length += std::strlen(strings[i]);
        if (length > 0x7fffffff)
            return 14;
    }
    if (out == nullptr || out->data == nullptr)
        return 0;
    // Numbers only: the other formats' records stay as the engine made them.
    const std::uint32_t n = out->elemCount;
    switch (out->format) {
    case 512:
        for (std::uint32_t i = 0; i < n; ++i)
            static_cast<double*>(out->data)[i] = call + i;
        break;
    case 515:
        for (std::uint32_t i = 0; i < n; ++i)
            static_cast<std::int32_t*>(out->data)[i] = call / 2 + static_cast<std::int32_t>(i);
        break;
    case 517:
        for (std::uint32_t i = 0; i < n; ++i)
            static_cast<float*>(out->data)[i] = static_cast<float>(call % 3);
        break;
    default: break;
    }
    return 0;
}

struct Server {
    int receivers[2] = {-1, -1};  // the callers' ends: answers arrive here
    SckAddr callers[2]{};
    std::string home;
};

// The datagrams that arrived at the callers' sockets.
std::atomic<long long> arrived{0};

void registerOf(const char* name, int count, int format, const char* tag = "", int access = 3)
{
    DTYPE out{};
    out.elemCount = static_cast<std::uint32_t>(count);
    out.format = static_cast<std::int16_t>(format);
    std::snprintf(out.tag, sizeof out.tag, "%s", tag);
    DTYPE in{};
    in.format = static_cast<std::int16_t>(format);
    in.elemCount = static_cast<std::uint32_t>(count);
    std::snprintf(in.tag, sizeof in.tag, "%s", tag);
    if (RegisterPropertyInformation("TSTEQM", name, &out, &in, static_cast<short>(access), 0, 0, name, -1, nullptr) < 0)
        std::abort();
}

// The history record of VOLTS of DEV0: a ring of 100 points, 40 of them before the start.
void recordHistory()
{
    HistorySpec spec = defaultHSpec;
    spec.depthShort = 100;
    spec.depthLong = 1;
    if (AppendHistoryInformation("TSTEQM", "VOLTS", "DEV0", 1, 512, 101, &spec) != 0)
        std::abort();
    struct Pair {
        double value, time;
    } points[40];
    for (int k = 0; k < 40; ++k)
        points[k] = {static_cast<double>(k), start - 40 + k};
    setSTSData("TSTEQM", "VOLTS", "DEV0", 0, points, ftoi("DBLDBL"), 40);
}

// The module as every start of the server registers it.
void registerModule()
{
    RegisterEquipmentModule("TSTSRV", "TSTEQM", 100, module, nullptr, nullptr, 1000, nullptr);
    for (int i = 0; i < 4; ++i)
        RegisterDeviceName("TSTEQM", ("DEV" + std::to_string(i)).c_str(), i);
    RegisterProperty("TSTEQM", "SINE", 1000, ftoi("DOUBLE"), 3, "a wave");
    RegisterProperty("TSTEQM", "SETTING", 1, ftoi("INT32"), 3, "a setting");
    RegisterProperty("TSTEQM", "NAMES", 8, ftoi("STRING"), 3, "names");
    RegisterProperty("TSTEQM", "VOLTS", 1, ftoi("DOUBLE"), 3, "a recorded value");
    RegisterProperty("TSTEQM", "OWN", 4, ftoi("INT32"), 3, "served in a thread of its own");
    SetCallPropertyInSeparateThread("TSTEQM", "OWN", -1);
    registerOf("IMAGE", 4096, ftoi("IMAGE"));
    if (mode == request_intake::OwnThreads::beside)
        SetCallPropertyInSeparateThread("TSTEQM", "IMAGE", -1);
    registerOf("SPECTRUM", 64, ftoi("GSPECTRUM"));
    registerOf("PAIRS", 16, ftoi("KEYVALUE"));
    registerOf("POINTS", 2, ftoi("STRUCT"), "FzPoint");
    getExportListItem("TSTEQM")->initialized = -1;
}

Server& server()
{
    static Server s = [] {
        Server made;
        fuzz_server_transport::requireOnlyLoopback("request intake fuzz");
        static const vask::ClockSeam clock = {fuzz_clock::now, fuzz_clock::now, sleepOn};
        vask::setClockSeam(&clock);
        fuzz_clock::set(start);
        inputThread = pthread_self();
        vask::setContractThreadSeam(mode == request_intake::OwnThreads::beside ? &threads.seam : &inPlaceSeam);
        InitSystemMutexSet();
        SetRunAsServer();
        made.home = fuzz_server_transport::makeServerHome("request_intake_fuzz", "FUZZ");
        // The structure registry outlives a stop: the structure is made once.
        fillstruct("FzPoint", 0, 2, 515);
        fillstruct("FzPoint", 8, 1, 512);
        fillstruct("FzPoint", 16, 1, 767);
        registerModule();
        std::snprintf(arcDbPath, sizeof arcDbPath, "%shist/", made.home.c_str());
        recordHistory();
        fuzz_server_transport::start();
        // Two callers of the same host at two ports.
        for (int i = 0; i < 2; ++i) {
            made.receivers[i] = fuzz_server_transport::boundCaller();
            socklen_t length = sizeof made.callers[i];
            getsockname(made.receivers[i], reinterpret_cast<sockaddr*>(&made.callers[i]), &length);
        }
        return made;
    }();
    return s;
}

void drain(const Server& s)
{
    unsigned char b[65536];
    for (int fd : s.receivers)
        while (recv(fd, b, sizeof b, MSG_DONTWAIT) >= 0)
            ++arrived;
}

void checkTables()
{
    for (const AssemblyEntry& slot : conprg) {
        if (slot.assemblyState == 0)
            continue;
        FUZZ_CHECK(slot.nBlksIn <= slot.numBlks);
        FUZZ_CHECK(slot.length > 0 && slot.length <= admitted);
        FUZZ_CHECK(slot.buffer != nullptr);
    }
    for (int i = 0; i < ncontracts; ++i) {
        const Contract* c = ContractList[i];
        FUZZ_CHECK(c == nullptr || c->inBuf == nullptr || c->inBytes <= admitted);
    }
}

// One pass of the server cycle at the clock's time; in place, own threads it started run to
// their end.
void pass(const Server& s)
{
    threads.beginStep();
    double now = thisCycleTime;
    doScheduler(&now, 1000, 0, nullptr, nullptr);
    checkTables();
    drain(s);
}

// The console's flush: the runs the input holds are left to their threads after the bound,
// those of the flush's own last calls come back within it.
void flush(const Server& s)
{
    threads.beginStep();
    FUZZ_CHECK(flushContractTable() == 0);
    // The refusal that follows a flush is of the platform's time of day, which the input's
    // clock does not follow: the next datagrams are taken whatever the date.
    rejectEarlierThan = 0;
    drain(s);
}

// A stop of the server, or a warm restart, while the runs the input holds are out: the flush
// leaves them to their threads, and the server starts again with the module and its history
// record registered anew. What a left run still reads stays until it has ended.
void stopAndStartAgain(Server& s, bool warm)
{
    threads.beginStep();
    if (warm) {
        gWarmRestartCountdown = 0;
        SetPostSystemInitFunction(registerModule);
        _SystemReInit();
        SetPostSystemInitFunction(nullptr);
    } else {
        stopServerEngine();
        ServerExitCondition = 0;
        registerModule();
        fuzz_server_transport::start();
    }
    FUZZ_CHECK(getExportListItem("TSTEQM") != nullptr);
    if (hstTbl == nullptr)
        recordHistory();
    if (allocServerTables() != 0)
        std::abort();
    rejectEarlierThan = 0;
    drain(s);
}

// What the tag's bits 4-6 ask of the held runs before the pass.
void moveHeldRuns(std::uint8_t tag)
{
    if (mode != request_intake::OwnThreads::beside)
        return;
    if (tag & 0x20)
        threads.letIntoModule();
    if (tag & 0x10)
        threads.letEnd();
    else if (tag & 0x40)
        threads.letGo();
}

void clearTables()
{
    vasktest::clearServerTables();
    nExpiredContracts = 0;
}

// The callers go quiet: their subscriptions are served until they lapse, and the slots of
// senders that went quiet go once the cycle is more than 5 s on. Runs of threads of their own
// come back before each pass, as those of a module that works quickly do.
void goQuiet(const Server& s)
{
    for (double step : {1.0, 1.0, 5.0, 30.0, 300.0}) {
        if (mode == request_intake::OwnThreads::beside)
            threads.letEnd();
        fuzz_clock::set(thisCycleTime + step);
        pass(s);
    }
    CleanupStrandedDatagrams();
    for (const AssemblyEntry& slot : conprg)
        FUZZ_CHECK(slot.assemblyState == 0);
    FUZZ_CHECK(nBusyContractProgress == 0);
}

} // namespace

bool request_intake::take(const std::uint8_t* data, std::size_t size, OwnThreads chosen)
{
    static const OwnThreads first = chosen;  // the server is made once, for the first mode
    mode = first;
    Server& s = server();
    if (allocServerTables() != 0)
        std::abort();
    fuzz_clock::set(start);
    calls = 0;
    rejectEarlierThan = 0;
    MaxSystemTransportSize = static_cast<int>(admitted);
    gTransportCeiling = 0;
    const std::vector<fuzz_datagrams::Datagram> datagrams = fuzz_datagrams::split(data, size);
    bool whole = !datagrams.empty();
    for (const fuzz_datagrams::Datagram& d : datagrams) {
        whole = whole && d.whole;
        const std::size_t taken = d.bytes.size();
        ClnTblEntry* entry = taken > 0 ? LocateConsumerInList(&s.callers[d.tag & 1]) : nullptr;
        if (entry != nullptr) {
            entry->socket = udpSrvSck;
            entry->inetProtocol = transportUDP;
            std::vector<unsigned char> packet = d.bytes;
            const int cc = getConsumerRequest(entry, packet.data(), static_cast<int>(taken), static_cast<int>(taken));
            whole = whole && cc == 0;
            checkTables();
        }
        moveHeldRuns(d.tag);
        fuzz_clock::set(thisCycleTime + steps[(d.tag >> 1) & 7]);
        pass(s);
        // An empty datagram with bit 7 stops the server (bit 0 clear) or restarts it warm.
        if (mode == OwnThreads::beside && (d.tag & 0x80) && d.whole && taken == 0)
            stopAndStartAgain(s, (d.tag & 1) != 0);
        else if (mode == OwnThreads::beside && (d.tag & 0x80))
            flush(s);
    }
    goQuiet(s);
    if (mode == OwnThreads::beside) {
        // The last runs go into the module's call, and the flush meets them there.
        threads.letIntoModule();
        flush(s);
        threads.endAll();
    } else {
        // Every own thread has run to its end: a contract still marked as waiting for one
        // would never be answered, and a flush would wait for it.
        for (int i = 0; i < ncontracts; ++i)
            FUZZ_CHECK(!ownThreadStillRuns(ContractList[i]));
    }
    clearTables();
    drain(s);
    return whole;
}

long long request_intake::answersArrived()
{
    return arrived.load();
}
