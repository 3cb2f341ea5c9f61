// Finding a FEC and a module in the record tree, and the name-list builders.

#include <strings.h>

#include <cstring>

#include "dbtools_xml_internal.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;

// The members of the first list whose NAME equals listName over 32 characters.
int copyNameList(XMLList* lists, const char* listName, bool anyCase, NameListEntry** names)
{
    const XmlNameListRecord* found = nullptr;
    xmlForEach<const XmlNameListRecord>(lists, [&](const XmlNameListRecord& list) {
        const bool same = anyCase ? strncasecmp(list.name, listName, sizeof list.name) == 0
                                  : std::strncmp(list.name, listName, sizeof list.name) == 0;
        // xmlForEach cannot stop early, so the test for null keeps the first match when a later
        // list has the same name.
        if (found == nullptr && same)
            found = &list;
    });
    // A missing list looks the same to the caller as an empty one: 0 and a null array.
    if (found == nullptr) {
        *names = nullptr;
        return 0;
    }
    // The lambda runs twice. For three members the first run, with null rows, returns 3; three
    // rows are then allocated and the second run fills rows 0 to 2. The array comes from calloc
    // and passes to the caller.
    return xmlCollectRows(names, [&](NameListEntry* rows) {
        int n = 0;
        xmlForEach<const NameListEntry>(found->members, [&](const NameListEntry& member) {
            if (rows != nullptr)
                rows[n] = member;
            ++n;
        });
        return n;
    });
}

// Record needs a name array as a member, since its size bounds the comparison. A full field has no
// terminator, and the bound keeps the read inside it.
template <typename Record>
const Record* findNamed(XMLList* records, const char* name)
{
    const Record* found = nullptr;
    xmlForEach<const Record>(records, [&](const Record& record) {
        if (found == nullptr && strncasecmp(record.name, name, sizeof record.name) == 0)
            found = &record;
    });
    return found;
}

// The lists of the named device, else of the named property, else of the module; null for
// a device or property that is not there.
XMLList* moduleLists(const XmlEqmRecord& module, const char* device, const char* property)
{
    // An empty string counts as not given. Once a device is named, the property is not looked at,
    // even if the device is not found.
    if (device != nullptr && device[0] != '\0') {
        const auto* record = findNamed<XmlDeviceRecord>(module.devices, device);
        return record != nullptr ? record->nameLists : nullptr;
    }
    if (property != nullptr && property[0] != '\0') {
        const auto* record = findNamed<XmlPropertyRecord>(module.properties, property);
        return record != nullptr ? record->nameLists : nullptr;
    }
    return module.nameLists;
}

} // namespace

// The result points into the tree, so it is valid only as long as the list's records are. A null
// list gives null.
XmlFecRecord* xmlFindFec(XMLList* list, const char* fec)
{
    XmlFecRecord* found = nullptr;
    xmlForEach<XmlFecRecord>(list, [&](XmlFecRecord& record) {
        if (found == nullptr && strncasecmp(record.name, fec, sizeof record.name) == 0)
            found = &record;
    });
    return found;
}

// A null fec is accepted, so the result of xmlFindFec can be passed straight in.
XmlEqmRecord* xmlFindEqm(const XmlFecRecord* fec, const char* module)
{
    XmlEqmRecord* found = nullptr;
    if (fec != nullptr)
        xmlForEach<XmlEqmRecord>(fec->eqms, [&](XmlEqmRecord& record) {
            if (found == nullptr && std::strncmp(record.name, module, sizeof record.name) == 0)
                found = &record;
        });
    return found;
}

// Returns the number of names, 0 when no list matches, or a negated error code. Only errors are
// logged. On an argument error names is left unwritten.
int _popNameLst(XMLList* lists, const char* listName, NameListEntry** names)
{
    if (names == nullptr || listName == nullptr) {
        feclog("populate %s List from XML : %.32s", listName != nullptr ? listName : "(null)", cc2str(cc_argument_list_error));
        return -cc_argument_list_error;
    }
    const int count = copyNameList(lists, listName, true, names);
    // The count carries the negated code, so the sign is turned back for the text lookup.
    if (count < 0)
        feclog("populate %s List from XML : %.32s", listName, cc2str(-count));
    return count;
}

// Narrows the search from the FEC to a module and then to a device or property. Without a module,
// device and property are ignored and the FEC's own lists are searched.
int populateNameList(XMLList* list, const char* fec, const char* module, const char* device,
                     const char* property, const char* listName, NameListEntry** names)
{
    if (list == nullptr || fec == nullptr || listName == nullptr || names == nullptr) {
        feclog("populate name list from XML : %.32s", cc2str(cc_argument_list_error));
        return -cc_argument_list_error;
    }
    *names = nullptr;
    const XmlFecRecord* server = xmlFindFec(list, fec);
    if (server == nullptr)
        return 0;
    XMLList* lists = server->nameLists;
    if (module != nullptr && module[0] != '\0') {
        const XmlEqmRecord* eqm = xmlFindEqm(server, module);
        // An unknown module, device or property leaves lists null; the walk over a null list finds
        // nothing, so the result is 0 rather than an error.
        lists = eqm != nullptr ? moduleLists(*eqm, device, property) : nullptr;
    }
    return _popNameLst(lists, listName, names);
}

// Looks only in the module's own lists, not in those of its devices or properties.
int populateDEVPRPIS(const char* fec, const char* module, const char* setName, XMLList* list,
                     NameListEntry** names)
{
    if (fec == nullptr || module == nullptr || setName == nullptr || list == nullptr || names == nullptr) {
        feclog("populate Export Info Database from XML : %.32s", cc2str(cc_argument_list_error));
        return -cc_argument_list_error;
    }
    *names = nullptr;
    const XmlEqmRecord* eqm = xmlFindEqm(xmlFindFec(list, fec), module);
    if (eqm == nullptr)
        return 0;
    // Unlike in _popNameLst, the set name must match in upper and lower case too.
    const int count = copyNameList(eqm->nameLists, setName, false, names);
    if (count < 0)
        feclog("populate Export Info Database from XML : %.32s", cc2str(-count));
    return count;
}
