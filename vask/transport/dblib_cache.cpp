#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dblib_internal.h"
#include "dblib_lock.h"
#include "dblib_rewrite.h"
#include "runtime/fixed_text.h"
#include "runtime/syslib_neighbours.h"
#include "vask/client_recovery.h"
#include "vask/csvlib_files.h"
#include "vask/csvlib_text.h"
#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"
#include "vask/dblib_groupcache.h"
#include "vask/dbtools.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_strings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

char gAddrCacheFilePath[128 + 1] = "";

namespace {

constexpr int line_size = vask::dblib::csvLineSize;
constexpr int ipx_transport = 1;
constexpr const char* srv_header = "Name,FecName,EqpModule,Context,SubSystem\n";
constexpr const char* fec_header = "FecName,IpxAddr,MacAddr,IPaddr,PortOffset,VaskProtocol,McastRules\n";

using vask::dblib::anyContext;
using vask::dblib::nextCsvLine;
constexpr auto nextLine = nextCsvLine;
constexpr auto column = vask::dblib::headerColumn;

int columnOr(const char* header, const char* name, const char* other)
{
    const int at = column(header, name);
    return at >= 0 ? at : column(header, other);
}

std::string cell(const char* line, int position, int width)
{
    char text[line_size] = "";
    if (position >= 0)
        getColumnStr(position, line, text, width);
    return text;
}

struct SrvColumns {
    int name, fec, module, context, subSystem;
    bool complete() const { return name >= 0 && fec >= 0 && module >= 0 && context >= 0; }
};

SrvColumns srvColumns(const char* header)
{
    return {column(header, "NAME"), column(header, "FEC_NAME"), column(header, "EQP_MODULE"),
            column(header, "CONTEXT"), column(header, "SUBSYSTEM")};
}

std::string path(const char* directory, const char* name)
{
    return std::string(directory) + name;
}

int findServerEntry(const char* context, const char* serverName)
{
    return vask::dblib::findServerIndex(anyContext(context) ? nullptr : context, serverName);
}

void setField(char* field, std::size_t width, const std::string& text)
{
    vask::dblib::setField(field, width, text.c_str());
}

// Fills the server entry from "eqpdbase.csv": the server index, or the negated code.
int serverFromFile(const char* directory, const char* context, const char* serverName, char* fecName, char* message,
                   bool* groupRow)
{
    FILE* file = std::fopen(path(directory, "eqpdbase.csv").c_str(), "r");
    if (file == nullptr)
        return -42;
    char header[line_size] = "";
    char line[line_size];
    nextLine(file, header);
    const SrvColumns col = srvColumns(header);
    if (!col.complete()) {
        std::fclose(file);
        return -50;
    }
    const bool any = anyContext(context);
    int index = -1;
    int result = -8;
    std::string rowContext, rowFec;
    while (nextLine(file, line)) {
        if (csvnamcmp(serverName, line, col.name, 32) != 0)
            continue;
        if (!any && csvnamcmp(context, line, col.context, 32) != 0)
            continue;
        if (index >= 0) {
            // Without a context, the same name in another context on another FEC is ambiguous.
            if (strnicmp(cell(line, col.context, 32).c_str(), rowContext.c_str(), 32) != 0 &&
                strnicmp(cell(line, col.fec, 16).c_str(), rowFec.c_str(), 16) != 0) {
                result = -4;
                break;
            }
            continue;
        }
        rowFec = cell(line, col.fec, 16);
        rowContext = cell(line, col.context, 32);
        if (stricmp(rowFec.c_str(), "GENS") == 0)
            *groupRow = true;  // a group: the caller resolves the member that holds the device
        index = findServerEntry(context, serverName);
        if (index < 0) {
            if (numSrvTblEntries >= SrvTblSize) {
                result = -25;
                break;
            }
            index = numSrvTblEntries++;
            SrvTbl[index] = SrvTblEntry{};
        }
        SrvTblEntry& entry = SrvTbl[index];
        setField(entry.exportName, sizeof entry.exportName, cell(line, col.name, 32));
        setField(entry.fecName, sizeof entry.fecName, rowFec);
        setField(entry.eqpModule, 6, cell(line, col.module, 6));
        setField(entry.context, sizeof entry.context, any ? "" : rowContext);
        std::snprintf(message, line_size, "EFL: %.32s [FEC %.16s, EQM %.8s] added", serverName, rowFec.c_str(),
                      entry.eqpModule);
        std::snprintf(fecName, 16 + 1, "%.16s", rowFec.c_str());
        result = index;
        if (!any)
            break;
    }
    std::fclose(file);
    return result;
}

int rowProtocolLevel(const char* header, const char* line)
{
    const int protocol = column(header, "VASK_PROTOCOL");
    if (protocol >= 0)
        return std::atoi(cell(line, protocol, 16).c_str());
    const int version = column(header, "VERSION");
    if (version >= 0)
        return std::atoi(cell(line, version, 16).c_str()) == 4 ? 6 : 5;
    return 0;
}

int mcastRulesValue(const std::string& text)
{
    return stricmp(text.c_str(), "MODERN") == 0 ? 1 : std::atoi(text.c_str());
}

// Fills the FEC entry from "fecaddr.csv": the FEC index, or the negated code.
int fecFromFile(const char* directory, const char* fecName, char* message)
{
    FILE* file = std::fopen(path(directory, "fecaddr.csv").c_str(), "r");
    if (file == nullptr)
        return -42;
    char header[line_size] = "";
    char line[line_size];
    nextLine(file, header);
    const int nameCol = column(header, "FEC_NAME");
    int result = nameCol < 0 ? -50 : -87;
    while (result == -87 && nextLine(file, line)) {
        if (csvnamcmp(fecName, line, nameCol, 16) != 0)
            continue;
        const int addressCol = column(header, "IP_ADDR");
        if (addressCol < 0) {
            result = -50;
            break;
        }
        FecTblEntry entry{};
        setField(entry.fecName, sizeof entry.fecName, fecName);
        setField(entry.ipAddr, sizeof entry.ipAddr, cell(line, addressCol, 40));
        int protocol = getProtocolFromAddressString(cell(line, addressCol, 40).c_str());
        const int cc = fixInetProtocol(&entry, protocol);
        if (cc != 0) {
            result = -cc;
            break;
        }
        const int networkCol = columnOr(header, "IPX_ADDR", "FEC_NETWORK");
        if (protocol == 0 && networkCol >= 0) {
            const int nodeCol = columnOr(header, "MAC_ADDR", "FEC_NODE");
            if (nodeCol < 0) {
                result = -50;
                break;
            }
            const std::string node = cell(line, nodeCol, 12);
            HexToBytes(cell(line, networkCol, 8).c_str(), entry.inAddr, 8);
            HexToBytes(node.c_str(), entry.inAddr + 4, 12);
            protocol = ipx_transport;
            std::memset(entry.ipAddr, 0, sizeof entry.ipAddr);
            std::snprintf(entry.ipAddr, sizeof entry.ipAddr, "0x%.12s", node.c_str());
        }
        entry.transport = protocol;
        std::snprintf(message, line_size, "EFL: FEC %.16s [%.40s] added", fecName, entry.ipAddr);
        entry.portOffset = std::atoi(cell(line, column(header, "PORT_OFFSET"), 16).c_str());
        entry.protocolLevel = rowProtocolLevel(header, line);
        const std::string rules = cell(line, column(header, "MCAST_RULES"), 16);
        if (!rules.empty() && mcastRulesValue(rules) != 0)
            entry.flags |= 1u;
        int index = getFecIndex(fecName);
        if (index < 0) {
            if (numFecTblEntries >= FecTblSize) {
                result = -25;
                break;
            }
            index = numFecTblEntries++;
        }
        // Written only where the file says something else: senders and link lookups read the
        // entry meanwhile.
        if (std::memcmp(&FecTbl[index], &entry, sizeof entry) != 0)
            FecTbl[index] = entry;
        result = index;
    }
    std::fclose(file);
    if (result == -87)
        std::snprintf(message, line_size, "EFL: FEC %.16s not found in local database %.32s", fecName, "fecaddr.csv");
    return result;
}

void srvLine(FILE* file, const SrvTblEntry& e)
{
    std::fprintf(file, "%.32s,%.16s,%.6s,%.32s,%.16s\n", e.exportName, e.fecName, e.eqpModule, e.context, e.subSystem);
}

int rewriteSrvFile(const char* directory, const SrvTblEntry& entry)
{
    CacheFileRewrite rewrite(path(directory, "eqpdbase.csv"), path(directory, "eqpdbase.tmp"));
    if (const int cc = rewrite.open())
        return cc;
    FILE* out = rewrite.out();
    FILE* in = rewrite.in();
    bool replaced = false;
    char line[line_size];
    if (in != nullptr && nextLine(in, line)) {
        const SrvColumns col = srvColumns(line);
        if (!col.complete())
            return 50;
        std::fprintf(out, "%s\n", line);
        const vask::FieldText<32> name(entry.exportName), context(entry.context);
        while (nextLine(in, line)) {
            if (csvnamcmp(name.c_str(), line, col.name, 32) == 0 && csvnamcmp(context.c_str(), line, col.context, 32) == 0) {
                srvLine(out, entry);
                replaced = true;
            } else {
                std::fprintf(out, "%s\n", line);
            }
        }
    } else {
        std::fputs(srv_header, out);
    }
    if (!replaced)
        srvLine(out, entry);
    return rewrite.commit();
}

int rewriteFecFile(const char* directory, int fecIndex)
{
    CacheFileRewrite rewrite(path(directory, "fecaddr.csv"), path(directory, "fecaddr.tmp"));
    if (const int cc = rewrite.open())
        return cc;
    FILE* out = rewrite.out();
    FILE* in = rewrite.in();
    bool replaced = false;
    char line[line_size];
    std::fputs(fec_header, out);
    if (in != nullptr && nextLine(in, line)) {
        const int nameCol = column(line, "FEC_NAME");
        if (nameCol < 0 || column(line, "IP_ADDR") < 0 || column(line, "PORT_OFFSET") < 0)
            return 50;
        const bool hasProtocol = column(line, "VASK_PROTOCOL") >= 0;
        const bool hasRules = column(line, "MCAST_RULES") >= 0;
        const vask::FieldText<16> name(FecTbl[fecIndex].fecName);
        while (nextLine(in, line)) {
            char nameCell[16 + 1] = "";
            csvColumnCorrection = 0;
            getColumnStr(nameCol, line, nameCell, 16);
            // A longer FEC name is another FEC: copied, never taken for this one.
            const bool longName = csvColumnCorrection == 26;
            if (!longName && stricmp(nameCell, name.c_str()) == 0) {
                writeLineToCacheFile(out, fecIndex);
                replaced = true;
                continue;
            }
            std::fprintf(out, "%s%s%s\n", line, hasProtocol ? "" : ",5", hasRules ? "" : ",0");
        }
    }
    if (!replaced)
        writeLineToCacheFile(out, fecIndex);
    return rewrite.commit();
}

} // namespace

