#include "vask/dblib_ens.h"

#include <cstdio>
#include <cstring>

#include "dblib_internal.h"
#include "dblib_lock.h"
#include "runtime/fixed_text.h"
#include "runtime/syslib_neighbours.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_strings.h"
#include "vask/texeclink.h"
#include "vask/ttycmd.h"
#include "runtime/formats.h"
#include "runtime/word_access.h"

int gEnsAddrPktSize = 200;
int ens_errcnt = 0;
std::atomic<int> fecAddrAcqId{-1};

namespace {

namespace fmt = vask::fmt;
constexpr int current_size = 200;
constexpr int older_size = 168;
constexpr int legacy_size = 122;
constexpr int read_access = 1;
constexpr int query_timeout = 500;
constexpr int max_errors = 5;

unsigned char fecAddressBuf[current_size];

int fecPartSize(int size)
{
    switch (size) {
    case current_size: return static_cast<int>(sizeof(FecTblEntry));
    case older_size: return static_cast<int>(sizeof(FecData));
    default: return 60;
    }
}

std::uint32_t le16(const unsigned char* p)
{
    return p[0] | (p[1] << 8);
}

// What a query needs of the name-server slots, copied under the tables' lock before the
// query takes the name-server lock (the tables' lock comes first): a failed look-up of another
// thread switches the name server meanwhile, under the tables' lock only.
struct NameServerSlot {
    UdpCallPeer peer;
    int levelCopied = 0;
    FecTblEntry fec{};
    SrvTblEntry server{};
};

int copyNameServerSlot(NameServerSlot* slot)
{
    vask::ScopedSystemMutex tables(hSrvTblMutex);
    if (!tables.held())
        return 81;
    if (FecTbl == nullptr)
        return 152;
    if (const int cc = copyUdpCallPeer(0, &slot->peer); cc != 0)
        return cc;
    slot->levelCopied = slot->peer.protocolLevel;
    slot->fec = FecTbl[0];
    if (SrvTbl != nullptr)
        slot->server = SrvTbl[0];
    return 0;
}

// One read of ENSEQM, stepping down the answer size for older name servers.
int askNameServer(UdpCallPeer* peer, const char* device, const char* property, bool fecOnly)
{
    for (;;) {
        const int size = gEnsAddrPktSize;
        std::memset(fecAddressBuf, 0, sizeof fecAddressBuf);
        DTYPE dout{};
        dout.format = fmt::struct_;
        dout.elemCount = static_cast<std::uint32_t>(fecOnly ? fecPartSize(size) : size);
        dout.data = fecAddressBuf;
        const int cc = tExecLinkTo(peer, "ENSEQM", device, property, &dout, nullptr, read_access, query_timeout);
        if (cc == 14 && size == current_size)
            gEnsAddrPktSize = older_size;
        else if (cc == 73 && size == older_size)
            gEnsAddrPktSize = legacy_size;
        else
            return cc;
    }
}

bool isNameServerItself(const char* context, const char* serverName)
{
    return stricmp(serverName, "ENS") == 0 &&
           (context == nullptr || *context == '\0' || stricmp(context, "SITE") == 0 || stricmp(context, "SERVICE") == 0);
}

using vask::dblib::setField;

void legacyServer(const unsigned char* p, SrvTblEntry* out)
{
    *out = SrvTblEntry{};
    std::memcpy(out->fecName, p, 16);
    std::memcpy(out->subSystem, p + 16, 5);
    std::memcpy(out->exportName, p + 21, 16);
    std::memcpy(out->eqpModule, p + 37, 7);
    // The field has 18 bytes of which at most 16 characters are used.
    const std::size_t context = strnlen(reinterpret_cast<const char*>(p + 44), 16);
    std::memcpy(out->context, p + 44, context);
}

void legacyFec(const unsigned char* p, FecTblEntry* out)
{
    *out = FecTblEntry{};
    std::memcpy(out->fecName, p, 16);
    std::memcpy(out->ipAddr, p + 37, 16);
    std::memcpy(out->inAddr, p + 54, 4);
    const int offset = static_cast<std::int16_t>(le16(p + 19));
    out->portOffset = offset != 0 ? offset : p[53];
    out->transport = static_cast<std::int16_t>(le16(p + 58));
    out->protocolLevel = 0;
}

using vask::dblib::findServerIndex;

// What an answer changed in the tables, copied for the log and the cache files, which are
// written once the tables are let go.
struct Stored {
    int fecIndex = -77;  // or the negated 77
    bool added = false;  // a new server or FEC entry
    SrvTblEntry server{};
    FecTblEntry fec{};
    const char* fullTable = nullptr;  // with fecIndex -77: the table that had no room
    int capacity = 0;
};

// Enters an answer into the tables, under their lock, which guards them alone: it waits for
// nothing else (a module's property query may hold the lookups' mutex for long) and logs
// nothing (a full table is logged by the caller once the lock is let go). Another look-up of
// the name may have entered it while this one waited for its answer: that entry is taken, and
// an entry is rewritten only where the answer says something else (senders read them
// meanwhile).
Stored storeAnswer(const char* context, const char* serverName, const FecTblEntry& fec, SrvTblEntry server,
                   int* serverIndexOut)
{
    Stored stored;
    int serverIndex = findServerIndex(context, serverName);
    const bool newServer = serverIndex < 0;
    if (newServer && numSrvTblEntries >= SrvTblSize) {
        stored.fullTable = "server entry";
        stored.capacity = SrvTblSize;
        return stored;
    }
    int fecIndex = getFecIndex(vask::FieldText<16>(fec.fecName).c_str());
    const bool newFec = fecIndex < 0;
    if (newFec && numFecTblEntries >= FecTblSize) {
        stored.fullTable = "FEC entry";
        stored.capacity = FecTblSize;
        return stored;
    }
    if (newServer)
        serverIndex = numSrvTblEntries;
    if (newFec)
        fecIndex = numFecTblEntries;
    if (context != nullptr && *context != '\0' && strnicmp(server.context, context, 32) != 0)
        setField(server.context, sizeof server.context, context);
    if (std::memcmp(&SrvTbl[serverIndex], &server, sizeof server) != 0)
        SrvTbl[serverIndex] = server;
    *serverIndexOut = serverIndex;
    // The name-server slots are never overwritten by answers.
    if (fecIndex > 1 && std::memcmp(&FecTbl[fecIndex], &fec, sizeof fec) != 0)
        FecTbl[fecIndex] = fec;
    if (newServer)
        ++numSrvTblEntries;
    if (newFec)
        ++numFecTblEntries;
    stored.fecIndex = fecIndex;
    stored.added = newServer || newFec;
    stored.server = SrvTbl[serverIndex];
    stored.fec = FecTbl[fecIndex];
    return stored;
}

// A new entry is logged and remembered in the cache directory.
void rememberAnswer(const char* serverName, const Stored& stored)
{
    feclog("ENS: %.32s [FEC %.16s, EQM %.6s] added", serverName, stored.fec.fecName, stored.server.eqpModule);
    msglog(0, "ENS: %.32s [FEC %.16s, EQM %.6s] added", serverName, stored.fec.fecName, stored.server.eqpModule);
    if (!vask::dblib::entriesInCacheFile(gAddrCacheFilePath, stored.server, stored.fec))
        vask::dblib::addEntriesToCacheFile(gAddrCacheFilePath, stored.server, stored.fec);
}

// The FEC index of a server the tables know with a usable FEC, else -1; under the tables'
// lock.
int knownAddress(const char* context, const char* serverName, char* fecNameOut, int* serverIndex)
{
    const int known = findServerIndex(context, serverName);
    if (known < 0)
        return -1;
    const int fecIndex = getFecIndex(vask::FieldText<16>(SrvTbl[known].fecName).c_str());
    if (fecIndex < 0 || FecTbl[fecIndex].transport == 0)
        return -1;
    *serverIndex = known;
    if (fecNameOut != nullptr)
        std::snprintf(fecNameOut, 16 + 1, "%.16s", FecTbl[fecIndex].fecName);
    return fecIndex;
}

// One question to the name server that is current as it begins: its slot is copied under the
// tables' lock before the query's lock is taken (waitMs at most for another query of this
// process); prepare(slot) runs under the query's lock before the question goes out. The answer
// goes to fecOut and srvOut.
template <class Prepare>
int askCurrentNameServer(const char* device, const char* property, bool fecOnly, int waitMs, FecTblEntry* fecOut,
                         SrvTblEntry* srvOut, Prepare prepare)
{
    NameServerSlot slot;
    if (const int cc = copyNameServerSlot(&slot); cc != 0)
        return cc;
    int cc = 0;
    {
        vask::ScopedSystemMutex lock(hEnsMutex, waitMs);
        if (!lock.held())
            return 85;
        prepare(slot);
        cc = askNameServer(&slot.peer, device, property, fecOnly);
        if (cc == 0)
            prepIncomingAddress(gEnsAddrPktSize, fecAddressBuf, fecOut, srvOut);
    }
    enterUdpCallLevel(slot.peer, slot.levelCopied);
    return cc;
}

// A query for a server's address; waits for another query of this process waitMs at most.
int queryAddress(const char* context, const char* serverName, FecTblEntry* fecOut, SrvTblEntry* srvOut, int waitMs)
{
    if (serverName == nullptr || fecOut == nullptr)
        return 20;
    if (gSystemRunningStandAlone && !gAllowNetworkAddressResolution)
        return 92;
    return askCurrentNameServer(context != nullptr ? context : "", serverName, false, waitMs, fecOut, srvOut,
                                [&](const NameServerSlot& slot) {
                                    if (isNameServerItself(context, serverName) && SrvTbl != nullptr) {
                                        *fecOut = slot.fec;
                                        if (srvOut != nullptr)
                                            *srvOut = slot.server;
                                    }
                                });
}

// One name-server query of this process at a time: a look-up waits for another's query to
// end rather than fail on the query's lock, as it once waited on the tables, which it no
// longer holds meanwhile. The tables' lock is let go before the query's is taken.
int askForAddress(const char* context, const char* serverName, FecTblEntry* fec, SrvTblEntry* server)
{
    return queryAddress(context != nullptr && *context != '\0' ? context : "#2", serverName, fec, server, -1);
}

} // namespace

