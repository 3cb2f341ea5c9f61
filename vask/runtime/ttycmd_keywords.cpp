#include <cstdlib>
#include <cstring>

#include "ttycmd_internal.h"
#include "ttycmd_neighbours.h"
#include "vask/csvlib_text.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/iplib_nets.h"
#include "vask/srvdbase_deadband.h"
#include "vask/srvdbase_access.h"
#include "vask/swaplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_rewrite.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_strings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

int vaskDebug = 0;
int errorDebug = 0;
int almdbg = 0;
int hstdbg = 0;
int _sendToDbg = 0;

namespace {
thread_local bool echoOverridden = false;
thread_local int echoOverride = 0;
} // namespace

int sendToDbgNow()
{
    return echoOverridden ? echoOverride : _sendToDbg;
}

ScopedDebugEcho::ScopedDebugEcho(int echo) : previous_(echoOverride), hadPrevious_(echoOverridden)
{
    echoOverridden = true;
    echoOverride = echo;
}

ScopedDebugEcho::~ScopedDebugEcho()
{
    echoOverridden = hadPrevious_;
    echoOverride = previous_;
}
int gSufferInSilence = 0;
int ttimeprobe = 0;
int gClnCommunicationLockout = 0;
int ttySplitLinesInLists = 0;
int ttySkipCanceledLinks = -1;
int CommandLevel = 0;
int gBadPacketCnts = 0;
int gServerCycleIdle = 0;
int gClientCycleIdle = 0;
int isUsingCycleTrigger = 0;

