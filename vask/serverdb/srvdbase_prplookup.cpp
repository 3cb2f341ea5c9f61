/*
 * Finds the description of a property by module, name and device, and answers questions about it.
 * A module without a query function is served from its chains of registered entries; one with a
 * query function is asked, and its answer goes into one provisional entry. GetPropertyListStructEx
 * chooses between the two and keeps the last answer in a one-slot cache. lookupPropertyName builds
 * on it, adding redirection and dotted names, and reports numeric codes. GetPrpId and the array
 * checks read the chains directly and bypass the cache. forgetPropertyLookupsOf must run before a
 * module's item is freed.
 */
#include "srvdbase_devregistry.h"
#include "vask/srvdbase_properties.h"

#include <cstddef>
#include <cstring>
#include <strings.h>

#include "runtime/fixed_text.h"
#include "srvdbase_neighbours.h"
#include "srvdbase_prpnames.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_redirection.h"
#include "vask/srvdbase_removal.h"
#include "vask/srveng_stock.h"
#include "vask/toolkit_bitfields.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"
#include "runtime/formats.h"

using vask::propertyNameWidth;

namespace {

constexpr int accessWrite = 0x2;
namespace fmt = vask::fmt;
constexpr int channelArray = 16;
constexpr std::uint8_t accessNotSet = 0xff;
constexpr std::uint8_t accessOwnThread = 0x40;

// The last lookup and the answer of the last query function; both under hMfMutex. The cache
// is keyed with the flags too, so that a filtered lookup never gets an unfiltered answer.
struct LookupCache {
    const ExportListItem* item;
    char property[propertyNameWidth];
    char device[propertyNameWidth];
    int flags;
    PropertyListStruct* result;
};
LookupCache cache{};
// One entry serves all query answers. A cached pointer to it stays right because a query under
// another key replaces the cache key as well.
PropertyListStruct provisional{};

bool cacheHolds(const ExportListItem* item, const char* property, const char* device, int flags)
{
    // A null result is not a hit, so a property that was missing is searched for again and can be
    // found once it is registered. An entry removed since the last lookup also forces a new
    // search.
    return cache.item == item && cache.flags == flags && strncasecmp(cache.property, property, propertyNameWidth) == 0 &&
           strncasecmp(cache.device, device, propertyNameWidth) == 0 && cache.result != nullptr &&
           !cache.result->removed;
}

void cacheKey(const ExportListItem* item, const char* property, const char* device, int flags)
{
    // Clearing first leaves result null, so the new key never stands beside the answer to the old
    // one.
    cache = LookupCache{};
    cache.item = item;
    vask::copyToField(cache.property, sizeof cache.property, property);
    vask::copyToField(cache.device, sizeof cache.device, device);
    cache.flags = flags;
}

bool fitForSaveRestore(const PropertyListStruct* entry)
{
    // Saving and restoring needs the same format both ways and a size that matches. With sizeOut
    // 10 and sizeIn 10 an entry fits; with sizeOut 1 and sizeIn 10 it fits only as a channel array
    // (arrayType bit 16) or as a structure.
    return (entry->access & accessWrite) && entry->sizeIn != 0 && entry->formatOut == entry->formatIn &&
           (entry->sizeOut == static_cast<std::uint32_t>(entry->sizeIn) || (entry->arrayType & channelArray) ||
            entry->formatOut == fmt::struct_);
}

bool passes(const PropertyListStruct* entry, int flags)
{
    if ((flags & lookupSaveRestore) && !fitForSaveRestore(entry))
        return false;
    if ((flags & lookupWritable) && !(entry->access & accessWrite))
        return false;
    return true;
}

PropertyListStruct* findRegistered(const ExportListItem* item, const char* property, int flags)
{
    // Several entries may share a name, so one that fails the flags does not end the search. If
    // the first is read-only and the second writable, lookupWritable yields the second.
    for (PropertyListStruct* entry = vask::nextOfName(vask::propertyChain(item, vask::propertyHead(property)), property);
         entry != nullptr; entry = vask::nextOfName(entry->next, property))
        if (!entry->removed && passes(entry, flags))
            return entry;
    return nullptr;
}

// The matching row of a query answer, taken into the provisional entry; false when the
// rows have none of that name.
template <typename Row, std::size_t NameWidth, std::size_t TagWidth>
bool takeRow(const Row* rows, int count, const char* property)
{
    for (int i = 0; i < count; ++i) {
        const Row& row = rows[i];
        if (strncasecmp(row.property, property, NameWidth) != 0)
            continue;
        provisional.formatOut = row.formatOut;
        provisional.sizeOut = static_cast<std::uint32_t>(row.sizeOut);
        provisional.arrayType = row.arrayType;
        // The value 0xff also contains the 0x40 bit, so it is ruled out before the thread bit is
        // tested. Access 0x42 gives separateThread -1 and access 2, while an untouched 0xff gives
        // separateThread 0 and access 3.
        provisional.separateThread = row.access != accessNotSet && (row.access & accessOwnThread) ? -1 : 0;
        provisional.access = static_cast<std::int16_t>(row.access & 3);
        std::memcpy(provisional.tagOut, row.tagOut, TagWidth);
        std::memcpy(provisional.tagIn, row.tagIn, TagWidth);
        return true;
    }
    return false;
}

template <typename Row, std::size_t NameWidth, std::size_t TagWidth, typename Fcn>
PropertyListStruct* askModule(Fcn fn, const char* property, const char* device)
{
    Row prepared{};
    vask::copyToField(prepared.property, NameWidth, property);
    prepared.access = accessNotSet;
    // The function can fill the prepared row or point rows at a table of its own; both are read
    // through rows, and nothing is freed here.
    Row* rows = &prepared;
    const int count = fn(device, &rows);
    // No answer is not a refusal: the defaults set by queryModule stand. Rows that lack the
    // property do refuse it, and the caller gets null.
    if (count <= 0 || rows == nullptr)
        return &provisional;
    if (!takeRow<Row, NameWidth, TagWidth>(rows, count, property))
        return nullptr;
    provisional.deviceList = nullptr;
    provisional.numDeviceListEntries = 0;
    provisional.redirection = nullptr;
    provisional.signalFunction = nullptr;
    provisional.id = -1;
    return &provisional;
}

PropertyListStruct* queryModule(const ExportListItem* item, const char* property, const char* device)
{
    // The wildcard names no device to ask about, so the module is not called and the property
    // counts as not found.
    if (std::strcmp(device, "*") == 0)
        return nullptr;
    // Everything from the previous answer is wiped, then the defaults are set: one float for each
    // device, so a module with 8 devices gets sizeOut 8.
    provisional = PropertyListStruct{};
    vask::copyToField(provisional.name, sizeof provisional.name, property);
    provisional.formatOut = fmt::float_;
    provisional.sizeOut = static_cast<std::uint32_t>(item->numDevices);
    provisional.id = -1;
    if (item->propertyQueryFunction != nullptr)
        return askModule<PrpQueryRow, 64, 16>(item->propertyQueryFunction, property, device);
    // Reached only when propertyQueryFunction is null. The caller has checked that at least one of
    // the two is set, so this pointer is not null.
    return askModule<XPrpQueryRow, 32, 8>(item->xPropertyQueryFunction, property, device);
}

ExportListItem* moduleOf(const char* module)
{
    return getExportListItem(module);
}

// A module looked up and held for the reads of one look-up (holdExportListItem).
class HeldModule {
public:
    explicit HeldModule(const char* module) : item_(holdExportListItem(module)) {}
    // This also runs when the lookup found nothing, so releaseModuleOfRun has to accept null.
    // Copying is deleted because two holders would release one hold twice.
    ~HeldModule() { releaseModuleOfRun(item_); }
    HeldModule(const HeldModule&) = delete;
    HeldModule& operator=(const HeldModule&) = delete;
    ExportListItem* get() const { return item_; }
    ExportListItem* operator->() const { return item_; }

private:
    ExportListItem* item_;
};

// A field of a bitfield (157) or structure (167) is served only within the whole property: the
// answer names the property's tag, which the client needs to re-attach to it.
int servedThroughTag(ExportListItem* item, PropertyListStruct* owner, PropertyListStruct** entry, int code)
{
    *entry = owner;
    // The whole field is cleared first so that no earlier, longer text remains behind the tag.
    std::memset(item->callInfo, 0, sizeof item->callInfo);
    std::memcpy(item->callInfo, owner->tagOut, sizeof owner->tagOut);
    return code;
}

// The entry as it stands. The words the server changes while the module runs are loaded whole:
// the call counter the intake and local calls add to, the buffer SetPropertyBuffer sets and the
// reset floor ResetMultiChannelProperty sets; the rest is written at registration.
void copyPropertyEntry(const PropertyListStruct& entry, PropertyListStruct* copy)
{
    constexpr std::size_t buffer = offsetof(PropertyListStruct, buffer);
    constexpr std::size_t savedValues = offsetof(PropertyListStruct, savedValues);
    constexpr std::size_t numCalls = offsetof(PropertyListStruct, numCalls);
    // The two block copies cover only the bytes before buffer and those from savedValues up to
    // numCalls. A field placed elsewhere needs its own assignment below.
    static_assert(buffer < savedValues && savedValues < numCalls &&
                      offsetof(PropertyListStruct, resetTime) > numCalls &&
                      offsetof(PropertyListStruct, next) > offsetof(PropertyListStruct, resetTime),
                  "the words copied whole lie where the copy expects them");
    auto* to = reinterpret_cast<unsigned char*>(copy);
    const auto* from = reinterpret_cast<const unsigned char*>(&entry);
    std::memcpy(to, from, buffer);
    // The acquire load keeps reads through the copied pointer from running ahead of the load
    // itself. The two relaxed loads below promise whole words but no order among them.
    copy->buffer = __atomic_load_n(&entry.buffer, __ATOMIC_ACQUIRE);
    std::memcpy(to + savedValues, from + savedValues, numCalls - savedValues);
    copy->numCalls = __atomic_load_n(&entry.numCalls, __ATOMIC_RELAXED);
    copy->resetTime = __atomic_load_n(&entry.resetTime, __ATOMIC_RELAXED);
    // The copy's next still points into the module's live chain, not to another copy.
    copy->next = entry.next;
}

} // namespace

