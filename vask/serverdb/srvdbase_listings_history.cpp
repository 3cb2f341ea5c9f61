/*
 * Prints the history records and the alarm watch entries of one module, or of all modules when
 * none is named. Both listings choose their records with isModuleAsked and close each one with its
 * filter line, if a filter is active. The history side walks the table hstTbl by index, the alarm
 * side the linked almWatchList.
 */
#include <cstdio>

#include "srvdbase_listings_internal.h"
#include "vask/errlist.h"
#include "vask/hstlib_tables.h"
#include "vask/srvdbase_listings.h"
#include "vask/srvdbase_redirection.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace {

void printHistoryRecord(int index, const HistoryRecord& record)
{
    // Stays empty unless there are extra days, so the summary then ends after the months.
    char days[24] = "";
    if (record.depthLongDays > 0)
        std::snprintf(days, sizeof days, ", %d days", record.depthLongDays);
    ttyoutput(" [%3d] %.64s %.64s : %d %.16s values (%d deep, %d months%s)", index, record.property, record.device,
              record.dataSize, GetFormatAsString(record.dataFormat + 512), record.depthShort, record.depthLong, days);
    ttyoutput("\tinitialized             : %s", vask::trueFalse(record.initialized));
    ttyoutput("\tscheduled               : %s", vask::trueFalse(record.appended));
    ttyoutput("\tkeeps points of interest: %s", vask::trueFalse(record.poiMode == 1 || record.poiMode == 2));
    ttyoutput("\tpolling interval        : %d msec", record.pollingRate);
    ttyoutput("\tarchive intervals       : minimum %d msec, maximum %d sec", record.archiveRate, record.heartbeat);
    // The relative tolerance is stored as a fraction: 0.05 is shown as 5 percent.
    ttyoutput("\tarchive tolerance       : absolute %g, relative %g percent", record.toleranceAbs,
              100.0 * record.tolerancePct);
    ttyoutput("\trecord length           : %d bytes", record.pointSize);
    // File name and last access are shown only for a record with a short-term depth.
    if (record.depthShort > 0) {
        ttyoutput("\tcurrent file name       : %.32s", record.fileName);
        ttyoutput("\tlast access time        : %s", GetDataTimeString(0, record.lastCallTime));
        ttyoutput("\tlast access status      : %.32s", cc2str(record.lastCallStatus));
    }
    if (const RedirectionInfo* to = record.remoteServer)
        ttyoutput("\tredirected to           : /%.32s/%.32s/%.64s[%.64s]", to->context, to->server, to->device,
                  to->property);
    // The newest timestamp is read only when head is a valid slot, 0 to depthShort - 1; a negative
    // head or a missing array shows "(unavailable)".
    if (record.timeStamps != nullptr && record.head >= 0 && record.head < record.depthShort)
        ttyoutput("\tcurrent data timestamp  : %s", GetDataTimeString(0, record.timeStamps[record.head]));
    else
        ttyoutput("\tcurrent data timestamp  : %s", "(unavailable)");
    ttyoutput("\tlast archived           : %s", GetDataTimeString(0, record.lastArchived));
    vask::printFilter("\t", record.filter);
}

} // namespace

int outputEqmHistories(const char* eqm)
{
    const bool all = eqm == nullptr || eqm[0] == '\0';
    ttyoutput(" Registered History Records for %s", all ? "ALL modules" : eqm);
    // The table pointer is tested on each pass along with the count. The index printed is the
    // position in the whole table, so a listing for one module can have gaps.
    for (int i = 0; i < nHistoryRecords && hstTbl != nullptr; ++i)
        if (vask::isModuleAsked(hstTbl[i].eqm, eqm))
            printHistoryRecord(i, hstTbl[i]);
    return 0;
}

int dumpEqmHistories(const char* eqm)
{
    return outputEqmHistories(eqm);
}

int outputEqmAlmWatch(const char* eqm)
{
    const bool all = eqm == nullptr || eqm[0] == '\0';
    ttyoutput(" Registered Alarm Watch Records for %.16s", all ? "ALL modules" : eqm);
    for (const AlmWatchEntry* entry = almWatchList; entry != nullptr; entry = entry->next) {
        if (!vask::isModuleAsked(entry->eqm, eqm))
            continue;
        // The format is reduced to its low byte before 512 is added, so 9 and 521 both give 521.
        // printHistoryRecord adds 512 without that step.
        ttyoutput(" %.64s %.64s : %d %.16s values (hi: %g %g; lo: %g %g; norm: %d)", entry->prp, entry->dev,
                  entry->len, GetFormatAsString(entry->fmt % 256 + 512), entry->hiwarnThreshold, entry->hiThreshold,
                  entry->lowarnThreshold, entry->loThreshold, entry->valueNormal);
        vask::printFilter("    ", entry->filter);
    }
    return 0;
}

int dumpEqmAlmWatch(const char* eqm)
{
    return outputEqmAlmWatch(eqm);
}
