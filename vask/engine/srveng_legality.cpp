/*
 * Decides whether a request for a module's property may go ahead, giving 0 or the code that
 * refuses or redirects it. IsIllegalProperty splits the name, finds the module, resolves the
 * property by one of two routes depending on whether the module has a query function, then applies
 * the write, lock and deadband checks and signals the outcome. The two lookup routes share one
 * Request, whose entry stays null when nothing registered matched. Further functions cut short
 * other clients' contracts on exclusive properties and tell whether a single-element read belongs
 * to a larger array.
 */
#include "serverdb/srvdbase_devregistry.h"
#include "serverdb/srvdbase_prpnames.h"
#include "vask/srveng_legality.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "vask/iplib_bucket.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_aliases.h"
#include "vask/srvdbase_deadband.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_redirection.h"
#include "vask/srvdbase_server.h"
#include "vask/srveng_stock.h"

// While nonzero, the closing access tests of IsIllegalProperty are skipped; the earlier checks
// still run.
int gOneTimeSyncPass = 0;

namespace {

constexpr int accessWrite = 0x2, accessNetwork = 0x200, accessAsync = 0x1000, accessConnect = 0x2000;
constexpr int singleWithoutSync = 0x400;
constexpr int statusBytes = 192;
// Byte 128 of the module's callInfo, where the redirection's property field of 64 bytes starts.
constexpr int redirectionPropertyOffset = 32 + 32 + 64;
constexpr int propertyWidth = 64;

// The pointers stay the caller's. The property is not const because an alias is replaced in the
// caller's own buffer.
struct Request {
    const char* eqm;
    char* property;
    const char* device;
    const ClnTblEntry* client;
    int access;
    char base[propertyWidth + 1] = "";
    char suffix[propertyWidth + 1] = "";
    bool meta = false;
    ExportListItem* module = nullptr;
    PropertyListStruct* entry = nullptr;
};

// Two passes let a local name anywhere in the list win over an alias that stands earlier. Empty
// aliases are skipped, since an empty request name would otherwise equal them.
ExportListItem* findModule(const char* eqm)
{
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (std::strncmp(item->localName, eqm, 6) == 0)
            return item;
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (item->localAlias[0] != '\0' && std::strncmp(item->localAlias, eqm, 6) == 0)
            return item;
    return nullptr;
}

// A meta request names its base property and a modifier; an alias base stands for its name.
void splitMeta(Request& r)
{
    // Without a modifier the base stays the property itself, so the later steps can use the base
    // in both cases.
    std::snprintf(r.base, sizeof r.base, "%.64s", r.property);
    char base[propertyWidth + 1] = "", modifier[propertyWidth + 1] = "";
    if (IsMetaProperty(r.property, base, modifier, 0) == 0)
        return;
    r.meta = true;
    // The cuts to 48 and 15 characters, with the dot between them, add up to 64, so the rejoined
    // name fits a property's width.
    std::snprintf(r.suffix, sizeof r.suffix, "%.15s", modifier[0] == '.' ? modifier + 1 : modifier);
    std::snprintf(r.base, sizeof r.base, "%.48s", base);
    if (nAliasTableEntries <= 0)
        return;
    if (const char* name = resolveAliasFromTable(r.base)) {
        char rewritten[propertyWidth + 1];
        std::snprintf(rewritten, sizeof rewritten, "%.48s.%.15s", name, r.suffix);
        // The caller's buffer needs 65 bytes. With TEMP as an alias of TEMPERATURE, "TEMP.EGU"
        // becomes "TEMPERATURE.EGU" here, and the later lookups and the contract signal use the
        // new name.
        std::snprintf(r.property, propertyWidth + 1, "%s", rewritten);
        std::snprintf(r.base, sizeof r.base, "%.48s", name);
    }
}

// The module's redirection target of the base property carries the modifier too.
void appendSuffixToRedirection(Request& r)
{
    char* target = r.module->callInfo + redirectionPropertyOffset;
    const std::size_t used = strnlen(target, propertyWidth);
    // The write is bounded by what is left of the field, terminator included: after 60 used bytes
    // only the dot and two characters fit, and a full field is left as it is.
    std::snprintf(target + used, propertyWidth - used, ".%.8s", r.suffix);
}

// A registered name's text up to its next '*', after its leading ones, begins the base name
// at the same places.
PropertyListStruct* wildcardEntry(const Request& r)
{
    // For example, "*TEMP*" gives from 1 and to 5, so the four letters are compared with the base
    // from its second character, ignoring case: "XTEMPS" matches. The length test comes before the
    // comparison so that it never starts beyond the base's end. A name made only of '*' matches
    // nothing, and the first match in table order wins.
    const std::size_t baseLength = std::strlen(r.base);
    for (int head = 0; head < propertyTableHeads; ++head)
        for (PropertyListStruct* e = vask::propertyChain(r.module, head); e != nullptr; e = e->next) {
            if (e->removed)
                continue;
            std::size_t from = 0;
            while (from < propertyWidth && e->name[from] == '*')
                ++from;
            std::size_t to = from;
            while (to < propertyWidth && e->name[to] != '\0' && e->name[to] != '*')
                ++to;
            if (to > from && to <= baseLength && strncasecmp(e->name + from, r.base + from, to - from) == 0)
                return e;
        }
    return nullptr;
}

bool requiresConnect(const Request& r, const PropertyListStruct* e)
{
    // A missing client and one on transportLCL2 are exempt.
    return r.client != nullptr && r.client->inetProtocol != transportLCL2 && (e->access & accessConnect) &&
           !(r.access & accessConnect);
}

// 0 to go on to the write checks, else the code.
int withoutQueryFunction(Request& r)
{
    // The full name goes first, so a property registered with its modifier wins over its base.
    // Redirections and the codes 157 and 167 end the search; other failures fall through to the
    // base, then to wildcard names, then to stock properties, and only then to 36.
    int code = lookupPropertyName(r.module, r.property, r.device, &r.entry);
    if (code == 121 || code == 157 || code == 167 || code == 0)
        return code;
    code = lookupPropertyName(r.module, r.base, r.device, &r.entry);
    if (code == 0)
        return 0;
    if (code == 121) {
        appendSuffixToRedirection(r);
        return 121;
    }
    if ((r.entry = wildcardEntry(r)) != nullptr)
        return 0;
    return IsStockProperty(r.base) ? 0 : 36;
}

// A name that is not registered is no error by itself on this route; only a redirection, an access
// rule of a found entry or the redirection hook ends the request.
int withQueryFunction(Request& r)
{
    // With a wildcard device no lookup is made, so the entry stays null and the checks that need
    // one are passed over.
    if (std::strchr(r.device, '*') != nullptr)
        return 0;
    if (lookupPropertyName(r.module, r.property, r.device, &r.entry) == 121)
        return 121;
    if (r.meta && lookupPropertyName(r.module, r.base, r.device, &r.entry) == 121) {
        appendSuffixToRedirection(r);
        return 121;
    }
    if (r.entry != nullptr) {
        if ((r.entry->access & accessNetwork) && !(r.access & accessNetwork))
            return 52;
        if (requiresConnect(r, r.entry))
            return 185;
    }
    // The hook is optional. It is asked for the full name and, for a meta request it has no answer
    // to, for the base; a negative result becomes 104 and a positive one is passed on as the code.
    if (lookupRedirectionNameStub != nullptr) {
        int code = lookupRedirectionNameStub(r.module->localName, r.property, r.device);
        if (code == 0 && r.meta)
            code = lookupRedirectionNameStub(r.module->localName, r.base, r.device);
        if (code < 0)
            return 104;
        return code;
    }
    return 0;
}

// The checks of a write, or of any access to a property exclusive to its lock holder.
int writeChecks(Request& r, bool* stop)
{
    // A write must name one device and one property. Setting stop makes the caller return at once,
    // without signals, without counting the call and without setting the property entry.
    if ((r.access & accessWrite) && (std::strchr(r.device, '*') != nullptr || std::strchr(r.base, '*') != nullptr)) {
        *stop = true;
        return 72;
    }
    if (const int code = clientMayAccess(r.client, r.module, r.entry, r.base, r.device, r.access))
        return code;
    if (r.entry != nullptr && r.entry->accessDeadband)
        return isPastDeadband(r.module->localName, r.base, r.access, r.client);
    return 0;
}

} // namespace

