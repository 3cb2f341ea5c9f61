// The alarm and history servers' rows from "fec.xml": alarm settings, alarm definitions,
// alarm watch entries and local histories.

#include <cstring>

#include "dbtools_xml_internal.h"
#include "vask/errlist.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
// The precision in %.32s cuts the error text to 32 characters; refuse() and logged() both pass
// this format exactly one string.
constexpr const char* failure = "populate Export Info Database from XML : %.32s";

// Logs the argument error and returns it negated, so that callers can tell it from a row count.
// The builders call it before they touch *rows, so the caller's pointer keeps its old value in
// that case.
int refuse()
{
    feclog(failure, cc2str(cc_argument_list_error));
    return -cc_argument_list_error;
}

// Passes the result of xmlCollectRows through unchanged and logs it if negative. The code is
// negated back first because cc2str is given the positive form, as in refuse().
int logged(int count)
{
    if (count < 0)
        feclog(failure, cc2str(-count));
    return count;
}

// Calls visit(module, property, record) for each record of every property of every module
// of the FEC, in file order.
template <typename Record, typename Visit>
void forEachPropertyRecord(const XmlFecRecord& fec, XMLList* XmlPropertyRecord::*records, Visit visit)
{
    xmlForEach<const XmlEqmRecord>(fec.eqms, [&](const XmlEqmRecord& module) {
        xmlForEach<const XmlPropertyRecord>(module.properties, [&](const XmlPropertyRecord& property) {
            // The member pointer picks the list to walk, so one traversal serves both alarms and
            // histories. Module and property go along because a row needs their names, size and
            // format.
            xmlForEach<const Record>(property.*records, [&](const Record& record) { visit(module, property, record); });
        });
    });
}

// Flattens three levels into one row: the module and the property fill the first four fields, the
// alarm the rest. A property with three alarms yields three rows that repeat those four.
void fillWatchRow(AlarmWatchRow& row, const XmlEqmRecord& module, const XmlPropertyRecord& property,
                  const XmlAlarmRecord& alarm)
{
    xmlCopyText(row.eqm, module.name);
    xmlCopyText(row.prp, property.name);
    row.len = property.sizeOut;
    xmlCopyText(row.format, property.dtypeOut);
    xmlCopyText(row.dev, alarm.deviceName);
    xmlCopyText(row.normal, alarm.valueNormal);
    row.hiSeverity = alarm.severityHigh;
    row.loSeverity = alarm.severityLow;
    row.hiwarnSeverity = alarm.severityHighWarn;
    row.lowarnSeverity = alarm.severityLowWarn;
    row.almSystem = alarm.system;
    row.valueMask = alarm.valueMask;
    row.cntsThreshold = alarm.countThreshold;
    row.hiThreshold = alarm.valueHigh;
    row.loThreshold = alarm.valueLow;
    row.hiwarnThreshold = alarm.valueHighWarn;
    row.lowarnThreshold = alarm.valueLowWarn;
    row.code = alarm.alarmCode;
    row.codeHigh = alarm.alarmCodeHigh;
    row.codeHighWarn = alarm.alarmCodeHighWarn;
    row.codeLow = alarm.alarmCodeLow;
    row.codeLowWarn = alarm.alarmCodeLowWarn;
    xmlCopyText(row.tagNormal, alarm.tagNormal);
    xmlCopyText(row.tagHigh, alarm.tagHigh);
    xmlCopyText(row.tagHighWarn, alarm.tagHighWarn);
    xmlCopyText(row.tagLow, alarm.tagLow);
    xmlCopyText(row.tagLowWarn, alarm.tagLowWarn);
    xmlCopyText(row.filter, alarm.filter);
}

// Length and format come from the output side of the property, and localName takes the module
// name; device comes from the history entry itself.
void fillHistoryRow(HistoryInfoRow& row, const XmlEqmRecord& module, const XmlPropertyRecord& property,
                    const XmlHistoryRecord& history)
{
    xmlCopyText(row.property, property.name);
    xmlCopyText(row.device, history.deviceName);
    xmlCopyText(row.localName, module.name);
    row.dataLength = property.sizeOut;
    xmlCopyText(row.format, property.dtypeOut);
    // The parser may fill dtypeOut to its last byte without a closing zero, so ftoi gets a copy
    // with one extra zero byte. Given the field itself, it could read on into the next member.
    char format[sizeof property.dtypeOut + 1] = {};
    std::memcpy(format, property.dtypeOut, sizeof property.dtypeOut);
    // Only the low byte of the code is kept: 517 would be stored as 5.
    row.formatCode = static_cast<std::uint8_t>(ftoi(format) & 0xff);
    xmlCopyText(row.remoteServer, history.redirection);
    xmlCopyText(row.tolerance, history.tolerance);
    row.pollingRate = history.pollRate;
    row.archiveRate = history.archiveRate;
    row.shortDepth = history.depthShort;
    xmlCopyText(row.longDepth, history.depthLong);
    row.heartbeat = history.heartbeat;
    row.index = history.index;
    xmlCopyText(row.filter, history.filter);
}

} // namespace

