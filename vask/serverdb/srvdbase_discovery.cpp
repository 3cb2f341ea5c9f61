// Finding servers and the name server without asking a name server: a question to the
// net-service multicast group of the local network.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "runtime/fixed_text.h"
#include "transport/dblib_lock.h"
#include "vask/client_recv.h"
#include "vask/client_sync.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/syslib_log.h"
#include "runtime/formats.h"
#include "runtime/codes.h"

int gEnsAddrResolutionInProgess = 0;

namespace {

namespace fmt = vask::fmt;
constexpr int queryNames = 3;
constexpr int answerNames = 7;
constexpr int queryAttempts = 5;
constexpr short queryTimeoutMs = 200;
constexpr short serversTimeoutMs = 500;
constexpr short readAccess = 1;
using namespace vask::codes;
constexpr int maxNameServers = 4;

// Answer slots of the server-address query.
enum Answer { portOffsetText, fecName, context, localName, exportName, subSystem, multicastRules };

using Names = char[answerNames][32];

// One query in slots of width characters; the answer widened into 32-character slots, and
// the address it came from. That is the answer's own sender, kept with its link: the
// reception's last sender is any packet's that came meanwhile.
int askNetwork(const char* const (&query)[queryNames], int width, Names& answer, SckAddr* sender)
{
    unsigned char in[queryNames * 32] = {};
    unsigned char out[answerNames * 32] = {};
    for (int i = 0; i < queryNames; ++i)
        if (query[i] != nullptr)
            std::memcpy(in + i * width, query[i], strnlen(query[i], static_cast<std::size_t>(width)));
    const auto format = static_cast<std::int16_t>(width == 32 ? fmt::name32 : fmt::name16);
    DTYPE input{queryNames, format, 0, 0, 0, 0, "", in};
    DTYPE output{answerNames, format, 0, 0, 0, 0, "", out};
    const int cc = execLinkAnsweredBy("NETWORK", "SRVADDR", &output, &input, readAccess, queryTimeoutMs, sender);
    if (cc == 0 && sender->ss_family != AF_INET && sender->ss_family != AF_INET6)
        return cc_address_unknown;  // an answer that came from no address places no server
    if (cc == 0)
        for (int i = 0; i < answerNames; ++i) {
            std::memset(answer[i], 0, sizeof answer[i]);
            std::memcpy(answer[i], out + i * width, static_cast<std::size_t>(width));
        }
    return cc;
}

void fillFecEntry(const Names& answer, SckAddr sender, FecTblEntry* fec)
{
    *fec = FecTblEntry{};
    vask::copyToField(fec->fecName, sizeof fec->fecName, vask::FieldText<32>(answer[fecName]).c_str());
    fec->portOffset = std::atoi(vask::FieldText<32>(answer[portOffsetText]).c_str());
    const int length = sender.ss_family == AF_INET ? 4 : 16;
    std::memcpy(fec->inAddr, getInAddr(&sender), static_cast<std::size_t>(length));
    char text[128] = "";
    inetStrAdr(&sender, text, 0);
    vask::copyToField(fec->ipAddr, sizeof fec->ipAddr, text);
    if (strcasecmp(vask::FieldText<32>(answer[multicastRules]).c_str(), "MODERN") == 0)
        fec->flags |= 1u;
}

void fillServerEntry(const Names& answer, SrvTblEntry* server)
{
    *server = SrvTblEntry{};
    const auto put = [&answer](char* field, std::size_t width, Answer slot) {
        vask::copyToField(field, width, vask::FieldText<32>(answer[slot]).c_str());
    };
    put(server->fecName, 16, fecName);
    put(server->context, 16, context);
    put(server->eqpModule, 6, localName);
    put(server->exportName, 16, exportName);
    put(server->subSystem, 16, subSystem);
}

// The caller holds hSrvTblMutex, under which the name-server list is written.
bool isKnownNameServer(const FecTblEntry& fec)
{
    for (int i = 0; i < numNameServers; ++i)
        if (std::memcmp(NameServer[i].inAddr, fec.inAddr, sizeof fec.inAddr) == 0)
            return true;
    return false;
}

// The other name servers that the found one knows, appended while there is room.
void appendKnownNameServers()
{
    char names[maxNameServers][32] = {};
    int count = maxNameServers;
    if (getKnownENSes(names, &count) != 0)
        return;
    for (int i = 0; i < count && i < maxNameServers; ++i) {
        SrvTblEntry server{};
        FecTblEntry fec{};
        if (GetServerAddr("SITE", vask::FieldText<32>(names[i]).c_str(), &server, &fec) != 0)
            continue;
        {
            const vask::ScopedSystemMutex tables(hSrvTblMutex);
            if (!tables.held() || isKnownNameServer(fec))
                continue;
            if (numNameServers >= maxNameServers)
                break;
            NameServer[numNameServers++] = fec;
        }
        // Logged once the tables are let go: a log write may wait on its file.
        feclog("Append ENS %.16s at address %.40s to conigured ENS table", fec.fecName, fec.ipAddr);
    }
}

} // namespace

