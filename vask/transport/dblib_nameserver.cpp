/*
 * Finds the addresses of the name servers and puts the current one into the address tables.
 * GetNameServerAddress tries the environment, then cshosts.csv, then the configured host names and
 * last a network probe, leaving the result in NameServer and numNameServers. addNameServerToTables
 * runs that search under hLinkTblMutex until it succeeds once, then fills rows 0 (name server) and
 * 1 (its group name server) of FecTbl and SrvTbl under hSrvTblMutex. ToggleNameServer moves
 * curNameServer on and refreshes those rows, so it needs a successful search first.
 * resetNameServers forgets the result, and the next call searches again.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dblib_internal.h"
#include "dblib_lock.h"
#include "runtime/fixed_text.h"
#include "runtime/syslib_neighbours.h"
#include "vask/client_contbl.h"
#include "vask/csvlib_text.h"
#include "vask/dblib_addr.h"
#include "vask/dbtools.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/ttycmd.h"
#include "runtime/word_access.h"

namespace {

constexpr int max_name_servers = 4;
constexpr int udp_transport = 8;
constexpr int udp6_transport = 512;
constexpr int group_offset = 101;

// Stages whose message is logged the first time they are reached only.
struct FirstTimeLogs {
    bool ensItself = false;
    bool fromEnvironment = false;
    bool home = false;
    bool fromFile = false;
    bool fromHost = false;
    bool probe = false;
    bool unresolved = false;
    bool standAlone = false;
    // Guards the reading of the environment settings in GetNameServerAddress, not a log line.
    bool environmentRead = false;
};
FirstTimeLogs logged;

// Using the flag up is part of the test: callers put it last in a condition, so that a stage not
// reached keeps its first message. resetNameServers clears the flags.
bool onceOnly(bool& flag)
{
    const bool first = !flag;
    flag = true;
    return first;
}

using vask::dblib::processUdpKind;

// IPV4_ADDR has to be handled before IP_ADDR: csvNameServerFillNetAdr prefers the text that
// csvNameServerFillIpv4Adr left in _ensAddrIpv4_.
CsvColumn nameServerColumns[] = {
    {"FEC_NAME", "", -1, 516, 16, offsetof(FecTblEntry, fecName), nullptr, 0},
    {"IPV4_ADDR", "", -1, 767, 0, 0, csvNameServerFillIpv4Adr, 0},
    {"IP_ADDR", "", -1, 516, 40, offsetof(FecTblEntry, ipAddr), csvNameServerFillNetAdr, 0},
    {"PORT_OFFSET", "0", -1, 515, 1, offsetof(FecTblEntry, portOffset), nullptr, 0},
    {"FEC_HOST", "", -1, 767, 0, 0, csvNameServerFromHost, 0},
};

// Set around csvReadFile in GetNameServerAddress. It makes csvNameServerFromHost, which is also
// the FEC_HOST column's function, fill the row being read instead of appending an entry.
bool readingHostsFile = false;

FecTblEntry* rowEntry()
{
    return static_cast<FecTblEntry*>(csvNameServerDb.records) + csvNameServerDb.recordIndex;
}

// Replaces the whole array and leaves numNameServers to the caller. The zeroed memory matters: an
// empty fecName and a transport of 0 are later read as not set yet.
int allocateNameServers(int count)
{
    std::free(NameServer);
    NameServer = static_cast<FecTblEntry*>(std::calloc(static_cast<std::size_t>(count), sizeof(FecTblEntry)));
    return NameServer != nullptr ? 0 : 74;
}

// The entry with the group name server's name and port offset.
FecTblEntry groupNameServer(const FecTblEntry& entry)
{
    // The group name server shares the address of its name server and differs in name and port
    // offset: an entry with offset 200 gives a group entry with offset 301.
    FecTblEntry group = entry;
    std::memset(group.fecName, 0, sizeof group.fecName);
    vask::copyToField(group.fecName, sizeof group.fecName, "GENS");
    group.portOffset += group_offset;
    return group;
}

// Needs FecTbl, SrvTbl and NameServer[curNameServer] to exist; both callers see to that. Of
// SrvTbl[0] just the name changes, the rest stays as addNameServerToTables wrote it.
void enterCurrentNameServer()
{
    const FecTblEntry& current = NameServer[curNameServer];
    FecTbl[0] = current;
    std::memcpy(SrvTbl[0].fecName, current.fecName, sizeof SrvTbl[0].fecName);
    FecTbl[1] = groupNameServer(current);
}

// The protocol level is forced for every entry, but a transport already derived from the address
// or the resolver is kept; 0 means that the source gave none.
void fixEntryTransports()
{
    const vask::ScopedSystemMutex tables(hSrvTblMutex);
    for (int i = 0; i < numNameServers; ++i) {
        NameServer[i].protocolLevel = 7;
        if (NameServer[i].transport == 0)
            NameServer[i].transport = processUdpKind();
    }
}

// Names 0 and 1 are alternatives for the primary server, names 2 and 3 for the secondary one, so
// at most two entries are appended. Without a primary the secondary names are not tried, which
// keeps entry 0 the primary.
int resolveFromHosts()
{
    const char* primary = gNameServerHostNames[0];
    if (csvNameServerFromHost(primary) != 0 && csvNameServerFromHost(gNameServerHostNames[1]) != 0)
        return 108;
    if (onceOnly(logged.fromHost))
        feclog("ENS: set ENS address from DNS resolution of '%s'", primary);
    if (csvNameServerFromHost(gNameServerHostNames[2]) != 0)
        csvNameServerFromHost(gNameServerHostNames[3]);
    return 0;
}

// Fills entry 0 of the connection table for queries to the name server. Without a table or memory
// it returns early, and connNameServer stays null as addNameServerToTables set it.
void makeConnNameServer()
{
    if (conTbl.load() == nullptr || assignConTblMemory(0) != 0)
        return;
    ConTblEntry* entry = conTblEntry(0);
    vask::copyToField(entry->expName, sizeof entry->expName, "ENSEQM");
    vask::copyToField(entry->devName, sizeof entry->devName, "#0");
    vask::copyToField(entry->prpName, sizeof entry->prpName, "SIZES");
    std::snprintf(entry->linkKey, sizeof entry->linkKey, "ENS");
    entry->formatOut = 513;
    entry->sizeOut = 2;
    entry->formatIn = 767;
    entry->sizeIn = 0;
    // Both indices name row 0, which enterCurrentNameServer rewrites on a switch, so they stay
    // right whichever name server is current.
    entry->srvIdx = 0;
    entry->fecIdx = 0;
    entry->mode = 4;
    entry->protocolLevel = gVaskProtocol;
    entry->transport = processUdpKind();
    entry->numBlks = 1;
    entry->blkNum = 1;
    connNameServer = entry;
    nConnectionTableEntries = 1;
}

} // namespace

FecTblEntry* NameServer = nullptr;
int numNameServers = 0;
int curNameServer = 0;
// While this is nonzero SetNameServerAddress ignores new lists and GetNameServerAddress skips the
// file, the resolver and the probe.
int gotNameServerAddress = 0;
int NameServerLoaded = 0;
SrvTblEntry NameServerData = {};
// Points into the connection table and is not owned here; null until makeConnNameServer succeeds.
ConTblEntry* connNameServer = nullptr;
char vaskHomePath[128 + 1] = "";
char _ensAddrIpv4_[16 + 1] = "";
char gNameServerHostNames[4][64 + 1] = {"", "", "", ""};
// The 5 must follow the number of rows in nameServerColumns.
CsvDb csvNameServerDb = {nameServerColumns, 5, 0, csvStdInit, csvStdIterator, csvStdExit, 0,
                         nullptr, sizeof(FecTblEntry), 0};

namespace {
bool homeFixed = false;
}

// Settles the path once until resetNameServers clears homeFixed. A process that is itself the name
// server returns before the flag is set and keeps the path as it is.
void fixVaskHome()
{
    if (homeFixed || gIsEquipmentNameServer)
        return;
    homeFixed = true;
    const char* home = std::getenv("VASK_HOME");
    if (home == nullptr)
        home = std::getenv("CONTROLDB");
    // At most 127 characters are taken, so the slash added below lands at index 127 at the latest,
    // inside the 129-byte buffer. An empty path gets no slash, which would turn it into the root
    // directory.
    std::snprintf(vaskHomePath, sizeof vaskHomePath, "%.127s", home != nullptr ? home : "");
    const std::size_t length = std::strlen(vaskHomePath);
    if (length > 0 && vaskHomePath[length - 1] != '/')
        vaskHomePath[length] = '/';
}

// Takes a comma-separated list; the first list that yields an entry wins until resetNameServers.
// Returns 20 for a null or empty list and 74 when memory runs out.
int SetNameServerAddress(const char* list)
{
    if (gotNameServerAddress)
        return 0;
    if (list == nullptr || *list == '\0')
        return 20;
    char text[256 + 1];
    std::snprintf(text, sizeof text, "%s", list);
    // Commas plus one is an upper bound, as strtok_r skips empty items: "A:100,,B" allocates three
    // entries and fills two, ENS#0 with port offset 100 and ENS#1 with 0. Counting on the
    // shortened copy keeps the bound right for the loop, which splits the same copy.
    int count = 1;
    for (const char* c = text; *c != '\0'; ++c)
        count += *c == ',';
    if (allocateNameServers(count) != 0)
        return 74;
    int n = 0;
    char* save = nullptr;
    for (char* item = strtok_r(text, ",", &save); item != nullptr; item = strtok_r(nullptr, ",", &save)) {
        FecTblEntry& entry = NameServer[n];
        std::snprintf(entry.fecName, sizeof entry.fecName, "ENS#%d", n);
        // An IPv4 address carries its port offset after the first ':'; an IPv6 text keeps
        // its colons.
        char* colon = std::strchr(item, ':');
        if (colon != nullptr && std::strchr(colon + 1, ':') == nullptr) {
            entry.portOffset = std::atoi(colon + 1);
            *colon = '\0';
        }
        std::snprintf(entry.ipAddr, sizeof entry.ipAddr, "%.39s", item);
        entry.transport = getProtocolFromAddressString(entry.ipAddr);
        fixInetProtocol(&entry, entry.transport);
        ++n;
    }
    numNameServers = n;
    // A list of commas alone yields no entry and still returns 0, so callers have to look at this
    // flag and not at the return code.
    gotNameServerAddress = n > 0 ? 1 : 0;
    return 0;
}

// Returns 0 with at least one source resolved, 38 when this process is the name server itself, and
// 150 when no address was found. Each source is tried only when those before it gave nothing.
int GetNameServerAddress()
{
    if (onceOnly(logged.environmentRead)) {
        initIpFromEnv();
        if (const char* resolution = std::getenv("VASK_NETWORKADDRESS_RESOLUTION"))
            SetAllowNetworkAddressResolution(strtobool(resolution));
    }
    if (gIsEquipmentNameServer) {
        if (onceOnly(logged.ensItself)) {
            feclog("Server is the ENS: not using a name server!");
            feclog("VASK HOME : working directory");
        }
        numNameServers = 0;
        return 38;
    }
    const char* environment = std::getenv("VASK_ENS");
    if (environment == nullptr)
        environment = std::getenv("CONTROLENS");
    if (environment != nullptr) {
        SetNameServerAddress(environment);
        if (onceOnly(logged.fromEnvironment))
            feclog("ENS: set ENS address from VASK_ENS environment %s", environment);
    }
    // Taken for a list from the environment as well as for an address found by an earlier call.
    // vaskHomePath is not settled on this path.
    if (gotNameServerAddress) {
        fixEntryTransports();
        return 0;
    }
    fixVaskHome();
    if (onceOnly(logged.home))
        feclog("VASK HOME : [%.128s]", vaskHomePath);
    // The count and the array are dropped together, so csvReadFile starts from a null pointer and
    // the later sources append from entry 0.
    numNameServers = 0;
    std::free(NameServer);
    NameServer = nullptr;
    readingHostsFile = true;
    int cc = csvReadFile(vaskHomePath, "cshosts.csv", &csvNameServerDb, &NameServer);
    readingHostsFile = false;
    // A file of headers only names no name server: the next source decides.
    if (cc == 0 && csvNameServerDb.numRecords <= 0)
        cc = 42;
    if (cc == 0) {
        gotNameServerAddress = 1;
        numNameServers = csvNameServerDb.numRecords;
        if (onceOnly(logged.fromFile))
            feclog("ENS: set ENS address from %s", "cshosts.csv");
        fixEntryTransports();
        return 0;
    }
    feclog("read %s : %.32s", "cshosts.csv", cc2str(cc));
    // A stand-alone process stops here and sends nothing to the resolver or the network.
    if (gSystemRunningStandAlone) {
        if (onceOnly(logged.standAlone))
            feclogEx(1, "running stand-alone: name server address unresolved");
        return 150;
    }
    // The return code is not needed: numNameServers tells whether a host name resolved, and at 0
    // the network probe follows.
    resolveFromHosts();
    if (numNameServers == 0 && FindNameServerOnNetwork() == 0 && onceOnly(logged.probe))
        feclog("ENS: set ENS address from NETWORK probe (multicast for services)");
    if (numNameServers > 0) {
        gotNameServerAddress = 1;
        fixEntryTransports();
        return 0;
    }
    if (onceOnly(logged.unresolved))
        feclogEx(2, "ENS: name server address unresolved");
    return 150;
}

// Resolves one host name and stores the first address the resolver gives, IPv4 or IPv6. Returns 20
// for no name, 74 for no memory, 77 when four entries are already taken and 108 when the name does
// not resolve. Every failure is logged, an empty name included.
int csvNameServerFromHost(const char* hostName)
{
    int cc = 0;
    FecTblEntry* entry = nullptr;
    addrinfo* found = nullptr;
    addrinfo hints{};
    // One socket type is asked for, since the resolver otherwise lists the same address once per
    // type.
    hints.ai_socktype = SOCK_DGRAM;
    if (hostName == nullptr || *hostName == '\0') {
        cc = 20;
    } else if (NameServer == nullptr && allocateNameServers(max_name_servers) != 0) {
        cc = 74;
    } else if (getaddrinfo(hostName, nullptr, &hints, &found) != 0 || found == nullptr) {
        cc = 108;
    } else if (readingHostsFile) {
        entry = rowEntry();
    } else if (numNameServers >= max_name_servers) {
        cc = 77;
    } else {
        entry = &NameServer[numNameServers++];
    }
    if (entry != nullptr) {
        std::memset(entry->inAddr, 0, sizeof entry->inAddr);
        // The resolver's address is only as long as its family needs.
        SckAddr address{};
        std::memcpy(&address, found->ai_addr, std::min<std::size_t>(found->ai_addrlen, sizeof address));
        const int family = found->ai_family;
        std::memcpy(entry->inAddr, getInAddr(&address), static_cast<std::size_t>(getInAddrLen(family)));
        char text[40 + 1] = "";
        inetStrAdr(&address, text, 0);
        std::memset(entry->ipAddr, 0, sizeof entry->ipAddr);
        vask::copyToField(entry->ipAddr, sizeof entry->ipAddr, text);
        entry->transport = family == AF_INET6 ? udp6_transport : udp_transport;
        // A name already in the entry, such as one from the file, is kept. An appended entry is
        // named by its index, so the second becomes ENS#1.
        if (entry->fecName[0] == '\0')
            std::snprintf(entry->fecName, sizeof entry->fecName, "ENS#%d", static_cast<int>(entry - NameServer));
    }
    // Freed after the address was copied out, and also when the name resolved but the array was
    // full.
    if (found != nullptr)
        freeaddrinfo(found);
    if (cc != 0)
        feclog("csvNameServerFromHost: host %s : %.32s", hostName != nullptr ? hostName : "(null)", cc2str(cc));
    return cc;
}

int csvNameServerFillIpv4Adr(const char* text)
{
    if (text != nullptr && *text != '\0')
        std::snprintf(_ensAddrIpv4_, sizeof _ensAddrIpv4_, "%.16s", text);
    return 0;
}

// Turns the address text of the current row into the family this process uses, gAfInet. An empty
// text leaves the row untouched.
int csvNameServerFillNetAdr(const char* text)
{
    if (text == nullptr || *text == '\0' || csvNameServerDb.records == nullptr)
        return 0;
    FecTblEntry* entry = rowEntry();
    const int family = getInetFamilyFromAddressString(text);
    char address[40 + 1];
    // The binary address takes the IPv6 form, while the text in ipAddr is left alone.
    if (family == AF_INET && gAfInet == AF_INET6) {
        toIpv6Addr(text, address);
        inetAddrFromText(address, AF_INET6, entry->inAddr);
    } else if (family == AF_INET6 && gAfInet == AF_INET) {
        // An IPv4 process cannot use the IPv6 text: the IPV4_ADDR column is preferred, and the
        // conversion serves when that is empty. Here the text in ipAddr is replaced too, so that
        // it agrees with inAddr.
        std::snprintf(address, sizeof address, "%s", text);
        if (_ensAddrIpv4_[0] != '\0')
            std::snprintf(address, sizeof address, "%s", _ensAddrIpv4_);
        else
            toIpv4Addr(text, address);
        std::memset(entry->ipAddr, 0, sizeof entry->ipAddr);
        vask::copyToField(entry->ipAddr, sizeof entry->ipAddr, address);
        inetAddrFromText(address, AF_INET, entry->inAddr);
    } else {
        inetAddrFromText(text, family, entry->inAddr);
    }
    if (vaskDebug)
        dbglog("Using Name Server %.16s [%.40s]", entry->fecName, entry->ipAddr);
    return 0;
}

// Returns 20 for unusable arguments and 108 when the address has no name. A name longer than the
// buffer is cut to capacity - 1 characters.
int GetHostNameFromAddress(const char* addressText, char* name, int capacity)
{
    if (name == nullptr || addressText == nullptr || *addressText == '\0' || capacity <= 0)
        return 20;
    if (std::strcmp(addressText, GetMyIpAddress()) == 0) {
        std::snprintf(name, static_cast<std::size_t>(capacity), "localhost");
        return 0;
    }
    const int family = getInetFamilyFromAddressString(addressText);
    unsigned char bytes[16];
    inetAddrFromText(addressText, family, bytes);
    SckAddr address{};
    sckadr_in(&address, bytes, 0, family);
    char host[NI_MAXHOST];
    const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // NI_NAMEREQD makes the lookup fail when there is no name; without it the numeric address
    // would come back as if it were one.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return 108;
    std::snprintf(name, static_cast<std::size_t>(capacity), "%s", host);
    return 0;
}

int vask::dblib::toggleNameServerLocked(bool* switched)
{
    *switched = false;
    // A query of another thread copies the name-server slots under the tables' lock before it
    // goes to the network.
    vask::ScopedSystemMutex tables(hSrvTblMutex);
    // Without the lock nothing is changed: the old index is returned and switched stays false.
    if (!tables.held())
        return curNameServer;
    if (ServerExitCondition != 0 || FecTbl == nullptr || SrvTbl == nullptr || numNameServers <= 0 || NameServer == nullptr)
        return curNameServer;
    // Goes round the list: with three servers 0, 1, 2 and 0 again. With a single server the index
    // stays 0, yet the rows are rewritten and the switch is reported.
    curNameServer = (curNameServer + 1) % numNameServers;
    enterCurrentNameServer();
    *switched = true;
    return curNameServer;
}

// Index 0 is the primary server; a negative index logs nothing.
void vask::dblib::logNameServerSwitch(int index)
{
    if (index == 0) {
        feclog("ENS: toggle name server to primary");
        msglog(0, "ENS: toggle name server to primary");
    } else if (index > 0) {
        feclog("ENS: toggle name server to secondary no. %d", index);
        msglog(0, "ENS: toggle name server to secondary no. %d", index);
    }
}

int ToggleNameServer()
{
    bool switched = false;
    const int current = vask::dblib::toggleNameServerLocked(&switched);
    // Logged once the tables are let go: a log write may wait on its file.
    if (switched)
        vask::dblib::logNameServerSwitch(current);
    return current;
}

// Safe to repeat: NameServerLoaded is tested under hLinkTblMutex, so a second thread waits for the
// first one's search and then finds it done. Returns 81 when the mutex cannot be had, otherwise
// the result of the search.
int addNameServerToTables()
{
    if (InitSystemMutexSet() != 0 || WaitForMutex(hLinkTblMutex, -1) != 0)
        return 81;
    int cc = 0;
    if (!vask::loadWord(NameServerLoaded)) {
        connNameServer = nullptr;
        cc = GetNameServerAddress();
        if (cc == 0) {
            makeConnNameServer();
            // The name-server rows are read under the tables' lock by the queries of other
            // threads and by a server of the process; taken after hLinkTblMutex, as the request
            // pass takes it.
            const vask::ScopedSystemMutex tables(hSrvTblMutex);
            NameServerData = SrvTblEntry{};
            std::memcpy(NameServerData.fecName, NameServer[0].fecName, sizeof NameServerData.fecName);
            vask::copyToField(NameServerData.exportName, sizeof NameServerData.exportName, "ENSEQM");
            vask::copyToField(NameServerData.eqpModule, sizeof NameServerData.eqpModule, "ENSEQM");
            if (FecTbl != nullptr && SrvTbl != nullptr) {
                curNameServer = 0;
                SrvTbl[0] = NameServerData;
                enterCurrentNameServer();
                SrvTblEntry group = NameServerData;
                // The group row starts as a copy of row 0, so each text field is cleared before
                // its new text: GENS has four characters where ENSEQM has six.
                std::memset(group.fecName, 0, sizeof group.fecName);
                vask::copyToField(group.fecName, sizeof group.fecName, "GENS");
                std::memset(group.exportName, 0, sizeof group.exportName);
                vask::copyToField(group.exportName, sizeof group.exportName, "GENS");
                std::memset(group.eqpModule, 0, sizeof group.eqpModule);
                vask::copyToField(group.eqpModule, sizeof group.eqpModule, "GRPEQM");
                SrvTbl[1] = group;
                // Rows 0 and 1 belong to the name server and its group; both counts start over at
                // 2, whatever they were.
                numFecTblEntries = numSrvTblEntries = 2;
            }
            // Set after a successful search alone; a failure leaves 0 and the next call searches
            // again.
            vask::storeWord(NameServerLoaded, 1);
        }
    }
    ReleaseSystemMutex(hLinkTblMutex);
    return cc;
}

// A nonzero flag makes GetNameServerAddress return 38 without looking for any address.
void isEquipmentNameServer(int flag)
{
    gIsEquipmentNameServer = flag;
}

void isGroupNameServer(int flag)
{
    gIsGroupNameServer = flag;
}

// The rows in FecTbl and SrvTbl and the names in gNameServerHostNames stay. Clearing logged also
// makes the next search read the environment settings again.
void resetNameServers()
{
    std::free(NameServer);
    NameServer = nullptr;
    numNameServers = curNameServer = 0;
    gotNameServerAddress = 0;
    vask::storeWord(NameServerLoaded, 0);
    connNameServer = nullptr;
    NameServerData = SrvTblEntry{};
    _ensAddrIpv4_[0] = '\0';
    homeFixed = false;
    vaskHomePath[0] = '\0';
    logged = FirstTimeLogs{};
}