// Hands out the parsed record itself, not a copy, so the pointer must not be used after
// freeFecListMemory has run on the list. An unknown FEC, or one without ALARM_SETTINGS, gives a
// null *record and still returns 0, so callers must test the pointer. An argument error comes back
// as a positive code here and is not logged.
int populateAlmSettings(const char* fec, XMLList* list, AlarmSettings** record)
{
    if (fec == nullptr || list == nullptr || record == nullptr)
        return cc_argument_list_error;
    const XmlFecRecord* server = xmlFindFec(list, fec);
    *record = server != nullptr ? server->almSettings : nullptr;
    return 0;
}

int populateADS(const char* fec, const char* module, XMLList* list, AlarmInfoRow** rows)
{
    if (fec == nullptr || module == nullptr || list == nullptr || rows == nullptr)
        return refuse();
    *rows = nullptr;
    // An unknown FEC and an unknown module are meant to end alike in a null eqm, which relies on
    // xmlFindEqm accepting the null that xmlFindFec may return.
    const XmlEqmRecord* eqm = xmlFindEqm(xmlFindFec(list, fec), module);
    if (eqm == nullptr)
        return 0;
    return logged(xmlCollectRows(rows, [&](AlarmInfoRow* out) {
        int n = 0;
        xmlForEach<const XmlAlmDefRecord>(eqm->almDefs, [&](const XmlAlmDefRecord& definition) {
            // With a null out the lambda only counts; with an array it also fills out[n]. Both
            // modes must step n for the same records, or the array size and the rows written would
            // disagree.
            if (out != nullptr) {
                AlarmInfoRow& row = out[n];
                xmlCopyText(row.almTag, definition.tag);
                row.almCode = definition.alarmCode;
                row.almMask = definition.alarmMask;
                row.almSeverity = static_cast<std::int16_t>(definition.severity);
                row.almSystem = static_cast<std::int16_t>(definition.alarmSystem);
                // The row holds the size in one byte: 64 stays 64, while 300 would become 44.
                row.almDataLen = static_cast<std::uint8_t>(definition.dataSize & 0xff);
                xmlCopyText(row.dataFormat, definition.dataFormat);
                xmlCopyText(row.almText, definition.alarmText);
                xmlCopyText(row.devText, definition.deviceText);
                xmlCopyText(row.dataText, definition.dataText);
                xmlCopyText(row.url, definition.url);
            }
            ++n;
        });
        return n;
    }));
}

// Covers all modules of the FEC at once; the eqm field of each row tells them apart. Returns the
// row count, 0 with a null *rows for an unknown FEC, or a negated error code.
int populateAWS(const char* fec, XMLList* list, AlarmWatchRow** rows)
{
    if (fec == nullptr || list == nullptr || rows == nullptr)
        return refuse();
    *rows = nullptr;
    const XmlFecRecord* server = xmlFindFec(list, fec);
    if (server == nullptr)
        return 0;
    return logged(xmlCollectRows(rows, [&](AlarmWatchRow* out) {
        int n = 0;
        forEachPropertyRecord<XmlAlarmRecord>(*server, &XmlPropertyRecord::alarms,
                                              [&](const XmlEqmRecord& module, const XmlPropertyRecord& property,
                                                  const XmlAlarmRecord& alarm) {
                                                  if (out != nullptr)
                                                      fillWatchRow(out[n], module, property, alarm);
                                                  ++n;
                                              });
        return n;
    }));
}

// Works like populateAWS, over the HISTORY entries. The rows of one property stand together, and a
// property without histories adds none.
int populateHRS(const char* fec, XMLList* list, HistoryInfoRow** rows)
{
    if (fec == nullptr || list == nullptr || rows == nullptr)
        return refuse();
    *rows = nullptr;
    const XmlFecRecord* server = xmlFindFec(list, fec);
    if (server == nullptr)
        return 0;
    return logged(xmlCollectRows(rows, [&](HistoryInfoRow* out) {
        int n = 0;
        forEachPropertyRecord<XmlHistoryRecord>(*server, &XmlPropertyRecord::histories,
                                                [&](const XmlEqmRecord& module, const XmlPropertyRecord& property,
                                                    const XmlHistoryRecord& history) {
                                                    if (out != nullptr)
                                                        fillHistoryRow(out[n], module, property, history);
                                                    ++n;
                                                });
        return n;
    }));
}