int vask::dblib::switchNameServer()
{
    if (++ens_errcnt >= max_errors)
        return -1;
    bool switched = false;
    const int current = toggleNameServerLocked(&switched);
    if (current == 0)
        ens_errcnt = max_errors;
    return switched ? current : -1;
}

int prepIncomingAddress(int size, unsigned char* answer, FecTblEntry* fecOut, SrvTblEntry* srvOut)
{
    if (fecOut == nullptr || answer == nullptr)
        return 20;
    const int serverPart = size == legacy_size ? 62 : static_cast<int>(sizeof(SrvTblEntry));
    if (size != current_size && size != older_size && size != legacy_size)
        return 0;
    if (srvOut != nullptr) {
        if (size == legacy_size)
            legacyServer(answer, srvOut);
        else
            std::memcpy(srvOut, answer, sizeof *srvOut);
        std::memmove(answer, answer + serverPart, static_cast<std::size_t>(fecPartSize(size)));
    }
    if (size == current_size) {
        std::memcpy(fecOut, answer, sizeof *fecOut);
    } else if (size == older_size) {
        FecData data;
        std::memcpy(&data, answer, sizeof data);
        toFecAddr(fecOut, &data);
    } else {
        legacyFec(answer, fecOut);
    }
    return 0;
}

int queryNameServerForAddress(const char* context, const char* serverName, FecTblEntry* fecOut, SrvTblEntry* srvOut)
{
    return queryAddress(context, serverName, fecOut, srvOut, gSystemTick);
}