const char* getVaskCacheRoot()
{
    if (const char* root = std::getenv("VASK_CACHE"))
        return root;
    struct stat info {};
    return stat("/var/lib/vask", &info) == 0 && S_ISDIR(info.st_mode) ? "/var/lib" : "/var/tmp";
}

void establishAddrCacheFilePath()
{
    static bool established = false;
    if (established)
        return;
    established = true;
    const char* root = getVaskCacheRoot();
    std::snprintf(gAddrCacheFilePath, sizeof gAddrCacheFilePath, "%.100s%cvask%ccache%c", root, '/', '/', '/');
    if (!makeDirectoryPath(gAddrCacheFilePath, -1)) {
        // The root itself serves, with a separator in front of the file names.
        std::snprintf(gAddrCacheFilePath, sizeof gAddrCacheFilePath, "%.126s", root);
        const std::size_t length = std::strlen(gAddrCacheFilePath);
        if (length > 0 && gAddrCacheFilePath[length - 1] != '/')
            gAddrCacheFilePath[length] = '/';
    }
}

namespace {

// The member of a group server that holds the device: the group server's links to the device
// are redirected to it, and its address is the answer. 55 when no member holds the device.
int groupMemberAddress(const char* directory, const char* context, const char* group, char* fecName,
                       const char* device, int* serverIndexOut)
{
    const char* groupContext = context != nullptr ? context : "";
    char* members = nullptr;
    int count = 0;
    std::string holder;
    if (GetGroupMembersFromFile(directory, groupContext, group, &members, &count) == 0) {
        for (int i = 0; i < count && holder.empty(); ++i) {
            const std::string member(members + 64 * i, strnlen(members + 64 * i, 32));
            if (!member.empty() && grpFileHasDevice(directory, groupContext, member.c_str(), device))
                holder = member;
        }
    }
    std::free(members);
    if (holder.empty())
        return -55;
    appendRedirectedLinkList(groupContext, group, "*", device, groupContext, holder.c_str(), device, "*", -1);
    return GetAddressFromNameFile(directory, context, holder.c_str(), fecName, nullptr, serverIndexOut);
}

} // namespace

