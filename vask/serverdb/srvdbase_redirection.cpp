/*
 * Turns redirection texts into records, hangs them on property entries, and fills a module's
 * callInfo with the target of a request. ParseRedirector splits the text, assertRedirectionValid
 * completes and vets the record, and findRedirection later walks the entry's list and copies the
 * first target that applies. callInfo is one shared area: redirection names and completion texts
 * each clear it and replace the other. Records are calloc'ed; once linked they belong to the
 * entry's list, and a refused one is freed on the spot.
 */
#include "srvdbase_devregistry.h"
#include "vask/srvdbase_redirection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "runtime/fixed_text.h"
#include "srvdbase_text.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_wildcards.h"
#include "vask/syslib_log.h"

RedirectionNameStubFcn lookupRedirectionNameStub = nullptr;

namespace {

constexpr std::size_t longestRedirectionText = 255;
constexpr std::size_t callInfoTextLength = 191;
constexpr int localNameLength = 6;
constexpr int contextAndServerBytes = 64;
constexpr char anyDevice[] = "#ANY";

// Cuts text at the first occurrence of mark and returns what follows it, or null.
char* cutAt(char* text, char mark)
{
    char* at = std::strchr(text, mark);
    if (at == nullptr)
        return nullptr;
    *at = '\0';
    return at + 1;
}

// The module callInfo belongs to: the named one, else the only one; null when there is no
// such module (logged when several are registered and the caller asks for it).
ExportListItem* callInfoModule(const char* localName, bool logAmbiguity)
{
    ExportListItem* item = localName != nullptr ? getExportListItem(localName) : nullptr;
    if (item != nullptr || ExportList == nullptr)
        return item;
    if (ExportList->next == nullptr)
        return ExportList;
    if (logAmbiguity)
        feclogEx(2, "Equipment module %.6s not registered", localName != nullptr ? localName : "NULL");
    return nullptr;
}

void putPart(char* at, std::size_t width, const char* part)
{
    vask::copyToField(at, width, part);
}

bool sameFields(const char* a, const char* b, std::size_t width)
{
    return strncasecmp(a, b, width) == 0;
}

// A terminated copy of a fixed field, for the matching functions.
template <std::size_t N>
vask::FieldText<N> text(const char (&field)[N])
{
    return vask::FieldText<N>(field);
}

// Parses up to 255 characters of text into a new record; null out of memory.
RedirectionInfo* newRecord(const char* redirection)
{
    auto* record = static_cast<RedirectionInfo*>(std::calloc(1, sizeof(RedirectionInfo)));
    if (record != nullptr)
        ParseRedirector(redirection, record);
    return record;
}

} // namespace

void ParseRedirector(const char* text, RedirectionInfo* info)
{
    // The names are cleared before the null check, so null text yields an empty target. anyDevice
    // and next are not reset here; newRecord gets them zeroed from calloc.
    std::memset(info->context, 0, sizeof info->context);
    std::memset(info->server, 0, sizeof info->server);
    std::memset(info->device, 0, sizeof info->device);
    std::memset(info->property, 0, sizeof info->property);
    if (text == nullptr)
        return;
    char copy[longestRedirectionText + 1] = "";
    std::strncat(copy, text, longestRedirectionText);
    char* context = copy;
    char* server = copy;
    // With a leading slash, "/CTX/SRV/DEV[PROP]" splits into CTX, SRV, DEV and PROP. Without one
    // the first part is the server, so "SRV/DEV" has no context and assertRedirectionValid
    // supplies the default.
    if (copy[0] == '/') {
        ++context;
        server = cutAt(context, '/');
        // "/CTX" alone names no server; all four names stay empty, which assertRedirectionValid
        // rejects.
        if (server == nullptr)
            return;
    } else {
        context = nullptr;
    }
    char* device = cutAt(server, '/');
    if (device != nullptr) {
        char* any = std::strstr(device, anyDevice);
        if (any != nullptr) {
            // A non-zero flag lets the record apply to whichever device is asked for. The device
            // name ends before the mark, so "#ANY" alone leaves it empty.
            info->anyDevice = -1;
            *any = '\0';
        }
    }
    // The property is looked for in the last part present: "SRV[PROP]" gives server SRV and
    // property PROP with no device. The closing bracket is optional.
    char* property = cutAt(device != nullptr ? device : server, '[');
    if (property != nullptr)
        cutAt(property, ']');
    vask::copyToField(info->context, sizeof info->context, context);
    vask::copyToField(info->server, sizeof info->server, server);
    vask::copyToField(info->device, sizeof info->device, device);
    vask::copyToField(info->property, sizeof info->property, property);
}