int queryNameServerForFec(const char* fecName, FecTblEntry* fecOut)
{
    if (fecName == nullptr || fecOut == nullptr)
        return 20;
    if (!dbaseloaded)
        initFecTable();
    return askCurrentNameServer("FEC", fecName, true, gSystemTick, fecOut, nullptr,
                                [&](const NameServerSlot&) { *fecOut = FecTblEntry{}; });
}

int GetAddressFromNameServer(const char* context, const char* serverName, char* fecNameOut, int* serverIndexOut)
{
    if (ServerExitCondition > 2)
        return -90;
    int unused = -1;
    int* serverIndex = serverIndexOut != nullptr ? serverIndexOut : &unused;
    *serverIndex = -1;
    const bool network = serverName != nullptr && std::strcmp(serverName, "NETWORK") == 0;
    const bool standAlone = gSystemRunningStandAlone && !gAllowNetworkAddressResolution;
    if (standAlone)
        return -92;
    if (!vask::loadWord(NameServerLoaded) && !network && !gSystemRunningStandAlone)
        return -29;
    if (serverName == nullptr || *serverName == '\0')
        return -20;
    if ((stricmp(serverName, "ENS") == 0 || stricmp(serverName, "ENSEQM") == 0) &&
        (context == nullptr || *context == '\0' || stricmp(context, "SITE") == 0 || stricmp(context, "SERVICE") == 0)) {
        *serverIndex = 0;
        return 0;
    }
    if (network) {
        int fecIndex = -1;
        int cc = 0;
        {
            vask::ScopedSystemMutex lock(hSrvTblMutex);
            if (!lock.held())
                return -81;
            fecIndex = knownAddress(context, serverName, fecNameOut, serverIndex);
            if (fecIndex >= 0)
                return fecIndex;
            cc = vask::dblib::enterNetworkEntry(&fecIndex, serverIndex);
        }
        // Logged once the tables are let go: a log write may wait on its file.
        if (vaskDebug)
            dbglog("using network services as FEC address");
        vask::dblib::logNetworkEntry(cc);
        return cc == 0 ? fecIndex : -cc;
    }
    {
        vask::ScopedSystemMutex lock(hSrvTblMutex);
        if (!lock.held())
            return -81;
        if (const int fecIndex = knownAddress(context, serverName, fecNameOut, serverIndex); fecIndex >= 0)
            return fecIndex;
    }
    if (!vask::loadWord(NameServerLoaded))
        return -92;
    // The query runs without the tables' lock: its answer may be a packet that only a
    // reception reading the tables takes in, and every link's deliveries read them.
    int result = -55;
    int attempts = numNameServers > 0 ? numNameServers : 1;
    bool repeated = false;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (fecNameOut != nullptr)
            fecNameOut[0] = '\0';
        FecTblEntry fec{};
        SrvTblEntry server{};
        int cc = askForAddress(context, serverName, &fec, &server);
        Stored stored;
        if (cc == 0) {
            {
                vask::ScopedSystemMutex lock(hSrvTblMutex);
                if (!lock.held())
                    return -81;
                stored = storeAnswer(context, serverName, fec, server, serverIndex);
            }
            if (stored.fullTable != nullptr)
                msglog(77, "cannot expand %s table: capacity reached (%d)", stored.fullTable, stored.capacity);
            cc = stored.fecIndex < 0 ? -stored.fecIndex : 0;
        }
        if (cc == 0) {
            result = stored.fecIndex;
            if (fecNameOut != nullptr)
                std::snprintf(fecNameOut, 16 + 1, "%.16s", fec.fecName);
            if (stored.added)
                rememberAnswer(serverName, stored);
        }
        if (cc == 0 || cc == 92) {
            vask::ScopedSystemMutex lock(hSrvTblMutex);
            ens_errcnt = 0;
            if (cc == 92)
                result = -92;
            break;
        }
        result = -cc;
        const bool quiet = std::strcmp(serverName, "CAS") == 0 || std::strcmp(serverName, "CYCLER") == 0;
        feclogEx(quiet ? 0 : 2, "ENS: /%.32s/%.32s [%.16s] : %.32s", context != nullptr ? context : "", serverName,
                 fecNameOut != nullptr ? fecNameOut : "", cc2str(cc));
        int switchedTo = -1;
        {
            // The re-acquisition's callback switches under the tables' lock too.
            vask::ScopedSystemMutex lock(hSrvTblMutex);
            switchedTo = vask::dblib::switchNameServer();
        }
        vask::dblib::logNameServerSwitch(switchedTo);
        if ((cc == 45 || cc == 98) && !repeated) {
            repeated = true;
            ++attempts;
        }
    }
    return result;
}