int GetAddressFromNameFile(const char* directory, const char* context, const char* serverName, char* fecName,
                           const char* device, int* serverIndexOut)
{
    if (ServerExitCondition > 2)
        return -90;
    vask::ScopedSystemMutex lock(hSrvTblMutex);
    if (!lock.held())
        return -81;
    if (directory == nullptr)
        return -20;
    int unused = -1;
    int* serverIndex = serverIndexOut != nullptr ? serverIndexOut : &unused;
    *serverIndex = -1;
    if (fecName == nullptr)
        return -87;
    if (FecTbl == nullptr || SrvTbl == nullptr)
        return -152;
    char serverMessage[line_size] = "", fecMessage[line_size] = "";
    int result = 0;
    if (serverName != nullptr && *serverName == '\0') {
        result = -86;
    } else if (serverName != nullptr && gIsEquipmentNameServer) {
        const int n = numSrvTblEntries < SrvTblSize ? numSrvTblEntries : SrvTblSize;
        result = -8;
        for (int i = 0; i < n && result == -8; ++i) {
            if (strnicmp(SrvTbl[i].exportName, serverName, 32) != 0)
                continue;
            const bool match = anyContext(context) ? std::strcmp(serverName, "GLOBALS") == 0
                                                    : strnicmp(SrvTbl[i].context, context, 32) == 0;
            const int fec = match ? getFecIndex(vask::FieldText<16>(SrvTbl[i].fecName).c_str()) : -1;
            if (fec >= 0) {
                *serverIndex = i;
                result = fec;
            }
        }
        return result;
    } else if (serverName != nullptr) {
        bool group = false;
        result = serverFromFile(directory, context, serverName, fecName, serverMessage, &group);
        if (result >= 0)
            *serverIndex = result;
        if (result >= 0 && group && device != nullptr && *device != '\0')
            return groupMemberAddress(directory, context, serverName, fecName, device, serverIndexOut);
    }
    if (result >= 0)
        result = *fecName == '\0' ? -87 : fecFromFile(directory, fecName, fecMessage);
    const bool inCache = std::strcmp(directory, gAddrCacheFilePath) == 0;
    if (result < 0 && result != -42 && !inCache)
        std::snprintf(fecMessage, sizeof fecMessage, "EFL: /%.32s/%.32s : %.32s", context != nullptr ? context : "",
                      serverName != nullptr ? serverName : "(null)", cc2str(-result));
    if (!gIgnoreVolatileAddressCache) {
        for (const char* message : {serverMessage, fecMessage})
            if (*message != '\0')
                feclogEx(result < 0 ? 1 : 0, "%s", message);
    }
    return result;
}