namespace {

constexpr std::size_t keyword_length = 64;
constexpr std::size_t filter_length = sizeof ttyFilterKeep - 1;

enum class Group { always, modules, connections };

struct GetRequest {
    const char* argument;  // the bracket argument, or none
    int index;
};

struct GetKeyword {
    const char* keyword;
    Group group;
    int (*answer)(const GetRequest&);
};

int show(const char* format, int value)
{
    ttyoutput(format, value);
    return 0;
}

int showTruth(const char* format, int value)
{
    ttyoutput(format, vask::truthText(value));
    return 0;
}

const GetKeyword getKeywords[] = {
    {"filterlinks", Group::always, [](const GetRequest&) { return dumpFilterLinks(); }},
    {"filter", Group::always,
     [](const GetRequest&) {
         ttyoutput("debug text filter : %.64s", ttyFilterKeep);
         ttyoutput("debug negative text filter : %.64s", ttyFilterHide);
         return 0;
     }},
    {"version", Group::always, [](const GetRequest&) { return dumpVersion(); }},
    {"build", Group::always, [](const GetRequest&) { return dumpBuildInfo(); }},
    {"semaphores", Group::always, [](const GetRequest&) { return dumpSemaphores(); }},
    {"structures", Group::always,
     [](const GetRequest&) {
         dumpRegisteredStrucures();
         return 0;
     }},
    {"mcastmask", Group::always, [](const GetRequest&) { return dumpMCastAddrList(); }},
    {"threads", Group::always, [](const GetRequest&) { return dumpThreadPriorities(); }},
    {"probe", Group::always, [](const GetRequest&) { return show("probe %d", ttimeprobe); }},
    {"debug", Group::always, [](const GetRequest&) { return show("Debug level %d", vaskDebug); }},
    {"errdbg", Group::always,
     [](const GetRequest&) { return show("Error debug level %d", errorDebug); }},
    {"almdbg", Group::always, [](const GetRequest&) { return show("Alarm debug level %d", almdbg); }},
    {"almcollapse", Group::always,
     [](const GetRequest&) { return show("Alarm Collapse window %d", gAlmCollapseWindow); }},
    {"almoscillation", Group::always,
     [](const GetRequest&) { return show("Alarm Oscillation window %d", gAlmOscillationWindow); }},
    {"hstdbg", Group::always, [](const GetRequest&) { return show("History Debug level %d", hstdbg); }},
    {"lockout", Group::always,
     [](const GetRequest&) { return showTruth("Communication lockout %s", gClnCommunicationLockout); }},
    {"splitlines", Group::always,
     [](const GetRequest&) {
         return showTruth("split lines in output lists %s", ttySplitLinesInLists);
     }},
    {"skipcanceled", Group::always,
     [](const GetRequest&) {
         return showTruth("skip canceled links in output lists %s", ttySkipCanceledLinks);
     }},
    {"suspendcallbacks", Group::always,
     [](const GetRequest&) {
         return showTruth("suspend callbacks set to %s", GetSuspendCallbacks());
     }},
    {"time", Group::always, [](const GetRequest&) { return dumpServerTime(); }},
    {"users", Group::always, [](const GetRequest& r) { return dumpRegisteredUsers(r.argument); }},
    {"usergroups", Group::always, [](const GetRequest& r) { return dumpRegisteredGroups(r.argument); }},
    {"nets", Group::always, [](const GetRequest&) { return dumpIPNets(); }},
    {"admins", Group::always, [](const GetRequest&) { return dumpRegisteredAdmins(); }},
    {"globals", Group::always, [](const GetRequest&) { return dumpGlobals(); }},
    {"badpackets", Group::always,
     [](const GetRequest&) { return show("bad packet counts: %d", gBadPacketCnts); }},
    {"commandlevel", Group::always,
     [](const GetRequest&) { return show("Command Level %d entered", CommandLevel); }},
    {"messages", Group::always, [](const GetRequest&) { return dumpMessageList(); }},

    {"clients", Group::modules, [](const GetRequest&) { return dumpConsumerList(); }},
    {"client", Group::modules, [](const GetRequest& r) { return dumpConsumerStats(r.index); }},
    {"contracts", Group::modules, [](const GetRequest&) { return dumpContractList(); }},
    {"contract", Group::modules, [](const GetRequest& r) { return dumpContractStats(r.index); }},
    {"followers", Group::modules, [](const GetRequest& r) { return dumpFollowerList(r.argument); }},
    {"address", Group::modules, [](const GetRequest&) { return dumpFecAddr(); }},
    {"modules", Group::modules, [](const GetRequest&) { return dumpEqmList(); }},
    {"properties", Group::modules,
     [](const GetRequest& r) { return dumpEqmProperties(r.argument); }},
    {"devices", Group::modules, [](const GetRequest& r) { return dumpEqmDevices(r.argument); }},
    {"devicegroups", Group::modules,
     [](const GetRequest& r) { return dumpMcaDeviceMembers(r.argument); }},
    {"histories", Group::modules,
     [](const GetRequest& r) { return dumpEqmHistories(r.argument); }},
    {"alarmwatch", Group::modules, [](const GetRequest& r) { return dumpEqmAlmWatch(r.argument); }},
    {"alarmsettings", Group::modules, [](const GetRequest&) { return dumpAlmSettings(); }},

    {"connections", Group::connections, [](const GetRequest&) { return dumpConnectionList(); }},
    {"connection", Group::connections,
     [](const GetRequest& r) { return dumpConnectionStats(r.index); }},
    {"groups", Group::connections, [](const GetRequest&) { return dumpConnectionGroups(); }},
    {"redirections", Group::connections, [](const GetRequest&) { return dumpRedirectionList(); }},
    {"wildcards", Group::connections, [](const GetRequest&) { return dumpWcList(); }},
    {"deadbands", Group::connections, [](const GetRequest&) { return dumpPrpDbaList(); }},
    {"relinks", Group::connections, [](const GetRequest&) { return dumpRelinkTable(); }},
    {"coercions", Group::connections, [](const GetRequest&) { return dumpRelinkTable(); }},

    {"settings", Group::always, [](const GetRequest&) { return dumpSettings(); }},
    {"sockets", Group::always, [](const GetRequest&) { return dumpSocketSettings(); }},
    {"buckets", Group::always, [](const GetRequest&) { return dumpBucketList(); }},
    {"env", Group::always, [](const GetRequest&) { return dumpEnv(); }},
    {"burstlimit", Group::always,
     [](const GetRequest&) { return show("Burst Limit set at %d", gBurstLimit); }},
    {"cycledelay", Group::always,
     [](const GetRequest&) { return show("Cycle Delay set at %d", gCycleDelay); }},
    {"microdelay", Group::always,
     [](const GetRequest&) { return show("Cycle Micro Delay set at %d", gCycleMicroDelay); }},
    {"serveridle", Group::always,
     [](const GetRequest&) { return showTruth("Server Cycle Idle : %s", gServerCycleIdle); }},
    {"clientidle", Group::always,
     [](const GetRequest&) { return showTruth("Client Cycle Idle : %s", gClientCycleIdle); }},
    {"cycletrigger", Group::always,
     [](const GetRequest&) {
         showTruth("cycle trigger active : %s", isUsingCycleTrigger);
         if (isUsingCycleTrigger) {
             ttyoutput("current cycle : %d", gSystemDataStampRb);
             ttyoutput("cycle offset  : %d", gCycleOffset);
         }
         return 0;
     }},
    {"timesync", Group::always,
     [](const GetRequest&) {
         showTruth("Using time synchronization : %s", useGlobalSynchronization);
         if (useGlobalSynchronization)
             ttyoutput("Current Data Timestamp Offset : %g", gDataTimeStampOffset);
         return 0;
     }},
    {"offset", Group::always,
     [](const GetRequest&) {
         ttyoutput("Current Data Timestamp Offset : %g", gDataTimeStampOffset);
         return 0;
     }},
    {"trace", Group::always,
     [](const GetRequest&) {
         ttyoutput("current link trace: %s", traceKey);
         return 0;
     }},
    {"stats", Group::always, [](const GetRequest&) { return dumpServerStats(); }},
    {"memory", Group::always,
     [](const GetRequest&) {
         ttyoutput("Current memory usage : %.3f MB",
                   static_cast<double>(SystemGetMemory()) / 1048576.0);
         return 0;
     }},
};

bool groupPresent(Group group)
{
    switch (group) {
    case Group::modules:
        return gEqmListSize > 0;
    case Group::connections:
        return nConnectionTableEntries > 0;
    default:
        return true;
    }
}

const GetKeyword* findGetKeyword(const char* text)
{
    for (const GetKeyword& row : getKeywords) {
        if (!groupPresent(row.group))
            continue;
        const bool whole = std::strcmp(row.keyword, "time") == 0;
        if (whole ? std::strcmp(text, row.keyword) == 0 : std::strstr(text, row.keyword) != nullptr)
            return &row;
    }
    return nullptr;
}

struct SetRequest {
    const char* name;
    char* value;
    int n;  // the integer of the value, at least 0
    int t;  // the truth of the value
};

struct SetKeyword {
    const char* keyword;
    bool logged;
    int (*apply)(const SetRequest&);
};

int setLevel(int* variable, const char* format, int level)
{
    *variable = level;
    ttyoutput(format, level);
    return 0;
}

int setTruth(int* variable, const char* format, int truth)
{
    *variable = truth;
    ttyoutput(format, vask::truthText(truth));
    return 0;
}

void clearDebugLevel(int* variable, const char* format)
{
    if (*variable > 0) {
        ttyoutput(format, *variable);
        *variable = 0;
    }
}

int setDebugLog(int on)
{
    WaitForMutex(hLogMutex, -1);
    if (dbgfp != nullptr) {
        std::fclose(dbgfp);
        dbgfp = nullptr;
    }
    if (on)
        dbgfp = openOwnStream("debug.log", "w", OwnFileReport::standardError);  // the log lock is held
    const bool opened = dbgfp != nullptr;
    ReleaseSystemMutex(hLogMutex);
    if (!on)
        ttyoutput("debug logging OFF");
    else
        ttyoutput(opened ? "debug logging ON" : "Couldn't open debug log file");
    return 0;
}

int setFilter(const char* value)
{
    char text[keyword_length + 1];
    std::size_t skipped = 0;
    while (skipped < keyword_length && value[skipped] == ' ')
        ++skipped;
    std::snprintf(text, sizeof text, "%s", value + skipped);
    text[std::strcspn(text, "\n")] = '\0';
    WaitForMutex(hLogMutex, -1);
    if (text[0] == '\0') {
        ttyFilterKeep[0] = '\0';
        ttyFilterHide[0] = '\0';
    } else if (text[0] == '-') {
        std::snprintf(ttyFilterHide, sizeof ttyFilterHide, "%.*s", static_cast<int>(filter_length),
                      strtrm(text + 1));
    } else {
        std::snprintf(ttyFilterKeep, sizeof ttyFilterKeep, "%.*s", static_cast<int>(filter_length),
                      text);
    }
    ReleaseSystemMutex(hLogMutex);
    if (text[0] == '\0')
        ttyoutput("all debug text filters cleared");
    else if (text[0] == '-')
        ttyoutput("debug negative text filter %s entered", ttyFilterHide);
    else
        ttyoutput("debug text filter %s entered", ttyFilterKeep);
    return 0;
}

const SetKeyword setKeywords[] = {
    {"burstlimit", true,
     [](const SetRequest& r) {
         ttyoutput("Burst Limit set to %d", SetBurstLimit(r.n));
         return 0;
     }},
    {"cycledelay", true,
     [](const SetRequest& r) {
         ttyoutput("Cycle Delay set to %d", SetCycleDelay(r.n));
         return 0;
     }},
    {"microdelay", true,
     [](const SetRequest& r) {
         ttyoutput("Cycle Micro Delay set to %d", SetCycleMicroDelay(r.n));
         return 0;
     }},
    {"offset", true,
     [](const SetRequest& r) {
         const double offset = std::atof(r.value);
         ttyoutput("Data Timestamp offset set from %g to %g", gDataTimeStampOffset, offset);
         gDataTimeStampOffset = offset;
         return 0;
     }},
    {"probe", false,
     [](const SetRequest& r) {
         if (ttimeprobe == 0 && r.n != 0)
             SystemTimeProbe("probestart");
         ttimeprobe = r.n;
         return 0;
     }},
    {"debug", false,
     [](const SetRequest& r) {
         setLevel(&vaskDebug, "Debug level %d", r.n);
         if (r.n == 0) {
             clearDebugLevel(&hstdbg, "History Debug level %d");
             clearDebugLevel(&almdbg, "Alarm Debug level %d");
             clearDebugLevel(&errorDebug, "Error Debug level %d");
         }
         return 0;
     }},
    {"errloglvl", false,
     [](const SetRequest& r) {
         gErrorLogLevel = r.n > 2 ? 2 : r.n;
         ttyoutput("Error log level %d [%s]", gErrorLogLevel, logLevel2str(gErrorLogLevel));
         return 0;
     }},
    {"logdbg", false, [](const SetRequest& r) { return setDebugLog(r.n >= 1); }},
    {"errdbg", false,
     [](const SetRequest& r) { return setLevel(&errorDebug, "Error debug level %d", r.n); }},
    {"almdbg", false,
     [](const SetRequest& r) { return setLevel(&almdbg, "Alarm Debug level %d", r.n); }},
    {"almcollapse", false,
     [](const SetRequest& r) {
         ttyoutput("Alarm Collapse window %d", r.n);
         return SetAlarmCollapseWindow(r.n);
     }},
    {"almoscillation", false,
     [](const SetRequest& r) {
         ttyoutput("Alarm Oscillation window %d", r.n);
         return SetAlarmOscillationWindow(r.n);
     }},
    {"hstdbg", false,
     [](const SetRequest& r) { return setLevel(&hstdbg, "History Debug level %d", r.n); }},
    {"lockout", false,
     [](const SetRequest& r) {
         return setTruth(&gClnCommunicationLockout, "Communication lockout set to %s", r.t);
     }},
    {"splitlines", false,
     [](const SetRequest& r) {
         return setTruth(&ttySplitLinesInLists, "split lines in output lists set to %s", r.t);
     }},
    {"skipcanceled", false,
     [](const SetRequest& r) {
         return setTruth(&ttySkipCanceledLinks, "skip canceled links in output lists set to %s",
                         r.t);
     }},
    {"suspendcallbacks", false,
     [](const SetRequest& r) {
         if (r.t)
             SetSuspendCallbacks(r.t);
         else
             ResetSuspendCallbacks();
         ttyoutput("suspend callbacks set to %s", vask::truthText(r.t));
         return 0;
     }},
    {"commandlevel", false,
     [](const SetRequest& r) { return setLevel(&CommandLevel, "Command Level %d entered", r.n); }},
    {"badpackets", false,
     [](const SetRequest& r) {
         return setLevel(&gBadPacketCnts, "bad packet counts set to %d", r.n);
     }},
    {"filter", false, [](const SetRequest& r) { return setFilter(r.value); }},
    {"serveridle", true,
     [](const SetRequest& r) { return setTruth(&gServerCycleIdle, "Server Cycle Idle : %s", r.t); }},
    {"clientidle", true,
     [](const SetRequest& r) { return setTruth(&gClientCycleIdle, "Client Cycle Idle : %s", r.t); }},
    {"cycletrigger", false,
     [](const SetRequest& r) {
         ttyoutput("set cycle trigger to : %s", vask::truthText(r.t));
         const int result = r.t ? SystemStartCycleTrigger() : 0;
         if (result == 0)
             isUsingCycleTrigger = r.t;
         return result;
     }},
    {"timesync", false,
     [](const SetRequest& r) {
         ttyoutput("set use time synchronization to : %s", vask::truthText(r.t));
         const int result = r.t ? SystemStartGlobalSynchronization() : 0;
         if (result == 0)
             useGlobalSynchronization = r.t;
         if (!useGlobalSynchronization)
             gDataTimeStampOffset = 0.0;
         return result;
     }},
    {"trace", false,
     [](const SetRequest& r) {
         setTraceLinkKey(r.value);
         ttyoutput("current link trace: %s", traceKey);
         return 0;
     }},
};

// Skips at most skip leading blanks, copies at most keyword_length characters and cuts the
// copy at the first of stops.
void takeName(const char* source, std::size_t skip, const char* stops, char* target)
{
    for (std::size_t i = 0; i < skip && *source == ' '; ++i)
        ++source;
    const std::size_t length = strnlen(source, keyword_length);
    std::memcpy(target, source, length);
    target[length] = '\0';
    target[std::strcspn(target, stops)] = '\0';
}

} // namespace

