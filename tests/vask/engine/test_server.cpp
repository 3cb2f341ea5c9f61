#include "test_server.h"

#include <pthread.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>

#include "serverdb/srvdbase_access_internal.h"
#include "serverdb/srvdbase_neighbours.h"
#include "runtime/syslib_neighbours.h"
#include "loopback_server.h"
#include "vask/dblib_addr.h"
#include "vask/hstlib.h"
#include "vask/iplib.h"
#include "vask/iplib_nets.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_users.h"
#include "vask/srvdbase_callers.h"
#include "vask/srvdbase_config.h"
#include "vask/syslib_formats.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_globals.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_cycle.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srveng_removal.h"
#include "vask/srveng_settings.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"
#include "vask/srvip.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_log.h"
#include "vask/syslib_system.h"
#include "vask/srveng_intake.h"
#include "vask/swaplib.h"
#include "vask/transport_hooks.h"

namespace testsrv {

std::atomic<int> moduleCalls{0};
std::atomic<int> chosenCode{36};
std::atomic<int> answerDelayMs{0};
std::atomic<bool> holdCalls{false};

namespace {

std::mutex callerLock;
std::string lastCaller;  // who called "ECHO" last, as the module learns it
std::string callThread;  // the name of the thread of the module's last call

std::vector<std::string> recordedProperties;
std::vector<std::string> calls;  // of the recorded properties, under callerLock

std::int32_t echoValues[echoCapacity] = {4711};
std::mutex echoLock;

struct Values {
    int format = 0;
    std::vector<unsigned char> bytes;
    int code = 0;
};
std::map<std::string, Values> givenValues;  // by property, under echoLock

int deviceIndex(const char* device)
{
    return std::strncmp(device, "DEV", 3) == 0 ? std::atoi(device + 3) : 0;
}

// The bytes of one value: for a structure one native record of the data object's tag.
std::size_t valueSize(int format, const DTYPE* data)
{
    if (format != 519)
        return static_cast<std::size_t>(GetFormatSize(format));
    char tag[16 + 1] = {};
    if (data != nullptr)
        std::memcpy(tag, data->tag, sizeof data->tag);
    const StructRegistryEntry* s = findstruct(tag);
    return s != nullptr && s->recordSize > 0 ? static_cast<std::size_t>(s->recordSize) : 0;
}

// A property's given values from the device's own on, or -1 when the property has none; a
// write stores its values there first.
int answerGiven(const char* device, const char* property, DTYPE* out, const DTYPE* in, short access)
{
    const std::lock_guard<std::mutex> hold(echoLock);
    const auto given = givenValues.find(property);
    if (given == givenValues.end())
        return -1;
    Values& v = given->second;
    if (v.code != 0)
        return v.code;
    const std::size_t size = valueSize(v.format, out != nullptr ? out : in);
    if (size == 0)
        return 62;
    const std::size_t from = static_cast<std::size_t>(deviceIndex(device)) * size;
    if ((access & 2) && in != nullptr && in->data != nullptr && in->elemCount > 0) {
        if (in->format != v.format)
            return 2;
        const std::size_t written = static_cast<std::size_t>(in->elemCount) * size;
        if (v.bytes.size() < from + written)
            v.bytes.resize(from + written, 0);
        std::memcpy(v.bytes.data() + from, in->data, written);
    }
    if (out == nullptr || out->data == nullptr || out->elemCount == 0)
        return 0;
    if (out->format != v.format)
        return 2;
    const std::size_t wanted = static_cast<std::size_t>(out->elemCount) * size;
    auto* data = static_cast<unsigned char*>(out->data);
    std::memset(data, 0, wanted);
    if (from < v.bytes.size())
        std::memcpy(data, v.bytes.data() + from, std::min(wanted, v.bytes.size() - from));
    return 0;
}

// The module: "ECHO" answers the values written last (4711 at first), "CODE" the chosen code;
// every call is counted.
std::string stateSeen;

std::string firstCaller()
{
    char names[10][16] = {};
    int count = 10;
    if (GetCallerInfo(moduleName, &names[0][0], nullptr, nullptr, nullptr, &count) != 0 || count <= 0)
        return "";
    return std::string(names[0], strnlen(names[0], sizeof names[0]));
}

// The calling thread's name, asked of the system once per thread: the library's threads name
// themselves as they start, before they call a module.
const char* callingThreadName()
{
    thread_local char name[16] = {};
    thread_local bool known = false;
    if (!known) {
        pthread_getname_np(pthread_self(), name, sizeof name);
        known = true;
    }
    return name;
}

// "STRINGS": the strings of a STRING or KEYVALUE input as a module that trusts their count
// reads them: the count and their total length, two INT32 values.
void countStrings(DTYPE* out, const DTYPE* in)
{
    if (out == nullptr || out->data == nullptr || out->format != 515 || out->elemCount < 2 || in == nullptr ||
        (in->format != 569 && in->format != 572))
        return;
    const auto* strings = static_cast<char* const*>(in->data);
    std::int32_t length = 0;
    for (std::uint32_t i = 0; strings != nullptr && i < in->elemCount; ++i)
        length += static_cast<std::int32_t>(std::strlen(strings[i]));
    const std::int32_t answer[2] = {static_cast<std::int32_t>(in->elemCount), length};
    std::memcpy(out->data, answer, sizeof answer);
}

// "BODY": an IMAGE or GSPECTRUM output answered as a module that holds the body does: the
// element's native record (header, body length, body pointer), whatever count was asked.
void answerBody(DTYPE* out)
{
    static const unsigned char frame[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    static const float spectrum[8] = {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f};
    if (out == nullptr || out->data == nullptr || (out->format != 567 && out->format != 579))
        return;
    const bool image = out->format == 567;
    const std::uint32_t length = image ? sizeof frame : sizeof spectrum / sizeof spectrum[0];
    const void* body = image ? static_cast<const void*>(frame) : static_cast<const void*>(spectrum);
    const std::size_t header = image ? 188 : 244;
    auto* record = static_cast<unsigned char*>(out->data);
    std::memset(record, 0, header);
    std::memcpy(record + header, &length, sizeof length);
    std::memcpy(record + header + sizeof length, &body, sizeof body);
}

int equipment(const char* device, const char* property, DTYPE* out, DTYPE* in, short access)
{
    ++moduleCalls;
    const auto holdEnds = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (holdCalls.load() && std::chrono::steady_clock::now() < holdEnds)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        char state[64 + 1] = {};
        GetServerCycleState(state);
        const std::lock_guard<std::mutex> hold(callerLock);
        stateSeen = state;
        callThread = callingThreadName();
        if (std::find(recordedProperties.begin(), recordedProperties.end(), property) != recordedProperties.end())
            calls.push_back(std::to_string(access) + " " + firstCaller() + " " + device);
    }
    if (const int delay = answerDelayMs.load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (const int given = answerGiven(device, property, out, in, access); given >= 0)
        return given;
    if (std::strcmp(property, "CODE") == 0)
        return chosenCode.load();
    if (std::strcmp(property, "STRINGS") == 0) {
        countStrings(out, in);
        return 0;
    }
    if (std::strcmp(property, "BODY") == 0) {
        answerBody(out);
        return 0;
    }
    if (std::strcmp(property, "RAMP") == 0) {
        if (out != nullptr && out->data != nullptr && out->format == 515)
            for (std::uint32_t i = 0; i < out->elemCount; ++i)
                static_cast<std::int32_t*>(out->data)[i] = static_cast<std::int32_t>(i);
        return 0;
    }
    if (std::strcmp(property, "ECHO") != 0)
        return 0;
    if (const std::string caller = firstCaller(); !caller.empty()) {
        const std::lock_guard<std::mutex> hold(callerLock);
        lastCaller = caller;
    }
    const std::lock_guard<std::mutex> hold(echoLock);
    if ((access & 2) && in != nullptr && in->data != nullptr && in->format == 515)
        std::memcpy(echoValues, in->data, std::min<std::size_t>(in->elemCount, echoCapacity) * sizeof(std::int32_t));
    if (out != nullptr && out->data != nullptr && out->format == 515)
        std::memcpy(out->data, echoValues, std::min<std::size_t>(out->elemCount, echoCapacity) * sizeof(std::int32_t));
    return 0;
}

bool registerModule(const char* exported, const char* name, int devices, const std::vector<Property>& properties)
{
    if (RegisterEquipmentModule(exported, name, devices, equipment, nullptr, nullptr, 1000, nullptr) != 0)
        return false;
    for (int i = 0; i < devices; ++i)
        RegisterDeviceName(name, ("DEV" + std::to_string(i)).c_str(), i);
    for (const Property& p : properties) {
        DTYPE out{static_cast<std::uint32_t>(p.count), static_cast<std::int16_t>(p.format), 0, 0, 0, 0, "", nullptr};
        std::memcpy(out.tag, p.tag.c_str(), std::min(p.tag.size(), sizeof out.tag));
        const DTYPE in = out;
        const std::string& description = p.description.empty() ? p.name : p.description;
        const bool plain = p.arrayType == 0 && p.tag.empty();
        const int registered =
            plain ? RegisterProperty(name, p.name.c_str(), p.count, p.format, p.access, description.c_str())
                  : RegisterPropertyInformation(name, p.name.c_str(), &out, (p.access & 2) ? &in : nullptr,
                                                static_cast<short>(p.access), static_cast<short>(p.arrayType), 0,
                                                description.c_str(), -1, nullptr);
        if (registered < 0 || (p.ownThread && SetCallPropertyInSeparateThread(name, p.name.c_str(), -1) != 0))
            return false;
    }
    // What the module's initialisation reads of the server home.
    getAllowedUsers(name);
    getAllowedNets(name);
    historyInit(exported, name);
    // Started as the server's start marks a module: its start time is what "SRVSTARTTIME" answers.
    ExportListItem* item = getExportListItem(name);
    item->initialized = -1;
    item->startTime = item->baselineTime = std::time(nullptr);
    return true;
}

// The server being restarted warm and whether its modules came back: the initialisation hook
// is a plain function, called in the restarting thread.
TestServer* restarting = nullptr;
bool registeredAgain = false;

// The first offset from first on (in freeOffset's steps) whose server ports are free and that
// the library's check of an offset keeps as it is: that check moves an offset whose datagram or
// stream port would be the multicast port one on, where nobody looked whether the ports are
// free, and a server written straight to the offset the check refuses listens on the group's
// port.
int allowedFreeOffset(int first, int last)
{
    for (int from = first; from < last;) {
        const int offset = loopback_server::freeOffset(from, last);
        if (offset < 0 || validatePortOffset(offset) == offset)
            return offset;
        from = offset + 7;
    }
    return -1;
}

} // namespace

void setEchoValues(const std::vector<std::int32_t>& values)
{
    const std::lock_guard<std::mutex> hold(echoLock);
    std::memcpy(echoValues, values.data(), std::min<std::size_t>(values.size(), echoCapacity) * sizeof(std::int32_t));
}

void setValues(const std::string& property, int format, const std::vector<unsigned char>& bytes, int code)
{
    const std::lock_guard<std::mutex> hold(echoLock);
    givenValues[property] = {format, bytes, code};
}

bool parseHex(const std::string& hex, std::vector<unsigned char>& bytes)
{
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return true;
}

bool parseValues(const std::string& text)
{
    std::istringstream fields(text);
    std::string property, hex;
    int format = 0, code = 0;
    if (!(fields >> property >> format >> code))
        return false;
    fields >> hex;
    std::vector<unsigned char> bytes;
    if (!parseHex(hex, bytes))
        return false;
    setValues(property, format, bytes, code);
    return true;
}

std::string cycleStateSeen()
{
    const std::lock_guard<std::mutex> hold(callerLock);
    return stateSeen;
}

std::string lastCallThread()
{
    const std::lock_guard<std::mutex> hold(callerLock);
    return callThread;
}

std::string lastCallerName()
{
    const std::lock_guard<std::mutex> hold(callerLock);
    return lastCaller;
}

void recordCalls(const std::string& property)
{
    const std::lock_guard<std::mutex> hold(callerLock);
    recordedProperties.push_back(property);
}

std::vector<std::string> recordedCalls()
{
    const std::lock_guard<std::mutex> hold(callerLock);
    return calls;
}

bool parseProperty(const std::string& text, Property& out)
{
    std::istringstream fields(text);
    std::string name, count, format, access, rest;
    if (!std::getline(fields, name, ':') || !std::getline(fields, count, ':') || !std::getline(fields, format, ':') ||
        !std::getline(fields, access, ':') || name.empty())
        return false;
    std::getline(fields, rest);
    out = {name, std::atoi(count.c_str()), std::atoi(format.c_str()), std::atoi(access.c_str())};
    // An array type is a number; a description, the rest, is any other text.
    const std::size_t colon = rest.find(':');
    const std::string first = rest.substr(0, colon);
    if (!first.empty() && first.find_first_not_of("0123456789") == std::string::npos) {
        out.arrayType = std::atoi(first.c_str());
        out.description = colon == std::string::npos ? "" : rest.substr(colon + 1);
    } else {
        out.description = rest;
    }
    return out.count > 0;
}

TestServer::TestServer(std::string fecName, int offset)
    : fecName_(std::move(fecName)),
      offset_(offset < 0 ? allowedFreeOffset(100 + getpid() % 500, 3000) : validatePortOffset(offset))
{
}

TestServer::~TestServer()
{
    stop();
}

void TestServer::host(const std::string& exportName, const std::string& moduleName)
{
    hosted_.emplace_back(exportName, moduleName);
}

void TestServer::devices(int count)
{
    devices_ = std::clamp(count, 1, moduleDevices);
}

void TestServer::globalsPort(int port)
{
    globalsPort_ = port;
}

int TestServer::sendGlobal(const std::string& name, int format, const std::vector<unsigned char>& bytes)
{
    const int size = GetFormatSize(format);
    if (!running_ || size <= 0 || bytes.empty() || bytes.size() % static_cast<std::size_t>(size) != 0)
        return -20;
    // The registry reads the values where they lie, each pass: they stay as given.
    globals_.push_back(bytes);
    DTYPE data{static_cast<std::uint32_t>(bytes.size() / static_cast<std::size_t>(size)),
               static_cast<std::int16_t>(format), 0, 0, 0, 0, "", globals_.back().data()};
    constexpr int minimumMs = 50, maximumMs = 100;
    return sendNetGlobal(name.c_str(), &data, nullptr, minimumMs, maximumMs, 0);
}

void TestServer::useIpv6()
{
    SetAfInet(AF_INET6);
}

bool TestServer::start(const std::vector<Property>& properties)
{
    if (running_)
        return true;
    if (!loopback_server::onlyLoopback()) {
        std::fprintf(stderr, "test server: the server's sockets take every address of the host: run it in a "
                             "private network namespace (ctest, scripts/isolate)\n");
        return false;
    }
    if (offset_ < 0 || InitSystemMutexSet() != 0)
        return false;
    SetRunAsServer();
    fixFecRepository();
    if (const char* home = std::getenv("FEC_HOME")) {
        std::string path = home;
        if (path.empty() || path.back() != '/')
            path += '/';
        SetFecHome(path.c_str());
        SetFecLogPath(path.c_str());
    }
    std::snprintf(gFecName, sizeof gFecName, "%.16s", fecName_.c_str());
    gPortOffset = offset_;
    // Who may administer the server, as a server's start reads it.
    getAdmins();
    properties_ = properties;
    if (!registerModules())
        return false;
    if (globalsPort_ > 0 && SetGCastPort(globalsPort_) != 0)
        return false;
    // The work area stock properties assemble their answers in, as a server's start makes it
    // (a test that made its own keeps it).
    if (tmpWorkArea == nullptr) {
        tmpWorkArea = std::calloc(1, srvWorkAreaSize);
        if (tmpWorkArea == nullptr)
            return false;
        tmpWorkAreaSize = static_cast<int>(srvWorkAreaSize);
    }
    // Stock properties are found through their index, as a server's start builds it; once per
    // process, since a client's threads may be looking names up by the time a second server
    // starts.
    static const bool stockIndexed = makeStockPropXRefTable() == 0;
    if (!stockIndexed || allocServerTables() != 0 || initIPServer() != 0)
        return false;
    // The services stand once the sockets are open; a test server keeps to itself, with no
    // cycle trigger or global synchronisation to start.
    SetUseCycleTrigger(0);
    SetUseGlobalSynchronization(0);
    ServerInitialized = -1;
    __atomic_store_n(&gInitVaskServicesDone, -1, __ATOMIC_RELEASE);
    // A further module's background task starts as it registers: after the services stand,
    // which it reads.
    if (!registerFurther())
        return false;
    running_ = true;
    thread_ = std::thread([this] { serve(); });
    return true;
}

bool TestServer::registerModules()
{
    std::vector<std::pair<std::string, std::string>> modules = {{exportName, moduleName}};
    modules.insert(modules.end(), hosted_.begin(), hosted_.end());
    for (const auto& [exported, name] : modules)
        if (!registerModule(exported.c_str(), name.c_str(), devices_, properties_))
            return false;
    return true;
}

bool TestServer::registerFurther()
{
    return !registerAlso_ || registerAlso_();
}

void TestServer::registerAlso(std::function<bool()> registration)
{
    registerAlso_ = std::move(registration);
}

bool TestServer::restartWarm()
{
    if (!running_)
        return false;
    restarting = this;
    registeredAgain = false;
    // Called while the cycle is held idle, before it serves again.
    SetPostSystemInitFunction([] {
        registeredAgain = restarting->registerModules() && restarting->registerFurther();
        // Under the kernel mutex, as the flush set it.
        if (WaitForMutex(hSystemKernelMutex, -1) == 0) {
            rejectEarlierThan = 0;
            ReleaseSystemMutex(hSystemKernelMutex);
        }
    });
    gWarmRestartCountdown = 0;
    _SystemReInit();
    SetPostSystemInitFunction(nullptr);
    restarting = nullptr;
    return registeredAgain;
}

// The server cycle's passes, as the server-cycle thread of a server process runs them.
void TestServer::serve()
{
    while (running_)
        serverCycle();
}

void TestServer::stop()
{
    if (!running_.exchange(false))
        return;
    if (thread_.joinable())
        thread_.join();
    // A module's schedule may still run a pass, which sends, in a thread of the module: the
    // sockets close under the kernel mutex, as a server process's stop closes them.
    const bool held = WaitForMutex(hSystemKernelMutex, -1) == 0;
    closeIPServer();
    if (held)
        ReleaseSystemMutex(hSystemKernelMutex);
}

int TestServer::liveContracts() const
{
    if (WaitForMutex(hSystemKernelMutex, -1) != 0)
        return -1;
    int live = 0;
    for (int i = 0; i < ncontracts; ++i)
        live += ContractList[i] != nullptr && ContractList[i]->state == contractActive;
    ReleaseSystemMutex(hSystemKernelMutex);
    return live;
}

std::vector<std::string> TestServer::subscriptions(const std::string& property) const
{
    std::vector<std::string> found;
    if (WaitForMutex(hSystemKernelMutex, -1) != 0)
        return found;
    for (int i = 0; i < ncontracts; ++i) {
        const Contract* contract = ContractList[i];
        if (contract == nullptr || contract->state != contractActive ||
            property != std::string(contract->header.property, strnlen(contract->header.property, 64)))
            continue;
        for (const ContractClient* c = contract->clients; c != nullptr; c = c->next)
            found.push_back(std::string(contract->header.device, strnlen(contract->header.device, 64)) + " " +
                            std::to_string(c->mode) + " " + std::to_string(c->pollingInterval) + " " +
                            std::to_string(c->client != nullptr ? c->client->vaskProtocol : 0));
    }
    ReleaseSystemMutex(hSystemKernelMutex);
    return found;
}

std::string TestServer::accessLock() const
{
    const ExportListItem* item = getExportListItem(moduleName);
    if (item == nullptr)
        return "";
    EqmAccessLock held;
    {
        const std::lock_guard<std::recursive_mutex> hold(vask::acl::listsMutex());
        held = item->accessLock;
    }
    return std::to_string(held.type) + " " + std::to_string(held.duration) + " " + std::to_string(held.start) + " " +
           std::string(held.holder.username, strnlen(held.holder.username, sizeof held.holder.username));
}

} // namespace testsrv
