/*
 * Finds out which name this server runs under and applies the settings that come with it. Rows
 * come from the XML list if there is one, otherwise from fecid.csv, and the first row that fits
 * the registered modules and carries a valid name sets the identity. Modules must therefore be in
 * ExportList before getFecName is called, or rows that name them are passed over. Success sets
 * FecNameRegistered, which turns later calls into no-ops; when no row is accepted it stays clear,
 * so a later call scans again.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/fixed_text.h"
#include "srvdbase_identity_set.h"
#include "srvdbase_neighbours.h"
#include "srvdbase_text.h"
#include "runtime/syslib_neighbours.h"
#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "srvdbase_names.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"

namespace {

constexpr const char* fecIdFile = "fecid.csv";

bool sameName(const char* a, const char* b, std::size_t width)
{
    // Ignores case and stops at a terminator or at the field width, so fields filled to the last
    // character compare correctly.
    return strncasecmp(a, b, width) == 0;
}

// A row naming an export or a local name applies only once such a module is registered.
bool rowFitsModules(const FecIdRecord& row)
{
    if (row.exportName[0] != '\0') {
        bool found = false;
        // An empty context on either side matches any context; only two filled and different
        // contexts keep equal export names apart.
        for (const ExportListItem* item = ExportList; item != nullptr && !found; item = item->next)
            found = sameName(item->exportName, row.exportName, sizeof row.exportName) &&
                    (item->context[0] == '\0' || row.context[0] == '\0' ||
                     sameName(item->context, row.context, sizeof row.context));
        if (!found)
            return false;
        feclog("export entry %.32s found!", row.exportName);
    }
    // A row that names both an export and a local name needs both to be found, though not in the
    // same list entry. A row that names neither fits any server.
    if (row.localName[0] != '\0') {
        bool found = false;
        for (const ExportListItem* item = ExportList; item != nullptr && !found; item = item->next)
            found = sameName(item->localName, row.localName, sizeof row.localName);
        if (!found)
            return false;
        feclog("local name entry %.6s found!", row.localName);
    }
    return true;
}

void applySettings(const FecIdRecord& row)
{
    // The text fields are copied out first because a full one has no terminator.
    const vask::FieldText<128> historyHome(row.historyHome);
    if (historyHome.c_str()[0] != '\0') {
        validateHistoryHomePath(historyHome.c_str());
        feclog("HISTORY HOME repository %s set from FEC configuration file", historyHome.c_str());
    }
    // Zero or less means the row does not set the value, so the current setting stays. The same
    // holds for the three numbers below.
    if (row.mtu > 0)
        SetPacketMTU(row.mtu);
    if (row.burstLimit > 0)
        SetBurstLimit(row.burstLimit);
    if (row.cycleDelay > 0)
        SetCycleDelay(row.cycleDelay);
    if (row.workAreaSize > 0)
        SetServerTransportCeiling(row.workAreaSize);
    if (row.master[0] != '\0') {
        const vask::FieldText<32> master(row.master);
        const vask::FieldText<32> slaveMaster(row.slaveMaster);
        // With no entry given, the names are only remembered here; they reach an export when the
        // function is called again with one.
        setFailoverConfigInExportList(nullptr, master.c_str(), slaveMaster.c_str());
    }
}

void acceptRow(const FecIdRecord& row)
{
    const vask::FieldText<16> name(row.fecName);
    const vask::FieldText<32> context(row.context);
    const vask::FieldText<16> subSystem(row.subsystem);
    const vask::FieldText<64> description(row.description);
    const vask::FieldText<48> location(row.location);
    const vask::FieldText<32> hardware(row.hardware);
    const vask::FieldText<32> responsible(row.responsible);
    setFecIdentity(name.c_str(), subSystem.c_str(), context.c_str(), description.c_str(), location.c_str(),
                   hardware.c_str(), responsible.c_str(), row.portOffset);
    applySettings(row);
    // Any nonzero value counts as registered. It is set last, when identity and settings are
    // already in place.
    FecNameRegistered = -1;
}

// The first fitting row with a valid name: 0, 141 when only invalid names fitted, else 181.
// A row without a name (the column missing or its cell empty) cannot name the server.
int scanRows(const FecIdRecord* rows, int count)
{
    int result = 181;
    for (int i = 0; i < count; ++i) {
        const FecIdRecord& row = rows[i];
        const vask::FieldText<16> name(row.fecName);
        if (name.c_str()[0] == '\0' || !rowFitsModules(row))
            continue;
        if (!assertNameIsValid(name.c_str(), serverNameForbidden, sizeof row.fecName)) {
            feclogEx(2, "FEC name %.16s contains invalid characters!", name.c_str());
            // Remembered but not final: a later fitting row with a valid name still wins and
            // returns 0.
            result = 141;
            continue;
        }
        acceptRow(row);
        return 0;
    }
    return result;
}

void subSystemFromDescription()
{
    // A subsystem that is already set takes precedence over the description.
    if (gDeviceSubSystem[0] != '\0')
        return;
    const vask::FieldText<64> description(gFecInfo.description);
    const char* open = std::strchr(description.c_str(), '[');
    if (open == nullptr)
        return;
    char text[20 + 1];
    // The text is cut to 20 characters before the closing bracket is looked for. "Pumps [VAC] hall
    // 2" first gives "VAC] hall 2" and then "VAC"; without a closing bracket, up to 20 characters
    // after the opening one are used.
    std::snprintf(text, sizeof text, "%.20s", open + 1);
    if (char* close = std::strchr(text, ']'))
        *close = '\0';
    vask::setText(gDeviceSubSystem, text);
    feclog("assigning FEC subsystem %.16s from description", gDeviceSubSystem);
}

} // namespace

int getFecName()
{
    if (FecNameRegistered)
        return 0;
    gLastMinuteInitializationDone = 0;
    FecIdRecord* rows = nullptr;
    int count = 0;
    if (XMLList* list = getFecInfoList()) {
        feclog("scanning fec.xml for FEC name");
        count = populateFIDS(list, &rows);
        // A failed XML conversion is treated as an empty list, so scanRows returns 181 and the
        // name ends up unknown.
        if (count < 0)
            count = 0;
    } else {
        feclog("scanning %s for FEC name", fecIdFile);
        const int cc = csvReadFile(fecDbPath, fecIdFile, &csvFecNameDb, &rows);
        // A file that cannot be read returns its own code and leaves gFecName and gDeviceContext
        // untouched, unlike a scan that finds no row.
        if (cc != 0)
            return cc;
        count = csvFecNameDb.numRecords;
    }
    int result = scanRows(rows, count);
    if (result == 0) {
        feclog("accepting %.16s as FEC name", gFecName);
        subSystemFromDescription();
    } else {
        // The manifest code recognises this exact text and drops rows that carry it, so the two
        // must stay the same.
        vask::setText(gFecName, "*unknown*");
        gDeviceContext[0] = '\0';
        feclog("%.128s%s : %.32s", fecDbPath, fecIdFile, cc2str(result));
        feclog("currently unable to register as fec name is unknown!");
        // The log line above shows the precise reason, 141 or 181; callers get 56 for both.
        result = 56;
    }
    std::free(rows);
    return result;
}
