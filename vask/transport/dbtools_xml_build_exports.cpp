// The server database's rows from "fec.xml": FEC information, exports, devices and aliases.

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "dbtools_xml_internal.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
// Shared by populateDEVIS and populateAIS; the other builders here log with formats of their own.
constexpr const char* exportsFailure = "populate Export Info Database from XML : %.32s";

// The first module of a FEC that has exactly one; -164 with several, 0 with none.
int onlyModule(const XmlFecRecord& fec, const XmlEqmRecord** module)
{
    if (fec.eqms == nullptr || fec.eqms->count == 0)
        return 0;
    // With several modules there is no way to choose one, so the caller gets an error and not
    // simply the first module.
    if (fec.eqms->count > 1)
        return -cc_not_applicable;
    *module = static_cast<const XmlEqmRecord*>(fec.eqms->first->data);
    return 1;
}

// DEVICE_NAME and DEVICE_NUMBER of each member of the module's list named by the set.
int deviceSetRows(const XmlEqmRecord& module, const char (&setName)[32], DeviceFileRecord** rows)
{
    const XmlNameListRecord* set = nullptr;
    // The walk cannot stop early, so the null test on set makes the first list of that name win.
    // The comparison is case-sensitive and bounded by the array size, because a name that fills
    // its array has no closing zero.
    xmlForEach<const XmlNameListRecord>(module.nameLists, [&](const XmlNameListRecord& list) {
        if (set == nullptr && std::strncmp(list.name, setName, sizeof list.name) == 0)
            set = &list;
    });
    if (set == nullptr)
        return 0;
    return xmlCollectRows(rows, [&](DeviceFileRecord* out) {
        int n = 0;
        xmlForEach<const NameListEntry>(set->members, [&](const NameListEntry& member) {
            if (out != nullptr) {
                xmlCopyText(out[n].deviceName, member.name);
                // The number is the position of the member in the set, counted from 0: the third
                // MEMBER gets 2. It is not the NUMBER of the device of that name.
                out[n].deviceNumber = n;
            }
            ++n;
        });
        return n;
    });
}

} // namespace

// Fills one export row from a property and the module around it. The exported name is the module's
// SERVER text, the local name its NAME, and numDevices its DEVICE_SPACE. The row should come in
// zero-filled, because the last step copies a built description without a closing zero.
void xmltoxis(ExportInfoRecord* row, const XmlEqmRecord* module, const XmlPropertyRecord* property)
{
    xmlCopyText(row->context, module->context);
    xmlCopyText(row->subsystem, module->subsystem);
    xmlCopyText(row->region, module->region);
    xmlCopyText(row->group, module->group);
    xmlCopyText(row->groupDevicePrefix, module->groupDevicePrefix);
    xmlCopyText(row->groupDevicePostfix, module->groupDevicePostfix);
    row->groupIndex = module->groupIndex;
    xmlCopyText(row->master, module->master);
    xmlCopyText(row->slaveMaster, module->slaveMaster);
    xmlCopyText(row->exportName, module->server);
    xmlCopyText(row->localName, module->name);
    row->numDevices = module->deviceSpace;
    xmlCopyText(row->property, property->name);
    row->propertySize = property->sizeOut;
    row->propertyInSize = property->sizeIn;
    row->propertyId = property->id;
    xmlCopyText(row->format, property->dtypeOut);
    xmlCopyText(row->inFormat, property->dtypeIn);
    xmlCopyText(row->access, property->access);
    row->accessDeadband = property->accessDeadband;
    xmlCopyText(row->redirection, property->redirection);
    xmlCopyText(row->units, property->egu);
    xmlCopyText(row->xUnits, property->xegu);
    row->maxValue = property->max;
    row->minValue = property->min;
    row->xMaxValue = property->xmax;
    row->xMinValue = property->xmin;

    const char* text = property->description;
    const std::size_t width = sizeof property->description;
    // A text that holds both brackets, such as "[0:10 V]Voltage", is taken to carry its ranges
    // already and is copied as it stands; a second range in front would garble it. strnlen keeps
    // the search inside the array when the text fills it completely.
    if (std::memchr(text, '[', strnlen(text, width)) != nullptr && std::memchr(text, ']', strnlen(text, width)) != nullptr) {
        xmlCopyText(row->description, property->description);
        return;
    }
    // The ranges in front of the text, in the description grammar of the exports file.
    char range[32 + 1];
    // A minimum of -10, a maximum of 10 and the unit mm give "[-10:10 mm]". Two significant digits
    // mean that 100 prints as 1e+02. Even the longest float values with an 8-character unit need
    // only 28 characters, so the buffer of 33 is never cut.
    std::snprintf(range, sizeof range, "[%.2g:%.2g %.8s]", property->min, property->max, property->egu);
    char xRange[32 + 1] = "";
    if (property->xmin != 0 || property->min != 0)
        std::snprintf(xRange, sizeof xRange, "[%.2g:%.2g %.8s]", property->xmin, property->xmax, property->xegu);
    char description[128 + 1];
    // The three precisions add up to 32 + 32 + 64 = 128 characters, which together with the
    // closing zero is exactly the size of the buffer. Change one of them and the buffer must
    // follow.
    std::snprintf(description, sizeof description, "%.32s%.32s%.64s", range, xRange, text);
    // Only the characters of the text are copied, at most as many as the row field holds, and no
    // closing zero is added.
    std::memcpy(row->description, description, strnlen(description, sizeof row->description));
}