// Returns 0 or the refusing code; a null client passes unchecked. Credentials are needed for
// writes, and for reads too when bit 0x2 of the exclusive value is set. MESSAGE is exempt from
// credentials but not from the lock: any nonzero exclusive value demands lock membership, even for
// a read.
int clientMayAccess(const ClnTblEntry* client, ExportListItem* module, const PropertyListStruct* entry,
                    const char* base, const char* device, int access)
{
    if (client == nullptr)
        return 0;
    const int exclusive = isExclusiveProperty(module, base);
    if (strcasecmp(base, "MESSAGE") != 0 && ((access & accessWrite) || (exclusive & 0x2))) {
        const int logged = (exclusive & 0x2) ? 0 : -1;
        if (const int code = chkClnCredentials(client, module, entry, base, device, logged))
            return code;
    }
    if (exclusive != 0 && !isMemberLockSet(module, client))
        return 165;
    return 0;
}

// The property must not be null and must be writable; eqm, device, client, status and both entry
// pointers may be null. A given status needs 192 bytes and is cleared first.
int IsIllegalProperty(const char* eqm, char* property, const char* device, const ClnTblEntry* client, int access,
                      ExportListItem** eqmEntry, PropertyListStruct** prpEntry, char* status)
{
    if (status != nullptr)
        std::memset(status, 0, statusBytes);
    Request r;
    r.eqm = eqm != nullptr ? eqm : "";
    r.property = property;
    r.device = device != nullptr ? device : "";
    r.client = client;
    r.access = access;
    splitMeta(r);
    int code = 0;
    r.module = findModule(r.eqm);
    if (r.module == nullptr) {
        // With no module, only a FEC property is accepted, and none of the module's checks apply.
        code = IsFecProperty(property) ? 0 : 86;
    } else if (!__atomic_load_n(&r.module->initialized, __ATOMIC_ACQUIRE)) {
        // The flag is read with acquire order, so the module's fields used below are not read
        // ahead of it.
        code = 152;
    } else {
        const bool queried = r.module->propertyQueryFunction != nullptr || r.module->xPropertyQueryFunction != nullptr;
        code = queried ? withQueryFunction(r) : withoutQueryFunction(r);
        if (code == 0) {
            bool stop = false;
            code = writeChecks(r, &stop);
            if (stop) {
                if (eqmEntry != nullptr)
                    *eqmEntry = r.module;
                return code;
            }
        }
    }
    // For these codes callInfo holds the details the caller needs, including any modifier appended
    // during the lookup.
    if ((code == 121 || code == 157 || code == 167) && r.module != nullptr && status != nullptr)
        std::memcpy(status, r.module->callInfo, statusBytes);
    if (eqmEntry != nullptr)
        *eqmEntry = r.module;
    // Happens only if an entry was found and the caller asked for it; otherwise *prpEntry is left
    // untouched, so the caller must set it beforehand. A code found here replaces an earlier one,
    // and a refused request still delivers the entry and counts as a call.
    if (r.entry != nullptr && prpEntry != nullptr) {
        if (!gOneTimeSyncPass && !r.meta) {
            if ((r.entry->access & accessNetwork) && !(access & accessNetwork))
                code = 52;
            else if ((r.entry->access & accessAsync) && (access & singleWithoutSync))
                code = 84;
            else if (requiresConnect(r, r.entry))
                code = 185;
        }
        // A meta request signals the property only when its modifier uses the gate function.
        const bool plain = !r.meta || usesGateFunction(r.suffix);
        *prpEntry = r.entry;
        if (plain)
            sendPrpSignal(r.entry, 1, -1, code);
        // The intake and a module's local calls count at once; a module's copy of the entry
        // reads the count meanwhile.
        __atomic_add_fetch(&r.entry->numCalls, 1, __ATOMIC_RELAXED);
    }
    sendContractSignal(r.eqm, r.device, property, 1, code);
    return code;
}

