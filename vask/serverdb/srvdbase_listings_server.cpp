/*
 * Prints the server's version, build, clock, message table and address on the terminal, and
 * answers version queries for other code. The version queries build on libraryVersion, which
 * decodes four raw bytes, so the printed form and the string form show the same numbers. The time
 * report does more than print: it also makes a new data stamp and stores it in a global. The print
 * commands return 0.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "srvdbase_listings_internal.h"
#include "srvdbase_neighbours.h"
#include "runtime/syslib_neighbours.h"
#include "vask/srvdbase_registration.h"
#include "vask/client_triggers.h"
#include "vask/dblib_addr.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_listings.h"
#include "vask/syslib_log.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace {

constexpr const char* buildDate = "Nov 24 2022";
constexpr std::size_t ctimeLength = 24;  // without its newline

// The ctime text of a time cut to 24 characters (no newline).
void timeText(std::time_t seconds, char (&text)[26 + 1])
{
    // ctime_r fills up to 26 bytes, newline and terminator included, and gives null for a time it
    // cannot convert; the text is then left empty.
    if (ctime_r(&seconds, text) == nullptr)
        text[0] = '\0';
    text[ctimeLength] = '\0';
}

} // namespace

LibraryVersion libraryVersion()
{
    // The revision spans two bytes, high one first: bytes 1 and 44 give 1 * 256 + 44 = 300.
    unsigned char bytes[4] = {};
    SystemVersion(bytes);
    return {bytes[0], bytes[1], bytes[2] << 8 | bytes[3]};
}

bool isBigEndianHost()
{
    // A little-endian host stores the 1 at the lowest address, so the copied byte is 1 there and 0
    // on a big-endian one.
    const std::uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 0;
}

const char* GetSystemVersionString()
{
    // The static buffer is filled once, even when threads call together, and callers share it, so
    // they must not free it.
    static char version[64];
    static std::once_flag made;
    std::call_once(made, [] {
        const LibraryVersion v = libraryVersion();
        std::snprintf(version, sizeof version, "%d.%d.%d:%d", v.major, v.minor, v.revision, vaskBuildId);
    });
    return version;
}

int dumpVersion()
{
    const LibraryVersion v = libraryVersion();
    ttyoutput("Library build information:");
    ttyoutput("VASK library version: %d.%02d.%04d", v.major, v.minor, v.revision);
    ttyoutput("VASK library build date: %.24s", buildDate);
    ttyoutput("VASK library build id: %d", vaskBuildId);
    ttyoutput("Application version: %.64s", appmkversion);
    if (appmktime > 0) {
        const auto built = static_cast<std::time_t>(appmktime);
        char text[26 + 1] = "";
        ctime_r(&built, text);
        ttyoutput("Application build date: %.64s", text);
    }
    // The word size shown has always been "32", whatever the build.
    ttyoutput("Architecture: %s %s bit, %s endian", "UNIX", "32", isBigEndianHost() ? "big" : "little");
    ttyoutput("Multithreaded: %s", "TRUE");
    return 0;
}

int dumpBuildInfo()
{
    return dumpVersion();
}

int outputServerTime()
{
    char text[26 + 1];
    const std::time_t now = vask::wallNow().tv_sec;
    timeText(now, text);
    ttyoutput("current local time: %s (UNIX: %ld)", text, static_cast<long>(now));
    const double stamp = makeDataTimeStamp();
    gServerDataTimeStamp = stamp;
    const double dataStamp = vask::loadDataTimeStamp();
    timeText(static_cast<std::time_t>(dataStamp), text);
    // Only the fraction counts, cut and not rounded: a stamp ending in .2507 shows 250 msec.
    const int milliseconds = static_cast<int>((dataStamp - static_cast<double>(static_cast<std::time_t>(dataStamp))) * 1000.0);
    ttyoutput("current data timestamp: %s %d msec (UNIX: %10.4f)", text, milliseconds, stamp);
    ttyoutput("current synchronization offset: %10.4f secs", gDataTimeStampOffset);
    ttyoutput("current system stamp (cycle/pulse number): %10d", gCycleNumber);
    ttyoutput("current assigned system stamp offset: %10d", gCycleOffset);
    return 0;
}

int dumpServerTime()
{
    return outputServerTime();
}

int dumpMessageList()
{
    std::vector<MsgTblEntry> entries(msgTableSize);
    // count goes in as the capacity of the vector and is the loop's bound afterwards; an entry
    // with a time below 1.0 ends the list early.
    int count = msgTableSize;
    GetMsgTable(entries.data(), &count);
    for (int i = 0; i < count; ++i) {
        if (entries[i].time < 1.0)
            break;
        ttyoutput("%s %.128s", GetDataTimeString(0, entries[i].time), entries[i].text);
    }
    return 0;
}

int dumpFecAddr()
{
    ttyoutput("FEC Name: %.16s", gFecName);
    const char* address = getmyipaddrstr();
    feclog("determined local host ip address to be : %.40s", address);
    ttyoutput("FEC IP: %.40s", address);
    ttyoutput("FEC Port: %d", gPortOffset);
    ttyoutput("FEC registered: %s", vask::trueFalse(gEnsAccepted));
    return 0;
}