// Builds one row per property of a module. The module may be null or empty here, which stands for
// the only module of the FEC; with several modules that is answered with -cc_not_applicable. An
// unknown FEC or module gives 0 rows.
int populateXIS(const char* fec, const char* module, XMLList* list, ExportInfoRecord** rows)
{
    // The log calls print the module with %s, which must not be given a null pointer, and null is
    // a legal module here.
    const char* moduleText = module != nullptr ? module : "(null)";
    if (fec == nullptr || list == nullptr || rows == nullptr) {
        feclog("populate Export Info Database from XML %.16s %.6s: %.32s", fec != nullptr ? fec : "(null)",
               moduleText, cc2str(cc_argument_list_error));
        return -cc_argument_list_error;
    }
    *rows = nullptr;
    const XmlFecRecord* server = xmlFindFec(list, fec);
    if (server == nullptr)
        return 0;
    const XmlEqmRecord* eqm = nullptr;
    // Starts at 1 for the named lookup, where a failure shows only as a null eqm. onlyModule
    // replaces it with 1, 0 or a negated error.
    int found = 1;
    if (module == nullptr || module[0] == '\0')
        found = onlyModule(*server, &eqm);
    else
        eqm = xmlFindEqm(server, module);
    int count = found;
    // Three outcomes meet here: a module in hand gets its rows collected, a named module that was
    // not found turns the 1 into 0, and a 0 or an error from onlyModule stays in count as it is.
    if (found > 0 && eqm != nullptr)
        count = xmlCollectRows(rows, [&](ExportInfoRecord* out) {
            int n = 0;
            xmlForEach<const XmlPropertyRecord>(eqm->properties, [&](const XmlPropertyRecord& property) {
                if (out != nullptr)
                    xmltoxis(&out[n], eqm, &property);
                ++n;
            });
            return n;
        });
    else if (found > 0)
        count = 0;
    if (count < 0)
        feclog("populate Export Info Database from XML %.16s %.6s: %.32s", fec, moduleText, cc2str(-count));
    return count;
}

// Takes no FEC name: the top-level list holds the FEC records themselves, so each of them becomes
// one row.
int populateFIDS(XMLList* list, FecIdRecord** rows)
{
    if (list == nullptr || rows == nullptr) {
        feclog("populate Fec Info Database from XML : %.32s", cc2str(cc_argument_list_error));
        return -cc_argument_list_error;
    }
    const int count = xmlCollectRows(rows, [&](FecIdRecord* out) {
        int n = 0;
        xmlForEach<const XmlFecRecord>(list, [&](const XmlFecRecord& fec) {
            if (out != nullptr) {
                FecIdRecord& row = out[n];
                xmlCopyText(row.fecName, fec.name);
                xmlCopyText(row.context, fec.context);
                xmlCopyText(row.subsystem, fec.subsystem);
                xmlCopyText(row.historyHome, fec.historyHome);
                xmlCopyText(row.description, fec.description);
                xmlCopyText(row.hardware, fec.hardware);
                xmlCopyText(row.location, fec.location);
                row.portOffset = fec.portOffset;
                row.mtu = fec.mtu;
                row.burstLimit = fec.burstLimit;
                row.cycleDelay = fec.cycleDelay;
                row.workAreaSize = fec.workAreaSize;
            }
            ++n;
        });
        return n;
    });
    if (count < 0)
        feclog("populate Fec Info Database from XML : %.32s", cc2str(-count));
    return count;
}