// Sets the renewal counter to 1 for every client but the holder on contracts of exclusive
// properties. Clients are compared by pointer, so a null holder spares none. The result is the
// size of the contract table, not the number of clients changed.
int lockToExclusiveRead(const ClnTblEntry* holder)
{
    for (int i = 0; ContractList != nullptr && i < ncontracts; ++i) {
        Contract* contract = ContractList[i];
        if (contract == nullptr || contract->state == contractAvailable ||
            !isExclusiveProperty(contract->eqmEntry, contract->header.property))
            continue;
        for (ContractClient* e = contract->clients; e != nullptr; e = e->next)
            if (e->client != holder)
                e->renewalCounter = 1;
    }
    return ncontracts;
}

// Returns -1 for an element of a larger array and 0 otherwise; index, count and parent are written
// only with -1. The parent may be null, else it needs 65 bytes.
int IsMcaElement(const ContractHeader* header, const PropertyListStruct* entry, int* index, int* count, char* parent)
{
    if (!gEnforceMcaAccess || header == nullptr || entry == nullptr || index == nullptr || count == nullptr)
        return 0;
    // Only a read of exactly one element from an entry flagged as such an array qualifies.
    if (header->outputSize != 1 || (header->access & accessWrite) || entry->removed || !(entry->arrayType & 0x10))
        return 0;
    char eqm[7];
    std::snprintf(eqm, sizeof eqm, "%.6s", header->eqm);
    char device[propertyWidth + 1], property[propertyWidth + 1];
    std::snprintf(device, sizeof device, "%.64s", header->device);
    std::snprintf(property, sizeof property, "%.64s", header->property);
    const int number = GetValidDeviceNumber(eqm, device, property, 0);
    if (number < 0 || entry->sizeOut == 0)
        return 0;
    char name[propertyWidth + 1] = "";
    // An entry with several elements is itself the array: with sizeOut 100, a request for device
    // number 7 gives index 7 and count 100, and the parent is the first device, or "#0" if there
    // is none.
    if (entry->sizeOut > 1) {
        *index = number;
        *count = static_cast<int>(entry->sizeOut);
        const char* first = getFirstDevice(eqm, property);
        std::snprintf(name, sizeof name, "%.64s", first != nullptr ? first : "#0");
    } else {
        // The module sets memberships from its own threads, and grows its table: the slot's is
        // copied under the attributes' lock, from the table in force.
        const ExportListItem* module = getExportListItem(eqm);
        McaGroupMember member{};
        // The number is checked against both the device count and the table's capacity before the
        // slot is read.
        const bool inGroup = module != nullptr && number < module->numDevices &&
                             number < vask::deviceCapacityOf(module) && vask::deviceTableOf(module) != nullptr &&
                             vask::readDeviceSlot(module, number, [&member](const EqmDeviceEntry& slot) {
                                 if (slot.groupMember == nullptr)
                                     return false;
                                 // The whole membership is copied, so nothing below follows the
                                 // slot's pointer after the lock is gone.
                                 member = *slot.groupMember;
                                 return true;
                             });
        // A group of one, or one without a name, has no larger array to read instead.
        if (!inGroup || member.size <= 1 || member.group[0] == '\0')
            return 0;
        *index = member.index;
        *count = member.size;
        std::snprintf(name, sizeof name, "%.64s", member.group);
    }
    if (parent != nullptr)
        std::snprintf(parent, propertyWidth + 1, "%s", name);
    return -1;
}
