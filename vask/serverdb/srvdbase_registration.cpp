// The server cycle's registration pass: every module with the name servers, or in the local
// address cache when the server runs stand-alone.
#include <cstring>

#include "runtime/fixed_text.h"
#include "srvdbase_registration_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_registration.h"
#include "vask/syslib_log.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"

using namespace vask::registration;

namespace {

constexpr int standAloneRetries = 4;
constexpr int joinRetries = 29;

// Failures of both registration paths add up here across modules and passes; no pass starts it
// again at zero.
int passErrorCount = 0;
long lastPassSecond = 0;

// The width limit lets a name fill all 32 bytes without a terminator, and shorter names must match
// whole: "LOCALHOST" is not "LOCAL".
bool isNamed(const char (&field)[32], const char* name)
{
    return std::strncmp(field, name, sizeof field) == 0;
}

// 0, or the code that ends the pass with the module left for the next one.
int registerStandAlone(ExportListItem* item)
{
    // Must come before the copies below, because it may fill in the context that they take.
    settleContext(item);
    const vask::FieldText<32> context(item->context);
    const vask::FieldText<32> exportName(item->exportName);
    const vask::FieldText<8> localName(item->localName);
    int fecIndex = -1;
    int serverIndex = -1;
    int cc = addStandAloneEntryToAddressCache(context.c_str(), exportName.c_str(), localName.c_str(), &fecIndex,
                                              &serverIndex);
    if (cc == 0) {
        establishAddrCacheFilePath();
        cc = addAddressToCacheFile(gAddrCacheFilePath, serverIndex, fecIndex);
    }
    if (cc != 0) {
        feclogEx(2, "FEC %.16s could not be added as stand-alone to local address cache : %32s", gFecName,
                 cc2str(cc));
        // Failures one to four return with the flags still 0, so the next pass tries the module
        // again. From the fifth on the module is marked as exported despite the failure, so that
        // the walk can finish.
        if (++passErrorCount <= standAloneRetries)
            return cc;
    } else {
        feclog("FEC %.16s, Server %.32s (%.6s) registered stand alone", gFecName, exportName.c_str(),
               localName.c_str());
        feclog("Context is %.32s", context.c_str()[0] != '\0' ? context.c_str() : "not given");
    }
    item->nameServerFlags = exportFlag;
    return 0;
}

int registerStandAloneModules()
{
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        if (isNamed(item->exportName, "LOCAL")) {
            item->nameServerFlags = allDone;
            continue;
        }
        if (item->nameServerFlags != 0)
            continue;
        if (const int cc = registerStandAlone(item); cc != 0)
            return cc;
    }
    ExportsRegistered = -1;
    return 0;
}

int joinGroups()
{
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        // Both bits are needed: flags of 0x1 give 0x1 rather than 0x5 and end the walk with 29.
        // Modules already set to allDone keep that mark for the next walk.
        if ((item->nameServerFlags & (exportFlag | failoverFlag)) != (exportFlag | failoverFlag))
            return 29;
        if (item->nameServerFlags == allDone)
            continue;
        if (item->group[0] != '\0') {
            const int cc = joinEnsGroup(item);
            // The count is compared before it is raised, so values 0 to 29 return the code; after
            // that a failing join no longer holds the module back.
            if (cc != 0 && passErrorCount++ <= joinRetries)
                return cc;
        }
        item->nameServerFlags = allDone;
    }
    ExportsRegistered = -1;
    return 0;
}

int registerModules()
{
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        // With all bits set, joinGroups later passes over these modules without joining a group.
        if (isNamed(item->context, "LOCALHOST") || isNamed(item->exportName, "LOCAL"))
            item->nameServerFlags = allDone;
        if (std::strncmp(item->localName, "KVREQM", 6) == 0)
            gDieOnAddrInUse = 0;
        if (const int cc = sndRegExp(item); cc != 0)
            return cc;
    }
    return joinGroups();
}

} // namespace

int sndRegisteredExports(timeval* cycleTime)
{
    if (!FecNameRegistered) {
        ExportsRegistered = -1;
        return 75;
    }
    if (gSystemRunningStandAlone)
        return registerStandAloneModules();
    if (const int cc = GetNameServerAddress(); cc != 0) {
        ExportsRegistered = -1;
        return cc;
    }
    if (cycleTime == nullptr)
        return 20;
    // At most one pass runs per second: after a pass at second 100, a call at 100.9 still has
    // tv_sec 100 and returns 0 without doing anything.
    if (cycleTime->tv_sec <= lastPassSecond)
        return 0;
    // Stored before the work, so a pass that fails also waits for a later second.
    lastPassSecond = cycleTime->tv_sec;
    const int cc = registerModules();
    // The calls may have taken a while.
    const timespec now = vask::wallNow();
    cycleTime->tv_sec = now.tv_sec;
    cycleTime->tv_usec = now.tv_nsec / 1000;
    return cc;
}