// Returns -1 to accept and 0 to reject, and may fill an empty context in the record as a side
// effect.
int assertRedirectionValid(const char* eqm, RedirectionInfo* info)
{
    if (info == nullptr)
        return 0;
    if (info->context[0] == '\0' && info->server[0] == '\0') {
        feclogEx(2, "redirection missing context and server name  : rejected !");
        return 0;
    }
    // The default must be in place before the loop, which compares contexts to recognise this
    // process.
    if (info->context[0] == '\0')
        vask::setField(info->context, sizeof info->context, gDeviceContext);
    for (const ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        if (!sameFields(item->context, info->context, sizeof info->context) ||
            !sameFields(item->exportName, info->server, sizeof info->server))
            continue;
        // Given a module name, only that module's own export counts as local, so a target served
        // by another module here passes; with null, a match on any export is rejected.
        if (eqm != nullptr && std::strncmp(item->localName, eqm, localNameLength) != 0)
            continue;
        feclogEx(2, "redirection to /%.32s/%.32s is the local process : rejected !", info->context, info->server);
        return 0;
    }
    return -1;
}

// Returns -1 when the chain already covers the record. An entry without a device covers the whole
// server, so "/CTX/SRV" in the chain also covers "/CTX/SRV/DEV1"; an entry with a device but no
// property covers that device whatever the property.
int prpRedirectionExists(const RedirectionInfo* chain, const RedirectionInfo* record)
{
    for (const RedirectionInfo* each = chain; each != nullptr; each = each->next) {
        // Byte-exact, so a difference in case makes another target here, unlike in the device and
        // property tests.
        if (std::memcmp(each->context, record->context, contextAndServerBytes) != 0)
            continue;
        if (each->device[0] != '\0' && !sameFields(each->device, record->device, sizeof each->device))
            continue;
        if (each->device[0] != '\0' && each->property[0] != '\0' &&
            !sameFields(each->property, record->property, sizeof each->property))
            continue;
        return -1;
    }
    return 0;
}

int applyRedirectionInfoToProperty(const char* localName, PropertyListStruct* entry, const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return 0;
    if (entry == nullptr || entry->removed)
        return 160;
    RedirectionInfo* record = newRecord(text);
    if (record == nullptr)
        return 74;
    // A duplicate or refused target is dropped and still counts as success, whereas
    // RedirectProperty answers 92 for a refused one.
    if (prpRedirectionExists(entry->redirection, record) || !assertRedirectionValid(localName, record)) {
        std::free(record);
        return 0;
    }
    // Linked at the head, so findRedirection tries the newest redirection first.
    record->next = entry->redirection;
    entry->redirection = record;
    return 0;
}

int RedirectProperty(const char* localName, const char* property, const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return 20;
    const ExportListItem* item = localName != nullptr ? getExportListItem(localName) : nullptr;
    if (item == nullptr)
        return 86;
    PropertyListStruct* entry = firstPropertyEntry(item, property, true);
    if (entry == nullptr)
        return 36;
    if (entry->removed)
        return 160;
    RedirectionInfo* record = newRecord(text);
    if (record == nullptr)
        return 74;
    if (!assertRedirectionValid(localName, record)) {
        std::free(record);
        return 92;
    }
    record->next = entry->redirection;
    entry->redirection = record;
    return 0;
}

