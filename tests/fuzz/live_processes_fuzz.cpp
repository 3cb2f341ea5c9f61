// Client processes that live behind a server's callers' ports and renew what they are asked to
// renew, against the server's intake and scheduler in this process (live_processes_fuzz.h).
// The processes are the harness's model of clients: each knows its links (id, start time,
// property, device, mode, interval), reads the deliveries the server sends to its port and
// answers a delivery whose counter asks for a renewal with the link's request again, as the
// client's reception and cycle do. A subscription the server held for a live process that
// then has no entry at the server, although every ask that reached the process was answered
// at once, ended without an ask: a finding.

#include "live_processes_fuzz.h"
#include "fuzz_check.h"
#include "fuzz_clock.h"
#include "fuzz_datagrams.h"
#include "fuzz_server_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/server_tables.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_attach.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_processes.h"
#include "vask/srveng_records.h"
#include "vask/srveng_tables.h"
#include "vask/srvip.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"
#include "vask/tcycler.h"
#include "vask/transport_hooks.h"
#include "runtime/syslib_neighbours.h"
#include "wire_peer.h"

namespace {

// The clock of every input starts here (13 December 2026, noon, universal time).
constexpr double start = 1797163200.0;
constexpr double steps[8] = {0, 0.1, 0.5, 1, 2.5, 5, 15, 65};
constexpr const char* moduleName = "LIVEQM";

struct PropertySpec {
    const char* name;
    int count;
    const char* format;
};
// NONE is none of the module's: requests of it are refused.
constexpr PropertySpec properties[] = {
    {"VALUE", 1, "DOUBLE"}, {"COUNTS", 4, "INT32"}, {"WAVE", 100, "DOUBLE"}, {"NONE", 1, "DOUBLE"}};
constexpr int propertyCount = 4;
constexpr int registeredProperties = 3;
constexpr int deviceCount = 4;
constexpr int modes[3] = {modeTimer, modeDataChange, modeEvent};
constexpr int intervals[4] = {1000, 5000, 10000, 60000};
// A link of one second or slower renews at 10 transfers left, at once below 5.
constexpr int renewalCutoff = 10;
constexpr int callIds = 200;  // one-time calls' link ids: apart from the subscriptions'

int sleepOn(const timespec& d)
{
    fuzz_clock::advance(d);
    return 0;
}

// The module's values change from call to call (data changes reach the callers); the first
// element is the device's number times 1000 and less than 1000 more.
int calls = 0;
int module(const char* device, const char*, DTYPE* out, DTYPE*, short)
{
    ++calls;
    if (out == nullptr || out->data == nullptr || device == nullptr)
        return 0;
    const int number = device[0] != '\0' && device[1] != '\0' && device[2] != '\0' ? device[3] - '0' : 0;
    const int value = number * 1000 + calls % 1000;
    for (std::uint32_t i = 0; i < out->elemCount; ++i) {
        if (out->format == 512)
            static_cast<double*>(out->data)[i] = value;
        else if (out->format == 515)
            static_cast<std::int32_t*>(out->data)[i] = value;
    }
    return 0;
}

struct Link {
    int id = 0;
    std::uint32_t startTime = 0;
    int property = 0, device = 0, mode = modeTimer, interval = 1000;
    bool held = false;          // the server held an entry of it at a check
    bool renewalSent = false;   // renewed at the counter's cutoff, not again until it rises
};

struct Process {
    bool live = false;
    int port = 0;
    std::int32_t pid = 0;
    std::uint16_t word = 0;
    std::vector<Link> links;
    int calls = 0;
};

struct Server {
    std::array<int, 3> receivers{-1, -1, -1};  // two ports of processes, one of raw datagrams
    std::array<SckAddr, 3> callers{};
    std::string home;
};

std::array<Process, 4> processes;
// The processes that ended, with their links: a later process the server cannot tell from one
// of them takes what that one's subscriptions send under a link id and start time of both.
std::vector<Process> ended;
std::array<int, 4> starts{};  // the processes started in each slot
int heldSubscriptions = 0;

void registerModule()
{
    RegisterEquipmentModule("LIVSRV", moduleName, 100, module, nullptr, nullptr, 1000, nullptr);
    for (int i = 0; i < deviceCount; ++i)
        RegisterDeviceName(moduleName, ("DEV" + std::to_string(i)).c_str(), i);
    for (int i = 0; i < registeredProperties; ++i)
        RegisterProperty(moduleName, properties[i].name, properties[i].count, ftoi(properties[i].format), 3,
                         properties[i].name);
    getExportListItem(moduleName)->initialized = -1;
}

Server& server()
{
    static Server s = [] {
        Server made;
        fuzz_server_transport::requireOnlyLoopback("live processes fuzz");
        static const vask::ClockSeam clock = {fuzz_clock::now, fuzz_clock::now, sleepOn};
        vask::setClockSeam(&clock);
        fuzz_clock::set(start);
        InitSystemMutexSet();
        SetRunAsServer();
        made.home = fuzz_server_transport::makeServerHome("live_processes_fuzz", "LIVE");
        registerModule();
        fuzz_server_transport::start();
        for (std::size_t i = 0; i < made.receivers.size(); ++i) {
            made.receivers[i] = fuzz_server_transport::boundCaller();
            socklen_t length = sizeof made.callers[i];
            getsockname(made.receivers[i], reinterpret_cast<sockaddr*>(&made.callers[i]), &length);
        }
        return made;
    }();
    return s;
}

int request(const Server& s, int port, std::vector<unsigned char> packet)
{
    ClnTblEntry* entry = LocateConsumerInList(&s.callers[static_cast<std::size_t>(port)]);
    if (entry == nullptr)
        return -1;
    entry->socket = udpSrvSck;
    entry->inetProtocol = transportUDP;
    return getConsumerRequest(entry, packet.data(), static_cast<int>(packet.size()), static_cast<int>(packet.size()));
}

int send(const Server& s, const Process& p, int id, std::uint32_t startTime, int property, int device, int mode,
         int interval)
{
    const PropertySpec& spec = properties[property];
    wirepeer::RequestPart part;
    part.sub.property = spec.name;
    part.sub.device = "DEV" + std::to_string(device);
    part.sub.eqm = moduleName;
    part.sub.sizeOut = spec.count;
    part.sub.formatOut = ftoi(spec.format) - 512;
    part.sub.formatIn = 255;
    part.sub.access = 1;
    part.sub.mode = mode;
    part.sub.interval = interval;
    part.sub.numBlks = part.sub.blkNum = 1;
    part.sub.mtu = 1472;
    part.sub.id = id;
    part.sub.startTime = static_cast<std::int32_t>(startTime);
    wirepeer::Request header{};
    header.pid = static_cast<std::uint32_t>(p.pid);
    header.encoding = p.word;
    header.userName = "LIVE";
    header.userType = "FUZZ";
    return request(s, p.port, wirepeer::encodeRequest(header, {part}));
}

int subscribe(const Server& s, const Process& p, const Link& l)
{
    return send(s, p, l.id, l.startTime, l.property, l.device, l.mode, l.interval);
}

void cancel(const Server& s, const Process& p, const Link& l)
{
    send(s, p, l.id, l.startTime, l.property, l.device, modeCancel, l.interval);
}

// The server's subscription of a link: an entry of its port's client, its id and its start
// time in a contract of its property and device, not cancelled.
bool heldAtServer(const Server& s, const Process& p, const Link& l)
{
    const std::string device = "DEV" + std::to_string(l.device);
    for (int i = 0; ContractList != nullptr && i < ncontracts; ++i) {
        const Contract* c = ContractList[i];
        if (c == nullptr || c->state == contractAvailable ||
            strncmp(c->header.property, properties[l.property].name, sizeof c->header.property) != 0 ||
            strncmp(c->header.device, device.c_str(), sizeof c->header.device) != 0)
            continue;
        for (const ContractClient* e = c->clients; e != nullptr; e = e->next != e ? e->next : nullptr)
            if (e->client != nullptr && sckadrcmp(&e->client->address, &s.callers[static_cast<std::size_t>(p.port)]) == 0 &&
                e->subId == l.id && e->startTime == l.startTime && e->renewalCounter > 0 &&
                (e->mode & 7) != modeCancel)
                return true;
    }
    return false;
}

// Every subscription of a live process the server held is held still: the process answered
// each ask that reached it.
void checkSubscriptions(const Server& s)
{
    for (std::size_t slot = 0; slot < processes.size(); ++slot) {
        Process& p = processes[slot];
        if (!p.live)
            continue;
        for (Link& l : p.links) {
            const bool held = heldAtServer(s, p, l);
            if (l.held && !held) {
                std::fprintf(stderr,
                             "live processes fuzz: link %d (start %u, %s of DEV%d, mode %d, %d ms) of live process %d "
                             "(word 0x%x) at port %d ended at %.1f s without an ask\n",
                             l.id, l.startTime, properties[l.property].name, l.device, l.mode, l.interval,
                             static_cast<int>(p.pid), p.word, p.port, thisCycleTime - start);
                FUZZ_CHECK(!"a live, renewing process's subscription ended without an ask");
            }
            if (held && !l.held) {
                l.held = true;
                ++heldSubscriptions;
            }
        }
    }
}

Link* linkOf(std::size_t port, int id, std::uint32_t startTime, Process** owner)
{
    for (Process& p : processes) {
        if (!p.live || static_cast<std::size_t>(p.port) != port)
            continue;
        for (Link& l : p.links)
            if (l.id == id && l.startTime == startTime) {
                *owner = &p;
                return &l;
            }
    }
    return nullptr;
}

// The first element of a delivery's data: the device's number, as the module wrote it.
bool deviceOf(const wirepeer::Delivery& d, int property, int* device)
{
    const bool isDouble = std::strcmp(properties[property].format, "DOUBLE") == 0;
    if (d.data.size() < (isDouble ? sizeof(double) : sizeof(std::int32_t)))
        return false;
    double value = 0;
    if (isDouble) {
        std::memcpy(&value, d.data.data(), sizeof value);
    } else {
        std::int32_t v = 0;
        std::memcpy(&v, d.data.data(), sizeof v);
        value = v;
    }
    *device = static_cast<int>(std::floor(value / 1000.0));
    return true;
}

// Whether the server can tell the process from every ended one at its port that had a link of
// that id and start time (a process that tells no id nor word, from none; one that told none,
// from every later one that does).
bool toldFromEnded(const Process& p, const Link& l)
{
    if (p.pid <= 0 && p.word == 0)
        return false;
    for (const Process& e : ended) {
        if (e.port != p.port || (e.pid <= 0 && e.word == 0) || otherProcesses(e.pid, e.word, p.pid, p.word))
            continue;
        for (const Link& k : e.links)
            if (k.id == l.id && k.startTime == l.startTime)
                return false;
    }
    return true;
}

// What a process's reception does with a delivery of one of its links.
void receive(const Server& s, Process& p, Link& l, const wirepeer::Delivery& d)
{
    const bool toldApart = toldFromEnded(p, l);
    int device = 0;
    if (toldApart && d.compCode == 0 && d.numBlks == 1 && deviceOf(d, l.property, &device) && device != l.device) {
        std::fprintf(stderr,
                     "live processes fuzz: link %d (start %u, %s of DEV%d) of live process %d (word 0x%x) at port %d "
                     "took a value of DEV%d\n",
                     l.id, l.startTime, properties[l.property].name, l.device, static_cast<int>(p.pid), p.word, p.port,
                     device);
        FUZZ_CHECK(!"a live link took another subscription's value");
    }
    if (d.counter == 0)
        return;
    bool renew = false;
    if (d.counter < renewalCutoff / 2) {
        renew = true;
    } else if (d.counter <= renewalCutoff) {
        renew = !l.renewalSent;
        l.renewalSent = true;
    } else {
        l.renewalSent = false;
    }
    if (renew && subscribe(s, p, l) != 0)
        l.held = false;  // refused: the process has an error on the link, not a subscription
}

// Reads what arrived at every port and hands each delivery to the live link it names; the
// renewals they ask for go at once, and what those bring is read too.
void dispatch(const Server& s)
{
    std::vector<unsigned char> b(65536);
    for (int round = 0; round < 100; ++round) {
        bool any = false;
        for (std::size_t port = 0; port < s.receivers.size(); ++port) {
            ssize_t n;
            while ((n = recv(s.receivers[port], b.data(), b.size(), MSG_DONTWAIT)) >= 0) {
                any = true;
                wirepeer::ResponsePacket packet;
                if (!wirepeer::parseResponse(b.data(), static_cast<std::size_t>(n), packet))
                    continue;
                for (const wirepeer::Delivery& d : packet.deliveries) {
                    Process* owner = nullptr;
                    if (Link* l = linkOf(port, d.subId, static_cast<std::uint32_t>(d.starttime), &owner))
                        receive(s, *owner, *l, d);
                }
            }
        }
        if (!any)
            return;
    }
}

void pass(const Server& s)
{
    double now = thisCycleTime;
    doScheduler(&now, 1000, 0, nullptr, nullptr);
    dispatch(s);
    checkSubscriptions(s);
}

// The clock runs on by the time given in passes at most a second apart, as a server's cycle
// makes them: a pass at once when no time passes.
void runFor(const Server& s, double seconds)
{
    do {
        const double step = seconds < 1.0 ? seconds : 1.0;
        fuzz_clock::set(thisCycleTime + step);
        pass(s);
        seconds -= step;
    } while (seconds > 1e-9);
}

std::uint8_t byteAt(const std::vector<unsigned char>& bytes, std::size_t i)
{
    return i < bytes.size() ? bytes[i] : 0;
}

void endProcess(Process& p)
{
    if (p.live)
        ended.push_back(p);
    p = Process{};
}

// Whether the server tells two processes at one port apart. It keeps one process id and word
// for the port and reads each request by them, and a request that tells no word under the id
// kept is the kept process's (a word of 0 says nothing of the process). So each one's requests
// must name another process than the other's: a process that tells no word and one that tells
// one under the same id are not told apart, whichever came first. No real pair of them lives
// at once: live processes have ids of their own (a forked child has another and draws its own
// word), so the same id again at a port is a process restarted, and the one before it ended.
bool toldApart(const Process& a, std::int32_t pid, std::uint16_t word)
{
    return otherProcesses(a.pid, a.word, pid, word) && otherProcesses(pid, word, a.pid, a.word);
}

// A process the server cannot tell from another at the same port is that one come again.
void startProcess(std::size_t slot, int port, std::int32_t pid, std::uint16_t word)
{
    for (std::size_t other = 0; other < processes.size(); ++other) {
        Process& q = processes[other];
        if (other == slot || (q.live && q.port == port && !toldApart(q, pid, word)))
            endProcess(q);
    }
    ++starts[slot];
    Process& p = processes[slot];
    p.live = true;
    p.port = port;
    p.pid = pid;
    p.word = word;
}

Process& liveProcess(std::size_t slot)
{
    if (!processes[slot].live)
        startProcess(slot, static_cast<int>(slot & 1), static_cast<std::int32_t>(100 + slot),
                     static_cast<std::uint16_t>(0x100 + 0x10 * starts[slot] + slot));
    return processes[slot];
}

// Another live process of the port with a link of that id and start time: a client's links at
// one port are told apart by them, so a live one does not take another's.
bool keyTaken(const Process& p, int id, std::uint32_t startTime)
{
    for (const Process& q : processes)
        if (&q != &p && q.live && q.port == p.port)
            for (const Link& l : q.links)
                if (l.id == id && l.startTime == startTime)
                    return true;
    return false;
}

void subscribeStep(const Server& s, std::size_t slot, const std::vector<unsigned char>& bytes)
{
    Process& p = liveProcess(slot);
    Link l;
    l.id = 1 + byteAt(bytes, 0) % 100;
    l.startTime = static_cast<std::uint32_t>(start) + byteAt(bytes, 1);
    l.property = byteAt(bytes, 2) % propertyCount;
    l.device = byteAt(bytes, 3) % deviceCount;
    l.mode = modes[byteAt(bytes, 4) % 3];
    l.interval = intervals[byteAt(bytes, 5) % 4];
    if (keyTaken(p, l.id, l.startTime))
        return;
    // One link a contract and one a link id: the one it replaces is closed first.
    for (auto it = p.links.begin(); it != p.links.end();) {
        if (it->id == l.id || (it->property == l.property && it->device == l.device)) {
            cancel(s, p, *it);
            it = p.links.erase(it);
        } else {
            ++it;
        }
    }
    // Refused or not, the link stays the process's: what comes under its id and start time is
    // taken as its own.
    subscribe(s, p, l);
    p.links.push_back(l);
}

void callStep(const Server& s, std::size_t slot, const std::vector<unsigned char>& bytes)
{
    Process& p = liveProcess(slot);
    const int id = callIds + static_cast<int>(slot) * 10 + p.calls++ % 10;
    send(s, p, id, static_cast<std::uint32_t>(thisCycleTime), byteAt(bytes, 0) % propertyCount,
         byteAt(bytes, 1) % deviceCount, modeSingle, 1000);
}

void cancelStep(const Server& s, std::size_t slot, const std::vector<unsigned char>& bytes)
{
    Process& p = processes[slot];
    if (!p.live || p.links.empty())
        return;
    const auto it = p.links.begin() + byteAt(bytes, 0) % p.links.size();
    cancel(s, p, *it);
    p.links.erase(it);
}

void newProcessStep(std::size_t slot, const std::vector<unsigned char>& bytes)
{
    // A client that sends no process id sends a legacy header, which has no word either.
    const int pid = byteAt(bytes, 1) | (byteAt(bytes, 2) << 8);
    const auto word = static_cast<std::uint16_t>(pid != 0 ? byteAt(bytes, 3) | (byteAt(bytes, 4) << 8) : 0);
    startProcess(slot, byteAt(bytes, 0) & 1, pid, word);
}

void clearTables()
{
    vasktest::clearServerTables();
    nExpiredContracts = 0;
}

} // namespace

int live_processes::run(const std::uint8_t* data, std::size_t size)
{
    Server& s = server();
    if (allocServerTables() != 0)
        std::abort();
    fuzz_clock::set(start);
    calls = 0;
    rejectEarlierThan = 0;
    processes = {};
    ended.clear();
    starts = {};
    heldSubscriptions = 0;
    for (const fuzz_datagrams::Datagram& d : fuzz_datagrams::split(data, size)) {
        const std::size_t slot = d.tag & 3;
        switch (d.tag >> 5) {
        case 0: subscribeStep(s, slot, d.bytes); break;
        case 1: callStep(s, slot, d.bytes); break;
        case 2: cancelStep(s, slot, d.bytes); break;
        case 3: endProcess(processes[slot]); break;
        case 4: newProcessStep(slot, d.bytes); break;
        case 5:
            if (!d.bytes.empty())
                request(s, 2, d.bytes);
            break;
        default: break;
        }
        dispatch(s);
        checkSubscriptions(s);
        runFor(s, steps[(d.tag >> 2) & 7]);
    }
    runFor(s, 70.0);
    processes = {};
    clearTables();
    dispatch(s);
    return heldSubscriptions;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    live_processes::run(data, size);
    return 0;
}
