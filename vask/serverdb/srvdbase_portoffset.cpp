/*
 * Checks a server's port offset before use and finds the offset a server had earlier.
 * validatePortOffset refuses a value outside 0 to 55500 and moves one that would land on the
 * multicast port. GetPortOffset reads the cached manifest table and answers with the port of the
 * newest row for the name, so its callers must tell ports from the negative codes -20 and -56.
 */
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <strings.h>

#include "vask/dblib_ens.h"
#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/iplib.h"
#include "vask/srvdbase_config.h"
#include "vask/syslib_log.h"
#include "vask/syslib_settings.h"

namespace {

constexpr int largestPortOffset = 55500;

// Moves the offset on by one when it puts a server port onto the multicast port.
int offMulticastPort(int offset, int basePort)
{
    if (offset + basePort != gtMCastPort)
        return offset;
    feclogEx(1, "port offset %d collides with multicast port, corrected to %d", offset, offset + 1);
    return offset + 1;
}

// The manifest writer's "hh:mm:ss dd.mm.yyyy (pid)" as local calendar time; 0 when unreadable.
std::time_t startedAt(const char* text)
{
    std::tm when{};
    int year = 0;
    if (std::sscanf(text, "%d:%d:%d %d.%d.%d", &when.tm_hour, &when.tm_min, &when.tm_sec, &when.tm_mday,
                    &when.tm_mon, &year) != 6)
        return 0;
    when.tm_mon -= 1;
    // tm_year counts from 1900 and the century is taken as 2000, so 2024 and 24 both give 124.
    when.tm_year = year % 100 + 100;
    when.tm_isdst = -1;
    const std::time_t time = std::mktime(&when);
    return time == static_cast<std::time_t>(-1) ? 0 : time;
}

} // namespace

int validatePortOffset(int offset)
{
    if (offset < 0 || offset > largestPortOffset) {
        char text[64];
        std::snprintf(text, sizeof text, "invalid port offset %d !", offset);
        feclogEx(3, "%s", text);
        if (dieFunction != nullptr)
            dieFunction(text);
        if (!gDieAnotherDay) {
            feclogEx(3, "Aborting server process! (fix this problem and try again!)");
            std::exit(1);
        }
        // The reprieve covers one bad offset: the next one ends the process unless the flag is set
        // again.
        gDieAnotherDay = 0;
        return offset;
    }
    // The TCP check gets the offset as the UDP check left it.
    return offMulticastPort(offMulticastPort(offset, gtUDPPort), gtTCPPort);
}

int GetPortOffset(const char* fecName)
{
    if (fecName == nullptr)
        return -20;
    establishAddrCacheFilePath();
    FecManifestRecord* rows = nullptr;
    if (csvReadFile(gAddrCacheFilePath, "fecmf.csv", &csvFecMfDb, &rows) != 0)
        return 1;
    const int count = csvFecMfDb.numRecords;
    int largest = 0;
    int port = 0;
    bool found = false;
    std::time_t latest = 0;
    for (int i = 0; i < count; ++i) {
        const FecManifestRecord& row = rows[i];
        if (row.port > largest)
            largest = row.port;
        if (strncasecmp(row.fecName, fecName, sizeof row.fecName) != 0)
            continue;
        // The field may be filled to its last byte, while sscanf needs a terminator.
        char started[sizeof row.lastStarted + 1];
        std::snprintf(started, sizeof started, "%.*s", static_cast<int>(sizeof row.lastStarted), row.lastStarted);
        const std::time_t time = startedAt(started);
        // An unreadable time counts as 0, so such a row wins only as the first match; on equal
        // times the earlier row stays.
        if (found && time <= latest)
            continue;
        if (found && row.port != port)
            feclog("Port Offset: old manifest entry claims fec %.16s has port %d instead of %d", fecName, port,
                   row.port);
        port = row.port;
        latest = time;
        found = true;
    }
    std::free(rows);
    if (found)
        return port;
    // A new name gets one above the largest port of the whole table: ports 3 and 7 give 8, an
    // empty table gives 1.
    return ServerInitialized ? -56 : largest + 1;
}
