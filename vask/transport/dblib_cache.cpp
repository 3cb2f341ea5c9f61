/*
 * Resolves server names to FEC addresses through two CSV files, "eqpdbase.csv" and "fecaddr.csv",
 * and writes table entries back into such files. A look-up goes from server name to FEC name in
 * the first file and from FEC name to address in the second, entering what it finds in SrvTbl and
 * FecTbl under hSrvTblMutex. A process flagged as equipment name server answers named look-ups
 * from those tables instead. Checks and rewrites of the files run under hDbMutex. Look-ups return
 * a FEC index or a negated code, while the file checks return -1 for "present" and the rewrites
 * return positive codes. establishAddrCacheFilePath has to run before gAddrCacheFilePath names a
 * directory.
 */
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

// Directory of the cache files. File names are appended to it directly, so it has to end in a
// separator; GetAddressFromNameFile also compares it with its directory argument to recognise
// look-ups in the cache.
char gAddrCacheFilePath[128 + 1] = "";

namespace {

constexpr int line_size = vask::dblib::csvLineSize;
constexpr int ipx_transport = 1;
// The column order is the order in which srvLine prints the fields; the two have to change
// together. This header is written when there is no earlier header line to keep.
constexpr const char* srv_header = "Name,FecName,EqpModule,Context,SubSystem\n";
// Has to match the field order of writeFecLine. Every rewrite of the FEC file starts with this
// header, whatever header the old file had.
constexpr const char* fec_header = "FecName,IpxAddr,MacAddr,IPaddr,PortOffset,VaskProtocol,McastRules\n";

using vask::dblib::anyContext;
using vask::dblib::nextCsvLine;
constexpr auto nextLine = nextCsvLine;
constexpr auto column = vask::dblib::headerColumn;

// The first name wins when the header has both; the result is negative when it has neither.
int columnOr(const char* header, const char* name, const char* other)
{
    const int at = column(header, name);
    return at >= 0 ? at : column(header, other);
}

// A negative position, meaning the header lacks the column, gives an empty string. Callers rely on
// this for optional columns: atoi of the empty cell then yields 0.
std::string cell(const char* line, int position, int width)
{
    char text[line_size] = "";
    if (position >= 0)
        getColumnStr(position, line, text, width);
    return text;
}

struct SrvColumns {
    int name, fec, module, context, subSystem;
    // SUBSYSTEM is left out on purpose of the test: a file without that column is still usable,
    // since no reader here takes a value from it.
    bool complete() const { return name >= 0 && fec >= 0 && module >= 0 && context >= 0; }
};

SrvColumns srvColumns(const char* header)
{
    return {column(header, "NAME"), column(header, "FEC_NAME"), column(header, "EQP_MODULE"),
            column(header, "CONTEXT"), column(header, "SUBSYSTEM")};
}

// Plain concatenation: the directory must bring its own trailing separator.
std::string path(const char* directory, const char* name)
{
    return std::string(directory) + name;
}

int findServerEntry(const char* context, const char* serverName)
{
    // A null context tells the index search to accept the name in whichever context it stands.
    return vask::dblib::findServerIndex(anyContext(context) ? nullptr : context, serverName);
}

void setField(char* field, std::size_t width, const std::string& text)
{
    vask::dblib::setField(field, width, text.c_str());
}

// A server's row of "eqpdbase.csv", as the file gives it.
struct ServerRow {
    // Stays at -8 when the file is read to its end without a match.
    int code = -8;     // 0 when a row was found, else the negated code
    std::string name;  // as the row writes it
    std::string fec;
    std::string module;
    std::string context;  // empty when any context was asked for
    bool group = false;   // on the group server's FEC: the caller resolves the member that holds the device
};

// Reads the server's row from "eqpdbase.csv"; the tables are not touched.
ServerRow serverRowFromFile(const char* directory, const char* context, const char* serverName)
{
    ServerRow row;
    FILE* file = std::fopen(path(directory, "eqpdbase.csv").c_str(), "r");
    if (file == nullptr) {
        row.code = -42;
        return row;
    }
    char header[line_size] = "";
    char line[line_size];
    nextLine(file, header);
    const SrvColumns col = srvColumns(header);
    if (!col.complete()) {
        std::fclose(file);
        row.code = -50;
        return row;
    }
    // With a context, the first row matching name and context ends the search. Without one, the
    // first row of that name is kept and the reading goes on, because a later row may show that
    // the name is ambiguous.
    const bool any = anyContext(context);
    std::string rowContext;
    while (nextLine(file, line)) {
        if (csvnamcmp(serverName, line, col.name, 32) != 0)
            continue;
        if (!any && csvnamcmp(context, line, col.context, 32) != 0)
            continue;
        // From the second match on, rows are compared with the first. If S1 stands in context A on
        // FEC F1, a further S1 in context B on F1 is accepted and the first row stays; S1 in
        // context B on F2 gives -4. Both context and FEC must differ.
        if (row.code == 0) {
            // Without a context, the same name in another context on another FEC is ambiguous.
            if (strnicmp(cell(line, col.context, 32).c_str(), rowContext.c_str(), 32) != 0 &&
                strnicmp(cell(line, col.fec, 16).c_str(), row.fec.c_str(), 16) != 0) {
                row.code = -4;
                break;
            }
            continue;
        }
        row.code = 0;
        row.name = cell(line, col.name, 32);
        row.fec = cell(line, col.fec, 16);
        row.module = cell(line, col.module, 6);
        rowContext = cell(line, col.context, 32);
        // The context of the first row is kept apart in rowContext for the ambiguity test, since
        // the row itself carries an empty context when the caller named none.
        row.context = any ? "" : rowContext;
        row.group = stricmp(row.fec.c_str(), "GENS") == 0;
        if (!any)
            break;
    }
    std::fclose(file);
    return row;
}

// Enters the row into the server table: the entry of the name (another look-up may have
// entered it meanwhile) or a new one. The server index, or the negated code.
int enterServerRow(const char* context, const char* serverName, const ServerRow& row)
{
    vask::ScopedSystemMutex lock(hSrvTblMutex);
    if (!lock.held())
        return -81;
    // The file was read without the lock, so the search for the name has to happen here, under the
    // same lock as the insertion; otherwise two look-ups could both append the same server.
    int index = findServerEntry(context, serverName);
    const bool added = index < 0;
    if (added) {
        // A full table refuses new names with -25, but an entry that is already there can still be
        // updated.
        if (numSrvTblEntries >= SrvTblSize)
            return -25;
        index = numSrvTblEntries;
        SrvTbl[index] = SrvTblEntry{};
    }
    SrvTblEntry& entry = SrvTbl[index];
    setField(entry.exportName, sizeof entry.exportName, row.name);
    setField(entry.fecName, sizeof entry.fecName, row.fec);
    setField(entry.eqpModule, 6, row.module);
    setField(entry.context, sizeof entry.context, row.context);
    // Counted once it is whole: readers of the count read without the lock.
    if (added)
        ++numSrvTblEntries;
    return index;
}

// VASK_PROTOCOL is taken as it stands. Without it the level is derived from VERSION: 4 gives 6 and
// any other value gives 5. With neither column the level is 0.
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

// "MODERN" in any letter case counts as 1; other text is read as a number, so text without leading
// digits gives 0.
int mcastRulesValue(const std::string& text)
{
    return stricmp(text.c_str(), "MODERN") == 0 ? 1 : std::atoi(text.c_str());
}

// Reads the FEC's row from "fecaddr.csv" into an entry; the tables are not touched. 0, or
// the negated code.
int fecRowFromFile(const char* directory, const char* fecName, FecTblEntry* entry, char* message)
{
    FILE* file = std::fopen(path(directory, "fecaddr.csv").c_str(), "r");
    if (file == nullptr)
        return -42;
    char header[line_size] = "";
    char line[line_size];
    nextLine(file, header);
    const int nameCol = column(header, "FEC_NAME");
    // -87 means "not found so far" and keeps the loop below running; any other value ends it. A
    // header without the name column starts with -50, so no row is read.
    int result = nameCol < 0 ? -50 : -87;
    while (result == -87 && nextLine(file, line)) {
        if (csvnamcmp(fecName, line, nameCol, 16) != 0)
            continue;
        // Tested on the matching row, not before the loop: a file without IP_ADDR yields -50 for a
        // FEC it lists, but -87 for one it does not.
        const int addressCol = column(header, "IP_ADDR");
        if (addressCol < 0) {
            result = -50;
            break;
        }
        *entry = FecTblEntry{};
        setField(entry->fecName, sizeof entry->fecName, fecName);
        setField(entry->ipAddr, sizeof entry->ipAddr, cell(line, addressCol, 40));
        int protocol = getProtocolFromAddressString(cell(line, addressCol, 40).c_str());
        // fixInetProtocol reports positive codes, which are negated here to fit the convention
        // that negative means failure.
        const int cc = fixInetProtocol(entry, protocol);
        if (cc != 0) {
            result = -cc;
            break;
        }
        const int networkCol = columnOr(header, "IPX_ADDR", "FEC_NETWORK");
        // Protocol 0 from the address text sends the row to its IPX columns, if the header has
        // them. A network column without a node column makes the file unusable for this FEC.
        if (protocol == 0 && networkCol >= 0) {
            const int nodeCol = columnOr(header, "MAC_ADDR", "FEC_NODE");
            if (nodeCol < 0) {
                result = -50;
                break;
            }
            const std::string node = cell(line, nodeCol, 12);
            // The 8 hex digits of the network fill bytes 0 to 3 and the 12 digits of the node
            // bytes 4 to 9. Network 00000001 with node 00a0c9112233 gives 00 00 00 01 00 a0 c9 11
            // 22 33, and the address text becomes "0x00a0c9112233". writeFecLine takes the bytes
            // apart at the same offsets.
            HexToBytes(cell(line, networkCol, 8).c_str(), entry->inAddr, 8);
            HexToBytes(node.c_str(), entry->inAddr + 4, 12);
            protocol = ipx_transport;
            // Wiped as a whole, so that nothing of the former address text remains behind the new
            // terminator; enterFecRow compares entries byte for byte.
            std::memset(entry->ipAddr, 0, sizeof entry->ipAddr);
            std::snprintf(entry->ipAddr, sizeof entry->ipAddr, "0x%.12s", node.c_str());
        }
        entry->transport = protocol;
        std::snprintf(message, line_size, "EFL: FEC %.16s [%.40s] added", fecName, entry->ipAddr);
        // A missing PORT_OFFSET column ends as offset 0.
        entry->portOffset = std::atoi(cell(line, column(header, "PORT_OFFSET"), 16).c_str());
        entry->protocolLevel = rowProtocolLevel(header, line);
        const std::string rules = cell(line, column(header, "MCAST_RULES"), 16);
        if (!rules.empty() && mcastRulesValue(rules) != 0)
            entry->flags |= 1u;
        result = 0;
    }
    std::fclose(file);
    // Only the plain miss gets this text. When the file cannot be opened the function has already
    // returned and the message is untouched.
    if (result == -87)
        std::snprintf(message, line_size, "EFL: FEC %.16s not found in local database %.32s", fecName, "fecaddr.csv");
    return result;
}

// Enters the FEC entry into the FEC table: the entry of the name or a new one. The FEC index,
// or the negated code.
int enterFecRow(const char* fecName, const FecTblEntry& entry)
{
    vask::ScopedSystemMutex lock(hSrvTblMutex);
    if (!lock.held())
        return -81;
    int index = getFecIndex(fecName);
    const bool added = index < 0;
    if (added) {
        if (numFecTblEntries >= FecTblSize)
            return -25;
        index = numFecTblEntries;
    }
    // Written only where the file says something else: senders and link lookups read the
    // entry meanwhile.
    if (std::memcmp(&FecTbl[index], &entry, sizeof entry) != 0)
        FecTbl[index] = entry;
    // Raised after the entry is written, because isInFecFile and others check an index against
    // this count without the lock and then read the entry.
    if (added)
        ++numFecTblEntries;
    return index;
}

// The FEC's address from "fecaddr.csv" into the FEC table: the FEC index, or the negated code.
int fecFromFile(const char* directory, const char* fecName, char* message)
{
    FecTblEntry entry{};
    const int cc = fecRowFromFile(directory, fecName, &entry, message);
    // The lock is taken inside enterFecRow, after the file has been read and closed. A failed read
    // leaves the table as it was.
    return cc != 0 ? cc : enterFecRow(fecName, entry);
}

void srvLine(FILE* file, const SrvTblEntry& e)
{
    // The precisions cap each field at its column width, so a field filled to that width needs no
    // terminator.
    std::fprintf(file, "%.32s,%.16s,%.6s,%.32s,%.16s\n", e.exportName, e.fecName, e.eqpModule, e.context, e.subSystem);
}

// Replaces the rows with the entry's name and context, or appends one if there are none, and
// copies the others. Returns 0 or a positive code, unlike the look-ups. The new content takes
// effect through commit; the early returns leave without it.
int rewriteSrvFile(const char* directory, const SrvTblEntry& entry)
{
    CacheFileRewrite rewrite(path(directory, "eqpdbase.csv"), path(directory, "eqpdbase.tmp"));
    if (const int cc = rewrite.open())
        return cc;
    FILE* out = rewrite.out();
    FILE* in = rewrite.in();
    bool replaced = false;
    char line[line_size];
    // Without an old file, or with an empty one, the new file begins with the standard header.
    // Otherwise the old header line is carried over.
    if (in != nullptr && nextLine(in, line)) {
        const SrvColumns col = srvColumns(line);
        if (!col.complete())
            return 50;
        std::fprintf(out, "%s\n", line);
        // FieldText turns the fixed-width table fields into strings that can be passed on as C
        // strings.
        const vask::FieldText<32> name(entry.exportName), context(entry.context);
        while (nextLine(in, line)) {
            // No break after a hit: if the file holds the same name and context twice, both rows
            // are replaced.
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

// Writes "0" where a value does not apply. An IPX entry puts network and node into their own
// columns and "0" into the address: the bytes 00 00 00 01 00 a0 c9 11 22 33 become
// "00000001,00a0c9112233,0". For other transports the node column holds macAddr, unless its six
// bytes are all zero.
void writeFecLine(FILE* file, const FecTblEntry& e)
{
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
    // The last column is the lowest bit of flags alone, as 0 or 1; the other bits are not stored
    // in the file.
    std::fprintf(file, "%.16s,%s,%s,%.40s,%d,%d,%d\n", e.fecName, ipx, mac, address, e.portOffset, e.protocolLevel,
                 static_cast<int>(e.flags & 1u));
}

int rewriteFecFile(const char* directory, const FecTblEntry& fec)
{
    CacheFileRewrite rewrite(path(directory, "fecaddr.csv"), path(directory, "fecaddr.tmp"));
    if (const int cc = rewrite.open())
        return cc;
    FILE* out = rewrite.out();
    FILE* in = rewrite.in();
    bool replaced = false;
    char line[line_size];
    // Written before the old header is read, which serves only to locate columns and is then
    // dropped. The copied rows therefore have to be brought to this header's length below.
    std::fputs(fec_header, out);
    if (in != nullptr && nextLine(in, line)) {
        const int nameCol = column(line, "FEC_NAME");
        // These three columns are the minimum for the old rows to be kept. Returning 50 here skips
        // commit.
        if (nameCol < 0 || column(line, "IP_ADDR") < 0 || column(line, "PORT_OFFSET") < 0)
            return 50;
        const bool hasProtocol = column(line, "VASK_PROTOCOL") >= 0;
        const bool hasRules = column(line, "MCAST_RULES") >= 0;
        const vask::FieldText<16> name(fec.fecName);
        while (nextLine(in, line)) {
            char nameCell[16 + 1] = "";
            // Cleared before the call, since it is a global and a 26 left by an earlier call would
            // make this name look too long.
            csvColumnCorrection = 0;
            getColumnStr(nameCol, line, nameCell, 16);
            // A longer FEC name is another FEC: copied, never taken for this one.
            const bool longName = csvColumnCorrection == 26;
            if (!longName && stricmp(nameCell, name.c_str()) == 0) {
                writeFecLine(out, fec);
                replaced = true;
                continue;
            }
            std::fprintf(out, "%s%s%s\n", line, hasProtocol ? "" : ",5", hasRules ? "" : ",0");
        }
    }
    if (!replaced)
        writeFecLine(out, fec);
    return rewrite.commit();
}

} // namespace

const char* getVaskCacheRoot()
{
    // The environment variable wins without a check that the directory exists.
    if (const char* root = std::getenv("VASK_CACHE"))
        return root;
    struct stat info {};
    // The test is for the "vask" directory, yet its parent is returned, because
    // establishAddrCacheFilePath appends "/vask/cache/" itself. Something of that name that is not
    // a directory does not count.
    return stat("/var/lib/vask", &info) == 0 && S_ISDIR(info.st_mode) ? "/var/lib" : "/var/tmp";
}

void establishAddrCacheFilePath()
{
    // The path is worked out on the first call and then kept; a later change of VASK_CACHE has no
    // effect on it.
    static bool established = false;
    if (established)
        return;
    established = true;
    const char* root = getVaskCacheRoot();
    // "/var/lib" gives "/var/lib/vask/cache/". The root is cut at 100 characters, so with the 12
    // appended ones the path stays within the 128 the buffer holds.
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
        // The first member found to hold the device wins; the files of later members are not
        // searched.
        for (int i = 0; i < count && holder.empty(); ++i) {
            // The list consists of records of 64 bytes with the name in the first 32, so member 2
            // starts at byte 128. strnlen keeps a name of full width from running into the rest of
            // its record.
            const std::string member(members + 64 * i, strnlen(members + 64 * i, 32));
            if (!member.empty() && grpFileHasDevice(directory, groupContext, member.c_str(), device))
                holder = member;
        }
    }
    // Freed whether or not the call succeeded; the pointer starts as null, which free accepts.
    std::free(members);
    if (holder.empty())
        return -55;
    appendRedirectedLinkList(groupContext, group, "*", device, groupContext, holder.c_str(), device, "*", -1);
    // The null device keeps this nested look-up from entering the group branch again, so the
    // recursion ends after one step. fecName and the server index now describe the member, not the
    // group.
    return GetAddressFromNameFile(directory, context, holder.c_str(), fecName, nullptr, serverIndexOut);
}

} // namespace

namespace {

// The equipment name server resolves from its own tables alone: the server's entry with the
// name, and either the context, or the name exactly "GLOBALS" when no context is given.
int nameServerEntry(const char* context, const char* serverName, int* serverIndex)
{
    vask::ScopedSystemMutex lock(hSrvTblMutex);
    if (!lock.held())
        return -81;
    const int n = numSrvTblEntries < SrvTblSize ? numSrvTblEntries : SrvTblSize;
    for (int i = 0; i < n; ++i) {
        if (strnicmp(SrvTbl[i].exportName, serverName, 32) != 0)
            continue;
        // "GLOBALS" has to match in exact letter case here, although the name comparison above
        // ignores case.
        const bool match = anyContext(context) ? std::strcmp(serverName, "GLOBALS") == 0
                                                : strnicmp(SrvTbl[i].context, context, 32) == 0;
        // A matching server whose FEC is not in the FEC table is passed over and the search
        // continues; if no later entry serves, the result is -8.
        const int fec = match ? getFecIndex(vask::FieldText<16>(SrvTbl[i].fecName).c_str()) : -1;
        if (fec >= 0) {
            *serverIndex = i;
            return fec;
        }
    }
    return -8;
}

// Whether the address tables are there: the negated code when not, else 0.
int tablesReady()
{
    vask::ScopedSystemMutex lock(hSrvTblMutex);
    if (!lock.held())
        return -81;
    return FecTbl == nullptr || SrvTbl == nullptr ? -152 : 0;
}

} // namespace

// The files are read without the tables' lock, which is taken only to enter what they say:
// a look-up that waits on a slow disk, a network file system or a file another process holds
// must not keep every link's reception from the tables meanwhile.
int GetAddressFromNameFile(const char* directory, const char* context, const char* serverName, char* fecName,
                           const char* device, int* serverIndexOut)
{
    if (ServerExitCondition > 2)
        return -90;
    if (directory == nullptr)
        return -20;
    int unused = -1;
    int* serverIndex = serverIndexOut != nullptr ? serverIndexOut : &unused;
    *serverIndex = -1;
    // fecName is both input and output. With a null serverName it names the FEC to look up; with a
    // server read from the file it receives that server's FEC, so it needs room for 17 bytes.
    if (fecName == nullptr)
        return -87;
    if (const int cc = tablesReady(); cc != 0)
        return cc;
    char serverMessage[line_size] = "", fecMessage[line_size] = "";
    int result = 0;
    if (serverName != nullptr && *serverName == '\0') {
        result = -86;
    } else if (serverName != nullptr && gIsEquipmentNameServer) {
        // Returns at once: neither file is opened, nothing is logged and fecName is not filled.
        return nameServerEntry(context, serverName, serverIndex);
    } else if (serverName != nullptr) {
        const ServerRow row = serverRowFromFile(directory, context, serverName);
        result = row.code != 0 ? row.code : enterServerRow(context, serverName, row);
        if (result >= 0) {
            *serverIndex = result;
            std::snprintf(serverMessage, sizeof serverMessage, "EFL: %.32s [FEC %.16s, EQM %.8s] added", serverName,
                          row.fec.c_str(), row.module.c_str());
            std::snprintf(fecName, 16 + 1, "%.16s", row.fec.c_str());
        }
        // Without a device there is no member to choose, and the look-up goes on with the group
        // server's own FEC. With one, this call returns before its logging, and the nested look-up
        // logs for the member.
        if (result >= 0 && row.group && device != nullptr && *device != '\0')
            return groupMemberAddress(directory, context, serverName, fecName, device, serverIndexOut);
    }
    // A server step that failed skips the FEC file. If it succeeded but the FEC then is not found,
    // the server's entry and *serverIndexOut remain set although the result is negative.
    if (result >= 0)
        result = *fecName == '\0' ? -87 : fecFromFile(directory, fecName, fecMessage);
    const bool inCache = std::strcmp(directory, gAddrCacheFilePath) == 0;
    // Failures outside the cache get a message with context, server and error text, replacing one
    // from the FEC step. A miss in the cache directory or a file that could not be opened (-42)
    // does not.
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
    // Tested before the lock is taken, as path would build a string from the null pointer.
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

// -1 when a row agrees in name, context, module and FEC, 0 when none does, 50 when the header
// lacks a needed column. The subsystem is not compared, so a row differing only there counts as
// present.
int vask::dblib::srvLineInCacheFile(const char* directory, const SrvTblEntry& e)
{
    return scanCacheFile(directory, "eqpdbase.csv", [&e](FILE* file, const char* header) {
        const SrvColumns col = srvColumns(header);
        int found = col.complete() ? 0 : 50;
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

int vask::dblib::fecLineInCacheFile(const char* directory, const FecTblEntry& e)
{
    return scanCacheFile(directory, "fecaddr.csv", [&e](FILE* file, const char* header) {
        const int nameCol = column(header, "FEC_NAME"), addressCol = column(header, "IP_ADDR"),
                  offsetCol = column(header, "PORT_OFFSET"), protocolCol = column(header, "VASK_PROTOCOL"),
                  rulesCol = column(header, "MCAST_RULES");
        int found = nameCol < 0 || addressCol < 0 || offsetCol < 0 ? 50 : 0;
        const vask::FieldText<16> name(e.fecName);
        const vask::FieldText<40> address(e.ipAddr);
        char line[line_size];
        // A file without the protocol or rules column is not searched at all and so counts as not
        // holding the entry.
        while (found == 0 && protocolCol >= 0 && rulesCol >= 0 && nextLine(file, line)) {
            if (csvnamcmp(name.c_str(), line, nameCol, 16) != 0 ||
                csvnamcmp(address.c_str(), line, addressCol, 40) != 0 ||
                std::atoi(cell(line, offsetCol, 16).c_str()) != e.portOffset)
                continue;
            const bool same =
                std::atoi(cell(line, protocolCol, 16).c_str()) == e.protocolLevel &&
                ((e.flags & 1u) == (static_cast<unsigned>(mcastRulesValue(cell(line, rulesCol, 16))) & 1u));
            // Once name, address and port offset agree, this row decides: a different protocol
            // level or rules bit ends the search with 1, and later rows are not read.
            found = same ? -1 : 1;
        }
        if (found > 0 && vaskDebug)
            dbglog("check address in file : %.32s", cc2str(found));
        // Here 50 and 1 both become 0, whereas srvLineInCacheFile hands its 50 on to the caller.
        return found == -1 ? -1 : 0;
    });
}

int vask::dblib::entriesInCacheFile(const char* directory, const SrvTblEntry& server, const FecTblEntry& fec)
{
    if (gIsEquipmentNameServer)
        return 0;
    // Both rows must be there. Codes such as 42 for an unreadable file are folded into 0, "not
    // present"; the FEC file is not opened when the server's row is missing.
    return srvLineInCacheFile(directory, server) == -1 && fecLineInCacheFile(directory, fec) == -1 ? -1 : 0;
}

int vask::dblib::addEntriesToCacheFile(const char* directory, const SrvTblEntry& server, const FecTblEntry& fec)
{
    // Held over both rewrites, so a check through scanCacheFile waits until the two files are
    // done.
    vask::ScopedSystemMutex lock(hDbMutex);
    if (!lock.held())
        return 132;
    if (directory == nullptr)
        return 20;
    // Servers on this FEC are not written to the files, and the caller gets 0 as for a success.
    if (strnicmp(server.fecName, "FECSINK", 16) == 0)
        return 0;
    // The server file goes first. If it fails, the FEC file is untouched; if the FEC file fails
    // afterwards, the server's row has already been committed.
    const int cc = rewriteSrvFile(directory, server);
    return cc != 0 ? cc : rewriteFecFile(directory, fec);
}

// The index forms read the entries as they stand, without the tables' lock, as they always did.
int isInSrvFile(const char* directory, int serverIndex)
{
    if (serverIndex < 0 || serverIndex >= numSrvTblEntries)
        return 37;
    return vask::dblib::srvLineInCacheFile(directory, SrvTbl[serverIndex]);
}

int isInFecFile(const char* directory, int fecIndex)
{
    if (fecIndex < 0 || fecIndex >= numFecTblEntries)
        return 37;
    return vask::dblib::fecLineInCacheFile(directory, FecTbl[fecIndex]);
}

int isAddressInCacheFile(const char* directory, int serverIndex, int fecIndex)
{
    if (gIsEquipmentNameServer)
        return 0;
    // An index out of range gives 37 in the called function, which ends here as 0.
    return isInSrvFile(directory, serverIndex) == -1 && isInFecFile(directory, fecIndex) == -1 ? -1 : 0;
}

int writeLineToCacheFile(FILE* file, int fecIndex)
{
    // The index is used unchecked; the caller has to pass one within the table.
    writeFecLine(file, FecTbl[fecIndex]);
    return 0;
}

int addAddressToCacheFile(const char* directory, int serverIndex, int fecIndex)
{
    if (directory == nullptr)
        return 20;
    // Both indexes are checked before either table is read, so one bad index writes neither file.
    if (serverIndex < 0 || serverIndex >= numSrvTblEntries || fecIndex < 0 || fecIndex >= numFecTblEntries)
        return 63;
    return vask::dblib::addEntriesToCacheFile(directory, SrvTbl[serverIndex], FecTbl[fecIndex]);
}
