/*
 * Takes the start-up settings of the IP layer from environment variables and CSV files and hands
 * them to their setters. initIpFromEnv does its work once and runs the steps in order: flags and
 * address family, buffer sizes, address files, then address variables. The variables come last so
 * that they override the files. The rows of a mask file become the list that the multicast lookups
 * search.
 */
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "vask/csvlib_text.h"
#include "vask/dblib_addr.h"
#include "vask/dbtools.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"

// Stand-alone: no name server, the own address is the loopback address.
int gSystemRunningStandAlone = 0;

namespace {

bool isEnvTrue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && strtobool(value);
}

// The ADDRESS of a one-row address file, or null when it cannot be read.
const char* readAddressFile(const char* fileName)
{
    // Emptied first, so that an address left by the file read before is not taken for this one's.
    // The result points to this shared buffer and lasts until the next call.
    csvSrvIPAddress[0] = '\0';
    if (csvReadFile(fecDbPath, fileName, &csvSrvIPDb, nullptr) != 0 || csvSrvIPAddress[0] == '\0')
        return nullptr;
    return csvSrvIPAddress;
}

bool readMaskFile()
{
    // The first file that can be read ends the search, even one without rows; both directories are
    // tried for mcastmask.csv before gcastmask.csv.
    const struct { const char* directory; const char* file; } places[] = {
        {fecDbPath, "mcastmask.csv"}, {vaskHomePath, "mcastmask.csv"},
        {fecDbPath, "gcastmask.csv"}, {vaskHomePath, "gcastmask.csv"}};
    for (const auto& place : places) {
        if (place.directory == nullptr || *place.directory == '\0')
            continue;
        void* rows = nullptr;
        if (csvReadFile(place.directory, place.file, &csvIPMaskDb, &rows) == 0) {
            // The old list goes only once a new one has been read. The rows now belong to
            // gtMCastAddrLst and are freed when the list is next replaced.
            std::free(gtMCastAddrLst);
            gtMCastAddrLst = static_cast<McastMaskEntry*>(rows);
            nMCastAddrLstEntries = rows != nullptr ? csvIPMaskDb.numRecords : 0;
            return true;
        }
    }
    return false;
}

void convertMaskRows()
{
    for (int i = 0; i < nMCastAddrLstEntries; ++i) {
        McastMaskEntry& entry = gtMCastAddrLst[i];
        std::memset(entry.group, 0, sizeof entry.group);
        std::memset(entry.pattern, 0, sizeof entry.pattern);
        char address[40 + 1];
        std::snprintf(address, sizeof address, "%.40s", entry.addressText);
        if (isInvalidIpV4Addr(address) != 0 && isInvalidIpV6Addr(address) != 0) {
            feclogEx(2, "assigned multicast address %.40s is invalid!", address);
            continue;
        }
        inetAddrFromText(address, gAfInet, entry.group);
        char pattern[40 + 1];
        // A row without a pattern is given this host's own address as its pattern.
        std::snprintf(pattern, sizeof pattern, "%.40s", entry.patternText[0] != '\0' ? entry.patternText : getmyipaddrstr());
        if (isInvalidIpV4Addr(pattern) != 0 && isInvalidIpV6Addr(pattern) != 0) {
            feclogEx(2, "assign multicast address pattern %.40s is invalid!", pattern);
            // The group was already converted above: cleared again, the refused row stays in the
            // list with neither group nor pattern.
            std::memset(entry.group, 0, sizeof entry.group);
            continue;
        }
        inetAddrFromText(pattern, gAfInet, entry.pattern);
    }
}

// An unset variable leaves the setting alone, while an empty one still reaches the setter, whose
// result is dropped.
void applyEnv(const char* name, int (*setter)(const char*))
{
    if (const char* value = std::getenv(name); value != nullptr)
        setter(value);
}

} // namespace

void initSockBufferSizeFromEnv()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    int clientReceive = max_clnrcvbuf;
    int serverSend = max_srvsndbuf;
    bool taken = false;
    const char* receive = std::getenv("VASK_RECV_BUFFER_SIZE");
    // A limit already changed from 65536 wins over the variable. Base 0 also accepts hexadecimal,
    // so 0x20000 gives 131072.
    if (max_clnrcvbuf == 65536 && receive != nullptr)
        clientReceive = static_cast<int>(std::strtol(receive, nullptr, 0)), taken = true;
    const char* send = std::getenv("VASK_SEND_BUFFER_SIZE");
    if (max_srvsndbuf == 32768 && send != nullptr)
        serverSend = static_cast<int>(std::strtol(send, nullptr, 0)), taken = true;
    if (taken)
        _SystemAssignBufferSpace(clientReceive, serverSend);
}

void initAddrPortsFromCsv()
{
    fixFecRepository();
    if (const char* address = readAddressFile("mcastaddr.csv"); address != nullptr)
        SetMCastAddr(address);
    if (const char* address = readAddressFile("gcastaddr.csv"); address != nullptr)
        SetGCastAddr(address);
    if (readMaskFile())
        convertMaskRows();
}

void initAddrPortsFromEnv()
{
    applyEnv("VASK_MCAST_ADDR", SetMCastAddr);
    applyEnv("VASK_GCAST_ADDR", SetGCastAddr);
    applyEnv("VASK_MCAST_MASK", SetMCastMask);
    applyEnv("VASK_GCAST_MASK", SetGCastMask);
}

void initIpFromEnv()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (const char* value = std::getenv("VASK_STANDALONE"); value != nullptr)
        gSystemRunningStandAlone = strcasecmp(value, "TRUE") == 0 ? -1 : 0;
    if (isEnvTrue("VASK_LEGACY_MULTICAST"))
        gMultiCastUseLegacyRules = -1;
    // 10 is AF_INET6 on Linux. The family is chosen before the address files and masks are read,
    // as their rows are converted for gAfInet.
    if (isEnvTrue("VASK_IPV6"))
        SetAfInet(10);
    if (const char* value = std::getenv("VASK_TCP_IDLESECONDS"); value != nullptr)
        SetIdleConnectionDuration(std::atoi(value));
    initSockBufferSizeFromEnv();
    initAddrPortsFromCsv();
    initAddrPortsFromEnv();
}
