#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ttycmd_internal.h"
#include "ttycmd_neighbours.h"
#include "vask/srvdbase_removal.h"
#include "vask/csvlib_text.h"
#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"
#include "vask/errlist.h"
#include "vask/hstlib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_strings.h"
#include "vask/ttycmd.h"

char traceKey[200 + 1] = "";
void (*_postSysCycFcn)() = nullptr;

namespace {

constexpr const char* syntax_hint = "\n>Syntax: set name = value or get name";
constexpr std::size_t help_column = 23;
constexpr std::size_t which_length = 128;
constexpr std::size_t dump_skip = 31;
constexpr std::size_t dump_length = 32;
constexpr std::size_t trace_key_length = 200;
constexpr std::size_t trace_property_length = 64;

int freeSrvMemoryOnQuit = 0;

typedef int (*CommandHandler)(char* arguments, char* value);

int ttyquit(char*, char*);
int ttyhelp(char*, char*);
int ttysetvalHandler(char* arguments, char* value)
{
    return ttysetval(arguments, value);
}
int ttygetvalHandler(char* arguments, char* value)
{
    return ttygetval(arguments, value);
}
int ttydump(char* arguments, char*);
int ttywhich(char* arguments, char*);
int ttyflush(char* arguments, char*);

struct Command {
    const char* name;
    CommandHandler handler;
};

const Command CommandList[] = {
    {"quit", ttyquit},         {"exit", ttyquit},   {"help", ttyhelp},
    {"set", ttysetvalHandler}, {"get", ttygetvalHandler}, {"dump", ttydump},
    {"which", ttywhich},       {"flush", ttyflush},
};

struct HelpEntry {
    const char* command;
    const char* description;
};

const HelpEntry helpAlways[] = {
    {"quit", "terminates process (foreground) or service viewer (background)"},
    {"kill", "terminates process as well as service viewer"},
};

const HelpEntry helpModules[] = {
    {"get address", "shows the server's address"},
    {"get modules", "lists the registered equipment modules"},
    {"get properties(<eqm>)", "lists the properties of a module"},
    {"get devices(<eqm>)", "lists the devices of a module"},
    {"get devicegroups(<eqm>)", "lists the device groups of a module"},
    {"get histories(<eqm>)", "lists the local histories of a module"},
    {"get alarmwatch(<eqm>)", "lists the alarm watch table of a module"},
    {"get alarmsettings", "shows the alarm settings"},
    {"get almoscillation", "shows the alarm oscillation window"},
    {"set almoscillation", "sets the alarm oscillation window"},
    {"get almcollapse", "shows the alarm collapse window"},
    {"set almcollapse", "sets the alarm collapse window"},
    {"get clients", "lists the clients"},
    {"get followers(<eqm>)", "lists the followers of a module"},
    {"get contracts", "lists the contracts"},
    {"get contract(#)", "shows the statistics of a contract"},
    {"flush contracts", "removes all contracts and clients"},
    {"flush clients", "removes all contracts and clients"},
    {"flush filterlinks", "removes all filter links"},
    {"flush alarms", "removes all alarms from devices"},
    {"flush <address>", "reacquires the given link address </context/server>"},
    {"get serveridle", "shows whether the server cycle is idle"},
    {"dump histories(<eqm>)", "writes the local history manifest of a module"},
    {"dump alarminfo", "writes the alarm manifests"},
    {"get deadbands", "lists the property deadbands"},
    {"set cycletrigger", "sets the cycle trigger to TRUE or FALSE"},
    {"get cycletrigger", "shows the cycle trigger"},
    {"set timesync", "sets VASK time synchronization to TRUE or FALSE"},
    {"get timesync", "shows the time synchronization"},
    {"set serveridle = TRUE/FALSE", "sets the server cycle idle"},
};

const HelpEntry helpGlobals[] = {
    {"get globals", "lists the network globals"},
};

const HelpEntry helpConnections[] = {
    {"get connections", "lists the client links"},
    {"get connection(#)", "shows the statistics of a link"},
    {"get redirections", "lists the redirected links"},
    {"get relinks", "lists the relinked links"},
    {"get wildcards", "lists the wildcard links"},
    {"flush cache", "empties the address cache"},
};

const HelpEntry helpTail[] = {
    {"get messages", "lists the message table"},
    {"get BurstLimit", "shows the packets sent in one burst"},
    {"set BurstLimit", "sets the packets sent in one burst"},
    {"get CycleDelay", "shows the pause after a burst in milliseconds"},
    {"set CycleDelay", "sets the pause after a burst in milliseconds"},
    {"get MicroDelay", "shows the pause after a burst in microseconds"},
    {"set MicroDelay", "sets the pause after a burst in microseconds"},
    {"get mcastmask", "shows the multicast settings"},
    {"get time", "shows the server time"},
    {"get offset", "shows the data timestamp offset"},
    {"set offset", "sets the data timestamp offset"},
    {"get version", "shows the version"},
    {"get build", "shows the build information"},
    {"get users", "lists the registered users"},
    {"get nets", "lists the registered networks"},
    {"get admins", "lists the registered administrators"},
    {"get stats", "shows the server statistics"},
    {"get settings", "shows the settings"},
    {"get memory", "shows the memory usage"},
    {"get env", "shows the environment settings"},
    {"get semaphores", "lists the system mutexes and semaphores"},
    {"get sockets", "shows the socket settings"},
    {"set badpackets", "sets the bad packet count"},
    {"get badpackets", "shows the bad packet count"},
    {"get structures", "lists the registered structures"},
    {"get threads", "lists the thread priorities"},
    {"get filter", "shows the debug text filters"},
    {"set filter", "sets a debug text filter (-text hides)"},
    {"get filterlinks", "lists the filter links"},
    {"get splitlines", "shows whether lines in lists are split"},
    {"set splitlines", "splits lines in lists TRUE or FALSE"},
    {"get skipcanceled", "shows whether canceled links are skipped in lists"},
    {"set skipcanceled", "skips canceled links in lists TRUE or FALSE"},
    {"get suspendcallbacks", "shows whether callbacks are suspended"},
    {"set suspendcallbacks", "suspends callbacks TRUE or FALSE"},
    {"set debug = 0,1,2,3,4", "sets debug level (0 = no debug printing)"},
    {"set errdbg = 0,1", "sets error debugging"},
    {"set logdbg = 0,1", "writes the debug output to debug.log"},
    {"set almdbg = 0,1", "sets alarm debugging"},
    {"set hstdbg = 0,1", "sets history debugging"},
    {"set errloglvl = 0,1,2", "set threshold for error.log output:INFO,WARN(default),ERROR"},
    {"set lockout = TRUE/FALSE", "sets the communication lockout"},
    {"set clientidle = TRUE/FALSE", "sets the client cycle idle"},
    {"set probe = N", "turns on a time probe for N cycles"},
    {"which <addr>", "display address information of target (e.g. 'which ENS')"},
    {"set trace", "sets the link trace key"},
    {"help", "display this list"},
};

template <std::size_t N>
void listHelp(const HelpEntry (&entries)[N])
{
    for (const HelpEntry& entry : entries) {
        if (std::strlen(entry.command) > help_column)
            ttyoutput("\t%s - %s", entry.command, entry.description);
        else
            ttyoutput("\t%-23s- %s", entry.command, entry.description);
    }
}

int ttyhelp(char*, char*)
{
    ttyoutput("Currently available commands:");
    listHelp(helpAlways);
    if (gEqmListSize > 0)
        listHelp(helpModules);
    if (nglobals > 0)
        listHelp(helpGlobals);
    if (nConnectionTableEntries > 0)
        listHelp(helpConnections);
    listHelp(helpTail);
    ttyoutput("\n>Extra commands:");
    vask::listUserCommands();
    return 0;
}

int ttyquit(char*, char*)
{
    dumpMsgTableToFile();
    quitServer();
    if (nConnectionTableEntries > 0 || nglobals > 0)
        CloseClients(-1);
    ExitEQPModules();
    if (freeSrvMemoryOnQuit)
        freeServerMemory();
    if (_postSysCycFcn != nullptr)
        _postSysCycFcn();
    feclogEx(0, "stopped");
    std::exit(0);
}

int ttyflush(char* arguments, char*)
{
    if (arguments == nullptr)
        return -1;
    std::size_t length = std::strlen(arguments);
    if (length <= 1)
        return 20;
    if (arguments[0] == '/') {
        if (arguments[length - 1] == '\n')
            --length;
        const int link = findLinkByKeyPrefix(arguments, static_cast<int>(length));
        if (link < 0)
            return 58;
        if (fecAddrAcqId != -1)
            return 85;
        reAcqAddr(link);
        return 0;
    }
    if (std::strstr(arguments, "contracts") != nullptr || std::strstr(arguments, "clients") != nullptr) {
        ttyoutput("removing all contracts and clients from tables");
        flushContractTable();
    } else if (std::strstr(arguments, "alarms") != nullptr) {
        ttyoutput("removing all alarms from devices");
        for (int i = 0; getExportedModuleName(i) != nullptr; ++i)
            RemoveAllAlarms(getExportedModuleName(i));
    } else if (std::strstr(arguments, "filterlinks") != nullptr) {
        ttyoutput("removing all filter links");
        flushFilterLinks();
    } else if (std::strstr(arguments, "cache") != nullptr) {
        FlushFecAddrCache();
    }
    return 0;
}

// Skips at most skip leading blanks and copies at most length characters, cut at a newline.
void takeText(const char* source, std::size_t skip, std::size_t length, char* target)
{
    for (std::size_t i = 0; i < skip && *source == ' '; ++i)
        ++source;
    std::strncpy(target, source, length);
    target[length] = '\0';
    target[std::strcspn(target, "\n")] = '\0';
}

int whichServer(const char* name)
{
    const char* second = std::strchr(name + 1, '/');
    if (second == nullptr)
        return 20;
    char context[which_length + 1];
    std::snprintf(context, sizeof context, "%.*s", static_cast<int>(second - name - 1), name + 1);
    char server[which_length + 1];
    std::snprintf(server, sizeof server, "%s", second + 1);
    server[std::strcspn(server, "/")] = '\0';
    SrvTblEntry srv{};
    FecTblEntry fec{};
    if (GetServerAddr(context, server, &srv, &fec) != 0)
        return 160;
    ttyoutput("/%.32s/%.32s -> %.6s @ %.16s", context, server, srv.eqpModule, fec.fecName);
    ttyoutput("%.16s -> %.40s @ port offset: %d", fec.fecName, fec.ipAddr, fec.portOffset);
    return 0;
}

int whichTarget(const char* name)
{
    if (*name == '\0')
        return 20;
    if (stricmp(name, "ENS") == 0 || stricmp(name, "GENS") == 0) {
        if (numNameServers <= 0)
            return 150;
        for (int i = 0; i < 2 && i < numFecTblEntries; ++i)
            ttyoutput("%.16s -> %.40s @ port offset %d", FecTbl[i].fecName, FecTbl[i].ipAddr, FecTbl[i].portOffset);
        return 0;
    }
    if (name[0] == '/')
        return whichServer(name);
    FecTblEntry entry{};
    if (GetFecAddr(name, &entry) != 0)
        return 160;
    ttyoutput("%.16s -> %.40s port %d", entry.fecName, entry.ipAddr, entry.portOffset);
    return 0;
}

int ttywhich(char* arguments, char*)
{
    if (arguments == nullptr)
        return -1;
    char name[which_length + 1];
    takeText(arguments, which_length, which_length, name);
    const int code = whichTarget(name);
    if (code != 0)
        dbglog("input : %.32s", cc2str(code));
    return 0;
}

int ttydump(char* arguments, char*)
{
    char name[dump_length + 1] = "";
    if (arguments != nullptr)
        takeText(arguments, dump_skip, dump_length, name);
    char argument[dump_length + 1] = "";
    int index = 0;
    vask::splitBracketArgument(name, argument, sizeof argument, &index);
    if (stricmp(name, "histories") == 0)
        return dumpHistoryManifest(argument, -1);
    if (stricmp(name, "alarminfo") == 0)
        dumpAlmManifest(0, -1);
    else if (stricmp(name, "messages") == 0)
        dumpMsgTableToFile();
    else
        dbglog("dump %.32s is unvailable", name);
    return 0;
}

const Command* findCommand(const char* line)
{
    for (const Command& command : CommandList)
        if (std::strncmp(line, command.name, std::strlen(command.name)) == 0)
            return &command;
    return nullptr;
}

char* skipBlanks(char* text)
{
    while (*text == ' ')
        ++text;
    return text;
}

int runCommand(const Command& command, char* line)
{
    char* value = std::strchr(line, '=');
    if (value != nullptr) {
        // "set name = value": a blank must stand before the '='.
        if (value == line || value[-1] != ' ')
            return -1;
        *value++ = '\0';
        value = skipBlanks(value);
    }
    char* arguments = skipBlanks(line + std::strlen(command.name));
    return command.handler(*arguments != '\0' ? arguments : nullptr, value);
}

} // namespace

