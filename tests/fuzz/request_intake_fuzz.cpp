// Request datagrams through a server's intake, in this process so that a sanitizer sees every
// byte it reads and writes. Besides memory errors (each datagram is copied to a buffer of
// exactly its size) it checks that no reassembly slot counts more blocks than its transfer has
// or holds more than the server admits, that no contract keeps a larger input, and that the
// cycle's clean-up frees every slot of senders that went quiet. Its module trusts the count it
// is given: it reads every string of a string input.

#include "request_intake_fuzz.h"
#include "fuzz_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/server_tables.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_records.h"
#include "vask/srveng_removal.h"
#include "vask/srvip.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/tcycler.h"
#include "vask/transport_hooks.h"

namespace {

constexpr long long admitted = 65535;

int module(const char*, const char*, DTYPE*, DTYPE* in, short)
{
    if (in == nullptr || in->data == nullptr || (in->format != 569 && in->format != 572))
        return 0;
    const auto* strings = static_cast<char* const*>(in->data);
    std::size_t length = 0;
    for (std::uint32_t i = 0; i < in->elemCount; ++i)
        length += std::strlen(strings[i]);
    return length > 0x7fffffff ? 14 : 0;
}

struct Server {
    int receiver = -1;  // the callers' end: answers arrive here
    int sender = -1;    // the server's socket
    SckAddr callers[2]{};
};

int boundLoopback()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    return fd;
}

Server& server()
{
    static Server s = [] {
        Server made;
        InitSystemMutexSet();
        SetRunAsServer();
        char directory[] = "/tmp/request_intake_fuzz.XXXXXX";
        if (mkdtemp(directory) == nullptr)
            std::abort();
        const std::string home = std::string(directory) + "/";
        SetFecHome(home.c_str());
        SetFecLogPath(home.c_str());
        gSystemRunningStandAlone = -1;
        putCommandsInCmdlog = 0;
        RegisterEquipmentModule("TSTSRV", "TSTEQM", 100, module, nullptr, nullptr, 1000, nullptr);
        for (int i = 0; i < 4; ++i)
            RegisterDeviceName("TSTEQM", ("DEV" + std::to_string(i)).c_str(), i);
        RegisterProperty("TSTEQM", "SINE", 1000, ftoi("DOUBLE"), 3, "a wave");
        RegisterProperty("TSTEQM", "SETTING", 1, ftoi("INT32"), 3, "a setting");
        RegisterProperty("TSTEQM", "NAMES", 8, ftoi("STRING"), 3, "names");
        getExportListItem("TSTEQM")->initialized = -1;
        made.receiver = boundLoopback();
        made.sender = socket(AF_INET, SOCK_DGRAM, 0);
        // Two callers: the receiving socket's address, and the same host at another port.
        socklen_t length = sizeof made.callers[0];
        getsockname(made.receiver, reinterpret_cast<sockaddr*>(&made.callers[0]), &length);
        made.callers[1] = made.callers[0];
        auto* in = reinterpret_cast<sockaddr_in*>(&made.callers[1]);
        in->sin_port = htons(static_cast<std::uint16_t>(ntohs(in->sin_port) ^ 1));
        return made;
    }();
    return s;
}

void drain(int fd)
{
    unsigned char b[2048];
    while (recv(fd, b, sizeof b, MSG_DONTWAIT) >= 0) {
    }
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

void clearTables()
{
    vasktest::clearServerTables();
    nExpiredContracts = 0;
}

} // namespace

bool request_intake::take(const std::uint8_t* data, std::size_t size)
{
    Server& s = server();
    if (allocServerTables() != 0)
        std::abort();
    thisCycleTime = 1000000.0;
    rejectEarlierThan = 0;
    MaxSystemTransportSize = static_cast<int>(admitted);
    gTransportCeiling = 0;
    bool whole = size > 0;
    std::size_t at = 0;
    while (at < size) {
        if (size - at < 3) {
            whole = false;
            break;
        }
        const int caller = data[at] & 1;
        const std::size_t length = data[at + 1] | (static_cast<std::size_t>(data[at + 2]) << 8);
        at += 3;
        const std::size_t taken = length < size - at ? length : size - at;
        whole = whole && taken == length;
        std::unique_ptr<unsigned char[]> packet(new unsigned char[taken > 0 ? taken : 1]);
        if (taken > 0)
            std::memcpy(packet.get(), data + at, taken);
        at += taken;
        ClnTblEntry* entry = LocateConsumerInList(&s.callers[caller]);
        if (entry == nullptr)
            continue;
        entry->socket = s.sender;
        entry->inetProtocol = transportUDP;
        const int cc = getConsumerRequest(entry, packet.get(), static_cast<int>(taken), static_cast<int>(taken));
        whole = whole && cc == 0;
        checkTables();
        thisCycleTime += 0.25;
    }
    // Senders that went quiet: their slots go once the cycle is more than 5 s on.
    thisCycleTime += 6;
    CleanupStrandedDatagrams();
    for (const AssemblyEntry& slot : conprg)
        FUZZ_CHECK(slot.assemblyState == 0);
    FUZZ_CHECK(nBusyContractProgress == 0);
    clearTables();
    drain(s.receiver);
    return whole;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    request_intake::take(data, size);
    return 0;
}
