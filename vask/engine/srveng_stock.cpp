// The table of the stock properties every server answers. Rows of one name stand together,
// the primary row first; the further rows document the other formats a name accepts, as
// "STOCKPROPS" reports them and the client toolkit reads them. Order and texts are what
// clients see: keep them.
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "runtime/formats.h"

namespace {

namespace fmt = vask::fmt;
// The values combine as bits: rw is rd | wr, 1 + 2 = 3. In the table each wr row has output length
// 0 and a null output format. Access does not tell whether a row takes input, though: the
// "HISTORY.CMTS" rows are rd and still take two int32 values, the from and to of the search, and
// the "PROPS" rows that return structures are rd with a name as input. So do not turn a row into
// rw merely because it has an input format.
constexpr std::int16_t rd = 1, wr = 2, rw = 3;
// The shape of a row's data, kept apart from its length. Most one-value rows, such as "NPROPS",
// are scalar, but length 1 does not imply it: "DEVMASK" has length 1 and is single, and
// "DEVDESCRIPTION" is the one channel row. structuredSingle, 66, is 64 + 2 and so contains the bit
// of single; only "NALARMS" uses it, so code that compares the shape with single for equality will
// not match that row. none is not kept for rows without data either: "ENSADDR" carries it and
// returns five names.
constexpr std::int16_t none = 0, scalar = 1, single = 2, channel = 16, structuredSingle = 66;
// Values of the two flags that close every row. Yes is -1 rather than 1, as with the other flags
// of the server, so test for nonzero instead of comparing with 1. The two columns are independent
// fields and their order matters, since swapping them still compiles. In this table the first is
// set only for "LOGFILE", "SRVLOGFILE", "SRVBINFILE" and "MANIFEST", and each of those rows sets
// the second as well; many rows, "SRVPID" for one, set the second alone.
constexpr std::int32_t yes = -1, no = 0;

} // namespace

// "PROPS" and "PROPERTIES" are one list under two names, as are "METAPROPERTIES" and
// "METAPROPS".
#define VASK_PROPERTY_LIST_ROWS(name) \
    {name, 512, 0, fmt::name64, fmt::null, rd, single, "", "Exported Properties", propsQuery, no, no}, \
    {name, 100, 1, fmt::struct_, fmt::name32, rd, single, "PQS", "Exported Properties", propsQuery, no, no}, \
    {name, 20, 1, fmt::struct_, fmt::name32, rd, single, "PQSX", "Exported Properties", propsQuery, no, no}, \
    {name, 20, 64, fmt::struct_, fmt::char_, rd, single, "PQSX", "Exported Properties", propsQuery, no, no}, \
    {name, 10, 1, fmt::struct_, fmt::name32, rd, single, "XPQS", "Exported Properties", propsQuery, no, no}, \
    {name, 10, 64, fmt::struct_, fmt::char_, rd, single, "XPQS", "Exported Properties", propsQuery, no, no}, \
    {name, 12, 1, fmt::struct_, fmt::name64, rd, single, "PRPQSr4", "Exported Properties", propsQuery, no, no}, \
    {name, 12, 64, fmt::struct_, fmt::char_, rd, single, "PRPQSr4", "Exported Properties", propsQuery, no, no}
// Expands to two complete rows, the plain name list first and the structure form after it. The
// last row has no comma because the place of use in the table writes it; one added here would
// leave two in a row and break the initializer. The parameter replaces only the whole token name,
// so fmt::name64 and fmt::name32 are untouched. Each use repeats the rows, so an edit here changes
// "METAPROPERTIES" and "METAPROPS" together, and the same holds for the property list macro and
// its two names. Every line but the last must end in its backslash.
#define VASK_META_LIST_ROWS(name) \
    {name, 512, 0, fmt::name64, fmt::null, rd, single, "", "valid meta properties of exported Properties", \
     metapropsQuery, no, no}, \
    {name, 12, 1, fmt::struct_, fmt::name32, rd, single, "PRPQSr4", "valid meta properties of exported Properties", \
     metapropsQuery, no, no}