// The result belongs to the registry or is the shared provisional entry, so the caller must not
// free it. A later query overwrites the provisional entry, so values needed for longer have to be
// copied.
PropertyListStruct* GetPropertyListStructEx(const char* module, const char* property, const char* device, int flags)
{
    if (property == nullptr)
        return nullptr;
    // Held while it is read: a stop removes and frees a module that no run holds at once.
    const HeldModule item(module);
    if (item.get() == nullptr)
        return nullptr;
    // Done before the cache is consulted, so a null device and "*" share one key.
    if (device == nullptr)
        device = "*";
    if (WaitForMutex(hMfMutex, -1) != 0)
        return nullptr;
    PropertyListStruct* result = nullptr;
    if (cacheHolds(item.get(), property, device, flags)) {
        result = cache.result;
    } else {
        // From here the module's query function may run with hMfMutex held, so a slow one delays
        // other lookups.
        cacheKey(item.get(), property, device, flags);
        if (item->propertyQueryFunction == nullptr && item->xPropertyQueryFunction == nullptr)
            result = findRegistered(item.get(), property, flags);
        else
            result = queryModule(item.get(), property, device);
        cache.result = result;
    }
    ReleaseSystemMutex(hMfMutex);
    return result;
}

void forgetPropertyLookupsOf(const ExportListItem* item)
{
    // Without the mutexes no lookup runs beside this one.
    const bool locked = WaitForMutex(hMfMutex, -1) == 0;
    // Left in place, the cached result could point into freed memory, which cacheHolds reads. A
    // new item at the same address would also match the old key.
    if (cache.item == item)
        cache = LookupCache{};
    if (locked)
        ReleaseSystemMutex(hMfMutex);
}

