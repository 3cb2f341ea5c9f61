/*
 * Keeps the process's two address tables, FecTbl and SrvTbl, and finds the address behind a
 * context and server name. A server entry carries an FEC name, and getFecIndex turns that name
 * into the index of the entry holding the address. GetServerAddr searches the tables first; on a
 * miss locateExport asks the name server, then the local files and, where allowed, the network.
 * hSrvTblMutex guards the tables, so callers get copies of entries rather than pointers into them.
 * initFecTable must have reserved the tables before a look-up, which ensureClient sees to.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dblib_internal.h"
#include "dblib_local_snapshot.h"
#include "dblib_lock.h"
#include "runtime/fixed_text.h"
#include "runtime/syslib_neighbours.h"
#include "vask/client_contbl.h"
#include "vask/client_recovery.h"
#include "vask/client_relink.h"
#include "vask/client_wildcards.h"
#include "vask/csvlib_text.h"
#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_strings.h"
#include "vask/ttycmd.h"
#include "runtime/word_access.h"

namespace {

constexpr int udp_transport = 8;
constexpr int udp6_transport = 512;
constexpr int ipx_transport = 1;
// getFecIndex gives slots 0 and 1 to ENS and GENS, so a flush keeps that many entries at the front
// of the tables.
constexpr int name_server_slots = 2;

using vask::dblib::anyContext;
using vask::dblib::findServerIndex;
using vask::dblib::processUdpKind;
using vask::dblib::setField;

bool sameName(const char* field, const char* name, int width)
{
    return strnicmp(field, name, width) == 0;
}

// Starts the client if needed.
int ensureClient()
{
    // A failed start leaves dbaseloaded unset, so the next call tries again.
    return dbaseloaded ? 0 : initFecTable();
}

// Appends a server found on the network with its FEC, under hSrvTblMutex; a full table is
// logged once the lock is let go.
int appendNetworkAnswer(const char* context, const FecTblEntry& fec, SrvTblEntry server, int* serverIndex)
{
    // Leaving the locked block without a return means a full table; the two variables carry what
    // to log past the release of the mutex.
    const char* full = nullptr;
    int capacity = 0;
    {
        vask::ScopedSystemMutex lock(hSrvTblMutex);
        if (!lock.held())
            return -81;
        if (numSrvTblEntries >= SrvTblSize) {
            full = "server entry";
            capacity = SrvTblSize;
        } else {
            // The entry takes the context that was asked for when the answer names another one, so
            // it is stored under the caller's name for it.
            if (context != nullptr && *context != '\0' && !sameName(server.context, context, 32))
                setField(server.context, sizeof server.context, context);
            int fecIndex = getFecIndex(vask::FieldText<16>(server.fecName).c_str());
            // Both capacities are checked before either table is written, so a full table leaves
            // no server entry without its FEC. An FEC that is already known needs no free slot:
            // its entry is overwritten with the new answer.
            if (fecIndex < 0 && numFecTblEntries >= FecTblSize) {
                full = "fec entry";
                capacity = FecTblSize;
            } else {
                if (fecIndex < 0)
                    fecIndex = numFecTblEntries++;
                FecTbl[fecIndex] = fec;
                *serverIndex = numSrvTblEntries;
                SrvTbl[numSrvTblEntries++] = server;
                return fecIndex;
            }
        }
    }
    msglog(77, "cannot expand %s table: capacity reached (%d)", full, capacity);
    return -77;
}

// A stand-alone process reads its servers from the local address files; an entry read from
// them is taken again while none of the files changed (the FEC index), else -55.
int entryStillInFiles(const char* context, const char* serverName, unsigned filesAt, int* serverIndex)
{
    // A missing lock, an unknown server, changed files and an unsettled FEC give the same -55, and
    // locateExport answers that by reading the files.
    vask::ScopedSystemMutex lock(hSrvTblMutex);
    if (!lock.held())
        return -55;
    const int known = findServerIndex(context, serverName);
    if (known < 0 || !vask::dblib::localFilesEntryCurrent(known, filesAt))
        return -55;
    const int fecIndex = getFecIndex(vask::FieldText<16>(SrvTbl[known].fecName).c_str());
    // Transport 0 marks an FEC whose address is not settled yet; appendAddressToCache fills such
    // an entry in later.
    if (fecIndex < 0 || FecTbl[fecIndex].transport == 0)
        return -55;
    *serverIndex = known;
    return fecIndex;
}

} // namespace

int gVaskProtocol = 7;

// Both flags move together: with network resolution on, locateExport also passes over the file at
// gAddrCacheFilePath, and switching it off brings that file back into the search.
void SetAllowNetworkAddressResolution(int flag)
{
    gAllowNetworkAddressResolution = flag;
    gIgnoreVolatileAddressCache = flag;
    feclog("set allow network address resolution to %s", flag ? "TRUE" : "FALSE");
}

// Goes from source to source until one gives an FEC index of 0 or more. Negative results are
// codes: -4 for a name that is ambiguous without a context, -55 when no source knows the server,
// or the code of a failed table entry. serverIndexOut is written on success only.
int locateExport(const char* serverName, const char* context, const char* device, int* serverIndexOut)
{
    int serverIndex = -1;
    char fecName[16 + 1] = "";
    int fecIndex = GetAddressFromNameServer(context, serverName, fecName, &serverIndex);
    if (fecIndex < 0) {
        // A timeout does not tell whether the server exists, so -45 and -98 go on to the files
        // even when gIgnoreAddressCacheOnUnknownAddress is set. With that flag, other failures end
        // the search here.
        const bool timeout = fecIndex == -45 || fecIndex == -98;
        if (!timeout) {
            if ((context == nullptr || *context == '\0') && fecIndex == -4) {
                if (vaskDebug)
                    dbglog("no context given and address is ambiguous");
                return -4;
            }
            if (gIgnoreAddressCacheOnUnknownAddress)
                return fecIndex;
        } else if (vaskDebug) {
            dbglog("timeout contacting ENS for address");
        }
        // Entries read earlier are taken again only where the files are the one source left: a
        // stand-alone process, network resolution off, and a context that anyContext does not
        // accept.
        const bool localFilesOnly = fecIndex == -92 && gSystemRunningStandAlone && !gAllowNetworkAddressResolution &&
                                    !anyContext(context);
        // Taken before the files are read: a change made during the reading then leaves the entry
        // noted under the older generation, and the next look-up reads the files again.
        const unsigned filesAt = localFilesOnly ? vask::dblib::localFilesGeneration() : 0;
        fecIndex = localFilesOnly ? entryStillInFiles(context, serverName, filesAt, &serverIndex) : -55;
        if (fecIndex < 0 && !gIgnoreVolatileAddressCache)
            fecIndex = GetAddressFromNameFile(gAddrCacheFilePath, context, serverName, fecName, device, &serverIndex);
        if (fecIndex < 0)
            fecIndex = GetAddressFromNameFile(vaskHomePath, context, serverName, fecName, device, &serverIndex);
        // The generation is noted with the server entry, which lets entryStillInFiles skip the
        // files on the next look-up.
        if (fecIndex >= 0 && localFilesOnly)
            vask::dblib::noteLocalFilesRead(serverIndex, filesAt);
        if (fecIndex < 0) {
            if (!gAllowNetworkAddressResolution)
                return -55;
            FecTblEntry fec{};
            SrvTblEntry server{};
            if (FindServerOnNetwork(context, nullptr, serverName, &fec, &server) != 0)
                return -55;
            fecIndex = appendNetworkAnswer(context, fec, server, &serverIndex);
            if (fecIndex < 0)
                return fecIndex;
            feclog("ENS: %.32s [FEC %.16s, EQM %.6s] added", serverName, fec.fecName, server.eqpModule);
            msglog(0, "ENS: %.32s [FEC %.16s, EQM %.6s] added", serverName, fec.fecName, server.eqpModule);
        }
    }
    // Runs for an index from whichever source, so that the entry's transport and address form suit
    // this process before a caller uses them.
    fixFecProtocol(fecIndex);
    if (serverIndexOut != nullptr)
        *serverIndexOut = serverIndex;
    return fecIndex;
}

// The index is only steady while the caller holds hSrvTblMutex. ENS and GENS return their fixed
// slots without a look at the table, so 0 or 1 does not prove that the slot is filled. Other names
// are compared over 16 characters without regard to case; an unknown one gives -87.
int getFecIndex(const char* fecName)
{
    if (fecName == nullptr || FecTbl == nullptr)
        return -87;
    if (std::strcmp(fecName, "ENS") == 0)
        return 0;
    if (std::strcmp(fecName, "GENS") == 0)
        return 1;
    const int n = numFecTblEntries < FecTblSize ? numFecTblEntries : FecTblSize;
    for (int i = 0; i < n; ++i)
        if (sameName(FecTbl[i].fecName, fecName, 16))
            return i;
    return -87;
}

// Copies the entry under the lock, so the caller can read it afterwards without one. On false,
// whether from a wait that ran out, a missing table or an index out of range, the output is left
// as it was.
bool copyServerEntry(int serverIndex, SrvTblEntry* out, int waitMs)
{
    vask::ScopedSystemMutex lock(hSrvTblMutex, waitMs);
    if (!lock.held() || SrvTbl == nullptr || serverIndex < 0 || serverIndex >= numSrvTblEntries)
        return false;
    *out = SrvTbl[serverIndex];
    return true;
}

// At least 1, so that a system tick that is zero or negative still gives a positive wait.
int addressTablesWaitMs()
{
    return gSystemTick > 0 ? gSystemTick : 1;
}

bool copyFecEntry(int fecIndex, FecTblEntry* out, int waitMs)
{
    vask::ScopedSystemMutex lock(hSrvTblMutex, waitMs);
    if (!lock.held() || FecTbl == nullptr || fecIndex < 0 || fecIndex >= numFecTblEntries)
        return false;
    *out = FecTbl[fecIndex];
    return true;
}

// Returns 0 or a positive code. Either output may be null, and both are filled under one hold of
// the mutex, so the server and its FEC belong together.
int GetServerAddr(const char* context, const char* serverName, SrvTblEntry* serverOut, FecTblEntry* fecOut)
{
    if (serverName == nullptr || *serverName == '\0')
        return 20;
    int serverIndex = -1;
    {
        const vask::ScopedSystemMutex tables(hSrvTblMutex);
        serverIndex = tables.held() ? findServerIndex(context, serverName) : -1;
    }
    if (serverIndex < 0) {
        // The look-up asks the name server or reads the files without the tables' lock.
        ensureClient();
        const int located = locateExport(serverName, context, nullptr, &serverIndex);
        // The negative look-up codes end here: -4 becomes 4 for an ambiguous name, and the rest
        // become 86.
        if (located < 0)
            return located == -4 ? 4 : 86;
    }
    // The receptions and the look-up thread rewrite entries under the tables' lock: the caller
    // gets whole copies.
    const vask::ScopedSystemMutex tables(hSrvTblMutex);
    if (!tables.held())
        return 81;
    // Searched again by name, because a server found in the table on the first try comes without
    // its FEC index.
    const int fecIndex = getFecIndex(vask::FieldText<16>(SrvTbl[serverIndex].fecName).c_str());
    if (fecIndex < 0)
        return 108;
    if (serverOut != nullptr)
        *serverOut = SrvTbl[serverIndex];
    if (fecOut != nullptr)
        *fecOut = FecTbl[fecIndex];
    return 0;
}

// A failed address look-up gives 160 whatever its cause. The outputs are optional; addressOut
// needs room for 40 address characters, a colon, the decimal port offset and the terminator. The
// host name comes last because it can fail by itself, with the other outputs already filled.
int GetServerHostAddress(const char* context, const char* serverName, char* hostNameOut, char* addressOut,
                         char* fecNameOut)
{
    FecTblEntry fec{};
    if (GetServerAddr(context, serverName, nullptr, &fec) != 0)
        return 160;
    if (addressOut != nullptr)
        std::sprintf(addressOut, "%.40s:%d", fec.ipAddr, fec.portOffset);
    if (fecNameOut != nullptr)
        std::snprintf(fecNameOut, 16 + 1, "%.16s", fec.fecName);
    if (hostNameOut != nullptr)
        return GetHostFromFecName(vask::FieldText<16>(fec.fecName).c_str(), hostNameOut);
    return 0;
}

// hostOut must hold 65 bytes.
int GetHostFromFecName(const char* fecName, char* hostOut)
{
    if (fecName == nullptr || *fecName == '\0' || hostOut == nullptr)
        return 20;
    FecTblEntry fec{};
    if (GetFecAddr(fecName, &fec) != 0) {
        // The name server is asked only when the tables give no entry, and its answer lands in the
        // local copy.
        const int cc = queryNameServerForFec(fecName, &fec);
        if (cc != 0)
            return cc;
    }
    SckAddr address{};
    sckadr_in(&address, fec.inAddr, gtUDPPort, gAfInet);
    const socklen_t length = gAfInet == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    char host[64 + 1];
    // NI_NAMEREQD makes getnameinfo fail for an address without a name instead of returning its
    // numeric form; the entry's own address text then takes the place of the name.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
        std::snprintf(hostOut, 64 + 1, "%s", host);
    else
        std::snprintf(hostOut, 40 + 1, "%.40s", fec.ipAddr);
    return 0;
}

int GetFecAddr(const char* fecName, FecTblEntry* entryOut)
{
    if (fecName == nullptr || *fecName == '\0' || entryOut == nullptr)
        return 20;
    const vask::ScopedSystemMutex tables(hSrvTblMutex);
    if (!tables.held())
        return 81;
    const int fecIndex = getFecIndex(fecName);
    if (fecIndex < 0)
        return 108;
    *entryOut = FecTbl[fecIndex];
    return 0;
}

int GetFECAddr(const char* fecName, FecData* fecDataOut)
{
    if (fecDataOut == nullptr)
        return 20;
    FecTblEntry entry{};
    const int cc = GetFecAddr(fecName, &entry);
    if (cc == 0)
        toFecData(fecDataOut, &entry);
    return cc;
}

// Returns a pointer to one static copy, or null. The next call overwrites that copy, also when it
// comes through GetFecDataFromCache, so a caller that needs the entry for longer must copy it. The
// caller does not own it.
FecTblEntry* GetFecAddrFromCache(const char* context, const char* serverName)
{
    static FecTblEntry copy;
    ensureClient();
    int serverIndex = -1;
    const int fecIndex = locateExport(serverName, context, nullptr, &serverIndex);
    if (fecIndex < 0)
        return nullptr;
    const vask::ScopedSystemMutex tables(hSrvTblMutex);
    if (!tables.held())
        return nullptr;
    copy = FecTbl[fecIndex];
    return &copy;
}

// Has a static copy of its own, replaced by the next successful call.
FecData* GetFecDataFromCache(const char* context, const char* serverName)
{
    static FecData copy;
    const FecTblEntry* entry = GetFecAddrFromCache(context, serverName);
    if (entry == nullptr)
        return nullptr;
    toFecData(&copy, entry);
    return &copy;
}

int GetENSAddr(char* nameOut, char* addressOut)
{
    // A failed look-up switches the current name server under the tables' lock.
    const vask::ScopedSystemMutex tables(hSrvTblMutex);
    if (vask::loadWord(NameServerLoaded) && NameServer != nullptr && tables.held()) {
        if (nameOut != nullptr)
            std::snprintf(nameOut, 16 + 1, "%.16s", NameServer[curNameServer].fecName);
        if (addressOut != nullptr)
            std::snprintf(addressOut, 40 + 1, "%.40s", NameServer[curNameServer].ipAddr);
    } else {
        // With no name server loaded, or without the lock, the outputs name the local files
        // instead. This branch can write 49 bytes to addressOut, where the other needs 41.
        if (nameOut != nullptr)
            std::snprintf(nameOut, 16 + 1, "LOCAL FILE");
        if (addressOut != nullptr)
            std::snprintf(addressOut, 48 + 1, "%.48s", vaskHomePath);
    }
    // The number of name servers is returned in both cases, so it does not tell which kind of
    // answer the outputs hold.
    return numNameServers;
}

// 0x8000 reports a redirected link; 0 stands both for a link left alone and for a null argument.
int GetConnectionAddr(char* context, char* server, char* device, char* property)
{
    if (context == nullptr || server == nullptr || device == nullptr || property == nullptr)
        return 0;
    return redirectLink(context, server, property, device) ? 0x8000 : 0;
}

// Repeated calls cost nothing once both tables exist, which lets addStandAloneEntryToAddressCache
// call it before entering its pair.
int reserveFecAddressSpace()
{
    if (FecTbl != nullptr && SrvTbl != nullptr)
        return 0;
    if (assignAddressTables(0) != 0)
        return 51;
    feclog("Reserved %d client connection link entries", SrvTblSize);
    feclog("Reserved %d client connection addr entries", FecTblSize);
    return 0;
}

// Starts the client's tables, and starts them over on a later call: the memory is kept and only
// the counts go back to zero. Returns 0, or the code of a failed reservation.
int initFecTable()
{
    static bool environmentRead = false;
    if (gIsEquipmentNameServer || gIsGroupNameServer) {
        feclog("Server is the ENS or GENS: ignore environment settings");
        vaskHomePath[0] = '\0';
    } else {
        fixVaskHome();
    }
    // The environment is read at the first start only, so a restart keeps what the process has set
    // since. A name with the VASK_ prefix wins over the short one, and an unset variable leaves
    // its setting alone.
    if (!environmentRead) {
        environmentRead = true;
        const char* loopback = std::getenv("VASK_USE_LOOPBACK");
        if (loopback == nullptr)
            loopback = std::getenv("USE_LOOPBACK");
        if (loopback != nullptr)
            gUseLoopback = strtobool(loopback);
        const char* shared = std::getenv("VASK_FORCE_SHARED_MEMORY");
        if (shared == nullptr)
            shared = std::getenv("FORCE_SHARED_MEMORY");
        if (shared != nullptr)
            gNoLoopback = strtobool(shared);
        if (char* trace = std::getenv("VASK_LINK_TRACE"))
            setTraceLinkKey(trace);
        if (const char* brk = std::getenv("VASK_CATCH_BREAK"))
            gCatchConsoleBreak = strtobool(brk);
    }
    const int cc = reserveFecAddressSpace();
    // dbaseloaded is not set on this path, and a connection count of 0 gives walks over the
    // connection table nothing to visit.
    if (cc != 0) {
        nConnectionTableEntries = 0;
        return cc;
    }
    {
        // A client started again in the process: a server of the process, or a look-up that
        // the stop left running, may be reading the tables meanwhile.
        const vask::ScopedSystemMutex tables(hSrvTblMutex);
        // Old entries stay in memory beyond the counts, which is why code that fills a slot field
        // by field clears it first.
        numFecTblEntries = numSrvTblEntries = 0;
        // Read by the link look-ups of calls beside the start: a whole word.
        vask::storeWord(NameServerLoaded, 0);
    }
    // A search of the network for the name server enters what it finds itself.
    if (!gEnsAddrResolutionInProgess)
        addNameServerToTables();
    establishAddrCacheFilePath();
    // Set last, since ensureClient takes a nonzero value to mean that the tables and the cache
    // file path are ready.
    dbaseloaded = -1;
    return 0;
}

// Enters an FEC address, or completes an entry whose transport is still 0. A settled entry is left
// alone and a full table takes nothing; both return 0, so 0 does not prove that this address is
// now in the table.
int appendAddressToCache(const char* fecName, const char* addressText, int portOffset)
{
    if (fecName == nullptr || *fecName == '\0' || addressText == nullptr || *addressText == '\0')
        return 20;
    ensureClient();
    vask::ScopedSystemMutex lock(hSrvTblMutex);
    if (!lock.held())
        return 81;
    int fecIndex = getFecIndex(fecName);
    if (fecIndex >= 0 && FecTbl[fecIndex].transport != 0)
        return 0;
    const bool appended = fecIndex < 0;
    if (appended) {
        if (numFecTblEntries >= FecTblSize)
            return 0;
        fecIndex = numFecTblEntries;
    }
    FecTblEntry& entry = FecTbl[fecIndex];
    setField(entry.fecName, sizeof entry.fecName, fecName);
    setField(entry.ipAddr, sizeof entry.ipAddr, addressText);
    inetAddrFromText(addressText, gAfInet, entry.inAddr);
    entry.portOffset = static_cast<std::int16_t>(portOffset);
    // Counted once the fields are filled, since searches stop at the count.
    if (appended)
        ++numFecTblEntries;
    // fixFecProtocol takes hSrvTblMutex again while it is held here, so the mutex must let its
    // owner take it twice.
    fixFecProtocol(fecIndex);
    return 0;
}

// Adds a server without checking that its FEC is in the table; GetServerAddr reports 108 for such
// a server until the FEC is entered. A known server or a full table changes nothing and returns 0.
int appendServerToCache(const char* fecName, const char* context, const char* serverName, const char* module)
{
    if (fecName == nullptr || serverName == nullptr || module == nullptr)
        return 20;
    ensureClient();
    vask::ScopedSystemMutex lock(hSrvTblMutex);
    if (!lock.held())
        return 81;
    if (findServerIndex(context, serverName) >= 0 || numSrvTblEntries >= SrvTblSize)
        return 0;
    SrvTblEntry& entry = SrvTbl[numSrvTblEntries++];
    // Clears what an earlier use of the slot left behind, so that short names are not followed by
    // old characters.
    entry = SrvTblEntry{};
    vask::copyToField(entry.fecName, sizeof entry.fecName, fecName);
    vask::copyToField(entry.context, sizeof entry.context, context);
    vask::copyToField(entry.exportName, sizeof entry.exportName, serverName);
    vask::copyToField(entry.eqpModule, 6, module);
    return 0;
}

namespace {

// Reserves slot 0 of both tables while the server table is empty.
void reserveFirstSlots()
{
    // On empty tables the first real entry thus lands at index 1 in both, clear of the slot that
    // getFecIndex gives to ENS. FEC entries that are already there keep their places.
    if (numSrvTblEntries == 0) {
        numSrvTblEntries = 1;
        if (numFecTblEntries == 0)
            numFecTblEntries = 1;
    }
}

} // namespace

// Enters this process itself as a server, reached over the loopback address, and returns the index
// of both new entries. It does not search for an earlier entry of the same name, so a second call
// adds a second pair. On failure the index outputs are not written.
int addStandAloneEntryToAddressCache(const char* context, const char* serverName, const char* module,
                                     int* fecIndexOut, int* serverIndexOut)
{
    int cc = 0;
    {
        vask::ScopedSystemMutex lock(hSrvTblMutex);
        if (!lock.held())
            return 81;
        if (context == nullptr || serverName == nullptr || module == nullptr || fecIndexOut == nullptr ||
            serverIndexOut == nullptr)
            cc = 20;
        else if (reserveFecAddressSpace() != 0)
            cc = 51;
        if (cc == 0) {
            reserveFirstSlots();
            // Room is checked in both tables before either is written, so the pair is entered
            // whole or not at all.
            if (numFecTblEntries >= FecTblSize || numSrvTblEntries >= SrvTblSize)
                cc = 51;
        }
        if (cc == 0) {
            FecTblEntry& fec = FecTbl[numFecTblEntries];
            fec = FecTblEntry{};
            vask::copyToField(fec.fecName, sizeof fec.fecName, gFecName);
            vask::copyToField(fec.ipAddr, sizeof fec.ipAddr, gLoopbackAddr);
            // The binary address is taken from a socket address of the process's family, so that
            // inAddr has the form that gAfInet calls for.
            SckAddr loopback{};
            loopback.ss_family = static_cast<sa_family_t>(gAfInet);
            setInAddrLoopback(&loopback);
            std::memcpy(fec.inAddr, getInAddr(&loopback), static_cast<std::size_t>(getInAddrLen(gAfInet)));
            fec.portOffset = gPortOffset;
            fec.protocolLevel = gVaskProtocol;
            fec.transport = processUdpKind();
            SrvTblEntry& server = SrvTbl[numSrvTblEntries];
            server = SrvTblEntry{};
            vask::copyToField(server.fecName, sizeof server.fecName, gFecName);
            vask::copyToField(server.eqpModule, 6, module);
            vask::copyToField(server.exportName, sizeof server.exportName, serverName);
            vask::copyToField(server.context, sizeof server.context, context);
            *fecIndexOut = numFecTblEntries++;
            *serverIndexOut = numSrvTblEntries++;
        }
    }
    // Logged once the tables are let go: a log write may wait on its file.
    if (cc != 0) {
        feclog("addStandAloneEntryToAddressCache: %s", cc2str(cc));
        return cc;
    }
    feclog("addStandAloneEntryToAddressCache: added /%.32s/%.32s (%.6s @ %.16s) to the FEC table", context,
           serverName, module, gFecName);
    return 0;
}

// Takes no lock and writes no log; logging is a separate step so that a holder of the tables'
// mutex can release it first. Unlike the stand-alone entry it does not reserve the tables but
// returns 51 when they are missing.
int vask::dblib::enterNetworkEntry(int* fecIndexOut, int* serverIndexOut)
{
    if (FecTbl == nullptr || SrvTbl == nullptr)
        return 51;
    reserveFirstSlots();
    if (numFecTblEntries >= FecTblSize || numSrvTblEntries >= SrvTblSize)
        return 51;
    FecTblEntry& fec = FecTbl[numFecTblEntries];
    fec = FecTblEntry{};
    vask::copyToField(fec.fecName, sizeof fec.fecName, "NETWORK");
    vask::copyToField(fec.ipAddr, sizeof fec.ipAddr, gtNetSrvAddr);
    std::memcpy(fec.inAddr, tNetSrvAddr, sizeof fec.inAddr);
    fec.transport = processUdpKind();
    fec.protocolLevel = gVaskProtocol;
    SrvTblEntry& server = SrvTbl[numSrvTblEntries];
    server = SrvTblEntry{};
    vask::copyToField(server.fecName, sizeof server.fecName, "NETWORK");
    vask::copyToField(server.exportName, sizeof server.exportName, "NETWORK");
    vask::copyToField(server.eqpModule, 6, "_SRV__");
    // With both tables empty at the start, the reserved slots make both indexes 1 here, and the
    // counts end at 2.
    if (fecIndexOut != nullptr)
        *fecIndexOut = numFecTblEntries;
    if (serverIndexOut != nullptr)
        *serverIndexOut = numSrvTblEntries;
    ++numFecTblEntries;
    ++numSrvTblEntries;
    return 0;
}

void vask::dblib::logNetworkEntry(int cc)
{
    if (cc != 0)
        feclog("addNetworkEntryToAddressCache: %.32s", cc2str(cc));
    else
        feclog("NETWORK: added network services to the FEC table");
}

int addNetworkEntryToAddressCache(int* fecIndexOut, int* serverIndexOut)
{
    const int cc = vask::dblib::enterNetworkEntry(fecIndexOut, serverIndexOut);
    vask::dblib::logNetworkEntry(cc);
    return cc;
}

// Empties the tables behind the name server slots, then drops the redirect, black list, relink and
// wildcard records. Without the lock or the tables it returns before touching them.
void FlushFecAddrCache()
{
    {
        vask::ScopedSystemMutex lock(hSrvTblMutex);
        if (!lock.held() || FecTbl == nullptr || SrvTbl == nullptr)
            return;
        // The smaller number is kept: with 5 FEC entries and 1 server entry, 2 and 1 stay. The
        // memsets run to the full capacity, so slots beyond the old counts are cleared too.
        const int keepFec = numFecTblEntries < name_server_slots ? numFecTblEntries : name_server_slots;
        const int keepSrv = numSrvTblEntries < name_server_slots ? numSrvTblEntries : name_server_slots;
        std::memset(FecTbl + keepFec, 0, sizeof(FecTblEntry) * static_cast<std::size_t>(FecTblSize - keepFec));
        std::memset(SrvTbl + keepSrv, 0, sizeof(SrvTblEntry) * static_cast<std::size_t>(SrvTblSize - keepSrv));
        numFecTblEntries = keepFec;
        numSrvTblEntries = keepSrv;
        flushRedirectedLinkList();
        flushBlackLnkLst();
    }
    // The relink records go under the link callbacks' mutex, which a callback that attaches takes
    // before the address table's: after the address lock (bounded there; not had, they stay).
    flushReLnkLst();
    // The wildcard records go outside the address lock: they close member links.
    flushWcLst();
}

void flushFecAddrCache()
{
    FlushFecAddrCache();
}

// Marks the links of one server as failed with status 113 and puts them on the black list. The
// result is the number of table slots walked, not of links marked.
int addServerLinksToBlackList(int serverIndex)
{
    // Read once, so links added during the walk are not visited.
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        ConTblEntry* entry = conTblEntry(i);
        if (entry == nullptr || entry->srvIdx != serverIndex)
            continue;
        entry->linkStatus = 113;
        ++entry->errorRepeats;
        appendBlackLnkLst(vask::FieldText<32>(entry->context).c_str(), vask::FieldText<32>(entry->expName).c_str(),
                          vask::FieldText<64>(entry->devName).c_str(), vask::FieldText<64>(entry->prpName).c_str(),
                          55);
    }
    return n;
}

namespace {

// The entry's address in the family of the process's datagrams: 69 when an IPv6 address has
// no IPv4 form for an IPv4 process.
int fitAddressFamily(FecTblEntry* entry, int protocol)
{
    // Compares the address's protocol with the process's own datagram kind. Equal kinds only
    // refresh the binary address, the two mixed UDP cases rewrite text and binary form together,
    // and other protocols leave the entry as it is and return 0.
    const int own = processUdpKind();
    if (protocol == own) {
        // Senders read the address without the table's mutex: a settled one is not rewritten.
        unsigned char address[sizeof entry->inAddr];
        inetAddrFromText(entry->ipAddr, gAfInet, address);
        if (std::memcmp(address, entry->inAddr, sizeof address) != 0)
            std::memcpy(entry->inAddr, address, sizeof address);
        return 0;
    }
    char text[40 + 1] = "";
    if (protocol == udp_transport && own == udp6_transport) {
        toIpv6Addr(vask::FieldText<40>(entry->ipAddr).c_str(), text);
        setField(entry->ipAddr, sizeof entry->ipAddr, text);
        inetAddrFromText(text, AF_INET6, entry->inAddr);
        return 0;
    }
    if (protocol == udp6_transport && own == udp_transport) {
        const vask::FieldText<40> address(entry->ipAddr);
        if (std::strstr(address.c_str(), "::ffff:") == nullptr)
            return 69;
        toIpv4Addr(address.c_str(), text);
        setField(entry->ipAddr, sizeof entry->ipAddr, text);
        inetAddrFromText(text, AF_INET, entry->inAddr);
    }
    return 0;
}

// What fixing an entry's protocol tells the debug output, written once the tables are let go.
struct ProtocolNote {
    int code = 0;        // of the address family's fit
    int protocol = 0;    // the protocol tried or taken
    bool changed = false;
    char fecName[16 + 1] = "";
};

// Under the tables' lock.
int fitProtocol(FecTblEntry& entry, ProtocolNote* note)
{
    // The address text decides the protocol, not the transport stored in the entry. A second run
    // finds text of the process's own family and changes nothing more.
    int protocol = getProtocolFromAddressString(vask::FieldText<40>(entry.ipAddr).c_str());
    note->protocol = protocol;
    note->code = fitAddressFamily(&entry, protocol);
    if (note->code != 0)
        return note->code;
    // After the fit both UDP kinds mean the process's own: an IPv4 entry, 8, in an IPv6 process,
    // 512, has its text rewritten above and ends with transport 512. The NETWORK entry takes that
    // kind whatever its address text says.
    if (protocol == udp_transport || protocol == udp6_transport || sameName(entry.fecName, "NETWORK", 16))
        protocol = processUdpKind();
    // Levels outside 1 to 7 become 7: 0 and 9 both turn into 7, while 5 stays.
    if (entry.protocolLevel <= 0 || entry.protocolLevel > 7)
        entry.protocolLevel = 7;
    // Written only on a difference, so a change is reported once and a settled entry is not
    // rewritten. The name is copied into the note because the entry may change after the lock is
    // let go.
    if (entry.transport != protocol) {
        note->changed = true;
        note->protocol = protocol;
        std::snprintf(note->fecName, sizeof note->fecName, "%.16s", entry.fecName);
        entry.transport = protocol;
    }
    return 0;
}

void logProtocolNote(const ProtocolNote& note)
{
    if (!vaskDebug)
        return;
    if (note.code != 0) {
        dbglog("fixInetProtocol to %.7s : %.32s", transportName(note.protocol), cc2str(note.code));
        dbglog("fixFecProtocol: %.32s", cc2str(note.code));
    } else if (note.changed) {
        dbglog("Communicating with %.16s via %s", note.fecName, transportName(note.protocol));
    }
}

} // namespace

// Takes no lock: for an entry inside FecTbl the caller must hold hSrvTblMutex, while a private
// copy needs none.
int fixInetProtocol(FecTblEntry* entry, int protocol)
{
    const int cc = fitAddressFamily(entry, protocol);
    if (cc != 0 && vaskDebug)
        dbglog("fixInetProtocol to %.7s : %.32s", transportName(protocol), cc2str(cc));
    return cc;
}

// For callers that already hold hSrvTblMutex. The note is dropped, so nothing is logged while they
// hold it.
int vask::dblib::fixFecProtocolLocked(int fecIndex)
{
    if (FecTbl == nullptr || fecIndex < 0 || fecIndex >= FecTblSize)
        return 20;
    ProtocolNote note;
    return fitProtocol(FecTbl[fecIndex], &note);
}

int fixFecProtocol(int fecIndex)
{
    // Checked against the capacity and not the count, so a slot that is being filled but not yet
    // counted is accepted.
    if (FecTbl == nullptr || fecIndex < 0 || fecIndex >= FecTblSize)
        return 20;
    ProtocolNote note;
    int cc = 0;
    {
        vask::ScopedSystemMutex lock(hSrvTblMutex);
        cc = fitProtocol(FecTbl[fecIndex], &note);
    }
    logProtocolNote(note);
    return cc;
}

void toFecAddr(FecTblEntry* entry, const FecData* fecData)
{
    *entry = FecTblEntry{};
    std::memcpy(entry->fecName, fecData->fecName, sizeof entry->fecName);
    // The length is that of the shorter source field; the rest of the entry's address stays zero
    // from the clearing above.
    std::memcpy(entry->ipAddr, fecData->ipAddr, sizeof fecData->ipAddr);
    entry->portOffset = fecData->portOffset;
    entry->transport = fecData->transport;
    entry->protocolLevel = fecData->protocolLevel;
    // A binary address of 0 means that only the text was given, and the address is then read from
    // it as IPv4.
    if (fecData->inAddr != 0)
        std::memcpy(entry->inAddr, &fecData->inAddr, 4);
    else
        inet_pton(AF_INET, vask::FieldText<16>(fecData->ipAddr).c_str(), entry->inAddr);
}

// Squeezes an entry into the older form, which has room for an IPv4 address only; IPv6 text
// therefore goes through toIpv4Addr first.
void toFecData(FecData* fecData, const FecTblEntry* entry)
{
    *fecData = FecData{};
    std::memcpy(fecData->fecName, entry->fecName, sizeof fecData->fecName);
    char text[40 + 1] = "";
    toIpv4Addr(vask::FieldText<40>(entry->ipAddr).c_str(), text);
    vask::copyToField(fecData->ipAddr, sizeof fecData->ipAddr, text);
    fecData->portOffset = entry->portOffset;
    fecData->transport = entry->transport;
    fecData->protocolLevel = entry->protocolLevel;
    // For this transport inAddr holds IPX bytes, so the function returns before they could be read
    // as an IPv4 address.
    if (entry->transport == ipx_transport) {
        std::memcpy(fecData->ipxAddr, entry->inAddr, sizeof fecData->ipxAddr);
        return;
    }
    std::memcpy(&fecData->inAddr, entry->inAddr, 4);
    if (fecData->inAddr == 0)
        inet_pton(AF_INET, vask::FieldText<16>(fecData->ipAddr).c_str(), &fecData->inAddr);
}