namespace vask {

const char* truthText(int value)
{
    return value ? "TRUE" : "FALSE";
}

bool splitBracketArgument(char* name, char* argument, std::size_t argumentSize, int* index)
{
    char* open = std::strpbrk(name, "([");
    if (open == nullptr)
        return false;
    const char close = *open == '(' ? ')' : ']';
    *open++ = '\0';
    *index = std::atoi(open);
    char* end = std::strchr(open, close);
    if (end != nullptr)
        *end = '\0';
    char* text = strtrm(open);
    const std::size_t length = std::strlen(text);
    if (length >= 2 && text[0] == '"' && text[length - 1] == '"') {
        text[length - 1] = '\0';
        ++text;
        strtrm(text);
    }
    std::snprintf(argument, argumentSize, "%s", text);
    return true;
}

} // namespace vask

int ttygetval(const char* arguments, const char* value)
{
    if (arguments == nullptr)
        return -1;
    char text[vask::console_line_length + 1];
    std::snprintf(text, sizeof text, "%s", arguments);
    text[std::strcspn(text, "\n")] = '\0';
    char keyword[keyword_length + 1];
    takeName(text, keyword_length, " ", keyword);
    char argument[keyword_length + 1] = "";
    int bracketIndex = 0;
    const bool bracket = vask::splitBracketArgument(keyword, argument, sizeof argument, &bracketIndex);

    const char* lineText = text;
    while (*lineText == ' ')
        ++lineText;
    if (vask::userCommandGet(keyword, lineText))
        return 0;

    strlwr(text);
    strtrm(text);
    const GetKeyword* row = findGetKeyword(text);
    if (row == nullptr) {
        ttyoutput("Variable unavailable: %s", text);
        return -1;
    }
    GetRequest request{bracket ? argument : nullptr,
                       bracketIndex >= 1 ? bracketIndex : value != nullptr ? std::atoi(value) : 0};
    row->answer(request);
    if (row->group == Group::connections)
        ttyoutput("\n");
    return 0;
}

int ttysetval(const char* name, const char* value)
{
    if (name == nullptr || value == nullptr)
        return -1;
    char nameText[vask::console_line_length + 1];
    std::size_t skipped = 0;
    while (skipped < 63 && name[skipped] == ' ')
        ++skipped;
    std::snprintf(nameText, sizeof nameText, "%s", name + skipped);
    char keyword[keyword_length + 1];
    takeName(nameText, 0, "\n (", keyword);
    if (vask::userCommandSet(keyword, nameText, value))
        return 0;

    strlwr(keyword);
    char valueText[vask::console_line_length + 1];
    std::snprintf(valueText, sizeof valueText, "%s", value);
    char truthCopy[vask::console_line_length + 1];
    std::snprintf(truthCopy, sizeof truthCopy, "%s", value);
    const int n = std::atoi(value);
    SetRequest request{keyword, valueText, n < 0 ? 0 : n, getBinaryValueFromString(truthCopy)};
    for (const SetKeyword& row : setKeywords) {
        if (std::strstr(keyword, row.keyword) == nullptr)
            continue;
        const int result = row.apply(request);
        if (row.logged)
            setInCommandLog(keyword, value);
        return result;
    }
    ttyoutput("Variable %s unavailable", keyword);
    return -1;
}
