// "MESSAGE": a text for the server's log, through which the name server tells a server about
// a name conflict, which may stop the server.

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>

#include "srvquery_alarms_common.h"
#include "vask/addrtbl.h"
#include "vask/dblib_addr.h"
#include "vask/iplib_udpcall.h"
#include "vask/srveng_cycle.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_startup.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_log.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/ttycmd.h"
#include "runtime/formats.h"
#include "transport/dblib_lock.h"

namespace {

constexpr int messageLength = 255;
char messageBuffer[messageLength + 1];
bool stoppedOnce = false;

// Whether an address is one of the name servers' the process knows.
bool isNameServerAddress(const SckAddr& address)
{
    char text[INET6_ADDRSTRLEN] = "";
    const unsigned char* raw = nullptr;
    std::size_t rawSize = 0;
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        raw = reinterpret_cast<const unsigned char*>(&in.sin_addr);
        rawSize = 4;
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        raw = reinterpret_cast<const unsigned char*>(&in6.sin6_addr);
        rawSize = 16;
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    } else {
        return false;
    }
    // The list is replaced under the tables' lock (a client of the process started again).
    const vask::ScopedSystemMutex tables(hSrvTblMutex);
    for (int i = 0; tables.held() && NameServer != nullptr && i < numNameServers; ++i) {
        const FecTblEntry& ns = NameServer[i];
        if (std::memcmp(ns.inAddr, raw, rawSize) == 0 || strncasecmp(ns.ipAddr, text, sizeof ns.ipAddr) == 0)
            return true;
    }
    return false;
}

// The name server is known by the name it claims ("ENS") and, since any client may claim
// it, by coming from a name server's address.
bool fromNameServer(const Contract& contract)
{
    const ContractClient* first = contract.clients;
    if (first == nullptr || first->client == nullptr)
        return false;
    const ClnTblEntry& client = *first->client;
    return strncasecmp(client.username, "ENS", sizeof client.username) == 0 && isNameServerAddress(client.address);
}

// 0; the stop itself runs in the server cycle.
int stopServer(const char* line, int level)
{
    if (!stoppedOnce) {
        stoppedOnce = true;
        if (dieFunction != nullptr)
            dieFunction(messageBuffer);
        if (gDieAnotherDay) {
            gDieAnotherDay = 0;
            return 0;
        }
        feclogEx(level, "%s", line);
    }
    gHaltOnCycleHalt = -1;
    gSystemExitCode = 1;
    quitServer();
    return 0;
}

} // namespace

int msgDisplay(Contract* contract, void* dataIn, void*)
{
    const ContractHeader& h = contract->header;
    if (h.inputSize == 0)
        return 73;
    if (h.inputFormat != vask::fmt::base(vask::fmt::char_))
        return 2;
    touchStkMetaData(contract);
    std::memset(messageBuffer, 0, sizeof messageBuffer);
    if (dataIn != nullptr)
        std::memcpy(messageBuffer, dataIn, strnlen(static_cast<const char*>(dataIn),
                                                   h.inputSize < messageLength ? h.inputSize : messageLength));
    // The text is a remote caller's: a line break or other control character in it would let
    // it write whole lines of its own into the log.
    blankControlCharacters(messageBuffer);
    {
        const ScopedDebugEcho echo(-1);
        feclog("%s", messageBuffer);
        msglog(0, "%s", messageBuffer);
    }
    const bool ens = fromNameServer(*contract);
    if (std::strstr(messageBuffer, " in use by ") != nullptr ||
        std::strstr(messageBuffer, " can only be used by ") != nullptr) {
        if (gDieOnAddrInUse && ens)
            return stopServer(
                "stopping server process (as per configuration: SetDieOnAddressInUse(FALSE); to prevent this)", 3);
    } else if (std::strstr(messageBuffer, "FEC has an alias ") != nullptr) {
        if (gDieOnFecIsAlias && ens)
            return stopServer(
                "stopping server process (as per configuration: SetDieOnFecIsAlias(TRUE); has been configured)", 0);
    }
    return 0;
}