namespace {

// Opens a cache file under hDbMutex, reads its header and hands both to scan: scan's result,
// 20 without a directory, 42 when the file cannot be read.
template <class Scan>
int scanCacheFile(const char* directory, const char* name, Scan scan)
{
    if (directory == nullptr)
        return 20;
    vask::ScopedSystemMutex lock(hDbMutex);
    FILE* file = std::fopen(path(directory, name).c_str(), "r");
    if (file == nullptr)
        return 42;
    char header[line_size] = "";
    nextLine(file, header);
    const int result = scan(file, header);
    std::fclose(file);
    return result;
}

} // namespace

int isInSrvFile(const char* directory, int serverIndex)
{
    if (serverIndex < 0 || serverIndex >= numSrvTblEntries)
        return 37;
    return scanCacheFile(directory, "eqpdbase.csv", [serverIndex](FILE* file, const char* header) {
        const SrvColumns col = srvColumns(header);
        int found = col.complete() ? 0 : 50;
        const SrvTblEntry& e = SrvTbl[serverIndex];
        const vask::FieldText<32> name(e.exportName), context(e.context);
        const vask::FieldText<8> module(e.eqpModule);
        const vask::FieldText<16> fec(e.fecName);
        char line[line_size];
        while (found == 0 && nextLine(file, line))
            if (csvnamcmp(name.c_str(), line, col.name, 32) == 0 &&
                csvnamcmp(context.c_str(), line, col.context, 32) == 0 &&
                csvnamcmp(module.c_str(), line, col.module, 6) == 0 && csvnamcmp(fec.c_str(), line, col.fec, 16) == 0)
                found = -1;
        return found;
    });
}