PropertyListStruct* GetPropertyListStruct(const char* module, const char* property, const char* device)
{
    return GetPropertyListStructEx(module, property, device, 0);
}

int GetRegisteredPropertyListStruct(const char* module, const char* property, PropertyListStruct* copy)
{
    const PropertyListStruct* entry = firstPropertyEntry(moduleOf(module), property, false);
    if (entry == nullptr)
        return 160;
    if (copy == nullptr)
        return 20;
    copyPropertyEntry(*entry, copy);
    return 0;
}

int RegisteredPropertyIsWritable(const char* module, const char* property)
{
    // The null device becomes "*", for which a module with a query function yields null. So -1
    // means that a registered entry with write access exists.
    return GetPropertyListStructEx(module, property, nullptr, lookupWritable) != nullptr ? -1 : 0;
}

int GetPrpId(const char* module, const char* property)
{
    const PropertyListStruct* entry = firstPropertyEntry(moduleOf(module), property, false);
    return entry != nullptr ? entry->id : -1;
}

PropertyListStruct* lookupPropertyId(ExportListItem* item, std::int16_t id)
{
    // The low byte of an id is its head, so only one chain is searched: id 0x0305 looks in chain
    // 5. The id -1 gives head 255, which is out of range and returns null.
    const int head = id & 0xff;
    if (item == nullptr || head >= propertyHashHeads)
        return nullptr;
    for (PropertyListStruct* entry = vask::propertyChain(item, head); entry != nullptr; entry = entry->next)
        if (!entry->removed && entry->id == id)
            return entry;
    return nullptr;
}