int FindServerOnNetwork(const char* contextName, const char* module, const char* server, FecTblEntry* fecOut,
                        SrvTblEntry* srvOut)
{
    const char* const query[queryNames] = {contextName, module, server};
    Names answer = {};
    SckAddr sender{};
    int width = 32;
    int cc = 0;
    for (int attempt = 0; attempt < queryAttempts; ++attempt) {
        cc = askNetwork(query, width, answer, &sender);
        if (cc == 0)
            break;
        // An older server knows only the short names: ask again, counting afresh.
        if (cc == cc_illegal_format && width == 32) {
            width = 16;
            attempt = -1;
        }
    }
    if (cc != 0)
        return cc;
    if (fecOut != nullptr)
        fillFecEntry(answer, sender, fecOut);
    if (srvOut != nullptr)
        fillServerEntry(answer, srvOut);
    return 0;
}

int getKnownENSes(char (*names)[32], int* count)
{
    if (names == nullptr || count == nullptr || *count <= 0)
        return 20;
    char asked[16] = "(ENSEQM)";
    DTYPE input{1, fmt::name16, 0, 0, 0, 0, "", asked};
    DTYPE output{static_cast<std::uint32_t>(*count), fmt::name32, 0, 0, 0, 0, "", names};
    const int cc = ExecLinkEx("/SITE/ENS/SITE", "SERVERS", &output, &input,
                              static_cast<short>(readAccess | accessReceivedCount), serversTimeoutMs);
    if (cc == 0)
        *count = static_cast<int>(output.elemCount);
    return cc;
}

int FindNameServerOnNetwork()
{
    if (gotNameServerAddress)
        return 0;
    // The query below may start the client, whose table set-up asks for the name server.
    if (gEnsAddrResolutionInProgess)
        return 97;
    int cc = reserveFecAddressSpace();
    if (cc != 0)
        return cc;
    gEnsAddrResolutionInProgess = -1;
    FecTblEntry found{};
    cc = FindServerOnNetwork(nullptr, "ENSEQM", nullptr, &found, nullptr);
    if (cc == 0) {
        auto* table = static_cast<FecTblEntry*>(std::calloc(maxNameServers, sizeof(FecTblEntry)));
        if (table == nullptr) {
            cc = 74;
        } else {
            {
                // Queries of other threads copy the name-server rows under the tables' lock;
                // the old list is freed where none reads it.
                const vask::ScopedSystemMutex tables(hSrvTblMutex);
                std::free(NameServer);
                NameServer = table;
                NameServer[0] = found;
                numNameServers = 1;
                curNameServer = 0;
                gotNameServerAddress = 1;
            }
            addNameServerToTables();
            feclog("Using ENS %.16s at address %.40s", found.fecName, found.ipAddr);
            appendKnownNameServers();
        }
    }
    gEnsAddrResolutionInProgess = 0;
    feclog("FindNameServerOnNetwork : %.32s", cc2str(cc));
    return cc;
}