int isInFecFile(const char* directory, int fecIndex)
{
    if (fecIndex < 0 || fecIndex >= numFecTblEntries)
        return 37;
    return scanCacheFile(directory, "fecaddr.csv", [fecIndex](FILE* file, const char* header) {
        const int nameCol = column(header, "FEC_NAME"), addressCol = column(header, "IP_ADDR"),
                  offsetCol = column(header, "PORT_OFFSET"), protocolCol = column(header, "VASK_PROTOCOL"),
                  rulesCol = column(header, "MCAST_RULES");
        int found = nameCol < 0 || addressCol < 0 || offsetCol < 0 ? 50 : 0;
        const FecTblEntry& e = FecTbl[fecIndex];
        const vask::FieldText<16> name(e.fecName);
        const vask::FieldText<40> address(e.ipAddr);
        char line[line_size];
        while (found == 0 && protocolCol >= 0 && rulesCol >= 0 && nextLine(file, line)) {
            if (csvnamcmp(name.c_str(), line, nameCol, 16) != 0 ||
                csvnamcmp(address.c_str(), line, addressCol, 40) != 0 ||
                std::atoi(cell(line, offsetCol, 16).c_str()) != e.portOffset)
                continue;
            const bool same =
                std::atoi(cell(line, protocolCol, 16).c_str()) == e.protocolLevel &&
                ((e.flags & 1u) == (static_cast<unsigned>(mcastRulesValue(cell(line, rulesCol, 16))) & 1u));
            found = same ? -1 : 1;
        }
        if (found > 0 && vaskDebug)
            dbglog("check address in file : %.32s", cc2str(found));
        return found == -1 ? -1 : 0;
    });
}

int isAddressInCacheFile(const char* directory, int serverIndex, int fecIndex)
{
    if (gIsEquipmentNameServer)
        return 0;
    return isInSrvFile(directory, serverIndex) == -1 && isInFecFile(directory, fecIndex) == -1 ? -1 : 0;
}

int writeLineToCacheFile(FILE* file, int fecIndex)
{
    const FecTblEntry& e = FecTbl[fecIndex];
    char ipx[8 + 1] = "0", mac[12 + 1] = "0";
    const char* address = e.ipAddr;
    static const unsigned char none[8] = {};
    if (e.transport == ipx_transport) {
        std::snprintf(ipx, sizeof ipx, "%02x%02x%02x%02x", e.inAddr[0], e.inAddr[1], e.inAddr[2], e.inAddr[3]);
        std::snprintf(mac, sizeof mac, "%02x%02x%02x%02x%02x%02x", e.inAddr[4], e.inAddr[5], e.inAddr[6], e.inAddr[7],
                      e.inAddr[8], e.inAddr[9]);
        address = "0";
    } else if (std::memcmp(e.macAddr, none, 6) != 0) {
        BytesToHex(e.macAddr, mac, 6);
    }
    std::fprintf(file, "%.16s,%s,%s,%.40s,%d,%d,%d\n", e.fecName, ipx, mac, address, e.portOffset, e.protocolLevel,
                 static_cast<int>(e.flags & 1u));
    return 0;
}

int addAddressToCacheFile(const char* directory, int serverIndex, int fecIndex)
{
    vask::ScopedSystemMutex lock(hDbMutex);
    if (!lock.held())
        return 132;
    if (directory == nullptr)
        return 20;
    if (serverIndex < 0 || serverIndex >= numSrvTblEntries || fecIndex < 0 || fecIndex >= numFecTblEntries)
        return 63;
    if (strnicmp(SrvTbl[serverIndex].fecName, "FECSINK", 16) == 0)
        return 0;
    const int cc = rewriteSrvFile(directory, SrvTbl[serverIndex]);
    return cc != 0 ? cc : rewriteFecFile(directory, fecIndex);
}