int InterpretCommand(const char* line)
{
    if (line == nullptr)
        return 0;
    while (*line == ' ')
        ++line;
    if (std::strlen(line) <= 1)
        return 0;
    char copy[vask::console_line_length + 1];
    std::snprintf(copy, sizeof copy, "%s", line);
    int result = 0;
    const Command* command = findCommand(copy);
    if (command != nullptr)
        result = runCommand(*command, copy);
    else
        vask::userFunctionCall(copy);
    if (result != 0)
        ttyoutput("%s", syntax_hint);
    ttyoutput("%s", "");
    return result;
}

int SystemInterpretConsoleCommand(const char* line)
{
    return InterpretCommand(line);
}

int SetFreeServerMemoryOnQuit(int flag)
{
    freeSrvMemoryOnQuit = flag;
    return flag;
}

void setTraceLinkKey(char* text)
{
    if (text == nullptr)
        return;
    strtrm(text);
    if (std::strchr(text, '[') != nullptr) {
        std::snprintf(traceKey, sizeof traceKey, "%.200s", text);
        return;
    }
    traceKey[0] = '\0';
    const char* last = std::strrchr(text, '/');
    if (last == nullptr)
        return;
    const std::size_t p = strnlen(last, trace_property_length);
    const std::size_t t = strnlen(text, trace_key_length);
    if (t < p)
        return;
    std::snprintf(traceKey, sizeof traceKey, "%.*s[%.*s]", static_cast<int>(t - p), text,
                  static_cast<int>(p - 1), last + 1);
}

int getBinaryValueFromString(char* text)
{
    if (text == nullptr)
        return 0;
    if (std::isdigit(static_cast<unsigned char>(text[0])))
        return std::atoi(text);
    strlwr(text);
    return std::strstr(text, "true") != nullptr || std::strstr(text, "yes") != nullptr ||
                   std::strstr(text, "on") != nullptr
               ? -1
               : 0;
}

void setInCommandLog(const char* name, const char* value)
{
    srvlog("commands", "LOCAL_COMMAND", "set %s = %s", name, value);
}