int isPropertyRedirected(ExportListItem* item, const PropertyListStruct* entry, const char* device)
{
    if (entry == nullptr || entry->removed || entry->redirection == nullptr)
        return 0;
    return findRedirection(item, entry, device);
}

int lookupPropertyName(ExportListItem* item, const char* property, const char* device, PropertyListStruct** entry)
{
    // Cleared before the arguments are checked, so a failing call leaves no old pointer with the
    // caller.
    if (entry != nullptr)
        *entry = nullptr;
    if (item == nullptr || property == nullptr || entry == nullptr)
        return 20;
    if (strcasecmp(property, "DEVICES") == 0 || strcasecmp(property, "NDEVICES") == 0)
        return 92;
    const vask::FieldText<8> localName(item->localName);
    if (vask::deviceTableOf(item) != nullptr && device != nullptr) {
        const int number = GetDeviceNumberEx(localName.c_str(), device, property);
        const bool inUse = number >= 0 && number < item->numDevices && number < vask::deviceCapacityOf(item);
        // A copy: the module may redirect the device again, or remove it, meanwhile.
        DeviceRedirection target{};
        if (inUse && vask::copyDeviceRedirection(item, number, &target)) {
            // The FieldText temporaries last until the end of this statement, so the pointers
            // passed are good for this call only.
            SetRedirectionParameters(localName.c_str(), vask::FieldText<32>(target.context).c_str(),
                                     vask::FieldText<32>(target.server).c_str(),
                                     vask::FieldText<64>(target.device).c_str(), property);
            return 121;
        }
    }
    // The full name is tried before it is split at a dot, so a property registered as "A.B" wins
    // over a field B of A.
    PropertyListStruct* found = GetPropertyListStruct(localName.c_str(), property, device);
    if (found != nullptr) {
        // The search skips removed entries, so this catches one removed between the search and
        // this test.
        if (found->removed)
            return 160;
        *entry = found;
        return isPropertyRedirected(item, found, device) ? 121 : 0;
    }
    char name[propertyNameWidth + 1] = "";
    // Appending to an empty string copies at most 64 characters and always terminates, which the
    // 65-byte buffer allows for.
    std::strncat(name, property, propertyNameWidth);
    // The split is at the last dot: "A.B.C" gives the base "A.B" and the field "C".
    char* dot = std::strrchr(name, '.');
    if (dot == nullptr)
        return 36;
    if (IsMetaProperty(name, nullptr, nullptr, 0) != 0)
        return 92;
    char base[propertyNameWidth + 1] = "";
    std::strncat(base, name, static_cast<std::size_t>(dot - name));
    PropertyListStruct* owner = GetPropertyListStruct(localName.c_str(), base, device);
    if (owner == nullptr)
        return stockFieldResult(item, base, dot + 1);
    if (isPropertyRedirected(item, owner, device))
        return 121;
    const vask::FieldText<16> tag(owner->tagOut);
    char field[propertyNameWidth + 1];
    // The checks take a writable buffer, so they work on field. name must stay whole, since it
    // refills field and dot points into it.
    std::memcpy(field, name, sizeof field);
    char member[16 + 1];
    if (isBitfieldProperty(nullptr, tag.c_str(), field, member))
        return servedThroughTag(item, owner, entry, 157);
    std::memcpy(field, name, sizeof field);  // the structure check cuts its argument
    if (isStructProperty(tag.c_str(), field, member))
        return servedThroughTag(item, owner, entry, 167);
    return stockFieldResult(item, name, dot + 1);
}