// Lists the DEVICE records of one module. The device numbers are those given in the file, not
// positions as in deviceSetRows, so they need not be consecutive.
int populateDEVIS(const char* fec, const char* module, XMLList* list, DeviceFileRecord** rows)
{
    if (fec == nullptr || module == nullptr || list == nullptr || rows == nullptr) {
        feclog(exportsFailure, cc2str(cc_argument_list_error));
        return -cc_argument_list_error;
    }
    *rows = nullptr;
    const XmlEqmRecord* eqm = xmlFindEqm(xmlFindFec(list, fec), module);
    if (eqm == nullptr)
        return 0;
    const int count = xmlCollectRows(rows, [&](DeviceFileRecord* out) {
        int n = 0;
        xmlForEach<const XmlDeviceRecord>(eqm->devices, [&](const XmlDeviceRecord& device) {
            if (out != nullptr) {
                DeviceFileRecord& row = out[n];
                xmlCopyText(row.deviceName, device.name);
                xmlCopyText(row.deviceDescription, device.description);
                xmlCopyText(row.deviceLocation, device.location);
                xmlCopyText(row.redirection, device.redirection);
                xmlCopyText(row.deviceRegion, device.region);
                xmlCopyText(row.propertyList, device.propertySet);
                row.deviceNumber = device.number;
                row.deviceMask = device.mask;
                row.deviceOffline = device.offline;
                row.deviceZpos = device.zpos;
            }
            ++n;
        });
        return n;
    });
    if (count < 0)
        feclog(exportsFailure, cc2str(-count));
    return count;
}

// Goes from the property to the name in its DEVICE_SET and from there to the NAME_LIST of that
// name in the same module. Lists that stand under the FEC, a device or the property itself are not
// searched.
int populatePRPDEVIS(const char* fec, const char* module, const char* property, XMLList* list,
                     DeviceFileRecord** rows)
{
    if (fec == nullptr || module == nullptr || property == nullptr || list == nullptr || rows == nullptr) {
        feclog("populate Property-specific Device List from XML : %.32s", cc2str(cc_argument_list_error));
        return -cc_argument_list_error;
    }
    *rows = nullptr;
    const XmlEqmRecord* eqm = xmlFindEqm(xmlFindFec(list, fec), module);
    if (eqm == nullptr)
        return 0;
    const XmlPropertyRecord* found = nullptr;
    xmlForEach<const XmlPropertyRecord>(eqm->properties, [&](const XmlPropertyRecord& record) {
        // Property names match without regard to case and the first match wins, whereas the name
        // of the device set has to match exactly.
        if (found == nullptr && strncasecmp(record.name, property, sizeof record.name) == 0)
            found = &record;
    });
    // A property without a DEVICE_SET has no list of its own; 0 tells the caller so without an
    // error or a log entry.
    if (found == nullptr || found->deviceSet[0] == '\0')
        return 0;
    const int count = deviceSetRows(*eqm, found->deviceSet, rows);
    if (count < 0)
        feclog("populate Property-specific Device List from XML : %.32s", cc2str(-count));
    return count;
}

// Aliases belong to the FEC and not to a module, so no module is asked for. The NAME element
// becomes the alias of the row and TARGET becomes its name.
int populateAIS(const char* fec, XMLList* list, AliasRecord** rows)
{
    if (fec == nullptr || list == nullptr || rows == nullptr) {
        feclog(exportsFailure, cc2str(cc_argument_list_error));
        return -cc_argument_list_error;
    }
    *rows = nullptr;
    const XmlFecRecord* server = xmlFindFec(list, fec);
    if (server == nullptr)
        return 0;
    const int count = xmlCollectRows(rows, [&](AliasRecord* out) {
        int n = 0;
        xmlForEach<const XmlAliasRecord>(server->aliases, [&](const XmlAliasRecord& alias) {
            if (out != nullptr) {
                xmlCopyText(out[n].alias, alias.name);
                xmlCopyText(out[n].name, alias.target);
            }
            ++n;
        });
        return n;
    });
    if (count < 0)
        feclog(exportsFailure, cc2str(-count));
    return count;
}