// Each row reads: name, output length, input length, output format, input format, access, shape,
// structure tag, description, handler and two flags. "ADDUSER" thus returns nothing (0, null) and
// takes 16 characters. Rows of one name may differ in a single column: the two "ALMWATCHTBL" rows
// differ only in the tag, AWSr4 or AWSr5, and three untagged "STOCKPROPS" structure rows only in
// lengths or input format. Several names can share a handler, as "ALMCOLLAPSE" and
// "ALMOSCILLATION" do, so changing one affects both. The primary row need not be a read:
// "ACCESSLOCK" begins with its write form.
const StockPropertyRecord gStockProperty[] = {
    // Properties.
    VASK_PROPERTY_LIST_ROWS("PROPS"),
    {"NPROPS", 1, 0, fmt::int16, fmt::null, rd, scalar, "", "Number of Exported Properties", npropsQuery, no, no},
    VASK_PROPERTY_LIST_ROWS("PROPERTIES"),
    VASK_META_LIST_ROWS("METAPROPERTIES"),
    VASK_META_LIST_ROWS("METAPROPS"),
    {"PROPERTY.STATS", 512, 0, fmt::name64i, fmt::null, rd, single, "", "Exported Properties call statistics", propStatsQuery,
     no, no},
    {"NPROPERTIES", 1, 0, fmt::int16, fmt::null, rd, scalar, "", "Number of Exported Properties", npropsQuery, no, no},
    // Devices.
    {"DEVICES", 512, 0, fmt::name64, fmt::null, rd, single, "", "Device Names", deviceQuery, no, no},
    {"DEVICES", 1, 0, fmt::struct_, fmt::null, rd, single, "DEVQSr5", "Device Name Information", deviceQuery, no, no},
    {"NDEVICES", 1, 0, fmt::int16, fmt::null, rd, scalar, "", "Number of Devices", ndeviceQuery, no, no},
    {"DEVDESCRIPTION", 1, 0, fmt::name64, fmt::name64, rw, channel, "", "Description for the specified device",
     deviceDescQuery, no, no},
    {"DEVLOCATION", 1, 1, fmt::name64, fmt::name64, rw, single, "", "Location for the specified device", deviceLocQuery, no,
     no},
    {"DEVMASK", 1, 1, fmt::int32, fmt::int32, rw, single, "", "system mask for the specified device", deviceMaskQuery, no,
     no},
    {"DEVGROUP.MEMBERS", 512, 0, fmt::name64, fmt::null, rd, single, "", "members list for the specified device group",
     deviceGroupQuery, no, no},
    {"DEVGROUPS", 512, 0, fmt::name64, fmt::null, rd, single, "", "list registered device groups", deviceGroupsQuery, no,
     no},
    {"SYS_MASK", 1, 1, fmt::int32, fmt::int32, rw, single, "", "system mask for the specified device (alias for DEVMASK)",
     deviceMaskQuery, no, no},
    {"ZPOSITION", 1, 1, fmt::float_, fmt::float_, rw, single, "", "Z position for the specified device", deviceZPosQuery, no,
     no},
    {"DEVONLINE", 1, 1, fmt::int32, fmt::int32, rw, single, "", "on-line flag for the specified device", deviceOnlineQuery,
     no, no},
    {"DEVREGION", 1, 1, fmt::name64, fmt::name64, rw, single, "", "assigned region tag for the specified device",
     deviceRegionQuery, no, no},
    {"DEVREGION", 1, 1, fmt::int32, fmt::int32, rw, single, "", "assigned region code for the specified device",
     deviceRegionQuery, no, no},
    {"FAILOVERSTATE", 1, 0, fmt::int32, fmt::null, rd, scalar, "", "Current Failover State", failoverStateQuery, no, no},
    // Alarms, watch tables, filters, annotations and messages.
    {"ALARMS", 256, 2, fmt::struct_, fmt::int32, rd, single, "AMSr4", "Total Current Alarm List", alarmsQuery, no, no},
    {"ALARMS", 512, 2, fmt::struct_, fmt::int32, rd, single, "AMS", "Total Current Alarm List", alarmsQuery, no, no},
    {"NALARMS", 5, 0, fmt::int32, fmt::null, rd, structuredSingle, "", "Current Alarm Information", nalarmsQuery, no, no},
    {"ALMDEFS", 48, 1, fmt::struct_, fmt::struct_, rw, single, "ADSr4", "Defined Alarm Descriptions", alarmDefsQuery, no, no},
    {"ALMDEFS", 32, 0, fmt::struct_, fmt::null, rd, single, "ADS", "Defined Alarm Descriptions", alarmDefsQuery, no, no},
    {"NALMDEFS", 1, 0, fmt::int16, fmt::null, rd, scalar, "", "Number of Defined Alarms", nalarmDefsQuery, no, no},
    {"ALARMSEXT", 256, 0, fmt::struct_, fmt::null, rd, single, "AMSr4", "Specified Current Alarm List", alarmsQuery, no, no},
    {"ALARMSEXT", 512, 0, fmt::struct_, fmt::null, rd, single, "AMS", "Specified Current Alarm List", alarmsQuery, no, no},
    {"ALMCOLLAPSE", 1, 1, fmt::int32, fmt::int32, rw, scalar, "", "Current Alarm Collapse Window", alarmWindowQuery, no, no},
    {"ALMOSCILLATION", 1, 1, fmt::int32, fmt::int32, rw, scalar, "", "Current Alarm Oscillation Window", alarmWindowQuery, no,
     no},
    {"ALARMSFLUSH", 0, 0, fmt::null, fmt::null, wr, none, "", "Remove all alarms", alarmFlush, no, no},
    {"ALMFILTERS", 16, 1, fmt::struct_, fmt::struct_, rw, single, "Filt", "Current Alarm filters", almFilterOuery, no, no},
    {"HSTFILTERS", 16, 1, fmt::struct_, fmt::struct_, rw, single, "Filt", "Current History filters", hstFilterQuery, no, no},
    {"NALMWATCH", 1, 0, fmt::int16, fmt::null, rd, scalar, "", "Number of alarms in watch table", nalarmWatchQuery, no, no},
    {"ALMWATCHTBL", 32, 0, fmt::struct_, fmt::struct_, rw, single, "AWSr4", "Current Alarm Watch Table", alarmWatchQuery, no,
     no},
    {"ALMWATCHTBL", 32, 0, fmt::struct_, fmt::struct_, rw, single, "AWSr5", "Current Alarm Watch Table", alarmWatchQuery, no,
     no},
    {"HISTORY.CMT", 512, 512, fmt::char_, fmt::char_, rw, single, "", "set/get local annotated record (device=Timestamp)",
     localAnnotatedCMTQuery, no, no},
    {"HISTORY.CMTS", 100, 2, fmt::name64, fmt::int32, rd, single, "", "get local annotated records (from to)",
     localAnnotatedCMTSQuery, no, no},
    {"HISTORY.CMTS", 100, 2, fmt::string, fmt::int32, rd, single, "", "get local annotated records (from to)",
     localAnnotatedCMTSQuery, no, no},
    {"HISTORY.CMTS", 100, 2, fmt::int32, fmt::int32, rd, single, "", "get local annotated records (from to)",
     localAnnotatedCMTSQuery, no, no},
    {"MESSAGE", 0, 256, fmt::null, fmt::char_, wr, single, "", "Accept Message", msgDisplay, no, no},
    // Activity, contracts, clients and connections.
    {"ACTIVITY", 1, 0, fmt::struct_, fmt::null, rd, single, "AQS", "Current Server Activity", activityQuery, no, no},
    {"ACTIVITY", 68, 0, fmt::struct_, fmt::null, rd, single, "", "Current Server Activity", activityQuery, no, no},
    {"CONTRACTS", 12, 0, fmt::struct_, fmt::null, rd, single, "CTQSr4", "Current Contract List", contractsQuery, no, no},
    {"CONTRACTS", 10, 0, fmt::struct_, fmt::null, rd, single, "CONQS", "Current Contract List", contractsQuery, no, no},
    {"CONTRACTS", 920, 0, fmt::struct_, fmt::null, rd, single, "", "Current Contract List", contractsQuery, no, no},
    {"CLIENTS", 10, 0, fmt::struct_, fmt::null, rd, single, "ClnInfoQS", "Current Client List", clientsQuery, no, no},
    {"CLIENTS", 10, 0, fmt::struct_, fmt::null, rd, single, "CLNQS", "Current Client List", clientsQuery, no, no},
    // Followers, connections, exit, the access lock and the access lists.
    {"FOLLOWERS", 64, 1, fmt::name64, fmt::name64, rw, single, "", "Current Followers List", followersQuery, no, no},
    {"CONNECTIONS", 12, 0, fmt::struct_, fmt::null, rd, single, "CONTBLr4", "Current Connection Table", contblQuery, no, yes},
    {"SRVEXIT", 0, 1, fmt::null, fmt::int32, wr, single, "", "Stop Server (when enabled)", srvExit, no, yes},
    {"ACCESSLOCK", 0, 2, fmt::null, fmt::int16, wr, single, "", "lock type/lock duration", lockAccess, no, no},
    {"ACCESSLOCK", 3, 0, fmt::name32, fmt::null, rd, single, "", "lock owner/address", lockAccess, no, no},
    {"ADDUSER", 0, 16, fmt::null, fmt::char_, wr, single, "", "Add User to Access List", addRegisteredUser, no, no},
    {"DELUSER", 0, 16, fmt::null, fmt::char_, wr, single, "", "Remove User from Access List", rmvRegisteredUser, no, no},
    {"USERS", 256, 0, fmt::name16, fmt::null, rd, single, "", "Read User Access List", getRegisteredUserList, no, no},
    {"DENIEDUSERS", 256, 0, fmt::name16, fmt::null, rd, single, "", "Read Denied User List", getDeniedUserList, no, no},
    {"NUSERS", 1, 0, fmt::int16, fmt::null, rd, scalar, "", "Number of Users with Access", getNumRegisteredUsers, no, no},
    {"SRVADMINS", 256, 0, fmt::name16, fmt::null, rd, single, "", "Registered Administrators", getAdminsUserList, no, no},
    // Stock properties.
    {"STOCKPROPS", 512, 0, fmt::name32, fmt::null, rd, single, "", "Stock Properties", stockpropsQuery, no, yes},
    {"STOCKPROPS", 12, 64, fmt::struct_, fmt::char_, rd, single, "PRPQSr4", "Stock Properties", stockpropsQuery, no, yes},
    {"STOCKPROPS", 680, 1, fmt::struct_, fmt::name32, rd, single, "", "Stock Properties", stockpropsQuery, no, yes},
    {"STOCKPROPS", 1880, 1, fmt::struct_, fmt::name32, rd, single, "", "Stock Properties", stockpropsQuery, no, yes},
    {"STOCKPROPS", 1880, 32, fmt::struct_, fmt::char_, rd, single, "", "Stock Properties", stockpropsQuery, no, yes},
    {"STOCKPROPS", 10, 32, fmt::struct_, fmt::char_, rd, single, "XPQS", "Stock Properties", stockpropsQuery, no, yes},
    {"NSTOCKPROPS", 1, 0, fmt::int16, fmt::null, rd, scalar, "", "Number of Stock Properties", nstockpropsQuery, no, yes},
    // Networks with access.
    {"IPNETS", 256, 0, fmt::name32, fmt::null, rd, single, "", "Read IP Access List", getRegisteredIPNetList, no, no},
    {"NIPNETS", 1, 0, fmt::int16, fmt::null, rd, scalar, "", "Number of IP Nets with Access", getNumRegisteredIPNets, no, no},
    {"ADDIPNET", 0, 32, fmt::null, fmt::char_, wr, single, "", "Add IP Net to Access List", addRegisteredIPNet, no, no},
    {"DELIPNET", 0, 32, fmt::null, fmt::char_, wr, single, "", "Delete IP Net from Access List", rmvRegisteredIPNet, no, no},
    {"IPXNETS", 256, 0, fmt::name16, fmt::null, rd, single, "", "Read IPX Access List", getRegisteredIPXNetList, no, no},
    {"NIPXNETS", 1, 0, fmt::int16, fmt::null, rd, scalar, "", "Number of IPX Nets with Access", getNumRegisteredIPXNets, no,
     no},
    // Debugging and logs.
    {"DEBUGLEVEL", 1, 0, fmt::int16, fmt::null, rd, scalar, "", "get debug level", setDebugLevel, no, yes},
    {"DEBUGLEVEL", 1, 1, fmt::int16, fmt::int16, rw, scalar, "", "get/set debug level", setDebugLevel, no, yes},
    {"LOGCOMMANDS", 1, 0, fmt::int16, fmt::null, rd, scalar, "", "read en/dis-able command logging flag", setLogCommands, no,
     yes},
    {"LOGCOMMANDS", 1, 1, fmt::int16, fmt::int16, rw, scalar, "", "en/dis-able command logging", setLogCommands, no, yes},
    {"LOGDEPTH", 1, 0, fmt::int16, fmt::null, rd, scalar, "", "get log depth in lines", setLogDepth, no, yes},
    {"LOGDEPTH", 1, 1, fmt::int16, fmt::int16, rw, scalar, "", "get/set log depth in lines", setLogDepth, no, yes},
    {"LOGFILE", 8000, 0, fmt::char_, fmt::null, rd, single, "", "get log file", getFecLog, yes, yes},
    // Server information.
    {"SRVVERSION", 16, 0, fmt::char_, fmt::null, rd, single, "", "VASK Server Version Number", getVASKVersion, no, yes},
    {"SRVOS", 16, 0, fmt::char_, fmt::null, rd, single, "", "General Server OS", getServerOS, no, yes},
    {"SRVDESC", 64, 0, fmt::char_, fmt::null, rd, single, "", "Server Description", getServerDescription, no, yes},
    {"SRVLOCATION", 32, 0, fmt::char_, fmt::null, rd, single, "", "Server Location", getServerLocation, no, yes},
    {"SRVSUBSYSTEM", 32, 0, fmt::char_, fmt::null, rd, single, "", "Server Subsystem", getServerSubsystem, no, yes},
    {"SRVSTATS", 16, 0, fmt::int32, fmt::null, rd, single, "", "Server Statistics counters", getServerStats, no, yes},
    {"SRVSCKERRS", 3, 0, fmt::int32, fmt::null, rd, single, "", "Server Socket error counters", getServerSckErrors, no, yes},
    {"SRVSETTINGS", 1, 0, fmt::struct_, fmt::null, rd, single, "SrvSetQy", "Server Configuration Settings", getServerSettings,
     no, yes},
    // Aliases and history records.
    {"SRVALIASLIST", 512, 0, fmt::name64, fmt::null, rd, single, "", "Alias List (Name/Alias pairs)", getServerAliasList, no,
     no},
    {"ADDALIAS", 0, 2, fmt::null, fmt::name64, wr, single, "", "Add Alias to alias List (Name/Alias pair)", addAlias, no, no},
    {"NHISTORIES", 1, 0, fmt::int16, fmt::null, rd, scalar, "", "Number of history properties", nhistoryRecordsQuery, no,
     no},
    {"HISTORIES", 32, 0, fmt::name64, fmt::null, rd, single, "", "history properties", historyRecordsQuery, no, no},
    {"HISTORIES", 32, 0, fmt::struct_, fmt::null, rd, single, "HRSr4", "history property information", historyRecordsQuery,
     no, no},
    {"ADDHISTORY", 0, 1, fmt::null, fmt::struct_, wr, single, "HRSr4", "add/edit a history record", historyRecordsAppend, no,
     no},
    // Structures and bitfields.
    {"STRUCTFORMAT", 512, 1, fmt::name64dbldbl, fmt::name16, rd, single, "", "Registered structure information",
     taggedStructQuery, no, yes},
    {"STRUCTURES", 512, 0, fmt::name16, fmt::null, rd, single, "", "List of registered structures", structListQuery, no,
     yes},
    {"NSTRUCTURES", 1, 0, fmt::int16, fmt::null, rd, scalar, "", "Number of registered structures", nstructListQuery, no,
     yes},
    {"BITFIELDFORMAT", 512, 1, fmt::name16i, fmt::name16, rd, single, "", "Registered bitfield information",
     bitfieldStructQuery, no, yes},
    // Times, versions, name servers, files and process information.
    {"SRVSTARTTIME", 32, 0, fmt::char_, fmt::null, rd, single, "", "Server Startup Time", getServerStarttime, no, yes},
    {"SRVSTARTTIME", 1, 0, fmt::int32, fmt::null, rd, scalar, "", "Server Startup Time", getServerStarttime, no, yes},
    {"SRVBASELINE", 32, 0, fmt::char_, fmt::null, rd, single, "", "Server Baseline", getServerBaseline, no, yes},
    {"SRVBASELINE", 1, 0, fmt::int32, fmt::null, rd, scalar, "", "Server Baseline Time", getServerBaseline, no, yes},
    {"APPDATE", 32, 0, fmt::char_, fmt::null, rd, single, "", "Application Compile Time", getAppDate, no, yes},
    {"APPDATE", 1, 0, fmt::int32, fmt::null, rd, scalar, "", "Application Compile Time", getAppDate, no, yes},
    {"APPVERSION", 32, 0, fmt::char_, fmt::null, rd, single, "", "Application Version Number", getAppVersion, no, yes},
    {"ENSADDR", 5, 0, fmt::name64, fmt::null, rd, none, "", "known ens address list", getEnsList, no, yes},
    {"SRVSELFTEST", 32000, 0, fmt::char_, fmt::null, rd, single, "", "get self-test file", getSelfTestFile, no, no},
    {"SRVLOGFILES", 32, 0, fmt::name64, fmt::null, rd, single, "", "get log file list", getFecLogFileList, no, yes},
    {"SRVLOGFILES", 32, 64, fmt::name64, fmt::char_, rd, single, "", "get log file list", getFecLogFileList, no, yes},
    {"SRVLOGFILES", 32, 64, fmt::name64i, fmt::char_, rd, single, "", "get log file list + file lengths", getFecLogFileList,
     no, yes},
    {"SRVLOGFILE", 32000, 0, fmt::char_, fmt::char_, rw, single, "", "get specific log file", getFecLogFile, yes, yes},
    {"SRVLOGFILE", 1, 0, fmt::int32, fmt::null, rd, scalar, "", "get specific log file length", getFecLogFile, yes, yes},
    {"SRVBINFILE", 32000, 0, fmt::byte, fmt::char_, rw, single, "", "get specific binary file", getFecFile, yes, yes},
    {"SRVERRORTEXT", 1, 1, fmt::name32, fmt::int32, rd, single, "", "get registered error text", getErrorDescription, no,
     yes},
    {"SRVERRORTEXT", 128, 1, fmt::char_, fmt::int32, rd, single, "", "get registered error long text", getErrorDescription,
     no, yes},
    {"SRVERRORTEXT", 32, 0, fmt::name32i, fmt::null, rd, single, "", "get registered error information list",
     getErrorDescription, no, yes},
    // The last accesses and commands; only "STOCKPROPS" with "EQMONLY" shows the second row's flag.
    {"SRVLASTACCESS", 5, 0, fmt::name32, fmt::null, rd, single, "", "get most recent access", getLastAccessList, no, yes},
    {"SRVLASTACCESS", 100, 0, fmt::struct_, fmt::null, rd, none, "WRACCTBL", "get command history", getLastAccessList, no,
     no},
    {"SRVCOMMANDS", 100, 0, fmt::struct_, fmt::null, rd, none, "WRACCTBL", "get command history", getLastAccessList, no, no},
    {"MANIFEST", 8000, 0, fmt::char_, fmt::null, rd, single, "", "get manifest file", getManifest, yes, yes},
    {"SRVMANIFESTPATH", 132, 0, fmt::char_, fmt::null, rd, single, "", "location of server's manifest", getSrvManifestPath,
     no, yes},
    {"SRVCMDLINE", 132, 0, fmt::char_, fmt::null, rd, single, "", "full command line used to start the server", getSrvCmdLine,
     no, yes},
    {"SRVCWD", 132, 0, fmt::char_, fmt::null, rd, single, "", "working directory in play when the server started", getSrvCwd,
     no, yes},
    {"SRVADDR", 5, 0, fmt::name32, fmt::null, rd, single, "", "get server address parameters", getSrvAddressParams, no, yes},
    {"SRVPID", 1, 0, fmt::int32, fmt::null, rd, scalar, "", "server's current process id", getSrvPid, no, yes},
    // Remote administration and server globals.
    {"SRVRESET", 0, 1, fmt::null, fmt::int32, wr, single, "", "Reset Server (when enabled)", srvReset, no, yes},
    {"SRVINIT", 0, 0, fmt::null, fmt::null, wr, none, "", "re-initialize Server (when enabled)", srvInit, no, no},
    {"SRVIDLE", 1, 1, fmt::int32, fmt::int32, rw, scalar, "", "set/get server idle state", srvIdle, no, no},
    {"SRVREEXPORT", 0, 0, fmt::null, fmt::null, wr, none, "", "re-export equipment modules with the ENS", srvReex, no, no},
    {"SRVGLOBALS", 50, 0, fmt::name64dbldbl, fmt::null, rd, single, "", "server globals table", globalsRecordsQuery, no, yes},
};
#undef VASK_PROPERTY_LIST_ROWS
#undef VASK_META_LIST_ROWS
// Counts rows, not distinct names: the four macro uses alone give 8 + 8 + 2 + 2 = 20 rows for four
// names. The table has no closing empty row, so a loop over it must stop at this count, with valid
// indexes from 0 to the count less one. The value follows from the array's size and needs no edit
// when a row is added. It has to stand after the table, where the array's length is known. A const
// at namespace scope is local to its file unless declared extern, so other files can link to it
// only through such a declaration seen before this line.
const int gNrStockProperties = static_cast<int>(sizeof gStockProperty / sizeof gStockProperty[0]);
// Row i begins 176 * i bytes into the table, so the third row, index 2, begins at byte 352. A
// field added, removed or widened in the record, or a target with another pointer size, can change
// that figure, and the build then stops here instead of lookups landing in the middle of rows.
// When the record has to change, change the lookups that rely on the size along with this number.
// The check covers the total size only: two fields of equal size that trade places pass it, though
// every row above would then fill them the wrong way round.
static_assert(sizeof(StockPropertyRecord) == 176, "lookups step through the table by its row size");