// On entry count holds the room in names, on return the number written. A result equal to the room
// may mean that more names exist.
int GetRegisteredPropertyList(const char* module, char (*names)[64], int* count)
{
    const ExportListItem* item = moduleOf(module);
    if (item == nullptr)
        return 86;
    if (names == nullptr || count == nullptr || *count < 0)
        return 20;
    int copied = 0;
    for (int head = 0; head < propertyTableHeads && copied < *count; ++head)
        for (const PropertyListStruct* entry = vask::propertyChain(item, head); entry != nullptr && copied < *count;
             entry = entry->next) {
            // The comparison is with the last name copied, so entries of one name collapse into
            // one when they follow each other in a chain.
            if (entry->removed || (copied > 0 && vask::isPropertyName(entry, names[copied - 1])))
                continue;
            std::memcpy(names[copied++], entry->name, sizeof entry->name);
        }
    *count = copied;
    return 0;
}

int isOverloadedWriteProperty(const ExportListItem* item, const PropertyListStruct* entry)
{
    if (item == nullptr || entry == nullptr || entry->removed)
        return 0;
    const vask::FieldText<64> name(entry->name);
    int writable = 0;
    vask::forEachOfName(item, name.c_str(), [&writable](const PropertyListStruct* each) {
        if (each->access & accessWrite)
            ++writable;
    });
    // One writable entry beside a read-only one gives 0; two writable entries under the name give
    // -1.
    return writable >= 2 ? -1 : 0;
}

int isSpectrumArray(const char* module, const char* property)
{
    const PropertyListStruct* entry = firstPropertyEntry(moduleOf(module), property, false);
    // The array bit alone is not enough, as a single value is no spectrum. An arrayType of 48 (32
    // + 16) with sizeOut 2 satisfies both this check and isChannelArray.
    return entry != nullptr && (entry->arrayType & 32) && entry->sizeOut > 1 ? -1 : 0;
}

int isChannelArray(const char* module, const char* property)
{
    const PropertyListStruct* entry = firstPropertyEntry(moduleOf(module), property, false);
    return entry != nullptr && (entry->arrayType & channelArray) ? -1 : 0;
}