int findRedirection(ExportListItem* item, const PropertyListStruct* entry, const char* device)
{
    if (item == nullptr || entry == nullptr || entry->removed)
        return 0;
    for (const RedirectionInfo* each = entry->redirection; each != nullptr; each = each->next) {
        // A null device can match only records for any device or without a device name; the
        // record's property plays no part in the choice.
        const bool applies = each->anyDevice || each->device[0] == '\0' ||
                             (device != nullptr && sameFields(each->device, device, sizeof each->device));
        if (!applies)
            continue;
        static_assert(sizeof item->callInfo >= 192, "callInfo holds the four target names");
        std::memset(item->callInfo, 0, sizeof item->callInfo);
        // Copies 32 + 32 + 64 + 64 = 192 bytes from context through property, so the four fields
        // must stay adjacent and in this order; SetRedirectionParameters writes the same layout.
        std::memcpy(item->callInfo, each->context, 192);
        return -1;
    }
    return 0;
}

// Returns -1 only if no redirected device matches the pattern; an unknown module or property gives
// 0 as well.
int isLocal(const char* localName, const char* devicePattern, const char* property)
{
    const ExportListItem* item = localName != nullptr ? getExportListItem(localName) : nullptr;
    const PropertyListStruct* entry = item != nullptr ? firstPropertyEntry(item, property, false) : nullptr;
    if (entry == nullptr)
        return 0;
    {
        // The module names, redirects and removes its devices from its own threads: the slots'
        // names and redirections are read under the attributes' lock, from the table in force.
        const std::lock_guard<std::mutex> attributes(vask::deviceAttributeMutex());
        int slots = 0;
        const EqmDeviceEntry* table = vask::deviceTableOf(item, &slots);
        // numDevices is capped by the slots of the table just fetched, so the loop cannot run past
        // its end.
        const int inUse = std::min<int>(item->numDevices, slots);
        for (int i = 0; i < inUse; ++i) {
            const EqmDeviceEntry& slot = table[i];
            if (slot.redirection == nullptr || slot.redirection->server[0] == '\0')
                continue;
            char name[64 + 1] = "";
            std::strncat(name, slot.name, 64);
            if (wc_stricmp(devicePattern, name) == 0)
                return 0;
        }
    }
    for (const RedirectionInfo* each = entry->redirection; each != nullptr; each = each->next)
        if (wc_stricmp(devicePattern, text(each->device).c_str()) == 0)
            return 0;
    return -1;
}

void SetRedirectionParameters(const char* localName, const char* context, const char* server, const char* device,
                              const char* property)
{
    ExportListItem* item = callInfoModule(localName, true);
    if (item == nullptr)
        return;
    std::memset(item->callInfo, 0, sizeof item->callInfo);
    putPart(item->callInfo, 32, context);
    putPart(item->callInfo + 32, 32, server);
    putPart(item->callInfo + 64, 64, device);
    putPart(item->callInfo + 128, 64, property);
}

void SetEqmCompletion(const char* localName, const char* text)
{
    ExportListItem* item = callInfoModule(localName, false);
    if (item == nullptr)
        return;
    std::memset(item->callInfo, 0, sizeof item->callInfo);
    // Null text just clears the area. At most 191 characters are written, which leaves the 192nd
    // byte zero from the memset.
    if (text != nullptr)
        putPart(item->callInfo, callInfoTextLength, text);
}

// Without a module name this takes effect only when exactly one module is registered; otherwise
// callInfoModule returns null.
void SetRPCRedirection(const char* server, const char* property)
{
    std::printf("SetRPCRedirection has been deprecated: Please use SetRedirectionParameters!\n");
    SetRedirectionParameters(nullptr, nullptr, server, nullptr, property);
}

void SetRPCCompletion(const char* text)
{
    std::printf("SetRPCCompletion has been deprecated: Please use SetEqmCompletion!\n");
    SetEqmCompletion(nullptr, text);
}

void SetlookupRedirectionNameStub(RedirectionNameStubFcn fn)
{
    lookupRedirectionNameStub = fn;
}
