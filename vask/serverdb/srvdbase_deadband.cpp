/*
 * Limits how often a property may be accessed, and by whom in turn. Registration writes the
 * deadband to the property's entries and to a linked list; isPastDeadband consults the list on an
 * access, and each list item also remembers the last admitted caller and time. Items are pushed at
 * the head and nothing here unlinks or frees them, so a pointer found by a walk stays usable.
 */
#include "vask/srvdbase_deadband.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "srvdbase_prpnames.h"
#include "srvdbase_text.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_time.h"
#include "vask/iplib_udpcall.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"

PrpDbaItem* prpDbaLst = nullptr;

namespace {

constexpr int accessWrite = 2;
constexpr int localNameLength = 6;
constexpr int addressTextLength = 64;

} // namespace

// Does not look for an item of the same name: a second one would sit ahead of the first and hide
// it, so RegisterPropertyAccessDeadband searches before it adds.
int addPrpDbaItem(const char* localName, const char* property, int accessMode, int deadband)
{
    auto* item = static_cast<PrpDbaItem*>(std::calloc(1, sizeof(PrpDbaItem)));
    if (item == nullptr)
        return 74;
    vask::copyToField(item->module, sizeof item->module, localName);
    vask::copyToField(item->property, sizeof item->property, property);
    // Mode 0 is stored as write, because an item without mode bits would never match an access in
    // isPastDeadband.
    item->accessMode = static_cast<std::uint32_t>(accessMode != 0 ? accessMode : accessWrite);
    item->deadband = deadband;
    // Published whole: the intake walks the list without a lock while a module registers.
    PrpDbaItem* head = __atomic_load_n(&prpDbaLst, __ATOMIC_ACQUIRE);
    // A failed exchange puts the current head into head, so the link is set anew on each try.
    do
        item->next = head;
    while (!__atomic_compare_exchange_n(&prpDbaLst, &head, item, true, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE));
    return 0;
}

PrpDbaItem* getPrpDbaItem(const char* localName, const char* property)
{
    if (localName == nullptr || property == nullptr)
        return nullptr;
    for (PrpDbaItem* item = __atomic_load_n(&prpDbaLst, __ATOMIC_ACQUIRE); item != nullptr; item = item->next)
        if (std::strncmp(item->module, localName, localNameLength) == 0 &&
            strncasecmp(item->property, property, sizeof item->property) == 0)
            return item;
    return nullptr;
}

// Returns 0 when the access is admitted or no item covers it, 97 when it comes within the
// deadband, and 165 when a different caller was admitted less than 60 seconds ago. A refusal
// leaves the record untouched, so repeated early tries do not prolong the wait.
int isPastDeadband(const char* localName, const char* property, int access, const ClnTblEntry* client)
{
    PrpDbaItem* item = getPrpDbaItem(localName, property);
    if (item == nullptr || (item->accessMode & static_cast<std::uint32_t>(access)) == 0)
        return 0;
    const double now = vask::cycleTime();
    const auto nowSeconds = static_cast<std::int64_t>(now);
    const auto nowMicroseconds = static_cast<std::int64_t>((now - static_cast<double>(nowSeconds)) * 1e6);
    const std::int64_t seconds = nowSeconds - item->lastAccessSeconds;
    // In milliseconds: from 10 s 900000 us to 12 s 100000 us it is 2 * 1000 + (-800000) / 1000 =
    // 1200.
    const std::int64_t elapsed =
        seconds > 65535 ? 65535 : seconds * 1000 + (nowMicroseconds - item->lastAccessMicroseconds) / 1000;
    if (elapsed < item->deadband)
        return 97;
    // Both user name and address must match. With a deadband of 1000 the same caller may return
    // after one second, another only after sixty; an access without a client never counts as the
    // same caller.
    const bool sameCaller = client != nullptr && std::strncmp(item->lastUser, client->username, sizeof item->lastUser) == 0 &&
                            sckadrcmp(&item->lastAddress, &client->address) == 0;
    if (!sameCaller && elapsed < 60000)
        return 165;
    if (client != nullptr) {
        std::memcpy(item->lastUser, client->username, sizeof item->lastUser);
        item->lastAddress = client->address;
    } else {
        std::memset(item->lastUser, 0, sizeof item->lastUser);
        std::memset(&item->lastAddress, 0, sizeof item->lastAddress);
    }
    item->lastAccessSeconds = nowSeconds;
    item->lastAccessMicroseconds = nowMicroseconds;
    return 0;
}

int RegisterPropertyAccessDeadband(const char* localName, const char* property, int accessMode, int deadband)
{
    const ExportListItem* module = localName != nullptr ? getExportListItem(localName) : nullptr;
    if (firstPropertyEntry(module, property, false) == nullptr)
        return 161;
    if (deadband < 0)
        deadband = 0;
    // The entries keep it in 16 bits.
    const auto stored = static_cast<std::int16_t>(deadband < SHRT_MAX ? deadband : SHRT_MAX);
    vask::forEachOfName(module, property, [stored](PropertyListStruct* entry) { entry->accessDeadband = stored; });
    // An item already in the list is changed in place, which keeps its last caller and time.
    if (PrpDbaItem* item = getPrpDbaItem(localName, property)) {
        item->deadband = deadband;
        item->accessMode = static_cast<std::uint32_t>(accessMode);
        return 0;
    }
    // A deadband of 0 needs no item, since a property not found in the list is admitted.
    return deadband == 0 ? 0 : addPrpDbaItem(localName, property, accessMode, deadband);
}

int dumpPrpDbaList()
{
    if (prpDbaLst == nullptr) {
        ttyoutput("there are no registered deadband access properties!");
        return 0;
    }
    ttyoutput("current deadband access:");
    ttyoutput("    (-EQM--)         Property : deadband, applies to, last access");
    for (const PrpDbaItem* item = prpDbaLst; item != nullptr; item = item->next) {
        char address[addressTextLength + 1] = "";
        inetStrAdr(&item->lastAddress, address, 0);
        const double when = static_cast<double>(item->lastAccessSeconds) +
                            static_cast<double>(item->lastAccessMicroseconds) / 1e6;
        ttyoutput("    (%.6s) %16.64s : %5d ms, %11s, %.26s %.16s %.40s", item->module, item->property, item->deadband,
                  itom(static_cast<int>(item->accessMode)), GetDataTimeString(0, when), item->lastUser, address);
    }
    return 0;
}
